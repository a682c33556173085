// The thumbnail strip: painting the visible part of a 999-item strip against
// a 10-item strip of the same size (target: at most 1.5 times, enforced under
// ORB_BENCH_STRICT; only the exposed items are fetched and drawn), and the
// cost of a one-pitch scroll with its repaint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_targets.h"
#include "settingsui/thumbnail_strip.h"
#include "ui/qt/qt_toolkit.h"

namespace {

using settingsui::Kelvo_CustomListView;
using settingsui::Kelvo_DftImageObject;

// Items are made when the strip first asks for them, as a loader would fill
// them: only the visible ones ever get a picture.
class Source : public settingsui::Kelvo_CustomListViewDataSource {
  public:
    explicit Source(int n) : items(static_cast<size_t>(n)), page(340, 440, QImage::Format_ARGB32) {
        page.fill(Qt::white);
    }
    std::optional<int> numberOfItemsInListView(Kelvo_CustomListView*) override {
        return static_cast<int>(items.size());
    }
    std::optional<std::shared_ptr<Kelvo_DftImageObject>> itemAtIndex(Kelvo_CustomListView*, int i) override {
        auto& item = items.at(static_cast<size_t>(i));
        if (!item) {
            item = std::make_shared<Kelvo_DftImageObject>();
            item->setTitle("Scan_" + std::to_string(1000 + i) + ".jpg");
            item->setImage(page);
        }
        return item;
    }
    std::vector<std::shared_ptr<Kelvo_DftImageObject>> items;
    QImage page;
};

struct Strip {
    explicit Strip(int n) : strip(std::make_unique<Kelvo_CustomListView>()) {
        strip->setDataSource(std::make_shared<Source>(n));
        strip->setHasString(true);
        strip->resize(1000, 184);
        strip->show();
        strip->UpdateItem();
        // Scrolled into the middle: the visible items are not the first ones.
        strip->horizontalScrollBar()->setValue(strip->horizontalScrollBar()->maximum() / 2);
        frame = QImage(strip->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        paint();  // the thumbnails of the visible items are cached
    }
    void paint() {
        QPainter p(&frame);
        strip->paintVisible(p, strip->viewport()->rect());
    }
    std::unique_ptr<Kelvo_CustomListView> strip;
    QImage frame;
};

void PaintVisible(benchmark::State& state) {
    Strip s(static_cast<int>(state.range(0)));
    for (auto _ : state) s.paint();
}
BENCHMARK(PaintVisible)->Arg(10)->Arg(999)->Unit(benchmark::kMicrosecond);

// One pitch to the right and back, each followed by a paint of the view.
void ScrollOnePitch(benchmark::State& state) {
    Strip s(999);
    QScrollBar* bar = s.strip->horizontalScrollBar();
    const int start = bar->value();
    for (auto _ : state) {
        bar->setValue(start + s.strip->pitch());
        s.paint();
        bar->setValue(start);
        s.paint();
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(ScrollOnePitch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int qargc = 1;
    static char name[] = "thumbnail_strip_bench";
    static char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    ui::qt::install();
    const auto times = benchtargets::RunAll(&argc, argv);
    const auto big = times.find("PaintVisible/999"), small = times.find("PaintVisible/10");
    if (big == times.end() || small == times.end()) return 0;
    return benchtargets::AtMost("999-item paint / 10-item paint", big->second / small->second, 1.5) ? 0 : 1;
}
