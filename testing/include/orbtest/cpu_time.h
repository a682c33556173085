// CPU time of the calling thread, for tests that bound the cost of work. A
// bound in wall-clock time fails on a loaded machine, where a test program may
// get an eighth of a core; the thread's CPU time does not count the time other
// processes take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace orbtest {

// CPU time the calling thread has used so far.
inline std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The CPU time the calling thread spends in f().
template <class F>
std::chrono::nanoseconds cpuTimeOf(F&& f) {
    const auto start = threadCpuTime();
    f();
    return threadCpuTime() - start;
}

// How many times more CPU time timed(true) (the large input) takes than
// timed(false) (the small one); each side is the least of `rounds` tries, the
// two taken in turn. On a loaded machine, and in a virtual machine whose
// stolen time lands on the running thread, CPU time itself grows several
// times over, but it grows for both sides alike: a test of how cost grows
// with the input bounds this ratio, not a time.
template <class Timed>
double cpuGrowth(Timed&& timed, int rounds = 2) {
    std::chrono::nanoseconds small = std::chrono::nanoseconds::max();
    std::chrono::nanoseconds large = std::chrono::nanoseconds::max();
    for (int i = 0; i < rounds; ++i) {
        small = std::min(small, timed(false));
        large = std::min(large, timed(true));
    }
    return static_cast<double>(large.count()) / static_cast<double>(std::max<std::int64_t>(small.count(), 1));
}

// True in builds under AddressSanitizer or ThreadSanitizer, which make reading
// many times slower: bounds on CPU time hold in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace orbtest
