// The engine tests' clock: time moves only while every participant waits on
// it, and then exactly to the deadlines that are due.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "orbtest/sim_clock.h"

namespace orbtest {
namespace {

using namespace std::chrono_literals;

TEST(SimClockTest, TimeStandsStillWhileAParticipantWorks) {
    std::atomic<int> participants{1};
    auto clock = std::make_shared<SimClock>([&] { return participants.load(); });
    dispatch::ScopedClock scoped(clock);
    std::atomic<bool> working{true};
    std::atomic<bool> observerDone{false};
    dispatch::Duration participantWoke{};
    std::thread participant([&] {
        while (working.load()) std::this_thread::yield();  // busy, not waiting on the clock
        dispatch::sleepFor(5s);
        participantWoke = clock->elapsed();
        participants = 0;
    });
    std::thread observer([&] {
        SimClock::Observer mark;
        dispatch::sleepFor(1s);
        observerDone = true;
    });
    // Whatever real time passes meanwhile, the observer's second does not.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    EXPECT_FALSE(observerDone.load());
    EXPECT_EQ(clock->elapsed(), dispatch::Duration::zero());
    working = false;
    participant.join();
    observer.join();
    EXPECT_TRUE(observerDone.load());
    EXPECT_EQ(participantWoke, 5s);
}

TEST(SimClockTest, WaitsEndExactlyAtTheirDeadlines) {
    auto clock = std::make_shared<SimClock>([] { return 0; });
    dispatch::ScopedClock scoped(clock);
    SimClock::Observer mark;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(dispatch::waitUntil(cv, lock, dispatch::now() + 3s), std::cv_status::timeout);
    EXPECT_EQ(clock->elapsed(), 3s);
    lock.unlock();
    dispatch::sleepFor(2500ms);
    EXPECT_EQ(clock->elapsed(), 5500ms);
}

}  // namespace
}  // namespace orbtest
