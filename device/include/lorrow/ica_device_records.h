// The device records that cross into the scan engine, the application and the
// agent (lorrow/nw_records.h, shared with the agent), and the browser's device
// lists as such records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/nw_records.h"

// The browser's device lists as device records.
class LORROW_EXPORT Kelvo_ICAConnect {
  public:
    // A copy of the browser's device records, or nullopt when it has none.
    static std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetAllDevices();
    // The maker's devices the browser lists, each once, in browser order;
    // nullopt when the browser lists none.
    static std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetVessaDevices();
};
