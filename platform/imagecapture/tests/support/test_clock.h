// A manual clock that knows, thread by thread, who waits on it and until when.
// With what the kernel says about each thread (asleep or runnable) a test can
// tell exactly when every thread of the system under test waits for time
// alone: a thread woken by a notification is runnable at once, before it has
// left its wait, so no wake-up in flight is mistaken for quiet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/clock.h"

namespace ictest {

// The kernel's id of the calling thread.
pid_t currentThreadId();

// A thread of this process as the kernel reports it.
struct ThreadInfo {
    pid_t tid = 0;
    std::string name;
    char state = '?';  // 'S' asleep, 'R' running or runnable, ...
};
std::vector<ThreadInfo> processThreads();

class TestClock final : public dispatch::Clock {
  public:
    // Its monotonic time starts at the real monotonic time of its making, its
    // wall time at 2024-01-01 00:00:00 UTC; both move only by advanceTo().
    TestClock();
    ~TestClock() override;
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    dispatch::SteadyTime now() const override;
    dispatch::WallTime wallNow() const override;
    void sleepUntil(dispatch::SteadyTime deadline) override;
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             dispatch::SteadyTime deadline) override;

    // Moves the clock to t (never back) and wakes every wait whose deadline it
    // reaches. Locks the mutex of each wait it ends, so it must not be called
    // holding a mutex that some thread waits with.
    void advanceTo(dispatch::SteadyTime t);
    void advance(dispatch::Duration d) { advanceTo(now() + d); }

    // One wait in progress.
    struct Wait {
        pid_t tid = 0;
        dispatch::SteadyTime deadline;
        bool leaving = false;  // its thread has returned from the wait and is on its way out
    };
    struct Waits {
        std::uint64_t changes = 0;  // waits begun and ended so far
        dispatch::SteadyTime now;
        std::vector<Wait> waits;
    };
    Waits waits() const;
    std::uint64_t changes() const;
    // The earliest deadline after now among the waits in progress (max when none).
    dispatch::SteadyTime nextDeadline() const;
    // Blocks in real time until a wait begins or ends after `seen` changes, or
    // until `limit` has passed.
    void awaitChange(std::uint64_t seen, std::chrono::microseconds limit) const;

  private:
    struct Waiter;
    mutable std::mutex m_;
    mutable std::condition_variable changed_;
    const dispatch::SteadyTime start_;
    const dispatch::WallTime wallStart_;
    dispatch::SteadyTime now_;
    std::list<Waiter*> waiters_;
    std::uint64_t changes_ = 0;
};

}  // namespace ictest
