// The browser's sequences on the simulated scanner: opening, waits and their
// bounds, stop paths, vendor features, buttons, cancel, removal and the
// arguments KelvSDI gets.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "device_doubles/recording_app_delegate.h"
#include "foundation/notification.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "orbtest/paths.h"
#include "support/device_harness.h"

namespace lorrowtest {
namespace {

namespace sim = imagecapture::sim;
using foundation::Error;
using imagecapture::kDriverCancelled;

// Matches both the device and the request exactly, over a copy of the log. The log uses the bare
// model, "Vessa ZA210", while the facade's names add " USB"; passing the facade's name here would
// count nothing. Entries add up from run to run, so a test that wants the count of a second run
// calls clearCallLog() before it.
std::size_t countRequests(const std::string& device, const std::string& request) {
    const auto log = sim::Simulator::shared().callLog();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const sim::CallLogEntry& e) {
        return e.device == device && e.request == request;
    }));
}

// Fills the whole base record, so a test calls this first and then changes single fields; calling
// it later would overwrite those changes. The interface 4720 is the one whose failures carry the
// USB codes, and 21000 by 30000 pixels is the size limit that the oversize page test runs into.
void flatbedRecord(ISM_SCAN_PARAM* r, std::uint32_t scanType = 4162) {
    r->SetUIMode(4081);
    r->SetScanType(scanType);
    r->SetColorMode(4220);
    r->SetResolution(4280);  // 75 dpi keeps pages small
    r->SetPaperSize(4258);
    r->SetInterface(4720);
    r->SetMaxImageWidth(21000);
    r->SetMaxImageLength(30000);
}

// Differs from the flatbed record in the scan type alone, so a change to flatbedRecord reaches the
// feeder tests too.
void feederRecord(ISM_SCAN_PARAM* r) { flatbedRecord(r, 4167); }

// A device set of the built-in devices, changed by f.
template <class F>
void loadChanged(F&& f) {
    // Copies just the devices of the built-in set; the other members of the set keep their
    // defaults. Tests reach into it by index: devices[0] is the ZA210 and devices[1] the ZA540.
    // Load the changed set before startBrowse(), so that the browser meets the changed devices
    // from the start.
    sim::SimDeviceSet set;
    set.devices = sim::builtInDeviceSet().devices;
    f(set);
    sim::Simulator::shared().load(set);
}

// ---- Facade without a device -------------------------------------------------------------------

TEST(Facade, NoDeviceIsAMissingArgumentAndAFailedSelectionIsNotSent) {
    DeviceHarness h(false, false);
    Record r;
    flatbedRecord(r.p);
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{100, 100};
    Error e;
    // Called straight on the test's thread, since a missing argument is answered without a wait.
    // The domain is checked along with the code because some codes, such as the lost device, turn
    // up in both the facade's and the driver's domain.
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_RequestScan(nullptr, r.get(), &size, &path, &e));
    EXPECT_EQ(e.code, YSQICA_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(e.domain, YSQICA_ERROR_DOMAIN_YSQICA);
    // A default selection names no device. The setter reports the failure to send, and the count
    // of sent events proves that nothing left the process on the way to that answer.
    Kelvo_ICANWSelect select;
    Error s;
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_SetNWDevices(&select, &s));
    EXPECT_EQ(s.code, YSQICA_ERR_SEND_FAILED);
    EXPECT_EQ(Kelvo_ICAAppleEvent::sentCount(), 0);
}

TEST(Facade, NoScannerEverConnectedGivesNoNamesWithinThirtySeconds) {
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    DeviceHarness h(false, false);
    // An empty set replaces the built-in devices before browsing starts, so nothing can connect
    // while the names are waited for.
    sim::Simulator::shared().load({});
    h.browser().startBrowse();
    Error e;
    auto names = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetDSNames(&e); }, 60);
    EXPECT_FALSE(names);
    // Measured from the start of the harness rather than from the call, since the thirty seconds
    // run from the browser's launch. The window of 29.9 to 30.5 lies far below the 60 given to
    // h.call, so the facade's own bound ended the wait.
    EXPECT_LE(h.seconds(), 30.5);
    EXPECT_GE(h.seconds(), 29.9);
}

TEST(Facade, NamesAreTheConnectedDevicesSorted) {
    DeviceHarness h;
    h.startBrowse();
    Error e;
    auto names = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetDSNames(&e); });
    ASSERT_TRUE(names);
    // The order is by whole name, so "Tavrin" comes before the three "Vessa" devices, which then
    // follow by model number. Each name is the simulator's device name with " USB" after it.
    EXPECT_EQ(*names, (std::vector<std::string>{"Tavrin Skell 20 USB", "Vessa ZA120 USB", "Vessa ZA210 USB",
                                                "Vessa ZA540 USB"}));
}

TEST(Facade, AScanDeviceNeverFoundFailsAfterFifteenSeconds) {
    DeviceHarness h;
    h.startBrowse();
    Error e;
    // Unlike the wait for names, this one is measured from the call, so the clock is read after
    // browsing has started.
    const double t0 = h.seconds();
    auto d = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Nobody USB", nullptr, &e); }, 60);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.code, YSQICA_ERR_DEVICE_LOST);
    EXPECT_NEAR(h.seconds() - t0, 15, 0.3);
}

TEST(Facade, ANetworkDeviceNeverFoundFailsWithinItsThirtySeconds) {
    // startAt is the clock time at which the request is made and wantAt the clock time by which it
    // has failed; both count from the start of the harness.
    struct Case {
        double startAt;
        double wantAt;
    };
    // Both cases count from the launch of one browser.
    DeviceHarness harness;
    DeviceHarness* h = &harness;
    h->startBrowse();
    for (const Case c : {Case{5, 30}, Case{60, 60}}) {
        // Advances by the difference because the clock carries over between the cases. The first
        // request starts at 5 and ends at 30, after 25 s of waiting. The second moves from 30 to
        // 60 and ends at 60, because the thirty seconds are already used up and nothing is left to
        // wait for.
        if (h->seconds() < c.startAt) h->advance(c.startAt - h->seconds());
        Record r;
        flatbedRecord(r.p);
        r->SetInterface(4721);
        // Described by hand instead of coming from YsqICA_GetScanDevice, which could not find it.
        // Neither name belongs to a simulated device, and the record's interface 4721 is what
        // selects the network code checked below.
        Kelvo_ICADevice device;
        device.modelName = "Far Away";
        device.bonjourName = "Far Away";
        device.interface = 1;
        const std::string path = (h->folder() / "IMG").string();
        ICAScanSize size{100, 100};
        Error e;
        const bool ok =
            h->call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(&device, r.get(), &size, &path, &e); }, 60);
        EXPECT_FALSE(ok);
        EXPECT_EQ(e.code, YSQICA_ERR_NOT_CONNECTED_NW);
        EXPECT_NEAR(h->seconds(), c.wantAt, 0.2) << "started at " << c.startAt;
    }
}

// ---- Opening ---------------------------------------------------------------------------------------

TEST(Open, BusyIsRetriedForFiveSecondsAndAFailureIsNot) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript busy;
    // The list is long so that busy is still the answer when the request gives up. The error that
    // comes back is then the driver's own busy code, in the driver's domain.
    busy.openErrors.assign(100, imagecapture::kDriverBusy);
    sim::Simulator::shared().setScript("Vessa ZA210", busy);
    Record r;
    flatbedRecord(r.p);
    const double t0 = h.seconds();
    auto run = h.scanAll("Vessa ZA210 USB", r.get());
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, imagecapture::kDriverBusy);
    EXPECT_EQ(run.requestError.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
    const auto opens = countRequests("Vessa ZA210", "open");
    // Ten opens in about five seconds mean a retry at least every half second or so. The limit of
    // 6.5 s below leaves some room for the steps around the retries.
    EXPECT_GE(opens, 10u);
    EXPECT_LE(h.seconds() - t0, 6.5);

    sim::SimScript failed;
    failed.openErrors = {imagecapture::kDriverOpenFailed};
    sim::Simulator::shared().setScript("Vessa ZA210", failed);
    // Without this the opens of the busy run would still be in the log, and the count of exactly
    // one below could not hold.
    sim::Simulator::shared().clearCallLog();
    run = h.scanAll("Vessa ZA210 USB", r.get());
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, imagecapture::kDriverOpenFailed);
    EXPECT_EQ(countRequests("Vessa ZA210", "open"), 1u);
}

TEST(Open, AnErrorAnsweredAfterTheDeviceWasReadyIsDiscarded) {
    // kept is the error code left in the browser's shared state once the open has ended; 0 stands
    // for no error.
    struct Case {
        const char* what;
        long code;
        bool afterReady;
        long kept;
    };
    // The on-time case runs first: the late one leaves the device's session open.
    const Case cases[] = {
        {"an on-time failure is kept", imagecapture::kDriverOpenFailed, false, imagecapture::kDriverOpenFailed},
        {"a late busy answer is neither kept nor retried", imagecapture::kDriverBusy, true, 0},
    };
    DeviceHarness h;
    h.startBrowse();
    auto device = sim::Simulator::shared().device("Vessa ZA210");
    // The state shared by the browser's sequences. requestOpenSessionUntilDone gives no result to
    // this test, so its outcome is read from the error and the detail status kept here.
    auto& common = h.browser().deviceCommon();
    for (const auto& c : cases) {
        sim::SimScript s;
        s.openErrors = {c.code};
        s.openAnsweredAfterReady = c.afterReady;
        sim::Simulator::shared().setScript("Vessa ZA210", s);
        sim::Simulator::shared().clearCallLog();
        // The open blocks until it is done, so it goes through h.call, which takes the lambda's
        // result; the true has no meaning of its own.
        h.call([&] {
            h.browser().requestOpenSessionUntilDone(device, true);
            return true;
        });
        EXPECT_EQ(common.error().code, c.kept) << c.what;
        // One check serves both cases: a detail status of 4 or more means the device became ready.
        // The on-time failure has to stay below 4, and the late answer has to leave the status
        // where readiness put it.
        EXPECT_EQ(common.detailStatus() >= 4, c.afterReady) << c.what;
        // For the busy case this is the proof that there was no retry: on time, the same code
        // leads to ten opens or more.
        EXPECT_EQ(countRequests("Vessa ZA210", "open"), 1u) << c.what;
    }
}

TEST(Open, ADelegateHeldLongerThanFiveSecondsSendsNoOpenAndTheUnitWaitTimesOut) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    Error e;
    // The device is looked up before the script is set, so the hold affects just the scan request
    // and not the search for the device.
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r.get(), &e); });
    ASSERT_TRUE(device);
    sim::SimScript held;
    // Eight seconds outlast the five that the request waits for the delegate, so it gives up
    // before the device is released.
    held.delegateHeldFor = 8;
    sim::Simulator::shared().setScript("Vessa ZA210", held);
    h.settle();
    sim::Simulator::shared().clearCallLog();
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{100, 100};
    EXPECT_FALSE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    // The "+ 1" is the timed-out form of the not-connected code. Together with the count of zero
    // opens it shows that the request ended in a wait and not on a refused open.
    EXPECT_EQ(e.code, YSQICA_ERR_NOT_CONNECTED_USB + 1);
    EXPECT_EQ(countRequests("Vessa ZA210", "open"), 0u);
}

// ---- Bounded waits ------------------------------------------------------------------------------

TEST(Waits, AScanThatStallsIsCancelledAfter120Seconds) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript hang;
    // Stalling at page 1 keeps the run inside YsqICA_RequestScan, so the request itself reports
    // the failure. A stall at page 2 would let the request succeed and end the hand-out instead,
    // as the test of the hand-out shows.
    hang.hangAtPage = 1;
    sim::Simulator::shared().setScript("Vessa ZA210", hang);
    Record r;
    flatbedRecord(r.p);
    const double t0 = h.seconds();
    auto run = h.scanAll("Vessa ZA210 USB", r.get());
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, YSQICA_ERR_NOT_CONNECTED_USB + 1);
    EXPECT_GE(h.seconds() - t0, 120);
    // Leaves 15 s beyond the limit for the cancel and whatever ends the run after it.
    EXPECT_LE(h.seconds() - t0, 135);
    EXPECT_EQ(countRequests("Vessa ZA210", "cancel"), 1u);
}

// The stall and a device held by another client keep the "not connected,
// timed out" code of the record's interface: USB or network.
TEST(Waits, AStallAndAForeignDelegateKeepTheCodeOfTheInterface) {
    struct Case {
        const char* what;
        std::uint16_t interface;
        long want;
    };
    const Case cases[] = {{"USB", 4720, YSQICA_ERR_NOT_CONNECTED_USB + 1},
                          {"network", 4721, YSQICA_ERR_NOT_CONNECTED_NW + 1}};
    DeviceHarness h;
    h.startBrowse();
    auto device = sim::Simulator::shared().device("Vessa ZA210");
    for (const Case& c : cases) {
        sim::SimScript hang;
        hang.hangAtPage = 1;
        sim::Simulator::shared().setScript("Vessa ZA210", hang);
        sim::Simulator::shared().clearCallLog();
        Record r;
        flatbedRecord(r.p);
        // The device and its name stay the same in both cases; just this field changes. The code
        // therefore follows the record and not the way the device is really connected.
        r->SetInterface(c.interface);
        const double t0 = h.seconds();
        auto run = h.scanAll("Vessa ZA210 USB", r.get());
        EXPECT_FALSE(run.requested) << c.what;
        EXPECT_EQ(run.requestError.code, c.want) << c.what;
        EXPECT_GE(h.seconds() - t0, 120) << c.what;
        EXPECT_EQ(countRequests("Vessa ZA210", "cancel"), 1u) << c.what;
        // An empty script takes the stall away, so the next scan can finish.
        sim::Simulator::shared().setScript("Vessa ZA210", sim::SimScript{});

        // The same record, the device meanwhile taken by another client.
        ASSERT_TRUE(h.scanAll("Vessa ZA210 USB", r.get()).requested) << c.what;
        // Overrides nothing: all it has to be is a delegate other than the browser.
        struct Other final : imagecapture::ICDeviceDelegate {};
        auto other = std::make_shared<Other>();
        // The swap expects no current delegate, so its success also shows that the finished scan
        // has let go of the device.
        ASSERT_TRUE(device->compareAndSetDelegate(nullptr, other)) << c.what;
        auto& common = h.browser().deviceCommon();
        // Cleared first, so the code read below can only have been set by requestScan_mt.
        common.setError({});
        imagecapture::onDeviceThread([&] { h.browser().requestScan_mt(device); });
        EXPECT_EQ(common.error().code, c.want) << c.what;
        // Gives the device back. The next case scans it again and needs it without a foreign
        // delegate.
        device->compareAndSetDelegate(other.get(), {});
    }
}

TEST(Waits, TheHandOutStallsAfter120SecondsUnlessAMultiPageRunWaitsForTheUser) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript hang;
    // The first page goes through and the second stalls, so the request succeeds and it is the
    // hand-out that runs into the 120 s.
    hang.hangAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", hang);
    Record r;
    feederRecord(r.p);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    ASSERT_TRUE(run.requested);
    EXPECT_EQ(run.pages.size(), 1u);
    EXPECT_EQ(run.endError.code, YSQICA_ERR_NOT_CONNECTED_USB + 1);
    EXPECT_EQ(countRequests("Vessa ZA540", "cancel"), 1u);

    // A multi-page report (detail status 8) waits for the user without bound.
    hang.messages = {{sim::MessagePoint::AfterPage, 1, "CCAP_MULTIPAGE_SCAN_START"}};
    sim::Simulator::shared().setScript("Vessa ZA540", hang);
    sim::Simulator::shared().clearCallLog();
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    std::atomic<bool> done{false};
    // The second page's hand-out blocks, so it runs on its own thread while the test moves the
    // clock and sends the cancel.
    std::thread handOut = h.spawn([&] {
        Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e);
        done = true;
    });
    // 300 s are two and a half times the 120 s bound, so a bound that still applied would have
    // ended the wait and sent a cancel by now.
    EXPECT_FALSE(h.advanceUntil([&] { return done.load(); }, 300)) << std::hex << e.code;
    EXPECT_EQ(countRequests("Vessa ZA540", "cancel"), 0u);
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(device.get(), YSQICA_SETEVENT_CANCEL, nullptr));
    EXPECT_TRUE(h.advanceUntil([&] { return done.load(); }, 60));
    // Joined before e is read, because the waiting thread writes it.
    handOut.join();
    EXPECT_EQ(e.code, kDriverCancelled);
}

TEST(Waits, APageThatComesWhileTheHandOutWaitsIsHandedOutWithoutTheClockMoving) {
    // The hand-out looks again at least every 50 ms, but a page ends its wait
    // as it arrives: with the clock standing still, the page the driver sends
    // while the hand-out waits is handed out all the same.
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    s.pauseAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    // Starts from the ZA540's built-in timing and takes out the time a page costs. With the normal
    // timing the page would need the clock to move before it could arrive, and the test keeps the
    // clock still.
    sim::SimTiming instant = sim::builtInDeviceSet().devices[1].timing;
    instant.pageOverhead = 0;
    instant.pixelRate = 1e15;
    sim::Simulator::shared().setTiming("Vessa ZA540", instant);
    Record r;
    feederRecord(r.p);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));

    // Carries the page out of the thread in a way that can be polled with a time limit; a plain
    // join could block for good if the page did not come.
    std::promise<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> handed;
    auto page = handed.get_future();
    std::atomic<pid_t> tid{0};
    std::thread handOut = h.spawn([&] {
        // Noted so that the search below finds this thread's wait on the clock and does not
        // mistake another thread's wait for it.
        tid = ictest::currentThreadId();
        handed.set_value(Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e));
    });
    // True once the hand-out has really gone to sleep on the simulated clock. A wait that is
    // already leaving does not count, since the page would then not be what ends it.
    const auto waitingOnTheClock = [&] {
        const auto waits = h.clock().waits().waits;
        return std::any_of(waits.begin(), waits.end(), [&](const auto& w) { return w.tid == tid && !w.leaving; });
    };
    // Real time, because the simulated clock must not move here. The ten seconds keep the loop
    // from running on if the hand-out does not reach its wait.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waitingOnTheClock() && std::chrono::steady_clock::now() < giveUp) {
        // Sleeps until something changes on the clock's side and looks again after 100 ms at the
        // latest, instead of spinning.
        h.clock().awaitChange(h.clock().changes(), std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waitingOnTheClock());
    // Read before the driver is released and compared after the page has come: equal times show
    // that the arrival itself woke the hand-out and not its regular second look.
    const dispatch::SteadyTime frozen = h.clock().now();
    ASSERT_TRUE(sim::Simulator::shared().releasePause("Vessa ZA540"));
    const bool came = page.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(came);
    EXPECT_EQ(h.clock().now(), frozen);
    // Reached when the page did not come in time. The clock is then moved after all, so that the
    // hand-out can end and the thread can be joined.
    if (!came) h.advanceUntil([&] { return page.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    handOut.join();
    EXPECT_TRUE(page.get());
    EXPECT_FALSE(e.isSet());
}

TEST(Waits, APageWithoutItsSourceTypeIsWaitedForThirtySeconds) {
    // An automatic scan whose page came through the driver's panel: its
    // source type never arrives, and the hand-out polls for it, bounded.
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p, 4170);
    r->SetUIMode(4080);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    // The result is not checked: the panel cannot be shown here, so this request is expected to
    // fail. It is made for the state of the run it leaves behind, which the hand-out then works
    // on.
    h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); });
    // Put into the browser's list by hand with nothing but a file address. Its source type stays
    // unset, which is what the hand-out then polls for.
    auto page = std::make_shared<Kelvo_ICAIMAGEPROPERTY>();
    page->imageURL = h.folder() / "panel.tiff";
    h.browser().deviceCommon().addImageProperty(page);
    const double t0 = h.seconds();
    Error out;
    auto p = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &out); }, 120);
    EXPECT_FALSE(p);
    EXPECT_EQ(out.code, YSQICA_ERR_NOT_CONNECTED_USB + 1);
    // 30 s, then the end of the run closes the session (at most 10 s more).
    EXPECT_GE(h.seconds() - t0, 29.9);
    EXPECT_LE(h.seconds() - t0, 41);
}

// ---- Stop paths of the scan request --------------------------------------------------------------

// A flatbed scan of the ZA210 that stops at once with 0xFCA07, no scan sent.
void expectTheRequestStopsAtOnce(DeviceHarness& h, const ISM_SCAN_PARAM* record) {
    // Measured around the whole request, so the limit of five seconds also shows that none of the
    // long waits was entered. The log is not cleared here, so a test that has already scanned the
    // ZA210 must clear it before calling this.
    const double t0 = h.seconds();
    auto run = h.scanAll("Vessa ZA210 USB", record);
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, YSQICA_ERR_NO_ELEMENT);
    EXPECT_LT(h.seconds() - t0, 5);
    EXPECT_EQ(countRequests("Vessa ZA210", "scan"), 0u);
}

TEST(ScanRequest, NoSupportedResolutionStopsWithAnErrorAtOnce) {
    DeviceHarness h;
    // The resolutions of the flatbed unit are emptied before browsing starts, so the request finds
    // no value to choose and must stop before a scan is sent.
    loadChanged([](sim::SimDeviceSet& set) { set.devices[0].units[0].spec.resolutions.clear(); });
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    expectTheRequestStopsAtOnce(h, r.get());
}

// Black and white is scanned only from a unit set to one bit; a unit without
// 1-bit scans keeps its 8 bits, and the request stops with an error at once.
TEST(ScanRequest, BlackAndWhiteOnAUnitWithoutOneBitStopsWithAnErrorAtOnce) {
    DeviceHarness h;
    loadChanged([](sim::SimDeviceSet& set) { set.devices[0].units[0].spec.bitDepths = {8, 16}; });
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    // 4222 is the black and white mode, the one that reaches the converter with 1 bit per sample.
    r->SetColorMode(4222);
    expectTheRequestStopsAtOnce(h, r.get());
}

TEST(ScanRequest, AFeederWithoutPaperFailsWithoutAScanRequest) {
    DeviceHarness h;
    h.startBrowse();
    // No sheets are loaded. The request has to notice this from the feeder itself, because the
    // test allows no scan request that could find it out.
    sim::Simulator::shared().setFeederLoad("Vessa ZA540", 0, true);
    Record r;
    feederRecord(r.p);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, YSQICA_ERR_NO_DOCUMENT);
    EXPECT_EQ(countRequests("Vessa ZA540", "scan"), 0u);
}

TEST(ScanRequest, ResolutionRuleAndTheScaledPlatenArea) {
    struct Case {
        const char* what;
        std::uint16_t resolutionId;
        bool descreen;
        unsigned want;
        // The width the unit must be asked for, in inches, from the 600 pixels requested. At 75
        // dpi that is 8 inches, even though descreening scans at 600. For 1600 dpi the pixels are
        // first scaled to 600 * 1200 / 1600 = 450, and 450 at 1200 dpi is 0.375 inches. At 300 dpi
        // it is 2 inches.
        double areaWidthInches;
    };
    // ZA210 flatbed: 75, 100, 150, 200, 300, 400, 600, 800, 1200 dpi.
    const Case cases[] = {
        {"75 with descreening gives 600", 4280, true, 600, 600.0 / 75},
        {"1600 gives the highest, 1200", 4289, false, 1200, 600.0 * 1200 / 1600 / 1200},
        {"300 stays", 4284, false, 300, 600.0 / 300},
    };
    DeviceHarness harness;
    DeviceHarness* h = &harness;
    h->startBrowse();
    for (const auto& c : cases) {
        Record r;
        flatbedRecord(r.p);
        r->SetResolution(c.resolutionId);
        r->SetDescreen(c.descreen ? 4080 : 4081);
        // Cleared in each round, since the search below takes the first scan in the log and would
        // otherwise find that of an earlier case.
        sim::Simulator::shared().clearCallLog();
        auto run = h->scanAll("Vessa ZA210 USB", r.get(), {600, 600});
        EXPECT_TRUE(run.requested) << c.what;
        const auto log = sim::Simulator::shared().callLog();
        auto scan = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.request == "scan"; });
        ASSERT_NE(scan, log.end()) << c.what;
        EXPECT_EQ(scan->resolution, c.want) << c.what;
        EXPECT_NEAR(scan->scanAreaInches.width, c.areaWidthInches, 1e-6) << c.what;
    }
}

// The asked area (pixels at the asked resolution, as the scan engine gives it)
// reaches every unit at the resolution the unit scans at: the ZA210 flatbed
// goes to 1200 dpi, the ZA120 feeder to 600. A unit that tops out below the
// asked resolution scans the same area in whole pixels at its own, never more.
TEST(ScanRequest, TheAskedAreaIsScannedAtEveryUnitsOwnResolution) {
    // asked is the area in pixels at dpi and is what the flatbed must scan unchanged. atFeeder is
    // the same area in whole pixels at the feeder's resolution, rounded down: A4 at 1200 dpi is
    // 9921 by 14031, half of which is 4960.5 by 7015.5, so 4960 by 7015.
    struct Case {
        const char* paper;
        std::uint16_t resolutionId;
        unsigned dpi;
        ICAScanSize asked;
        ICAScanSize atFeeder;  // pixels of the feeder's page at min(dpi, 600)
    };
    const Case cases[] = {
        {"A4", 4280, 75, {620, 876}, {620, 876}},          {"A4", 4282, 150, {1240, 1753}, {1240, 1753}},
        {"A4", 4284, 300, {2480, 3507}, {2480, 3507}},     {"A4", 4286, 600, {4960, 7015}, {4960, 7015}},
        {"A4", 4287, 800, {6614, 9354}, {4960, 7015}},     {"A4", 4288, 1200, {9921, 14031}, {4960, 7015}},
        {"Letter", 4284, 300, {2550, 3300}, {2550, 3300}}, {"Letter", 4288, 1200, {10200, 13200}, {5100, 6600}},
    };
    // The scan fails at its first page: only the request is looked at.
    sim::SimScript failing;
    failing.failAtPage = 1;
    failing.failCode = imagecapture::kDriverPaperJam;
    DeviceHarness h;
    h.startBrowse();
    // Both models get the failing script because every case runs on the flatbed and on the feeder.
    sim::Simulator::shared().setScript("Vessa ZA120", failing);
    sim::Simulator::shared().setScript("Vessa ZA210", failing);
    for (const Case& c : cases) {
        for (const bool feeder : {false, true}) {
            SCOPED_TRACE(fmt::format("{} at {} dpi on the {}", c.paper, c.dpi, feeder ? "feeder" : "flatbed"));
            Record r;
            feeder ? feederRecord(r.p) : flatbedRecord(r.p);
            r->SetResolution(c.resolutionId);
            const char* model = feeder ? "Vessa ZA120" : "Vessa ZA210";
            sim::Simulator::shared().clearCallLog();
            // The result is dropped, as the scan is made to fail. The request is already in the
            // log by then, with its resolution and area.
            h.scanAll(std::string(model) + " USB", r.get(), c.asked);
            const auto log = sim::Simulator::shared().callLog();
            auto scan = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.request == "scan"; });
            ASSERT_NE(scan, log.end());
            // The feeder stops at 600, so a case at 800 or 1200 dpi expects 600 there and its own
            // value on the flatbed.
            const unsigned unitDpi = feeder ? std::min(c.dpi, 600u) : c.dpi;
            const ICAScanSize want = feeder ? c.atFeeder : c.asked;
            EXPECT_EQ(scan->resolution, unitDpi);
            // The page the unit makes: the area in inches at its resolution.
            EXPECT_EQ(std::llround(scan->scanAreaInches.width * unitDpi), std::llround(want.width));
            // Compared after rounding because the area is kept in inches as a floating-point
            // number: 7015 / 600 has no exact value, and multiplying it by 600 again may land just
            // beside 7015.
            EXPECT_EQ(std::llround(scan->scanAreaInches.height * unitDpi), std::llround(want.height));
        }
    }
}

TEST(ScanRequest, ADeviceNoLongerItsDelegateGetsNoScanAndTheWaitEndsAtOnce) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    // A complete scan first, so that the browser has a selected unit and a finished run behind it
    // when the scan is asked for directly.
    ASSERT_TRUE(h.scanAll("Vessa ZA210 USB", r.get()).requested);
    // Between the unit and the scan request another client took the device.
    auto device = sim::Simulator::shared().device("Vessa ZA210");
    struct Other final : imagecapture::ICDeviceDelegate {};
    auto other = std::make_shared<Other>();
    ASSERT_TRUE(device->compareAndSetDelegate(nullptr, other));
    sim::Simulator::shared().clearCallLog();
    auto& common = h.browser().deviceCommon();
    common.setError({});
    imagecapture::onDeviceThread([&] { h.browser().requestScan_mt(device); });
    EXPECT_EQ(common.error().code, YSQICA_ERR_NOT_CONNECTED_USB + 1);
    EXPECT_EQ(countRequests("Vessa ZA210", "scan"), 0u);
    // The scan wait ends on that error, without its two minutes.
    const double t0 = h.seconds();
    // The error set above is left in place on purpose: the wait has to see it and return at once
    // instead of waiting for a page that cannot come.
    h.call([&] {
        h.browser().requestScanUntilDone(device, false);
        return true;
    });
    EXPECT_LT(h.seconds() - t0, 1);
    EXPECT_EQ(countRequests("Vessa ZA210", "scan"), 0u);
    device->compareAndSetDelegate(other.get(), {});
}

// Another client holds the scanner's session: the scan waits for it (up to
// 30 s), and a cancel in that wait ends the scan at once, as cancelled.
TEST(ScanRequest, ACancelWhileAnotherClientHoldsTheScannerEndsTheWaitAsCancelled) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r.get(), &e); });
    ASSERT_TRUE(device);
    auto scanner = sim::Simulator::shared().device("Vessa ZA210");
    struct Other final : imagecapture::ICDeviceDelegate {};
    auto other = std::make_shared<Other>();
    // The other client takes the delegate first and then opens the session itself. The test goes
    // on only when the session is open, so that the scan request really meets a scanner in use.
    ASSERT_TRUE(scanner->compareAndSetDelegate(nullptr, other));
    scanner->requestOpenSession();
    ASSERT_TRUE(h.advanceUntil([&] { return scanner->hasOpenSession(); }, 5));

    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{100, 100};
    std::atomic<bool> done{false};
    bool requested = true;
    Error requestError;
    // The request blocks while the other client holds the scanner, so it gets its own thread; this
    // one has to move the clock and send the cancel. requested and requestError are read after the
    // join.
    std::thread worker = h.spawn([&] {
        requested = Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &requestError);
        done = true;
    });
    // Two seconds are enough to get the request into its wait and well short of the 30 s at which
    // the wait would end by itself.
    h.advance(2);
    ASSERT_FALSE(done.load()) << "the scan did not wait for the other client";
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(device.get(), YSQICA_SETEVENT_CANCEL, &e));
    // Taken after the cancel, so the limit of one second below covers just the time the request
    // needs to react to it.
    const double cancelledAt = h.seconds();
    EXPECT_TRUE(h.advanceUntil([&] { return done.load(); }, 60));
    worker.join();
    EXPECT_LT(h.seconds() - cancelledAt, 1);
    EXPECT_FALSE(requested);
    // The cancel is reported with the driver's code and in the driver's domain although no scan
    // was sent, so a caller sees the same answer whichever side ended the run.
    EXPECT_EQ(requestError.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
    EXPECT_EQ(requestError.code, imagecapture::kDriverCancelled);
    EXPECT_EQ(countRequests("Vessa ZA210", "scan"), 0u);

    // The next scan does not take that cancel for its own.
    scanner->requestCloseSession();
    ASSERT_TRUE(h.advanceUntil([&] { return !scanner->hasOpenSession(); }, 5));
    // The delegate is withdrawn after the session has closed, so the scan that follows finds the
    // scanner free of both.
    scanner->compareAndSetDelegate(other.get(), {});
    EXPECT_TRUE(h.scanAll("Vessa ZA210 USB", r.get()).requested);
}

TEST(ScanRequest, ARunThatFailsAfterASavedPageStillStartsAndHandsItOut) {
    struct Case {
        const char* what;
        bool pushMultiPagePdf;
    };
    const Case cases[] = {
        {"push multi-page PDF", true},
        {"a one-sided feeder run", false},
    };
    DeviceHarness h;
    // No warm-up: the request waits until the first page has come.
    loadChanged([](sim::SimDeviceSet& set) { set.devices[1].warmUp = false; });
    h.startBrowse();
    sim::SimScript s;
    s.failAtPage = 2;
    s.failCode = imagecapture::kDriverPaperJam;
    // Set once for both cases: each run delivers page 1 and jams at page 2.
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    // The jam comes with the first page: both are in before the request looks
    // again.
    sim::SimTiming fast = sim::builtInDeviceSet().devices[1].timing;
    // With no time between the pages, the jam follows the first page at once. With a gap, the
    // request could return before the jam and would then carry no error.
    fast.pageOverhead = 0;
    sim::Simulator::shared().setTiming("Vessa ZA540", fast);
    for (const auto& c : cases) {
        Record r;
        feederRecord(r.p);
        // The record is that of a one-sided feeder run in both cases; these three fields turn it
        // into the push case.
        if (c.pushMultiPagePdf) {
            r->SetPullPushScan(4771);
            r->SetOriginalFormat(4326);
            r->SetPullPushButtonType(3317);
        }
        Error e;
        auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
        ASSERT_TRUE(device) << c.what;
        const std::string path = (h.folder() / "IMG").string();
        ICAScanSize size{600, 600};
        Error requestError;
        const bool requested = h.call(
            [&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &requestError); });
        // The request returns true and still fills in the error: a page is saved, so the run
        // counts as started and the error waits for the hand-out. A caller must go by the result
        // and not take the error for a refusal.
        EXPECT_TRUE(requested) << c.what;
        EXPECT_EQ(requestError.code, imagecapture::kDriverPaperJam) << c.what;
        EXPECT_TRUE(h.browser().fileURLs().hasSaveFile()) << c.what;
        // The page that came before the jam is handed out, then the jam.
        Error pageError;
        EXPECT_NE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &pageError); }),
                  nullptr)
            << c.what;
        EXPECT_FALSE(pageError.isSet()) << c.what;
        // The hand-out ends on the jam at once: the session the jam closed is
        // not closed again, and no answer is waited for.
        sim::Simulator::shared().clearCallLog();
        // Read just before the last hand-out, so the limit of one second shows that no close was
        // waited for. The log is cleared for the same reason: a close counted below could only
        // come from this call.
        const double t0 = h.seconds();
        EXPECT_EQ(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &pageError); }),
                  nullptr)
            << c.what;
        EXPECT_EQ(pageError.code, imagecapture::kDriverPaperJam) << c.what;
        EXPECT_LT(h.seconds() - t0, 1) << c.what;
        EXPECT_EQ(countRequests("Vessa ZA540", "close"), 0u) << c.what;
    }
}

// ---- Vendor features ------------------------------------------------------------------------------

TEST(VendorFeatures, AreClearedForTheScanAndRestoredButAValueNotAmongTheValuesStaysDefault) {
    DeviceHarness h;
    loadChanged([](sim::SimDeviceSet& set) {
        sim::SimFeature odd;
        // Three values play a part here: 7 is current, 1 and 2 are allowed, and 2 is the default.
        // After the scan the feature must hold 2, since the value kept from before is not one it
        // accepts.
        odd.name = "CVF_ODD";
        odd.values = {1, 2};
        odd.current = 7;  // not among its values: kept as 0, which is none of them either
        odd.defaultValue = 2;
        set.devices[1].features.push_back(odd);
    });
    h.startBrowse();
    Record r;
    feederRecord(r.p);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    ASSERT_TRUE(run.requested);
    EXPECT_EQ(run.pages.size(), 3u);
    EXPECT_FALSE(run.endError.isSet());
    auto device = sim::Simulator::shared().device("Vessa ZA540");
    std::map<std::string, std::shared_ptr<imagecapture::ICScannerFeature>> features;
    // Indexed by internal name for the checks below. at() throws if a feature is missing, so a
    // device set without one fails the test instead of passing it.
    for (const auto& f : device->selectedFunctionalUnit()->vendorFeatures()) features[f->internalName()] = f;
    EXPECT_EQ(features.at("CVF_ODD")->currentValue(), 2);
    EXPECT_TRUE(features.at("CVF_CALIBRATION")->value());  // restored after being switched off
    EXPECT_EQ(features.at("CVF_IMAGE_ADJUSTMENT")->currentValue(), 0);
}

// ---- Buttons ----------------------------------------------------------------------------------------

TEST(Buttons, APressRunsItsSequenceOffTheDeviceThreadAndDropsTheInformation) {
    DeviceHarness h;
    auto app = std::make_shared<device_doubles::RecordingAppDelegate>();
    h.browser().setDelegate(app);
    h.startBrowse();
    // Cleared after browsing has started, so that the sequence read below begins with what the
    // press sets off.
    sim::Simulator::shared().clearCallLog();
    ASSERT_TRUE(sim::Simulator::shared().pressButton("Vessa ZA540"));
    // The device thread keeps answering while the sequence waits for it.
    ASSERT_TRUE(h.advanceUntil([] { return countRequests("Vessa ZA540", "close") == 1; }, 20));
    std::vector<std::string> seq;
    for (const auto& e : sim::Simulator::shared().callLog()) {
        // The "button" entries are left out, and a detail is joined to its request with a space,
        // so the request "message" with the detail "mged" reads "message mged".
        if (e.device == "Vessa ZA540" && e.request != "button")
            seq.push_back(e.request + (e.detail.empty() ? "" : " " + e.detail));
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"open", "message mged", "close"}));
    // One more second after the close, so that a late call to the application would still be seen
    // by the check that there was none.
    h.advance(1);
    // Without a push setting the information never reaches the application.
    EXPECT_TRUE(app->calls().empty());
    EXPECT_EQ(app->startToken(), 654321);
}

// The application's optional methods are sent only when it answers for them.
TEST(Buttons, ARemovalReachesTheApplicationOnlyWhenItAnswersForRemoveDevice) {
    using M = Kelvo_ICABrowseDelegate::Method;
    struct Case {
        const char* what;
        std::set<M> answered;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"answers removeDevice", {M::kRemoveDevice}, {"removeDevice"}},
        {"answers addDevice and button info only", {M::kAddDevice, M::kRecieveButtonInfo}, {}},
    };
    DeviceHarness h;
    h.startBrowse();
    for (const Case& c : cases) {
        // A new delegate for each case, so its list of calls starts empty and what it answers for
        // is fixed from the beginning.
        auto app = std::make_shared<device_doubles::RecordingAppDelegate>(c.answered);
        h.browser().setDelegate(app);
        ASSERT_TRUE(sim::Simulator::shared().removeDevice("Vessa ZA210"));
        h.advance(1);
        EXPECT_EQ(app->calls(), c.want) << c.what;
        // The device is put back after the calls have been checked. The next case needs a device
        // to remove, and a call for this addition does not enter the comparison.
        ASSERT_TRUE(sim::Simulator::shared().addDevice("Vessa ZA210"));
        h.advance(1);
    }
}

// An exception in a callback on the device thread becomes the kept error; the
// thread goes on serving the next callbacks.
TEST(Buttons, AnExceptionInARemovalCallbackBecomesTheKeptErrorAndTheThreadGoesOn) {
    struct Throwing final : Kelvo_ICABrowseDelegate {
        // Answers for every method, so the removal is passed on to removeDevice() and the
        // exception is thrown on the device thread.
        bool respondsTo(Method) const override { return true; }
        void removeDevice() override { throw std::out_of_range("no such entry"); }
    };
    DeviceHarness h;
    h.startBrowse();
    auto app = std::make_shared<Throwing>();
    h.browser().setDelegate(app);
    auto& common = h.browser().deviceCommon();
    common.setError({});
    ASSERT_TRUE(sim::Simulator::shared().removeDevice("Vessa ZA210"));
    h.advance(1);
    // The type of the exception picks the code: std::out_of_range becomes the range error, while
    // std::bad_alloc in the converter test becomes the memory error.
    EXPECT_EQ(common.error().code, YSQICA_ERR_EXCEPTION_RANGE);
    // The throwing delegate is taken off before the device comes back, so the callbacks for the
    // addition run without it.
    h.browser().setDelegate({});
    ASSERT_TRUE(sim::Simulator::shared().addDevice("Vessa ZA210"));
    // Listing the scanner again needs the device thread to handle the addition, so this is the
    // proof that the thread outlived the exception.
    ASSERT_TRUE(h.advanceUntil(
        [&] {
            const auto scanners = h.browser().scanners();
            return std::any_of(scanners.begin(), scanners.end(),
                               [](const auto& d) { return d->name() == "Vessa ZA210"; });
        },
        5));
}

TEST(Buttons, GarbageOversizeOrMissingRepliesGiveNoInformation) {
    DeviceHarness h;
    h.startBrowse();
    auto device = sim::Simulator::shared().device("Vessa ZA540");
    struct Case {
        sim::MgedReply reply;
        long code;
    };
    for (const Case c :
         {Case{sim::MgedReply::Garbage, 0}, Case{sim::MgedReply::Oversize, 0}, Case{sim::MgedReply::Empty, 0},
          Case{sim::MgedReply::NoAnswer, YSQICA_ERR_NOT_CONNECTED_USB + 1}, Case{sim::MgedReply::Dictionary, 0}}) {
        // The script is set again for each reply. The last case, a proper dictionary, shows that
        // the reader still works after the four bad ones.
        sim::SimScript s;
        s.mged = c.reply;
        sim::Simulator::shared().setScript("Vessa ZA540", s);
        // Declared inside the loop so that it starts empty for each reply; a value left from an
        // earlier case would otherwise pass for an answer.
        std::optional<foundation::Value> info;
        const Error e = h.call([&] { return Kelvo_ICAUtility::dictionaryOfButtonInfo(device, &info); });
        // A reply that cannot be used is no error: garbage, oversize and empty all give 0 and no
        // information. Silence alone gives the timed-out code, so a caller has to look at both the
        // error and the information.
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(info.has_value(), c.reply == sim::MgedReply::Dictionary);
    }
}

// ---- Cancel, removal, failures ----------------------------------------------------------------------

TEST(Removal, EndsTheHandOutAndACancelSendsNothingToTheGoneDevice) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    feederRecord(r.p);
    auto& common = h.browser().deviceCommon();
    // Asks the browser for its scanners anew on each call, so it serves both to wait for the
    // device's return and to check that it has gone.
    auto listed = [&] {
        const auto scanners = h.browser().scanners();
        return std::any_of(scanners.begin(), scanners.end(), [](const auto& d) { return d->name() == "Vessa ZA540"; });
    };

    // Taken away after the first page was handed out: the removal keeps the
    // loss in the driver's domain and the hand-out ends with it.
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    EXPECT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    ASSERT_TRUE(sim::Simulator::shared().removeDevice("Vessa ZA540"));
    Error end;
    EXPECT_FALSE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &end); }));
    EXPECT_EQ(end.code, YSQICA_ERR_DEVICE_LOST);
    EXPECT_EQ(end.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
    sim::Simulator::shared().clearCallLog();
    // The cancel succeeds and is marked in the shared state although the device has gone; just the
    // request to the driver is left out.
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(device.get(), YSQICA_SETEVENT_CANCEL, &e));
    EXPECT_EQ(countRequests("Vessa ZA540", "cancel"), 0u);
    EXPECT_TRUE(common.isCanceled());

    // Going by itself before its second page. The first page, described on
    // the scan-to queue while the removal is told on the device thread, clears
    // the kept error when it comes second; the hand-out then keeps the loss
    // itself, in its own domain. Either way the run ends lost.
    ASSERT_TRUE(sim::Simulator::shared().addDevice("Vessa ZA540"));
    // The scan below finds the device by name, so it waits until the browser lists it again.
    ASSERT_TRUE(h.advanceUntil(listed, 5));
    sim::SimScript s;
    s.removeAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    ASSERT_TRUE(run.requested);
    EXPECT_EQ(run.pages.size(), 1u);
    EXPECT_EQ(run.endError.code, YSQICA_ERR_DEVICE_LOST);
    EXPECT_TRUE(run.endError.domain == YSQICA_ERROR_DOMAIN_YSQICA ||
                run.endError.domain == YSQICA_ERROR_DOMAIN_ICADRIVER)
        << run.endError.domain;
    EXPECT_FALSE(listed());
}

TEST(Removal, BeforeTheFirstPageEndsTheScanWaitWithoutItsTwoMinutes) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    s.removeAtPage = 1;
    sim::Simulator::shared().setScript("Vessa ZA210", s);
    Record r;
    flatbedRecord(r.p);
    const double t0 = h.seconds();
    auto run = h.scanAll("Vessa ZA210 USB", r.get());
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(run.requestError.code, YSQICA_ERR_DEVICE_LOST);
    // Far below the 120 s of the scan wait, so the removal must have ended it.
    EXPECT_LT(h.seconds() - t0, 20);
    EXPECT_TRUE(run.pages.empty());
}

TEST(Cancel, APageTheDriverSendsAfterTheCancelIsNotTakenAndItsFileGoes) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    // The driver stops before page 2, which leaves room to mark the cancel between a page already
    // taken and the pages still to come.
    s.pauseAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    Record r;
    feederRecord(r.p);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    // The user's cancel is marked while the driver, not yet told, sends its
    // remaining pages.
    auto& common = h.browser().deviceCommon();
    // Sets the mark directly instead of sending YSQICA_SETEVENT_CANCEL. The event would also tell
    // the driver to stop, and then no late page would arrive.
    common.setIsCanceled(true);
    // Both counts are taken before the driver is released, so they include what page 1 left
    // behind. Equal counts afterwards mean that a late page was neither recorded nor left on the
    // disk.
    const auto filesBefore = h.browser().fileURLs().files().size();
    const auto jpegsBefore = h.files(".jpg").size();
    ASSERT_TRUE(sim::Simulator::shared().releasePause("Vessa ZA540"));
    // A detail status of 9 is reached when the driver has completed its run, so by then the late
    // pages have been sent.
    ASSERT_TRUE(h.advanceUntil([&] { return common.detailStatus() >= 9; }, 60));
    h.settle();
    // The one conversion is that of page 1; the late pages are dropped before the converter sees
    // them.
    EXPECT_EQ(h.converter()->converts().size(), 1u);
    EXPECT_TRUE(h.browser().arrayImageProperties().empty());
    EXPECT_EQ(h.browser().fileURLs().files().size(), filesBefore);
    EXPECT_EQ(h.files(".jpg").size(), jpegsBefore);
}

TEST(Failures, AJamKeepsTheDriverErrorAndTheStatusBelowComplete) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    s.failAtPage = 2;
    s.failCode = imagecapture::kDriverPaperJam;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    Record r;
    feederRecord(r.p);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    auto& common = h.browser().deviceCommon();
    ASSERT_TRUE(h.advanceUntil([&] { return common.hasError(); }, 30));
    h.advance(1);
    // The completion carried the error: it is kept instead of the status.
    EXPECT_LT(common.detailStatus(), 9u);
    EXPECT_EQ(common.error().code, imagecapture::kDriverPaperJam);
    // The page that came before the jam is still handed out although the error is already kept.
    // The error is reported by the next call, when no page is left.
    EXPECT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    EXPECT_FALSE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    EXPECT_EQ(e.code, imagecapture::kDriverPaperJam);
    EXPECT_EQ(e.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
}

TEST(Failures, APendingPushNoticeIsNoFailure) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    // The text starts like an error message, but the run must go on: this notice must neither fail
    // the request nor leave an error behind.
    s.messages = {{sim::MessagePoint::ScanStart, 0, "ERROR: Network Push Scan"}};
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    Record r;
    feederRecord(r.p);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    EXPECT_TRUE(run.requested);
    EXPECT_FALSE(run.requestError.isSet());
}

TEST(Failures, AnExceptionWhileAPageIsTakenBecomesTheKeptError) {
    // A converter that runs out of memory: the page handler's exception stays
    // on the scan-to queue, kept as the run's error.
    struct Throwing final : KelvSDI {
        int ChangeResolution(const std::filesystem::path&, unsigned, const std::string*) override { return 0; }
        int ConvertJpegToTiff(std::vector<foundation::Value>&, const std::filesystem::path&, int, int, unsigned, bool,
                              std::uint32_t, std::uint32_t, std::uint32_t, int, int) override {
            throw std::bad_alloc();
        }
    };
    DeviceHarness h;
    h.startBrowse();
    KelvSDI::setFactory([] { return std::make_unique<Throwing>(); });
    Record r;
    flatbedRecord(r.p);
    auto run = h.scanAll("Vessa ZA210 USB", r.get());
    // An empty factory takes the throwing converter out again, so the tests that follow do not get
    // it.
    KelvSDI::setFactory({});
    EXPECT_TRUE(run.pages.empty());
    // The page is handled on another queue, so its failure may come before the request returns or
    // after it. The error is taken from whichever of the two steps reported it.
    const Error kept = run.requested ? run.endError : run.requestError;
    EXPECT_EQ(kept.code, YSQICA_ERR_MALLOC_EXCEPTION);
    EXPECT_EQ(kept.domain, YSQICA_ERROR_DOMAIN_YSQICA);
}

TEST(Pages, AMultiCropOfThreeAddsThreePages) {
    DeviceHarness h;
    h.startBrowse();
    // One scanned file becomes three pages, so the run must hand out three although the driver
    // delivered one.
    h.converter()->setPagesPerSource(3, true);
    Record r;
    flatbedRecord(r.p);
    r->SetPaperSize(4241);
    auto run = h.scanAll("Vessa ZA210 USB", r.get());
    ASSERT_TRUE(run.requested);
    EXPECT_EQ(run.pages.size(), 3u);
    EXPECT_EQ(h.converter()->converts().at(0).MC3, 3);
}

TEST(Pages, AFileTheDriverReportsTwiceIsTakenOnce) {
    DeviceHarness h;
    h.startBrowse();
    sim::SimScript s;
    s.duplicateFileAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    Record r;
    feederRecord(r.p);
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    ASSERT_TRUE(run.requested);
    EXPECT_FALSE(run.endError.isSet()) << std::hex << run.endError.code;
    // The feeder holds three sheets and page 2 is reported twice, so four reports must give three
    // pages. The count of conversions shows that the repeated file is dropped before it is
    // converted, not afterwards.
    EXPECT_EQ(run.pages.size(), 3u);
    EXPECT_EQ(h.converter()->converts().size(), 3u);
}

// Every page of the feeder arrives before the hand-out reads the first, the
// second one damaged: the run ends at it with page 1 and the intake's code.
// The third page neither clears the kept failure nor is handed out.
TEST(Pages, APageThatCannotBeTakenInEndsTheRunEvenWhenTheNextArrivesFirst) {
    DeviceHarness h(false, true, true);
    h.startBrowse();
    sim::SimScript s;
    s.damagedAtPage = 2;
    sim::Simulator::shared().setScript("Vessa ZA540", s);
    Record r;
    feederRecord(r.p);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", r.get(), &e); });
    ASSERT_TRUE(device);
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{600, 600};
    ASSERT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    // A minute passes without a hand-out, so the damaged page and the one after it have both
    // arrived before the first page is read.
    h.advance(60);
    ASSERT_EQ(countRequests("Vessa ZA540", "scan"), 1u);
    EXPECT_TRUE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e); }));
    Error end;
    EXPECT_FALSE(h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &end); }));
    EXPECT_EQ(end.code, YSQICA_ERR_PAGE_NOT_TAKEN);
    EXPECT_EQ(h.files(".tiff").size(), 1u) << "only page 1 is taken in";
    EXPECT_FALSE(std::filesystem::exists(h.folder() / "IMG 3.jpg")) << "the driver's third page does not stay behind";
}

TEST(Pages, DriverPanelPagesThatCannotBeReadKeepTheIntakeError) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    r->SetUIMode(4080);
    r->SetOutputDPI(150);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{100, 100};
    // The panel cannot be shown here: the request says so instead of waiting.
    EXPECT_FALSE(h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); }));
    EXPECT_EQ(e.code, YSQICA_ERR_EXCEPTION);
    // The hand-out of the panel's run never waits.
    Error none;
    // Called straight on the test's thread, where nothing moves the clock: a wait in here would
    // not come to an end.
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &none));
    // A page of file data that cannot be read before its resolution change.
    auto scanner = sim::Simulator::shared().device("Vessa ZA210");
    scanner->requestOpenSession();
    h.advance(1);
    auto view = sim::Simulator::shared().makeView("Vessa ZA210");
    // Makes the browser the view's delegate, so the page below takes the path of a page that the
    // user scans in the driver's panel.
    view->setDelegate(Kelvo_ICABrowse::sharedPointer());
    // The page comes as twelve bytes of data without a file, and they spell "not an image". The
    // intake has to read the page before it can change its resolution to 150 dpi, and it fails
    // there.
    view->deliverPage({}, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    h.advance(1);
    EXPECT_EQ(h.browser().deviceCommon().error().code, YSQICA_ERR_PAGE_NOT_TAKEN);
}

TEST(Pages, ADriverPanelPageTooLargeAtTheOutputResolutionKeepsTheSizeErrorAndClosesTheProgress) {
    DeviceHarness h;
    h.startBrowse();
    Record r;
    flatbedRecord(r.p);
    r->SetUIMode(4080);
    r->SetOutputDPI(1200);
    Error e;
    auto device = h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r.get(), &e); });
    const std::string path = (h.folder() / "IMG").string();
    ICAScanSize size{100, 100};
    h.call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), r.get(), &size, &path, &e); });
    int closes = 0;
    const void* sender = nullptr;
    // Registered after the request, so that just a notice sent for the page is counted. The sender
    // is noted as well, since it must be the browser itself.
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        YSQICA_NOTIFICATION_PROGRESS_CLOSE, nullptr, [&](const foundation::Notification& n) {
            ++closes;
            sender = n.object;
        });
    auto scanner = sim::Simulator::shared().device("Vessa ZA210");
    scanner->requestOpenSession();
    h.advance(1);
    auto view = sim::Simulator::shared().makeView("Vessa ZA210");
    view->setDelegate(Kelvo_ICABrowse::sharedPointer());
    // 40000 pixels at 300 dpi are 160000 at 1200 dpi, over the record's 21000:
    // the page is refused before it is resampled.
    sim::Simulator::shared().viewScan(view, sim::ViewData::Oversize);
    h.advance(1);
    // Removed before the checks, because the observer writes to local variables of this test.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(h.browser().deviceCommon().error().code, YSQICA_ERR_SIZE_21000_30000);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sender, &h.browser());
    // Shows that the size was checked from the page's measurements alone: no resampling was asked
    // for, and no page was listed.
    EXPECT_TRUE(h.converter()->resolutionChanges().empty());
    EXPECT_TRUE(h.browser().arrayImageProperties().empty());
}

// ---- KelvSDI's arguments ------------------------------------------------------------------------------

TEST(Converter, ArgumentsFollowTheScanTypeColourAndPaper) {
    struct Case {
        const char* what;
        // Applied to a fresh flatbed record, so a row names just the fields that differ from a
        // 24-bit colour scan at 75 dpi.
        std::function<void(ISM_SCAN_PARAM*)> set;
        const char* device;
        kelvsdi_fake::ConvertCall want;
    };
    // Builds the expected call. The output resolution is fixed at 75 because each case keeps the
    // resolution that flatbedRecord sets.
    auto call = [](int mc3, int bps, std::uint32_t doc, std::uint32_t reduce, std::uint32_t attr, int ausm, int bright,
                   bool descreen = false) {
        kelvsdi_fake::ConvertCall c;
        c.MC3 = mc3, c.BPS = bps, c.RacsDocType = doc, c.RacsReduce = reduce, c.RacsAttr = attr, c.AUSM = ausm;
        c.BRIGHTNESS = bright, c.Descreen = descreen, c.OutputResolution = 75;
        return c;
    };
    const Case cases[] = {
        {"flatbed grey", [](ISM_SCAN_PARAM* r) { r->SetColorMode(4221); }, "Vessa ZA210 USB",
         call(0, 8, 0, 0, 0x4000, 0, 0)},
        {"black and white",
         [](ISM_SCAN_PARAM* r) {
             r->SetColorMode(4222);
             // The brightness is passed on as it is, sign included.
             r->SetBrightness(-200);
         },
         "Vessa ZA210 USB", call(0, 1, 0, 0, 0x4000, 0, -200)},
        {"16-bit grey", [](ISM_SCAN_PARAM* r) { r->SetColorMode(4223); }, "Vessa ZA210 USB",
         call(0, 16, 0, 0, 0x4000, 0, 0)},
        {"48-bit colour", [](ISM_SCAN_PARAM* r) { r->SetColorMode(4224); }, "Vessa ZA210 USB",
         call(0, 48, 0, 0, 0x4000, 0, 0)},
        {"auto crop", [](ISM_SCAN_PARAM* r) { r->SetPaperSize(4240); }, "Vessa ZA210 USB",
         call(2, 24, 0, 0, 0x4000, 0, 0)},
        {"multi crop", [](ISM_SCAN_PARAM* r) { r->SetPaperSize(4241); }, "Vessa ZA210 USB",
         call(3, 24, 0, 0, 0x4000, 0, 0)},
        {"automatic on a flatbed", [](ISM_SCAN_PARAM* r) { r->SetScanType(4170); }, "Vessa ZA210 USB",
         call(1, 24, 0, 0, 0x4000, 0, 0)},
        {"render device photo",
         [](ISM_SCAN_PARAM* r) {
             // The document type depends on both fields: with the render device set, 4160 gives
             // 12288 and 4161 gives 8192, while the flatbed rows without it give 0.
             r->SetScanType(4160);
             r->SetIsCRDevice(1);
         },
         "Vessa ZA210 USB", call(0, 24, 12288, 0, 0x4000, 0, 0)},
        {"render device 4161",
         [](ISM_SCAN_PARAM* r) {
             r->SetScanType(4161);
             r->SetIsCRDevice(1);
         },
         "Vessa ZA210 USB", call(0, 24, 8192, 0, 0x4000, 0, 0)},
        {"show-through and sharpening",
         [](ISM_SCAN_PARAM* r) {
             // Two independent settings share this row: the show-through reduction sets
             // RacsReduce, and the sharpening with its level sets AUSM to 3.
             r->SetReduceShowThrough(4080);
             r->SetUSM(4080);
             r->SetUnsharpLevel(5402);
         },
         "Vessa ZA210 USB", call(0, 24, 0, 0x10000000, 0x4000, 3, 0)},
        {"feeder", [](ISM_SCAN_PARAM* r) { r->SetScanType(4167); }, "Vessa ZA540 USB",
         call(0, 24, 4096, 0, 0x8000, 0, 0)},
    };
    DeviceHarness h;
    h.startBrowse();
    // The converter's list grows over all the cases, so this is the index of the first call that
    // belongs to the current one.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        Record r;
        flatbedRecord(r.p);
        c.set(r.p);
        // One sheet is loaded before each case, so the feeder row finds paper and makes a run of a
        // single page.
        sim::Simulator::shared().setFeederLoad("Vessa ZA540", 1, false);
        auto run = h.scanAll(c.device, r.get());
        ASSERT_TRUE(run.requested) << c.what << " " << std::hex << run.requestError.code;
        const auto calls = h.converter()->converts();
        // Checked before calls[seen] is read: without a new call the index would lie past the end.
        ASSERT_GT(calls.size(), seen) << c.what;
        const auto& got = calls[seen];
        seen = calls.size();
        EXPECT_EQ(got.MC3, c.want.MC3) << c.what;
        EXPECT_EQ(got.BPS, c.want.BPS) << c.what;
        EXPECT_EQ(got.RacsDocType, c.want.RacsDocType) << c.what;
        EXPECT_EQ(got.RacsReduce, c.want.RacsReduce) << c.what;
        EXPECT_EQ(got.RacsAttr, c.want.RacsAttr) << c.what;
        EXPECT_EQ(got.AUSM, c.want.AUSM) << c.what;
        EXPECT_EQ(got.BRIGHTNESS, c.want.BRIGHTNESS) << c.what;
        EXPECT_EQ(got.Descreen, c.want.Descreen) << c.what;
        EXPECT_EQ(got.OutputResolution, c.want.OutputResolution) << c.what;
    }
}

}  // namespace
}  // namespace lorrowtest

namespace lorrowtest {
namespace {

TEST(DeviceList, AnotherProgramHoldingTheListLockMakesTheAddWaitTwentySecondsAndChangeNothing) {
    DeviceHarness h(false, false);
    writeConnectedDevices({connectEntry("Vessa ZA210", "/Library/Image Capture/Devices/Vessa ZuvScanner.app")});
    const auto list = Kelvo_ICAUtility::connectDevicePlistURL();
    // Reads the file byte for byte, so the later comparison would notice a rewrite that still
    // parses to the same entries.
    auto read = [&] {
        std::ifstream in(list, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = read();
    // The holder says "held <pid>" once the lock is its own; its words come
    // through a FIFO, since popen gives only the one direction.
    const auto said = list.parent_path() / "holder.out";
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    // The paths are quoted because this line goes through the shell. The holder's output is
    // redirected into the FIFO, while its input stays with popen for the word that makes it let
    // go.
    const std::string holder = std::string(ORB_LOCKHOLDER) + " hold '" + list.parent_path().string() + "' " +
                               YSQICA_DEVICE_LIST_LOCK + " > '" + said.string() + "'";
    FILE* held = ::popen(holder.c_str(), "w");
    ASSERT_NE(held, nullptr);
    // Opening a FIFO for reading blocks until the other side opens it for writing, so this returns
    // once the holder's command is running.
    FILE* words = std::fopen(said.c_str(), "r");
    ASSERT_NE(words, nullptr);
    char line[64] = {};
    // Waits for the holder's first line, which it writes after it has taken the lock. Without this
    // step the add below could get to the lock first.
    ASSERT_NE(std::fgets(line, sizeof line, words), nullptr);
    ASSERT_EQ(std::string(line).rfind("held ", 0), 0u) << line;
    const auto lockFile = list.parent_path() / (std::string(".LOCK_") + YSQICA_DEVICE_LIST_LOCK);
    ASSERT_TRUE(std::filesystem::exists(lockFile));
    const double t0 = h.seconds();
    // The limit of 200 s is far above the twenty expected, so it is the lock's own wait that ends
    // the call.
    EXPECT_FALSE(h.call([] { return Kelvo_ICAUtility::addConnectDevicePlistWithDSName("Vessa ZA540 Network"); }, 200));
    EXPECT_GE(h.seconds() - t0, 19.9);
    EXPECT_EQ(read(), before);
    // Flushed at once, since the pipe is buffered. pclose then waits for the holder to exit, so
    // the lock is free before the next add tries for it.
    std::fputs("release\n", held);
    std::fflush(held);
    ::pclose(held);
    std::fclose(words);
    // Free again: the list is written back whole.
    EXPECT_TRUE(h.call([] { return Kelvo_ICAUtility::addConnectDevicePlistWithDSName("Vessa ZA210 USB"); }, 200));
    // The ZA210 was in the list from the start, so adding it again leaves one entry and makes no
    // second.
    EXPECT_EQ(Kelvo_ICAUtility::readConnectDevicePlist()->size(), 1u);
}

}  // namespace
}  // namespace lorrowtest

namespace lorrowtest {
namespace {

TEST(Signal, AWaitWithoutLimitEndsOnASignalAndABroadcastEndsItEarlyWithoutTheFlag) {
    ictest::Harness h;
    Kelvo_ICASignal signal;
    // Both values are atomic because the waiter's thread writes them while the test reads them.
    // flag is stored before done, so once done is seen flag is final.
    struct Waiter {
        std::atomic<bool> done{false};
        std::atomic<bool> flag{false};
        std::thread thread;
    };
    auto start = [&](Waiter& w) {
        w.thread = h.spawn([&] {
            // A limit of 0 means no limit. The result tells how the wait ended: true for a signal,
            // false for a broadcast.
            w.flag = signal.waitSignal(0);
            w.done = true;
        });
    };
    // Whatever was seen, the waiter is let go and joined.
    auto finish = [&](Waiter& w) {
        // Signals up to ten times, a simulated second apart, so that a waiter still asleep after a
        // failed check is woken and the join can return. If the wait has already ended, no signal
        // is sent.
        for (int i = 0; i < 10 && !w.done; ++i) {
            signal.makeSignal();
            h.advance(1);
        }
        w.thread.join();
    };

    Waiter first;
    start(first);
    h.advance(3600);
    EXPECT_FALSE(first.done);  // an hour later still waiting
    signal.makeSignalBroadcast();
    EXPECT_TRUE(h.advanceUntil([&] { return first.done.load(); }, 1));
    EXPECT_FALSE(first.flag);
    finish(first);

    // Resets the signal after the broadcast, so that nothing left from the first half can end the
    // second wait early.
    signal.clear();
    Waiter second;
    start(second);
    h.advance(10);
    EXPECT_FALSE(second.done);
    signal.makeSignal();
    EXPECT_TRUE(h.advanceUntil([&] { return second.done.load(); }, 1));
    EXPECT_TRUE(second.flag);
    finish(second);
}

TEST(AutomaticFeeder, NoPaperGoesBackToTheFlatbedWithItsSettingsAndCrops) {
    DeviceHarness h;
    h.startBrowse();
    sim::Simulator::shared().setFeederLoad("Vessa ZA540", 0, true);
    Record r;
    flatbedRecord(r.p, 4170);
    r->SetAutoADFPaperSize(4257);
    r->SetYsqDrumletNumber(5);  // the feeder is probed first
    auto run = h.scanAll("Vessa ZA540 USB", r.get());
    ASSERT_TRUE(run.requested) << std::hex << run.requestError.code;
    // The feeder is empty, so this one page can only have come from the flatbed.
    EXPECT_EQ(run.pages.size(), 1u);
    const auto log = sim::Simulator::shared().callLog();
    auto scan = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.request == "scan"; });
    ASSERT_NE(scan, log.end());
    EXPECT_EQ(scan->unit, imagecapture::FunctionalUnitType::Flatbed);
    EXPECT_EQ(scan->pixelDataType, imagecapture::kPixelRGB);
    EXPECT_EQ(h.browser().deviceCommon().docAutoDetect(), 1u);
    EXPECT_EQ(h.converter()->converts().at(0).MC3, 1);  // crop mode
}

TEST(Rotation, DuplexPagesTakeTheOddThenTheEvenOrientation) {
    DeviceHarness h;
    // A unit built from a specification alone, without a device behind it; rotationImage needs
    // just its duplex setting and its orientations.
    imagecapture::ICScannerFunctionalUnit feeder([] {
        imagecapture::FunctionalUnitSpec s;
        s.type = imagecapture::FunctionalUnitType::DocumentFeeder;
        s.physicalSizeInches = {8.5, 14};
        s.resolutions = {300};
        s.supportsDuplex = true;
        return s;
    }());
    feeder.setDuplexScanningEnabled(true);
    feeder.setOddPageOrientation(1);
    feeder.setEvenPageOrientation(6);
    auto page = [&](const char* name) {
        imaging::Image image;
        // Wider than it is high, so a quarter turn shows in the size: 100 by 50 becomes 50 by 100.
        imaging::AllocateImage(&image, 100, 50, imaging::kGrey8);
        image.resolution = imaging::Resolution{true, 300, 300};
        imaging::EncodeOptions o;
        o.format = imaging::Format::Tiff;
        const auto p = h.folder() / name;
        imaging::EncodeImage(p, image, o);
        return p;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // The order of the calls decides which side a page is, not its name. The first call takes the
    // odd orientation 1 and keeps 100 by 50, the second takes the even orientation 6 and is
    // turned, and the third is odd again.
    for (const char* name : {"front.tiff", "back.tiff", "front2.tiff"}) {
        const auto p = page(name);
        ASSERT_TRUE(h.browser().rotationImage(feeder, p));
        imaging::ImageProperties props;
        ASSERT_EQ(imaging::ReadProperties(p, &props), imaging::Error::None);
        sizes.emplace_back(props.width, props.height);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 50}, {50, 100}, {100, 50}}));
    // A page that cannot be turned keeps its error and stays.
    const auto junk = h.folder() / "junk.tiff";
    std::ofstream(junk) << "junk";
    feeder.setDuplexScanningEnabled(false);
    // Orientation 3 asks for a real turn, so the file has to be read, and that fails on junk.
    feeder.setOddPageOrientation(3);
    EXPECT_FALSE(h.browser().rotationImage(feeder, junk));
    EXPECT_EQ(h.browser().deviceCommon().error().code, YSQICA_ERR_ROTATION);
    // The failed turn must leave the file in place; just the error tells of it.
    EXPECT_TRUE(std::filesystem::exists(junk));
}

}  // namespace
}  // namespace lorrowtest
