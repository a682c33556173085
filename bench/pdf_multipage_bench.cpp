// A multi-page PDF of 20 scanned A4 colour JPEGs (300 dpi, with density,
// about 1.1 MB each): one 4326 save-module job, start to done, against img2pdf
// run as a child process on the same files in the same folder. Both embed the
// JPEGs unchanged, which is checked (pdfimages -j) outside the timing. The
// job also runs with one page, to show how far the peak resident size grows
// from 1 to 20 pages. Target: our time / img2pdf's time <= 1.0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagefixtures/fixtures.h"
#include "pdf_bench_support.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
using pdfbench::Quote;

constexpr int kPages = 20;
constexpr std::uint32_t kWidth = 2480, kHeight = 3508;
constexpr double kTarget = 1.0;

std::map<int, long> g_peakGrowthKiB;

const fs::path& Folder() {
    static const fs::path folder = pdfbench::MakeFolder("/tmp/pdf-multipage-bench-XXXXXX");
    return folder;
}

// A scanned page drawn into `p` (every pixel): paper with slight noise,
// lines of text-like strokes, a photo-like band; page n differs from the
// others. The pages are drawn one after another into the same pixels: fresh
// memory is slow to touch on some machines, 26 MB of it for each page.
void DrawScannedPage(int n, imagefixtures::Pixels& p) {
    p.width = kWidth;
    p.height = kHeight;
    p.samples = 3;
    p.data.resize(std::size_t{kWidth} * kHeight * 3);
    std::uint32_t seed = 2463534242u + static_cast<std::uint32_t>(n) * 7919u;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::uint8_t* row = p.data.data() + std::size_t{y} * kWidth * 3;
        const bool textLine = (y / 40) % 2 == 1 && y > 300 && y < 2400;
        const bool photo = y >= 2500 && y < 3200;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            int v = 239 + static_cast<int>(next() % 3);
            if (textLine && x > 250 && x < 2230 && ((x / 9 + y / 3 + n) % 7 == 0 || next() % 97 == 0)) v = 40;
            std::uint8_t* px = row + 3 * x;
            if (photo && x > 250 && x < 2230) {
                const int r = static_cast<int>((x * 255) / kWidth) + static_cast<int>(next() % 41) - 20;
                const int g = static_cast<int>(((y - 2500) * 255) / 700) + static_cast<int>(next() % 41) - 20;
                px[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
                px[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
                px[2] = static_cast<std::uint8_t>(std::clamp(255 - r / 2, 0, 255));
            } else {
                px[0] = px[1] = px[2] = static_cast<std::uint8_t>(v);
            }
        }
    }
}

const std::vector<fs::path>& Pages() {
    static const std::vector<fs::path> pages = [] {
        std::vector<fs::path> out;
        imagefixtures::JpegImage jpeg;
        jpeg.quality = 75;
        jpeg.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        for (int n = 0; n < kPages; ++n) {
            DrawScannedPage(n, jpeg.pixels);
            const fs::path path = Folder() / ("page" + std::to_string(100 + n).substr(1) + ".jpg");
            if (!imagefixtures::WriteJpeg(path, jpeg)) return std::vector<fs::path>();
            out.push_back(path);
        }
        return out;
    }();
    return pages;
}

fs::path Ours() { return Folder() / "ours.pdf"; }
fs::path Reference() { return Folder() / "img2pdf.pdf"; }

void SaveModule(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (Pages().size() != kPages) {
        state.SkipWithError("the page files were not written");
        return;
    }
    const std::vector<fs::path> pages(Pages().begin(), Pages().begin() + n);
    fs::create_directories(Folder() / "work");
    long growth = 0;
    for (auto _ : state) {
        fs::remove(Ours());
        benchmem::ResetPeak();
        const long before = benchmem::StatusKiB("VmHWM:");
        if (!pdfbench::SaveModuleJob(pages, {kWidth, kHeight, 8, 3, 300.0, 300.0}, Ours(), 4326, false,
                                     Folder() / "work")) {
            state.SkipWithError("the save module's job failed");
            return;
        }
        growth = std::max(growth, benchmem::StatusKiB("VmHWM:") - before);
    }
    g_peakGrowthKiB[n] = growth;
    state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(SaveModule)->Arg(1)->Arg(kPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void Img2pdf(benchmark::State& state) {
    if (!pdfbench::HasProgram("img2pdf")) {
        state.SkipWithError("img2pdf is not installed (make bench installs it)");
        return;
    }
    std::string command = "img2pdf";
    for (const fs::path& p : Pages()) command += " " + Quote(p);
    command += " -o " + Quote(Reference());
    for (auto _ : state) {
        if (pdfbench::Run(command) != 0) {
            state.SkipWithError("img2pdf failed");
            return;
        }
    }
}
BENCHMARK(Img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every image stream of the document is its page file, in order.
bool EmbedsThePages(const fs::path& pdf) {
    const std::vector<std::string> streams = pdfbench::ImageStreams(pdf);
    bool same = streams.size() == Pages().size();
    for (std::size_t i = 0; same && i < streams.size(); ++i) same = streams[i] == pdfbench::Bytes(Pages()[i]);
    std::printf("%s: %zu image streams, %s\n", pdf.filename().c_str(), streams.size(),
                same ? "each byte-identical to its page" : "NOT the page files");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, double> times = pdfbench::RunBenchmarks(&argc, argv);
    bool ok = true;
    std::uintmax_t bytes = 0;
    for (const fs::path& p : Pages()) bytes += fs::file_size(p);
    std::printf("pages: %d, %.2f MB each on average\n", kPages, bytes / 1e6 / kPages);
    if (fs::exists(Ours())) ok = EmbedsThePages(Ours()) && ok;
    if (fs::exists(Reference())) ok = EmbedsThePages(Reference()) && ok;
    if (g_peakGrowthKiB.count(1) && g_peakGrowthKiB.count(kPages)) {
        std::printf("peak growth: %ld KiB with 1 page, %ld KiB with %d pages\n", g_peakGrowthKiB[1],
                    g_peakGrowthKiB[kPages], kPages);
    }
    ok = pdfbench::WithinTarget(times, "SaveModule/20/real_time", "Img2pdf/real_time", "img2pdf", kTarget) && ok;
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
