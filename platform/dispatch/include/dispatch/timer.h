// Timers on the process's clock: a task run once after a delay, or again and
// again at an interval, on a run loop or a queue.
#pragma once

#include <memory>

#include "dispatch/clock.h"
#include "dispatch/target.h"

namespace dispatch {

namespace detail {
struct TimerState;
}

// A handle on a scheduled timer. Dropping the handle leaves the timer
// scheduled; cancel() ends it.
class DISPATCH_EXPORT Timer {
  public:
    Timer();
    explicit Timer(std::shared_ptr<detail::TimerState> s);
    // Works from any thread, also from inside the timer's own callback. Once it
    // returns no further call starts (a call already running on another thread
    // finishes).
    void cancel();
    // Scheduled: not cancelled, and for a one-shot timer not yet fired.
    bool isActive() const;

  private:
    std::shared_ptr<detail::TimerState> s_;
};

// Runs fn on target once the clock has moved `delay` on. On a run loop the
// timer fires while the loop turns; on a queue it is posted there when due.
// A stopped target never runs it (the returned timer is then inactive).
DISPATCH_EXPORT Timer after(Duration delay, std::shared_ptr<TaskTarget> target, Task fn);
// Runs fn on target every `interval` (> 0), the first time one interval from
// now. Missed ticks are not made up: the next one is the first still ahead.
DISPATCH_EXPORT Timer every(Duration interval, std::shared_ptr<TaskTarget> target, Task fn);

}  // namespace dispatch
