// Apart from the windows: the scanner views derive from it, and the library
// that makes them must not take the toolkit's windows and main-queue binding
// with it.
#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

WidgetView::~WidgetView() = default;

}  // namespace ui::qt
