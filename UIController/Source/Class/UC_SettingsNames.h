// The names the settings files share: the file names of the common and the
// device settings, the pattern of every settings file, and the longest name
// a settings file keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace fennick {

inline constexpr const char* kCommonName = "UICOM";
inline constexpr const char* kDeviceName = "UIDEV";
inline constexpr const char* kDeleteAll = "UI*";
inline constexpr uint32_t kMaxNameUnits = 1024;

// Keeps at most the given number of UTF-16 units of whole characters.
inline std::string CutToUnits(const std::string& text, uint32_t units) {
    uint32_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        const uint32_t need = length == 4 ? 2 : 1;
        if (used + need > units) {
            break;
        }
        used += need;
        i += length;
    }
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace fennick
