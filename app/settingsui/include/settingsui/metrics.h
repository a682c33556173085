// The smallest size a control's text needs in the application font. The real
// provider asks the widget (its minimum size hint); tests of the size table's
// numbers install a stub whose floors lie below the size table.
#pragma once

#include <memory>

class QRect;
class QSize;
class QSlider;
class QWidget;

namespace settingsui {

struct Floor {
    int width = 0;  // applied to captioned controls only
    int height = 0;
};

class MetricsProvider {
  public:
    virtual ~MetricsProvider();
    virtual Floor floorOf(const QWidget* control, int ctrlType) const = 0;
};

// The real provider: the widget's minimum size hint.
class WidgetMetrics final : public MetricsProvider {
  public:
    Floor floorOf(const QWidget* control, int ctrlType) const override;
};

// A provider with no floor at all.
class StubMetrics final : public MetricsProvider {
  public:
    Floor floorOf(const QWidget*, int) const override { return {}; }
};

// Where a slider of `size` draws its groove, in its own coordinates: with its
// ticks below, the groove lies above the slider's middle.
QRect sliderGroove(const QSlider* slider, QSize size);

// The installed provider (WidgetMetrics until one is installed; null restores it).
void installMetrics(std::shared_ptr<MetricsProvider> provider);
const MetricsProvider& metrics();

}  // namespace settingsui
