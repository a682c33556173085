// The SANE backend over the scripted stand-in, on a manual clock: warm-up,
// busy devices, devices that vanish, stuck reads, the worker's SANE calls.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "dispatch/clock.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/panel_session.h"
#include "sanetest/harness.h"
#include "sanetest/standin.h"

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
        ASSERT_TRUE(rec->waitFor("add", 2));
        device = std::static_pointer_cast<ICScannerDevice>(rec->devices().front());
        device->setDelegate(rec);
        pages = fs::path(std::getenv("TMPDIR")) / "pages";
        fs::create_directories(pages);
        device->setDownloadsDirectory(pages);
    }
    void TearDown() override {
        standIn.release();
        backend->shutdown();
    }
    void open() {
        const auto before = rec->count("open");
        device->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", before + 1));
        ASSERT_EQ(rec->events("open").back().code, 0);
        ASSERT_TRUE(rec->waitFor("unit"));
    }
    // Moves the clock while the worker retries sane_start: after each start,
    // one second once the threads idle before the request wait on the clock
    // again; then, should the worker have started its wait only after that,
    // a quarter second more every 50 ms of real time until the next start.
    void advanceUntilComplete(int idleBlocked) {
        for (int k = 1; rec->count("complete") == 0; ++k) {
            standIn.waitForStarts(k);
            if (rec->count("complete") != 0) break;
            clock->waitUntilBlocked(idleBlocked, std::chrono::milliseconds(200));
            clock->advance(std::chrono::seconds(1));
            while (standIn.starts() <= k && rec->count("complete") == 0) {
                // A bounded real pause: no test makes a thousand threads wait.
                clock->waitUntilBlocked(1000, std::chrono::milliseconds(50));
                if (standIn.starts() <= k) clock->advance(std::chrono::milliseconds(250));
            }
        }
    }

    StandIn standIn;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<sane::SaneBackend> backend;
    std::shared_ptr<ICScannerDevice> device;
    fs::path pages;
};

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
    standIn.scriptStart({sane::kStatusWarmingUp, sane::kStatusWarmingUp, sane::kStatusWarmingUp});
    standIn.queuePage(greyPage(8, 4));
    const int idle = clock->blockedCount();
    device->requestScan();
    advanceUntilComplete(idle);
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    EXPECT_EQ(whats(rec->events(), {"status", "page", "complete"}),
              (std::vector<std::string>{kScannerStatusWarmingUp, kScannerStatusWarmUpDone, "page", "complete"}));
    EXPECT_EQ(standIn.starts(), 4);
}

TEST_F(StandInTest, AWarmUpBeyondAMinuteFails) {
    open();
    std::deque<SANE_Status> warming(100, sane::kStatusWarmingUp);
    standIn.scriptStart(warming);
    const auto started = dispatch::now();
    const int idle = clock->blockedCount();
    device->requestScan();
    advanceUntilComplete(idle);
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneWarmUpTimedOut);
    EXPECT_GE(dispatch::now() - started, sane::kWarmUpLimit);
    EXPECT_LE(standIn.starts(), 61);  // at most one start a second
    EXPECT_EQ(whats(rec->events(), {"status"}), std::vector<std::string>{kScannerStatusWarmingUp});
    EXPECT_EQ(rec->count("page"), 0u);
}

TEST_F(StandInTest, TheListFollowsSanesAtOnceOnARefreshAndEveryTenSecondsOfBrowsing) {
    // Reports of one poll say whether more of their kind follow.
    auto codes = [&](const char* what) {
        std::vector<std::pair<std::string, long>> out;
        for (const auto& e : rec->events(what)) out.emplace_back(e.detail, e.code);
        return out;
    };
    using List = std::vector<std::pair<std::string, long>>;
    EXPECT_EQ(codes("add"), (List{{"Stand In", 1}, {"Stand In (stand:1)", 0}}));

    // A refresh of a browser over the backend polls at once: the clock stays.
    standIn.removeDevice("stand:0");
    standIn.removeDevice("stand:1");
    standIn.addDevice("stand:2", "Stand", "Two");
    standIn.addDevice("stand:3", "Stand", "Three");
    const auto before = dispatch::now();
    ICDeviceBrowser::create({backend})->refresh();
    ASSERT_TRUE(rec->waitFor("add", 4));
    ASSERT_TRUE(rec->waitFor("remove", 2));
    EXPECT_EQ(dispatch::now(), before);
    EXPECT_EQ(codes("remove"), (List{{"Stand In", 1}, {"Stand In (stand:1)", 0}}));
    EXPECT_EQ(codes("add"),
              (List{{"Stand In", 1}, {"Stand In (stand:1)", 0}, {"Stand Two", 1}, {"Stand Three", 0}}));
    EXPECT_EQ(rec->devices().size(), 2u);

    // While browsing, the list is polled every ten seconds.
    standIn.addDevice("stand:4", "Stand", "Four");
    clock->advance(sane::kPollInterval);
    ASSERT_TRUE(rec->waitFor("add", 5));
    EXPECT_EQ(codes("add").back(), (std::pair<std::string, long>{"Stand Four", 0}));
}

TEST_F(StandInTest, ABusyDeviceAnswersTheRetryCodeAndOpensLater) {
    standIn.scriptOpen({SANE_STATUS_DEVICE_BUSY, SANE_STATUS_ACCESS_DENIED});
    for (long expected : {long(sane::kSaneBusy), long(sane::kSaneAccessDenied), 0L}) {
        const auto before = rec->count("open");
        device->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", before + 1));
        EXPECT_EQ(rec->events("open").back().code, expected);
    }
    EXPECT_EQ(rec->events("open")[1].message,
              "Access to the scanner was denied. Scanners that ask for a password are not supported.");
    EXPECT_TRUE(device->hasOpenSession());
    EXPECT_EQ(standIn.inits(), 1);
}

TEST_F(StandInTest, ADeviceThatVanishesMidScanIsRemovedBeforeTheScanCompletes) {
    open();
    standIn.queuePage(greyPage(100, 100));
    standIn.failRead(1, 5000, SANE_STATUS_IO_ERROR, /*vanish=*/true);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete"));
    const auto order = whats(rec->events(), {"remove", "complete"});
    EXPECT_EQ(order, (std::vector<std::string>{"remove", "complete"}));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneIOError);
    EXPECT_EQ(rec->devices().size(), 1u);
    EXPECT_EQ(standIn.closes(), 1);  // its handle is closed
    EXPECT_EQ(rec->count("page"), 0u);
}

TEST_F(StandInTest, AStuckReadEndsByTheStallBoundAndLaterRequestsAreBusy) {
    open();
    standIn.queuePage(greyPage(100, 100));
    standIn.hangRead(1, 1000);
    device->requestScan();
    // The device layer's stall bound cancels the scan; the read does not return.
    standIn.waitUntilInRead();
    device->cancelScan();
    EXPECT_EQ(standIn.cancels(), 1);  // called at once, while the read is blocked
    ASSERT_TRUE(clock->waitUntilBlocked(0));
    clock->advance(sane::kStallGrace);
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneCancelled);
    EXPECT_TRUE(backend->stuck());

    // Requests fail at once instead of queueing behind the blocked worker.
    auto other = std::static_pointer_cast<ICScannerDevice>(rec->devices().back());
    other->setDelegate(rec);
    other->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("open", 2));
    EXPECT_EQ(rec->events("open").back().code, sane::kSaneBusy);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete", 2));
    EXPECT_EQ(rec->events("complete").back().code, sane::kSaneBusy);
    device->requestCloseSession();
    ASSERT_TRUE(rec->waitFor("close"));
    EXPECT_EQ(rec->events("close").back().code, 0);

    // Once the backend lets go, the worker closes the handle and serves again.
    standIn.release();
    for (std::size_t n = 3; n < 100000; ++n) {
        other->requestOpenSession();
        ASSERT_TRUE(rec->waitFor("open", n));
        if (rec->events("open").back().code != sane::kSaneBusy) break;
    }
    EXPECT_EQ(rec->events("open").back().code, 0);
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
    ASSERT_EQ(session->open(), SANE_STATUS_GOOD);
    auto result = std::make_shared<std::atomic<long>>(1);
    ASSERT_TRUE(backend->runOnWorker([session, result](const sane::SaneApi*) {
        sane::SanePage page;
        double dpi = 0;
        *result = session->scanPage(&page, &dpi);
    }));
    standIn.waitUntilInRead();
    session->cancel();
    backend->watchCancelledTask();
    EXPECT_FALSE(backend->stuck());
    ASSERT_TRUE(clock->waitUntilBlocked(0));
    clock->advance(sane::kStallGrace);
    // A bounded real pause between looks: the stall check runs on the device thread.
    auto eventually = [&](const std::function<bool()>& done) {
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
    standIn.queuePage(greyPage(8, 4));
    standIn.queuePage(greyPage(8, 4));
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete"));
    EXPECT_EQ(rec->events("complete").back().code, 0);
    EXPECT_EQ(rec->count("page"), 2u);
    device->requestScan();
    ASSERT_TRUE(rec->waitFor("complete", 2));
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
            standIn.failRead(1, 5000, SANE_STATUS_CANCELLED);
        }
        const auto before = rec->count("complete");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", before + 1));
        EXPECT_EQ(rec->events("complete").back().code, sane::kSaneCancelled);
        EXPECT_EQ(rec->count("page"), 0u);
        EXPECT_TRUE(fs::is_empty(pages));
    }
}

TEST_F(StandInTest, VendorMessagesAreAnsweredAtOnceAndExitFollowsTheLastClose) {
    open();
    std::vector<long> replies;
    std::mutex m;
    for (const char* code : {"mged", "xxxx"}) {
        const std::uint32_t c = (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
                                (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
        device->requestSendMessage(c, {1, 2, 3}, 100, [&, this](const Error& e, const std::vector<std::uint8_t>& reply) {
            std::lock_guard<std::mutex> lock(m);
            replies.push_back(e.code);
            EXPECT_TRUE(reply.empty());
            rec->add({"reply", ""});
        });
    }
    ASSERT_TRUE(rec->waitFor("reply", 2));
    EXPECT_EQ(replies, (std::vector<long>{0, sane::kSaneUnsupported}));
    backend->shutdown();
    EXPECT_EQ(standIn.closes(), 1);
    EXPECT_EQ(standIn.exits(), 1);
}

}  // namespace
}  // namespace sanetest
