// The Qt toolkit: windows as top-level QWidgets, and the main queue bound to
// the Qt event loop of the GUI thread. Qt stays inside this library and the
// scanner-view library; the rest of the program sees the toolkit-free
// interface of ui/.
#pragma once

#include <functional>
#include <memory>

#include "ui/toolkit.h"

class QWidget;

namespace ui::qt {

// Binds the main queue to the Qt event loop of the calling thread (the GUI
// thread, after the QApplication is made) unless it is bound to it already:
// from then on tasks and timers of the main queue run from Qt's event loop.
// False when another thread is the main thread.
bool bindMainQueue();

// Binds the main queue (above) and installs the Qt toolkit. False when the
// main queue could not be bound; nothing is installed then.
bool install();

// Installs the Qt runner of ui::runModal and ui::runAlert (install() does).
void installModalRunner();

// True once the main loop was asked to end (dispatch::stopMain): a local
// modal loop of the GUI thread then ends too, its window unanswered.
bool mainLoopEnding();

// How the toolkit makes scanner views (ui::setScannerDeviceViewMaker).
using ui::ScannerDeviceViewMaker;
void setScannerDeviceViewMaker(ScannerDeviceViewMaker maker);

// A view drawn by a QWidget, which windows of this toolkit can place.
class WidgetView {
  public:
    virtual ~WidgetView();
    virtual QWidget* widget() const = 0;
};

// The top-level QWidget of a window made by this toolkit (tests; null for
// another toolkit's window or a dropped one).
QWidget* widgetOf(const Window& window);

}  // namespace ui::qt
