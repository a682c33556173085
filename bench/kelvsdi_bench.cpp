// KelvSDI on an A4 300-dpi colour page: the whole page (mode 0) and the
// multi-crop against a direct decode plus TIFF write of the same page. The
// peak of the process's resident memory is reported beside the decoded
// page's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imagecapture/sim/page.h"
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

double peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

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
    state.counters["decoded_MiB"] = 2480.0 * 3508 * 3 / (1 << 20);
    state.counters["peak_rss_MiB"] = peakMiB();
}
BENCHMARK_CAPTURE(Convert, WholePage, "document", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, MultiCrop, "photos3", 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
