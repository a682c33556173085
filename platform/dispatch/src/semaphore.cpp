/*
 * Counts available units under a mutex: signal() adds one, and a successful wait tests and takes
 * one in a single hold of the lock, so two waiters never share a unit.
 */
#include "dispatch/semaphore.h"

#include "internal.h"

namespace dispatch {

Semaphore::Semaphore(std::int64_t initial) : count_(initial) {}

void Semaphore::signal() {
    std::lock_guard<std::mutex> g(m_);
    ++count_;
    cv_.notify_all();  // one waiter may be leaving by time-out
}

bool Semaphore::waitUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> lk(m_);
    // On time-out the count is left untouched.
    if (!dispatch::waitUntil(cv_, lk, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

bool Semaphore::waitFor(Duration timeout) { return waitUntil(detail::addSaturating(now(), timeout)); }

bool Semaphore::tryWait() {
    std::lock_guard<std::mutex> g(m_);
    if (count_ <= 0) return false;
    --count_;
    return true;
}

// Has no deadline, so only a signal() ends it.
void Semaphore::wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return count_ > 0; });
    --count_;
}

std::int64_t Semaphore::value() const {
    std::lock_guard<std::mutex> g(m_);
    return count_;
}

}  // namespace dispatch
