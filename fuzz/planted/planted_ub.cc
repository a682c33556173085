// A planted fault: a signed overflow on every input. Built only by the
// fuzz-planted preset, twice: once with the fuzz build's flags (the report
// aborts the target) and once with recovery (the report is printed and the
// run goes on), so that scripts/check-fuzz-smoke can show that the smoke
// fails on either.
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size) {
    volatile int largest = INT_MAX;
    volatile int sum = largest + static_cast<int>(size % 2 + 1);
    (void)sum;
    return 0;
}
