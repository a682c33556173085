/*
 * Tells a photo from a document by laying a grid of samples over an area and counting mid-tone
 * lumas.
 */
#include "kelvsdi/photo.h"

#include <algorithm>
#include <cstddef>

namespace kelvsdi {

bool isPhotoArea(const std::uint8_t* pixels, std::uint32_t width, int channels, std::uint32_t x0, std::uint32_t y0,
                 std::uint32_t w, std::uint32_t h) {
    // The shorter side sets the grid: 850 x 1100 takes every 8th pixel, and below 200 the step
    // stays 1.
    const std::uint32_t step = std::max<std::uint32_t>(1, std::min(w, h) / 100);
    const std::size_t stride = static_cast<std::size_t>(width) * channels;
    std::uint64_t mid = 0, n = 0;
    for (std::uint32_t y = y0; y < y0 + h; y += step) {
        for (std::uint32_t x = x0; x < x0 + w; x += step) {
            const int v = lumaOf(pixels + y * stride + static_cast<std::size_t>(x) * channels, channels);
            mid += (v >= 48 && v <= 208) ? 1 : 0;
            ++n;
        }
    }
    return n > 0 && mid * 100 > n * 40;
}

}  // namespace kelvsdi
