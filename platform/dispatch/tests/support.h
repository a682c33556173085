// Helpers of the dispatch tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "dispatch/clock.h"

namespace dispatch::testing {

// Spins (in real time, at most `limit`) until cond() holds: for events that
// other threads bring about, never for time to pass.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RealClock real;
    const SteadyTime end = real.now() + limit;
    while (!cond()) {
        if (real.now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace dispatch::testing
