// The application's scan road against orbscan's. Ten A4 300-dpi colour pages
// come from the simulated feeder (a scanner that takes no time, its pages drawn
// once) as JPEG with Exif, into a destination folder:
//  - Orbscan: the engine driven as orbscan drives it (progress every 100 ms),
//    then each page moved into the destination;
//  - Driver: one one-click function through the application's driver
//    (ScanModuleInterface::ExecFunction) with its checks, start window,
//    progress job, end of pass, naming, same-format placement and hand-off, on
//    a scripted settings model and headless windows.
// At the end the program prints the driver's time against 1.15 x orbscan's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "dispatch/clock.h"
#include "imagecapture/sim/simulator.h"
#include "modelfake/model_fake.h"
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
using roadbench::Root;
constexpr int kToken = core::kFirstStartToken;

// Both roads fill their record here, so they scan with the same options. They differ only in the
// name: orbscan's road passes a full path under outputs, the driver's a bare "IMG".
void FillRecord(ISM_SCAN_PARAM& r, const std::string& outFileName) {
    orbscan::Options o;
    o.format = 4321;
    orbscan::FillRecord(r, o, kModel, WString::fromUtf8Lossless(outFileName), 1);
}

// orbscan's road: the engine polled every 100 ms, the pages moved into place.
std::string RunOrbscan() {
    ISM_SCAN_PARAM* record = nullptr;
    NEW_SM_SCAN_PARAM(&record);
    FillRecord(*record, (Root() / "outputs/IMG_20240101").string());
    // Loaded again for every run, inside the timed part; the driver's road does the same in its
    // parameter hook, so neither gains by it.
    sim::Simulator::shared().setFeederLoad(kScanner, kPages, false);
    SCM_InitializeScanModule();
    ICMSTR_CLASS* parent = nullptr;
    const WString parentPath = WString::fromUtf8Lossless((Root() / "parent").string());
    NEW_CMSTR_CLASS_WSTR_LEN(&parent, &parentPath, 4096);
    SCM_SetTempFolderPath(parent);
    DELETE_CMSTR_CLASS(&parent);
    // When the start returns 0 the polling is skipped, but the end, terminate and delete calls
    // below still run. The failure is then judged from what SCM_EndScan reports.
    if (SCM_StartScan(record) != 0) {
        SM_ProgressInfo_struct info{};
        for (;;) {
            SCM_GetProgressInfo(&info, false);
            // Tested before the sleep, so a finished scan does not wait another round. The end can
            // still be noticed up to 100 ms late, and that counts in the measured time.
            if (info.done != 0) break;
            dispatch::sleepFor(100ms);
        }
    }
    unsigned int next = 0;
    const unsigned char ended = SCM_EndScan(&next, nullptr, nullptr, nullptr);
    SCM_TerminateScanModule();
    DELETE_SM_SCAN_PARAM(&record);
    // Ten pages must leave next at 11. A run that lost a page is thus reported as failed and not
    // timed as a fast one.
    if (ended == 0 || next != 1 + kPages) return "orbscan's road failed";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root() / "outputs", ec)) {
        fs::rename(e.path(), Root() / "dest" / e.path().filename(), ec);
    }
    return {};
}

// Headless windows: progress windows run their job on the calling worker.
class Dialog final : public core::DlgMain {
  public:
    void SetUICID(int) override {}
    void setCtrlID(int id) override { id_ = id; }
    void setWindowTitle(int) override {}
    void setScanID(int id) override { scanId_ = id; }
    void setArgument(std::shared_ptr<void> a) override { argument_ = std::move(a); }
    void setXFromType(int t) override { xform_ = t; }
    void setMessageID(int id) override { message_ = id; }
    void setValue(int) override {}
    void setFunction(std::function<void(int)>) override {}
    // Runs the progress job to its end before returning, so the scan id, argument, type and
    // message must be set first. The answer only says that the job ended; its result is read
    // through RetCode. Any other dialog is cancelled at once, so nothing waits for a user.
    int DoModal(ui::Window*, int) override {
        if (id_ != core::kDlgProgress) return core::kAnswerCancel;
        ret_ = core::m_ScanModule.RunProgressJob(scanId_, argument_, xform_, message_, nullptr);
        return core::kAnswerJobEnded;
    }
    uint32_t RetCode() const override { return ret_; }
    bool SetFileList(const std::vector<core::ImageObject>&) override { return false; }
    void SetPDFPixelLimits(int) override {}
    std::vector<core::ImageObject> InFiles() const override { return {}; }
    std::vector<core::ImageObject> OutFiles() const override { return {}; }
    int getCtrlID() const override { return id_; }
    void ctrlOK() override {}
    void ctrlCancel() override {}
    void UpdateUILayout() override {}
    void UpdateUI() override {}
    bool ShouldCloseWindow() override { return true; }

  private:
    int id_ = 0, scanId_ = 0, xform_ = 0, message_ = 0;
    uint32_t ret_ = 0;
    std::shared_ptr<void> argument_;
};

// Called once before the benchmarks; the model, dialog factory and ports set here serve every
// driver run. The model's functions are loaded before Initialize, and the ports are set before
// LoadModule.
void PrepareDriver() {
    modelfake::FakeModel& model = modelfake::FakeModel::instance();
    core::m_UIControll.LoadModule(model.functions());
    core::m_UIControll.Initialize(kToken);
    model.setString(0xA0009, (Root() / "parent").string());
    model.setString(0x20002, (Root() / "resources").string());
    // The value stored here is the id under which the next line keeps the destination path, so the
    // two 0xF100 must stay equal.
    model.setValue(0x6020000, 0xF100);
    model.setString(0xF100, (Root() / "dest").string());
    model.setValue(0x50020, ids::value::kOff);
    UTLP_SaveParam save{};
    save.saveMode = 0;
    save.appCount = 0;
    save.fallbackApp = 0;
    model.setSaveParam(save);
    // Holds no captures and is kept by the model, so each run's record gets the same options and a
    // freshly loaded feeder.
    model.setScanningParamFill([](ISM_SCAN_PARAM* p) {
        FillRecord(*p, "IMG");
        sim::Simulator::shared().setFeederLoad(kScanner, kPages, false);
    });
    core::SetDlgMainFactory([] { return std::make_unique<Dialog>(); });
    core::ScanRoadPorts ports;
    // Reports success without starting a program, which keeps a launch out of the measured time.
    ports.launchApplication = [](ui::Window*, int, const std::string&) { return true; };
    // Pages already in the output format are moved into place.
    ports.convert = [](int, std::vector<core::ImageObject>& outputs, int, const core::ProgressCallback&) {
        // Pages and outputs pair by index: pages[0] moves to the path of outputs[0], and so on
        // until the shorter list ends. The list is the module's own, taken by reference.
        std::vector<core::ImageObject>& pages = core::m_ScanModule.ScannedImages();
        std::error_code ec;
        for (size_t i = 0; i < outputs.size() && i < pages.size(); ++i) fs::rename(pages[i].path, outputs[i].path, ec);
        return ec ? 0x9CA04u : 0u;
    };
    core::m_ScanModule.SetPorts(ports);
    core::m_ScanModule.LoadModule();
}

std::string RunDriver() {
    if (core::m_ScanModule.ExecFunction(nullptr, ids::page::kAuto, kToken) != 1) return "the driver's road failed";
    return {};
}

// Times one road and files the mean seconds per iteration under key, which main passes to Median.
// A road returns an empty string on success, otherwise the reason. For example, four iterations
// taking 2 s in total add one entry of 0.5.
void TimeRuns(benchmark::State& state, const std::string& key, std::string (*run)()) {
    dispatch::Duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied outside both clocks, so that every run starts with no pages left from the one
        // before and the clearing costs neither road time.
        ClearFolder(Root() / "dest");
        state.ResumeTiming();
        const dispatch::SteadyTime start = dispatch::now();
        if (std::string why = run(); !why.empty()) {
            // Returns before anything is stored, so a failed run adds no time to the medians.
            Fail(state, why);
            return;
        }
        total += dispatch::now() - start;
    }
    // kIsRate divides by the elapsed time: 10 pages over 4 iterations in 2 s show as 20 pages per
    // second.
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>(kPages * state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0) {
        roadbench::Seconds()[key].push_back(std::chrono::duration<double>(total).count() /
                                            static_cast<double>(state.iterations()));
    }
}

void Orbscan(benchmark::State& state) { TimeRuns(state, "orbscan", RunOrbscan); }
// Real time is needed because the road sleeps between polls and the device layer works on its own
// threads; the CPU time of this thread would miss both.
BENCHMARK(Orbscan)->Unit(benchmark::kMillisecond)->UseRealTime();

void Driver(benchmark::State& state) { TimeRuns(state, "driver", RunDriver); }
BENCHMARK(Driver)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The sandbox comes first, since the paths given to the driver lie under its root, and the scanner
// must be found before either road can run.
int main(int argc, char** argv) {
    if (!roadbench::MakeSandbox("orb-app-road-bench", {"parent", "outputs", "dest", "resources"})) {
        std::fprintf(stderr, "no folder for the benchmark\n");
        return 1;
    }
    if (!roadbench::PrepareScanner()) {
        std::fprintf(stderr, "the simulated scanner was not found\n");
        return 1;
    }
    PrepareDriver();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only a failed run changes the exit code. A ratio above 1.15 is printed but does not fail the
    // program.
    int rc = roadbench::Failed() ? 1 : 0;
    const std::optional<double> orbscan = Median("orbscan");
    const std::optional<double> driver = Median("driver");
    // Either median is missing when its benchmark was filtered out or failed, and then no ratio is
    // printed.
    if (orbscan && driver) {
        std::printf("ten pages: driver %.3f s, orbscan %.3f s, ratio %.2f (target <= 1.15)\n", *driver, *orbscan,
                    *driver / *orbscan);
    }
    // _Exit does not flush the stdio buffers, so the result line could be lost without this.
    std::fflush(stdout);
    // The device layer's threads run until the process ends.
    std::_Exit(rc);
}
