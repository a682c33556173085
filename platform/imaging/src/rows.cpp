// The row converters of the layer's row layout.
#include "imaging/rows.h"

#include <cstring>

namespace imaging {

namespace {

// Low byte first on any host: bytes 34 12 (hex) give 0x1234.
inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Bits above the lowest 16 are dropped, so v must already be in range.
inline void Store16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// One sample flattened over white; m is the largest value, n the bits.
inline std::uint32_t Flatten(std::uint32_t v, std::uint32_t a, std::uint32_t m, std::uint32_t n, bool premultiplied) {
    // Opaque samples pass unchanged. The shift below divides by m + 1 instead of m, and would
    // darken them slightly.
    if (a >= m) return v;
    if (premultiplied) {
        // A premultiplied colour already holds its share, so just the white share is added: 100
        // with alpha 128 gives 100 + 127 = 227. The clamp catches input whose colour is larger
        // than its alpha.
        const std::uint32_t r = v + (m - a);
        return r > m ? m : r;
    }
    if (a == 0) return m;
    // Black at alpha 128 in 8 bits gives 127 * 256 >> 8 = 127. With 16 bits the sum is at most
    // 65535 * 65536, which still fits 32 bits.
    return (v * a + (m - a) * (m + 1)) >> n;
}

}  // namespace

// Accepts one or three colours of 8 or 16 bits, with or without alpha, and 1 bit for plain grey
// only.
bool IsValidLayout(const RowLayout& layout) {
    if (layout.colourSamples != 1 && layout.colourSamples != 3) return false;
    if (layout.bitsPerSample == 1) return layout.colourSamples == 1 && !layout.alpha;
    return layout.bitsPerSample == 8 || layout.bitsPerSample == 16;
}

// Packed rows round up to whole bytes: 10 pixels of 1 bit take 2 bytes, while 10 pixels of three
// 16-bit samples take 60.
std::uint64_t RowBytes(std::uint64_t width, const RowLayout& layout) {
    if (layout.bitsPerSample == 1) return (width + 7) / 8;
    return width * layout.samples() * (layout.bitsPerSample / 8);
}

// The leftmost pixel is the highest bit: pixel 10 is bit 0x20 of byte 1. The output outgrows the
// input, so the buffers must not overlap.
void BilevelToGrey(const std::uint8_t* source, std::uint8_t* destination, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        destination[x] = (source[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    }
}

void BilevelToRgb(const std::uint8_t* source, std::uint8_t* destination, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t v = (source[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        destination[3 * x] = v;
        destination[3 * x + 1] = v;
        destination[3 * x + 2] = v;
    }
}

// 16-bit samples are copied as byte pairs, which keeps their byte order. Source and destination
// must be separate, since the output is three times as long.
void GreyToRgb(const std::uint8_t* source, std::uint8_t* destination, std::size_t width, std::uint32_t bitsPerSample) {
    if (bitsPerSample == 16) {
        for (std::size_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                destination[6 * x + 2 * c] = source[2 * x];
                destination[6 * x + 2 * c + 1] = source[2 * x + 1];
            }
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        destination[3 * x] = source[x];
        destination[3 * x + 1] = source[x];
        destination[3 * x + 2] = source[x];
    }
}

// Keeps the high byte, at the odd index, without rounding: 0x12FF gives 0x12. Writing at i never
// passes the read at 2 * i + 1, so it can work in place.
void SixteenToEight(const std::uint8_t* source, std::uint8_t* destination, std::size_t width, std::uint32_t samples) {
    const std::size_t count = width * samples;
    for (std::size_t i = 0; i < count; ++i) destination[i] = source[2 * i + 1];
}

// The whole pixel is read before it is written, so source and destination may be the same.
void SwapRedBlue(const std::uint8_t* source, std::uint8_t* destination, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t r = source[3 * x];
        const std::uint8_t g = source[3 * x + 1];
        const std::uint8_t b = source[3 * x + 2];
        destination[3 * x] = b;
        destination[3 * x + 1] = g;
        destination[3 * x + 2] = r;
    }
}

// In packed rows the unused bits of the last byte are inverted too.
void InvertBytes(const std::uint8_t* source, std::uint8_t* destination, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) destination[i] = static_cast<std::uint8_t>(~source[i]);
}

// count is in samples, not bytes. Both bytes are read first, so TiffWriter can swap its row in
// place.
void SwapSixteen(const std::uint8_t* source, std::uint8_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t a = source[2 * i];
        const std::uint8_t b = source[2 * i + 1];
        destination[2 * i] = b;
        destination[2 * i + 1] = a;
    }
}

void FlattenOverWhite(const std::uint8_t* source, std::uint8_t* destination, std::size_t width,
                      const RowLayout& sourceLayout) {
    const std::uint32_t colours = sourceLayout.colourSamples;
    const bool pre = sourceLayout.premultiplied;
    if (!sourceLayout.alpha) {
        // memmove, since the caller may pass the same buffer twice.
        std::memmove(destination, source, RowBytes(width, sourceLayout));
        return;
    }
    // Forward in place is safe: each output pixel is no longer than its input
    // pixel and starts no later.
    if (sourceLayout.bitsPerSample == 16) {
        for (std::size_t x = 0; x < width; ++x) {
            // A 16-bit colour pixel with alpha takes 8 bytes in and 6 out, with alpha last.
            const std::uint8_t* s = source + 2 * (colours + 1) * x;
            std::uint8_t* d = destination + 2 * colours * x;
            const std::uint32_t a = Load16(s + 2 * colours);
            for (std::uint32_t c = 0; c < colours; ++c)
                Store16(d + 2 * c, Flatten(Load16(s + 2 * c), a, 65535, 16, pre));
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* s = source + (colours + 1) * x;
        std::uint8_t* d = destination + colours * x;
        const std::uint32_t a = s[colours];
        for (std::uint32_t c = 0; c < colours; ++c) d[c] = static_cast<std::uint8_t>(Flatten(s[c], a, 255, 8, pre));
    }
}

// Converts depth and colour in one go and returns false for what it cannot do: colour to grey, a
// change to or of a layout with alpha, or alpha input without scratch. scratch must hold the
// flattened row at the source depth. The buffers must not overlap when the output is wider than
// the input.
bool ConvertRow(const std::uint8_t* source, const RowLayout& from, std::uint8_t* destination, const RowLayout& to,
                std::size_t width, std::uint8_t* scratch) {
    if (!IsValidLayout(from) || !IsValidLayout(to)) return false;
    if (to.alpha) {
        // Only copying a layout with alpha as it is.
        if (!(from == to)) return false;
        std::memcpy(destination, source, RowBytes(width, from));
        return true;
    }
    if (from.colourSamples == 3 && to.colourSamples == 1) return false;
    RowLayout layout = from;
    const std::uint8_t* row = source;
    // Alpha is removed first, so the steps below deal with grey or colour only.
    if (from.alpha) {
        if (scratch == nullptr) return false;
        FlattenOverWhite(source, scratch, width, from);
        layout.alpha = false;
        layout.premultiplied = false;
        row = scratch;
    }
    if (layout == to) {
        if (row != destination) std::memcpy(destination, row, RowBytes(width, to));
        return true;
    }
    const bool expand = layout.colourSamples == 1 && to.colourSamples == 3;
    const std::uint32_t colours = layout.colourSamples;
    // Per pixel, per sample: read the source value as 16 bits and write it at the
    // target depth. Depth and colour change in one pass.
    auto read16 = [&](std::size_t x, std::uint32_t c) -> std::uint32_t {
        switch (layout.bitsPerSample) {
            case 1:
                return (row[x >> 3] & (0x80 >> (x & 7))) ? 65535u : 0u;
            case 8:
                // Multiplying by 257 repeats the byte, so 128 becomes 0x8080 and 255 becomes
                // 65535; the high byte gives back the same 8 bits.
                return row[x * colours + c] * 257u;
            default:
                return Load16(row + 2 * (x * colours + c));
        }
    };
    if (to.bitsPerSample == 1) {
        // Grey to bilevel: a set bit for 128 and above.
        std::memset(destination, 0, RowBytes(width, to));
        for (std::size_t x = 0; x < width; ++x) {
            // The limit is 32896 on the 16-bit scale. 8-bit 128 reaches it exactly; a 16-bit
            // sample of 32768 stays below and gives a clear bit.
            if (read16(x, 0) >= 128u * 257u) destination[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
        return true;
    }
    const std::uint32_t outColours = to.colourSamples;
    for (std::size_t x = 0; x < width; ++x) {
        for (std::uint32_t c = 0; c < outColours; ++c) {
            // Grey going to colour reads its single sample for all three outputs.
            const std::uint32_t v = read16(x, expand ? 0 : c);
            const std::size_t index = x * outColours + c;
            if (to.bitsPerSample == 8) {
                destination[index] = static_cast<std::uint8_t>(v >> 8);
            } else {
                Store16(destination + 2 * index, v);
            }
        }
    }
    return true;
}

}  // namespace imaging
