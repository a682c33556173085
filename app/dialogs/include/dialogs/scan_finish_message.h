// The message of the scan-finished dialog (8124): what the scanner can do
// after a push scan, read from the connected-devices list the device layer
// writes. Toolkit-free, so that its reading of outside input can be fuzzed.
#pragma once

#include <string>

#include "foundation/plist.h"

namespace dialogs {

inline constexpr int kMessagePushOnly = 9601;        // no push scans to offer
inline constexpr int kMessagePushWithPdf = 9242;     // push capability with bit 8
inline constexpr int kMessagePushWithoutPdf = 9444;  // push capability without it

// The list's place below the user's Library folder.
inline constexpr const char* kConnectedDevicesList = "Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist";

// The message for the parsed list (null when it is missing or unreadable),
// the device's key (its Bonjour name, else its name) and whether a stitch
// window is open. Every value read is type-checked; a wrong type counts as
// missing.
int ChooseScanFinishMessage(const foundation::Value* devices, const std::string& key, bool stitchOpen);

}  // namespace dialogs
