// Sessions on sane-backends' test device through the SANE backend, for the
// tests of label sane.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "imagecapture/sane/backend.h"
#include "imaging/decoder.h"
#include "sanetest/harness.h"

namespace sanetest {

// The tests give sizes in millimetres, while scan areas and physical sizes are in inches: a width
// of 210 mm becomes 210 / 25.4 = 8.27 inches.
inline constexpr double kMmPerInch = 25.4;

// A browsing recorder on the process's SANE backend with the test device's
// private configuration.
struct TestDevice {
    std::shared_ptr<sane::SaneBackend> backend;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    // Null until open() finds the device; close() leaves it set, because reopen() opens its next
    // session on the same object.
    std::shared_ptr<ICScannerDevice> device;
    std::filesystem::path pages;

    // Browses and opens the device of that SANE name with the presets given.
    void open(const std::string& saneName = "test:0", sane::OptionPresets presets = {}) {
        backend = sane::SaneBackend::shared();
        backend->setPresets(saneName, std::move(presets));
        backend->startBrowsing(rec);
        // Waits for both devices, so that the search below finds the wanted one whichever is
        // reported first. A failing ASSERT leaves only this function, which has to be void for it.
        ASSERT_TRUE(rec->waitFor("add", 2));
        for (const auto& d : rec->devices()) {
            if (d->locationDescription() == saneName) device = std::static_pointer_cast<ICScannerDevice>(d);
        }
        ASSERT_TRUE(device);
        device->setDelegate(rec);
        // Drops the five characters of "test:", so "test:0" gets the folder pages-0. TMPDIR must
        // be set in the environment.
        pages = std::filesystem::path(std::getenv("TMPDIR")) / ("pages-" + saneName.substr(5));
        std::filesystem::create_directories(pages);
        device->setDownloadsDirectory(pages);
        device->setDocumentName("page");
        device->requestOpenSession();
        // Waits for the unit and not just for the opening, since scan() works on the selected
        // unit.
        ASSERT_TRUE(rec->waitFor("unit"));
        ASSERT_EQ(rec->events("open").at(0).code, 0) << rec->events("open").at(0).message;
    }

    // Closes the session and opens a new one with other presets.
    void reopen(sane::OptionPresets presets) {
        close();
        backend->setPresets(device->locationDescription(), std::move(presets));
        // close() also stopped the browsing, so it is started again here.
        backend->startBrowsing(rec);
        // The recorder keeps the events of earlier sessions. The count is taken before the
        // request, so an event that arrives at once still counts as the new one.
        const auto before = rec->count("unit");
        device->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("unit", before + 1));
        ASSERT_EQ(rec->events("open").back().code, 0) << rec->events("open").back().message;
    }

    std::shared_ptr<ICScannerFunctionalUnit> select(FunctionalUnitType type) {
        const auto before = rec->count("unit");
        device->requestSelectFunctionalUnit(type);
        EXPECT_TRUE(rec->waitFor("unit", before + 1));
        return rec->unit();
    }

    // Sets the selected unit and scans; returns the completion.
    Event scan(int pixelType, unsigned dpi, double widthMm, double heightMm, unsigned depth = 8) {
        auto unit = device->selectedFunctionalUnit();
        EXPECT_TRUE(unit->setPixelDataType(pixelType));
        EXPECT_TRUE(unit->setBitDepth(depth));
        EXPECT_TRUE(unit->setResolution(dpi));
        // The area starts at the origin, so only the width and height vary between tests.
        unit->setScanArea(Rect{0, 0, widthMm / kMmPerInch, heightMm / kMmPerInch});
        const auto before = rec->count("complete");
        device->requestScan();
        EXPECT_TRUE(rec->waitFor("complete", before + 1, 60));
        return rec->events("complete").back();
    }

    void close() {
        const auto before = rec->count("close");
        device->requestCloseSession();
        EXPECT_TRUE(rec->waitFor("close", before + 1));
        backend->stopBrowsing(rec);
    }

    std::size_t filesInPages() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(pages)) {
            (void)e;
            ++n;
        }
        return n;
    }
};

inline imaging::Image decode(const std::filesystem::path& path) {
    // A failed decode is recorded as a test failure but doesn't stop the caller, which still gets
    // an image back.
    imaging::Image image;
    EXPECT_EQ(imaging::DecodeImage(path, &image), imaging::Error::None) << path;
    return image;
}

}  // namespace sanetest
