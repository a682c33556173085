// Shared set-up of the raw load, join and conversion tests: the real engine
// bound through the driver's table, the model fake filling conversion records,
// a driver double, and synthetic pages written through the imaging layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_port.h"
#include "core/engine_table.h"
#include "coretest/driver_double.h"
#include "coretest/fake_engine.h"
#include "coretest/recording_hosts.h"
#include "dispatch/clock.h"
#include "foundation/wstring.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "modelfake/model_fake.h"

namespace imagetest {

namespace fs = std::filesystem;

// Sample value of a synthetic page at (x, y), channel k (0..2), at 8 or 16 bits.
using SampleAt = std::function<uint32_t(uint32_t x, uint32_t y, int k)>;

// Writes a page: depth 1, 8, 16 grey or 24, 48 colour (R, G, B), at dpi.
inline void WritePage(const fs::path& path, imaging::Format format, uint32_t width, uint32_t height, int depth,
                      double dpi, const SampleAt& sample) {
    imaging::RowLayout layout;
    switch (depth) {
        case 1:
            layout = imaging::kBilevel;
            break;
        case 8:
            layout = imaging::kGrey8;
            break;
        case 16:
            layout = imaging::kGrey16;
            break;
        case 24:
            layout = imaging::kRgb24;
            break;
        default:
            layout = imaging::kRgb48;
            break;
    }
    imaging::Image image;
    ASSERT_EQ(imaging::AllocateImage(&image, width, height, layout), imaging::Error::None);
    image.resolution = {true, dpi, dpi};
    const uint32_t channels = layout.colourSamples;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.Row(y);
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t k = 0; k < channels; ++k) {
                const uint32_t v = sample(x, y, static_cast<int>(k));
                if (layout.bitsPerSample == 1) {
                    if (v != 0) row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
                } else if (layout.bitsPerSample == 8) {
                    row[x * channels + k] = static_cast<uint8_t>(v);
                } else {
                    row[2 * (x * channels + k)] = static_cast<uint8_t>(v & 0xFF);
                    row[2 * (x * channels + k) + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
    }
    imaging::EncodeOptions options;
    options.format = format;
    options.resolution = image.resolution;
    ASSERT_EQ(imaging::EncodeImage(path, image, options), imaging::Error::None) << path;
}

// A conversion record as the settings model fills it: the transform, no
// resize, no skew or direction correction, PDF options off.
inline void FillXform(ISM_XFORM_INFO* x, unsigned input, unsigned output) {
    x->SetXformType(input, output);
    x->SetResizeImage(4553);
    x->SetAdjustSkew(4081);
    x->SetAdjustDocumentDirection(4081);
    x->SetSearchablePDF(4081);
    x->SetPDFCompression(4480);
    x->SetImageCompression(4080);
    x->SetImageRotationByPDFTag(4081);
    x->SetOCRLanguage(4401);
    const foundation::WString device = foundation::WString::fromUtf8Lossless("Test-01");
    const foundation::WString software = foundation::WString::fromUtf8Lossless("Orbellina");
    x->SetDeviceName(&device);
    x->SetSoftwareName(&software);
}

// The real engine, the model fake and a driver double in a fresh temporary folder.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / "engine";
        fs::create_directories(dir_ / "temp");
        fs::create_directories(dir_ / "pages");
        fs::create_directories(dir_ / "out");
        driver_ = std::make_unique<coretest::DriverDouble>((dir_ / "temp").string());
        core::m_ScanEngine.ResetForTesting();
        core::m_ScanEngine.LoadModule(engine_.Table());
        // Raw read-back reads TIFF; the join writes TIFF unless a test says otherwise.
        SetXform([this](ISM_XFORM_INFO* x, uint32_t kind) {
            if (kind == 2) FillXform(x, 4322, 4320);
            if (kind == 1) FillXform(x, 4333, outputType_);
        });
    }
    void TearDown() override {
        core::m_ScanEngine.ResetForTesting();
        EXPECT_FALSE(core::m_EngineMutex.IsHeld()) << "an operation left the engine taken";
    }
    void SetXform(std::function<void(ISM_XFORM_INFO*, uint32_t)> filler) {
        modelfake::FakeModel::instance().setXFormFiller(std::move(filler));
    }
    std::string Page(const std::string& name) const { return (dir_ / "pages" / name).string(); }

    coretest::CoreFixture core_;
    coretest::FakeEngine engine_;
    fs::path dir_;
    std::unique_ptr<coretest::DriverDouble> driver_;
    unsigned outputType_ = 4322;
};

}  // namespace imagetest
