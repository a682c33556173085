// The whole scan road against its parts. Ten A4 300-dpi colour pages come from
// the simulated feeder (on a scanner that takes no time, the pages drawn once
// and then written from kept bytes) through the scan engine, the device layer
// and the save module, into JPEG with Exif and into one multi-page PDF; the
// application's part polls every 1 ms. In turns with each road run: the save
// module alone on the same ten page files with the same conversion record (all
// released, then SM_EndXform), so that the road and its reference meet the
// same load. Beside them: the device layer's time from the request to its
// first page (and to its last).
// Each road and device-layer run comes twice: with the simulated scanner's
// JPEG pages (a driver that delivers JPEG) and with its raw TIFF pages (a
// driver that delivers lines, as SANE does; the device layer then passes the
// page through). Each reports pages per second; at the end the program prints
// the road's time against 1.10 and 1.30 x the save module's time + the first
// page's time. Under ORB_BENCH_STRICT a road over 1.30 x the save module's
// time + the first page's fails the program, for the cases in kEnforced.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench_targets.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/plist.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_utility.h"
#include "lorrow/nw_records.h"
#include "orb_ids.h"
#include "pardew/scan_module.h"
#include "record.h"
#include "sim_road_support.h"

namespace {

namespace fs = std::filesystem;
namespace sim = imagecapture::sim;
using foundation::WString;
using namespace std::chrono_literals;

using roadbench::ClearFolder;
using roadbench::Fail;
using roadbench::kModel;
using roadbench::kPages;
using roadbench::kScanner;
using roadbench::Median;
using roadbench::SetRawPages;

double Seconds(dispatch::Duration d) { return std::chrono::duration<double>(d).count(); }

struct Record {
    ISM_SCAN_PARAM* p = nullptr;
    Record() { NEW_SM_SCAN_PARAM(&p); }
    ~Record() { DELETE_SM_SCAN_PARAM(&p); }
};

std::uint32_t FillRecord(ISM_SCAN_PARAM& r, std::uint32_t format) {
    orbscan::Options o;
    o.format = format;
    return orbscan::FillRecord(r, o, kModel,
                               WString::fromUtf8Lossless((roadbench::Root() / "outputs/IMG_20240101").string()), 1);
}

// One whole scan through the engine; "" or what went wrong.
std::string RunRoad(std::uint32_t format) {
    Record record;
    if (FillRecord(*record.p, format) != 0) return "the record cannot be filled";
    SCM_InitializeScanModule();
    ICMSTR_CLASS* parent = nullptr;
    const WString parentPath = WString::fromUtf8Lossless((roadbench::Root() / "parent").string());
    NEW_CMSTR_CLASS_WSTR_LEN(&parent, &parentPath, 4096);
    SCM_SetTempFolderPath(parent);
    DELETE_CMSTR_CLASS(&parent);
    if (SCM_StartScan(record.p) != 0) {
        SM_ProgressInfo_struct info{};
        do {
            dispatch::sleepFor(1ms);
            SCM_GetProgressInfo(&info, false);
        } while (info.done == 0);
    }
    unsigned int next = 0;
    const unsigned char ended = SCM_EndScan(&next, nullptr, nullptr, nullptr);
    unsigned int code = 0;
    SCM_GetErrorMessage(&code);
    SCM_TerminateScanModule();
    if (ended == 0 || next != 1 + kPages) {
        char why[96];
        std::snprintf(why, sizeof why, "the scan failed with 0x%05X after %u pages", code, next - 1);
        return why;
    }
    return {};
}

// The pages as the device layer hands them to the engine, kept for the save module alone.
struct ScannedPage {
    fs::path file;
    SM_ImageProperty_Struct property;
};
std::vector<ScannedPage> g_pages;

struct DeviceTimes {
    dispatch::Duration firstPage{};
    dispatch::Duration allPages{};
};

// A scan through the device layer alone, read to its end: the times from the
// request to the first page and to the end. nullopt on failure.
std::optional<DeviceTimes> ScanWithTheDeviceLayer(bool keepPages) {
    Record record;
    FillRecord(*record.p, 4321);
    foundation::Error error;
    const auto device = Kelvo_ICAScanner::YsqICA_GetScanDevice(kModel, record.p, &error);
    if (!device) return std::nullopt;
    const ICAScanSize size{2480, 3507};
    const std::string stem = (roadbench::Root() / "pages/scan_0001__").string();
    const dispatch::SteadyTime start = dispatch::now();
    if (!Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), record.p, &size, &stem, &error)) return std::nullopt;
    std::optional<dispatch::Duration> first;
    DeviceTimes times;
    for (int i = 0;; ++i) {
        const auto page = Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), record.p, &error);
        if (!page) break;
        times.allPages = dispatch::now() - start;
        if (!first) first = times.allPages;
        if (keepPages) {
            const fs::path kept = roadbench::Root() / "pages" / ("page" + std::to_string(i) + ".tiff");
            fs::rename(page->imageURL, kept);
            g_pages.push_back({kept, page->imageProperty});
        } else {
            std::error_code ec;
            fs::remove(page->imageURL, ec);
        }
    }
    if (error.isSet() || !first) return std::nullopt;
    times.firstPage = *first;
    return times;
}

// The conversion record the engine gives the save module for these pages.
void FillXform(ISM_XFORM_INFO& x, std::uint32_t outputType) {
    const WString software = WString::fromUtf8Lossless("Orbellina");
    const WString device = WString::fromUtf8Lossless(kModel);
    const bool pdf = outputType == 4325 || outputType == 4326;
    x.SetXformType(4322, outputType);
    x.SetAdjustDocumentDirection(ids::value::kOff);
    x.SetAdjustSkew(ids::value::kOff);
    x.SetImageCompression(4461);
    x.SetPDFCompression(4480);
    x.SetResizeImage(4553);
    x.SetImageRotationByPDFTag(pdf ? ids::value::kOn : ids::value::kOff);
    x.SetSearchablePDF(ids::value::kOff);
    x.SetOCRLanguage(4423);  // English: a PDF job names a language the engine knows
    x.SetSoftwareName(&software);
    x.SetDeviceName(&device);
    x.SetProducer(&software);
    x.SetMaxPDFPrintWidth(21000);
    x.SetMaxPDFPrintLength(30000);
}

std::string RunSaveModule(std::uint32_t format) {
    SM_InitializeSaveModule();
    ICMSTR_CLASS* work = nullptr;
    const WString workPath = WString::fromUtf8Lossless((roadbench::Root() / "save").string());
    NEW_CMSTR_CLASS_WSTR_LEN(&work, &workPath, 4096);
    SM_SetTempFolderPath(work);
    DELETE_CMSTR_CLASS(&work);
    ISM_XFORM_INFO* xform = nullptr;
    NEW_SM_XFORM_INFO(&xform);
    FillXform(*xform, format);
    bool ok = SM_SetXformInformation(xform) != 0 && SM_StartXform() != 0;
    DELETE_SM_XFORM_INFO(&xform);
    const WString make = WString::fromUtf8Lossless("Vessa");
    const WString model = WString::fromUtf8Lossless(kModel);
    const WString software = WString::fromUtf8Lossless("Orbellina");
    for (std::size_t i = 0; ok && i < g_pages.size(); ++i) {
        ISM_IMAGE_INFO* image = nullptr;
        NEW_SM_IMAGE_INFO(&image);
        char name[64];
        std::snprintf(name, sizeof name, "IMG_20240101_%04u.%s", static_cast<unsigned>(i + 1),
                      format == 4321 ? "jpg" : "pdf");
        const WString in = WString::fromUtf8Lossless(g_pages[i].file.string());
        const WString out = WString::fromUtf8Lossless((roadbench::Root() / "outputs" / name).string());
        image->SetImageProperty(&g_pages[i].property);
        image->SetInFilePath(&in);
        image->SetOutFilePath(&out);
        ok = SM_CreateImageInstance(image) != 0;
        DELETE_SM_IMAGE_INFO(&image);
        ISM_OPTION_INFO* options = nullptr;
        NEW_SM_OPTION_INFO(&options);
        options->SetRotation(4750);
        options->SetAutoImageProcess(ids::value::kOff);
        if (format == 4321) {
            options->SetExifMake(&make);
            options->SetExifModel(&model);
            options->SetExifSoftware(&software);
        }
        ok = ok && SM_ReleaseImageInstance(options) != 0;
        DELETE_SM_OPTION_INFO(&options);
    }
    ok = SM_EndXform() != 0 && ok;
    SM_ProgressInfo_struct info{};
    while (ok && SM_GetProgressInfo(&info) != 0 && info.done == 0) dispatch::sleepFor(1ms);
    std::uint32_t code = 0;
    SM_GetErrorMessage(&code);
    SM_TerminateSaveModule();
    if (!ok || code != 0 || info.finishedImgCount != g_pages.size()) {
        char why[96];
        std::snprintf(why, sizeof why, "the save module failed with 0x%05X", code);
        return why;
    }
    return {};
}

const char* FormatName(std::int64_t format) { return format == 4326 ? "mpdf" : "jpeg"; }
// The key suffix of a run on raw pages.
const char* PagesName(bool raw) { return raw ? "_raw" : ""; }

// Runs `run` (ten pages into `format`) once, the output folder emptied first;
// its seconds, or nullopt after failing the state.
std::optional<double> TimeOneRun(benchmark::State& state, std::string (*run)(std::uint32_t), std::uint32_t format) {
    ClearFolder(roadbench::Root() / "outputs");
    // ORB_BENCH_ROAD_PAUSE_MS: a pause before each run, in which memory
    // freed by the last run may go back to a virtual machine's host.
    if (const char* pause = std::getenv("ORB_BENCH_ROAD_PAUSE_MS")) {
        dispatch::sleepFor(std::chrono::milliseconds(std::strtol(pause, nullptr, 10)));
    }
    const dispatch::SteadyTime start = dispatch::now();
    if (std::string why = run(format); !why.empty()) {
        Fail(state, why);
        return std::nullopt;
    }
    return Seconds(dispatch::now() - start);
}

// range(0): the output format; range(1): 1 for raw TIFF pages. Each iteration
// times one road run (the benchmark's time) and one run of the save module
// alone, in turns (the save module first on every other iteration), and keeps
// the mean seconds of each per repetition: "road[_raw]_<format>" and
// "save[_raw]_<format>".
void Road(benchmark::State& state) {
    const auto format = static_cast<std::uint32_t>(state.range(0));
    const bool raw = state.range(1) != 0;
    // The save module's pages: the device layer's, from the driver's JPEG pages.
    if (g_pages.empty() && !ScanWithTheDeviceLayer(true)) {
        Fail(state, "the device layer delivered no pages");
        return;
    }
    SetRawPages(raw);
    ClearFolder(roadbench::Root() / "outputs");
    // A first run draws the pages, which later runs write from their kept bytes;
    // the scanner keeps them by size and kind (JPEG or raw), not by the output
    // format, so one such run serves both formats' roads.
    static std::set<bool> drawn;
    if (!drawn.contains(raw)) {
        if (std::string why = RunRoad(format); !why.empty()) {
            Fail(state, why);
            return;
        }
        drawn.insert(raw);
    }
    double road = 0, save = 0;
    bool saveFirst = false;
    for (auto _ : state) {
        std::optional<double> alone;
        if (saveFirst && !(alone = TimeOneRun(state, RunSaveModule, format))) break;
        const std::optional<double> took = TimeOneRun(state, RunRoad, format);
        if (!took) break;
        if (!saveFirst && !(alone = TimeOneRun(state, RunSaveModule, format))) break;
        state.SetIterationTime(*took);
        road += *took;
        save += *alone;
        saveFirst = !saveFirst;
    }
    SetRawPages(false);
    if (roadbench::Failed() || state.iterations() == 0) return;
    const auto n = static_cast<double>(state.iterations());
    state.counters["pages_per_s"] = benchmark::Counter(kPages * n / road);
    state.counters["save_pages_per_s"] = benchmark::Counter(kPages * n / save);
    const std::string key = std::string(PagesName(raw)) + "_" + FormatName(format);
    roadbench::Seconds()["road" + key].push_back(road / n);
    roadbench::Seconds()["save" + key].push_back(save / n);
}
BENCHMARK(Road)
    ->Args({4321, 0})
    ->Args({4326, 0})
    ->Args({4321, 1})
    ->Args({4326, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The device layer alone: range(0) 0 times its first page, 1 all ten;
// range(1) 1 for raw TIFF pages.
void DeviceLayer(benchmark::State& state) {
    const bool all = state.range(0) != 0;
    const bool raw = state.range(1) != 0;
    SetRawPages(raw);
    dispatch::Duration total{};
    for (auto _ : state) {
        const std::optional<DeviceTimes> times = ScanWithTheDeviceLayer(false);
        if (!times) {
            Fail(state, "the device layer delivered no page");
            break;
        }
        const dispatch::Duration took = all ? times->allPages : times->firstPage;
        state.SetIterationTime(Seconds(took));
        total += took;
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>((all ? kPages : 1) * state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0) {
        roadbench::Seconds()[std::string(all ? "device_all_pages" : "first_page") + PagesName(raw)].push_back(
            Seconds(total) / state.iterations());
    }
    SetRawPages(false);
}
BENCHMARK(DeviceLayer)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The roads whose 1.30 target is enforced under ORB_BENCH_STRICT: format, then
// "_raw" for raw TIFF pages. Judged on medians of repetitions (a single run of
// ten pages varies by a tenth on a quiet machine); on a loaded machine the
// JPEG roads miss it.
constexpr const char* kEnforced[] = {"jpeg", "mpdf", "jpeg_raw", "mpdf_raw"};

}  // namespace

int main(int argc, char** argv) {
    if (!roadbench::MakeSandbox("orb-road-bench", {"parent", "outputs", "pages", "save"})) {
        std::fprintf(stderr, "no folder for the benchmark\n");
        return 1;
    }
    int rc = 0;
    if (!roadbench::PrepareScanner()) {
        std::fprintf(stderr, "the simulated scanner was not found\n");
        rc = 1;
    } else {
        // Under ORB_BENCH_STRICT the targets are judged on medians of five
        // repetitions, unless the caller asks for its own number.
        std::vector<char*> args(argv, argv + argc);
        static char fiveRepetitions[] = "--benchmark_repetitions=5";
        if (benchtargets::Strict() && std::none_of(args.begin() + 1, args.end(), [](const char* a) {
                return std::string_view(a).rfind("--benchmark_repetitions", 0) == 0;
            })) {
            args.push_back(fiveRepetitions);
        }
        int count = static_cast<int>(args.size());
        args.push_back(nullptr);
        benchmark::Initialize(&count, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (roadbench::Failed()) rc = 1;
        // The road against its parts (medians of the repetitions): the save
        // module's work plus the wait for the first page.
        for (const char* pages : {"", "_raw"}) {
            for (const char* f : {"jpeg", "mpdf"}) {
                const std::string name = std::string(f) + (*pages != 0 ? " (raw pages)" : "");
                const std::optional<double> road = Median(std::string("road") + pages + "_" + f);
                const std::optional<double> save = Median(std::string("save") + pages + "_" + f);
                const std::optional<double> first = Median(std::string("first_page") + pages);
                if (!road || !save || !first) continue;
                const double target = 1.10 * *save + *first;
                std::printf(
                    "%s: road %.3f s, target 1.10 x %.3f s + %.3f s = %.3f s, ratio %.2f; "
                    "road / (1.30 x save + first) = %.2f\n",
                    name.c_str(), *road, *save, *first, target, *road / target, *road / (1.30 * *save + *first));
                const std::string key = std::string(f) + pages;
                if (std::find(std::begin(kEnforced), std::end(kEnforced), key) != std::end(kEnforced) &&
                    !benchtargets::AtMost(name + ": road / (1.30 x save + first)", *road / (1.30 * *save + *first),
                                          1.0)) {
                    rc = 1;
                }
                // When the device layer takes its pages in more slowly than the save
                // module converts them, the road follows the device layer.
                if (const std::optional<double> device = Median(std::string("device_all_pages") + pages)) {
                    const double paced = std::max(*device, target);
                    std::printf("%s: device layer's ten pages %.3f s; road / max(device, target) = %.2f\n",
                                name.c_str(), *device, *road / paced);
                }
            }
        }
    }
    Kelvo_ICABrowse::sharedInstance().stopBrowse();
    std::error_code ec;
    fs::remove_all(roadbench::Root(), ec);
    std::fflush(stdout);
    std::_Exit(rc);
}
