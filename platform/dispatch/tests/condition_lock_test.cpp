// The condition lock: turns handed back and forth, try-lock, timed waits on the
// clock and waiters that give up when woken.
#include "dispatch/condition_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.h"

using namespace std::chrono_literals;

namespace dispatch {
namespace {

using testing::eventually;

TEST(ConditionLockTest, FeederAndConsumerTakeStrictTurns) {
    // The feeder writes a block only after the consumer has read the last one,
    // and the consumer never sees a block twice or a half-written one.
    ConditionLock lock(1);
    int block[2] = {0, 0};  // written and read only under the lock
    std::vector<int> seen;
    constexpr int kBlocks = 2000;
    std::thread consumer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            // Condition 1 means the block may be written and 0 that it may be read. The lock
            // starts at 1, so the feeder goes first.
            lock.lockWhenCondition(0);
            // A half-written block is recorded as -1, which matches none of the expected values 1
            // to 2000.
            seen.push_back(block[0] == block[1] ? block[0] : -1);
            lock.unlockWithCondition(1);
        }
    });
    for (int i = 1; i <= kBlocks; ++i) {
        lock.lockWhenCondition(1);
        block[0] = i;
        block[1] = i;
        lock.unlockWithCondition(0);
    }
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[i], i + 1);
    // Left by the consumer's last unlock.
    EXPECT_EQ(lock.condition(), 1);
}

TEST(ConditionLockTest, TryLockAndLockIgnoreTheConditionButNotTheHolder) {
    ConditionLock lock(7);
    EXPECT_TRUE(lock.tryLock());
    // Refused even to the thread that already holds the lock.
    EXPECT_FALSE(lock.tryLock());
    std::atomic<bool> taken{false};
    std::thread other([&] {
        // Takes the lock at whatever condition it has, but only after the holder lets go.
        lock.lock();
        taken = true;
        lock.unlock();
    });
    EXPECT_FALSE(taken);
    lock.unlockWithCondition(3);
    other.join();
    EXPECT_TRUE(taken);
    // The plain unlock() in the other thread kept the condition set by unlockWithCondition(3).
    EXPECT_EQ(lock.condition(), 3);
    // Free, but at another condition: a condition wait does not take it.
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    // A deadline of now() has already been reached, so the call tests the condition once and does
    // not wait.
    EXPECT_FALSE(lock.lockWhenCondition(4, now()));
    EXPECT_TRUE(lock.lockWhenCondition(3, now()));
    lock.unlock();
    EXPECT_EQ(lock.condition(), 3);
}

TEST(ConditionLockTest, TimedWaitEndsWhenTheClockPassesTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    ConditionLock lock(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = lock.lockWhenCondition(1, now() + 180s) ? 1 : 0; });
    // The waiter works out its deadline from now(), so it must be blocked before the clock moves.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    clock->advance(179s);
    // After 179 of the 180 s the waiter must still be blocked, with its result unset.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(result, -1);
    clock->advance(1s);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(lock.tryLock()) << "a timed-out wait kept the lock";
}

TEST(ConditionLockTest, TurnBeforeTheDeadlineTakesTheLockWithoutTheClockMoving) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    const SteadyTime t0 = now();
    ConditionLock lock(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = lock.lockWhenCondition(1, now() + 1s) ? 1 : 0;
        // Moving on to condition 2 shows that the waiter really held the lock when its wait
        // succeeded.
        if (result == 1) lock.unlockWithCondition(2);
    });
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    lock.lock();
    lock.unlockWithCondition(1);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(lock.condition(), 2);
    EXPECT_EQ(now(), t0);
}

TEST(ConditionLockTest, WaiterGivesUpWhenWokenAfterItsPartnerHasGone) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    ConditionLock lock(1);
    std::atomic<bool> partnerGone{false};
    std::atomic<int> result{-1};
    std::thread waiter(
        [&] { result = lock.lockWhenCondition(0, SteadyTime::max(), [&] { return partnerGone.load(); }) ? 1 : 0; });
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    // Set before wakeAll(), because the woken waiter tests it to decide whether to give up.
    partnerGone = true;
    lock.wakeAll();
    waiter.join();
    // Condition 0 never came and the deadline is unreachable, so giving up was the only way out.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(lock.tryLock());
    // Leaves the lock free at condition 1, the very one asked for next: giving up wins even over a
    // condition that already holds.
    lock.unlock();
    // Already gone before the wait: no wait at all.
    EXPECT_FALSE(lock.lockWhenCondition(1, SteadyTime::max(), [] { return true; }));
}

TEST(ConditionLockTest, UntimedWaitIsReleasedByTheOtherSide) {
    ConditionLock lock(0);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lockWhenCondition(5);
        taken = true;
        lock.unlock();
    });
    lock.lock();
    // Condition 4 is not the one awaited, so the waiter must stay out.
    lock.unlockWithCondition(4);
    EXPECT_FALSE(taken);
    lock.lock();
    lock.unlockWithCondition(5);
    // The waiter takes the lock on its own thread some time after the unlock, hence the polling.
    EXPECT_TRUE(eventually([&] { return taken.load(); }));
    waiter.join();
}

}  // namespace
}  // namespace dispatch
