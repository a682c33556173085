// The whole stitch join as the stitch window's save runs it: four pieces of
// 5104 x 7016 pixels at 600 dpi (24-bit TIFF files, two pairs overlapping)
// loaded at full size and joined into 10208 x 7016 pixels through
// ExecuteImageStitch. Against it: the four raw loads alone, and the engine
// writing an output of the same size from lines alone. Reports the join's
// peak resident growth.
//
// Targets under ORB_BENCH_STRICT (`make bench`):
//   - peak growth <= the four pieces' full-size 4-byte bitmaps + 64 MiB (no
//     second copy of a piece; the output streams line by line);
//   - join <= 1.3 x (four raw loads + the output alone).
// The quick ctest run uses 100 dpi pieces and checks nothing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_targets.h"
#include "core/engine_records.h"
#include "core/image_join.h"
#include "core/raw_image.h"
#include "engine_bench_support.h"
#include "imaging/encoder.h"
#include "proc_memory.h"

namespace fs = std::filesystem;

namespace {

int Dpi() { return benchtargets::Strict() ? 600 : 100; }
uint32_t PieceWidth() { return static_cast<uint32_t>(5104 * Dpi() / 600); }
uint32_t PieceHeight() { return static_cast<uint32_t>(7016 * Dpi() / 600); }

const fs::path& Folder() {
    static const fs::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path d = fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") /
                     ("stitch_join_bench." + std::to_string(::getpid()));
        fs::create_directories(d / "temp");
        fs::create_directories(d / "pristine");
        fs::create_directories(d / "pieces");
        return d;
    }();
    return dir;
}

// The four piece files, rendered once; every join gets fresh copies (the
// join deletes its pieces).
const std::vector<std::string>& Pristine() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const uint32_t w = PieceWidth(), h = PieceHeight();
        for (int i = 0; i < 4; ++i) {
            imaging::Image image;
            imaging::AllocateImage(&image, w, h, imaging::kRgb24);
            image.resolution = {true, double(Dpi()), double(Dpi())};
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* row = image.Row(y);
                for (uint32_t x = 0; x < 3 * w; ++x) row[x] = static_cast<uint8_t>((x / 3 + y / 5 + (x ^ y) + 40 * i) & 0xFF);
            }
            imaging::EncodeOptions options;
            options.format = imaging::Format::Tiff;
            options.resolution = image.resolution;
            const fs::path path = Folder() / "pristine" / ("piece" + std::to_string(i) + ".tif");
            imaging::EncodeImage(path, image, options);
            out.push_back(path.string());
        }
        return out;
    }();
    return files;
}

std::vector<core::MergePiece> FreshPieces() {
    std::vector<core::MergePiece> pieces;
    const double cw = 5104, ch = 7016;
    for (int i = 0; i < 4; ++i) {
        const fs::path to = Folder() / "pieces" / fs::path(Pristine()[size_t(i)]).filename();
        fs::copy_file(Pristine()[size_t(i)], to, fs::copy_options::overwrite_existing);
        core::MergePiece p;
        p.path = to.string();
        p.info.rotation = 4750;
        p.cornerX[1] = cw;
        p.cornerY[2] = ch;
        // Two columns; in each, the second piece of the pair lies over the
        // first, shifted a little.
        p.m[2] = (i / 2) * cw - (i % 2) * 120;
        p.m[5] = (i % 2) * 60;
        p.order = i;
        pieces.push_back(p);
    }
    return pieces;
}

double g_peakGrowth = 0;  // bytes, the largest of the join's runs

void Join(benchmark::State& state) {
    enginebench::BindEngine<4322, 4322>();
    enginebench::BenchDriver driver(Folder() / "temp");
    const std::string name = (Folder() / "joined.tif").string();
    const core::MergeCrop crop{0, 0, 2 * 5104, 7016};
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<core::MergePiece> pieces = FreshPieces();
        const long before = benchmem::StatusKiB("VmRSS:");
        benchmem::ResetPeak();
        state.ResumeTiming();
        if (core::ExecuteImageStitch(driver, 0, pieces, crop, name, nullptr) != 0) state.SkipWithError("join failed");
        state.PauseTiming();
        growth = std::max(growth, double(benchmem::StatusKiB("VmHWM:") - before) * 1024);
        fs::remove(name);
        state.ResumeTiming();
    }
    g_peakGrowth = std::max(g_peakGrowth, growth);
    state.counters["peak_growth_MiB"] = growth / (1024.0 * 1024.0);
}
BENCHMARK(Join)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four full-size raw loads alone.
void RawLoads(benchmark::State& state) {
    enginebench::BindEngine<4322, 4322>();
    enginebench::BenchDriver driver(Folder() / "temp");
    for (auto _ : state) {
        for (const std::string& path : Pristine()) {
            core::ImageInfo info;
            if (!core::LoadRawImageData(driver, nullptr, 0, path, info, core::kRawFactor, 1, nullptr))
                state.SkipWithError("load failed");
        }
    }
}
BENCHMARK(RawLoads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The output's lines, as they are, through the same engine calls.
void OutputAlone(benchmark::State& state) {
    enginebench::BindEngine<4322, 4322>();
    const uint32_t W = 2 * PieceWidth(), H = PieceHeight();
    enginebench::RunLinesAlone(state, Folder(), W, H, Dpi());
}
BENCHMARK(OutputAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto join = times.find("Join/real_time");
    const auto loads = times.find("RawLoads/real_time");
    const auto output = times.find("OutputAlone/real_time");
    if (join != times.end() && loads != times.end() && output != times.end()) {
        ok = benchtargets::AtMost("join / (raw loads + output alone)", join->second / (loads->second + output->second),
                                  1.3);
    }
    const double MiB = 1024.0 * 1024.0;
    const double bitmaps = 4.0 * PieceWidth() * PieceHeight() * 4;
    if (g_peakGrowth > 0) ok = benchtargets::AtMost("join peak growth, MiB", g_peakGrowth / MiB, bitmaps / MiB + 64) && ok;
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
