#include "dispatch/timer.h"

#include "internal.h"

namespace dispatch {

namespace detail {

namespace {

// A copy of the timer's call, or nothing once it is cancelled. The copy runs
// without the lock, so that the call may cancel its own timer.
Task takeCall(TimerState& t) {
    std::lock_guard<std::mutex> g(t.fnMutex);
    if (t.cancelled) return nullptr;
    Task call = t.fn;
    // A one-shot timer needs its call no more; releasing it here breaks the
    // cycle of a call that holds its own timer's handle.
    if (t.interval == Duration::zero()) t.fn = nullptr;
    return call;
}

void runCall(TimerState& t, RunLoop* loop) {
    Task call = takeCall(t);
    if (!call) return;
    Item item;
    item.fn = std::move(call);
    runItem(item, loop, false);
}

}  // namespace

void fireTimer(RunLoop& host, const std::shared_ptr<TimerState>& t) {
    if (t->cancelled) return;
    if (!t->postTo) {
        runCall(*t, &host);
        return;
    }
    const bool posted = t->postTo->post([t] {
        Task call = takeCall(*t);
        if (call) call();
    });
    if (!posted) Timer(t).cancel();
}

std::shared_ptr<RunLoop> timerLoop() {
    // Never destroyed: queue timers may be scheduled while the process exits.
    static RunLoopThread* thread = new RunLoopThread("orb-timers");
    return thread->loop();
}

}  // namespace detail

namespace {

Timer schedule(Duration delay, Duration interval, std::shared_ptr<TaskTarget> target, Task fn) {
    if (!target) throw std::invalid_argument("a timer needs a run loop or queue");
    if (!fn) throw std::invalid_argument("a timer needs a task");
    auto t = std::make_shared<detail::TimerState>();
    t->fn = std::move(fn);
    t->interval = interval;
    std::shared_ptr<RunLoop> host = std::dynamic_pointer_cast<RunLoop>(target);
    if (!host) {
        t->postTo = std::move(target);
        host = detail::timerLoop();
    }
    const SteadyTime deadline = detail::addSaturating(now(), delay);
    Timer timer(t);
    if (!detail::LoopAccess::schedule(*host, t, deadline)) timer.cancel();
    return timer;
}

}  // namespace

Timer::Timer() = default;

Timer::Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}

void Timer::cancel() {
    if (!s_) return;
    Task released;
    {
        std::lock_guard<std::mutex> g(s_->fnMutex);
        s_->cancelled = true;
        released = std::move(s_->fn);
        s_->fn = nullptr;
    }
    if (std::shared_ptr<RunLoop> host = s_->host.lock()) detail::LoopAccess::unschedule(*host, *s_);
    // `released` goes after the locks: it may hold the last reference to anything.
}

bool Timer::isActive() const {
    if (!s_ || s_->cancelled) return false;
    return s_->interval > Duration::zero() || !s_->fired;
}

Timer after(Duration delay, std::shared_ptr<TaskTarget> target, Task fn) {
    return schedule(delay, Duration::zero(), std::move(target), std::move(fn));
}

Timer every(Duration interval, std::shared_ptr<TaskTarget> target, Task fn) {
    if (interval <= Duration::zero()) throw std::invalid_argument("a repeating timer needs an interval above zero");
    return schedule(interval, interval, std::move(target), std::move(fn));
}

}  // namespace dispatch
