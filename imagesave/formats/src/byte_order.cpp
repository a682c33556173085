/*
 * Converts numbers to and from byte buffers by shifting one byte at a time, so the result doesn't
 * depend on the host's own byte order or on the buffer's alignment.
 */
#include "quenby/byte_order.h"

namespace quenby {

void changeToByteOrder(std::uint8_t* buffer, std::uint32_t byteCount, std::uint32_t value, CMUINT8Order order) {
    const std::uint32_t n = byteCount > 4 ? 4 : byteCount;
    for (std::uint32_t i = 0; i < n; ++i) {
        // With n = 2, the value 0x1234 is stored as 34 12 for II (shifts 0, 8) and as 12 34 for
        // any other order (shifts 8, 0).
        const std::uint32_t shift = 8 * (order == kCMUINT8OrderII ? i : n - 1 - i);
        buffer[i] = static_cast<std::uint8_t>(value >> shift);
    }
}

std::uint32_t readByteOrder(const std::uint8_t* buffer, std::uint32_t byteCount, CMUINT8Order order) {
    const std::uint32_t n = byteCount > 4 ? 4 : byteCount;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t shift = 8 * (order == kCMUINT8OrderII ? i : n - 1 - i);
        value |= static_cast<std::uint32_t>(buffer[i]) << shift;
    }
    return value;
}

void set_WORD(std::uint8_t* p, std::uint16_t value) { changeToByteOrder(p, 2, value, kCMUINT8OrderMM); }

std::uint16_t get_WORD(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(readByteOrder(p, 2, kCMUINT8OrderMM));
}

}  // namespace quenby
