// The largest production settings page in the control engine, on the real
// settings model through the application core's bridge: a rebuild, and a
// refresh when nothing changed against the same bridge reads alone. Target:
// the unchanged refresh takes at most 1.5 times the reads (nothing is moved
// or repainted), enforced under ORB_BENCH_STRICT.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "bench_targets.h"
#include "core/model_bridge.h"
#include "model_sandbox.h"
#include "orbtest/paths.h"
#include "settings_page/fakes.h"
#include "settingsui/core_bridge.h"
#include "settingsui/ui_items.h"
#include "ui/qt/qt_toolkit.h"

namespace {

// Times a settings list being rebuilt, being refreshed with nothing changed, and having its values
// read straight from the bridge, then compares the last two. The three benchmarks share one lazily
// made page that holds the started model, the bridge and the list, so they work on the same
// controls. main creates the QApplication first, deletes the page while Qt is still up and turns
// the ratio into the exit code.
constexpr int kToken = core::kFirstStartToken;

// A started model in a sandbox with a duplex-feeder device, for the whole
// program; the function page with the most controls is current.
class Model {
  public:
    // Returns early with ok_ still false when the sandbox or Initialize fails. The settings go in
    // before the two Update calls, and both must return 1 for the page search to run.
    Model() {
        if (!sandbox_.ok()) return;
        const std::string& pref = sandbox_.preferences();
        core::m_UIControll.LoadModule();
        if (!core::m_UIControll.Initialize(kToken)) return;
        core::m_UIControll.SetString(kToken, 0x20001, "Viewer");
        core::m_UIControll.SetString(kToken, 0x20007, pref);
        core::m_UIControll.SetValue(kToken, 0x10009, 4670);
        for (int key : {0x200FFFF, 0x201FFFF, 0x202FFFF, 0x203FFFF}) core::m_UIControll.SetValue(kToken, key, 0);
        core::m_UIControll.SetString(kToken, 0x2000001, benchsandbox::kModel);
        core::m_UIControll.SetString(kToken, 0x2010001, pref);
        core::m_UIControll.SetString(kToken, 0x2020001, benchsandbox::kModel);
        core::m_UIControll.SetString(kToken, 0x2030001, std::string(ORB_TABLE_DIR) + "/VsxUIL01.TBL");
        ok_ = core::m_UIControll.Update(kToken, 0) == 1 && core::m_UIControll.Update(kToken, 1) == 1;
        int most = -1;
        const int functions = core::m_UIControll.GetValue(kToken, 0x102FFFF);
        for (int i = 0; ok_ && i < functions; ++i) {
            const int candidate = core::m_UIControll.GetValue(kToken, 0x1020001 + i);
            core::m_UIControll.SetValue(kToken, 0x10002, candidate);
            const int count = core::m_UIControll.GetValue(kToken, 0x1000FFFF);
            // Strictly greater keeps the first page on a tie: counts of 12, 30 and 30 pick the
            // second page. Starting from -1 lets a page without controls be picked too.
            if (count > most) {
                most = count;
                page_ = candidate;
            }
        }
        // The search leaves its last candidate current, so the winner has to be selected again.
        core::m_UIControll.SetValue(kToken, 0x10002, page_);
        core::m_UIControll.GetValue(kToken, 0x1000FFFF);
    }
    ~Model() {
        core::m_UIControll.DeletePreference(kToken, std::nullopt, 0);
        core::m_UIControll.Terminate(kToken);
        core::m_UIControll.ResetForTesting();
    }
    // page_ stays 0 until a function is picked, so a model that updated but listed no functions is
    // not ok either.
    bool ok() const { return ok_ && page_ != 0; }
    int page() const { return page_; }

  private:
    benchsandbox::ModelSandbox sandbox_{"settings-page-bench"};
    bool ok_ = false;
    int page_ = 0;
};

// Member order matters: the model starts before the list exists, and destruction runs backwards,
// so the list goes first and the model is terminated last.
struct Page {
    Page() {
        fixture.texts->loadEnglish();
        auto s = settingsui::services();
        // Swaps the bridge alone in a copy of the current services, and installs it ahead of the
        // list's first build.
        s.bridge = bridge;
        settingsui::installServices(s);
        parent = std::make_unique<QWidget>();
        list.Init(parent.get());
        list.SetUICID(kToken);
        list.SetParentSize(640, 480);
        list.UpdateUI(true);
    }
    Model model;
    settingspage::Fixture fixture;
    std::shared_ptr<settingsui::SettingsBridge> bridge = std::make_shared<settingsui::CoreSettingsBridge>();
    std::unique_ptr<QWidget> parent;
    settingsui::CUIItems list;
};

// Made at the first benchmark, ended in main while Qt still runs.
Page* g_page = nullptr;

Page& page() {
    if (!g_page) g_page = new Page();
    return *g_page;
}

void Rebuild(benchmark::State& state) {
    Page& p = page();
    if (!p.model.ok()) {
        state.SkipWithError("the settings model did not start");
        return;
    }
    state.SetLabel("page " + std::to_string(p.model.page()) + ", " + std::to_string(p.list.GetItem().size()) +
                   " controls");
    for (auto _ : state) p.list.UpdateUI(true);
}
BENCHMARK(Rebuild)->Unit(benchmark::kMicrosecond);

void UnchangedRefresh(benchmark::State& state) {
    Page& p = page();
    // This rebuild is outside the timed loop, so the refreshes start from a freshly built list.
    p.list.UpdateUI(true);
    for (auto _ : state) p.list.UpdateUI(false);
}
BENCHMARK(UnchangedRefresh)->Unit(benchmark::kMicrosecond);

// The reads an unchanged refresh makes, alone.
void BridgeReadsAlone(benchmark::State& state) {
    Page& p = page();
    settingsui::SettingsBridge& b = *p.bridge;
    const int u = kToken;
    for (auto _ : state) {
        int count = b.GetValue(u, settingsui::kItemCount);
        // Items count from 1, options from 0. Three items with two options each make 1 + 3 * (5 +
        // 1 + 2) + 1 = 26 reads a pass.
        for (int i = 1; i <= count; ++i) {
            benchmark::DoNotOptimize(b.GetValue(u, settingsui::kItemCtrlId + i));
            benchmark::DoNotOptimize(b.GetValue(u, settingsui::kItemCtrlType + i));
            benchmark::DoNotOptimize(b.GetValue(u, settingsui::kItemEnable + i));
            benchmark::DoNotOptimize(b.GetValue(u, settingsui::kItemVisible + i));
            benchmark::DoNotOptimize(b.GetValue(u, settingsui::kItemValue + i));
            int n = b.GetValue(u, settingsui::kItemOptionCount + i);
            for (int k = 0; k < n; ++k) benchmark::DoNotOptimize(b.GetValue(u, settingsui::OptionItemId(k, i)));
        }
        benchmark::DoNotOptimize(b.GetValue(u, 0x10002));
    }
}
BENCHMARK(BridgeReadsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication holds on to argc and argv, which must stay valid as long as it lives.
    static int qargc = 1;
    static char name[] = "settings_page_bench";
    static char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    ui::qt::install();
    const auto times = benchtargets::RunAll(&argc, argv);
    delete g_page;
    const auto refresh = times.find("UnchangedRefresh"), reads = times.find("BridgeReadsAlone");
    // A benchmark filter can leave either run out; there is then no ratio to judge and the program
    // succeeds.
    if (refresh == times.end() || reads == times.end()) return 0;
    return benchtargets::AtMost("unchanged refresh / bridge reads", refresh->second / reads->second, 1.5) ? 0 : 1;
}
