// Run loops, run-loop threads, the main loop and waitFor.
#include "dispatch/runloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dispatch/semaphore.h"
#include "support.h"

using namespace std::chrono_literals;

namespace dispatch {
namespace {

using testing::eventually;

TEST(RunLoopSyncTest, ReturnsResultRethrowsAndRunsInlineOnItsOwnThread) {
    RunLoopThread t("sync");
    EXPECT_EQ(t.sync([] { return 42; }), 42);
    EXPECT_EQ(t.sync([] { return std::string("text"); }), "text");

    // A try block instead of EXPECT_THROW, so that the text can be checked too: the exception must
    // reach the caller with the message it was thrown with on the loop thread.
    try {
        t.sync([]() -> int { throw std::runtime_error("task failed"); });
        ADD_FAILURE() << "sync did not rethrow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }

    const std::thread::id loopThread = t.sync([] { return std::this_thread::get_id(); });
    EXPECT_NE(loopThread, std::this_thread::get_id());
    // On the loop's own thread sync runs at once, even with tasks queued ahead.
    std::vector<int> order;
    t.sync([&] {
        // Queued first but must run second: the outer task still occupies the loop thread, so this
        // one cannot start until it returns, while the nested sync pushes its 1 at once. Were the
        // nested sync queued behind it, order would be {2, 1}.
        t.post([&] { order.push_back(2); });
        EXPECT_TRUE(t.loop()->isCurrent());
        const std::thread::id inner = t.sync([&] {
            order.push_back(1);
            return std::this_thread::get_id();
        });
        EXPECT_EQ(inner, loopThread);
    });
    // The posted task is still waiting when the outer sync returns. This empty sync is queued
    // behind it, so once it is back, order is complete and can be read here without a lock.
    t.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(t.loop()->isCurrent());
}

TEST(RunLoopSyncTest, PostedTasksRunInOrderOnTheLoopThread) {
    RunLoopThread t("order");
    std::vector<int> seen;  // touched only on the loop thread until the final sync
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            // Each value carries its producer and position: task 137 of producer 2 pushes 2137,
            // which the check below splits into 2137 / 1000 = 2 and 2137 % 1000 = 137. A refused
            // post ends this producer early, since ASSERT_TRUE returns from the lambda.
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(t.post([&seen, p, i] { seen.push_back(p * 1000 + i); }));
        });
    }
    // Joining first puts all 600 posts ahead of the sync, so its return means that every task has
    // run.
    for (auto& p : producers) p.join();
    t.sync([] {});
    ASSERT_EQ(seen.size(), 600u);
    // Only the order within one producer is fixed; tasks of different producers may interleave
    // freely. Starting at -1 lets index 0 pass the greater-than check.
    int last[3] = {-1, -1, -1};
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]) << "task of producer " << v / 1000 << " ran out of order";
        last[v / 1000] = v % 1000;
    }
}

// A loop that waits in sync has to run tasks sent to it meanwhile. In the chain, a waits for b
// while b's task needs a again; the innermost call returns 1 and the three around it add 1 each,
// which gives 4.
TEST(RunLoopSyncTest, TwoLoopsSyncingIntoEachOtherDoNotDeadlock) {
    RunLoopThread a("a");
    RunLoopThread b("b");
    // A chain a -> b -> a -> b.
    EXPECT_EQ(
        a.sync([&] { return b.sync([&] { return a.sync([&] { return b.sync([] { return 1; }) + 1; }) + 1; }) + 1; }),
        4);

    // Both at once: each loop's task waits for the other loop, which must keep
    // turning while it waits itself.
    for (int round = 0; round < 50; ++round) {
        // The tasks hold references to these promises, so both get() calls below must come back
        // before the round ends. Fifty rounds give the two syncs many chances to cross.
        std::promise<int> fromA;
        std::promise<int> fromB;
        a.post([&] { fromA.set_value(b.sync([] { return 10; })); });
        b.post([&] { fromB.set_value(a.sync([] { return 20; })); });
        EXPECT_EQ(fromA.get_future().get(), 10);
        EXPECT_EQ(fromB.get_future().get(), 20);
    }
}

TEST(RunLoopStopTest, AfterStopPostsAreDroppedAndSyncThrows) {
    RunLoopThread t("stop");
    Semaphore release;
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> lateRan{false};
    // Holds the loop thread, so that the stop arrives with one task running and another queued
    // behind it.
    t.post([&] { release.wait(); });
    t.post([&] { queuedRan = true; });
    // On a thread of its own, so that a stop() that waits for the loop thread cannot keep this one
    // from reaching release.signal().
    std::thread stopper([&] { t.stop(); });
    // The loop must count as stopped while its first task still blocks. The refusals below are
    // therefore tested during the stop, and the last one after it.
    ASSERT_TRUE(eventually([&] { return t.loop()->isStopped(); }));
    EXPECT_FALSE(t.post([&] { lateRan = true; }));
    EXPECT_THROW(t.sync([] {}), StoppedError);
    release.signal();
    stopper.join();
    EXPECT_TRUE(queuedRan) << "a task posted before the stop was lost";
    EXPECT_FALSE(lateRan);
    EXPECT_THROW(t.sync([] { return 1; }), StoppedError);
}

TEST(RunLoopStopTest, SyncQueuedOnALoopWhoseThreadEndsThrows) {
    std::promise<std::shared_ptr<RunLoop>> made;
    Semaphore leave;
    std::thread owner([&] {
        made.set_value(RunLoop::forCurrentThread());
        leave.wait();  // ends without ever turning its loop
    });
    std::shared_ptr<RunLoop> loop = made.get_future().get();
    // sync blocks until the loop ends, so it needs another thread; the future keeps its exception
    // for waiting.get() to rethrow.
    auto waiting = std::async(std::launch::async, [&] { loop->sync([] {}); });
    // The task has to be in the queue before the owner may leave. Otherwise the sync could find a
    // loop that is already stopped, which is a different case from being stranded on one.
    ASSERT_TRUE(eventually([&] { return loop->pendingCount() == 1; }));
    leave.signal();
    owner.join();
    EXPECT_THROW(waiting.get(), StoppedError);
    EXPECT_TRUE(loop->isStopped());
    EXPECT_FALSE(loop->post([] {}));
}

TEST(RunLoopTurnTest, TurningIsOnlyForTheOwnThread) {
    RunLoopThread t("owner");
    EXPECT_THROW(t.loop()->run(), std::logic_error);
    EXPECT_THROW(t.loop()->runFor(1ms), std::logic_error);
    EXPECT_THROW(t.loop()->performPending(), std::logic_error);
    // Needs a thread without a loop, so it must come before the first forCurrentThread() on this
    // thread: current() only looks, while forCurrentThread() makes the loop that both return from
    // then on.
    EXPECT_EQ(RunLoop::current(), nullptr);
    std::shared_ptr<RunLoop> own = RunLoop::forCurrentThread();
    EXPECT_EQ(RunLoop::current(), own);
    EXPECT_EQ(RunLoop::forCurrentThread(), own);
    EXPECT_EQ(t.sync([] { return RunLoop::current(); }), t.loop());
}

TEST(RunLoopTurnTest, TurningIsReentrantAndQuitEndsTheInnermostRun) {
    std::shared_ptr<RunLoop> loop = RunLoop::forCurrentThread();
    std::vector<std::string> log;
    loop->post([&] {
        log.push_back("outer");
        // Posted from inside a running task, so it runs only when something turns the loop again,
        // here the nested run() below.
        loop->post([&] {
            log.push_back("inner");
            loop->quit();
        });
        loop->run();  // returns at the inner quit
        log.push_back("outer again");
        // The inner quit was used up by the nested run(); without this second one the outer run()
        // would go on waiting.
        loop->quit();
    });
    loop->run();
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner", "outer again"}));

    // A quit asked for before run() starts is not lost.
    loop->quit();
    // Nothing is queued, so only the remembered quit lets this return.
    loop->run();
}

TEST(RunLoopTurnTest, PerformPendingRunsWhatIsQueuedWithoutBlocking) {
    std::shared_ptr<RunLoop> loop = RunLoop::forCurrentThread();
    std::vector<int> log;
    loop->post([&] {
        log.push_back(1);
        loop->post([&] { log.push_back(3); });  // queued during the pass: next pass
    });
    // In the queue before the pass starts, so it runs in the first pass, ahead of the 3 that the
    // first task posts.
    loop->post([&] { log.push_back(2); });
    EXPECT_EQ(loop->performPending(), std::nullopt);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    loop->performPending();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(loop->pendingCount(), 0u);
}

// An exception leaving a posted task is reported and the loop keeps running.
TEST(RunLoopTurnTest, AThrowingPostedTaskDoesNotEndTheLoop) {
    RunLoopThread t("throws");
    ::testing::internal::CaptureStderr();
    t.post([] { throw std::runtime_error("posted failure"); });
    // Queued behind the throwing task, so its answer shows that the loop went on, and that the
    // failure was dealt with before the capture of stderr ends.
    EXPECT_EQ(t.sync([] { return 5; }), 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("posted failure"), std::string::npos) << err;
}

// ---------------------------------------------------------------- waitFor

TEST(WaitForTest, UnderAScaledClockALongWaitEndsByTimeOut) {
    // 120 s of the clock pass in 240 ms; the overshoot allowed (60 s of the
    // clock, 120 ms) leaves room for a loaded machine's scheduling delays.
    ScopedClock scoped(std::make_shared<ScaledClock>(500.0));
    for (bool ownLoop : {false, true}) {
        std::thread t([ownLoop] {
            // Both cases get a fresh thread, because a loop once made stays with its thread and
            // would turn the case without a loop into the other one.
            if (ownLoop) RunLoop::forCurrentThread();
            const SteadyTime t0 = now();
            EXPECT_FALSE(waitFor([] { return false; }, 120s));
            const Duration waited = now() - t0;
            EXPECT_GE(waited, 120s);
            EXPECT_LT(waited, 120s + 60s) << "the wait overshot by far";
        });
        t.join();
    }
}

TEST(WaitForTest, PollsByTheClockAndTurnsOnlyTheCallersLoop) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    RunLoopThread other("other");
    Semaphore hold;
    std::promise<void> holding;
    other.post([&] {
        holding.set_value();
        hold.wait();  // not on the clock
    });
    // Makes sure the other loop is inside its blocking task, so that the next post can only stay
    // queued.
    holding.get_future().wait();
    std::atomic<bool> otherRan{false};
    other.post([&] { otherRan = true; });

    std::atomic<bool> ownRan{false};
    std::atomic<int> polls{0};
    std::promise<std::shared_ptr<RunLoop>> made;
    std::promise<Duration> waited;
    std::thread waiter([&] {
        made.set_value(RunLoop::forCurrentThread());
        const SteadyTime t0 = now();
        const bool ok = waitFor(
            [&] {
                ++polls;
                return ownRan.load();
            },
            10s);
        EXPECT_TRUE(ok);
        waited.set_value(now() - t0);
    });
    std::shared_ptr<RunLoop> own = made.get_future().get();
    // The waiter has polled once and now sleeps on the clock. Time stands still until advance(),
    // so the count of 1 cannot change on its own.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(polls, 1);
    own->post([&] { ownRan = true; });  // runs while the waiter turns its loop
    ASSERT_TRUE(eventually([&] { return ownRan.load(); }));
    EXPECT_EQ(polls, 1) << "polled before the step had passed";
    // Running the task woke the waiter, so it must be blocked on the clock again before time
    // moves.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    // One polling step: the second poll sees ownRan, so the wait ends at exactly 50 ms with polls
    // at 2, long before its 10 s limit.
    clock->advance(50ms);
    waiter.join();
    EXPECT_EQ(waited.get_future().get(), 50ms);
    EXPECT_EQ(polls, 2);
    EXPECT_FALSE(otherRan) << "the other thread's task ran while it was blocked";
    hold.signal();
    // Queued behind the task that sets otherRan, so that task has run by the time this returns.
    other.sync([] {});
    EXPECT_TRUE(otherRan);
}

// ---------------------------------------------------------------- main loop

TEST(MainLoopTest, RunMainRunsTasksPostedBeforeAndWhileItRuns) {
    std::vector<std::string> log;
    // Queued before the worker exists, so it comes ahead of the worker's sync in the log.
    mainLoop()->post([&] { log.push_back("before"); });
    std::thread worker([&] {
        EXPECT_EQ(mainLoop()->sync([&] {
            log.push_back("sync");
            return mainLoop()->isCurrent();
        }),
                  true);
        // Reached only after the sync has its result, so runMain() cannot end before "sync" is
        // logged.
        stopMain();
    });
    runMain();
    worker.join();
    EXPECT_EQ(log, (std::vector<std::string>{"before", "sync"}));
    // The thread keeps the main loop as its own after runMain() has returned, and a second thread
    // is refused it.
    EXPECT_EQ(RunLoop::current(), mainLoop());

    std::thread second([] { EXPECT_THROW(runMain(), std::logic_error); });
    second.join();
}

TEST(MainLoopTest, AThreadWithItsOwnLoopCannotBecomeMain) {
    std::thread t([] {
        RunLoop::forCurrentThread();
        EXPECT_THROW(runMain(), std::logic_error);
    });
    t.join();
}

// A toolkit driving the main loop: woken on new work, it calls performPending.
class FakeDriver : public MainDriver {
  public:
    void wake() override {
        std::lock_guard<std::mutex> g(m);
        // A count rather than a flag: run() compares it with the value it last saw, so nobody has
        // to reset it.
        ++wakes;
        cv.notify_all();
    }
    void run() override {
        std::unique_lock<std::mutex> lk(m);
        ranOn = std::this_thread::get_id();
        while (!quitting) {
            // Tasks run without the lock, because wake() and quit() take it and may be called
            // during the pass.
            lk.unlock();
            mainLoop()->performPending();
            lk.lock();
            // Read after the pass, so a wake that came during it does not end the wait. Work it
            // announced that is still queued is caught by the pendingCount() test instead.
            const int seen = wakes;
            cv.wait(lk, [&] { return quitting || wakes != seen || mainLoop()->pendingCount() > 0; });
        }
    }
    void quit() override {
        std::lock_guard<std::mutex> g(m);
        quitting = true;
        cv.notify_all();
    }
    // Guards wakes, quitting and ranOn while the driver runs; the test reads them without it once
    // runMain() is back and the worker is joined.
    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
    bool quitting = false;
    std::thread::id ranOn;
};

TEST(MainLoopTest, ADriverIsWokenAndRunsTheMainLoop) {
    auto driver = std::make_shared<FakeDriver>();
    setMainDriver(driver);
    std::thread worker([] {
        EXPECT_EQ(mainLoop()->sync([] { return 3; }), 3);
        stopMain();
    });
    runMain();
    worker.join();
    // Detaches the driver from the main loop, which outlives this test; the local pointer keeps
    // the object for the checks below.
    setMainDriver(nullptr);
    EXPECT_EQ(driver->ranOn, std::this_thread::get_id());
    EXPECT_GE(driver->wakes, 1);
}

}  // namespace
}  // namespace dispatch
