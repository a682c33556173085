// The device layer's facade on sane-backends' test device, as the scan engine
// drives it: device, scan request, then pages until none. SANE runs threads of
// its own, so these tests leave the process clock real; every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "imagefixtures/tools.h"
#include "lorrow/ica_utility.h"
#include "orbtest/sandbox.h"
#include "sane_facade/facade_road.h"
#include "sanetest/harness.h"
#include "support/device_harness.h"

namespace sanefacade {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using imagecapture::ICScannerDevice;
using imagecapture::sane::OptionPresets;
using lorrowtest::Record;

// The two test devices as the device layer names them.
constexpr const char* kFirst = "Noname frontend-tester";
constexpr const char* kSecond = "Noname frontend-tester (2)";
std::string usb(const char* name) { return std::string(name) + " USB"; }

// Flatbed, colour, 300 dpi, A4, through the facade's page-by-page road.
void fillFlatbedColourA4(ISM_SCAN_PARAM* r) {
    lorrowtest::fillDuplexColourA4(r);
    r->SetScanType(4160);
}

// The feeder without duplex, grey at 75 dpi.
void fillFeederGrey(ISM_SCAN_PARAM* r) {
    fillFlatbedColourA4(r);
    r->SetScanType(4168);
    r->SetColorMode(4221);
    r->SetResolution(4280);
}

class TestDeviceFacade : public ::testing::Test {
  protected:
    void SetUp() override {
        sanetest::useTestDeviceConfig();
        ::setenv("ORBELLINA_SCANNER_BACKEND", "sane", 1);
        // The entries the capability probe leaves for the two devices.
        lorrowtest::writeConnectedDevices(
            {lorrowtest::connectEntry(kFirst, "sane:test"), lorrowtest::connectEntry(kSecond, "sane:test")});
        folder = orbtest::sandboxRoot() / "scans";
        fs::create_directories(folder);
        browser().startBrowse();
        ASSERT_TRUE(waitUntil([&] { return scanner(kFirst) && scanner(kSecond); }, 20))
            << "the test devices did not appear";
    }
    void TearDown() override { browser().stopBrowse(); }

    static Kelvo_ICABrowse& browser() { return Kelvo_ICABrowse::sharedInstance(); }
    static void preset(const std::string& saneName, OptionPresets presets) {
        imagecapture::sane::SaneBackend::shared()->setPresets(saneName, std::move(presets));
    }
    static std::shared_ptr<ICScannerDevice> scanner(const std::string& name) {
        for (const auto& d : browser().scanners()) {
            if (d->name() == name) return std::dynamic_pointer_cast<ICScannerDevice>(d);
        }
        return nullptr;
    }
    // Polls every 50 ms, for at most `seconds`.
    static bool waitUntil(const std::function<bool()>& done, double seconds) {
        const auto deadline =
            dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
        while (!done()) {
            if (dispatch::now() >= deadline) return false;
            Kelvo_ICAUtility::waitMainThread(0.05);
        }
        return true;
    }
    Road scan(const std::string& model, const Record& record, ICAScanSize size) {
        auto direct = [](auto&& f) { return f(); };
        return runRoad(direct, model, record.get(), size, folder / "IMG");
    }

    fs::path folder;
};

TEST_F(TestDeviceFacade, AnA4ColourPageComesOutAsOneTiffOfA4At300Dpi) {
    Record record;
    fillFlatbedColourA4(record.p);
    const Road road = scan(usb(kFirst), record, ICAScanSize{2480, 3507});
    ASSERT_TRUE(road.requested) << std::hex << road.requestError.code << " " << road.requestError.message;
    EXPECT_FALSE(road.endError.isSet()) << std::hex << road.endError.code;
    ASSERT_EQ(road.pages.size(), 1u);
    // A4 on the device's 1 mm grid: 210 x 297 mm at 300 dpi is 2480.3 x 3507.9.
    const auto& p = road.pages[0]->imageProperty;
    EXPECT_EQ(p.width, 2480u);
    EXPECT_EQ(p.height, 3507u);
    EXPECT_EQ(p.bitsPerSample, 8u);
    EXPECT_EQ(p.samplesPerPixel, 3u);
    EXPECT_EQ(p.xResolution, 300);
    EXPECT_EQ(p.yResolution, 300);

    const auto info = imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(road.pages[0]->imageURL));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 2480 Image Length: 3507"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Bits/Sample: 8"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Samples/Pixel: 3"), std::string::npos) << info.output;
    // The scanner's lines reach the page without a lossy step; nothing else is
    // left; the session closed after the page.
    EXPECT_NE(info.output.find("Compression Scheme: None"), std::string::npos) << info.output;
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{road.pages[0]->imageURL});
    EXPECT_FALSE(scanner(kFirst)->hasOpenSession());
}

TEST_F(TestDeviceFacade, AFeederBatchGivesTenPagesInEverySession) {
    Record record;
    fillFeederGrey(record.p);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        const Road road = scan(usb(kSecond), record, ICAScanSize{60, 60});
        ASSERT_TRUE(road.requested) << std::hex << road.requestError.code;
        // The empty feeder is the normal end of the batch.
        EXPECT_FALSE(road.endError.isSet()) << std::hex << road.endError.code << " " << road.endError.message;
        ASSERT_EQ(road.pages.size(), 10u);
        std::vector<fs::path> pages;
        for (const auto& page : road.pages) {
            EXPECT_EQ(page->imageProperty.samplesPerPixel, 1u);
            pages.push_back(page->imageURL);
        }
        // The folder holds this batch's pages and nothing else.
        auto files = filesIn(folder);
        std::sort(files.begin(), files.end());
        std::sort(pages.begin(), pages.end());
        EXPECT_EQ(files, pages);
        EXPECT_FALSE(scanner(kSecond)->hasOpenSession());
    }
}

TEST_F(TestDeviceFacade, InjectedErrorsEndTheScanWithTheirCodesAndNoPage) {
    struct Case {
        const char* status;
        bool feeder;
        long code;
        const char* message;  // null: any non-empty text
    };
    const Case cases[] = {
        {"SANE_STATUS_JAMMED", false, imagecapture::sane::kSaneJammed, "The document feeder is jammed."},
        {"SANE_STATUS_COVER_OPEN", false, imagecapture::sane::kSaneCoverOpen, "The scanner cover is open."},
        {"SANE_STATUS_IO_ERROR", false, imagecapture::sane::kSaneIOError, nullptr},
        {"SANE_STATUS_NO_DOCS", true, imagecapture::sane::kSaneNoDocuments, "The document feeder is out of documents."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        preset("test:0", {{"read-return-value", c.status}});
        Record record;
        if (c.feeder) {
            fillFeederGrey(record.p);
        } else {
            fillFlatbedColourA4(record.p);
            record->SetColorMode(4221);
            record->SetResolution(4280);
        }
        const Road road = scan(usb(kFirst), record, ICAScanSize{150, 150});
        const Error& e = road.requested ? road.endError : road.requestError;
        EXPECT_EQ(e.code, c.code) << std::hex << e.code;
        EXPECT_EQ(e.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
        if (c.message != nullptr) {
            EXPECT_EQ(e.message, c.message);
        }
        EXPECT_FALSE(e.message.empty());
        EXPECT_TRUE(road.pages.empty());
        EXPECT_TRUE(filesIn(folder).empty());
        EXPECT_FALSE(scanner(kFirst)->hasOpenSession());
    }
    // After the I/O error the device is still listed, so it stays a scanner.
    EXPECT_TRUE(scanner(kFirst));
}

TEST_F(TestDeviceFacade, ACancelMidPageEndsCancelledWithNoPageAndNoFile) {
    preset(
        "test:0",
        {{"read-limit", "yes"}, {"read-limit-size", "65536"}, {"read-delay", "yes"}, {"read-delay-duration", "10000"}});
    Record record;
    fillFlatbedColourA4(record.p);
    const std::string path = (folder / "IMG").string();
    ICAScanSize size{2480, 3507};
    Error error;
    auto device = Kelvo_ICAScanner::YsqICA_GetScanDevice(usb(kFirst), record.get(), &error);
    ASSERT_TRUE(device);

    // The scan engine's scan thread requests the scan; its progress poll
    // cancels at the first progress above 0.
    Error requestError;
    std::atomic<bool> returned{false};
    std::thread scanThread([&] {
        Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), record.get(), &size, &path, &requestError);
        returned = true;
    });
    std::vector<std::uint32_t> seen;
    dispatch::SteadyTime cancelledAt{};
    const bool cancelled = waitUntil(
        [&] {
            Error e;
            const auto status = Kelvo_ICAScanner::YsqICA_GetStatus(device.get(), &e);
            if (status) seen.push_back(status->progress());
            if (returned || seen.empty() || seen.back() == 0) return returned.load();
            cancelledAt = dispatch::now();
            return Kelvo_ICAScanner::YsqICA_SetEvent(device.get(), YSQICA_SETEVENT_CANCEL, &e);
        },
        30);
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 10));
    const auto ended = dispatch::now();
    scanThread.join();
    ASSERT_TRUE(cancelled);
    ASSERT_NE(cancelledAt, dispatch::SteadyTime{}) << "the scan ended before it showed any progress";
    // The page had not arrived: the request itself ends with the cancel, in
    // far less than the four seconds the page's 400 delayed reads would take.
    EXPECT_EQ(requestError.code, imagecapture::sane::kSaneCancelled) << std::hex << requestError.code;
    EXPECT_EQ(requestError.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
    EXPECT_LT(ended - cancelledAt, std::chrono::seconds(2));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_LT(seen.back(), 100u);

    // No page and no file turns up afterwards.
    Kelvo_ICAUtility::waitMainThread(0.5);
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_TRUE(browser().arrayImageProperties().empty());
    EXPECT_FALSE(scanner(kFirst)->hasOpenSession());
}

TEST_F(TestDeviceFacade, OnlyAnAutomaticScanAsksForTheSourceTypeAndItsPagesAreHandedOut) {
    struct Case {
        std::uint32_t scanType;
        bool wanted;
    };
    for (const Case c : {Case{4160, false}, Case{4170, true}}) {
        SCOPED_TRACE(c.scanType);
        Record record;
        fillFlatbedColourA4(record.p);
        record->SetScanType(c.scanType);
        record->SetColorMode(4221);
        record->SetResolution(4280);
        const auto started = dispatch::now();
        const Road road = scan(usb(kFirst), record, ICAScanSize{150, 150});
        ASSERT_TRUE(road.requested) << std::hex << road.requestError.code;
        EXPECT_FALSE(road.endError.isSet()) << std::hex << road.endError.code;
        ASSERT_FALSE(road.pages.empty());
        // Far below the hand-out's 30 s wait for a source type that never comes.
        EXPECT_LT(dispatch::now() - started, std::chrono::seconds(20));
        auto unit = scanner(kFirst)->selectedFunctionalUnit();
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->sourceTypeWanted(), c.wanted);
        if (c.wanted) {
            // The test device has no paper sensor: the automatic scan takes
            // its feeder, and its source type says so.
            EXPECT_EQ(unit->type(), imagecapture::FunctionalUnitType::DocumentFeeder);
            EXPECT_EQ(road.pages[0]->autoDetect, 2u);
        } else {
            EXPECT_EQ(road.pages.size(), 1u);
            EXPECT_EQ(road.pages[0]->autoDetect, 0u);
        }
        for (const auto& f : filesIn(folder)) fs::remove(f);
    }
}

}  // namespace
}  // namespace sanefacade
