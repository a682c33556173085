// KelvSDI on an A4 300-dpi colour page: the whole page (mode 0) and the
// multi-crop against a direct decode plus TIFF write of the same page.
// Targets: at most 2 and 3 times the direct path (enforced under
// ORB_BENCH_STRICT), and a rise of the resident size while one page is
// converted of at most 2.5 times the decoded page (always enforced).
// The intake alone of a page with no whole-page step, a colour A4 JPEG of
// 1200 dpi (300 in the quick run) to a 24-bit TIFF at its own resolution and
// at half of it, holds a band of rows: its rise stays under kBandShare of the
// decoded page (enforced under ORB_BENCH_STRICT).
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
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "kelvsdi/kelvsdi.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
namespace sim = imagecapture::sim;

// An A4 page of the variant at dpi, as a JPEG.
const fs::path& source(const char* variant, int dpi = 300) {
    static std::map<std::string, fs::path> made;
    const std::string name = std::string("orb_kelvsdi_bench_") + variant + "_" + std::to_string(dpi) + ".jpg";
    auto& p = made[name];
    if (!p.empty()) return p;
    p = fs::temp_directory_path() / name;
    sim::PageSpec s;
    s.width = static_cast<std::uint32_t>(dpi * 827 / 100);
    s.height = static_cast<std::uint32_t>(dpi * 1169 / 100);
    s.dpi = dpi;
    s.variant = variant;
    sim::PageFormat f;
    f.width = s.width;
    f.height = s.height;
    f.dpi = dpi;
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

// The intake's rise at most: a band of rows, well under the page.
constexpr double kBandShare = 0.05;
int IntakeDpi() { return benchtargets::Strict() ? 1200 : 300; }
double g_intakeOverDecoded = 0;

void IntakePeak(benchmark::State& state) {
    const int dpi = IntakeDpi();
    const auto outputDpi = static_cast<unsigned>(dpi / state.range(0));
    const auto& src = source("document", dpi);
    imaging::ImageProperties p;
    imaging::ReadProperties(src, &p);
    const double decodedKiB = double(p.width) * p.height * 3 / 1024;
    double worst = 0;
    for (auto _ : state) {
        const long before = benchmem::StatusKiB("VmRSS:");
        benchmem::ResetPeak();
        std::vector<foundation::Value> results;
        if (KelvSDI::create()->ConvertJpegToTiff(results, src, 0, 24, outputDpi, false, 0, 0, 0x4000, 0, 0) != 0) {
            state.SkipWithError("conversion failed");
            return;
        }
        worst = std::max(worst, (benchmem::StatusKiB("VmHWM:") - before) / decodedKiB);
        for (const auto& r : results) fs::remove(*r.find("URL")->asString());
    }
    g_intakeOverDecoded = std::max(g_intakeOverDecoded, worst);
    state.counters["dpi"] = dpi;
    state.counters["decoded_MiB"] = decodedKiB / 1024;
    state.counters["rise_MiB"] = worst * decodedKiB / 1024;
    state.counters["rise_over_decoded"] = worst;
}
BENCHMARK(IntakePeak)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    if (g_intakeOverDecoded > 0) {
        ok = benchtargets::AtMost("intake rise over the decoded page at " + std::to_string(IntakeDpi()) + " dpi",
                                  g_intakeOverDecoded, kBandShare) &&
             ok;
    }
    for (const char* v : {"document", "photos3"}) fs::remove(source(v));
    fs::remove(source("document", IntakeDpi()));
    fs::remove(fs::temp_directory_path() / "orb_kelvsdi_bench_direct.tiff");
    return ok ? 0 : 1;
}
