// The generic dialog window under load, on Qt's offscreen platform:
// - Progress: a job sends a record every 0.1 ms for 2 s (0.2 s in ctest's
//   quick run) to the progress window shown from a worker. Target: the GUI
//   thread spends at most 0.05 of the job's time on progress, and the newest
//   record is on screen when the window closes (one loop turn after it).
// - Save dialog: 50 pages of 600 dpi A4 (5 in the quick run) load as
//   thumbnails. Target: the longest stall of the GUI loop after the window's
//   first paint is at most 0.1 of one page's decode. A stall is the time between two turns of the loop
//   less the time the GUI thread waited for a processor (its run delay in
//   /proc/thread-self/schedstat): on a loaded machine the scheduler's gaps
//   are not the dialog's. The wall-clock gap is reported beside it.
// Targets are enforced under ORB_BENCH_STRICT (make bench).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench_targets.h"
#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "settings_page/fakes.h"
#include "settingsui/custom_controls.h"
#include "ui/qt/qt_toolkit.h"

namespace {

using dialogs::Kelvo_DlgMain;
using settingspage::Row;
using Clock = std::chrono::steady_clock;

double g_progressShare = 0;
bool g_newestShown = false;
double g_stallShare = 0;

// The calling thread's time spent runnable but waiting for a processor, in
// nanoseconds (0 where the kernel does not report it).
int64_t RunDelay() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return 0;
    long long onCpu = 0, waiting = 0;
    const int n = std::fscanf(f, "%lld %lld", &onCpu, &waiting);
    std::fclose(f);
    return n == 2 ? waiting : 0;
}

constexpr int kA4Width = 4960, kA4Height = 7016;  // 600 dpi

// A driver whose job is the benchmark's and whose thumbnails reduce a grey
// 600 dpi A4 page, reading every pixel as a decode would.
class BenchDriver final : public dialogs::DialogDriver {
  public:
    BenchDriver() : page(static_cast<size_t>(kA4Width) * kA4Height) {
        for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 31 % 251);
    }
    uint32_t RunProgressJob(int, std::shared_ptr<void>, int, int, const core::ProgressCallback& cb) override {
        return job ? job(cb) : 0;
    }
    void CancelScan() override {}
    void SFSMultiPageExit() override {}
    void SFSMultiPageScan() override {}
    void SetCancel() override { cancel = true; }
    bool IsCancel() override { return cancel.load(); }
    void ClearCancel() override { cancel = false; }
    uint32_t GetRawImageInfo(int, const std::string&, core::ImageObject& out) override {
        out.info = core::ImageInfo{8, 8, kA4Width, kA4Height, 600, 4750};
        return 0;
    }
    std::unique_ptr<uint8_t[]> LoadThumbnail(int, const std::string&, core::ImageInfo& info, int size) override {
        const auto t0 = Clock::now();
        const int f = std::max(kA4Width, kA4Height) / size + 1;
        info.width = kA4Width / f;
        info.height = kA4Height / f;
        auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(info.width) * info.height * 4);
        for (int y = 0; y < info.height; ++y) {
            for (int x = 0; x < info.width; ++x) {
                unsigned sum = 0;
                for (int j = 0; j < f; ++j) {
                    const uint8_t* row = page.data() + static_cast<size_t>(y * f + j) * kA4Width + x * f;
                    for (int i = 0; i < f; ++i) sum += row[i];
                }
                const auto v = static_cast<uint8_t>(sum / static_cast<unsigned>(f * f));
                uint8_t* p = out.get() + (static_cast<size_t>(y) * info.width + x) * 4;
                p[0] = 255, p[1] = v, p[2] = v, p[3] = v;
            }
        }
        decode += Clock::now() - t0;
        ++decoded;
        return out;
    }
    void SetFilePrefix(std::optional<std::string>) override {}
    std::string GetBonjourName() override { return {}; }

    std::vector<uint8_t> page;
    std::function<uint32_t(const core::ProgressCallback&)> job;
    std::atomic<bool> cancel{false};
    Clock::duration decode{};
    std::atomic<int> decoded{0};
};

struct Setup {
    explicit Setup(std::vector<Row> rows) : fx(std::move(rows), 3330) {
        fx.texts->loadEnglish();
        settingsui::Services s = settingsui::services();
        s.makers = std::make_shared<settingsui::CustomControlMakers>();
        settingsui::installServices(s);
        driver = std::make_shared<BenchDriver>();
        services.driver = driver;
    }
    ~Setup() { dialogs::installDialogServices({}); }
    settingspage::Fixture fx;
    std::shared_ptr<BenchDriver> driver;
    dialogs::DialogServices services;
};

std::shared_ptr<Kelvo_DlgMain> Make(int dialogId) {
    auto w = Kelvo_DlgMain::dlgMain();
    w->SetUICID(123456);
    w->setCtrlID(dialogId);
    w->setWindowTitle(9153);
    return w;
}

void ProgressRecords(benchmark::State& state) {
    const auto length = benchtargets::Strict() ? std::chrono::seconds(2) : std::chrono::milliseconds(200);
    for (auto _ : state) {
        Setup s({});  // the progress window's built-in layout
        uint32_t last = 0;
        Clock::duration jobTime{};
        s.driver->job = [&](const core::ProgressCallback& cb) {
            const auto t0 = Clock::now();
            uint32_t n = 0;
            while (Clock::now() - t0 < length) {
                SM_ProgressInfo_struct r{};
                r.scanStatusMsg = 11;
                r.scanStatusProgressInfo = 1;
                r.progress = ++n % 10001;
                cb(r);
                last = r.progress;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            jobTime = Clock::now() - t0;
            return 0u;
        };
        dialogs::installDialogServices(s.services);
        auto w = Make(core::kDlgProgress);
        w->setScanID(3301);
        int shown = -1;
        // What the bar showed last, when the job's end closes the window.
        w->setFunction([&](int, int, void*) { shown = static_cast<int>(w->LastProgress().progress); });
        Kelvo_DlgMain* raw = w.get();
        auto answer = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        answer.get();
        g_progressShare =
            std::chrono::duration<double>(w->ProgressTime()).count() / std::chrono::duration<double>(jobTime).count();
        g_newestShown = shown == static_cast<int>(last);
        state.counters["updates"] = w->ProgressUpdates();
        state.counters["gui_share"] = g_progressShare;
        w.reset();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(ProgressRecords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SaveDialogPages(benchmark::State& state) {
    const int pages = benchtargets::Strict() ? 50 : 5;
    for (auto _ : state) {
        Setup s({Row(3593, 3424, 0, 61000, {61000}), Row(3594, 3427, 0, 0), Row(3576, 3424, 0, 4322, {4321, 4322}),
                 Row(3647, 3433, 0, 0)});
        dialogs::installDialogServices(s.services);
        std::vector<core::ImageObject> files;
        for (int i = 0; i < pages; ++i) files.push_back({"page" + std::to_string(i) + ".tif", {}});
        auto w = Make(3327);
        w->SetFileList(files);
        // The longest gap between turns of the GUI loop while the pages load.
        QElapsedTimer turn;
        qint64 longest = 0, longestWall = 0;
        int64_t delayAtTurn = 0;
        QTimer tick;
        tick.setInterval(1);
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 wall = turn.nsecsElapsed();
            const int64_t delay = RunDelay();
            longestWall = std::max(longestWall, wall);
            longest = std::max(longest, wall - std::min<qint64>(wall, delay - delayAtTurn));
            turn.restart();
            delayAtTurn = RunDelay();
        });
        w->DoModal(nullptr, core::kShowModeless);
        // The window's first paint, measured apart: it costs the same for one
        // page as for two hundred, so it is the showing, not the loading.
        QElapsedTimer firstShow;
        firstShow.start();
        QCoreApplication::processEvents();
        state.counters["first_show_ms"] = static_cast<double>(firstShow.nsecsElapsed()) / 1e6;
        turn.start();
        delayAtTurn = RunDelay();
        tick.start();
        while (w->LoaderRunning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        tick.stop();
        const double perPage =
            std::chrono::duration<double, std::nano>(s.driver->decode).count() / std::max(1, s.driver->decoded.load());
        g_stallShare = static_cast<double>(longest) / perPage;
        state.counters["page_decode_ms"] = perPage / 1e6;
        state.counters["longest_stall_ms"] = static_cast<double>(longest) / 1e6;
        state.counters["longest_wall_gap_ms"] = static_cast<double>(longestWall) / 1e6;
        w->Exit(4);
        w.reset();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(SaveDialogPages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int qargc = 1;
    static char name[] = "dialog_bench";
    static char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    ui::qt::install();
    benchtargets::RunAll(&argc, argv);
    bool ok = benchtargets::AtMost("GUI time on progress / job time", g_progressShare, 0.05);
    std::printf("newest record on screen at the end: %s\n", g_newestShown ? "yes" : "NO");
    ok = (g_newestShown || !benchtargets::Strict()) && ok;
    ok = benchtargets::AtMost("longest GUI stall / one page's decode", g_stallShare, 0.1) && ok;
    return ok ? 0 : 1;
}
