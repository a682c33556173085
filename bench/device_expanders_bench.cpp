// The pixel-layout expanders over a 5100 x 7016 page against memcpy of the
// same page. Target: each turns a page at least 0.25 times as fast as memcpy
// copies it (the same source bytes), with no allocation inside. A counting
// operator new shows the second: the program fails when an expander call
// allocates. The speed target is enforced under ORB_BENCH_STRICT (make bench).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bench_targets.h"
#include "lorrow/ica_pixel_layout.h"
#include "proc_memory.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// GCC takes the free below for one of a pointer from its own operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t kW = 5100, kH = 7016;
bool g_allocated = false;

// One source and one destination page of the widest layout (8 bytes a
// pixel), filled once and shared by every benchmark, each using the part its
// layout needs: the first touch of fresh memory costs far more than the
// expanders themselves on some machines, and it happened again for each
// benchmark when each allocated its own pages.
constexpr std::size_t kWidest = 8;

struct Buffers {
    std::uint8_t* src;
    std::uint8_t* dst;
    std::size_t srcSize, dstSize;
    Buffers(std::size_t in, std::size_t out) : srcSize(in), dstSize(out) {
        constexpr std::size_t kBytes = std::size_t(kW) * kH * kWidest;
        static const std::unique_ptr<std::uint8_t[]> s_src = [] {
            std::unique_ptr<std::uint8_t[]> v = benchmem::ResidentBytes(kBytes);
            for (std::size_t i = 0; i < kBytes; ++i) v[i] = static_cast<std::uint8_t>(i * 31);
            return v;
        }();
        static const std::unique_ptr<std::uint8_t[]> s_dst = benchmem::ResidentBytes(kBytes);
        src = s_src.get();
        dst = s_dst.get();
    }
};

// memcpy of a source page of `In` bytes a pixel.
template <int In>
void Memcpy(benchmark::State& state) {
    Buffers b(std::size_t(kW) * kH * In, std::size_t(kW) * kH * In);
    for (auto _ : state) {
        std::memcpy(b.dst, b.src, b.dstSize);
        benchmark::DoNotOptimize(b.dst);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.srcSize));
}
BENCHMARK(Memcpy<2>)->Name("Memcpy_2")->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy<4>)->Name("Memcpy_4")->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy<8>)->Name("Memcpy_8")->Unit(benchmark::kMillisecond);

template <void (*F)(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t), int In, int Out>
void Expand(benchmark::State& state) {
    Buffers b(std::size_t(kW) * kH * In, std::size_t(kW) * kH * Out);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        F(b.src, b.dst, kW, kH, std::size_t(kW) * In);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(b.dst);
    }
    // Source bytes, so that the figure compares with memcpy of the same page.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.srcSize));
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) {
        g_allocated = true;
        state.SkipWithError("the expander allocated");
    }
}
BENCHMARK(Expand<expand24_isAlpha, 4, 3>)->Name("RGBA8_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand24_isExtra, 4, 3>)->Name("RGBA8_drop")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand08_isAlpha, 2, 1>)->Name("GreyAlpha8_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand16_isAlpha, 4, 2>)->Name("GreyAlpha16_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand48_isAlpha, 8, 6>)->Name("RGBA16_flatten")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    struct Pair {
        const char* expander;
        const char* memcpy;
    };
    bool ok = !g_allocated;
    for (const Pair p :
         {Pair{"RGBA8_flatten", "Memcpy_4"}, Pair{"RGBA8_drop", "Memcpy_4"}, Pair{"GreyAlpha8_flatten", "Memcpy_2"},
          Pair{"GreyAlpha16_flatten", "Memcpy_4"}, Pair{"RGBA16_flatten", "Memcpy_8"}}) {
        const auto e = times.find(p.expander), m = times.find(p.memcpy);
        if (e == times.end() || m == times.end()) continue;
        // Time over memcpy's time for the same page: at most 4 is at least
        // 0.25 times memcpy's throughput.
        ok = benchtargets::AtMost(std::string(p.expander) + " time / memcpy time", e->second / m->second, 4.0) && ok;
    }
    if (g_allocated) std::printf("an expander allocated inside its call\n");
    return ok ? 0 : 1;
}
