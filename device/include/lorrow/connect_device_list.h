// Read-modify-write of the connected-devices list "KelvConnectDevicesV3.plist",
// which the application, the agent and other processes share: every change
// re-reads the list under the cross-process lock "VessaOrbelleDeviceList" and
// writes it atomically.
#pragma once

#include <cstdint>
#include <functional>

#include "dispatch/clock.h"
#include "foundation/plist.h"
#include "lorrow/export.h"
#include "lorrow/nw_records.h"

namespace connectlist {

// How long a change waits for the lock.
inline constexpr int kLockWaitMs = 20000;

// Runs `change` on the list as it is now (empty when missing) and writes the
// result; false when the lock is not had or the write fails. A list that
// cannot be read is kept aside as "<name>.damaged-<yyyyMMdd-HHmmss>" first, never
// overwritten; when it cannot be moved aside nothing is written (false).
LORROW_EXPORT bool modify(const std::function<void(foundation::Value::Array&)>& change);
// Puts the entry in place of the one with the same model name and interface,
// at the end of the list; an incomplete entry is not written (false).
LORROW_EXPORT bool store(const Kelvo_ConnectDevice& entry);
// Now on the process clock, as a property-list date.
LORROW_EXPORT foundation::PlistDate now();
LORROW_EXPORT dispatch::WallTime wallTime(foundation::PlistDate date);

}  // namespace connectlist
