// Timers on run loops and queues, under the manual clock.
#include "dispatch/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "support.h"

using namespace std::chrono_literals;

namespace dispatch {
namespace {

using testing::eventually;

// Gives each test a manual clock, installed for as long as the test lives, and a loop thread to
// fire timers on. Tests advance the clock and then call settle() before they read what a callback
// wrote. The member order matters: clock must exist before scoped installs it, and loopThread
// comes last so that it starts under the manual clock and is gone before scoped is destroyed.
class TimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scoped{clock};
    SteadyTime t0 = clock->now();
    RunLoopThread loopThread{"timers-test"};

    // Lets the loop thread finish what the last advance made due: a sync task
    // runs only after the timers due before it was posted.
    void settle() {
        loopThread.sync([] {});
    }
};

TEST_F(TimerTest, FiresOnALoopAtItsDeadline) {
    std::vector<Duration> firedAt;  // loop thread only
    Timer t = after(5s, loopThread.loop(), [&] { firedAt.push_back(now() - t0); });
    EXPECT_TRUE(t.isActive());
    clock->advance(4999ms);
    settle();
    EXPECT_TRUE(firedAt.empty());
    clock->advance(1ms);
    settle();
    EXPECT_EQ(firedAt, std::vector<Duration>{5s});
    EXPECT_FALSE(t.isActive());
    // Long past the deadline, to show that a one-shot timer does not fire again.
    clock->advance(1h);
    settle();
    EXPECT_EQ(firedAt.size(), 1u);
}

TEST_F(TimerTest, FiresOnQueuesAtItsDeadline) {
    const std::shared_ptr<TaskTarget> targets[] = {globalQueue(Priority::Low), SerialQueue::create("timed")};
    for (const auto& target : targets) {
        std::promise<std::pair<Duration, bool>> fired;
        // Taken anew for each target, as the clock has already moved 2 s when the second one has
        // its turn.
        const SteadyTime start = now();
        Timer t = after(2s, target, [&] { fired.set_value({now() - start, target->isCurrent()}); });
        std::future<std::pair<Duration, bool>> f = fired.get_future();
        clock->advance(1999ms);
        // Nothing can fire before the deadline: the clock is not there yet.
        EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
        clock->advance(1ms);
        // Blocks until the callback has run. The clock stands still meanwhile, so the time it
        // measured is exactly 2 s however late its thread was scheduled.
        const auto [at, onTarget] = f.get();
        EXPECT_EQ(at, 2s);
        EXPECT_TRUE(onTarget);
    }
}

TEST_F(TimerTest, DueTimersFireInDeadlineThenCreationOrder) {
    std::vector<int> order;  // loop thread only
    const auto loop = loopThread.loop();
    // The returned handles are dropped at once, yet all five timers must fire: destroying a Timer
    // does not cancel it.
    after(3s, loop, [&] { order.push_back(3); });
    after(1s, loop, [&] { order.push_back(1); });
    after(2s, loop, [&] { order.push_back(20); });
    after(2s, loop, [&] { order.push_back(21); });
    after(0s, loop, [&] { order.push_back(0); });
    settle();
    EXPECT_EQ(order, std::vector<int>{0});
    // One jump makes the remaining four due together, so their order comes from the timers and not
    // from separate advances. 20 and 21 share a deadline and keep the order they were made in.
    clock->advance(10s);
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 20, 21, 3}));
}

TEST_F(TimerTest, RepeatsWithoutMakingUpMissedTicks) {
    std::vector<Duration> ticks;  // loop thread only
    Timer t = every(1s, loopThread.loop(), [&] { ticks.push_back(now() - t0); });
    for (int i = 0; i < 3; ++i) {
        clock->advance(1s);
        // Each tick must run before the clock moves again, or it would count as missed.
        settle();
    }
    EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s}));
    // From 3 s to 6.5 s: the late ticks are merged into a single call, which sees 6500 ms.
    clock->advance(3500ms);  // ticks at 4, 5 and 6 s were missed
    settle();
    EXPECT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks.back(), 6500ms);
    clock->advance(499ms);
    settle();
    EXPECT_EQ(ticks.size(), 4u);
    clock->advance(1ms);  // the next tick is on the old beat, at 7 s
    settle();
    EXPECT_EQ(ticks.back(), 7s);
    EXPECT_TRUE(t.isActive());
    EXPECT_THROW(every(0s, loopThread.loop(), [] {}), std::invalid_argument);
}

TEST_F(TimerTest, CancelledTimersStayCancelled) {
    struct Case {
        const char* name;
        std::shared_ptr<TaskTarget> target;
    };
    const Case cases[] = {
        {"run loop", loopThread.loop()},
        {"serial queue", SerialQueue::create("cancel")},
        {"global queue", globalQueue()},
    };
    for (const Case& c : cases) {
        std::atomic<int> calls{0};
        Timer once = after(1s, c.target, [&] { ++calls; });
        Timer repeating = every(1s, c.target, [&] { ++calls; });
        once.cancel();
        repeating.cancel();
        // Cancelling twice must do no harm.
        repeating.cancel();
        EXPECT_FALSE(once.isActive()) << c.name;
        EXPECT_FALSE(repeating.isActive()) << c.name;
        clock->advance(5s);
        // A timer that did fire proves the ones above had their chance.
        std::promise<void> probe;
        after(0s, c.target, [&] { probe.set_value(); });
        probe.get_future().wait();
        // The loop and the serial queue run their tasks in order, so this returns only after
        // callbacks queued there earlier have finished.
        c.target->sync([] {});
        settle();
        EXPECT_EQ(calls, 0) << c.name;
    }
}

TEST_F(TimerTest, CancelFromInsideTheCallback) {
    for (const std::shared_ptr<TaskTarget>& target :
         {std::shared_ptr<TaskTarget>(loopThread.loop()), std::shared_ptr<TaskTarget>(SerialQueue::create("self"))}) {
        std::atomic<int> calls{0};
        // Shared, because the callback has to reach a Timer that every() returns only after the
        // callback was built. The callback's copy of the pointer sees the value assigned
        // afterwards.
        auto handle = std::make_shared<Timer>();
        *handle = every(1s, target, [&calls, handle] {
            if (++calls == 2) handle->cancel();
        });
        for (int i = 0; i < 5; ++i) {
            clock->advance(1s);
            // The first two ticks are awaited so that the next advance does not merge them. After
            // the cancel there is nothing to wait for, and three more advances must leave calls at
            // 2.
            if (i < 2) {
                ASSERT_TRUE(eventually([&] { return calls == i + 1; }));
            }
        }
        settle();
        target->sync([] {});
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(handle->isActive());
    }
}

// A callback that holds its own timer's handle must not keep itself alive
// once the timer is over.
TEST_F(TimerTest, EndedTimersReleaseTheirCallback) {
    // Stands for what a callback owns. Both callbacks hold a copy, so watch expires only when both
    // have been destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto handle = std::make_shared<Timer>();
    *handle = every(1s, loopThread.loop(), [handle, token] { handle->cancel(); });
    auto oneShot = std::make_shared<Timer>();
    *oneShot = after(1s, loopThread.loop(), [oneShot, token] {});
    token.reset();
    // From here on each handle is held only by the callback of its own timer, a cycle that has to
    // be broken when the timer ends.
    handle.reset();
    oneShot.reset();
    EXPECT_FALSE(watch.expired());
    // Ends both timers: the repeating one cancels itself, the one-shot is over once it has fired.
    clock->advance(1s);
    settle();
    EXPECT_TRUE(watch.expired());
}

TEST_F(TimerTest, AStoppedLoopRunsNoTimers) {
    std::atomic<int> calls{0};
    Timer pending = after(1s, loopThread.loop(), [&] { ++calls; });
    loopThread.stop();
    EXPECT_FALSE(pending.isActive());
    // Making a timer on a stopped loop does not throw; the handle is simply inactive from the
    // start.
    Timer late = after(1s, loopThread.loop(), [&] { ++calls; });
    EXPECT_FALSE(late.isActive());
    clock->advance(2s);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace dispatch
