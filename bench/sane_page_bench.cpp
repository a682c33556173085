// A 300-dpi colour A4 page from sane-backends' test device to its page file
// (an uncompressed TIFF): through the SANE backend (worker thread, frame
// assembly, progress, atomic file), beside a bare sane_read loop of the same
// page into one buffer plus the same TIFF write of those pixels, in the same
// program.
// One iteration is one page.
//
// Targets: the backend takes at most 1.5 times the bare loop's time per page,
// and raises the process's peak memory by at most one page buffer plus 10 %.
// The memory target is checked (the run fails over it); the time ratio is
// printed, since it depends on what else the machine runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sane/saneopts.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imagecapture/sane/api.h"
#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/options.h"
#include "imaging/encoder.h"
#include "proc_memory.h"
#include "sanetest/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace imagecapture;

constexpr double kMmPerInch = 25.4;
constexpr double kPageLimit = 1.10;  // peak growth over one page buffer
constexpr double kTimeLimit = 1.5;   // backend time over the bare loop's

using benchmem::ResetPeak;
using benchmem::StatusKiB;

struct Figures {
    double seconds = 0;  // real time summed over the runs' pages
    double pages = 0;
    double peakGrowthKiB = 0;
    double pageKiB = 0;
    double perPage() const { return pages > 0 ? seconds / pages : 0; }
};
Figures g_backend, g_bare;

// The test device's private configuration, the backend browsing it, and the
// folder of the page files.
struct Setup {
    fs::path folder;
    std::shared_ptr<sane::SaneBackend> backend;
    std::shared_ptr<sanetest::Recorder> rec = std::make_shared<sanetest::Recorder>();
    std::shared_ptr<ICScannerDevice> device;
    bool ok = false;

    Setup() {
        char tmpl[] = "/tmp/sane-page-bench-XXXXXX";
        folder = fs::path(::mkdtemp(tmpl));
        ::setenv("TMPDIR", folder.c_str(), 1);
        sanetest::useTestDeviceConfig();
        backend = sane::SaneBackend::shared();
        backend->startBrowsing(rec);
        if (!rec->waitFor("add", 2)) return;
        for (const auto& d : rec->devices()) {
            if (d->locationDescription() == "test:0") device = std::static_pointer_cast<ICScannerDevice>(d);
        }
        if (!device) return;
        // No polls while the bare loop reads the same library from this thread.
        backend->stopBrowsing(rec);
        device->setDelegate(rec);
        device->setDownloadsDirectory(folder);
        device->setDocumentName("page");
        device->requestOpenSession();
        if (!rec->waitFor("unit") || rec->events("open").at(0).code != 0) return;
        auto unit = device->selectedFunctionalUnit();
        ok = unit->setPixelDataType(kPixelRGB) && unit->setBitDepth(8) && unit->setResolution(300);
        unit->setScanArea(Rect{0, 0, 210 / kMmPerInch, 297 / kMmPerInch});
    }
};

// Left to the process: the backend closes its handles at exit.
Setup* g_setup = nullptr;
Setup& TheSetup() {
    if (g_setup == nullptr) g_setup = new Setup;
    return *g_setup;
}

void BM_BackendPage(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("the test device could not be opened");
    long growth = 0;
    for (auto _ : state) {
        const auto before = s.rec->count("complete");
        const long rss = StatusKiB("VmRSS:");
        ResetPeak();
        s.device->requestScan();
        if (!s.rec->waitFor("complete", before + 1, 120) || s.rec->events("complete").back().code != 0) {
            return state.SkipWithError("the scan failed");
        }
        growth = std::max(growth, StatusKiB("VmHWM:") - rss);
        state.PauseTiming();
        std::error_code ec;
        fs::remove(s.rec->events("page").back().detail, ec);
        state.ResumeTiming();
    }
    g_backend.peakGrowthKiB = double(growth);
    g_backend.pageKiB = 2480.0 * 3507 * 3 / 1024;
    state.counters["peak_growth_KiB"] = double(growth);
    state.counters["peak_over_page"] = double(growth) / g_backend.pageKiB;
}
BENCHMARK(BM_BackendPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page read with sane_read into one buffer and written with the same
// encoder and resolution, on this thread.
void BM_BareReadAndEncode(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("the test device could not be opened");
    const auto api = sane::libsaneApi();  // initialised by the backend's worker
    SANE_Handle h = nullptr;
    if (api->open("test:1", &h) != SANE_STATUS_GOOD) return state.SkipWithError("sane_open failed");
    {
        sane::OptionSet options(api.get(), h);
        options.reload();
        options.setString(SANE_NAME_SCAN_MODE, "Color");
        options.setNumber(SANE_NAME_BIT_DEPTH, 8);
        options.setNumber(SANE_NAME_SCAN_RESOLUTION, 300);
        options.setNumber(SANE_NAME_SCAN_BR_X, 210);
        options.setNumber(SANE_NAME_SCAN_BR_Y, 297);
    }
    const fs::path file = s.folder / "bare.tif";
    std::vector<SANE_Byte> pixels;
    long growth = 0;
    for (auto _ : state) {
        const long rss = StatusKiB("VmRSS:");
        ResetPeak();
        SANE_Parameters p{};
        if (api->start(h) != SANE_STATUS_GOOD || api->getParameters(h, &p) != SANE_STATUS_GOOD) {
            return state.SkipWithError("sane_start failed");
        }
        pixels.assign(std::size_t(p.bytes_per_line) * std::size_t(p.lines), 0);
        std::size_t filled = 0;
        for (;;) {
            SANE_Int n = 0;
            const SANE_Int want = SANE_Int(std::min<std::size_t>(pixels.size() - filled, 64 * 1024));
            if (want == 0 || api->read(h, pixels.data() + filled, want, &n) != SANE_STATUS_GOOD) break;
            filled += std::size_t(n);
        }
        api->cancel(h);
        imaging::EncodeOptions o;
        o.format = imaging::Format::Tiff;
        o.tiffCompression = imaging::TiffCompression::None;
        o.width = std::uint32_t(p.pixels_per_line);
        o.height = std::uint32_t(p.lines);
        o.input = imaging::kRgb24;
        o.resolution = imaging::Resolution{true, 300, 300};
        imaging::Encoder encoder;
        if (!encoder.Open(file, o) || !encoder.WriteRows(pixels.data(), o.height, std::size_t(p.bytes_per_line)) ||
            !encoder.Finish()) {
            return state.SkipWithError("the encode failed");
        }
        pixels = {};
        growth = std::max(growth, StatusKiB("VmHWM:") - rss);
    }
    api->close(h);
    g_bare.peakGrowthKiB = double(growth);
    state.counters["peak_growth_KiB"] = double(growth);
}
BENCHMARK(BM_BareReadAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds up the real time and pages of every repetition of each benchmark.
class Keeper : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
            Figures* f = r.benchmark_name().rfind("BM_BackendPage", 0) == 0         ? &g_backend
                         : r.benchmark_name().rfind("BM_BareReadAndEncode", 0) == 0 ? &g_bare
                                                                                    : nullptr;
            if (f == nullptr) continue;
            f->seconds += r.real_accumulated_time;
            f->pages += double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Large buffers always come from mmap and go back when freed, so that the
    // peak measured for one page is not hidden by memory an earlier page left.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();
    if (g_setup != nullptr) {
        std::error_code ec;
        fs::remove_all(g_setup->folder, ec);
    }
    int status = 0;
    if (g_backend.perPage() > 0 && g_bare.perPage() > 0) {
        std::printf("time per page: backend %.0f ms, bare loop %.0f ms, ratio %.2f (target %.2f)\n",
                    g_backend.perPage() * 1e3, g_bare.perPage() * 1e3, g_backend.perPage() / g_bare.perPage(),
                    kTimeLimit);
    }
    if (g_backend.pageKiB > 0) {
        const double ratio = g_backend.peakGrowthKiB / g_backend.pageKiB;
        std::printf(
            "peak growth per page: backend %.0f KiB, bare loop %.0f KiB, page buffer %.0f KiB, "
            "backend over page %.3f (limit %.2f)\n",
            g_backend.peakGrowthKiB, g_bare.peakGrowthKiB, g_backend.pageKiB, ratio, kPageLimit);
        if (ratio > kPageLimit) status = 1;
    }
    return status;
}
