// A clock for tests of threaded code: time moves by itself, but only when every
// thread of the system under test waits on the clock. It then moves to the
// earliest deadline among the waits (by 50 ms at most) and wakes those due.
// Minutes of bounds and delays pass in milliseconds, and no bound passes while
// a thread still works. The clock cannot see notifications, so a waiter counts
// as waiting only while the kernel has it asleep and nobody holds its mutex;
// should it move nevertheless, it moves by one step of at most 50 ms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "dispatch/clock.h"

namespace orbtest {

class SimClock final : public dispatch::Clock {
  public:
    // participants() counts the threads of the system under test that exist
    // now; it must not lock (it is read under the clock's own lock). Threads
    // not counted there (the test's own) are observers: their waits let time
    // move once no participant runs.
    explicit SimClock(std::function<int()> participants);
    ~SimClock() override;
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    dispatch::SteadyTime now() const override;
    dispatch::WallTime wallNow() const override;
    void sleepUntil(dispatch::SteadyTime deadline) override;
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             dispatch::SteadyTime deadline) override;

    // Clock time since the clock was made.
    dispatch::Duration elapsed() const;

    // Marks the calling thread as an observer for the life of the guard.
    class Observer {
      public:
        Observer();
        ~Observer();
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;

      private:
        bool previous_;
    };

  private:
    struct Waiter;
    void drive();
    bool quiescentLocked();
    void registerLocked(Waiter& w);
    void unregisterLocked(Waiter& w);

    std::function<int()> participants_;
    mutable std::mutex m_;
    std::condition_variable changed_;  // wakes the driver and the sleepers
    dispatch::SteadyTime start_;
    dispatch::SteadyTime now_;
    dispatch::WallTime wall_;
    std::list<Waiter*> waiters_;
    int participantsWaiting_ = 0;
    int observersWaiting_ = 0;
    std::uint64_t generation_ = 0;  // counts registrations and wake-ups
    bool stop_ = false;
    std::thread driver_;
};

}  // namespace orbtest
