// The SANE backend over the scripted stand-in, on a manual clock: warm-up,
// busy devices, devices that vanish, stuck reads, the worker's SANE calls.
#include "sanetest/standin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>

#include "dispatch/clock.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/panel_session.h"
#include "imaging/decoder.h"
#include "sanetest/harness.h"

namespace sanetest {
namespace {

namespace fs = std::filesystem;

class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        standIn.addDevice("stand:0", "Stand", "In");
        standIn.addDevice("stand:1", "Stand", "In");
        backend = sane::SaneBackend::create(standIn.api());
        backend->startBrowsing(rec);
        // Both devices have to be reported before front() and back() of the recorder's list can
        // stand for the first and the second.
        ASSERT_TRUE(rec->waitFor("add", 2));
        device = std::static_pointer_cast<ICScannerDevice>(rec->devices().front());
        // The recorder is both the browsing sink and the device's delegate, so its one event list
        // shows the order between the two, such as a removal before the end of a scan.
        device->setDelegate(rec);
        // A directory named after the running test keeps one test's pages out of another's checks
        // that nothing was written.
        pages = fs::path(std::getenv("TMPDIR")) /
                ("pages-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(pages);
        device->setDownloadsDirectory(pages);
    }
    void TearDown() override {
        standIn.release();
        backend->shutdown();
    }
    void open() {
        // The recorder keeps its events for the whole test, so waits are for one more than the
        // count taken before the request. A plain wait for one "open" would be met by an earlier
        // session.
        const auto before = rec->count("open");
        const auto units = rec->count("unit");
        device->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", before + 1));
        // An ASSERT in a helper leaves the helper only; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(rec->events("open").back().code, 0);
        // Waited for here so that a test that counts "unit" events before selecting another unit
        // does not take this one for its answer.
        ASSERT_TRUE(rec->waitFor("unit", units + 1));  // the session's own unit
    }
    // Moves the clock while the worker retries sane_start: after each start,
    // one second once the threads idle before the request wait on the clock
    // again; then, should the worker have started its wait only after that,
    // a quarter second more each time 50 ms of real time pass without the
    // next start.
    // atStart, when given, sees each start while the scan still runs.
    void advanceUntilComplete(int idleBlocked, const std::function<void(int start)>& atStart = {}) {
        for (int k = 1; rec->count("complete") == 0; ++k) {
            standIn.waitForStarts(k);
            // This start may have been the last: then no worker waits on the clock, and advancing
            // it further would spoil checks on the time taken.
            if (rec->count("complete") != 0) break;
            if (atStart) atStart(k);
            // Bounded in real time, because a start that succeeds goes on to read and does not
            // come back to wait on the clock.
            clock->waitUntilBlocked(idleBlocked, std::chrono::milliseconds(200));
            clock->advance(std::chrono::seconds(1));
            // Leaves as soon as start k + 1 is seen or the scan has ended, so a late worker costs
            // a few quarter seconds of the clock and not a hang.
            while (standIn.starts() <= k && rec->count("complete") == 0) {
                // The next start, or a quarter second more when none came
                // within 50 ms of real time.
                if (!standIn.waitForStarts(k + 1, std::chrono::milliseconds(50))) {
                    clock->advance(std::chrono::milliseconds(250));
                }
            }
        }
    }

    // Declared first and so destroyed last, after the backend that calls into it.
    StandIn standIn;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Members are initialised in the order they are declared, so the manual clock is in place
    // before SetUp creates the backend and its threads begin to wait.
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<sane::SaneBackend> backend;
    std::shared_ptr<ICScannerDevice> device;
    fs::path pages;
};

// Keeps the events of the named kinds in their order. A status event is shown by its detail, the
// others by their kind: asked for "status" and "page", a warm-up status followed by a page gives
// the status text and then "page".
std::vector<std::string> whats(const std::vector<Event>& events, std::initializer_list<const char*> keep) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        for (const char* k : keep) {
            if (e.what == k) out.push_back(e.what == "status" ? e.detail : e.what);
        }
    }
    return out;
}

TEST_F(StandInTest, AWarmingDeviceIsRetriedEverySecondThenScans) {
    open();
    // The script is used up one status a start, and a start after its end succeeds.
    standIn.scriptStart({sane::kStatusWarmingUp, sane::kStatusWarmingUp, sane::kStatusWarmingUp});
    standIn.queuePage(greyPage(8, 4));
    // Taken before the request: threads that already wait on the clock, such as one timing the
    // next poll, must not be mistaken for the worker waiting to retry.
    const int idle = clock->blockedCount();
    device->requestScan();
    advanceUntilComplete(idle);
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    // Three refused starts give a single warming-up status, and the done status comes before the
    // page.
    EXPECT_EQ(whats(rec->events(), {"status", "page", "complete"}),
              (std::vector<std::string>{kScannerStatusWarmingUp, kScannerStatusWarmUpDone, "page", "complete"}));
    // Three refused starts and the good one.
    EXPECT_EQ(standIn.starts(), 4);
}

TEST_F(StandInTest, AWarmUpBeyondAMinuteFails) {
    open();
    // More refusals than a minute of one-second retries can use, so the script does not run out
    // before the limit.
    std::deque<SANE_Status> warming(100, sane::kStatusWarmingUp);
    standIn.scriptStart(warming);
    const auto started = dispatch::now();
    const int idle = clock->blockedCount();
    device->requestScan();
    advanceUntilComplete(idle);
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneWarmUpTimedOut);
    // Starts at second 0, 1 and so on up to 60 are 61, which is the most that the next line
    // allows.
    EXPECT_GE(dispatch::now() - started, sane::kWarmUpLimit);
    EXPECT_LE(standIn.starts(), 61);  // at most one start a second
    // A warm-up that fails leaves its warming-up status without the done status that a good one
    // gets.
    EXPECT_EQ(whats(rec->events(), {"status"}), std::vector<std::string>{kScannerStatusWarmingUp});
    EXPECT_EQ(rec->count("page"), 0u);
}

TEST_F(StandInTest, TheListFollowsSanesAtOnceOnARefreshAndEveryTenSecondsOfBrowsing) {
    // Reports of one poll say whether more of their kind follow.
    auto codes = [&](const char* what) {
        // Pairs each event's device name with its code. Events add up over the test, so a later
        // list repeats the earlier ones at its front.
        std::vector<std::pair<std::string, long>> out;
        for (const auto& e : rec->events(what)) out.emplace_back(e.detail, e.code);
        return out;
    };
    using List = std::vector<std::pair<std::string, long>>;
    // The first report has 1 because another of the same poll follows, and the last has 0. The
    // second device of the same name is told apart by a number.
    EXPECT_EQ(codes("add"), (List{{"Stand In", 1}, {"Stand In (2)", 0}}));

    // A refresh of a browser over the backend polls at once: the clock stays.
    standIn.removeDevice("stand:0");
    standIn.removeDevice("stand:1");
    standIn.addDevice("stand:2", "Stand", "Two");
    standIn.addDevice("stand:3", "Stand", "Three");
    // The time is kept to show that the refresh did not need the clock: the ten-second poll could
    // not have fallen due.
    const auto before = dispatch::now();
    ICDeviceBrowser::create({backend})->refresh();
    ASSERT_TRUE(rec->waitFor("add", 4));
    ASSERT_TRUE(rec->waitFor("remove", 2));
    EXPECT_EQ(dispatch::now(), before);
    EXPECT_EQ(codes("remove"), (List{{"Stand In", 1}, {"Stand In (2)", 0}}));
    EXPECT_EQ(codes("add"), (List{{"Stand In", 1}, {"Stand In (2)", 0}, {"Stand Two", 1}, {"Stand Three", 0}}));
    // Two devices at first, two removed and two added leave two in the recorder's list.
    EXPECT_EQ(rec->devices().size(), 2u);

    // While browsing, the list is polled every ten seconds.
    standIn.addDevice("stand:4", "Stand", "Four");
    // One full interval makes the next poll due, without waiting ten real seconds.
    clock->advance(sane::kPollInterval);
    ASSERT_TRUE(rec->waitFor("add", 5));
    EXPECT_EQ(codes("add").back(), (std::pair<std::string, long>{"Stand Four", 0}));
}

// SANE's whole device list (network backends too, which may take seconds)
// is asked once at the start and shared by every reader that comes while it
// is asked; a refresh after it asks again.
TEST(SaneLooks, TheWholeListIsAskedOncePerStartAndSharedByEveryReader) {
    StandIn standIn;
    standIn.addDevice("stand:0", "Stand", "In");
    // Holding the first look open makes sure that the refreshes and the second sink below come
    // while it is still being asked, which is when they should share it.
    standIn.holdDeviceLists();  // a backend slow to list
    auto backend = sane::SaneBackend::create(standIn.api());
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    backend->startBrowsing(first);
    // The readers of one program start: the start-up's refresh, a browser's,
    // a second browsing sink.
    backend->refresh();
    ICDeviceBrowser::create({backend})->refresh();
    backend->startBrowsing(second);
    standIn.releaseDeviceLists();
    // The worker's calls run in order: a task queued now ends after the looks.
    auto looked = [&] {
        // Shared between this call and the task, since the wait below may give up while the task
        // is still queued.
        auto done = std::make_shared<std::promise<void>>();
        backend->runOnWorker([done](const sane::SaneApi*) { done->set_value(); });
        // Bounded, so a worker that hangs fails the test instead of blocking it.
        return done->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    ASSERT_TRUE(looked());
    ASSERT_TRUE(first->waitFor("add", 1));
    // The second sink started browsing late and shared the look, and still has to be told of the
    // device.
    ASSERT_TRUE(second->waitFor("add", 1));
    // One local look (quick, for the window) and one whole look in all.
    EXPECT_EQ(standIn.wholePolls(), 1);
    // polls() counts both kinds of look, so 2 is the local one and the whole one. Four readers
    // with a look each would give more.
    EXPECT_EQ(standIn.polls(), 2);
    // A refresh after them asks again (a scanner may have come since).
    backend->refresh();
    ASSERT_TRUE(looked());
    EXPECT_EQ(standIn.wholePolls(), 2);
    // The later look finds the same device, which must not be reported a second time.
    EXPECT_EQ(first->count("add"), 1u);
    backend->shutdown();
}

TEST_F(StandInTest, ABusyDeviceAnswersTheRetryCodeAndOpensLater) {
    // Two refusals are scripted, so the third request meets no script and opens.
    standIn.scriptOpen({SANE_STATUS_DEVICE_BUSY, SANE_STATUS_ACCESS_DENIED});
    // The casts give the three values one type, which the braced list needs.
    for (long expected : {long(sane::kSaneBusy), long(sane::kSaneAccessDenied), 0L}) {
        const auto before = rec->count("open");
        device->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", before + 1));
        EXPECT_EQ(rec->events("open").back().code, expected);
    }
    // Index 1 is the second request, the one refused with access denied.
    EXPECT_EQ(rec->events("open")[1].message,
              "Access to the scanner was denied. Scanners that ask for a password are not supported.");
    EXPECT_TRUE(device->hasOpenSession());
    // SANE is initialised once for the three attempts: a refused open does not tear it down.
    EXPECT_EQ(standIn.inits(), 1);
}

TEST_F(StandInTest, ADeviceThatVanishesMidScanIsRemovedBeforeTheScanCompletes) {
    open();
    standIn.queuePage(greyPage(100, 100));
    // The page is 100 * 100 = 10000 bytes, so the read fails half way, and the device leaves
    // SANE's list at the same moment.
    standIn.failRead(1, 5000, SANE_STATUS_IO_ERROR, /*vanish=*/true);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete"));
    const auto order = whats(rec->events(), {"remove", "complete"});
    // The order matters to a client: by the time the scan ends, it already knows that the device
    // is gone and that trying again is pointless.
    EXPECT_EQ(order, (std::vector<std::string>{"remove", "complete"}));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneIOError);
    EXPECT_EQ(rec->devices().size(), 1u);
    EXPECT_EQ(standIn.closes(), 1);  // its handle is closed
    EXPECT_EQ(rec->count("page"), 0u);
}

TEST_F(StandInTest, AStuckReadEndsByTheStallBoundAndLaterRequestsAreBusy) {
    open();
    standIn.queuePage(greyPage(100, 100));
    // The read blocks after 1000 of the 10000 bytes and, unlike the read in the closing test
    // below, does not hear sane_cancel.
    standIn.hangRead(1, 1000);
    device->requestScan();
    // The device layer's stall bound cancels the scan; the read does not return.
    standIn.waitUntilInRead();
    device->cancelScan();
    EXPECT_EQ(standIn.cancels(), 1);  // called at once, while the read is blocked
    // Something has to be waiting on the clock before it moves: time advanced before the grace
    // period is being timed would not count towards it.
    ASSERT_TRUE(clock->waitUntilBlocked(0));
    clock->advance(sane::kStallGrace);
    ASSERT_TRUE(rec->waitFor("complete"));
    // The client gets its answer while the worker is still inside the read; the stuck state below
    // records that the worker is not back yet.
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneCancelled);
    EXPECT_TRUE(backend->stuck());

    // Requests fail at once instead of queueing behind the blocked worker.
    auto other = std::static_pointer_cast<ICScannerDevice>(rec->devices().back());
    // The second device has no trouble of its own, so its busy answer shows that the blocked
    // worker holds up the whole backend.
    other->setDelegate(rec);
    other->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open", 2));
    EXPECT_EQ(rec->events("open").back().code, sane::kSaneBusy);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete", 2));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneBusy);
    // The close is answered with success although the handle cannot be closed yet; the single
    // close is checked after the release.
    device->requestCloseSession();
    ASSERT_TRUE(rec->waitFor("close"));
    EXPECT_EQ(rec->events("close").back().code, 0);

    // Once the backend lets go, the worker closes the handle and serves again.
    standIn.release();
    // Two opens were answered so far, the session's and the busy one, so the next is the third.
    // Requests are repeated because the worker takes some time to come back, and the bound keeps a
    // failure from looping for ever.
    for (std::size_t n = 3; n < 100000; ++n) {
        other->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", n));
        if (rec->events("open").back().code != sane::kSaneBusy) break;
    }
    EXPECT_EQ(rec->events("open").back().code, 0);
    // This is the first device's handle, closed by the worker itself when the blocked read
    // returned.
    EXPECT_EQ(standIn.closes(), 1);
    EXPECT_FALSE(backend->stuck());
    EXPECT_EQ(rec->count("page"), 0u);
}

TEST_F(StandInTest, ADriverPanelScanThatIgnoresItsCancelHoldsTheWorkerStuckUntilItReturns) {
    // The driver panel scans on a session of its own, in a task on the worker.
    standIn.queuePage(greyPage(100, 100));
    standIn.hangRead(1, 1000);
    // Shared with the task, which may outlive a failing test.
    auto session = std::make_shared<sane::PanelSession>(standIn.api().get(), "stand:0");
    // Opened directly on the test's thread, not through the device layer, which therefore knows
    // nothing of this session.
    ASSERT_EQ(session->open(), SANE_STATUS_GOOD);
    // 1 stands for a scan that has not returned: success is 0 and the expected cancel is another
    // code. Atomic, because the worker writes it while the test reads it.
    auto result = std::make_shared<std::atomic<long>>(1);
    ASSERT_TRUE(backend->runOnWorker([session, result](const sane::SaneApi*) {
        sane::SanePage page;
        double dpi = 0;
        *result = session->scanPage(&page, &dpi);
    }));
    standIn.waitUntilInRead();
    // Called from the test's thread while the worker is inside scanPage on the same session.
    session->cancel();
    // The backend does not see a cancel made on the panel's session, so it has to be told to time
    // the task; without this call nothing would declare the worker stuck.
    backend->watchCancelledTask();
    // Not stuck yet: the task has the whole grace period to return by itself.
    EXPECT_FALSE(backend->stuck());
    ASSERT_TRUE(clock->waitUntilBlocked(0));
    clock->advance(sane::kStallGrace);
    // A bounded real pause between looks: the stall check runs on the device thread.
    auto eventually = [&](const std::function<bool()>& done) {
        // No thousand threads will wait on the clock, so this call serves as a pause of 5 ms; 2000
        // of them bound the wait to about 10 seconds.
        for (int i = 0; i < 2000 && !done(); ++i) clock->waitUntilBlocked(1000, std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_TRUE(eventually([&] { return backend->stuck(); }));
    // The device layer's requests are answered at once instead of waiting behind it.
    device->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open"));
    EXPECT_EQ(rec->events("open").back().code, sane::kSaneBusy);

    // Once the backend lets go, the worker serves again.
    standIn.release();
    // Both parts are needed: the scan must have returned its code, and the backend must have
    // noticed that the worker is free.
    ASSERT_TRUE(eventually([&] { return *result != 1 && !backend->stuck(); }));
    EXPECT_EQ(*result, sane::kSaneCancelled);
    device->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open", 2));
    EXPECT_EQ(rec->events("open").back().code, 0);
}

TEST_F(StandInTest, FeederEndsNormallyAfterAPageAndFailsBeforeAny) {
    open();
    const auto before = rec->count("unit");
    device->requestSelectFunctionalUnit(FunctionalUnitType::DocumentFeeder);
    ASSERT_TRUE(rec->waitFor("unit", before + 1));
    // Two sheets and then an empty feeder: the start for a third sheet finds no documents, which
    // ends the batch with code 0 because pages were delivered.
    standIn.queuePage(greyPage(8, 4));
    standIn.queuePage(greyPage(8, 4));
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    EXPECT_EQ(rec->count("page"), 2u);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete", 2));
    // The same empty feeder is an error here, as this scan delivered nothing.
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneNoDocuments);
    EXPECT_EQ(rec->events("complete").back().message, "The document feeder is out of documents.");
    EXPECT_EQ(rec->count("page"), 2u);
    // Every scan ends with sane_cancel, also after success.
    EXPECT_EQ(standIn.cancels(), 2);
}

TEST_F(StandInTest, ACancelFromTheDeviceItselfEndsTheScanCancelledWithNoPage) {
    open();
    struct Case {
        const char* name;
        bool atStart;  // else in the middle of the page
    };
    for (const Case c : {Case{"at start", true}, Case{"mid-page", false}}) {
        SCOPED_TRACE(c.name);
        standIn.queuePage(greyPage(100, 100));
        if (c.atStart) {
            standIn.scriptStart({SANE_STATUS_CANCELLED});
        } else {
            // The page number counts pages whose reading began on this handle. The first row was
            // cancelled at the start, so this is still page 1; it stops at 5000 of 10000 bytes.
            standIn.failRead(1, 5000, SANE_STATUS_CANCELLED);
        }
        const auto before = rec->count("complete");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", before + 1));
        EXPECT_EQ(rec->events("complete").back().code, sane::kSaneCancelled);
        EXPECT_EQ(rec->count("page"), 0u);
        // Nothing is left of the half-read page: a partial file in the downloads would look like a
        // result.
        EXPECT_TRUE(fs::is_empty(pages));
    }
}

TEST_F(StandInTest, VendorMessagesAreAnsweredAtOnceAndExitFollowsTheLastClose) {
    open();
    std::vector<long> replies;
    std::mutex m;
    for (const char* code : {"mged", "xxxx"}) {
        // Packs the four characters with the first in the highest byte: "mged" gives 0x6D676564.
        // The step through uint8_t keeps a negative char from setting the higher bits.
        const std::uint32_t c = (std::uint32_t(std::uint8_t(code[0])) << 24) |
                                (std::uint32_t(std::uint8_t(code[1])) << 16) |
                                (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
        device->requestSendMessage(c, {1, 2, 3}, 100,
                                   [&, this](const Error& e, const std::vector<std::uint8_t>& reply) {
                                       // The replies come on another thread than the test's, so
                                       // the list is guarded.
                                       std::lock_guard<std::mutex> lock(m);
                                       replies.push_back(e.code);
                                       EXPECT_TRUE(reply.empty());
                                       // Recorded after the push, so a test that has seen two
                                       // "reply" events finds both codes in the list.
                                       rec->add({"reply", ""});
                                   });
    }
    ASSERT_TRUE(rec->waitFor("reply", 2));
    // One message is accepted with an empty reply and the other refused as unsupported; neither
    // waits for the scanner.
    EXPECT_EQ(replies, (std::vector<long>{0, sane::kSaneUnsupported}));
    // Shuts down with the session still open, so the close has to come from the shutdown itself.
    // TearDown calls it again, which it must bear.
    backend->shutdown();
    EXPECT_EQ(standIn.closes(), 1);
    EXPECT_EQ(standIn.exits(), 1);
}

TEST_F(StandInTest, TheListIsNotPolledWhileAScanRuns) {
    open();
    // The scan warms up for 21 s of the clock: two poll intervals pass.
    constexpr int kWarmUps = 21;
    standIn.scriptStart(std::deque<SANE_Status>(kWarmUps, sane::kStatusWarmingUp));
    standIn.queuePage(greyPage(8, 4));
    // Removed from SANE's list so that a poll during the scan would show itself by a "remove"
    // event.
    standIn.removeDevice("stand:1");
    const int polls = standIn.polls();
    const auto started = dispatch::now();
    const int idle = clock->blockedCount();
    device->requestScan();
    advanceUntilComplete(idle, [&](int start) {
        // Starts 1 to 21 are answered with warming up and the 22nd succeeds, after which the scan
        // may be over and polling allowed again.
        if (start > kWarmUps) return;  // the last start may already have ended the scan
        EXPECT_EQ(standIn.polls(), polls) << "at start " << start;
        EXPECT_EQ(rec->count("remove"), 0u) << "at start " << start;
    });
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    // Makes sure the test had a chance to fail: without two intervals gone by, an unchanged poll
    // count would prove nothing.
    EXPECT_GE(dispatch::now() - started, 2 * sane::kPollInterval);

    // Polling goes on once the scan is over.
    clock->advance(sane::kPollInterval);
    ASSERT_TRUE(rec->waitFor("remove"));
    EXPECT_EQ(rec->events("remove").back().detail, "Stand In (2)");
}

TEST_F(StandInTest, EverySaneStatusEndsTheScanWithItsDriverCodeAndMessage) {
    open();
    struct Case {
        SANE_Status status;
        long code;
        const char* message;  // null: any message
    };
    const Case cases[] = {
        {SANE_STATUS_UNSUPPORTED, -9951, nullptr},
        {SANE_STATUS_CANCELLED, -9924, nullptr},
        {SANE_STATUS_DEVICE_BUSY, -9926, nullptr},
        {SANE_STATUS_INVAL, -9954, nullptr},
        {SANE_STATUS_EOF, -9955, "The scanner sent no image."},
        {SANE_STATUS_JAMMED, -9956, "The document feeder is jammed."},
        {SANE_STATUS_NO_DOCS, -9957, "The document feeder is out of documents."},
        {SANE_STATUS_COVER_OPEN, -9958, "The scanner cover is open."},
        {SANE_STATUS_IO_ERROR, -9959, nullptr},
        {SANE_STATUS_NO_MEM, -9960, nullptr},
        {SANE_STATUS_ACCESS_DENIED, -9961, nullptr},
        {sane::kStatusHwLocked, -9963, "The scanner is locked for transport."},
        {static_cast<SANE_Status>(15), -9959, nullptr},  // a status newer than any known
    };
    // A failed read is scripted by page number on the open handle, and the whole table runs on one
    // session. A refused start does not count as a page, so the number rises only in the read
    // half: the third status fails on page 3.
    int readPages = 0;  // pages this handle has started
    std::set<std::string> messages;
    for (const Case& c : cases) {
        // The same status may come from the start or from a read, and both ways must end in the
        // same code and message.
        for (const bool atStart : {true, false}) {
            SCOPED_TRACE(fmt::format("status {} at {}", int(c.status), atStart ? "sane_start" : "the first read"));
            if (atStart) {
                standIn.scriptStart({c.status});
            } else {
                standIn.queuePage(greyPage(100, 100));
                // Zero bytes before the failure means that the very first read answers with the
                // status.
                standIn.failRead(++readPages, 0, c.status);
            }
            const auto before = rec->count("complete");
            device->requestScan();
            ASSERT_TRUE(rec->waitFor("complete", before + 1));
            const Event done = rec->events("complete").back();
            EXPECT_EQ(done.code, c.code);
            if (c.message != nullptr) {
                EXPECT_EQ(done.message, c.message);
            }
            // Rows without a fixed text still have to give the user something to read.
            EXPECT_FALSE(done.message.empty());
            messages.insert(done.message);
            EXPECT_EQ(rec->count("page"), 0u);
            // Checked for each status, so a page file begun before the failure must be gone when
            // the scan completes.
            EXPECT_TRUE(fs::is_empty(pages));
        }
    }
    // One message for each code: twelve codes, the unknown status is an I/O error.
    EXPECT_EQ(messages.size(), std::size(cases) - 1);
    EXPECT_EQ(rec->devices().size(), 2u);  // an I/O error of a listed device removes nothing
}

TEST_F(StandInTest, AnEmptyFeederEndsTheBatchNormallyOnlyAfterAPage) {
    struct Case {
        const char* name;
        int sheets;               // sheets the feeder holds
        int failSheet;            // the sheet whose read answers NO_DOCS
        std::uint64_t failAfter;  // bytes of it read before that
        long code;
        std::size_t pagesOut;
    };
    // Out of documents before a sheet's first byte means that the feeder is simply empty: with two
    // pages out it is a normal end, with none an error. After 100 bytes a sheet was already under
    // way, so the second row's leniency does not apply, though the page before it is kept.
    const Case cases[] = {
        {"first read of the first sheet", 1, 1, 0, sane::kSaneNoDocuments, 0},
        {"first read of the third sheet", 3, 3, 0, 0, 2},
        {"in the middle of the second sheet", 2, 2, 100, sane::kSaneNoDocuments, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();  // a fresh handle counts its sheets from one
        const auto units = rec->count("unit");
        device->requestSelectFunctionalUnit(FunctionalUnitType::DocumentFeeder);
        ASSERT_TRUE(rec->waitFor("unit", units + 1));
        for (int i = 0; i < c.sheets; ++i) standIn.queuePage(greyPage(100, 100));
        standIn.failRead(c.failSheet, c.failAfter, SANE_STATUS_NO_DOCS);
        const auto pagesBefore = rec->count("page");
        const auto cancels = standIn.cancels();
        const auto before = rec->count("complete");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", before + 1));
        EXPECT_EQ(rec->events("complete").back().code, c.code);
        // The difference is taken because the recorder counts the pages of all rows together.
        EXPECT_EQ(rec->count("page") - pagesBefore, c.pagesOut);
        EXPECT_EQ(standIn.cancels(), cancels + 1);  // the batch ends with sane_cancel
        const auto closes = rec->count("close");
        // Closed at the end of each row, so that the next open() gets a new handle whose sheets
        // count from one.
        device->requestCloseSession();
        ASSERT_TRUE(rec->waitFor("close", closes + 1));
    }
}

// The number of threads of this process.
std::size_t threadCount() {
    std::size_t n = 0;
    // Linux lists one entry here for each thread of the process.
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(StandInTest, ClosingASessionMidScanCancelsThenClosesAndLeavesTheDeviceUsable) {
    open();
    standIn.queuePage(greyPage(100, 100));
    // This read returns when it hears sane_cancel, so the worker comes back in time and the stuck
    // state is not reached, unlike the read that ignores it.
    standIn.hangRead(1, 1000, /*hearsCancel=*/true);  // a slow device: in a read until cancelled
    // Counted with the session open, so the backend's own threads are included and only one
    // started for the scan or the close would change the number.
    const std::size_t threads = threadCount();
    device->requestScan();
    standIn.waitUntilInRead();
    device->requestCloseSession();
    ASSERT_TRUE(rec->waitFor("close"));
    ASSERT_TRUE(rec->waitFor("complete"));
    // The scan has to end before the close is reported; a client that hears "close" first would
    // get news from a session it believes gone.
    EXPECT_EQ(whats(rec->events(), {"complete", "close"}), (std::vector<std::string>{"complete", "close"}));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneCancelled);
    EXPECT_EQ(rec->events("close").back().code, 0);
    EXPECT_GE(standIn.cancels(), 1);
    EXPECT_EQ(standIn.closes(), 1);
    EXPECT_FALSE(device->hasOpenSession());
    EXPECT_FALSE(backend->stuck());
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(rec->count("page"), 0u);
    EXPECT_TRUE(fs::is_empty(pages));

    // The device opens and scans again.
    open();
    standIn.queuePage(greyPage(8, 4));
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete", 2));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    EXPECT_EQ(rec->count("page"), 1u);
}

TEST_F(StandInTest, ProgressComesOncePerWholePercentAndIsEstimatedForPagesOfUnknownLength) {
    // A grey page 100 pixels wide; lines -1 for a page of unknown length.
    auto page = [](int lines, bool lengthKnown) {
        StandInPage p = greyPage(100, lines);
        // SANE gives -1 for the line count when the length is not known before the scan.
        if (!lengthKnown) p[0].params.lines = -1;
        return p;
    };
    struct Case {
        const char* name;
        StandInPage page;
        int chunk;                   // bytes a read gives
        std::vector<double> expect;  // progress values, in order; empty: 0 to 100 by one
    };
    // Builds 0, 1 and so on up to the last value and then 100: upTo(50) jumps from 50 to 100, as a
    // page does that ends half way through its estimate.
    auto upTo = [](int last) {
        std::vector<double> v;
        for (int i = 0; i <= last; ++i) v.push_back(i);
        v.push_back(100);
        return v;
    };
    // The estimate of an unknown length is the scan area: 1 inch at 100 dpi,
    // 100 lines.
    const Case cases[] = {
        {"a read a tenth of a percent", page(100, true), 10, upTo(99)},
        // 99 until the page is complete.
        {"a read two and a half percent", page(100, true), 250, {0,  2,  5,  7,  10, 12, 15, 17, 20, 22, 25,
                                                                 27, 30, 32, 35, 37, 40, 42, 45, 47, 50, 52,
                                                                 55, 57, 60, 62, 65, 67, 70, 72, 75, 77, 80,
                                                                 82, 85, 87, 90, 92, 95, 97, 99, 100}},
        {"unknown length as estimated", page(100, false), 100, upTo(99)},
        {"unknown length, shorter than estimated", page(50, false), 100, upTo(50)},
        {"unknown length, longer than estimated", page(150, false), 100, upTo(99)},
    };
    open();
    auto unit = rec->unit();
    // At 100 dpi an area of one inch is 100 lines of 100 bytes, 10000 in all. A page of 50 lines
    // then ends at 50 percent, and one of 150 lines reaches the full estimate early and is held at
    // 99 until it is complete.
    ASSERT_TRUE(unit->setResolution(100));
    unit->setScanArea(Rect{0, 0, 1, 1});
    unit->setScanProgressPercentDone(100);  // as a scan before left it
    // Observed after the line above, so the 100 set by hand is not among the recorded values.
    rec->observe(unit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunk sets the step: 250 of 10000 bytes are 2.5 percent, shown as 2, 5, 7, 10 in
        // whole numbers. With 10 bytes a read, ten reads fall on one percent and must give one
        // event.
        standIn.setReadChunk(c.chunk);
        standIn.queuePage(c.page);
        const auto progressBefore = rec->count("progress");
        const auto before = rec->count("complete");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", before + 1));
        ASSERT_EQ(rec->events("complete").back().code, 0);
        std::vector<double> seen;
        // The recorder holds the progress of the earlier rows too, so reading starts at the count
        // taken before this scan.
        const auto progress = rec->events("progress");
        for (std::size_t i = progressBefore; i < progress.size(); ++i) seen.push_back(std::stod(progress[i].detail));
        // The first value is the reset to 0 at the start.
        EXPECT_EQ(seen, c.expect) << fmt::format("{}", fmt::join(seen, " "));
    }
}

TEST_F(StandInTest, EjectAndDisconnectDoNothingAndThereAreNoVendorFeatures) {
    open();
    device->requestEjectOrDisconnect();
    ASSERT_TRUE(rec->waitFor("eject"));
    EXPECT_EQ(rec->events("eject").back().code, 0);
    EXPECT_TRUE(device->hasOpenSession());
    EXPECT_EQ(standIn.closes(), 0);
    EXPECT_EQ(standIn.cancels(), 0);
    // Nothing was written either, so the request leaves the options as they were.
    EXPECT_TRUE(standIn.writes().empty());
    // Every unit has an empty feature list.
    for (const auto type : device->availableFunctionalUnitTypes()) {
        const auto units = rec->count("unit");
        device->requestSelectFunctionalUnit(type);
        ASSERT_TRUE(rec->waitFor("unit", units + 1));
        EXPECT_TRUE(rec->unit()->vendorFeatures().empty()) << functionalUnitTypeName(type);
    }
    // The session still scans.
    standIn.queuePage(greyPage(8, 4));
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
}

TEST_F(StandInTest, APasswordIsDeclinedThroughTheAuthorisationCallback) {
    standIn.protect("stand:0");
    device->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open"));
    // The device's name is what SANE passes to the callback, and one entry means that it was asked
    // once and not tried again.
    EXPECT_EQ(standIn.authRequests(), std::vector<std::string>{"stand:0"});
    EXPECT_EQ(rec->events("open").back().code, sane::kSaneAccessDenied);
    EXPECT_EQ(rec->events("open").back().message,
              "Access to the scanner was denied. Scanners that ask for a password are not supported.");
    EXPECT_FALSE(device->hasOpenSession());
    // The other device asks for nothing and opens.
    auto other = std::static_pointer_cast<ICScannerDevice>(rec->devices().back());
    other->setDelegate(rec);
    other->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open", 2));
    EXPECT_EQ(rec->events("open").back().code, 0);
}

// A simulated set that only records who browses it.
class RecordingBackend final : public Backend {
  public:
    std::string name() const override { return "sim"; }
    // The sink is ignored, so this set reports no devices; the "add" events in the test below come
    // from SANE alone.
    void startBrowsing(const std::shared_ptr<BackendSink>&) override { bump(starts_); }
    void stopBrowsing(const std::shared_ptr<BackendSink>&) override { bump(stops_); }
    void refresh() override { bump(refreshes_); }
    int starts() const { return get(starts_); }
    int stops() const { return get(stops_); }
    int refreshes() const { return get(refreshes_); }

  private:
    void bump(int& n) {
        // The calls may come on the backend's thread while the test reads the counts, so both go
        // through the same lock.
        std::lock_guard<std::mutex> lock(m_);
        ++n;
    }
    int get(const int& n) const {
        std::lock_guard<std::mutex> lock(m_);
        return n;
    }
    // Mutable so that the const getters can take the lock.
    mutable std::mutex m_;
    int starts_ = 0, stops_ = 0, refreshes_ = 0;
};

TEST(AutoBackend, TheSimulatedSetJoinsOnlyWhenSanesFirstPollFindsNoneAndStaysForTheSession) {
    struct Case {
        const char* name;
        bool saneDeviceAtFirst;
    };
    for (const Case c : {Case{"none at first", false}, Case{"one at first", true}}) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<dispatch::ManualClock>();
        // Set before the backend is created, so its polling runs on the manual clock; each row has
        // a clock and a backend of its own.
        dispatch::ScopedClock scoped{clock};
        StandIn standIn;
        if (c.saneDeviceAtFirst) standIn.addDevice("stand:0");
        auto saneBackend = sane::SaneBackend::create(standIn.api());
        auto sim = std::make_shared<RecordingBackend>();
        // The automatic choice gives a single backend that stands for both, so what it passes on
        // to the simulated set can be counted.
        const auto backends = sane::backendsForChoice(BackendChoice::Auto, saneBackend, sim);
        ASSERT_EQ(backends.size(), 1u);
        const auto& automatic = backends.front();
        // Waits until what the first poll's end set off has run on the device thread.
        auto afterFirstPoll = [&] {
            // A new recorder for each call, so an earlier "done" cannot satisfy this wait. It is
            // also useful when the first poll is long over, as the callback still comes.
            auto done = std::make_shared<Recorder>();
            saneBackend->whenFirstPollDone([done](std::size_t) { done->add({"done", ""}); });
            return done->waitFor("done");
        };
        // The rule under test: the simulated set joins if the first poll found no device. It is
        // worked out from the row, not from what the backend did.
        const bool joined = !c.saneDeviceAtFirst;

        auto rec = std::make_shared<Recorder>();
        automatic->startBrowsing(rec);
        ASSERT_TRUE(afterFirstPoll());
        EXPECT_EQ(sim->starts(), joined ? 1 : 0);
        EXPECT_EQ(rec->count("add"), joined ? 0u : 1u);

        // SANE's list changes, found by a refresh and then by the clock: the
        // simulated set neither leaves nor joins.
        const std::size_t adds = rec->count("add"), removes = rec->count("remove");
        // Turns the first finding round: a device appears where there was none, or the one device
        // goes. A choice made anew at each poll would now switch.
        if (joined) {
            standIn.addDevice("stand:0");
        } else {
            standIn.removeDevice("stand:0");
        }
        automatic->refresh();
        ASSERT_TRUE(rec->waitFor(joined ? "add" : "remove", (joined ? adds : removes) + 1));
        if (joined) {
            standIn.removeDevice("stand:0");
        } else {
            standIn.addDevice("stand:0");
        }
        // The same change is undone and found by the timed poll this time, so both ways of polling
        // are covered.
        clock->advance(sane::kPollInterval);
        ASSERT_TRUE(rec->waitFor(joined ? "remove" : "add", (joined ? removes : adds) + 1));
        // The refresh is passed on to the simulated set only if it has joined; the timed poll does
        // not count as one.
        EXPECT_EQ(sim->refreshes(), joined ? 1 : 0);

        // A browser that comes later gets the same choice.
        auto later = std::make_shared<Recorder>();
        automatic->startBrowsing(later);
        ASSERT_TRUE(afterFirstPoll());
        // The second browser is added to the simulated set without a new decision, although SANE's
        // list has changed twice since.
        EXPECT_EQ(sim->starts(), joined ? 2 : 0);
        EXPECT_EQ(sim->stops(), 0);
        automatic->stopBrowsing(rec);
        automatic->stopBrowsing(later);
        // Each browser that leaves is passed on, so starts and stops balance.
        EXPECT_EQ(sim->stops(), joined ? 2 : 0);
        saneBackend->shutdown();
    }
}

// The values a scan wrote, read as the device's options declare them.
struct Written {
    std::vector<StandInWrite> writes;
    std::vector<StandInOption> options;

    // Searches from the end, as an option may be written more than once and the last write is what
    // the scan used. The pointer is into this object's writes; null means the option was not
    // written.
    const StandInWrite* last(const std::string& name) const {
        for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
            if (it->name == name) return &*it;
        }
        return nullptr;
    }
    bool has(const std::string& name) const { return last(name) != nullptr; }
    std::optional<double> number(const std::string& name) const {
        const StandInWrite* w = last(name);
        if (w == nullptr || w->words.empty()) return std::nullopt;
        // A write holds raw words, so the declared type decides how to read them: a fixed-point
        // 9830400 is 150, while an integer is taken as it is. An option that was not written gives
        // no value, which differs from 0 in the checks.
        for (const auto& o : options) {
            if (o.name == name && o.d.type == SANE_TYPE_FIXED) return SANE_UNFIX(w->words[0]);
        }
        return double(w->words[0]);
    }
    std::optional<std::string> text(const std::string& name) const {
        const StandInWrite* w = last(name);
        return w == nullptr ? std::nullopt : std::optional<std::string>(w->text);
    }
};

// A read-only sensor, as backends give a feeder's paper sensor.
StandInOption sensor(const std::string& name, bool value) {
    StandInOption o = boolean(name, value);
    // Replaces the flags that boolean() set, so the option can be read but not set by software.
    o.d.cap = SANE_CAP_SOFT_DETECT;
    return o;
}

TEST_F(StandInTest, UnitSettingsReachTheDevicesOptions) {
    using Options = std::vector<StandInOption>;
    auto replace = [](Options& all, StandInOption o) {
        // Exchanged in place, so the option keeps its position and with it its group; a name that
        // is not there is appended.
        for (auto& x : all) {
            if (x.name == o.name) {
                x = std::move(o);
                return;
            }
        }
        all.push_back(std::move(o));
    };
    auto drop = [](Options& all, const std::string& name) {
        all.erase(std::remove_if(all.begin(), all.end(), [&](const StandInOption& o) { return o.name == name; }),
                  all.end());
    };
    auto lineArt = [](ICScannerFunctionalUnit& u, std::uint8_t threshold) {
        // An ASSERT needs a function without a return value, and leaves this helper alone: a
        // failure here is recorded and the scan still runs.
        ASSERT_TRUE(u.setPixelDataType(kPixelBW));
        u.setUsesThresholdForBlackAndWhite(true);
        u.setThresholdForBlackAndWhite(threshold);
    };
    auto feederWithDuplex = [](bool on) {
        // Returns the settings step itself, so the table can ask for either state. The flag is
        // copied, since the step runs after this helper has returned.
        return [on](ICScannerFunctionalUnit& u) {
            ASSERT_TRUE(u.supportsDuplexScanning());
            u.setDuplexScanningEnabled(on);
        };
    };
    using Unit = ICScannerFunctionalUnit;
    struct Case {
        const char* name;
        std::function<void(Options&)> options;  // changes to the stand-in's options
        FunctionalUnitType unit;
        std::function<void(Unit&)> set;  // the unit's settings for the scan
        std::function<void(const Written&, const Unit&)> check;
    };
    // Each row changes the default options, picks a unit, sets it up and checks either what the
    // scan wrote or what the unit reports. An empty function skips its step. In the quantised row,
    // 255 is the top of the unit's range and becomes 100, the top of the option's.
    const Case cases[] = {
        {"threshold scaled to a fixed range",
         [&](Options& o) { o.push_back(fixedRange(SANE_NAME_THRESHOLD, 50, 150, 0, 100, SANE_UNIT_PERCENT)); },
         FunctionalUnitType::Flatbed, [&](Unit& u) { lineArt(u, 51); },
         [](const Written& w, const Unit&) {
             // The unit's threshold runs from 0 to 255: 51 / 255 is 0.2, and 50 + 0.2 * (150 - 50)
             // is 70. The tolerance covers the rounding to fixed point.
             EXPECT_NEAR(*w.number(SANE_NAME_THRESHOLD), 70, 0.01);
             EXPECT_EQ(w.text(SANE_NAME_SCAN_MODE), "Lineart");
             EXPECT_FALSE(w.has(SANE_NAME_BIT_DEPTH));  // line art has a depth of its own
         }},
        {"threshold scaled to a quantised range",
         [&](Options& o) { o.push_back(intRange(SANE_NAME_THRESHOLD, 0, 100, 10, 50)); }, FunctionalUnitType::Flatbed,
         [&](Unit& u) { lineArt(u, 255); },
         [](const Written& w, const Unit&) { EXPECT_EQ(w.number(SANE_NAME_THRESHOLD), 100); }},
        {"threshold left alone unless asked for",
         [&](Options& o) { o.push_back(intRange(SANE_NAME_THRESHOLD, 0, 100, 1, 50)); }, FunctionalUnitType::Flatbed,
         [](Unit& u) { ASSERT_TRUE(u.setPixelDataType(kPixelBW)); },
         [](const Written& w, const Unit&) { EXPECT_FALSE(w.has(SANE_NAME_THRESHOLD)); }},
        {"pixel type 0 without a line-art mode scans grey",
         [&](Options& o) {
             // The same list without Lineart, so the black and white pixel type has no mode of its
             // own to go to.
             replace(o, stringList(SANE_NAME_SCAN_MODE, {"Color", "Gray"}, "Color"));
         },
         FunctionalUnitType::Flatbed, [](Unit& u) { ASSERT_TRUE(u.setPixelDataType(kPixelBW)); },
         [](const Written& w, const Unit&) {
             // The fallback is grey at 8 bits, and unlike line art it needs its depth written.
             EXPECT_EQ(w.text(SANE_NAME_SCAN_MODE), "Gray");
             EXPECT_EQ(w.number(SANE_NAME_BIT_DEPTH), 8);
         }},
        {"scan area in pixels at the scan's resolution",
         [&](Options& o) {
             // 8.5 by 11 inches at the device's 300 dpi.
             replace(o, intRange(SANE_NAME_SCAN_TL_X, 0, 2550, 1, 0, SANE_UNIT_PIXEL));
             replace(o, intRange(SANE_NAME_SCAN_TL_Y, 0, 3300, 1, 0, SANE_UNIT_PIXEL));
             replace(o, intRange(SANE_NAME_SCAN_BR_X, 0, 2550, 1, 2550, SANE_UNIT_PIXEL));
             replace(o, intRange(SANE_NAME_SCAN_BR_Y, 0, 3300, 1, 3300, SANE_UNIT_PIXEL));
         },
         FunctionalUnitType::Flatbed,
         [](Unit& u) {
             ASSERT_TRUE(u.setResolution(150));
             u.setScanArea(Rect{1, 2, 3, 4});
         },
         [](const Written& w, const Unit& u) {
             // The pixel ranges are turned into inches at the device's own 300 dpi, 2550 / 300 =
             // 8.5, whatever resolution the scan then uses.
             EXPECT_NEAR(u.spec().physicalSizeInches.width, 8.5, 1e-9);
             EXPECT_NEAR(u.spec().physicalSizeInches.height, 11, 1e-9);
             // The area is left, top, width and height in inches, and the option wants pixels at
             // the scan's 150 dpi: left 1 * 150 = 150, right (1 + 3) * 150 = 600, bottom (2 + 4) *
             // 150 = 900. Using the device's 300 dpi would double them.
             EXPECT_EQ(w.number(SANE_NAME_SCAN_TL_X), 150);
             EXPECT_EQ(w.number(SANE_NAME_SCAN_TL_Y), 300);
             EXPECT_EQ(w.number(SANE_NAME_SCAN_BR_X), 600);
             EXPECT_EQ(w.number(SANE_NAME_SCAN_BR_Y), 900);
         }},
        {"x- and y-resolution where there is no resolution",
         [&](Options& o) {
             // With the common option gone, the two separate ones must carry the resolution, and
             // both get the same value.
             drop(o, SANE_NAME_SCAN_RESOLUTION);
             o.push_back(wordList(SANE_NAME_SCAN_X_RESOLUTION, SANE_TYPE_INT, {100, 200, 400}, 100, SANE_UNIT_DPI));
             o.push_back(wordList(SANE_NAME_SCAN_Y_RESOLUTION, SANE_TYPE_INT, {100, 200, 400}, 100, SANE_UNIT_DPI));
         },
         FunctionalUnitType::Flatbed, [](Unit& u) { ASSERT_TRUE(u.setResolution(200)); },
         [](const Written& w, const Unit& u) {
             EXPECT_EQ(u.supportedResolutions(), (std::vector<unsigned>{100, 200, 400}));
             // The native resolution is the highest of the list, not its current value of 100.
             EXPECT_EQ(u.nativeXResolution(), 400);
             EXPECT_EQ(w.number(SANE_NAME_SCAN_X_RESOLUTION), 200);
             EXPECT_EQ(w.number(SANE_NAME_SCAN_Y_RESOLUTION), 200);
             EXPECT_FALSE(w.has(SANE_NAME_SCAN_RESOLUTION));
         }},
        {"page sensor: paper loaded", [&](Options& o) { o.push_back(sensor(SANE_NAME_PAGE_LOADED, true)); },
         FunctionalUnitType::DocumentFeeder, nullptr,
         [](const Written&, const Unit& u) { EXPECT_TRUE(u.documentLoaded()); }},
        {"page sensor: empty", [&](Options& o) { o.push_back(sensor(SANE_NAME_PAGE_LOADED, false)); },
         FunctionalUnitType::DocumentFeeder, nullptr,
         [](const Written&, const Unit& u) { EXPECT_FALSE(u.documentLoaded()); }},
        {"feeder sensor: empty", [&](Options& o) { o.push_back(sensor("adf-loaded", false)); },
         FunctionalUnitType::DocumentFeeder, nullptr,
         [](const Written&, const Unit& u) { EXPECT_FALSE(u.documentLoaded()); }},
        {"no sensor: taken as loaded", nullptr, FunctionalUnitType::DocumentFeeder, nullptr,
         [](const Written&, const Unit& u) {
             // Without a sensor nothing can say that the feeder is empty, so the scan is allowed
             // and the device's own answer decides.
             EXPECT_TRUE(u.documentLoaded());
             EXPECT_FALSE(u.supportsDuplexScanning());
             EXPECT_EQ(u.supportedDocumentTypes(), std::vector<int>{1});
         }},
        {"duplex switch on", [&](Options& o) { o.push_back(boolean("duplex", false)); },
         FunctionalUnitType::DocumentFeeder, feederWithDuplex(true),
         [](const Written& w, const Unit&) {
             EXPECT_EQ(w.text(SANE_NAME_SCAN_SOURCE), "ADF");
             // The defaults have it off and the row switches it on, so the write shows that the
             // setting arrived.
             EXPECT_EQ(w.number("duplex"), SANE_TRUE);
         }},
        {"duplex switch off", [&](Options& o) { o.push_back(boolean("duplex", true)); },
         FunctionalUnitType::DocumentFeeder, feederWithDuplex(false),
         [](const Written& w, const Unit&) { EXPECT_EQ(w.number("duplex"), SANE_FALSE); }},
        {"duplex source chosen",
         [&](Options& o) {
             replace(o, stringList(SANE_NAME_SCAN_SOURCE, {"Flatbed", "ADF", "ADF Duplex"}, "Flatbed"));
         },
         FunctionalUnitType::DocumentFeeder, feederWithDuplex(true),
         [](const Written& w, const Unit&) { EXPECT_EQ(w.text(SANE_NAME_SCAN_SOURCE), "ADF Duplex"); }},
        {"simplex source chosen",
         [&](Options& o) {
             // Here the duplex source stands before the plain one, so taking the first source that
             // names the feeder would choose wrongly.
             replace(o, stringList(SANE_NAME_SCAN_SOURCE, {"Flatbed", "ADF Duplex", "ADF"}, "Flatbed"));
         },
         FunctionalUnitType::DocumentFeeder, feederWithDuplex(false),
         [](const Written& w, const Unit&) { EXPECT_EQ(w.text(SANE_NAME_SCAN_SOURCE), "ADF"); }},
        {"no source option: a flatbed only", [&](Options& o) { drop(o, SANE_NAME_SCAN_SOURCE); },
         FunctionalUnitType::Flatbed, nullptr,
         [](const Written& w, const Unit& u) {
             EXPECT_EQ(u.type(), FunctionalUnitType::Flatbed);
             EXPECT_FALSE(w.has(SANE_NAME_SCAN_SOURCE));
         }},
        {"orientations, scale and overview stored, not applied", nullptr, FunctionalUnitType::DocumentFeeder,
         [](Unit& u) {
             u.setOddPageOrientation(6);
             u.setEvenPageOrientation(8);
             u.setScanAreaOrientation(3);
             u.setScaleFactor(2);
             u.setOverviewResolution(75);
         },
         [](const Written&, const Unit& u) {
             // The values are kept for the layer above; the image size checked after the scan
             // shows that the page was not turned or doubled.
             EXPECT_EQ(u.oddPageOrientation(), 6);
             EXPECT_EQ(u.evenPageOrientation(), 8);
             EXPECT_EQ(u.scanAreaOrientation(), 3);
             EXPECT_EQ(u.scaleFactor(), 2);
             EXPECT_EQ(u.overviewResolution(), 75u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = StandIn::defaultOptions();
        if (c.options) c.options(options);
        // Set while no session is open, so the session that opens next is built from this row's
        // options.
        standIn.setOptions(options);
        open();
        // The flatbed is usually the session's first unit; selecting the one already there is left
        // out, so no answer is waited for.
        if (c.unit != rec->unit()->type()) {
            const auto units = rec->count("unit");
            device->requestSelectFunctionalUnit(c.unit);
            ASSERT_TRUE(rec->waitFor("unit", units + 1));
            ASSERT_EQ(rec->events("unit").back().code, 0);
        }
        // Found by the start of the row's name, so a change to that name would silently drop this
        // check.
        if (std::string(c.name).rfind("no source", 0) == 0) {
            EXPECT_EQ(device->availableFunctionalUnitTypes(),
                      std::vector<FunctionalUnitType>{FunctionalUnitType::Flatbed});
        }
        auto unit = rec->unit();
        if (c.set) c.set(*unit);
        // Counted after the settings were made, so the row's check sees what the scan itself
        // writes and not the writes of opening, selecting or earlier rows.
        const std::size_t before = standIn.writes().size();
        standIn.queuePage(greyPage(8, 4));
        const auto pagesBefore = rec->count("page");
        const auto scans = rec->count("complete");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", scans + 1));
        EXPECT_EQ(rec->events("complete").back().code, 0);
        ASSERT_EQ(rec->count("page"), pagesBefore + 1);
        // The page is as the device sent it: the layer above turns and scales.
        imaging::Image image;
        // Decodes the file at the path the page event carries, which shows that the page was
        // written whole.
        ASSERT_EQ(imaging::DecodeImage(rec->events("page").back().detail, &image), imaging::Error::None);
        EXPECT_EQ(image.width, 8u);
        EXPECT_EQ(image.height, 4u);

        const auto all = standIn.writes();
        // The writes are cut from a copy, and the options are the row's own list, which supplies
        // the types for reading fixed-point values.
        c.check(Written{{all.begin() + std::ptrdiff_t(before), all.end()}, options}, *unit);
        const auto closes = rec->count("close");
        // Closed so that the next row's options are met by a new session; this one was set up for
        // the old list.
        device->requestCloseSession();
        ASSERT_TRUE(rec->waitFor("close", closes + 1));
    }
}

}  // namespace
}  // namespace sanetest
