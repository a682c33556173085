// The device layer Lorrow behind the engine's device interface.
#pragma once

#include <memory>

#include "pardew/device_facade.h"

namespace pardew {

// A facade that forwards each call to Kelvo_ICAScanner.
std::shared_ptr<ScanDeviceFacade> MakeLorrowFacade();

}  // namespace pardew
