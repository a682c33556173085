// Real page files of the simulated scanner, read back by the imaging layer and
// by independent tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "imagecapture/driver_codes.h"
#include "imaging/decoder.h"
#include "support/sim_harness.h"

namespace ictest {
namespace {

namespace fs = std::filesystem;
using sim::Simulator;

// Returns what the command prints, without trailing newlines and spaces. The exit status is not
// looked at: a tool that is missing or fails early shows up as empty output, which the callers'
// comparisons do not accept.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

sim::GreyImage decodeGrey(const fs::path& file, imaging::ImageProperties* props) {
    imaging::Image image;
    // ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
    // here and the function carries on.
    EXPECT_EQ(imaging::DecodeImage(file, &image, {}, props), imaging::Error::None) << file;
    sim::GreyImage g{image.width, image.height, {}};
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        const std::uint8_t* r = image.Row(y);
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::uint8_t v;
            if (image.layout.bitsPerSample == 1) {
                // The leftmost pixel is the highest bit: x = 10 reads byte 1 with the mask 0x20. A
                // set bit becomes 255.
                v = (r[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
            } else if (image.layout.colourSamples == 3) {
                const int b = image.layout.bitsPerSample / 8;
                const std::uint8_t* p = r + static_cast<std::size_t>(x) * 3 * b;
                // Takes the last byte of each sample, which is the high byte of a little-endian
                // 16-bit value. With b = 1 it reads p[0], p[1] and p[2], with b = 2 it reads p[1],
                // p[3] and p[5].
                v = static_cast<std::uint8_t>((77 * p[b - 1] + 150 * p[2 * b - 1] + 29 * p[3 * b - 1]) >> 8);
            } else {
                v = image.layout.bitsPerSample == 16 ? r[2 * x + 1] : r[x];
            }
            g.pixels[static_cast<std::size_t>(y) * g.width + x] = v;
        }
    }
    return g;
}

TEST(SimRealPages, JpegOfTheAreaWithItsDensityExifAndAReadableStamp) {
    // False asks for the real encoders, so the pages are files that a decoder can open.
    Harness h(false);
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    Simulator::shared().setFeederLoad("Vessa ZA540", 2, false);
    auto u = d->selectedFunctionalUnit();
    ASSERT_TRUE(u->setResolution(75));
    // The unit is set before the area, so that 620 and 877 are taken as pixels.
    u->setMeasurementUnit(kUnitPixels);
    u->setScanArea(Rect{0, 0, 620, 877});
    u->setDuplexScanningEnabled(true);
    ASSERT_EQ(h.scan(d).code, 0);
    const auto pages = h.recorder()->events("page");
    // Two sheets scanned on both sides give four pages, front before back.
    ASSERT_EQ(pages.size(), 4u);
    const char* want[] = {"1F", "1B", "2F", "2B"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        imaging::ImageProperties p;
        const auto grey = decodeGrey(pages[i].detail, &p);
        EXPECT_EQ(p.format, imaging::Format::Jpeg);
        EXPECT_EQ(p.width, 620u);
        EXPECT_EQ(p.height, 877u);
        EXPECT_TRUE(p.resolution.known);
        EXPECT_EQ(p.resolution.x, 75);
        auto stamp = sim::readStamp(grey, 75);
        ASSERT_TRUE(stamp) << i;
        EXPECT_EQ(sim::stampText(*stamp), want[i]);
        // The page number runs on over both sides, so the back of sheet 1 is page 2 and the front
        // of sheet 2 is page 3.
        EXPECT_EQ(stamp->page, static_cast<int>(i) + 1);
    }
    // Independent readers: the JPEG decodes with djpeg, and the ZA540's Exif
    // carries CustomRendered 0.
    EXPECT_EQ(run("djpeg -pnm '" + pages[0].detail + "' | head -c 2"), "P6");
    // The options make exiftool print the bare number, without a label or a description in words.
    EXPECT_EQ(run("exiftool -n -s3 -CustomRendered '" + pages[0].detail + "'"), "0");
    EXPECT_EQ(run("exiftool -n -s3 -XResolution '" + pages[0].detail + "'"), "75");
}

TEST(SimRealPages, TiffPagesKeepOneBitAndSixteenBits) {
    // The first two members are what the unit is asked for, the last two what the file must then
    // contain.
    struct Case {
        int pixelType;
        unsigned depth;
        std::uint32_t bits, samples;
    };
    const Case cases[] = {{kPixelBW, 1, 1, 1}, {kPixelGray, 16, 16, 1}, {kPixelRGB, 16, 16, 3}, {kPixelRGB, 8, 8, 3}};
    Harness h(false);
    auto d = h.openDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    for (const auto& c : cases) {
        h.prepare(d, kDocumentUTITIFF);
        auto u = d->selectedFunctionalUnit();
        ASSERT_TRUE(u->setResolution(100));
        u->setMeasurementUnit(kUnitPixels);
        u->setScanArea(Rect{0, 0, 850, 1100});
        ASSERT_TRUE(u->setPixelDataType(c.pixelType));
        ASSERT_TRUE(u->setBitDepth(c.depth));
        // Empties the recorder, because one harness serves all four cases and the first "page"
        // event must belong to the scan that follows.
        h.recorder()->clear();
        ASSERT_EQ(h.scan(d).code, 0);
        const auto page = h.recorder()->events("page").at(0).detail;
        imaging::ImageProperties p;
        const auto grey = decodeGrey(page, &p);
        EXPECT_EQ(p.format, imaging::Format::Tiff);
        EXPECT_EQ(p.fileBitsPerSample, c.bits);
        // Samples per pixel tell grey from colour here; 16-bit grey and 16-bit RGB have the same
        // bits per sample.
        EXPECT_EQ(p.rows.colourSamples, c.samples);
        EXPECT_EQ(p.resolution.x, 100);
        // The stamp has to survive every layout, including the one with a single bit per pixel.
        EXPECT_TRUE(sim::readStamp(grey, 100)) << c.bits << "/" << c.samples;
        // Warnings from tiffinfo go to stderr and are dropped, so the searches below see just its
        // report.
        const std::string info = run("tiffinfo '" + page + "' 2>/dev/null");
        EXPECT_NE(info.find("Bits/Sample: " + std::to_string(c.bits)), std::string::npos) << info;
        EXPECT_NE(info.find("Resolution: 100, 100 pixels/inch"), std::string::npos) << info;
    }
}

}  // namespace
}  // namespace ictest
