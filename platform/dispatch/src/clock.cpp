/*
 * Supplies the time that the library reads and waits on: real time, real time multiplied by a
 * factor, or time that stands still until it is moved on. One clock serves the whole process; it
 * is chosen from the environment at first use, ScopedClock can swap it, and the free functions
 * forward to whichever is installed. A waitUntil may return early with no_timeout, so callers
 * check their condition and deadline in a loop. After a swap the listeners run, which lets them
 * wake threads still waiting on the old clock.
 */
#include "dispatch/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "internal.h"

namespace dispatch {

namespace {

using RealSteady = std::chrono::steady_clock;

// Longest single real wait; longer ones return early (a spurious wake-up) so that
// no deadline arithmetic overflows. Callers loop on their deadline anyway.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365);

// Brings a deadline to at most kLongestWait from now, so SteadyTime::max() becomes a point a year
// ahead. Callers wait again if the true deadline is still to come.
SteadyTime capRealDeadline(SteadyTime deadline) {
    const SteadyTime limit = RealSteady::now() + kLongestWait;
    return deadline > limit ? limit : deadline;
}

// Scales a non-negative real duration by f, saturating instead of overflowing.
Duration scale(Duration d, double f) {
    const double v = static_cast<double>(d.count()) * f;
    // The negated less-than also sends NaN to the maximum. Casting a double that rep cannot hold
    // would be undefined behaviour.
    if (!(v < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) return Duration::max();
    return Duration(static_cast<Duration::rep>(v));
}

}  // namespace

Clock::~Clock() = default;

// ---------------------------------------------------------------- RealClock

SteadyTime RealClock::now() const { return RealSteady::now(); }

WallTime RealClock::wallNow() const { return std::chrono::system_clock::now(); }

void RealClock::sleepUntil(SteadyTime deadline) {
    while (RealSteady::now() < deadline) std::this_thread::sleep_until(capRealDeadline(deadline));
}

std::cv_status RealClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    SteadyTime deadline) {
    if (RealSteady::now() >= deadline) return std::cv_status::timeout;
    cv.wait_until(lock, capRealDeadline(deadline));
    // Reads the clock again instead of using the result of wait_until, which reports a time-out at
    // the capped deadline even when the real one is far off.
    return RealSteady::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

// ---------------------------------------------------------------- ScaledClock

ScaledClock::ScaledClock(double factor)
    : factor_(factor), realStart_(RealSteady::now()), start_(realStart_), wallStart_(std::chrono::system_clock::now()) {
    // A factor of zero would stop the clock and make realDeadline divide by zero; a negative one
    // would run it backwards.
    if (!(factor > 0) || !std::isfinite(factor)) throw std::invalid_argument("clock scale must be finite and > 0");
}

// With a factor of 10, three real seconds after construction this returns start_ plus 30 s. Past
// the end of the range it stays at SteadyTime::max().
SteadyTime ScaledClock::now() const {
    const Duration scaled = scale(RealSteady::now() - realStart_, factor_);
    if (scaled > SteadyTime::max() - start_) return SteadyTime::max();
    return start_ + scaled;
}

WallTime ScaledClock::wallNow() const {
    const Duration scaled = scale(RealSteady::now() - realStart_, factor_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(scaled);
}

namespace {

// The real time at which a scaled clock reaches `deadline`, rounded up.
SteadyTime realDeadline(SteadyTime deadline, SteadyTime start, SteadyTime realStart, double factor) {
    if (deadline <= start) return realStart;
    // The inverse of now(): with a factor of 4, a deadline 10 s after start lies 2.5 s after
    // realStart. Rounding down could wake the caller just before the scaled clock gets there.
    const double real = std::ceil(static_cast<double>((deadline - start).count()) / factor);
    const SteadyTime limit = RealSteady::now() + kLongestWait;
    // Compared as a double before the cast, because a small factor can stretch the wait beyond
    // what rep holds: at 1e-9, 10 s would take over 300 years and are cut to a year from now.
    if (!(real < static_cast<double>((limit - realStart).count()))) return limit;
    return realStart + Duration(static_cast<Duration::rep>(real));
}

}  // namespace

void ScaledClock::sleepUntil(SteadyTime deadline) {
    while (now() < deadline) std::this_thread::sleep_until(realDeadline(deadline, start_, realStart_, factor_));
}

std::cv_status ScaledClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                      SteadyTime deadline) {
    if (now() >= deadline) return std::cv_status::timeout;
    cv.wait_until(lock, realDeadline(deadline, start_, realStart_, factor_));
    return now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

// ---------------------------------------------------------------- ManualClock

namespace {

// One thread blocked in ManualClock::waitUntil, living on that thread's stack.
struct ManualWaiter {
    SteadyTime deadline;
    std::condition_variable* cv;
    std::mutex* mutex;
    bool due = false;   // an advance passed the deadline
    bool busy = false;  // an advance is about to lock `mutex` and notify `cv`
};

}  // namespace

// m guards the other fields. It may be taken while a waiter's own mutex is held, as waitUntil
// does, but not the other way round: advance gives up m before it locks a waiter's mutex,
// otherwise the two could deadlock.
struct ManualClock::State {
    mutable std::mutex m;
    // Signalled on every change: time moved, a thread blocked or unblocked, an
    // advance finished notifying.
    mutable std::condition_variable changed;
    SteadyTime now;
    WallTime wall;
    std::vector<Duration> sleeps;
    std::list<ManualWaiter*> waiters;
    std::multiset<SteadyTime> sleepers;  // deadlines of the threads in sleepUntil
    bool autoAdvance = false;

    // The threads still waiting for the clock: a thread whose wait an advance
    // has ended is runnable, though it may not have left its wait yet, and a
    // test that moves the clock on meanwhile would take time from it.
    int waiting() const {
        // With now at 10, sleepers at 10 and 15 and one waiter marked due, the result is 1: only
        // the sleeper at 15 still needs the clock to move.
        int n = 0;
        for (const ManualWaiter* w : waiters) n += w->due ? 0 : 1;
        for (auto it = sleepers.upper_bound(now); it != sleepers.end(); ++it) ++n;
        return n;
    }
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {
    state_->now = RealSteady::now();
    state_->wall = WallTime(std::chrono::seconds(1704067200));  // 2024-01-01 00:00:00 UTC
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->now;
}

WallTime ManualClock::wallNow() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->wall;
}

// Moves the time and marks waiters due under m, notifies them without m, then clears busy under m.
// In between, `due` points into the stacks of other threads; busy keeps those threads inside
// waitUntil until the pointers are done with. A d of zero or less leaves the time unchanged.
void ManualClock::advance(Duration d) {
    State& s = *state_;
    std::vector<ManualWaiter*> due;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (d > Duration::zero()) {
            const Duration room = SteadyTime::max() - s.now;
            // Stops at SteadyTime::max(); the wall time moves by the same shortened step, so the
            // two stay in line.
            const Duration step = std::min(d, room);
            s.now += step;
            s.wall += std::chrono::duration_cast<WallTime::duration>(step);
        }
        for (ManualWaiter* w : s.waiters) {
            if (!w->due && w->deadline <= s.now) {
                w->due = true;
                w->busy = true;
                due.push_back(w);
            }
        }
        s.changed.notify_all();  // sleepers
    }
    // Taking the waiter's own mutex before notifying means the waiter is either
    // inside cv.wait (and gets the notification) or has not yet released the
    // mutex after registering; it cannot miss the wake-up.
    for (ManualWaiter* w : due) {
        std::lock_guard<std::mutex> g(*w->mutex);
        w->cv->notify_all();
    }
    if (!due.empty()) {
        std::lock_guard<std::mutex> g(s.m);
        // Once busy is false and m is released, the waiter may return and its ManualWaiter is
        // gone, so `due` must not be followed after this block.
        for (ManualWaiter* w : due) w->busy = false;
        s.changed.notify_all();
    }
}

// Deadlines run on steady time, so a change of wall time wakes nobody.
void ManualClock::setWallTime(WallTime t) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->wall = t;
}

std::vector<Duration> ManualClock::sleeps() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->sleeps;
}

void ManualClock::clearSleeps() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->sleeps.clear();
}

int ManualClock::blockedCount() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->waiting();
}

void ManualClock::setAutoAdvance(bool on) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->autoAdvance = on;
}

// realLimit is measured in real time, so the call ends even if the manual clock stands still;
// false means that fewer than n threads were waiting by then.
bool ManualClock::waitUntilBlocked(int n, std::chrono::milliseconds realLimit) const {
    std::unique_lock<std::mutex> lk(state_->m);
    return state_->changed.wait_for(lk, realLimit, [&] { return state_->waiting() >= n; });
}

void ManualClock::sleepUntil(SteadyTime deadline) {
    State& s = *state_;
    std::unique_lock<std::mutex> lk(s.m);
    // Recorded before the early return, so sleeps that need no waiting count too: at now = 100, a
    // deadline of 130 records 30 and one of 90 records 0.
    s.sleeps.push_back(deadline > s.now ? deadline - s.now : Duration::zero());
    if (s.now >= deadline) return;
    if (s.autoAdvance) {
        const Duration d = deadline - s.now;
        // advance locks m itself, and m is not recursive. The time moves for everyone, so this
        // call also ends the waits of other threads that have come due.
        lk.unlock();
        advance(d);
        return;
    }
    // Inserted before the notification so that waitUntilBlocked sees this thread. Erasing by
    // iterator later removes just this entry, even when another thread sleeps to the same
    // deadline.
    const auto sleeper = s.sleepers.insert(deadline);
    s.changed.notify_all();
    s.changed.wait(lk, [&] { return s.now >= deadline; });
    s.sleepers.erase(sleeper);
    s.changed.notify_all();
}

// Blocks once on the caller's cv, without a loop: a notification from elsewhere gives no_timeout
// and the caller decides whether to wait again. autoAdvance has no effect here.
std::cv_status ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                      SteadyTime deadline) {
    State& s = *state_;
    ManualWaiter w{deadline, &cv, lock.mutex()};
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.now >= deadline) return std::cv_status::timeout;
        s.waiters.push_back(&w);
        s.changed.notify_all();
    }
    cv.wait(lock);
    std::cv_status status;
    {
        std::unique_lock<std::mutex> g(s.m);
        if (w.busy) {
            // An advance is about to take our mutex to notify us: let it, and
            // wait until it no longer refers to this waiter.
            lock.unlock();
            s.changed.wait(g, [&] { return !w.busy; });
        }
        // The list holds the address of a local, so the entry has to go before this function
        // returns.
        s.waiters.remove(&w);
        s.changed.notify_all();
        status = s.now >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
    }
    // Locked only after m is released, to keep the lock order. The caller gets its mutex back
    // held, however the wait ended.
    if (!lock.owns_lock()) lock.lock();
    return status;
}

// ---------------------------------------------------------------- process clock

namespace {

// raw mirrors clock.get() so that readers can skip the mutex; both are written under m. The
// listeners have a mutex of their own.
struct ProcessClock {
    std::mutex m;
    std::shared_ptr<Clock> clock;
    std::atomic<Clock*> raw{nullptr};

    std::mutex listenersMutex;
    std::map<int, std::function<void()>> listeners;
    int nextListener = 1;
};

// Never destroyed: threads may read the clock while the process exits.
ProcessClock& processClock() {
    static ProcessClock* p = new ProcessClock;
    return *p;
}

// The caller holds p.m, so threads racing for the first use end up with one clock.
std::shared_ptr<Clock> currentLocked(ProcessClock& p) {
    if (!p.clock) {
        p.clock = clockFromEnvironment();
        p.raw.store(p.clock.get(), std::memory_order_release);
    }
    return p.clock;
}

void install(std::shared_ptr<Clock> c) {
    ProcessClock& p = processClock();
    {
        std::lock_guard<std::mutex> g(p.m);
        p.clock = std::move(c);
        p.raw.store(p.clock.get(), std::memory_order_release);
    }
    // Runs after p.m is released. A listener may take a mutex whose holder is just reading the
    // clock through p.m, as the executor's workers do; holding both here could deadlock. Listeners
    // must not add or remove listeners, since listenersMutex is held during the calls.
    std::lock_guard<std::mutex> g(p.listenersMutex);
    for (auto& [id, fn] : p.listeners) fn();
}

}  // namespace

std::shared_ptr<Clock> clockFromEnvironment() {
    const char* v = std::getenv("ORBELLINA_CLOCK_SCALE");
    if (v == nullptr) return std::make_shared<RealClock>();
    char* end = nullptr;
    errno = 0;
    const double f = std::strtod(v, &end);
    // The whole string has to be a number: "2.5" gives a ScaledClock, while "2x", "0" and "inf"
    // give the real clock and a message. errno catches values out of range, which is why it is
    // cleared first.
    if (*v == '\0' || end == v || *end != '\0' || errno != 0 || !(f > 0) || !std::isfinite(f)) {
        std::fprintf(stderr, "ORBELLINA_CLOCK_SCALE=\"%s\" is not a positive number; using the real clock\n", v);
        return std::make_shared<RealClock>();
    }
    if (f == 1.0) return std::make_shared<RealClock>();
    return std::make_shared<ScaledClock>(f);
}

// Takes no mutex once a clock is installed. The reference keeps nothing alive, so the functions
// below that block hold a shared_ptr for the length of their wait.
Clock& clock() {
    if (Clock* c = processClock().raw.load(std::memory_order_acquire)) return *c;
    return *clockPtr();
}

std::shared_ptr<Clock> clockPtr() {
    ProcessClock& p = processClock();
    std::lock_guard<std::mutex> g(p.m);
    return currentLocked(p);
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
    if (!clock) throw std::invalid_argument("ScopedClock needs a clock");
    // Creates the environment's clock if none was in use yet, so there is always one to put back.
    previous_ = clockPtr();
    install(std::move(clock));
}

// Nested scopes must end in reverse order, as each one puts back the clock it found.
ScopedClock::~ScopedClock() { install(std::move(previous_)); }

SteadyTime now() { return clock().now(); }

WallTime wallNow() { return clock().wallNow(); }

void sleepFor(Duration d) {
    const std::shared_ptr<Clock> c = clockPtr();
    const SteadyTime t = c->now();
    // Saturates for huge durations; a negative one gives a deadline in the past, which does not
    // wait.
    c->sleepUntil(d > SteadyTime::max() - t ? SteadyTime::max() : t + d);
}

void sleepUntil(SteadyTime deadline) { clockPtr()->sleepUntil(deadline); }

std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) {
    return clockPtr()->waitUntil(cv, lock, deadline);
}

namespace detail {

int addClockListener(std::function<void()> fn) {
    ProcessClock& p = processClock();
    std::lock_guard<std::mutex> g(p.listenersMutex);
    const int id = p.nextListener++;
    p.listeners.emplace(id, std::move(fn));
    return id;
}

// Waits for a running round of listener calls to end, so the caller must not hold a mutex that a
// listener takes.
void removeClockListener(int id) {
    ProcessClock& p = processClock();
    std::lock_guard<std::mutex> g(p.listenersMutex);
    p.listeners.erase(id);
}

}  // namespace detail

}  // namespace dispatch
