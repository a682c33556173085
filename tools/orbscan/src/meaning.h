// What a code the scan road can end with means, for the user: the engine's
// own codes, and those it passes on from the save module (0xA....), the
// common library (0xD....) and the device layer (0xF....).
#pragma once

#include <cstdint>
#include <string>

namespace orbscan {

// "0x000DE900: no space left on the volume"; the bare code when unknown.
std::string Describe(std::uint32_t code);

}  // namespace orbscan
