// Rendering and encoding an A4 300-dpi colour page of the simulated scanner
// against encoding the same page already rendered. Target: at most 1.5 times
// the encode alone (enforced under ORB_BENCH_STRICT).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "bench_targets.h"
#include "imagecapture/sim/page.h"
#include "imaging/encoder.h"

namespace {

namespace sim = imagecapture::sim;

// Measures what drawing a page adds to encoding it. One benchmark encodes a page rendered before
// timing starts; the other renders, converts and encodes it band by band inside the timed loop.
// Both use the same page size, band height and output file, so their times can be divided, and
// main turns that ratio into the exit code.
sim::PageSpec a4() {
    sim::PageSpec s;
    s.width = 2480;
    s.height = 3508;
    s.dpi = 300;
    s.deviceName = "Vessa ZA540";
    return s;
}

std::filesystem::path target() { return std::filesystem::temp_directory_path() / "orb_sim_page_bench.jpg"; }

sim::PageFormat format() {
    sim::PageFormat f;
    f.width = 2480;
    f.height = 3508;
    f.channels = 3;
    f.bitsPerSample = 8;
    f.dpi = 300;
    return f;
}

void EncodeReadyPage(benchmark::State& state) {
    const auto spec = a4();
    std::vector<std::uint8_t> page(std::size_t(spec.width) * spec.height * 3);
    sim::PageRenderer(spec).renderRGB(0, spec.height, page.data());
    const std::size_t band = std::size_t(spec.width) * 3 * 175;
    for (auto _ : state) {
        auto w = sim::makePageWriter(target(), format(), nullptr);
        for (std::uint32_t y = 0; y < spec.height; y += 175) {
            // 3508 rows make 20 full bands and a last one of 8 rows, at y = 3500.
            const std::uint32_t n = std::min<std::uint32_t>(175, spec.height - y);
            // band / 175 is the 7440 bytes of one row, so y = 175 starts at byte 1302000.
            w->writeRows(page.data() + band / 175 * y, n);
        }
        w->finish(nullptr);
    }
}
BENCHMARK(EncodeReadyPage)->Unit(benchmark::kMillisecond);

void RenderAndEncodeInBands(benchmark::State& state) {
    const auto spec = a4();
    const auto f = format();
    // Both buffers hold one full band and are reused, so their allocation is not timed.
    std::vector<std::uint8_t> rgb(std::size_t(spec.width) * 3 * 175), rows(sim::rowBytes(f) * 175);
    for (auto _ : state) {
        const sim::PageRenderer r(spec);
        auto w = sim::makePageWriter(target(), f, nullptr);
        for (std::uint32_t y = 0; y < spec.height; y += 175) {
            const std::uint32_t n = std::min<std::uint32_t>(175, spec.height - y);
            r.renderRGB(y, n, rgb.data());
            sim::convertRows(f, rgb.data(), n, rows.data());
            w->writeRows(rows.data(), n);
        }
        w->finish(nullptr);
    }
}
BENCHMARK(RenderAndEncodeInBands)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    std::filesystem::remove(target());
    const auto banded = times.find("RenderAndEncodeInBands"), ready = times.find("EncodeReadyPage");
    // With either time absent there is nothing to compare, and the program succeeds.
    if (banded == times.end() || ready == times.end()) return 0;
    return benchtargets::AtMost("rendered in bands / ready page", banded->second / ready->second, 1.5) ? 0 : 1;
}
