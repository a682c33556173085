// Straightening a colour A4 page through the engine's correction call, at 300
// and 1200 dpi: the time, and how far the process's peak resident size rises
// above the source page while the corrected page is made. Colour is turned one
// 8-bit plane at a time, so the rise is the destination and two planes (5/3 of
// the source); copies through 32-bit pixels would take more than twice that.
// The run fails when the rise at 1200 dpi exceeds kMaxGrowthOverSource.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "hessom/hessom.h"
#include "proc_memory.h"

namespace {

constexpr double kMaxGrowthOverSource = 2.0;
constexpr double kThreeDegrees = 3.0 * 3.14159265358979323846 / 180.0;

using benchmem::ResetPeak;
using benchmem::StatusKiB;

struct Figures {
    double sourceMiB = 0;
    double growthMiB = 0;
};
std::map<int, Figures> g_figures;

void BM_ColourDeskew(benchmark::State& state) {
    const int dpi = static_cast<int>(state.range(0));
    // A4: 8.27 x 11.69 inches.
    const int width = dpi * 827 / 100, height = dpi * 1169 / 100;
    const std::size_t bytes = std::size_t(width) * 3 * height;
    const std::unique_ptr<std::uint8_t[]> pixels = benchmem::ResidentBytes(bytes);
    for (std::size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<unsigned char>((i * 31) >> 7);
    PATIMG source{};
    source.buffer = pixels.get();
    source.bytesPerLine = static_cast<std::uint32_t>(width) * 3;
    source.width = width;
    source.height = height;
    source.xResolution = source.yResolution = dpi;
    source.type = PATIMG_TYPE_COLOR;
    long growth = 0;
    for (auto _ : state) {
        const long before = StatusKiB("VmRSS:");
        ResetPeak();
        PATIMG straight{};
        if (HessomF_spcorrect(&source, &straight, 0, kThreeDegrees) != 0) {
            state.SkipWithError("spcorrect failed");
            return;
        }
        growth = std::max(growth, StatusKiB("VmHWM:") - before);
        HessomF_spfreeimage(&straight);
    }
    const double sourceMiB = double(bytes) / (1 << 20);
    state.counters["source_MiB"] = sourceMiB;
    state.counters["peak_growth_MiB"] = double(growth) / 1024;
    state.counters["growth_over_source"] = double(growth) * 1024 / double(bytes);
    g_figures[dpi] = {sourceMiB, double(growth) / 1024};
}
BENCHMARK(BM_ColourDeskew)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const auto it = g_figures.find(1200); it != g_figures.end()) {
        const Figures& f = it->second;
        std::printf("1200 dpi: source %.0f MiB, peak %.0f MiB (growth %.2f x the source, limit %.1f)\n", f.sourceMiB,
                    f.sourceMiB + f.growthMiB, f.growthMiB / f.sourceMiB, kMaxGrowthOverSource);
        if (f.growthMiB > kMaxGrowthOverSource * f.sourceMiB) return 1;
    }
    return 0;
}
