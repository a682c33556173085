// The scanner view of the Qt toolkit: the image-capture scanner view drawn as
// a widget holding the scanning panel of the device's backend. The simulated
// scanner's panel offers resolution, colour mode, Scan and Close; the SANE
// panel is an editor of the device's own options. Scan hands one page over as
// TIFF bytes (memory transfer) to the view's delegate on the device thread;
// Close closes the window the view is in.
#pragma once

#include <memory>

#include "ui/scanner_device_view.h"

class QWidget;

namespace scannerview {

// Binds the main queue to Qt, installs the Qt toolkit and makes it give these
// scanner views. On the GUI thread, after the QApplication is made; false when
// the main queue could not be bound.
bool install();

// A scanner view (what the toolkit's maker gives).
std::shared_ptr<ui::ScannerDeviceView> makeScannerDeviceView(const ui::Rect& frame);

// The panel shown in a view (tests; null when none shows).
QWidget* panelOf(const ui::ScannerDeviceView& view);

}  // namespace scannerview
