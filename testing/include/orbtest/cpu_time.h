// CPU time of the calling thread, for tests that bound the cost of work. A
// bound in wall-clock time fails on a loaded machine, where a test program may
// get an eighth of a core; the thread's CPU time does not count the time other
// processes take.
#pragma once

#include <chrono>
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
