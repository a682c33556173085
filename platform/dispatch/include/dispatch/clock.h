// The one clock of the process. Every wait, time-out, sleep and time stamp in
// the system reads it, so that tests can run minutes of behaviour in
// milliseconds with a ManualClock or a ScaledClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/export.h"

namespace dispatch {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;  // monotonic
using WallTime = std::chrono::system_clock::time_point;    // calendar time

class DISPATCH_EXPORT Clock {
  public:
    virtual ~Clock();
    virtual SteadyTime now() const = 0;
    virtual WallTime wallNow() const = 0;
    // Returns once the clock has reached the deadline.
    virtual void sleepUntil(SteadyTime deadline) = 0;
    // Waits on cv (lock held by the caller) until notified or until the clock
    // passes the deadline; spurious wake-ups are allowed, as with
    // std::condition_variable. Returns std::cv_status::timeout once the clock
    // has passed the deadline.
    virtual std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                     SteadyTime deadline) = 0;
};

// The real clock.
class DISPATCH_EXPORT RealClock final : public Clock {
  public:
    SteadyTime now() const override;
    WallTime wallNow() const override;
    void sleepUntil(SteadyTime deadline) override;
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline) override;
};

// A clock that runs `factor` times faster than real time (factor > 0).
class DISPATCH_EXPORT ScaledClock final : public Clock {
  public:
    explicit ScaledClock(double factor);
    double factor() const { return factor_; }
    SteadyTime now() const override;
    WallTime wallNow() const override;
    void sleepUntil(SteadyTime deadline) override;
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline) override;

  private:
    double factor_;
    SteadyTime realStart_;
    SteadyTime start_;
    WallTime wallStart_;
};

// A clock that moves only when a test advances it. Advancing wakes every sleeper,
// wait and timer whose deadline it passes. Sleeps are recorded.
// Its monotonic time starts at the real monotonic time of its construction (so
// deadlines taken on another clock stay roughly meaningful when clocks are
// swapped); its wall time starts at 2024-01-01 00:00:00 UTC.
// advance() locks the mutex of each wait it ends before notifying it, so it must
// not be called while holding a mutex that a thread waits with on this clock.
class DISPATCH_EXPORT ManualClock final : public Clock {
  public:
    ManualClock();
    ~ManualClock() override;
    SteadyTime now() const override;
    WallTime wallNow() const override;
    void sleepUntil(SteadyTime deadline) override;
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline) override;

    // Moves the clock forward (monotonic and wall time alike).
    void advance(Duration d);
    void setWallTime(WallTime t);
    // Durations of every sleep made on this clock, in order.
    std::vector<Duration> sleeps() const;
    void clearSleeps();
    // Number of threads currently blocked in sleepUntil or waitUntil on this clock.
    int blockedCount() const;
    // When on, a sleep advances the clock itself to its deadline instead of
    // blocking (for single-threaded code that only sleeps).
    void setAutoAdvance(bool on);
    // Blocks the calling thread, in real time and at most `realLimit`, until at
    // least n threads are blocked on this clock; returns whether they are. Lets a
    // test advance the clock only once the thread it drives is waiting.
    bool waitUntilBlocked(int n, std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's clock: RealClock, or ScaledClock(f) when ORBELLINA_CLOCK_SCALE=f
// is set at the first use.
DISPATCH_EXPORT Clock& clock();
DISPATCH_EXPORT std::shared_ptr<Clock> clockPtr();
// The clock ORBELLINA_CLOCK_SCALE asks for now: ScaledClock(f) for a finite
// f > 0 other than 1, else RealClock (an unreadable value is reported on stderr).
DISPATCH_EXPORT std::shared_ptr<Clock> clockFromEnvironment();

// Swaps the process's clock for the life of the guard (tests). Guards nest and
// must end in reverse order. Install the test clock before starting the work
// it drives: waits already running are woken to re-read the clock, but their
// deadlines keep the time base of the clock they were taken on.
class DISPATCH_EXPORT ScopedClock {
  public:
    explicit ScopedClock(std::shared_ptr<Clock> clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    std::shared_ptr<Clock> previous_;
};

// Shorthands on the process's clock.
DISPATCH_EXPORT SteadyTime now();
DISPATCH_EXPORT WallTime wallNow();
DISPATCH_EXPORT void sleepFor(Duration d);
DISPATCH_EXPORT void sleepUntil(SteadyTime deadline);
DISPATCH_EXPORT std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                         SteadyTime deadline);

// Waits until pred() holds or the deadline passes; returns pred().
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline, Pred pred) {
    while (!pred()) {
        if (waitUntil(cv, lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
}

template <class Pred>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d, Pred pred) {
    return waitUntil(cv, lock, now() + d, std::move(pred));
}

}  // namespace dispatch
