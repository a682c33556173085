// Apart from the views: a library that makes the views for a toolkit that a
// program installed (the device layer) takes no toolkit of its own with them.
#include "scannerview/scannerview.h"
#include "ui/qt/qt_toolkit.h"

namespace scannerview {

bool install() {
    if (!ui::qt::install()) return false;
    ui::qt::setScannerDeviceViewMaker(makeScannerDeviceView);
    return true;
}

}  // namespace scannerview
