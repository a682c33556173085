// Scanned-file fixtures: the device layer's LZW grey scans, drivers' MinIsWhite
// pages and small asymmetric images for turns.
#include "imagefixtures/fixtures.h"

namespace imagefixtures {

// Builds in-memory images with fixed layouts and writes nothing itself; the TiffImage results are
// meant for WriteTiff. The two scan functions fill their pixels from Pattern with the caller's
// seed, while Asymmetric computes each sample from its position.
TiffImage LzwGreyScan(std::uint32_t width, std::uint32_t height, double dpi, std::uint32_t seed) {
    TiffImage t;
    t.pixels = Pattern(width, height, 8, 1, seed);
    t.compression = TiffCompression::Lzw;
    t.rowsPerStrip = 16;
    t.density = Density{Unit::Inch, dpi, dpi};
    return t;
}

TiffImage MinIsWhiteBilevelScan(std::uint32_t width, std::uint32_t height, double dpi, std::uint32_t seed) {
    TiffImage t;
    t.pixels = Pattern(width, height, 1, 1, seed);
    t.minIsWhite = true;
    // The whole page becomes a single strip.
    t.rowsPerStrip = height;
    t.density = Density{Unit::Inch, dpi, dpi};
    return t;
}

Pixels Asymmetric(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples) {
    Pixels p = Solid(width, height, bits, samples, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = p.Row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            if (bits == 1) {
                // Row 0 starts with pixels 0, 1, 4, 5 and 6 set, so its first byte is 0xCE.
                if ((x * x + 3 * y + x * y) % 5 < 2) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                continue;
            }
            for (std::uint32_t s = 0; s < samples; ++s) {
                // With one or two samples this is a running pixel index, which wraps at 256 in 8
                // bits.
                std::uint32_t v = x + width * y;
                if (samples >= 3) v = s == 0 ? x : s == 1 ? y : 255 - ((x + y) & 0xFF);
                if (bits == 8) {
                    row[x * samples + s] = static_cast<std::uint8_t>(v);
                } else {
                    row[2 * (x * samples + s)] = static_cast<std::uint8_t>(v);
                    // Low byte first. The shift binds before the XOR, so the sample number alters
                    // the high byte: green at x 3, y 5 is stored as 05 01.
                    row[2 * (x * samples + s) + 1] = static_cast<std::uint8_t>(v >> 8 ^ s);
                }
            }
        }
    }
    return p;
}

}  // namespace imagefixtures
