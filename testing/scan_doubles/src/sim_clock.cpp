#include "orbtest/sim_clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orbtest {

using namespace std::chrono_literals;

namespace {

thread_local bool t_observer = false;

// The longest single move of the clock: a move made while a woken thread has
// not yet left its wait (the clock cannot see the notification) costs at most
// this much.
constexpr dispatch::Duration kLongestMove = 50ms;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the kernel has the thread asleep. A thread that was notified is
// runnable at once, before it has left its wait.
bool Asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // gone: it waits no more, and counts no more either
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace

// One wait on the clock, on the waiting thread's stack. A sleep has no mutex of
// its own: it waits on the clock's lock and its `changed_`.
struct SimClock::Waiter {
    dispatch::SteadyTime deadline;
    pid_t tid = ThisThread();
    std::condition_variable* cv = nullptr;
    std::mutex* mutex = nullptr;
    bool observer = false;
    bool counted = false;  // counted as waiting
    bool due = false;      // the driver woke it
    bool busy = false;     // the driver is about to notify it
};

SimClock::Observer::Observer() : previous_(t_observer) { t_observer = true; }
SimClock::Observer::~Observer() { t_observer = previous_; }

SimClock::SimClock(std::function<int()> participants)
    : participants_(std::move(participants)),
      start_(std::chrono::steady_clock::now()),
      now_(start_),
      wall_(std::chrono::seconds(1704067200)) {  // 2024-01-01 00:00:00 UTC
    driver_ = std::thread([this] { drive(); });
}

SimClock::~SimClock() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    changed_.notify_all();
    driver_.join();
}

dispatch::SteadyTime SimClock::now() const {
    std::lock_guard<std::mutex> lock(m_);
    return now_;
}

dispatch::WallTime SimClock::wallNow() const {
    std::lock_guard<std::mutex> lock(m_);
    return wall_ + std::chrono::duration_cast<dispatch::WallTime::duration>(now_ - start_);
}

dispatch::Duration SimClock::elapsed() const {
    std::lock_guard<std::mutex> lock(m_);
    return now_ - start_;
}

void SimClock::registerLocked(Waiter& w) {
    ++generation_;
    w.observer = t_observer;
    w.counted = true;
    ++(w.observer ? observersWaiting_ : participantsWaiting_);
    waiters_.push_back(&w);
    changed_.notify_all();
}

void SimClock::unregisterLocked(Waiter& w) {
    ++generation_;
    waiters_.remove(&w);
    if (w.counted) {
        w.counted = false;
        --(w.observer ? observersWaiting_ : participantsWaiting_);
    }
}

void SimClock::sleepUntil(dispatch::SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(m_);
    if (now_ >= deadline) return;
    Waiter w;
    w.deadline = deadline;
    registerLocked(w);
    changed_.wait(lock, [&] { return w.due || stop_; });
    unregisterLocked(w);
}

std::cv_status SimClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                   dispatch::SteadyTime deadline) {
    Waiter w;
    w.deadline = deadline;
    w.cv = &cv;
    w.mutex = lock.mutex();
    {
        std::lock_guard<std::mutex> g(m_);
        if (now_ >= deadline) return std::cv_status::timeout;
        registerLocked(w);
    }
    cv.wait(lock);
    std::unique_lock<std::mutex> g(m_);
    if (w.busy) {
        // The driver is about to take our mutex to notify us: let it, and wait
        // until it no longer refers to this waiter.
        lock.unlock();
        changed_.wait(g, [&] { return !w.busy; });
    }
    unregisterLocked(w);
    const std::cv_status status = now_ >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
    changed_.notify_all();
    g.unlock();
    if (!lock.owns_lock()) lock.lock();
    return status;
}

bool SimClock::quiescentLocked() {
    if (participantsWaiting_ + observersWaiting_ == 0 || participantsWaiting_ < participants_()) return false;
    // A waiter whose mutex is held is being notified, or has just been woken.
    for (Waiter* w : waiters_) {
        if (!w->counted || w->mutex == nullptr) continue;
        if (!w->mutex->try_lock()) return false;
        w->mutex->unlock();
    }
    return true;
}

void SimClock::drive() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
        if (!quiescentLocked()) {
            // A participant runs, or nobody waits: look again soon (a thread
            // that ends does not tell the clock).
            changed_.wait_for(lock, 1ms);
            continue;
        }
        // Give threads that were just notified a moment to leave their waits,
        // then ask the kernel whether each waiter still sleeps: a notified one
        // is runnable at once. The clock's own lock is let go meanwhile, so
        // that a woken waiter does not sleep on it.
        const std::uint64_t seen = generation_;
        changed_.wait_for(lock, 50us);
        std::vector<pid_t> waiting;
        for (const Waiter* w : waiters_) {
            if (w->counted) waiting.push_back(w->tid);
        }
        lock.unlock();
        const bool asleep = std::all_of(waiting.begin(), waiting.end(), Asleep);
        lock.lock();
        if (stop_ || generation_ != seen || !asleep || !quiescentLocked()) continue;
        dispatch::SteadyTime next = dispatch::SteadyTime::max();
        for (const Waiter* w : waiters_) {
            if (w->counted) next = std::min(next, w->deadline);
        }
        if (next == dispatch::SteadyTime::max()) {
            changed_.wait_for(lock, 1ms);
            continue;
        }
        now_ = std::max(now_, std::min(next, now_ + kLongestMove));
        std::vector<Waiter*> due;
        for (Waiter* w : waiters_) {
            if (w->counted && w->deadline <= now_) {
                w->counted = false;  // running from now on
                --(w->observer ? observersWaiting_ : participantsWaiting_);
                ++generation_;
                w->due = true;
                if (w->cv != nullptr) {
                    w->busy = true;
                    due.push_back(w);
                }
            }
        }
        changed_.notify_all();  // sleepers
        lock.unlock();
        for (Waiter* w : due) {
            std::lock_guard<std::mutex> g(*w->mutex);
            w->cv->notify_all();
        }
        lock.lock();
        for (Waiter* w : due) w->busy = false;
        changed_.notify_all();
    }
}

}  // namespace orbtest
