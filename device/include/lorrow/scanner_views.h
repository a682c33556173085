// The scanner views of this library's image-capture backends: the simulated
// scanner's panel and the SANE option editor, which run on the backends'
// own devices and threads and so must be made inside this library. A program
// with windows installs them once its toolkit is installed; the driver's own
// window (ica_ui_host.h) then shows them.
#pragma once

#include "lorrow/export.h"

// Makes the installed toolkit give these views (ui::setScannerDeviceViewMaker).
LORROW_EXPORT void Kelvo_InstallScannerViews();
