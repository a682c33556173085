/*
 * Converts notify requests and replies between structs and fixed big-endian byte layouts, and
 * builds the 64-byte registration name. Numbers are reordered byte by byte, so the result does not
 * depend on the machine; byte arrays are copied as they are.
 */
#include "lorrow/tarn_notify.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/wstring.h"

namespace {

void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t getU32(const std::uint8_t* p) {
    // Widened to unsigned before shifting, since a first byte of 0x80 or more would reach the sign
    // bit of an int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::array<std::uint8_t, kTarnNotifyRequestSize> encodeTarnNotifyRequest(const tagTarnNotifyCMDRequest& r) {
    std::array<std::uint8_t, kTarnNotifyRequestSize> out{};
    putU16(out.data(), r.command);
    putU16(out.data() + 2, r.reserved);
    putU32(out.data() + 4, r.stamp);
    std::memcpy(out.data() + 8, r.name, sizeof r.name);
    putU32(out.data() + 72, r.number72);
    std::memcpy(out.data() + 76, r.bytes76, sizeof r.bytes76);
    putU32(out.data() + 96, r.number96);
    std::memcpy(out.data() + 100, r.bytes100, sizeof r.bytes100);
    return out;
}

std::optional<tagTarnNotifyCMDResponse> decodeTarnNotifyResponse(const std::uint8_t* p, std::size_t size) {
    if (p == nullptr || size != kTarnNotifyResponseSize) return std::nullopt;
    tagTarnNotifyCMDResponse r;
    r.command = getU16(p);
    r.status = getU16(p + 2);
    r.stamp = getU32(p + 4);
    // The stated length is capped, so callers can use it as a count into the data array. The array
    // itself is copied whole.
    r.interruptLength = std::min<std::uint32_t>(getU32(p + 8), kTarnNotifyDataMax);
    std::memcpy(r.interruptData, p + 12, sizeof r.interruptData);
    r.appInfoLength = std::min<std::uint32_t>(getU32(p + 140), kTarnNotifyDataMax);
    std::memcpy(r.appInfo, p + 144, sizeof r.appInfo);
    return r;
}

std::optional<std::array<std::uint8_t, 64>> tarnRegistrationName(std::string_view userName,
                                                                 std::string_view computerName) {
    if (userName.empty() || computerName.empty()) return std::nullopt;
    // Two spaces part the names. "ann" and "mac" give 8 units, or 16 bytes; the other 48 stay
    // zero.
    const auto text = foundation::WString::fromUtf8(std::string(userName) + "  " + std::string(computerName));
    if (!text) return std::nullopt;
    const foundation::WString cut = text->prefix(32);  // 64 bytes, never half a surrogate pair
    std::array<std::uint8_t, 64> out{};
    for (std::size_t i = 0; i < cut.length(); ++i) putU16(out.data() + 2 * i, cut.units()[i]);
    return out;
}
