// The state of one scan that the exported calls, the scan thread and the
// exchange thread share: each field behind a mutex of its own. Every setter
// wakes the waits of the scan (WaitUntil and the registered wakers), so that a
// wait ends as soon as what it waits for happens; the 50 ms step of the clock
// is only the longest time between two checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/error.h"
#include "foundation/wstring.h"
#include "pardew/device_facade.h"

namespace pardew {

// The longest step of every wait of the engine.
inline constexpr dispatch::Duration kPollStep = std::chrono::milliseconds(50);

// One field and its mutex.
template <class T>
class Locked {
  public:
    T Get() const {
        std::lock_guard<std::mutex> lock(m_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard<std::mutex> lock(m_);
        value_ = std::move(value);
    }
    // Applies f to the value under the lock and returns its result.
    template <class F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lock(m_);
        return f(value_);
    }
    template <class F>
    auto With(F&& f) const {
        std::lock_guard<std::mutex> lock(m_);
        return f(value_);
    }

  private:
    mutable std::mutex m_;
    T value_{};
};

// One scanned page waiting for conversion.
struct ExchangeInfo {
    foundation::WString scannedPath;
    foundation::WString outputPath;
    ScannedPage page;
};

// The queue of scanned pages, first in, first out.
class Pardew_ExchangeInfoQueue {
  public:
    void PushInfo(ExchangeInfo info) { entries_.push_back(std::move(info)); }
    std::optional<ExchangeInfo> PopInfo();
    void ClearQueue() { entries_.clear(); }
    bool Empty() const { return entries_.empty(); }

  private:
    std::deque<ExchangeInfo> entries_;
};

class Exclusive {
  public:
    Exclusive() = default;
    virtual ~Exclusive() = default;
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

    std::uint32_t GetIndex() const { return index_.Get(); }
    void SetIndex(std::uint32_t v) { Change(index_, v); }
    // Read, then write + 1 (each under the lock); returns the value read.
    std::uint32_t CountUp_m_uiIndex();
    void CountDown_m_uiIndex();

    // The session's first code: a later one does not replace it. Only a new
    // scan or ResetErrorMessage clears it.
    std::uint32_t GetErrorMessage() const { return errorMessage_.Get(); }
    // Keeps code when none is kept; returns the kept code.
    std::uint32_t SetErrorMessage(std::uint32_t code);
    void ResetErrorMessage() { Change(errorMessage_, 0u); }

    std::optional<foundation::Error> GetYsqICAError() const { return ysqICAError_.Get(); }
    void SetYsqICAError(const foundation::Error& e) { ysqICAError_.Set(e); }

    bool GetIsStartScanSeqEnd() const { return isStartScanSeqEnd_.Get(); }
    void SetIsStartScanSeqEnd(bool v) { Change(isStartScanSeqEnd_, v); }
    bool GetIsEndScanCalled() const { return isEndScanCalled_.Get(); }
    void SetIsEndScanCalled(bool v) { Change(isEndScanCalled_, v); }
    bool GetIsAllExchangeEnd() const { return isAllExchangeEnd_.Get(); }
    void SetIsAllExchangeEnd(bool v) { Change(isAllExchangeEnd_, v); }
    bool GetIsCanceled() const { return isCanceled_.Get(); }
    void SetIsCanceled(bool v) { Change(isCanceled_, v); }
    bool GetIsSVMXformThreadStarted() const { return isSVMXformThreadStarted_.Get(); }
    void SetIsSVMXformThreadStarted(bool v) { Change(isSVMXformThreadStarted_, v); }
    bool GetIsQuenbyError() const { return isQuenbyError_.Get(); }
    void SetIsQuenbyError(bool v) { Change(isQuenbyError_, v); }

    std::shared_ptr<ScanDevice> GetTargetDevice() const { return targetDevice_.Get(); }
    void SetTargetDevice(std::shared_ptr<ScanDevice> device) { Change(targetDevice_, std::move(device)); }

    void PushInfo(ExchangeInfo info);
    std::optional<ExchangeInfo> PopInfo();
    void ClearQueue();
    bool QueueEmpty() const;

    // Wakes every wait of this scan.
    void Notify();
    // Waits until done() holds or the clock reaches the deadline; checks at
    // every change of a field, at every Notify and at least every step.
    // Returns done().
    bool WaitUntil(const std::function<bool()>& done, dispatch::SteadyTime deadline,
                   dispatch::Duration step = kPollStep);

    // Registers a wake-up for another kind of wait (a file appearing) while
    // the scope lives.
    class WakerScope {
      public:
        WakerScope(Exclusive& owner, std::function<void()> wake);
        ~WakerScope();
        WakerScope(const WakerScope&) = delete;
        WakerScope& operator=(const WakerScope&) = delete;

      private:
        friend class Exclusive;
        Exclusive& owner_;
        std::function<void()> wake_;
    };

  private:
    template <class T, class V>
    void Change(Locked<T>& field, V&& value) {
        field.Set(std::forward<V>(value));
        Notify();
    }

    Locked<std::uint32_t> index_;
    Locked<std::uint32_t> errorMessage_;
    Locked<std::optional<foundation::Error>> ysqICAError_;
    Locked<bool> isStartScanSeqEnd_;
    Locked<bool> isEndScanCalled_;
    Locked<bool> isAllExchangeEnd_;
    Locked<bool> isCanceled_;
    Locked<bool> isSVMXformThreadStarted_;
    Locked<Pardew_ExchangeInfoQueue> exchangeQueue_;
    Locked<std::shared_ptr<ScanDevice>> targetDevice_;
    Locked<bool> isQuenbyError_;

    // Waits: a generation counted up by every change.
    mutable std::mutex waitMutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::mutex wakersMutex_;
    std::vector<WakerScope*> wakers_;
};

}  // namespace pardew
