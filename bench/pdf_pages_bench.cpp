// Documents of many small pages through the real engine: the time per page and
// the growth of the process's peak memory while a document of 10, 100 or 1,000
// pages is written. Page data is spooled to a file, so the peak must stay flat:
// the run fails when 1,000 pages raise it by more than kFlatLimitKiB over 10.
// One iteration writes one whole document.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hessom/hessom.h"
#include "proc_memory.h"

namespace {

constexpr long kFlatLimitKiB = 16 * 1024;

std::map<int, long> g_peakGrowthKiB;

using benchmem::ResetPeak;
using benchmem::StatusKiB;

const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        char tmpl[] = "/tmp/pdf-pages-bench-XXXXXX";
        return std::filesystem::path(::mkdtemp(tmpl));
    }();
    return folder;
}

void BM_SmallPages(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    // A 2 x 2 inch page at 100 dpi, alternately grey and colour.
    std::vector<unsigned char> grey(200 * 200), colour(200 * 200 * 3);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 7 % 251);
    for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<unsigned char>(i * 13 % 253);
    PATIMG page{};
    page.width = page.height = 200;
    page.xResolution = page.yResolution = 100;
    const std::string pdf = (Folder() / "pages.pdf").string();
    HessomC_exmodeset(0, 2, 0);
    long growth = 0;
    for (auto _ : state) {
        const long before = StatusKiB("VmRSS:");
        ResetPeak();
        if (HessomC_exopen(pdf.c_str(), 0, 4) != 0) {
            state.SkipWithError("exopen failed");
            return;
        }
        for (int i = 0; i < pages; ++i) {
            const bool isColour = i % 2 == 1;
            page.type = isColour ? PATIMG_TYPE_COLOR : PATIMG_TYPE_GRAY;
            page.bytesPerLine = isColour ? 600 : 200;
            page.buffer = isColour ? colour.data() : grey.data();
            if (HessomC_spmake(&page, nullptr) != 0) {
                state.SkipWithError("spmake failed");
                return;
            }
        }
        if (HessomC_exclose(nullptr) != 0) {
            state.SkipWithError("exclose failed");
            return;
        }
        growth = std::max(growth, StatusKiB("VmHWM:") - before);
    }
    state.counters["peak_growth_KiB"] = static_cast<double>(growth);
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
    g_peakGrowthKiB[pages] = growth;
}
BENCHMARK(BM_SmallPages)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    if (g_peakGrowthKiB.count(10) != 0 && g_peakGrowthKiB.count(1000) != 0) {
        const long extra = g_peakGrowthKiB[1000] - g_peakGrowthKiB[10];
        std::printf("peak growth, 1,000 pages over 10: %ld KiB (limit %ld KiB)\n", extra, kFlatLimitKiB);
        if (extra > kFlatLimitKiB) return 1;
    }
    return 0;
}
