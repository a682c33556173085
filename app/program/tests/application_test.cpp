// The program's side of the application's life on the core's delegate, the
// scripted scan driver and the model fake: the one door to quit, the launch's
// cancel page, and SIGINT/SIGTERM with the manual clock.
#include "orbellina/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dialogs.h"
#include "core/interface.h"
#include "core/model_bridge.h"
#include "coretest/fake_driver.h"
#include "coretest/recording_hosts.h"
#include "coretest/start_fixture.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "lorrow/button_info.h"
#include "modelfake/model_fake.h"

namespace ob = orbellina;
namespace ae = appleevents;
using namespace std::chrono_literals;

namespace {

// Polls on the real steady clock, which a ManualClock scoped by a test does not touch, so work on
// other threads still gets real time to happen. The call after the 10 s covers a condition that
// turned true during the last sleep.
bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

class ApplicationTest : public ::testing::Test {
  public:
    void SetUp() override { core::WindowRegistry::shared().clear(); }
    // Also called by hand at the end of a table row, after which gtest runs it once more; the null
    // check on app and the resets let that second run pass. A running start is waited for first,
    // then the application goes before the loop it was built on.
    void TearDown() override {
        if (app) app->delegate()->WaitIdle(10s);
        app.reset();
        main.reset();
        core::WindowRegistry::shared().clear();
    }
    // Builds a new loop thread and application. The exit hook counts and records instead of ending
    // anything, so a test goes on after a quit and can notice a second one. Without an abandon
    // hook a give-up arrives through exitLoop.
    void make(std::function<void(int)> abandon = {}) {
        main = std::make_unique<dispatch::RunLoopThread>("test-main");
        ob::ApplicationHooks hooks;
        hooks.mainQueue = main->loop();
        hooks.exitLoop = [this](int code) {
            exits.fetch_add(1);
            exitCode = code;
        };
        hooks.say = [this](const std::string& line) { said.push_back(line); };
        hooks.abandon = std::move(abandon);
        app = std::make_shared<ob::Application>(std::make_shared<core::AppDelegate>(main->loop()), hooks);
        app->installQuitHook();
    }
    // Asks on the main thread and waits for the answer. When the quit is granted the exit hook has
    // already run, so callers read exits without polling.
    bool quitNow() {
        return main->sync([this] { return app->shouldTerminate(); });
    }
    // shouldClose is the window's answer to a quit. The returned id is what remove() takes to
    // close the window again.
    int registerWindow(core::WindowKind kind, std::function<bool()> shouldClose) {
        core::OpenWindow w;
        w.kind = kind;
        w.shouldClose = std::move(shouldClose);
        return core::WindowRegistry::shared().add(std::move(w));
    }
    std::vector<modelfake::Call> terminates() { return modelfake::FakeModel::instance().callsOf("Terminate"); }

    // The fixture and the driver are declared ahead of the loop and the application, so they are
    // destroyed after them.
    coretest::CoreFixture fixture;
    coretest::FakeDriverScope driver;
    std::unique_ptr<dispatch::RunLoopThread> main;
    std::shared_ptr<ob::Application> app;
    std::atomic<int> exits{0};
    // Starts at -1 so that an exit with 0 can be told from no exit at all.
    std::atomic<int> exitCode{-1};
    std::vector<std::string> said;
};

TEST_F(ApplicationTest, AFinishedFirstStartWithoutWindowsQuitsAndEndsItsSlot) {
    driver->setDevices({"Vessa ZA540"});
    make();
    main->sync([this] { app->launch({"-o=photo"}, std::nullopt); });
    // The quit may come after launch() has returned, so it is waited for and not read at once.
    ASSERT_TRUE(eventually([this] { return exits == 1; }));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(driver->executed(), std::vector<int>{3302});
    EXPECT_EQ(terminates().size(), 1u);
}

TEST_F(ApplicationTest, QuitIsRefusedWhileAScanAWindowOrSavingSaysNo) {
    struct Case {
        const char* name;
        std::function<void(ApplicationTest&)> arrange;
        bool quits;
    };
    const Case cases[] = {
        {"nothing running", [](ApplicationTest&) {}, true},
        {"scanning", [](ApplicationTest& t) { t.driver->setScanning(true); }, false},
        {"saving images", [](ApplicationTest& t) { t.driver->setImageSaving(true); }, false},
        {"a window refuses",
         [](ApplicationTest& t) { t.registerWindow(core::WindowKind::Preferences, [] { return false; }); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver outlives the rows, so what the row before switched on is put back before the
        // next application is built.
        driver->setScanning(false);
        driver->setImageSaving(false);
        exits = 0;
        make();
        c.arrange(*this);
        EXPECT_EQ(quitNow(), c.quits);
        EXPECT_EQ(exits, c.quits ? 1 : 0);
        TearDown();
    }
}

TEST_F(ApplicationTest, AQuitForWantOfWindowsIsDecidedWhenItIsTaken) {
    make();
    // The start's progress window closed, and the main window opened before
    // the main thread took the request: the program stays.
    std::promise<void> release;
    // Holds the loop inside this task, so the quit request made next cannot be taken until the
    // window is registered. share() makes the captured future copyable, and the lambda with it.
    main->loop()->post([f = release.get_future().share()] { f.wait(); });
    core::RequestQuitWithoutWindows();
    const int mainWindow = registerWindow(core::WindowKind::MainDialog, [] { return true; });
    release.set_value();
    // An empty task queued behind the request. Once it has run, the request has been decided, so a
    // count of 0 means refused and not merely still waiting.
    main->sync([] {});
    EXPECT_EQ(exits, 0);
    // The last window closing ends it.
    core::WindowRegistry::shared().remove(mainWindow);
    ASSERT_TRUE(eventually([this] { return exits == 1; }));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(ApplicationTest, ALaunchEventOfTheCancelPageQuitsBeforeAnyStart) {
    std::vector<std::uint8_t> data(32, 0);
    data[19] = 6;
    const auto record = KELVAGENT_ButtonInfo::initWithAppName("Vessa Orbelle", "USB", "ZA540", data, "VessaKw_PushScan",
                                                              "1.0", "Vessa ZA540", "20260101000000");
    make();
    main->sync([&] { app->launch({}, buttonLaunchEvent(record)); });
    // Read straight after the sync, without polling: the quit is decided inside launch().
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(exitCode, 0);
    // A start that finishes without windows also exits with 0, so the code alone proves little.
    // The empty call lists show that no start came first.
    EXPECT_TRUE(modelfake::FakeModel::instance().callsOf("Initialize").empty());
    EXPECT_TRUE(driver->executed().empty());
}

// The end of the desktop session stops the program as a signal does, but a
// quit then ends with 0.
TEST_F(ApplicationTest, AnInterruptCancelsTheScanAndQuitsOnceItEndsOrGivesUpAfterTheLimit) {
    struct Case {
        bool scanEnds;
        bool bySignal;
        // The code expected at the end: kInterruptExitCode when the scan ends after a signal, 0
        // when it ends after the session's end, and 1 for giving up, whichever of the two asked.
        int quitCode;
    };
    for (const Case c : {Case{true, true, ob::kInterruptExitCode}, Case{false, true, 1}, Case{true, false, 0},
                         Case{false, false, 1}}) {
        const bool scanEnds = c.scanEnds;
        SCOPED_TRACE(testing::Message() << "scan ends " << scanEnds << ", by a signal " << c.bySignal);
        auto clock = std::make_shared<dispatch::ManualClock>();
        // In place before make(), so the application's waits run on it. Each row gets its own
        // clock, so time advanced in one row does not count in the next.
        dispatch::ScopedClock scoped(clock);
        exits = 0;
        driver->setScanning(true);
        make();
        // The driver's count carries over from row to row, so the cancel is checked as a
        // difference of one.
        const int cancels = driver->cancels();
        if (c.bySignal)
            app->interrupted();
        else
            app->sessionEnded();
        // Lets the main loop work through what the call above queued before the cancels are
        // counted.
        main->sync([] {});
        EXPECT_EQ(driver->cancels(), cancels + 1);
        clock->advance(1s);
        main->sync([] {});
        EXPECT_EQ(exits, 0);
        if (scanEnds) {
            driver->setScanning(false);
            clock->advance(1s);
            ASSERT_TRUE(eventually([this] { return exits == 1; }));
            EXPECT_EQ(exitCode, c.quitCode);
            EXPECT_EQ(app->interruptedBySignal(), c.bySignal);
            EXPECT_FALSE(app->gaveUp());
        } else {
            // With the second already advanced, the clock now stands 1 s past the limit.
            clock->advance(ob::kInterruptLimit);
            ASSERT_TRUE(eventually([this] { return exits == 1; }));
            EXPECT_EQ(exitCode, c.quitCode);
            EXPECT_TRUE(app->gaveUp());
            ASSERT_FALSE(said.empty());
            EXPECT_NE(said.back().find("300 s"), std::string::npos);
        }
        TearDown();
    }
}

TEST_F(ApplicationTest, AGiveUpReleasesTheLocksAndEndsTheProcessWhateverTheLoopDoes) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    driver->setDevices({"Vessa ZA540"});
    // The function reports that it is still running, so the start keeps its slot and its locks
    // after WaitIdle. Without this there would be no held locks for the give-up to release.
    driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    std::atomic<int> abandoned{-1};
    // With this hook set, the give-up hands its code here and exitLoop is not called. The -1 means
    // not called yet.
    make([&abandoned](int code) { abandoned = code; });
    registerWindow(core::WindowKind::MainDialog, [] { return true; });  // the main window stays open
    main->sync([this] { app->launch({}, std::nullopt); });
    ASSERT_TRUE(app->delegate()->WaitIdle(10s));
    ASSERT_TRUE(app->delegate()->SlotLocksHeld(core::kFirstStartToken));
    // A scan that never ends (its error box is never answered).
    driver->setScanning(true);
    app->interrupted();
    main->sync([] {});
    clock->advance(ob::kInterruptLimit + 1s);
    ASSERT_TRUE(eventually([&] { return abandoned.load() != -1; }));
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(exits, 0) << "the loop is not waited for";
    EXPECT_FALSE(app->delegate()->SlotLocksHeld(core::kFirstStartToken));
    EXPECT_TRUE(app->delegate()->SlotInitialized(core::kFirstStartToken)) << "the running start keeps its context";
    // Ends the pretended scan before TearDown waits for the delegate to become idle.
    driver->setScanning(false);
}

TEST_F(ApplicationTest, AnInterruptForgetsARequestWaitingForTheScan) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    driver->setDevices({"Vessa ZA540"});
    driver->setScanning(true);
    make();
    // A second start's options arrive during the scan and wait for its end.
    main->sync([this] { app->openEvent(coretest::ArgumentsEvent({"-o=document"})); });
    // Shows that the request was really held before the interrupt; otherwise the empty list at the
    // end would also fit a request that had never arrived.
    EXPECT_TRUE(app->delegate()->RequestWaiting());
    app->interrupted();
    main->sync([] {});
    // The end of the scan is what the held request waits for, so this is the moment it would start
    // if the interrupt had left it in place.
    driver->setScanning(false);
    clock->advance(1s);
    ASSERT_TRUE(eventually([this] { return exits == 1; }));
    EXPECT_EQ(exitCode, ob::kInterruptExitCode);
    EXPECT_TRUE(driver->executed().empty()) << "nothing starts after the interrupt";
}

}  // namespace
