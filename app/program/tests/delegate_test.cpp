// The delegate's starts and quit on recording start steps: slots, the pending
// start, the launch's cancel page, refused quits, button retries and signals,
// with a manual clock for every wait of a second or more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "orbellina/delegate.h"

namespace ob = orbellina;
namespace ae = appleevents;
using namespace std::chrono_literals;

namespace {

// Polls (real time, bounded) until pred holds.
bool eventually(const std::function<bool()>& pred) {
    // Measured on the standard steady clock and not the dispatch clock, so the limit also runs
    // while a test holds a ManualClock still.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// A latch that opens once and stays open: a wait() that comes after open() returns at once. Tests
// use it to hold a start inside run() while they do something else.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers both a wake-up without cause and an open() that came before the
        // wait.
        cv_.wait(l, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Start steps that do no work: most write a line to the log and answer with what the test has set.
// The log's order is therefore the order in which the delegate took the steps, which is what the
// tests compare.
class RecordingSteps final : public ob::StartSteps {
  public:
    // Stands for the locks of one slot. Its destruction writes the "unlock" line, so the log shows
    // when the delegate let go of them. It keeps a plain pointer, so the steps must outlive it.
    struct Hold final : ob::LockHold {
        explicit Hold(RecordingSteps* s, int token) : steps(s), token(token) {}
        ~Hold() override { steps->note("unlock " + std::to_string(token)); }
        RecordingSteps* steps;
        int token;
    };

    void note(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(s);
    }
    // Hands out a copy made under the mutex, so a test can look through it while a start is still
    // adding lines.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(m);
        return log;
    }
    // Matches whole lines: "prepare 654321" does not count a line "prepare 654321 button". Each
    // comparison adds 0 or 1.
    int count(const std::string& s) {
        int n = 0;
        for (const auto& c : calls()) n += c == s;
        return n;
    }

    // Written down before the answer is given, so a step that fails still shows up in the log.
    bool initialize(int token) override {
        note("initialize " + std::to_string(token));
        return initializeOK;
    }
    void terminate(int token) override { note("terminate " + std::to_string(token)); }
    // The line holds the token, then the arguments, then " button" if a button record came along,
    // as in "prepare 123456 -o=photo".
    bool prepare(int token, const ob::StartInput& input) override {
        std::string args;
        for (const auto& a : input.arguments) args += " " + a;
        note("prepare " + std::to_string(token) + args + (input.buttonInfo ? " button" : ""));
        return prepareOK;
    }
    // A null result is the refusal. Otherwise the caller owns the hold, and the locks last as long
    // as it does.
    std::unique_ptr<ob::LockHold> takeLocks(int token) override {
        note("lock " + std::to_string(token));
        if (!locksOK) return nullptr;
        return std::make_unique<Hold>(this, token);
    }
    // The line is written before the gate is waited for, so a test that sees "run 123456" knows
    // that the start is now in the middle of its function. kFunctionFinished lets the slot end;
    // the tests use 1 for a function that goes on and keeps it.
    int run(int token) override {
        note("run " + std::to_string(token));
        if (runGate) runGate->wait();
        return runResult;
    }
    std::uint32_t lastError() override { return 0; }
    bool isScanning() override { return scanning; }
    bool isImageSaving() override { return saving; }
    void cancelScan() override { note("cancel"); }
    bool refreshRunning() override { return refreshing; }
    // Answers with the page the test chose, whatever the event holds; nullopt stands for an event
    // without one.
    std::optional<int> pushPage(const ae::AppleEvent&) override { return page; }
    void setPushPage(int p) override { note("page " + std::to_string(p)); }
    bool executePushEvent(const ae::AppleEvent&) override {
        note("push event");
        return true;
    }
    void checkAgent() override {}

    std::mutex m;
    std::vector<std::string> log;
    // Atomic because the test thread changes these while the delegate may be reading them on
    // another thread.
    std::atomic<bool> initializeOK{true}, prepareOK{true}, locksOK{true};
    std::atomic<bool> scanning{false}, saving{false}, refreshing{false};
    std::atomic<int> runResult{ob::kFunctionFinished};
    std::optional<int> page;
    std::shared_ptr<Gate> runGate;
};

class DelegateTest : public ::testing::Test {
  public:
    void SetUp() override {
        core::WindowRegistry::shared().clear();
        steps = std::make_shared<RecordingSteps>();
    }
    // The gate is opened first, since a start held in run() would otherwise stay pending until the
    // poll runs out. Then the delegate goes before the loop it was built on. The null check allows
    // for a test that has already dropped its delegate.
    void TearDown() override {
        if (steps->runGate) steps->runGate->open();
        if (delegate) eventually([&] { return !delegate->startPending(); });
        delegate.reset();
        main.reset();
        core::WindowRegistry::shared().clear();
    }
    void make() {
        main = std::make_unique<dispatch::RunLoopThread>("test-main");
        ob::DelegateHooks hooks;
        hooks.mainQueue = main->loop();
        // The start's steps go to this queue, so the main loop stays free to take events and quits
        // while run() is held.
        hooks.worker = dispatch::globalQueue(dispatch::Priority::High);
        hooks.exitLoop = [this](int code) {
            exits.fetch_add(1);
            exitCode = code;
        };
        // Messages go into the same log as the steps, so a test can check both by one count and
        // sees their order.
        hooks.say = [this](const std::string& line) { steps->note("say " + line); };
        delegate = std::make_shared<ob::AppDelegate>(steps, hooks);
    }
    // Runs f on the delegate's main queue and waits for it.
    template <class F>
    auto onMain(F f) {
        // Capturing by reference is enough here, because sync() does not return before f has run.
        return main->sync([&] { return f(*delegate); });
    }
    // Needs a main thread that is free. A start that is accepted and then fails or is refused its
    // slot passes here as well; the caller tells the cases apart by the log. A failed ASSERT
    // leaves this helper but not the test that called it.
    void startAndSettle(int token, ob::StartInput in = {}) {
        ASSERT_TRUE(onMain([&](ob::AppDelegate& d) { return d.startOrbelle(token, in); }));
        ASSERT_TRUE(eventually([&] { return !delegate->startPending(); }));
        main->sync([] {});  // the window check after the start
    }
    int registerWindow(core::WindowKind kind, std::function<bool()> shouldClose) {
        core::OpenWindow w;
        w.kind = kind;
        w.shouldClose = std::move(shouldClose);
        return core::WindowRegistry::shared().add(std::move(w));
    }

    std::shared_ptr<RecordingSteps> steps;
    std::unique_ptr<dispatch::RunLoopThread> main;
    std::shared_ptr<ob::AppDelegate> delegate;
    std::atomic<int> exits{0};
    std::atomic<int> exitCode{-1};
};

TEST_F(DelegateTest, FirstStartRunsEveryStepAndAFinishedFunctionEndsItsSlotThenQuitsWithoutWindows) {
    make();
    // The comparison below takes in the order too: the slot is terminated while its locks are
    // still held, and they are released after that.
    startAndSettle(ob::kFirstToken, ob::StartInput{std::nullopt, {"-o=photo"}, std::nullopt});
    EXPECT_EQ(steps->calls(), (std::vector<std::string>{"initialize 123456", "prepare 123456 -o=photo", "lock 123456",
                                                         "run 123456", "terminate 123456", "unlock 123456"}));
    EXPECT_TRUE(eventually([&] { return exits == 1; }));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(DelegateTest, AFailedStepEndsOnlyALaterStartsSlotAndAlwaysReleasesThePendingStart) {
    struct Case {
        const char* name;
        int token;
        // Points to the one answer that the row turns to false; the rest stay true.
        std::atomic<bool> RecordingSteps::*fail;
        int terminates;  // slot ended by the failure
    };
    // The count is 0 when initialize itself fails, as there is no slot to end yet, and 0 for the
    // first start, which keeps its slot after a failure. A later start that fails after initialize
    // ends its own.
    const Case cases[] = {
        {"prepare, later start", ob::kLaterToken, &RecordingSteps::prepareOK, 1},
        {"locks refused, later start", ob::kLaterToken, &RecordingSteps::locksOK, 1},
        {"initialize, later start", ob::kLaterToken, &RecordingSteps::initializeOK, 0},
        {"prepare, first start", ob::kFirstToken, &RecordingSteps::prepareOK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New steps for each row, so neither the switched-off answer nor the log carries over.
        steps = std::make_shared<RecordingSteps>();
        (*steps.*c.fail) = false;
        registerWindow(core::WindowKind::MainDialog, [] { return true; });  // keeps the program up
        make();
        startAndSettle(c.token);
        EXPECT_EQ(steps->count("terminate " + std::to_string(c.token)), c.terminates);
        EXPECT_FALSE(delegate->startPending());
        // The failure must not be taken for a finished program: the main window is still open.
        EXPECT_EQ(exits, 0);
        delegate.reset();
        main.reset();
        core::WindowRegistry::shared().clear();
    }
}

TEST_F(DelegateTest, ALaterStartRefusedWhileAnotherHoldsItsSlotLeavesThatStartUsable) {
    steps->runResult = 1;  // a window runs the function: slot 1 stays held
    registerWindow(core::WindowKind::MainDialog, [] { return true; });
    make();
    startAndSettle(ob::kLaterToken);
    // The slot is still held by the start before, so this one stops before initialize. That is why
    // the count stays at 1 and one message is added.
    startAndSettle(ob::kLaterToken);
    EXPECT_EQ(steps->count("initialize 654321"), 1);
    EXPECT_EQ(steps->count("terminate 654321"), 0) << "the refused start must not end the running one";
    EXPECT_EQ(steps->count("say m_pLockByCategory or m_pLockByCtrlID is not NULL"), 1);
    // Ended twice on purpose: the second call finds nothing to end, so terminate and unlock each
    // stay at one.
    delegate->endOrbelle(ob::kLaterToken);
    delegate->endOrbelle(ob::kLaterToken);
    EXPECT_EQ(steps->count("terminate 654321"), 1);
    EXPECT_EQ(steps->count("unlock 654321"), 1);
}

TEST_F(DelegateTest, TwoReopenEventsAMillisecondApartStartOnce) {
    // Keeps the first start from finishing before the second event has been handled; otherwise the
    // second could rightly begin a start of its own.
    steps->runGate = std::make_shared<Gate>();
    registerWindow(core::WindowKind::MainDialog, [] { return true; });
    make();
    ae::AppleEvent reopen;
    reopen.eventClass = ae::kCoreEventClass;
    main->post([&] { delegate->reopen(reopen); });
    std::this_thread::sleep_for(1ms);
    main->post([&] { delegate->reopen(reopen); });
    // Both events have been taken when this returns, so the gate opens after the second was turned
    // away. It also keeps the local event alive until the tasks that refer to it are done.
    main->sync([] {});
    steps->runGate->open();
    ASSERT_TRUE(eventually([&] { return !delegate->startPending(); }));
    EXPECT_EQ(steps->count("initialize 654321"), 1);
}

TEST_F(DelegateTest, FirstTokenAfterALaterStartRaisesAndTouchesNothing) {
    steps->runResult = 1;
    registerWindow(core::WindowKind::MainDialog, [] { return true; });
    make();
    startAndSettle(ob::kLaterToken);
    // The log's length before the first token is used. Exactly one more line, the message, shows
    // that no step was called for it.
    const auto before = steps->calls().size();
    startAndSettle(ob::kFirstToken);
    const auto calls = steps->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), "say Exception Error");
}

TEST_F(DelegateTest, LaunchEventOfTheCancelPageQuitsBeforeAnyStart) {
    struct Case {
        std::optional<int> page;
        bool quits;
    };
    // The cancel page quits without a start. Page 3319 is noted and the start goes ahead. An event
    // without a page starts with nothing noted.
    for (const Case& c : {Case{ob::kCancelPage, true}, Case{3319, false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.page.value_or(-1));
        steps = std::make_shared<RecordingSteps>();
        steps->page = c.page;
        // Keeps the two rows that do start from quitting for want of windows once their function
        // has finished, which would spoil the expected 0.
        registerWindow(core::WindowKind::MainDialog, [] { return true; });
        make();
        ae::AppleEvent launch;
        main->sync([&] { delegate->didFinishLaunching(ob::StartInput{launch, {}, std::nullopt}); });
        eventually([&] { return !delegate->startPending(); });
        // Reads the count and sets it back to 0 for the next row in one step.
        EXPECT_EQ(exits.exchange(0), c.quits ? 1 : 0);
        EXPECT_EQ(steps->count("initialize 123456"), c.quits ? 0 : 1);
        if (c.page && !c.quits) {
            EXPECT_EQ(steps->count("page 3319"), 1);
        }
        delegate.reset();
        main.reset();
        core::WindowRegistry::shared().clear();
    }
}

TEST_F(DelegateTest, QuitIsRefusedWhileAScanAStartAWindowOrSavingSaysNo) {
    struct Case {
        const char* name;
        std::function<void(DelegateTest&)> arrange;
        bool quits;
    };
    const Case cases[] = {
        {"nothing running", [](DelegateTest&) {}, true},
        {"scanning", [](DelegateTest& t) { t.steps->scanning = true; }, false},
        {"saving images", [](DelegateTest& t) { t.steps->saving = true; }, false},
        {"a window refuses",
         [](DelegateTest& t) { t.registerWindow(core::WindowKind::Preferences, [] { return false; }); }, false},
        {"a window agrees", [](DelegateTest& t) { t.registerWindow(core::WindowKind::MainDialog, [] { return true; }); },
         true},
        {"a start runs",
         [](DelegateTest& t) {
             // Holds the start inside run(), so it is certainly pending when the quit is asked.
             // TearDown opens the gate again.
             t.steps->runGate = std::make_shared<Gate>();
             t.main->sync([&] { t.delegate->startOrbelle(ob::kFirstToken, {}); });
             // Without this wait the row could ask before the start had reached its function.
             eventually([&] { return t.steps->count("run 123456") == 1; });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steps = std::make_shared<RecordingSteps>();
        make();
        c.arrange(*this);
        EXPECT_EQ(onMain([](ob::AppDelegate& d) { return d.shouldTerminate(); }), c.quits);
        EXPECT_EQ(exits.exchange(0), c.quits ? 1 : 0);
        // Run by hand between rows, so that a row's window, gate and flags are gone before the
        // next. The SetUp after it gives gtest's own closing TearDown the steps it looks at.
        TearDown();
        SetUp();
    }
}

TEST_F(DelegateTest, WithTheStitchWindowOpenQuitWaitsForTheScanThenQuits) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    registerWindow(core::WindowKind::Stitch, [] { return true; });
    make();
    // The window itself agrees and nothing is scanning, yet the answer is no: with this window
    // open the quit is put off to a wait, which calls the exit hook later.
    EXPECT_FALSE(onMain([](ob::AppDelegate& d) { return d.shouldTerminate(); }));
    // The scan starts as the quit is being answered: the wait sees it.
    steps->scanning = true;
    // Time may move only once the wait has begun, or the advance would be over before anyone waits
    // for it. The same holds after the first second: the scan is still on, so the wait must have
    // gone round again.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    clock->advance(1s);
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(exits, 0);
    steps->scanning = false;
    clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return exits == 1; }));
}

TEST_F(DelegateTest, AButtonCallbackDuringAScanWaitsAndANewerRecordReplacesIt) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    registerWindow(core::WindowKind::MainDialog, [] { return true; });
    steps->scanning = true;
    make();
    // Builds a record that differs from another in its name alone.
    auto record = [](const char* name) {
        foundation::Value v{foundation::Value::Dictionary{}};
        v.set("BonjourName", foundation::Value(std::string(name)));
        return v;
    };
    main->sync([&] { delegate->receiveButtonInfo(record("A")); });
    main->sync([&] { delegate->receiveButtonInfo(record("B")); });
    // Three seconds pass, one at a time, with the scan still on. Each round gives the main loop
    // its turn, and no start may come of it.
    for (int i = 0; i < 3; ++i) {
        clock->advance(1s);
        main->sync([] {});
    }
    EXPECT_EQ(steps->count("initialize 654321"), 0);
    steps->scanning = false;
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return steps->count("run 654321") == 1; }));
    ASSERT_TRUE(eventually([&] { return !delegate->startPending(); }));
    // Time for a retry left over from the first record to show itself; a second start would raise
    // the count below.
    clock->advance(5s);
    main->sync([] {});
    EXPECT_EQ(steps->count("prepare 654321 button"), 1) << "one start, for the newer record";
}

TEST_F(DelegateTest, AnInterruptCancelsTheScanAndQuitsOnceItEndsOrGivesUpAfterTheLimit) {
    for (const bool scanEnds : {true, false}) {
        SCOPED_TRACE(scanEnds);
        auto clock = std::make_shared<dispatch::ManualClock>();
        dispatch::ScopedClock scoped(clock);
        steps = std::make_shared<RecordingSteps>();
        steps->scanning = true;
        make();
        delegate->interrupted();
        // The interrupt comes from the test's thread; this lets the main loop deal with it before
        // the log is read.
        main->sync([] {});
        EXPECT_EQ(steps->count("cancel"), 1);
        clock->advance(1s);
        main->sync([] {});
        EXPECT_EQ(exits, 0);
        if (scanEnds) {
            steps->scanning = false;
            clock->advance(1s);
            ASSERT_TRUE(eventually([&] { return exits == 1; }));
            EXPECT_EQ(exitCode, ob::kInterruptExitCode);
            EXPECT_FALSE(delegate->gaveUp());
        } else {
            // The scan is still on after the first second, so this takes the wait past its limit
            // and it ends with 1.
            clock->advance(ob::kInterruptLimit);
            ASSERT_TRUE(eventually([&] { return exits == 1; }));
            EXPECT_EQ(exitCode, 1);
            EXPECT_TRUE(delegate->gaveUp());
        }
        // Set back by hand, as the counter belongs to the fixture and not to the row's delegate.
        exits = 0;
        delegate.reset();
        main.reset();
    }
}

TEST_F(DelegateTest, AnOpenEventGoesToTheNextPageQuestionDuringAScanAndIsDroppedWhileStitching) {
    make();
    ae::AppleEvent open;
    open.eventClass = ae::kCoreEventClass;
    open.eventID = ae::kAEOpenApplication;
    steps->scanning = true;
    // During a scan the event is handed to the steps as a push event and begins no start.
    main->sync([&] { delegate->openEvent(open); });
    EXPECT_EQ(steps->count("push event"), 1);
    steps->scanning = false;
    const int stitch = registerWindow(core::WindowKind::Stitch, [] { return true; });
    main->sync([&] { delegate->openEvent(open); });
    // The stitch window goes away and the event now names the cancel page. That begins no start
    // either, so the count of 0 below covers this event and the one sent while stitching.
    steps->page = ob::kCancelPage;
    core::WindowRegistry::shared().remove(stitch);
    registerWindow(core::WindowKind::MainDialog, [] { return true; });
    main->sync([&] { delegate->openEvent(open); });
    EXPECT_EQ(steps->count("initialize 654321"), 0);
    // The same event with another page and nothing in its way: it starts, and the page is noted
    // once. This shows that the earlier events were held back by the state and not by their form.
    steps->page = 3319;
    main->sync([&] { delegate->openEvent(open); });
    ASSERT_TRUE(eventually([&] { return steps->count("run 654321") == 1; }));
    EXPECT_EQ(steps->count("page 3319"), 1);
}

}  // namespace
