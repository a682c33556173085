// The temporary simulator configuration of --pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbscan {

// The simulator's device set `deviceSet` (a property list) with every feeder
// unit holding `sheets` sheets and refilled after each scan; nullopt with the
// reason in *why when it is not a device set.
std::optional<std::string> WithFeederSheets(std::string_view deviceSet, int sheets, std::string* why);

// The device set the simulator would load now: the file ORBELLINA_SIMSCANNER
// names, else the built-in one.
std::optional<std::string> CurrentDeviceSet(std::string* why);

}  // namespace orbscan
