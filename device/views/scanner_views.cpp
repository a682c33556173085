/*
 * Gives the toolkit the function that makes its scanner device views.
 */
#include "lorrow/scanner_views.h"

#include "scannerview/scannerview.h"
#include "ui/toolkit.h"

void Kelvo_InstallScannerViews() { ui::setScannerDeviceViewMaker(scannerview::makeScannerDeviceView); }
