// The process's resident memory, for benchmarks that measure a peak: fields of
// /proc/self/status and the reset of the peak resident size; and large fixture
// buffers made resident in one call.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace benchmem {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when missing.
inline long StatusKiB(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line)) {
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// Resets the peak resident size to the current one.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `size` bytes from operator new, as a std::vector of them would be placed,
// their pages made resident by one call where the kernel can
// (MADV_POPULATE_WRITE) and then zeroed. A fixture's first touch of fresh
// memory one page at a time costs several times more on some virtual machines
// (seconds for a few hundred MB); the pages end up the same either way.
inline std::unique_ptr<std::uint8_t[]> ResidentBytes(std::size_t size) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.get()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes.get()) + size) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
    std::memset(bytes.get(), 0, size);
    return bytes;
}

}  // namespace benchmem
