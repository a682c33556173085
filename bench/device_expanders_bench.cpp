// The pixel-layout expanders over a 5100 x 7016 page against memcpy of the
// same output bytes. They allocate nothing: buffers are made once, outside.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lorrow/ica_pixel_layout.h"

namespace {

constexpr std::uint32_t kW = 5100, kH = 7016;

struct Buffers {
    std::vector<std::uint8_t> src, dst;
    Buffers(std::size_t in, std::size_t out) : src(in, 0x80), dst(out) {
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31);
    }
};

void Memcpy24(benchmark::State& state) {
    Buffers b(std::size_t(kW) * kH * 4, std::size_t(kW) * kH * 3);
    for (auto _ : state) {
        std::memcpy(b.dst.data(), b.src.data(), b.dst.size());
        benchmark::DoNotOptimize(b.dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.dst.size()));
}
BENCHMARK(Memcpy24)->Unit(benchmark::kMillisecond);

template <void (*F)(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t), int In, int Out>
void Expand(benchmark::State& state) {
    Buffers b(std::size_t(kW) * kH * In, std::size_t(kW) * kH * Out);
    for (auto _ : state) {
        F(b.src.data(), b.dst.data(), kW, kH, std::size_t(kW) * In);
        benchmark::DoNotOptimize(b.dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.dst.size()));
}
BENCHMARK(Expand<expand24_isAlpha, 4, 3>)->Name("RGBA8_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand24_isExtra, 4, 3>)->Name("RGBA8_drop")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand08_isAlpha, 2, 1>)->Name("GreyAlpha8_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand16_isAlpha, 4, 2>)->Name("GreyAlpha16_flatten")->Unit(benchmark::kMillisecond);
BENCHMARK(Expand<expand48_isAlpha, 8, 6>)->Name("RGBA16_flatten")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
