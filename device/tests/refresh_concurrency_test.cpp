// The device-list refresh: its bounds on the manual clock, and the hand-over
// of the scanners by a real stand-in agent on the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "appleevents/transport.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/atomic_file.h"
#include "foundation/file_watch.h"
#include "foundation/process.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/simulator.h"
#include "loginitem/loginitem.h"
#include "lorrow/ica_browse.h"
#include "lorrow/refresh_status.h"
#include "orbtest/sandbox.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRefreshAgent = foundation::kAgentBundleId;

struct Counting {
    std::atomic<int> started{0}, stopped{0}, probesStopped{0};
    std::atomic<bool> probesDone{true};
    RefreshStatus::Hooks hooks() {
        RefreshStatus::Hooks h;
        h.startBonjour = [this] { ++started; };
        h.stopBonjour = [this] { ++stopped; };
        h.allProbesStopped = [this] { return probesDone.load(); };
        h.stopAllProbes = [this] { ++probesStopped; };
        return h;
    }
};

bool agentUp() {
    foundation::FileAppearanceWait wait(appleevents::socketPath(kRefreshAgent));
    wait.wait(dispatch::now() + 10s, 100ms);
    return dispatch::waitFor([] { return loginitem::isRunning(kRefreshAgent); }, 10s, 10ms);
}

struct StubAgent {
    StubAgent() {
        loginitem::setAgentProgram(orbtest::programFolder() / "agentstub");
        ::setenv("ORBELLINA_AGENTSTUB_WATCH_PID", std::to_string(::getpid()).c_str(), 1);
    }
    ~StubAgent() {
        loginitem::SMLoginItemSetEnabled(kRefreshAgent, false);
        dispatch::waitFor([] { return !loginitem::isRunning(kRefreshAgent); }, 10s, 10ms);
        loginitem::setAgentProgram({});
    }
};

// The manual clock as the refresh's thread sees it. It notes the clock time at
// which a thread last began the wait between two settle checks, so that a test
// knows the refresh has looked at the current time and found it not settled,
// without waiting in real time for an end that must not come.
class CheckedClock final : public dispatch::Clock {
  public:
    dispatch::SteadyTime now() const override { return manual_.now(); }
    dispatch::WallTime wallNow() const override { return manual_.wallNow(); }
    void sleepUntil(dispatch::SteadyTime deadline) override { manual_.sleepUntil(deadline); }
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             dispatch::SteadyTime deadline) override {
        const auto at = manual_.now();
        if (deadline - at == RefreshStatus::kSettleCheck) {
            std::lock_guard<std::mutex> g(m_);
            checkedAt_ = at;
        }
        return manual_.waitUntil(cv, lock, deadline);
    }

    void advance(dispatch::Duration d) { manual_.advance(d); }
    // Returns once the refresh has ended or has checked at the current time
    // (at most 10 s of real time; false then).
    bool waitForCheck(const RefreshStatus& r) {
        for (int i = 0; i < 10000; ++i) {
            if (!r.RefreshList()) return true;
            {
                std::lock_guard<std::mutex> g(m_);
                if (checkedAt_ == manual_.now()) return true;
            }
            manual_.waitUntilBlocked(1 << 20, 1ms);
        }
        return false;
    }

  private:
    dispatch::ManualClock manual_;
    std::mutex m_;
    dispatch::SteadyTime checkedAt_{};
};

}  // namespace

TEST(Refresh, InstantProbesStillLastThirtySecondsAndEndlessOnesEndAtTwoMinutes) {
    // The clock stops half a second short of the bound, then at the bound plus
    // the checks' one-second step: whatever the refresh's thread was doing, it
    // cannot end before the first and cannot wait past the second, however late
    // a loaded machine runs it.
    struct Case {
        bool probesDone;
        std::chrono::milliseconds bound, last;
    };
    for (const Case& k : {Case{true, 30s, 30s}, Case{false, 120s, 121s}}) {
        auto clock = std::make_shared<dispatch::ManualClock>();
        dispatch::ScopedClock scoped(clock);
        Counting c;
        c.probesDone = k.probesDone;
        RefreshStatus r;
        r.setHooks(c.hooks());
        r.StartRefresh();
        EXPECT_TRUE(r.RefreshList());
        EXPECT_EQ(c.started.load(), 1);
        for (auto at = 500ms; at < k.bound; at += 500ms) {
            clock->advance(500ms);
            clock->waitUntilBlocked(1, 1ms);
        }
        EXPECT_TRUE(r.RefreshList()) << k.probesDone;
        clock->advance(k.last - k.bound + 500ms);
        // Real time only, the clock standing still (each turn waits a millisecond).
        for (int i = 0; i < 10000 && r.RefreshList(); ++i) clock->waitUntilBlocked(1 << 20, 1ms);
        EXPECT_FALSE(r.RefreshList()) << k.probesDone;
        EXPECT_EQ(c.stopped.load(), 1);
        EXPECT_EQ(c.probesStopped.load(), 1);
    }
}

// A refresh ends as soon as discovery has settled: every look done, every
// found device decided, every probe stopped (within the clock's next half
// second, not at a later whole-second check). A look that never ends costs the
// old 30 s, and so does a decision that never ends; probes that never stop
// keep it running.
TEST(Refresh, ASettledRefreshEndsAtOnceAndALookThatNeverEndsCostsThirtySeconds) {
    struct Case {
        const char* what;
        bool lookEnds, decisionEnds, probesDone;
        std::chrono::milliseconds endsBy;  // zero: still running at 31 s
    };
    for (const Case& k :
         {Case{"settled", true, true, true, 5500ms}, Case{"look never ends", false, true, true, 31s},
          Case{"decision never ends", true, false, true, 31s}, Case{"probes never stop", true, true, false, 0s}}) {
        SCOPED_TRACE(k.what);
        auto clock = std::make_shared<CheckedClock>();
        dispatch::ScopedClock scoped(clock);
        Counting c;
        c.probesDone = k.probesDone;
        RefreshStatus r;
        r.setHooks(c.hooks());
        const auto t0 = clock->now();
        r.StartRefresh();
        const auto look = r.AddLook();
        r.AddFound();  // a device found, its decision under way
        r.SettleWhenLooked();
        // Every half second of clock, the refresh checks before the clock moves on.
        auto run = [&](std::chrono::milliseconds until) {
            for (auto at = clock->now() - t0; at < until && r.RefreshList(); at += 500ms) {
                clock->advance(500ms);
                ASSERT_TRUE(clock->waitForCheck(r)) << "no check at " << (at + 500ms).count() << " ms";
            }
        };
        // The look is under way: the refresh waits for it.
        run(5s);
        EXPECT_TRUE(r.RefreshList());
        if (k.lookEnds) r.DoneLook(look);
        if (k.decisionEnds) r.FinshAddFound();
        r.DoneLook(look + 1);  // another refresh's look changes nothing
        run(k.endsBy == 0s ? 31s : k.endsBy);
        EXPECT_EQ(r.RefreshList(), k.endsBy == 0s);
        if (k.endsBy == 31s) {
            EXPECT_GE(clock->now() - t0, 30s) << "ended before its 30 s";
        }
        r.StopRefresh();
    }
}

TEST(Refresh, OnlyTheFirstStopOfAStartCounts) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    Counting c;
    RefreshStatus fresh;
    fresh.setHooks(c.hooks());
    fresh.StopRefresh();
    EXPECT_EQ(c.probesStopped.load(), 0);
    fresh.StartRefresh();
    fresh.StopRefresh();
    fresh.StopRefresh();
    EXPECT_EQ(c.stopped.load(), 1);
    EXPECT_EQ(c.probesStopped.load(), 1);
    EXPECT_FALSE(fresh.RefreshList());
    fresh.waitRefreshEnd();  // ended: returns at once
}

// The stop waits for Bonjour to stop on the device thread; the device thread
// meanwhile ends a look, which takes the refresh's lock: the stop must not
// hold that lock while it waits.
TEST(Refresh, AStopWaitsForTheDeviceThreadWithoutHoldingTheRefresh) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    RefreshStatus r;
    std::promise<void> stopping;
    std::shared_future<void> stopBegun = stopping.get_future().share();
    RefreshStatus::Hooks hooks;
    hooks.stopBonjour = [&] {
        stopping.set_value();
        imagecapture::onDeviceThread([] {});
    };
    r.setHooks(hooks);
    r.StartRefresh();
    const std::uint64_t generation = r.AddLook();
    ASSERT_TRUE(imagecapture::postToDeviceThread([&r, stopBegun, generation] {
        stopBegun.wait();
        r.DoneLook(generation);
    }));
    auto stopped = std::async(std::launch::async, [&r] { r.StopRefresh(); });
    if (stopped.wait_for(10s) != std::future_status::ready) {
        // The two threads wait for each other for good; the process cannot end normally.
        ADD_FAILURE() << "the stop held the refresh's lock while it waited for the device thread";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_FALSE(r.RefreshList());
}

TEST(Refresh, ASecondRefreshsWaitersSleepInsteadOfSpinning) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    Counting c;
    c.probesDone = false;
    RefreshStatus r;
    r.setHooks(c.hooks());
    r.StartRefresh();
    r.StopRefresh();  // sets the end signal
    r.StartRefresh();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        r.waitRefreshEnd();
        returned = true;
    });
    for (int s = 0; s < 5; ++s) {
        clock->waitUntilBlocked(1, 2s);
        clock->advance(1s);
    }
    clock->waitUntilBlocked(1, 2s);
    EXPECT_FALSE(returned.load());
    EXPECT_LE(r.waitPasses(), 7u);  // about one pass per second of clock, not thousands
    r.StopRefresh();
    waiter.join();
    EXPECT_TRUE(returned.load());
}

// The list grows a scanner at a time during a refresh: a reader of another
// process waits for the refresh's end (two objects stand for two processes,
// the lock being on the file, not on the object).
TEST(Refresh, AReaderWaitsForAnotherProcesssRefreshToEnd) {
    RefreshStatus other, mine;
    EXPECT_TRUE(mine.waitRefreshElsewhere(0s)) << "no refresh runs";
    other.StartRefresh();
    EXPECT_FALSE(mine.waitRefreshElsewhere(0s)) << "the other refresh holds the list";
    // A refresh started meanwhile runs as before, and its own reads do not wait.
    mine.StartRefresh();
    EXPECT_TRUE(mine.RefreshList());
    EXPECT_TRUE(mine.waitRefreshElsewhere(0s));
    mine.StopRefresh();
    std::atomic<bool> settled{false};
    std::thread reader([&] { settled = mine.waitRefreshElsewhere(RefreshStatus::kLongest); });
    other.StopRefresh();
    reader.join();
    EXPECT_TRUE(settled.load());
    // A refresh that ends with its object's end lets readers go too.
    {
        RefreshStatus gone;
        gone.StartRefresh();
        EXPECT_FALSE(mine.waitRefreshElsewhere(0s));
    }
    EXPECT_TRUE(mine.waitRefreshElsewhere(0s));
    EXPECT_FALSE(fs::exists(RefreshStatus::refreshLockPath())) << "nothing is left in the runtime folder";
}

// The waits for the refresh lock of another process are sleeps of the process
// clock: taking the lock gives up after its tries, and a reader ends at its
// bound, both without waiting in real time.
TEST(Refresh, WaitsForAnotherProcesssLockRunOnTheProcessClock) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const auto path = RefreshStatus::refreshLockPath();
    ASSERT_FALSE(path.empty());
    const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    RefreshStatus mine;
    std::future<bool> reader = std::async(std::launch::async, [&] { return mine.waitRefreshElsewhere(1s); });
    // The reader's pauses block on the manual clock; each is let go by hand.
    bool onClock = true;
    for (int step = 0; step < 200 && reader.wait_for(0s) != std::future_status::ready; ++step) {
        if (!clock->waitUntilBlocked(1, 2s)) {
            onClock = reader.wait_for(0s) == std::future_status::ready;  // it may just have ended
            break;
        }
        clock->advance(20ms);
    }
    EXPECT_TRUE(onClock) << "the reader sleeps on the process clock";
    if (reader.wait_for(2s) != std::future_status::ready) {
        ::close(held);  // lets a reader that waits in real time go
        reader.wait();
        FAIL() << "the reader did not end at its bound on the process clock";
    }
    EXPECT_FALSE(reader.get()) << "another refresh held the lock past the reader's bound";

    // A refresh that finds the lock taken tries again in steps of the clock,
    // then goes on without it.
    clock->clearSleeps();
    clock->setAutoAdvance(true);
    mine.StartRefresh();
    EXPECT_TRUE(mine.RefreshList());
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(sleeps, std::vector<dispatch::Duration>(sleeps.size(), dispatch::Duration(5ms)));
    EXPECT_GE(sleeps.size(), 10u);
    mine.StopRefresh();
    ::close(held);
}

TEST(Refresh, ARunningAgentIsStoppedForTheRefreshAndRestartedAfter) {
    StubAgent stub;
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kRefreshAgent, true));
    ASSERT_TRUE(agentUp());
    RefreshStatus r;
    r.StartRefresh();
    EXPECT_FALSE(loginitem::isRunning(kRefreshAgent));
    std::string marker;
    ASSERT_TRUE(foundation::readFile(RefreshStatus::agentMarkerPath(), marker, 64));
    EXPECT_EQ(marker, std::to_string(::getpid()));
    r.StopRefresh();
    EXPECT_TRUE(agentUp());
    EXPECT_FALSE(fs::exists(RefreshStatus::agentMarkerPath()));
    EXPECT_TRUE(loginitem::isEnabled(kRefreshAgent));
}

TEST(Refresh, AnAbsentAgentIsLeftAlone) {
    StubAgent stub;
    fs::remove(loginitem::autostartFile(kRefreshAgent));
    RefreshStatus r;
    r.StartRefresh();
    EXPECT_FALSE(fs::exists(RefreshStatus::agentMarkerPath()));
    r.StopRefresh();
    EXPECT_FALSE(loginitem::isRunning(kRefreshAgent));
    EXPECT_FALSE(fs::exists(loginitem::autostartFile(kRefreshAgent)));
}

TEST(Refresh, AMarkerLeftByADeadRefreshBringsTheAgentBack) {
    StubAgent stub;
    // A live refresh keeps its marker.
    ASSERT_TRUE(foundation::writeFileAtomically(RefreshStatus::agentMarkerPath(), std::to_string(::getppid())));
    EXPECT_FALSE(RefreshStatus::restoreAgentAfterFailedRefresh());
    EXPECT_TRUE(fs::exists(RefreshStatus::agentMarkerPath()));
    // One whose process is gone does not.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    ASSERT_TRUE(foundation::writeFileAtomically(RefreshStatus::agentMarkerPath(), std::to_string(gone)));
    EXPECT_TRUE(RefreshStatus::restoreAgentAfterFailedRefresh());
    EXPECT_TRUE(agentUp());
    EXPECT_FALSE(fs::exists(RefreshStatus::agentMarkerPath()));
    EXPECT_FALSE(RefreshStatus::restoreAgentAfterFailedRefresh());  // nothing left to restore
}

TEST(Refresh, StartingToBrowseBringsBackOnlyAnAgentWhoseRefreshDied) {
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    imagecapture::sim::Simulator::shared().load({});
    StubAgent stub;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Case {
        const char* what;
        pid_t markerPid;  // 0: no marker
        bool restored;
    };
    const Case cases[] = {
        {"no refresh was under way", 0, false},
        {"a refresh still running in another process", ::getppid(), false},
        {"a refresh whose process died", gone, true},
    };
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kRefreshAgent, false));
        ASSERT_TRUE(dispatch::waitFor([] { return !loginitem::isRunning(kRefreshAgent); }, 10s, 10ms));
        fs::remove(RefreshStatus::agentMarkerPath());
        if (c.markerPid != 0) {
            ASSERT_TRUE(foundation::writeFileAtomically(RefreshStatus::agentMarkerPath(), std::to_string(c.markerPid)));
        }
        browser.startBrowse();
        EXPECT_EQ(loginitem::isEnabled(kRefreshAgent), c.restored);
        if (c.restored) {
            EXPECT_TRUE(agentUp());
            EXPECT_FALSE(fs::exists(RefreshStatus::agentMarkerPath()));
        } else {
            EXPECT_FALSE(loginitem::isRunning(kRefreshAgent));
            EXPECT_EQ(fs::exists(RefreshStatus::agentMarkerPath()), c.markerPid != 0);
        }
        browser.stopBrowse();
    }
    imagecapture::shutdownDeviceThread();
}
