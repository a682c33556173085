/*
 * Carries the waiting and waking between the threads of a scan. A change is written to its field
 * first and announced by Notify afterwards, so a woken thread finds the new value. Notify raises a
 * generation for WaitUntil and then calls the registered wakers. The field's mutex, waitMutex_ and
 * wakersMutex_ are taken one after another here, not nested.
 */
#include "exclusive.h"

#include <algorithm>

namespace pardew {

std::optional<ExchangeInfo> Pardew_ExchangeInfoQueue::PopInfo() {
    if (entries_.empty()) return std::nullopt;
    ExchangeInfo first = std::move(entries_.front());
    entries_.pop_front();
    return first;
}

std::uint32_t Exclusive::CountUp_m_uiIndex() {
    const std::uint32_t value = index_.Get();
    SetIndex(value + 1);
    return value;
}

// Has no floor: at 0 the unsigned index would wrap, so Settle compares it with firstIndex_ before
// calling.
void Exclusive::CountDown_m_uiIndex() { SetIndex(index_.Get() - 1); }

std::uint32_t Exclusive::SetErrorMessage(std::uint32_t code) {
    // Test and store share one lock, so of two racing threads just one wins: with 5 kept, a later
    // 7 returns 5.
    const std::uint32_t kept = errorMessage_.With([code](std::uint32_t& v) {
        if (v == 0) v = code;
        return v;
    });
    Notify();
    return kept;
}

void Exclusive::PushInfo(ExchangeInfo info) {
    exchangeQueue_.With([&](Pardew_ExchangeInfoQueue& q) { q.PushInfo(std::move(info)); });
    Notify();
}

std::optional<ExchangeInfo> Exclusive::PopInfo() {
    return exchangeQueue_.With([](Pardew_ExchangeInfoQueue& q) { return q.PopInfo(); });
}

void Exclusive::ClearQueue() {
    exchangeQueue_.With([](Pardew_ExchangeInfoQueue& q) { q.ClearQueue(); });
}

bool Exclusive::QueueEmpty() const {
    return exchangeQueue_.With([](const Pardew_ExchangeInfoQueue& q) { return q.Empty(); });
}

void Exclusive::Notify() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        ++generation_;
    }
    changed_.notify_all();
    std::lock_guard<std::mutex> lock(wakersMutex_);
    // Runs with wakersMutex_ held, so a wake function must not call Notify or create or destroy a
    // WakerScope of this object.
    for (WakerScope* w : wakers_) w->wake_();
}

bool Exclusive::WaitUntil(const std::function<bool()>& done, dispatch::SteadyTime deadline, dispatch::Duration step) {
    for (;;) {
        std::uint64_t token;
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            // Read before done() runs: a change made after that check alters the generation, and
            // the wait below ends at once instead of missing it.
            token = generation_;
        }
        if (done()) return true;
        const dispatch::SteadyTime now = dispatch::now();
        if (now >= deadline) return false;
        // Comparing the remaining time avoids overflow when the deadline is SteadyTime::max().
        // With 120 ms left, steps of 50 ms end after 50, 100 and 120 ms.
        const dispatch::SteadyTime next = deadline - now > step ? now + step : deadline;
        std::unique_lock<std::mutex> lock(waitMutex_);
        dispatch::waitUntil(changed_, lock, next, [&] { return generation_ != token; });
    }
}

Exclusive::WakerScope::WakerScope(Exclusive& owner, std::function<void()> wake)
    : owner_(owner), wake_(std::move(wake)) {
    std::lock_guard<std::mutex> lock(owner_.wakersMutex_);
    owner_.wakers_.push_back(this);
}

Exclusive::WakerScope::~WakerScope() {
    std::lock_guard<std::mutex> lock(owner_.wakersMutex_);
    owner_.wakers_.erase(std::find(owner_.wakers_.begin(), owner_.wakers_.end(), this));
}

}  // namespace pardew
