// A quarter turn of a 600-dpi A4 colour page in memory against memcpy of its
// pixels into a new page; the turned copy is the only second buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "imaging/operations.h"

namespace {

imaging::Image page() {
    imaging::Image image;
    imaging::AllocateImage(&image, 4960, 7016, imaging::kRgb24);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 13);
    return image;
}

// The copy into a new page, as the turn makes one.
void MemcpyPage(benchmark::State& state) {
    const auto src = page();
    for (auto _ : state) {
        imaging::Image copy;
        imaging::AllocateImage(&copy, src.width, src.height, src.layout);
        std::memcpy(copy.pixels.data(), src.pixels.data(), copy.pixels.size());
        benchmark::DoNotOptimize(copy.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.pixels.size()));
}
BENCHMARK(MemcpyPage)->Unit(benchmark::kMillisecond);

void QuarterTurn(benchmark::State& state) {
    const auto src = page();
    for (auto _ : state) {
        imaging::Image turned;
        imaging::TurnQuarters(src, 1, &turned);
        benchmark::DoNotOptimize(turned.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.pixels.size()));
    state.counters["page_MiB"] = src.pixels.size() / 1048576.0;
}
BENCHMARK(QuarterTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
