// The engine side of the stitch join: four loaded A4 pieces (2 x 2, each
// placed by its matrix, a quarter turn on one of them) composed line by line
// into one output that the engine writes as TIFF, against sending the same
// number of output lines to the engine without composition. The composition
// may at most double the time: join <= 2 x lines alone.
//
// `make bench` (ORB_BENCH_STRICT) uses 600 dpi pieces; the quick ctest run
// uses 100 dpi ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_targets.h"
#include "core/engine_records.h"
#include "core/image_join.h"
#include "core/model_bridge.h"
#include "engine_bench_support.h"

namespace fs = std::filesystem;

namespace {

int Dpi() { return benchtargets::Strict() ? 600 : 100; }
uint32_t PieceWidth() { return static_cast<uint32_t>(8.27 * Dpi()); }
uint32_t PieceHeight() { return static_cast<uint32_t>(11.69 * Dpi()); }

const fs::path& Folder() {
    static const fs::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path d = fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") /
                     ("image_merge_bench." + std::to_string(::getpid()));
        fs::create_directories(d / "temp");
        return d;
    }();
    return dir;
}

// Four loaded pieces of 4 bytes a pixel in a 2 x 2 grid; the last one is
// turned a quarter (its matrix swaps the axes) within its cell.
struct Pieces {
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<core::MergePiece> items;
    core::MergeCrop crop;
};

const Pieces& Loaded() {
    static const Pieces pieces = [] {
        Pieces p;
        const uint32_t w = PieceWidth(), h = PieceHeight();
        const double cw = w * 600.0 / Dpi(), ch = h * 600.0 / Dpi();
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
            for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>((k * 7 + i * 50) & 0xFF);
            p.pixels.push_back(std::move(px));
        }
        for (int i = 0; i < 4; ++i) {
            core::MergePiece m;
            m.info = {24, 32, static_cast<int32_t>(w), static_cast<int32_t>(h), Dpi(), 4750};
            m.pixels = p.pixels[static_cast<size_t>(i)].data();
            m.cornerX[1] = cw;
            m.cornerY[2] = ch;
            m.m[2] = (i % 2) * cw;
            m.m[5] = (i / 2) * ch;
            m.order = i;
            p.items.push_back(m);
        }
        // A quarter turn of the last piece about its cell's corner.
        core::MergePiece& t = p.items[3];
        t.m[0] = 0, t.m[1] = -1, t.m[3] = 1, t.m[4] = 0;
        t.m[2] = cw + ch;
        p.crop = {0, 0, 2 * cw, 2 * ch};
        return p;
    }();
    return pieces;
}

void Join(benchmark::State& state) {
    enginebench::BindEngine<4333, 4322>();
    const Pieces& p = Loaded();
    enginebench::BenchDriver driver(Folder() / "temp");
    const std::string name = (Folder() / "joined.tif").string();
    for (auto _ : state) {
        if (core::ExecuteImageMerge(driver, nullptr, 0, p.items, p.crop, name, nullptr) != core::MergeResult::Joined) {
            state.SkipWithError("join failed");
        }
        fs::remove(name);
    }
}
BENCHMARK(Join)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same output lines, as they are, through the same engine calls.
void LinesAlone(benchmark::State& state) {
    enginebench::BindEngine<4333, 4322>();
    const uint32_t W = 2 * PieceWidth(), H = 2 * PieceHeight();
    enginebench::RunLinesAlone(state, Folder(), W, H, Dpi());
}
BENCHMARK(LinesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto join = times.find("Join/real_time");
    const auto lines = times.find("LinesAlone/real_time");
    if (join != times.end() && lines != times.end() && lines->second > 0) {
        ok = benchtargets::AtMost("join / lines alone", join->second / lines->second, 2.0);
    }
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
