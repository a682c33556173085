// The whole stitch join as the stitch window's save runs it: four pieces of
// 5104 x 7016 pixels at 600 dpi (24-bit TIFF files, two pairs overlapping)
// joined into 10208 x 7016 pixels through ExecuteImageStitch, against libvips
// joining the same files onto a white canvas in one pipeline on one thread
// (bench/vips_join.py, run as a child process). After the timing both outputs
// must hold the same pixels, else the program exits non-zero. Beside them,
// without a target: the engine writing an output of the same size from lines
// alone.
//
// The join's peak resident size is the process's highest resident size while
// it runs (the benchmark's own pages included); libvips's is the child's.
//
// Targets under ORB_BENCH_STRICT (`make bench`):
//   - join <= 1.5 x libvips;
//   - the join's peak resident size <= 0.5 x the output's raw size (the
//     pieces stream row by row into the output; none is held whole).
// The quick ctest run uses 100 dpi pieces and checks only the pixels.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "core/engine_records.h"
#include "core/image_join.h"
#include "engine_bench_support.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "orbtest/paths.h"
#include "proc_memory.h"

namespace fs = std::filesystem;

namespace {

int Dpi() { return benchtargets::Strict() ? 600 : 100; }
uint32_t PieceWidth() { return static_cast<uint32_t>(5104 * Dpi() / 600); }
uint32_t PieceHeight() { return static_cast<uint32_t>(7016 * Dpi() / 600); }
// The second piece of each column lies over the first, this far left and down.
int ShiftX() { return 120 * Dpi() / 600; }
int ShiftY() { return 60 * Dpi() / 600; }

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
                for (uint32_t x = 0; x < 3 * w; ++x)
                    row[x] = static_cast<uint8_t>((x / 3 + y / 5 + (x ^ y) + 40 * i) & 0xFF);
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

// Piece i's place in output pixels: two columns, in each the second piece
// over the first.
int PieceX(int i) { return (i / 2) * static_cast<int>(PieceWidth()) - (i % 2) * ShiftX(); }
int PieceY(int i) { return (i % 2) * ShiftY(); }

std::vector<core::MergePiece> FreshPieces() {
    std::vector<core::MergePiece> pieces;
    const double unit = 600.0 / Dpi();  // 1/600 inch a pixel
    for (int i = 0; i < 4; ++i) {
        const fs::path to = Folder() / "pieces" / fs::path(Pristine()[size_t(i)]).filename();
        fs::copy_file(Pristine()[size_t(i)], to, fs::copy_options::overwrite_existing);
        core::MergePiece p;
        p.path = to.string();
        p.info.rotation = 4750;
        p.cornerX[1] = PieceWidth() * unit;
        p.cornerY[2] = PieceHeight() * unit;
        p.m[2] = PieceX(i) * unit;
        p.m[5] = PieceY(i) * unit;
        p.order = i;
        pieces.push_back(p);
    }
    return pieces;
}

fs::path OursKept() { return Folder() / "ours.tif"; }
fs::path VipsOutput() { return Folder() / "vips.tif"; }

double g_peakKiB = 0;    // the join's highest resident size, KiB
double g_growthKiB = 0;  // its rise over the size before the join
double g_vipsKiB = 0;    // libvips's (the child's) highest resident size
bool g_vipsRan = false;

void Join(benchmark::State& state) {
    enginebench::BindEngine<4322, 4322>();
    enginebench::BenchDriver driver(Folder() / "temp");
    const std::string name = (Folder() / "joined.tif").string();
    const double unit = 600.0 / Dpi();
    const core::MergeCrop crop{0, 0, 2.0 * PieceWidth() * unit, PieceHeight() * unit};
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<core::MergePiece> pieces = FreshPieces();
        const long before = benchmem::StatusKiB("VmRSS:");
        benchmem::ResetPeak();
        state.ResumeTiming();
        if (core::ExecuteImageStitch(driver, 0, pieces, crop, name, nullptr) != 0) state.SkipWithError("join failed");
        state.PauseTiming();
        const long peak = benchmem::StatusKiB("VmHWM:");
        g_peakKiB = std::max(g_peakKiB, double(peak));
        g_growthKiB = std::max(g_growthKiB, double(peak - before));
        fs::rename(name, OursKept());
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = g_peakKiB / 1024.0;
    state.counters["peak_growth_MiB"] = g_growthKiB / 1024.0;
}
BENCHMARK(Join)->Unit(benchmark::kMillisecond)->UseRealTime();

bool HasVips() {
    const std::string probe =
        "/usr/bin/python3 -c \"import gi; gi.require_version('Vips', '8.0'); "
        "from gi.repository import Vips\" >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// libvips on the same pieces in a child process on one thread: its wall time
// (manual) and its highest resident size.
void Vips(benchmark::State& state) {
    if (!HasVips()) {
        state.SkipWithError("libvips with its Python binding is not installed (scripts/install-deps --bench)");
        return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", VIPS_JOIN_SCRIPT, VipsOutput().string(),
                                     std::to_string(2 * PieceWidth()), std::to_string(PieceHeight())};
    for (int i = 0; i < 4; ++i) {
        args.push_back(Pristine()[size_t(i)]);
        args.push_back(std::to_string(PieceX(i)));
        args.push_back(std::to_string(PieceY(i)));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("VIPS_CONCURRENCY", "1", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        struct rusage usage {};
        if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("libvips failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        g_vipsKiB = std::max(g_vipsKiB, double(usage.ru_maxrss));
    }
    g_vipsRan = true;
    state.counters["peak_MiB"] = g_vipsKiB / 1024.0;
}
BENCHMARK(Vips)->Unit(benchmark::kMillisecond)->UseManualTime();

// The output's lines, as they are, through the same engine calls.
void OutputAlone(benchmark::State& state) {
    enginebench::BindEngine<4322, 4322>();
    const uint32_t W = 2 * PieceWidth(), H = PieceHeight();
    enginebench::RunLinesAlone(state, Folder(), W, H, Dpi());
}
BENCHMARK(OutputAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether two TIFF files hold the same pixels, compared row by row.
bool SamePixels(const fs::path& a, const fs::path& b) {
    imaging::Decoder da, db;
    if (!da.Open(a) || !db.Open(b)) return false;
    const auto& pa = da.properties();
    const auto& pb = db.properties();
    if (pa.width != pb.width || pa.height != pb.height || !(pa.rows == pb.rows)) return false;
    std::vector<uint8_t> ra(da.rowBytes()), rb(db.rowBytes());
    for (uint32_t y = 0; y < pa.height; ++y) {
        if (!da.ReadRows(ra.data(), 1) || !db.ReadRows(rb.data(), 1) || ra != rb) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto join = times.find("Join/real_time");
    const auto vips = times.find("Vips/manual_time");
    if (join != times.end() && vips != times.end()) {
        ok = benchtargets::AtMost("join / libvips", join->second / vips->second, 1.5) && ok;
    }
    const double MiB = 1024.0 * 1024.0;
    const double outputRaw = 2.0 * PieceWidth() * PieceHeight() * 3;
    if (g_peakKiB > 0) {
        std::printf("join peak resident size %.1f MiB (rise %.1f MiB); libvips %.1f MiB; output raw %.1f MiB\n",
                    g_peakKiB / 1024.0, g_growthKiB / 1024.0, g_vipsKiB / 1024.0, outputRaw / MiB);
        ok = benchtargets::AtMost("join peak resident size / output raw size", g_peakKiB * 1024.0 / outputRaw, 0.5) &&
             ok;
    }
    if (g_vipsRan && fs::exists(OursKept())) {
        const bool same = SamePixels(OursKept(), VipsOutput());
        std::printf("the join's pixels and libvips's: %s\n", same ? "the same" : "DIFFERENT");
        ok = ok && same;
    }
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
