// The SANE backend against sane-backends' test device (label sane): each test
// runs in its own process with its own configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imagecapture/driver_codes.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/identity.h"
#include "imagefixtures/tools.h"
#include "test_device_support.h"

namespace sanetest {
namespace {

namespace fs = std::filesystem;
using sane::OptionPresets;

class TestDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before open(), which is where the test first asks for the shared backend.
        // The TestDevice member is built earlier than this, but its constructor makes only the
        // recorder.
        useTestDeviceConfig();
        ::setenv("ORBELLINA_SCANNER_BACKEND", "sane", 1);
    }
    TestDevice t;
};

TEST_F(TestDeviceTest, BothDevicesAppearWithDistinctNamesAndTheirUnits) {
    t.open("test:0");
    const auto devices = t.rec->devices();
    // Stops the test here if the count is wrong, because the lines below index both entries.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->name(), "Noname frontend-tester");
    // Both devices have the same base name, so the second carries a number to tell them apart.
    EXPECT_EQ(devices[1]->name(), "Noname frontend-tester (2)");
    for (const auto& d : devices) {
        EXPECT_EQ(d->modulePath(), "sane:test");
        EXPECT_EQ(d->transportType(), kTransportTypeUSB);
        // The mask keeps just the two bits asked about; other bits in the type don't matter to
        // this check.
        EXPECT_EQ(d->type() & (kDeviceTypeScanner | kDeviceLocationLocal), kDeviceTypeScanner | kDeviceLocationLocal);
        // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(d->UUIDString().size(), 36u);
    }
    EXPECT_NE(devices[0]->UUIDString(), devices[1]->UUIDString());
    // Based on the device's name: the same on every run and every port.
    EXPECT_EQ(devices[0]->UUIDString(), "822E9D5A-43FD-576E-B387-ACB25F9B7E94");

    const auto types = t.device->availableFunctionalUnitTypes();
    // The comparison covers the order too: the flatbed comes first.
    EXPECT_EQ(types,
              (std::vector<FunctionalUnitType>{FunctionalUnitType::Flatbed, FunctionalUnitType::DocumentFeeder}));
    for (auto type : types) {
        auto unit = t.select(type);
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->type(), type);
        // A first entry of 1, a last of 1200 and 1200 entries fit a list of every whole resolution
        // in that range, with none left out.
        EXPECT_EQ(unit->supportedResolutions().front(), 1u);
        EXPECT_EQ(unit->supportedResolutions().back(), 1200u);
        EXPECT_EQ(unit->supportedResolutions().size(), 1200u);
        // The size is stored in inches; the small tolerance absorbs the rounding of the way back
        // to millimetres.
        EXPECT_NEAR(unit->spec().physicalSizeInches.width * kMmPerInch, 300.0, 1e-6);
        EXPECT_NEAR(unit->spec().physicalSizeInches.height * kMmPerInch, 300.0, 1e-6);
        EXPECT_EQ(unit->nativeXResolution(), 1200);
        EXPECT_FALSE(unit->supportsDuplexScanning());
    }
    t.close();
}

// The page is the device's lines as they came: an uncompressed TIFF with its
// resolution, also when a JPEG document was asked for (the output's encode is
// the only lossy one on the road).
TEST_F(TestDeviceTest, AnA4ColourPageAt300DpiIsOneUncompressedTiffOfA4OnTheMillimetreGrid) {
    t.open("test:0");
    t.device->setDocumentUTI(kDocumentUTIJPEG);
    const Event done = t.scan(kPixelRGB, 300, 210, 297);
    EXPECT_EQ(done.code, 0) << done.message;
    const auto pages = t.rec->events("page");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(fs::path(pages[0].detail).filename(), "page.tif");
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::ReadProperties(pages[0].detail, &p), imaging::Error::None);
    EXPECT_EQ(p.format, imaging::Format::Tiff);
    // 210 x 297 mm at 300 dpi is 2480.3 x 3507.9: within one pixel.
    EXPECT_EQ(p.width, 2480u);
    // Sizes are rounded down, not to the nearest: 297 / 25.4 * 300 = 3507.9 gives 3507 lines.
    EXPECT_EQ(p.height, 3507u);
    EXPECT_EQ(p.rows.colourSamples, 3u);
    EXPECT_EQ(p.rows.bitsPerSample, 8u);
    EXPECT_TRUE(p.resolution.known);
    EXPECT_EQ(p.resolution.x, 300);

    // Reads the header a second time with a separate tool, so the check doesn't rest on the
    // project's own TIFF reader alone. The triple -s prints bare values, one to a line.
    const auto exif = imagefixtures::RunTool(
        "exiftool -s -s -s -ImageWidth -ImageHeight -XResolution "
        "-ResolutionUnit -SamplesPerPixel -Compression " +
        imagefixtures::Quote(pages[0].detail));
    EXPECT_EQ(exif.output, "2480\n3507\n300\ninches\n3\nUncompressed\n");
    // Nothing but the pixels and a small header.
    EXPECT_LT(fs::file_size(pages[0].detail), 2480u * 3507u * 3u + 4096u);
    // The page is the sole entry in the folder, so the scan left no working file beside it.
    EXPECT_EQ(t.filesInPages(), 1u);
    t.close();
}

TEST_F(TestDeviceTest, AFeederBatchGivesTenPagesAndEndsNormallyInEverySession) {
    t.open("test:1");
    for (int session = 0; session < 2; ++session) {
        // The second round closes the first session and opens another with no presets; the
        // recorder and the page folder carry over.
        if (session == 1) t.reopen({});
        t.select(FunctionalUnitType::DocumentFeeder);
        // The recorder's total runs over both sessions: the second round ends at 20 pages, and 20
        // - 10 leaves its own 10.
        const auto pagesBefore = t.rec->count("page");
        const Event done = t.scan(kPixelGray, 50, 20, 20);
        EXPECT_EQ(done.code, 0) << done.message;
        const auto pages = t.rec->events("page");
        EXPECT_EQ(pages.size() - pagesBefore, 10u);
        // Goes through the pages of the earlier session as well, so the second round also shows
        // that the first ten files are still there.
        for (const auto& page : pages) EXPECT_TRUE(fs::exists(page.detail)) << page.detail;
    }
    t.close();
    EXPECT_EQ(t.rec->events("close").back().code, 0);
    const auto pages = t.rec->events("page");
    // Later pages are numbered as the simulated scanner numbers them.
    EXPECT_EQ(fs::path(pages[0].detail).filename(), "page.tif");
    EXPECT_EQ(fs::path(pages[1].detail).filename(), "page 2.tif");
    // The numbering goes on in the second session: its ten pages are 11 to 20, so index 19 is page
    // 20.
    EXPECT_EQ(fs::path(pages[19].detail).filename(), "page 20.tif");
}

TEST_F(TestDeviceTest, InjectedErrorsCompleteWithTheirCodesAndLeaveNoPage) {
    struct Case {
        const char* status;
        bool feeder;
        long code;
        // Null where the exact wording isn't checked; the message must still not be empty.
        const char* message;
    };
    const Case cases[] = {
        {"SANE_STATUS_JAMMED", false, sane::kSaneJammed, "The document feeder is jammed."},
        {"SANE_STATUS_COVER_OPEN", false, sane::kSaneCoverOpen, "The scanner cover is open."},
        {"SANE_STATUS_IO_ERROR", false, sane::kSaneIOError, nullptr},
        {"SANE_STATUS_NO_DOCS", true, sane::kSaneNoDocuments, "The document feeder is out of documents."},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The option makes the test device's read return this status, so the error arises while
        // scanning and the session itself opens normally.
        const OptionPresets presets{{"read-return-value", c.status}};
        // reopen() begins by closing a session, so the first case has to use open().
        if (first) {
            t.open("test:0", presets);
        } else {
            t.reopen(presets);
        }
        first = false;
        if (c.feeder) t.select(FunctionalUnitType::DocumentFeeder);
        const Event done = t.scan(kPixelGray, 50, 50, 50);
        EXPECT_EQ(done.code, c.code);
        if (c.message != nullptr) {
            EXPECT_EQ(done.message, c.message);
        }
        EXPECT_FALSE(done.message.empty());
        // These are totals for the whole test, so a page left behind by one case would also fail
        // the ones after it.
        EXPECT_EQ(t.rec->count("page"), 0u);
        EXPECT_EQ(t.filesInPages(), 0u);
    }
    // The I/O error was followed by a poll that still lists the device.
    EXPECT_EQ(t.rec->count("remove"), 0u);
    EXPECT_EQ(t.rec->devices().size(), 2u);
    t.close();
}

TEST_F(TestDeviceTest, ACancelMidPageCompletesCancelledWithNoPage) {
    // Makes the page slow enough to cancel on the way: 2480 x 3507 x 3 is 26,092,080 bytes, which
    // at 65536 bytes a read takes about 400 reads, with a delay set as well.
    t.open(
        "test:0",
        {{"read-limit", "yes"}, {"read-limit-size", "65536"}, {"read-delay", "yes"}, {"read-delay-duration", "10000"}});
    auto unit = t.device->selectedFunctionalUnit();
    std::vector<double> seen;
    // Guards the list of percentages, which the observer fills and the test reads at the end; the
    // observer may run on a different thread.
    std::mutex m;
    auto device = t.device;
    unit->addProgressObserver([&, device](double percent) {
        bool cancel = false;
        {
            std::lock_guard<std::mutex> lock(m);
            // True only at the step from nothing or 0 to a positive value. With 0, 0, 3, 5 it
            // cancels at 3; at 5 the last value seen is 3, so no second cancel follows.
            cancel = percent > 0 && (seen.empty() || seen.back() == 0);
            seen.push_back(percent);
        }
        // Called after the lock is released: std::mutex isn't recursive, so a progress report made
        // from within the cancel would otherwise block on it.
        if (cancel) device->cancelScan();
    });
    const auto started = dispatch::now();
    const Event done = t.scan(kPixelRGB, 300, 210, 297);
    EXPECT_EQ(done.code, sane::kSaneCancelled);
    EXPECT_EQ(done.message, "The scan was cancelled.");
    // Bounds the time from before the settings to the completion, so a cancel that waited for a
    // long rest of the page would fail here.
    EXPECT_LT(dispatch::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(t.rec->count("page"), 0u);
    EXPECT_EQ(t.filesInPages(), 0u);
    std::lock_guard<std::mutex> lock(m);
    // An empty list would make front() and back() below undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.front(), 0);
    EXPECT_LE(seen.back(), 100);
    // A last value under 100 shows that the scan was stopped partway and had not simply finished
    // before the cancel.
    EXPECT_LT(seen.back(), 100) << ::testing::PrintToString(seen);
}

// Scans `presets` as TIFF at 50 dpi on 100 x 100 mm and returns the page.
imaging::Image scanTiff(TestDevice& t, const OptionPresets& presets, int pixelType, unsigned depth = 8) {
    // The test device keeps its options from one handle to the next: every
    // variant starts from the plain settings.
    OptionPresets all{
        {"mode", "Color"}, {"three-pass", "no"}, {"hand-scanner", "no"}, {"ppl-loss", "0"}, {"fuzzy-parameters", "no"}};
    // Appended after the plain settings, so an option can be listed twice: for the three-pass case
    // "no" comes first and the case's "yes" second.
    all.insert(all.end(), presets.begin(), presets.end());
    // Closes the running session first, so a test must have called open() before it uses this
    // helper.
    t.reopen(all);
    t.device->setDocumentUTI(kDocumentUTITIFF);
    const auto before = t.rec->count("page");
    const Event done = t.scan(pixelType, 50, 100, 100, depth);
    EXPECT_EQ(done.code, 0) << done.message;
    // Without exactly one new page, the last recorded page could belong to an earlier scan; a
    // default image is returned in its place.
    if (t.rec->count("page") != before + 1) return {};
    return decode(t.rec->events("page").back().detail);
}

TEST_F(TestDeviceTest, EveryFrameFormatGivesThePageOfThePlainScan) {
    t.open("test:0");
    // The plain single-pass 8-bit scans, by picture and pixel type.
    std::map<std::pair<std::string, int>, imaging::Image> plain;
    // Two pictures by two pixel types give four references, which cover each combination the cases
    // below look up.
    for (const char* picture : {"Color pattern", "Grid"}) {
        for (int type : {kPixelRGB, kPixelGray})
            plain[{picture, type}] = scanTiff(t, {{"test-picture", picture}}, type);
    }
    // 100 mm at 50 dpi is 196.85 pixels, rounded down to 196. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    ASSERT_EQ((plain[{"Grid", kPixelRGB}].width), 196u);
    ASSERT_EQ((plain[{"Grid", kPixelRGB}].height), 196u);

    struct Case {
        const char* name;
        OptionPresets presets;
        const char* picture;
        int pixelType;
        unsigned depth;
        std::uint32_t width;  // expected; 0: whatever the device sends
        std::uint32_t height;
    };
    // A ppl-loss of 7 takes 7 pixels off each line: 196 - 7 = 189. The hand scanner has its own
    // width, and its 0 leaves the height unchecked.
    const Case cases[] = {
        {"three-pass", {{"three-pass", "yes"}}, "Color pattern", kPixelRGB, 8, 196, 196},
        {"hand-scanner", {{"hand-scanner", "yes"}}, "Color pattern", kPixelGray, 8, 216, 0},
        {"ppl-loss", {{"ppl-loss", "7"}}, "Color pattern", kPixelGray, 8, 189, 196},
        // The test device draws its colour pattern differently at 16 bits; its
        // grid is black and white at every depth.
        {"depth 16", {}, "Grid", kPixelRGB, 16, 196, 196},
        {"fuzzy parameters", {{"fuzzy-parameters", "yes"}}, "Color pattern", kPixelRGB, 8, 196, 196},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionPresets presets = c.presets;
        presets.emplace_back("test-picture", c.picture);
        const imaging::Image page = scanTiff(t, presets, c.pixelType, c.depth);
        const imaging::Image& ref = plain[{c.picture, c.pixelType}];
        // Holds for the depth 16 case too: its page also decodes to 8 bits per sample, so the
        // samples can be compared directly with the reference.
        ASSERT_EQ(page.layout.bitsPerSample, 8u);
        ASSERT_EQ(page.layout.colourSamples, ref.layout.colourSamples);
        if (c.width != 0) {
            EXPECT_EQ(page.width, c.width);
        }
        if (c.height != 0) {
            EXPECT_EQ(page.height, c.height);
        }
        // With no rows the loop below would compare nothing and pass with a worst difference of 0.
        ASSERT_GT(page.height, 0u);
        // Compares only the part both pages have: 196 of the hand scanner's 216 columns, and 189
        // of the reference's 196 for ppl-loss.
        const std::uint32_t w = std::min(page.width, ref.width), h = std::min(page.height, ref.height);
        int worst = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            // Counts samples, not pixels: an RGB row of 196 pixels has 588 of them.
            for (std::uint32_t x = 0; x < w * page.layout.colourSamples; ++x) {
                worst = std::max(worst, std::abs(int(page.Row(y)[x]) - int(ref.Row(y)[x])));
            }
        }
        // A difference of one level passes, such as 127 against 128; two levels anywhere in the
        // shared part fail.
        EXPECT_LE(worst, 1);
    }

    // Depth 1: the grid's black cells are black where the 8-bit scan is.
    const imaging::Image& grid8 = plain[{"Grid", kPixelGray}];
    const imaging::Image grid1 = scanTiff(t, {{"test-picture", "Grid"}}, kPixelGray, 1);
    ASSERT_EQ(grid1.width, grid8.width);
    ASSERT_EQ(grid1.height, grid8.height);
    std::size_t black = 0, mismatched = 0;
    for (std::uint32_t y = 0; y < grid8.height; ++y) {
        for (std::uint32_t x = 0; x < grid8.width; ++x) {
            // Takes values below the middle of the 8-bit range as black. White cells aren't
            // compared, only black ones that come out differently at depth 1.
            if (grid8.Row(y)[x] < 128) {
                ++black;
                if (grid1.Row(y)[x] != 0) ++mismatched;
            }
        }
    }
    // Makes sure the mismatch count means something: more than 196 * 196 / 4 = 9604 pixels must be
    // black, as a page without black would have no mismatches either.
    EXPECT_GT(black, std::size_t(grid8.width) * grid8.height / 4);
    EXPECT_EQ(mismatched, 0u);
    t.close();
}

TEST_F(TestDeviceTest, TheSourceTypeMessageComesOnlyWhenTheScanAsksForIt) {
    t.open("test:0");
    struct Case {
        FunctionalUnitType unit;
        const char* picture;  // the test device's "Color pattern" is a photo, its black page a document
        bool wanted;
        const char* message;  // null: none
    };
    const Case cases[] = {
        {FunctionalUnitType::Flatbed, "Color pattern", false, nullptr},
        {FunctionalUnitType::Flatbed, "Solid black", true, "CCAP_SOURCE_TYPE,1"},
        {FunctionalUnitType::Flatbed, "Color pattern", true, "CCAP_SOURCE_TYPE,2"},
        {FunctionalUnitType::DocumentFeeder, "Color pattern", true, "CCAP_SOURCE_TYPE,6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(functionalUnitTypeName(c.unit)) + " " + c.picture);
        // The picture is a preset, so each case needs a session of its own.
        t.reopen({{"test-picture", c.picture}});
        auto unit = t.select(c.unit);
        // Set after the reopening and the selection, on the very unit that the scan will use.
        unit->setSourceTypeWanted(c.wanted);
        // Marks where this case begins in the recorder's log, so messages and pages of earlier
        // cases stay out of the order below.
        const auto from = t.rec->events().size();
        const Event done = t.scan(kPixelRGB, 50, 100, 100);
        EXPECT_EQ(done.code, 0) << done.message;
        std::vector<std::string> order;
        bool pageSeen = false;
        const auto all = t.rec->events();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].what == "error") order.push_back("error");
            // Only the first page is noted, as the feeder delivers several; errors are noted each
            // time, so a stray one shows in the order.
            if (all[i].what == "page" && !pageSeen) {
                order.push_back("page");
                pageSeen = true;
            }
        }
        if (c.message == nullptr) {
            // Equality with a lone page also rules out a message, whether before or after it.
            EXPECT_EQ(order, std::vector<std::string>{"page"});
        } else {
            ASSERT_GE(order.size(), 2u);
            // The message has to arrive ahead of the page it describes.
            EXPECT_EQ(order[0], "error");
            EXPECT_EQ(order[1], "page");
            EXPECT_EQ(t.rec->events("error").back().message, c.message);
            // The message travels as an error event with a code of its own, while the scan still
            // completes with code 0.
            EXPECT_EQ(t.rec->events("error").back().code, kDriverMessage);
        }
    }
    t.close();
}

// A capability probe opens a session, reads both units, may scan a tiny test
// page and closes again; it gives up on the first driver message, so none may
// come unasked.
TEST_F(TestDeviceTest, AProbesSessionSeesNoDriverMessage) {
    t.open("test:0");
    // Returns to the flatbed at the end, which checks that unit a second time after a switch and
    // leaves it selected, so the scan below gives one page and not a feeder batch.
    for (auto type : {FunctionalUnitType::Flatbed, FunctionalUnitType::DocumentFeeder, FunctionalUnitType::Flatbed}) {
        auto unit = t.select(type);
        ASSERT_TRUE(unit);
        EXPECT_FALSE(unit->sourceTypeWanted());
    }
    const Event done = t.scan(kPixelGray, 25, 10, 10);
    EXPECT_EQ(done.code, 0) << done.message;
    t.close();
    // Counted after the close, so it covers the whole session: the opening, the three selections,
    // the scan and the closing.
    EXPECT_EQ(t.rec->count("error"), 0u);
    EXPECT_EQ(t.rec->count("page"), 1u);
}

}  // namespace
}  // namespace sanetest
