// The IEEE 1284 device id a USB scanner answers to the class request 0xC1/0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace agent {

// The device id text of a reply: its first two bytes are the big-endian
// length, counting themselves. Null for a reply under 2 bytes or a length
// that runs past the bytes transferred.
std::optional<std::string> deviceIdText(const std::uint8_t* reply, std::size_t transferred);
// The value of the first "UID:" item of a device id; null without one.
std::optional<std::string> deviceIdUID(const std::string& deviceId);

}  // namespace agent
