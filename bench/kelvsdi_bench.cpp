// KelvSDI on an A4 300-dpi colour page: the whole page (mode 0) and the
// multi-crop against a direct decode plus TIFF write of the same page.
// Targets: at most 2 and 3 times the direct path (enforced under
// ORB_BENCH_STRICT), and a rise of the resident size while one page is
// converted of at most 2.5 times the decoded page (always enforced).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "imagecapture/sim/page.h"
#include "proc_memory.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "kelvsdi/kelvsdi.h"

namespace {

namespace fs = std::filesystem;
namespace sim = imagecapture::sim;

const fs::path& source(const char* variant) {
    static std::map<std::string, fs::path> made;
    auto& p = made[variant];
    if (!p.empty()) return p;
    p = fs::temp_directory_path() / (std::string("orb_kelvsdi_bench_") + variant + ".jpg");
    sim::PageSpec s;
    s.width = 2480;
    s.height = 3508;
    s.dpi = 300;
    s.variant = variant;
    sim::PageFormat f;
    f.width = s.width;
    f.height = s.height;
    f.dpi = 300;
    const sim::PageRenderer r(s);
    auto w = sim::makePageWriter(p, f, nullptr);
    std::vector<std::uint8_t> row(std::size_t(s.width) * 3);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        r.renderRGB(y, 1, row.data());
        w->writeRows(row.data(), 1);
    }
    w->finish(nullptr);
    return p;
}

constexpr double kDecodedKiB = 2480.0 * 3508 * 3 / 1024;
double g_peakOverDecoded = 0;

void DirectDecodeAndTiff(benchmark::State& state) {
    const auto& src = source("document");
    const fs::path out = fs::temp_directory_path() / "orb_kelvsdi_bench_direct.tiff";
    for (auto _ : state) {
        imaging::Image image;
        imaging::DecodeImage(src, &image);
        imaging::EncodeOptions o;
        o.format = imaging::Format::Tiff;
        o.tiffCompression = imaging::TiffCompression::Lzw;
        imaging::EncodeImage(out, image, o);
    }
    state.counters["decoded_MiB"] = 2480.0 * 3508 * 3 / (1 << 20);
}
BENCHMARK(DirectDecodeAndTiff)->Unit(benchmark::kMillisecond);

void Convert(benchmark::State& state, const char* variant, int mc3) {
    const auto& src = source(variant);
    for (auto _ : state) {
        std::vector<foundation::Value> results;
        KelvSDI::create()->ConvertJpegToTiff(results, src, mc3, 24, 300, false, 0, 0, 0x4000, 0, 0);
        for (const auto& r : results) fs::remove(*r.find("URL")->asString());
    }
    state.counters["decoded_MiB"] = kDecodedKiB / 1024;
}
BENCHMARK_CAPTURE(Convert, WholePage, "document", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, MultiCrop, "photos3", 3)->Unit(benchmark::kMillisecond);

// One conversion of each kind: how far the resident size rises above where it
// stood before, over the decoded page.
void ConvertPeak(benchmark::State& state, const char* variant, int mc3) {
    const auto& src = source(variant);
    double worst = 0;
    for (auto _ : state) {
        const long before = benchmem::StatusKiB("VmRSS:");
        benchmem::ResetPeak();
        std::vector<foundation::Value> results;
        KelvSDI::create()->ConvertJpegToTiff(results, src, mc3, 24, 300, false, 0, 0, 0x4000, 0, 0);
        worst = std::max(worst, (benchmem::StatusKiB("VmHWM:") - before) / kDecodedKiB);
        for (const auto& r : results) fs::remove(*r.find("URL")->asString());
    }
    g_peakOverDecoded = std::max(g_peakOverDecoded, worst);
    state.counters["peak_over_decoded"] = worst;
}
BENCHMARK_CAPTURE(ConvertPeak, WholePage, "document", 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertPeak, MultiCrop, "photos3", 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Large buffers come from mmap and go back when freed, so that each
    // conversion's rise is its own.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto direct = times.find("DirectDecodeAndTiff");
    struct Target {
        const char* name;
        double limit;
    };
    for (const Target t : {Target{"Convert/WholePage", 2.0}, Target{"Convert/MultiCrop", 3.0}}) {
        const auto c = times.find(t.name);
        if (c == times.end() || direct == times.end()) continue;
        ok = benchtargets::AtMost(std::string(t.name) + " / direct", c->second / direct->second, t.limit) && ok;
    }
    if (g_peakOverDecoded > 0) {
        std::printf("conversion peak over the decoded page: %.2f (limit 2.50)\n", g_peakOverDecoded);
        ok = ok && g_peakOverDecoded <= 2.5;
    }
    for (const char* v : {"document", "photos3"}) fs::remove(source(v));
    fs::remove(fs::temp_directory_path() / "orb_kelvsdi_bench_direct.tiff");
    return ok ? 0 : 1;
}
