// Joins the scan-engine driver (ScanModuleInterface) to the start-up: the
// driver as the start-up's ScanDriver, and the driver's ports bound to the
// core's own operations (device registration, hand-off, end of a start, quit,
// the push page id, the preferences and stitch windows).
#pragma once

#include <memory>

#include "core/scan_driver.h"

namespace core {

class ScanModuleInterface;

// The start-up's view of a driver object that outlives it.
std::shared_ptr<ScanDriver> MakeScanModuleDriver(ScanModuleInterface& module);

// Fills the ports of the start-up's side; the others (printers, conversion
// jobs) stay as they are.
void BindStartupPorts(ScanModuleInterface& module);

}  // namespace core
