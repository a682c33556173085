/*
 * A lock that carries a number, which threads can wait for before they take it. Being locked is a
 * flag guarded by m_, and m_ itself is held only briefly, so the lock may be released by a
 * different thread than the one that took it. Waiters sleep on one condition variable and re-check
 * flag and number after each wake-up.
 */
#include "dispatch/condition_lock.h"

namespace dispatch {

ConditionLock::ConditionLock(std::int64_t condition) : condition_(condition) {}

std::int64_t ConditionLock::condition() const {
    std::lock_guard<std::mutex> g(m_);
    return condition_;
}

void ConditionLock::lock() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !locked_; });
    locked_ = true;
}

bool ConditionLock::tryLock() {
    std::lock_guard<std::mutex> g(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void ConditionLock::lockWhenCondition(std::int64_t condition) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return !locked_ && condition_ == condition; });
    locked_ = true;
}

bool ConditionLock::lockWhenCondition(std::int64_t condition, SteadyTime deadline,
                                      const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        // Checked before the lock, so giving up wins even when the lock is free. giveUp runs with
        // m_ held and must not call back into this object.
        if (giveUp && giveUp()) return false;
        if (!locked_ && condition_ == condition) {
            locked_ = true;
            return true;
        }
        if (dispatch::waitUntil(cv_, lk, deadline) == std::cv_status::timeout) {
            // One last look: the turn may have come with the deadline.
            if (!(giveUp && giveUp()) && !locked_ && condition_ == condition) {
                locked_ = true;
                return true;
            }
            return false;
        }
    }
}

void ConditionLock::unlock() {
    {
        std::lock_guard<std::mutex> g(m_);
        locked_ = false;
    }
    // Wakes all, since waiters may want different numbers: a single wake-up could go to one that
    // cannot proceed.
    cv_.notify_all();
}

void ConditionLock::unlockWithCondition(std::int64_t condition) {
    {
        std::lock_guard<std::mutex> g(m_);
        locked_ = false;
        condition_ = condition;
    }
    cv_.notify_all();
}

void ConditionLock::wakeAll() {
    // Taking the mutex first: a waiter that has just found giveUp false is
    // already waiting by the time the notification comes.
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
}

}  // namespace dispatch
