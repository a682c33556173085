// The device layer's facade on SANE devices played by the scripted stand-in,
// on the manual clock: what the test device cannot do (a busy device, a device
// that vanishes in the middle of a batch, a read that never returns).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "lorrow/ica_utility.h"
#include "sane_facade/facade_road.h"
#include "sanetest/standin.h"
#include "support/device_harness.h"

namespace sanefacade {
namespace {

namespace fs = std::filesystem;
using lorrowtest::Record;

constexpr const char* kModel = "Stand In USB";

// Grey at 75 dpi on the given scan type.
void fillRecord(ISM_SCAN_PARAM* r, std::uint32_t scanType) {
    lorrowtest::fillDuplexColourA4(r);
    r->SetScanType(scanType);
    r->SetColorMode(4221);
    r->SetResolution(4280);
}

// The process's SANE backend is made once, on one stand-in; it is left to the
// process, whose backend closes its handles at exit.
sanetest::StandIn& processStandIn() {
    static sanetest::StandIn* standIn = [] {
        auto* s = new sanetest::StandIn;
        imagecapture::sane::SaneBackend::useApiForShared(s->api());
        return s;
    }();
    return *standIn;
}

// The stand-in's device, browsed by the device layer on the manual clock.
class StandInFacade : public ::testing::Test {
  protected:
    StandInFacade() {
        // Listed once, also after a test that made it vanish.
        standIn->removeDevice("stand:0");
        standIn->addDevice("stand:0", "Stand", "In");
        ::setenv("ORBELLINA_SCANNER_BACKEND", "sane", 1);
        h = std::make_unique<lorrowtest::DeviceHarness>(false, false, true);
        lorrowtest::writeConnectedDevices({lorrowtest::connectEntry("Stand In", "sane:stand")});
    }
    void SetUp() override { h->startBrowse({"Stand In"}); }

    Road scan(const Record& record, const std::function<void()>& afterRequest = {}) {
        // Each facade call runs on a worker while the clock moves; SANE's
        // worker counts among the threads the clock waits for.
        auto onWorker = [this](auto&& f) { return h->call(f); };
        return runRoad(onWorker, kModel, record.get(), ICAScanSize{100, 100}, h->folder() / "IMG", afterRequest);
    }

    sanetest::StandIn* standIn = &processStandIn();
    std::unique_ptr<lorrowtest::DeviceHarness> h;
};

// SANE tells of new devices only when asked: a refresh of the list asks at
// once, without waiting for the next poll.
TEST_F(StandInFacade, ARefreshOfTheListFindsANewDeviceWithoutWaitingForThePoll) {
    standIn->addDevice("stand:1", "Stand", "Two");
    auto listed = [this] {
        const auto all = h->browser().browse_all();
        return std::any_of(all.begin(), all.end(), [](const auto& d) { return d->name() == "Stand Two"; });
    };
    h->settle();
    EXPECT_FALSE(listed());
    const double started = h->seconds();
    h->browser().RefreshList_Start();
    // Everything queued runs; the clock stays where it is.
    EXPECT_TRUE(h->advanceUntil(listed, 0));
    EXPECT_EQ(h->seconds(), started);
    h->browser().RefreshList_Stop();
}

// Every SANE scanner is registered by a refresh, whatever its maker, under a
// name that outlives its USB address: re-plugged, it keeps its one entry; a
// second identical scanner gets an entry of its own. Each refresh ends once
// SANE's look and the probes are done, long before the 30 s of old.
TEST_F(StandInFacade, ARefreshRegistersAScannerOnceWhateverItsUsbAddressAndASecondIdenticalOneApart) {
    standIn->removeDevice("stand:0");
    lorrowtest::writeConnectedDevices({});
    auto models = [] {
        std::vector<std::string> out;
        for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(foundation::Value::Array{})) {
            out.push_back(*e.find("modelName")->asString());
            EXPECT_EQ(e.find("interface")->asInteger(), 0) << out.back();
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto refresh = [this] {
        const double started = h->seconds();
        h->call([this] { h->browser().RefreshList_Start(); });
        EXPECT_TRUE(h->advanceUntil([this] { return !h->browser().refreshStatus().RefreshList(); }, 29))
            << "the refresh did not end when SANE's look and the probes were done";
        EXPECT_LT(h->seconds() - started, 29);
        h->browser().RefreshList_Stop();
    };
    struct Step {
        std::vector<std::string> plugged, unplugged;
        std::vector<std::string> entries;
    };
    const Step steps[] = {
        {{"stand:libusb:002:006"}, {}, {"Stand In USB"}},
        {{"stand:libusb:002:009"}, {"stand:libusb:002:006"}, {"Stand In USB"}},
        {{"stand:libusb:003:002"}, {}, {"Stand In (2) USB", "Stand In USB"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.plugged.front());
        for (const auto& n : step.unplugged) standIn->removeDevice(n);
        for (const auto& n : step.plugged) standIn->addDevice(n, "Stand", "In");
        refresh();
        EXPECT_EQ(models(), step.entries);
    }
    for (const char* n : {"stand:libusb:002:009", "stand:libusb:003:002"}) standIn->removeDevice(n);
}

TEST_F(StandInFacade, ABusyDeviceIsOpenedAgainForFiveSeconds) {
    struct Case {
        int busyAnswers;
        long code;  // how the scan ends
    };
    const Case cases[] = {{3, 0}, {100000, imagecapture::sane::kSaneBusy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busyAnswers);
        standIn->scriptOpen(std::deque<SANE_Status>(std::size_t(c.busyAnswers), SANE_STATUS_DEVICE_BUSY));
        standIn->queuePage(sanetest::greyPage(100, 100));
        const int opensBefore = standIn->opens();
        const double started = h->seconds();
        Record record;
        fillRecord(record.p, 4160);
        const Road road = scan(record);
        const double took = h->seconds() - started;
        const int opens = standIn->opens() - opensBefore;
        if (c.code == 0) {
            ASSERT_TRUE(road.requested) << std::hex << road.requestError.code;
            EXPECT_FALSE(road.endError.isSet()) << std::hex << road.endError.code;
            EXPECT_EQ(road.pages.size(), 1u);
            EXPECT_EQ(opens, c.busyAnswers + 1);
            EXPECT_LT(took, 5);
        } else {
            EXPECT_FALSE(road.requested);
            EXPECT_EQ(road.requestError.code, c.code) << std::hex << road.requestError.code;
            EXPECT_TRUE(road.pages.empty());
            // Tried again and again until the five seconds were spent, and not
            // much longer.
            EXPECT_GT(opens, 10);
            EXPECT_GE(took, 5);
            EXPECT_LT(took, 7);
            standIn->scriptOpen({});
        }
    }
}

TEST_F(StandInFacade, ADeviceThatVanishesInTheMiddleOfABatchEndsTheScanAsLost) {
    for (int i = 0; i < 3; ++i) standIn->queuePage(sanetest::greyPage(100, 100));
    // The second sheet's read waits until the first page was announced, then
    // fails as the device leaves the list.
    standIn->hangRead(2, 5000);
    standIn->failRead(2, 5000, SANE_STATUS_IO_ERROR, /*vanish=*/true);
    h->setStuck([this] { return standIn->inRead(); });
    Record record;
    fillRecord(record.p, 4168);
    const Road road = scan(record, [&] { standIn->release(); });
    ASSERT_TRUE(road.requested) << std::hex << road.requestError.code;
    // The page before the loss is handed out; then the scan ends as lost.
    ASSERT_EQ(road.pages.size(), 1u);
    EXPECT_TRUE(fs::exists(road.pages[0]->imageURL));
    EXPECT_EQ(road.endError.code, 0xF9200) << std::hex << road.endError.code;
    EXPECT_TRUE(h->browser().scanners().empty());
    EXPECT_EQ(filesIn(h->folder()), std::vector<fs::path>{road.pages[0]->imageURL});
}

TEST_F(StandInFacade, AStuckReadIsEndedByTheStallBoundAndTheNextScanFindsTheDeviceBusy) {
    standIn->queuePage(sanetest::greyPage(100, 100));
    standIn->hangRead(1, 1000);
    h->setStuck([this] { return standIn->inRead(); });
    Record record;
    fillRecord(record.p, 4160);
    const double started = h->seconds();
    Road road = scan(record);
    // Two minutes without a sign of life end the scan as a device that stopped
    // answering; the backend's read never came back.
    EXPECT_FALSE(road.requested);
    EXPECT_EQ(road.requestError.code, 0xF9C01) << std::hex << road.requestError.code;
    EXPECT_GE(h->seconds() - started, 120);
    EXPECT_LT(h->seconds() - started, 180);
    EXPECT_TRUE(standIn->inRead());

    // The next scan is answered busy at once, retried for five seconds, and
    // does not queue behind the blocked worker.
    const int opens = standIn->opens();
    road = scan(record);
    EXPECT_FALSE(road.requested);
    EXPECT_EQ(road.requestError.code, imagecapture::sane::kSaneBusy) << std::hex << road.requestError.code;
    EXPECT_EQ(standIn->opens(), opens);

    // Once the backend lets go, the device scans again.
    standIn->release();
    standIn->queuePage(sanetest::greyPage(100, 100));
    bool scanned = false;
    for (int attempt = 0; attempt < 20 && !scanned; ++attempt) {
        road = scan(record);
        scanned = road.requested && road.pages.size() == 1;
    }
    EXPECT_TRUE(scanned) << std::hex << road.requestError.code;
    EXPECT_EQ(filesIn(h->folder()).size(), 1u);
}

}  // namespace
}  // namespace sanefacade
