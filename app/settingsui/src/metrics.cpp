/*
 * Supplies the smallest sizes controls may take and the slider geometry the layout aligns to. One
 * provider is shared by the process and swapped atomically; without an installed one,
 * WidgetMetrics asks the widgets themselves.
 */
#include "settingsui/metrics.h"

#include <QRect>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>
#include <atomic>

#include "settingsui/ui_item_core.h"

namespace settingsui {

MetricsProvider::~MetricsProvider() = default;

Floor WidgetMetrics::floorOf(const QWidget* control, int ctrlType) const {
    if (!control) return {};
    QSize hint = control->minimumSizeHint();
    // An invalid minimum hint means the widget gives none, so the preferred size stands in.
    if (!hint.isValid()) hint = control->sizeHint();
    Floor f;
    f.height = std::max(0, hint.height());
    if (IsCaptionType(ctrlType)) f.width = std::max(0, hint.width());
    return f;
}

namespace {
std::shared_ptr<MetricsProvider>& slot() {
    static std::shared_ptr<MetricsProvider> p = std::make_shared<WidgetMetrics>();
    return p;
}
}  // namespace

void installMetrics(std::shared_ptr<MetricsProvider> provider) {
    // Passing null brings the default back, so metrics() can dereference the slot.
    if (!provider) provider = std::make_shared<WidgetMetrics>();
    std::atomic_store(&slot(), std::move(provider));
}

const MetricsProvider& metrics() {
    // Each thread keeps its own reference: the result stays valid after another thread installs a
    // provider, until this thread calls metrics() again.
    static thread_local std::shared_ptr<MetricsProvider> keep;
    keep = std::atomic_load(&slot());
    return *keep;
}

// Fills the style option by hand with the given size, so the groove can be found before the slider
// is resized. The tick settings matter, as they can move the groove.
QRect sliderGroove(const QSlider* slider, QSize size) {
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.rect = QRect(QPoint(0, 0), size);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    opt.tickPosition = slider->tickPosition();
    opt.tickInterval = slider->tickInterval();
    opt.upsideDown = slider->invertedAppearance();
    opt.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    if (slider->tickPosition() != QSlider::NoTicks) opt.subControls |= QStyle::SC_SliderTickmarks;
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider);
}

}  // namespace settingsui
