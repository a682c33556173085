#include "settingsui/metrics.h"

#include <QWidget>
#include <atomic>

#include "settingsui/ui_item_core.h"

namespace settingsui {

MetricsProvider::~MetricsProvider() = default;

Floor WidgetMetrics::floorOf(const QWidget* control, int ctrlType) const {
    if (!control) return {};
    QSize hint = control->minimumSizeHint();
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
    if (!provider) provider = std::make_shared<WidgetMetrics>();
    std::atomic_store(&slot(), std::move(provider));
}

const MetricsProvider& metrics() {
    static thread_local std::shared_ptr<MetricsProvider> keep;
    keep = std::atomic_load(&slot());
    return *keep;
}

}  // namespace settingsui
