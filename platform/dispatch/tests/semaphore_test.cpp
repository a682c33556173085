// Counting semaphores with time-outs on the clock.
#include "dispatch/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.h"

using namespace std::chrono_literals;

namespace dispatch {
namespace {

using testing::eventually;

TEST(SemaphoreTest, CountsSignalsAndTakes) {
    Semaphore s(2);
    EXPECT_TRUE(s.tryWait());
    // A zero time-out still takes a count that is there and fails at once otherwise: the value
    // goes from 2 to 1 to 0, then both forms are refused.
    EXPECT_TRUE(s.waitFor(0s));
    EXPECT_FALSE(s.tryWait());
    EXPECT_FALSE(s.waitFor(0s));
    s.signal();
    s.signal();
    EXPECT_EQ(s.value(), 2);
    s.wait();
    EXPECT_EQ(s.value(), 1);
}

TEST(SemaphoreTest, TimesOutWhenTheClockPassesTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    Semaphore s;
    const SteadyTime t0 = now();
    std::atomic<bool> result{true};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        result = s.waitFor(2s);
        returned = true;
    });
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    // One millisecond short of the deadline. The waiter may wake to look at the clock but must
    // block again, which is awaited before returned is read.
    clock->advance(1999ms);
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_FALSE(returned);
    clock->advance(1ms);
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(now() - t0, 2s);
    EXPECT_EQ(s.value(), 0) << "a timed-out wait took a count";
}

TEST(SemaphoreTest, EachSignalReleasesOneWaiterWithoutTheClockMoving) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    const SteadyTime t0 = now();
    Semaphore s;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (s.waitFor(1h)) ++taken;
        });
    }
    ASSERT_TRUE(clock->waitUntilBlocked(4));
    s.signal();
    s.signal();
    s.signal();
    ASSERT_TRUE(eventually([&] { return taken == 3; }));
    // Three signals for four waiters: the one left must still be blocked, with the clock where it
    // was.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(now(), t0);
    // Brings the last waiter to its deadline, without which the join would hang; it gives up
    // without adding to taken.
    clock->advance(1h);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(s.value(), 0);
}

}  // namespace
}  // namespace dispatch
