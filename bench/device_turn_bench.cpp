// A quarter turn of a 600-dpi A4 colour page in memory against memcpy of its
// pixels into a new page. Targets: the turn takes at most 4 times the copy
// (enforced under ORB_BENCH_STRICT), and while it runs the process's resident
// size peaks at most 2.2 times the page above what it was before the page was
// made (always enforced: the source, the turned copy and nothing else large).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_targets.h"
#include "imaging/operations.h"
#include "proc_memory.h"

namespace {

constexpr double kTimeLimit = 4.0, kPeakLimit = 2.2;
double g_peakOverPage = 0;

imaging::Image page() {
    imaging::Image image;
    imaging::AllocateImage(&image, 4960, 7016, imaging::kRgb24);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 13);
    return image;
}

// The source page of the copy and of the timed turns, made once: fresh memory
// is slow to touch on some machines, and each made its own 100 MB page.
const imaging::Image& sharedPage() {
    static const imaging::Image image = page();
    return image;
}

// The copy into a new page, as the turn makes one.
void MemcpyPage(benchmark::State& state) {
    const imaging::Image& src = sharedPage();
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
    const imaging::Image& src = sharedPage();
    for (auto _ : state) {
        imaging::Image turned;
        imaging::TurnQuarters(src, 1, &turned);
        benchmark::DoNotOptimize(turned.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.pixels.size()));
    state.counters["page_MiB"] = src.pixels.size() / 1048576.0;
}
BENCHMARK(QuarterTurn)->Unit(benchmark::kMillisecond);

// One turn from a fresh page: the peak resident size above the level before
// the page was made, over the page's size.
void QuarterTurnPeak(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const long before = benchmem::StatusKiB("VmRSS:");
        benchmem::ResetPeak();
        state.ResumeTiming();
        {
            const auto src = page();
            imaging::Image turned;
            imaging::TurnQuarters(src, 1, &turned);
            benchmark::DoNotOptimize(turned.pixels.data());
            const double pageKiB = src.pixels.size() / 1024.0;
            g_peakOverPage = (benchmem::StatusKiB("VmHWM:") - before) / pageKiB;
        }
    }
    state.counters["peak_over_page"] = g_peakOverPage;
}
BENCHMARK(QuarterTurnPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto turn = times.find("QuarterTurn"), copy = times.find("MemcpyPage");
    if (turn != times.end() && copy != times.end()) {
        ok = benchtargets::AtMost("turn time / memcpy time", turn->second / copy->second, kTimeLimit);
    }
    if (g_peakOverPage > 0) {
        std::printf("turn peak over the page: %.2f (limit %.2f)\n", g_peakOverPage, kPeakLimit);
        ok = ok && g_peakOverPage <= kPeakLimit;
    }
    return ok ? 0 : 1;
}
