// Numbers in byte buffers, in either byte order: what the Exif block (least
// significant byte first) and the large TIFF (most significant byte first) are
// written and read with.
#pragma once

#include <cstdint>

namespace quenby {

// Byte order for numbers in a buffer: 1 = least significant byte first ("II");
// any other value = most significant byte first ("MM").
using CMUINT8Order = std::uint32_t;
inline constexpr CMUINT8Order kCMUINT8OrderII = 1;
inline constexpr CMUINT8Order kCMUINT8OrderMM = 0;

// Writes the low byteCount bytes (at most 4) of value into buffer in the order.
void changeToByteOrder(std::uint8_t* buffer, std::uint32_t byteCount, std::uint32_t value, CMUINT8Order order);
// Reads byteCount bytes (at most 4) from buffer as an unsigned number in the order.
std::uint32_t readByteOrder(const std::uint8_t* buffer, std::uint32_t byteCount, CMUINT8Order order);

// A 16-bit big-endian value, as JPEG marker segments hold their lengths.
void set_WORD(std::uint8_t* p, std::uint16_t value);
std::uint16_t get_WORD(const std::uint8_t* p);

}  // namespace quenby
