// The converter's photo test, on 8-bit pixels in memory: an area is a photo
// when more than 40 % of a reduced copy of it (about 100 samples a side) lies
// in the mid-tones (luma 48 to 208). Scanner backends use it to tell a photo
// from a document before the page reaches the converter.
#pragma once

#include <cstdint>

namespace kelvsdi {

// Luma of one pixel of 1 (grey) or 3 (R, G, B) samples.
inline std::uint8_t lumaOf(const std::uint8_t* p, int channels) {
    if (channels == 1) return p[0];
    return static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
}

// The area x, y, w, h of packed rows `width` pixels of `channels` samples wide.
bool isPhotoArea(const std::uint8_t* pixels, std::uint32_t width, int channels, std::uint32_t x, std::uint32_t y,
                 std::uint32_t w, std::uint32_t h);

}  // namespace kelvsdi
