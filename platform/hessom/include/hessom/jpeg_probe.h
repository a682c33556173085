// Reads what the engine needs from a JPEG header without decoding it: the
// frame (size, components, precision, coding), the density and whether the
// data can be embedded in a PDF unchanged. Every length is bounded by the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hessom {

inline constexpr double kDefaultJpegDpi = 300.0;

struct JpegInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t components = 0;   // 1, 3 or 4 for a usable page
    std::int32_t precision = 0;    // bits per sample
    std::uint8_t frameMarker = 0;  // 0xC0..0xCF
    bool adobe = false;            // an Adobe APP14 segment is present
    std::int32_t adobeTransform = -1;
    double xDpi = kDefaultJpegDpi;  // JFIF density, else Exif resolution, else 300
    double yDpi = kDefaultJpegDpi;
    bool densityFound = false;
    // The data ends in the end-of-image marker (trailing zero bytes aside).
    bool complete = false;
    // Baseline or progressive Huffman, 8-bit, 1, 3 or 4 components, complete:
    // PDF readers decode it as it stands (/DCTDecode).
    bool passThrough = false;
    // CMYK written by Adobe software stores inverted values.
    bool invertedCmyk = false;
};

// 0, or HESSOM_E_MALFORMED when the data is not a JPEG with a frame header
// whose size and components are sane.
int ProbeJpeg(const std::uint8_t* data, std::size_t size, JpegInfo* out);

}  // namespace hessom
