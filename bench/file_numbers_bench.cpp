// FindMaxFileNumber over a folder of 10,000 scans against a bare listing of
// the same folder: the name checks may at most double the listing's time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_targets.h"
#include "core/files.h"

namespace fs = std::filesystem;

namespace {

constexpr double kTimeLimit = 2.0;

// The static local builds the folder on the first call only, so both benchmarks and the cleanup in
// main get the same path.
const fs::path& folder() {
    static const fs::path dir = [] {
        // An unset, empty or relative TMPDIR falls back to /tmp; the process id keeps concurrent
        // runs apart.
        const char* tmp = std::getenv("TMPDIR");
        fs::path d = fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") /
                     ("file_numbers_bench." + std::to_string(::getpid()));
        fs::create_directories(d);
        char name[64];
        for (int i = 0; i < 10000; ++i) {
            // The remainder picks the name: 0 gives IMG_0000.jpg, 1 gives img_0001.tif, 2 gives
            // other_0002.png, and so on up to IMG_9999.jpg.
            std::snprintf(name, sizeof name,
                          i % 3 == 0   ? "IMG_%04d.jpg"
                          : i % 3 == 1 ? "img_%04d.tif"
                                       : "other_%04d.png",
                          i);
            // The temporary stream creates an empty file and closes it at the end of the
            // statement.
            std::ofstream(d / name);
        }
        return d;
    }();
    return dir;
}

void BareListing(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        // Adding up name lengths makes the baseline extract each file name too.
        for (const auto& e : fs::directory_iterator(folder())) n += e.path().filename().native().size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BareListing)->Unit(benchmark::kMillisecond);

void FindMaxFileNumber(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(core::FindMaxFileNumber(folder().string(), "IMG", false));
}
BENCHMARK(FindMaxFileNumber)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    std::error_code ec;
    // Removal waits until the runs are over; with the error code, a failure does not throw.
    fs::remove_all(folder(), ec);
    const auto find = times.find("FindMaxFileNumber"), bare = times.find("BareListing");
    bool ok = true;
    // A benchmark filter can leave either time out; the ratio is then skipped and the exit code is
    // 0.
    if (find != times.end() && bare != times.end() && bare->second > 0) {
        ok = benchtargets::AtMost("FindMaxFileNumber / bare listing", find->second / bare->second, kTimeLimit);
    }
    return ok ? 0 : 1;
}
