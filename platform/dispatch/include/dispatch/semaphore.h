// A counting semaphore whose time-outs read the process's clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "dispatch/clock.h"

namespace dispatch {

class DISPATCH_EXPORT Semaphore {
  public:
    explicit Semaphore(std::int64_t initial = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one and wakes one waiter.
    void signal();
    // Takes one, waiting until the clock reaches the deadline; true if taken.
    bool waitUntil(SteadyTime deadline);
    bool waitFor(Duration timeout);
    // Takes one if there is one, without waiting.
    bool tryWait();
    // Takes one, waiting without limit. Only for waits whose end another thread
    // is certain to bring.
    void wait();
    std::int64_t value() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::int64_t count_;
};

}  // namespace dispatch
