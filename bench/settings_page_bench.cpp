// A large settings page in the control engine: a rebuild, and a refresh when
// nothing changed against the same bridge reads alone. Target: the unchanged
// refresh takes at most 1.5 times the reads (nothing is moved or repainted),
// enforced under ORB_BENCH_STRICT. The page is scripted (the settings model
// builds no pages yet): 40 rows of caption, pop-up of 10 entries, check box
// and field in four boxes, with radios.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "bench_targets.h"
#include "settings_page/fakes.h"
#include "settingsui/ui_items.h"
#include "ui/qt/qt_toolkit.h"

namespace {

using settingspage::Row;

std::vector<Row> largePage() {
    std::vector<Row> rows;
    int id = 3600;
    for (int box = 0; box < 4; ++box) {
        rows.push_back({id++, 3408, 10001});
        for (int k = 0; k < 10; ++k) {
            std::vector<int> options;
            for (int o = 0; o < 10; ++o) options.push_back(4280 + o);
            rows.push_back({id++, 3405, 10013});
            rows.push_back({id++, 3424, 0, 4284, options});
            rows.push_back({id++, 3419, 10017, 4080});
            rows.push_back({id++, 3427, 0, 12});
            rows.push_back({0, 3400});
        }
        rows.push_back({id++, 3420, 10043, 4100});
        rows.push_back({id++, 3420, 10044, 4101});
        rows.push_back({0, 3400});
        rows.push_back({0, 3409});
    }
    return rows;
}

struct Page {
    Page() : fixture(largePage()) {
        fixture.texts->loadEnglish();
        parent = std::make_unique<QWidget>();
        list.Init(parent.get());
        list.SetUICID(123456);
        list.SetParentSize(640, 480);
        list.UpdateUI(true);
    }
    settingspage::Fixture fixture;
    std::unique_ptr<QWidget> parent;
    settingsui::CUIItems list;
};

Page& page() {
    static Page* p = new Page();
    return *p;
}

void Rebuild(benchmark::State& state) {
    Page& p = page();
    for (auto _ : state) p.list.UpdateUI(true);
}
BENCHMARK(Rebuild)->Unit(benchmark::kMicrosecond);

void UnchangedRefresh(benchmark::State& state) {
    Page& p = page();
    p.list.UpdateUI(true);
    for (auto _ : state) p.list.UpdateUI(false);
}
BENCHMARK(UnchangedRefresh)->Unit(benchmark::kMicrosecond);

// The reads an unchanged refresh makes, alone.
void BridgeReadsAlone(benchmark::State& state) {
    Page& p = page();
    settingsui::SettingsBridge& b = *p.fixture.page;
    const int u = 123456;
    for (auto _ : state) {
        int count = b.GetValue(u, settingsui::kItemCount);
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
    static int qargc = 1;
    static char name[] = "settings_page_bench";
    static char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    ui::qt::install();
    const auto times = benchtargets::RunAll(&argc, argv);
    const auto refresh = times.find("UnchangedRefresh"), reads = times.find("BridgeReadsAlone");
    if (refresh == times.end() || reads == times.end()) return 0;
    return benchtargets::AtMost("unchanged refresh / bridge reads", refresh->second / reads->second, 1.5) ? 0 : 1;
}
