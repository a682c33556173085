/*
 * Takes the text out of a printer's device id reply, and the UID out of that text.
 */
#include "agent/device_id.h"

namespace agent {

// The two leading bytes are a big-endian length that counts itself: 00 05 means three characters
// follow. Bytes past that length are ignored, and a length beyond what was transferred is refused.
std::optional<std::string> deviceIdText(const std::uint8_t* reply, std::size_t transferred) {
    if (reply == nullptr || transferred < 2) return std::nullopt;
    const std::size_t length = (std::size_t(reply[0]) << 8) | reply[1];
    if (length < 2 || length > transferred) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(reply) + 2, length - 2);
}

// Matches at the start of an item and by case: "MFG:X;UID:42;" gives "42".
std::optional<std::string> deviceIdUID(const std::string& deviceId) {
    std::size_t at = 0;
    while (at <= deviceId.size()) {
        std::size_t end = deviceId.find(';', at);
        if (end == std::string::npos) end = deviceId.size();
        const std::string item = deviceId.substr(at, end - at);
        if (item.rfind("UID:", 0) == 0) return item.substr(4);
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace agent
