// Pixel-layout expanders and the colour conversion of pages that a driver's
// panel hands over as file data: alpha or an extra sample is flattened over
// white (or dropped) into plain grey or RGB, and a grey page with a colour
// profile is converted to grey D50 gamma 2.2.
#pragma once

#include <cstdint>

#include "lorrow/export.h"

// Classifies a source layout; *outBits 0 when it is not handled.
// bitmapFormat: 0 no alpha, 1 premultiplied alpha, 2 straight alpha.
LORROW_EXPORT void getBPS(int bitsPerPixel, std::int32_t* outBits, int* samplesPerPixel, bool* flattenAlpha,
                          bool* skipSample, int bitmapFormat);

// Row copies from a source with bytesPerRow between rows into packed output
// rows. 16-bit samples are in the machine's byte order, and a 16-bit source
// row starts on an even address. They allocate nothing.
LORROW_EXPORT void expand08(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                            std::size_t bytesPerRow, bool flattenAlpha, bool skipSample);
LORROW_EXPORT void expand16(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                            std::size_t bytesPerRow, bool flattenAlpha, bool skipSample);
LORROW_EXPORT void expand24(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                            std::size_t bytesPerRow, bool flattenAlpha, bool skipSample);
LORROW_EXPORT void expand48(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                            std::size_t bytesPerRow, bool flattenAlpha, bool skipSample);

#define LORROW_EXPANDER(name)                                                                                      \
    LORROW_EXPORT void name(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height, \
                            std::size_t bytesPerRow)
LORROW_EXPANDER(expand08_isAlpha);
LORROW_EXPANDER(expand08_isExtra);
LORROW_EXPANDER(expand08_noExtra);
LORROW_EXPANDER(expand16_isAlpha);
LORROW_EXPANDER(expand16_isExtra);
LORROW_EXPANDER(expand16_noExtra);
LORROW_EXPANDER(expand24_isAlpha);
LORROW_EXPANDER(expand24_isExtra);
LORROW_EXPANDER(expand24_noExtra);
LORROW_EXPANDER(expand48_isAlpha);
LORROW_EXPANDER(expand48_isExtra);
LORROW_EXPANDER(expand48_noExtra);
#undef LORROW_EXPANDER

// Flattening over white of a sample v with alpha a, n bits (8 or 16).
inline std::uint32_t flattenOverWhite(std::uint32_t v, std::uint32_t a, int bits) {
    const std::uint32_t M = bits == 8 ? 255u : 65535u;
    if (a == M) return v;
    if (a == 0) return M;
    // Unsigned 32-bit: at 16 bits the largest sum, 4,294,901,760, still fits.
    return (v * a + (M - a) * (M + 1)) >> bits;
}

// Rewrite a TIFF page in place (through a temporary file and a rename); a
// file they cannot or need not handle is left as it was. Both answer 1 unless
// a needed rewrite failed.
extern "C" LORROW_EXPORT int makeSimpleRGB(const char* path);
extern "C" LORROW_EXPORT int makeColorSyncURL(const char* path);
