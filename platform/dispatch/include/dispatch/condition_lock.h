// A lock that carries an integer condition, for two threads that hand a buffer
// back and forth: one takes the lock only while the condition says it is its
// turn, and releases it setting the condition to the other's turn.
//
//   feeder:   lockWhenCondition(1); fill the buffer; unlockWithCondition(0);
//   consumer: lockWhenCondition(0); read the buffer; unlockWithCondition(1);
//
// Timed waits read the process clock (dispatch/clock.h), so tests drive them
// with a ManualClock. The thread that took the lock releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "dispatch/clock.h"
#include "dispatch/export.h"

namespace dispatch {

class DISPATCH_EXPORT ConditionLock {
  public:
    explicit ConditionLock(std::int64_t condition = 0);
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

    std::int64_t condition() const;

    // Takes the lock whatever the condition, waiting while another thread holds it.
    void lock();
    // Takes the lock if it is free; false at once otherwise.
    bool tryLock();
    // Waits without limit until the lock is free and holds `condition`, then takes it.
    void lockWhenCondition(std::int64_t condition);
    // The same, but gives up (false, the lock not taken) once the clock passes
    // the deadline or giveUp() holds. giveUp is asked before the first wait and
    // at every wake; it runs under the lock's own mutex and must not call this
    // lock. After changing what giveUp reads, call wakeAll.
    bool lockWhenCondition(std::int64_t condition, SteadyTime deadline, const std::function<bool()>& giveUp = {});

    // Releases the lock, keeping the condition.
    void unlock();
    // Releases the lock and sets the condition.
    void unlockWithCondition(std::int64_t condition);

    // Wakes every waiter to look at the condition and its giveUp again.
    void wakeAll();

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    std::int64_t condition_;
};

}  // namespace dispatch
