// The one row layout of the imaging layer: how raw scanner lines, decoded rows
// and read-back rows are laid out in memory, and the converters between the
// layouts callers meet.
//
// Rows are packed (nothing between them) and run top to bottom.
//  - 1 bit per sample: eight pixels a byte, the leftmost in the most significant
//    bit; a set bit is white (files stored MinIsWhite are inverted on decode).
//  - 8 bits: one byte a sample.
//  - 16 bits: two bytes a sample, low byte first.
//  - Colour samples are R, G, B. An alpha sample, when a layout carries one,
//    follows the colour samples of its pixel.
//
// The engine image (the in-memory page of the PDF and correction engine) has its
// own rule, kept beside: type 33 is 1 bit with a set bit black, type 8 is 8-bit
// grey, type 136 is 24-bit colour stored B, G, R.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

struct RowLayout {
    std::uint32_t bitsPerSample = 8;  // 1, 8 or 16 (1 only with one colour sample and no alpha)
    std::uint32_t colourSamples = 1;  // 1 grey, 3 R, G, B
    bool alpha = false;               // an alpha sample follows the colour samples
    bool premultiplied = false;       // the colour samples are multiplied by alpha already

    std::uint32_t samples() const { return colourSamples + (alpha ? 1u : 0u); }
    std::uint32_t bitsPerPixel() const { return bitsPerSample * samples(); }
    bool operator==(const RowLayout& other) const = default;
};

inline constexpr RowLayout kBilevel{1, 1, false, false};
inline constexpr RowLayout kGrey8{8, 1, false, false};
inline constexpr RowLayout kGrey16{16, 1, false, false};
inline constexpr RowLayout kRgb24{8, 3, false, false};
inline constexpr RowLayout kRgb48{16, 3, false, false};

// A layout this layer reads and writes: 1 bit grey; 8 or 16 bits grey or RGB,
// with or without alpha.
bool IsValidLayout(const RowLayout& layout);

// Bytes of one packed row, in 64 bits: (width + 7) / 8 for 1 bit, else
// width x samples x bytes per sample.
std::uint64_t RowBytes(std::uint64_t width, const RowLayout& layout);
inline std::uint64_t RowBytes(std::uint64_t width, std::uint32_t bitsPerSample, std::uint32_t colourSamples) {
    return RowBytes(width, RowLayout{bitsPerSample, colourSamples, false, false});
}

// ---- The engine image's rule ------------------------------------------------------
inline constexpr std::int32_t kEngineTypeBilevel = 33;  // 1 bit, a set bit is black
inline constexpr std::int32_t kEngineTypeGrey = 8;      // 8 bits
inline constexpr std::int32_t kEngineTypeColour = 136;  // 24 bits, B, G, R

// ---- Row converters ----------------------------------------------------------------
// Each converts `width` pixels of one row; source and destination do not overlap
// unless the comment says so.

// 1 bit (set = white) to 8-bit grey: 255 for a set bit, 0 for a clear one.
void BilevelToGrey(const std::uint8_t* source, std::uint8_t* destination, std::size_t width);
// 1 bit (set = white) to R, G, B: 255 in all three samples for a set bit.
void BilevelToRgb(const std::uint8_t* source, std::uint8_t* destination, std::size_t width);
// Grey to R, G, B with the grey value in all three samples (8 or 16 bits; 16-bit
// samples stay in their byte order).
void GreyToRgb(const std::uint8_t* source, std::uint8_t* destination, std::size_t width,
               std::uint32_t bitsPerSample = 8);
// 16-bit samples, low byte first, to their high bytes: `samples` samples a pixel.
// 48-bit colour to 24-bit is this with samples 3. May work in place.
void SixteenToEight(const std::uint8_t* source, std::uint8_t* destination, std::size_t width,
                    std::uint32_t samples = 1);
// 8-bit R, G, B to B, G, R and back. May work in place.
void SwapRedBlue(const std::uint8_t* source, std::uint8_t* destination, std::size_t width);
// Inverts every bit of `bytes` bytes (1-bit rows between set = white and set =
// black, or negative grey). May work in place.
void InvertBytes(const std::uint8_t* source, std::uint8_t* destination, std::size_t bytes);
// Swaps the two bytes of each of `count` 16-bit samples. May work in place.
void SwapSixteen(const std::uint8_t* source, std::uint8_t* destination, std::size_t count);

// Flattens one row with an alpha sample over white into the same layout without
// it. For a sample v and alpha a of n bits (M = 2^n - 1): a = M gives v, a = 0
// gives M, any other a gives (v x a + (M - a) x (M + 1)) >> n. A premultiplied
// layout gives v + M - a. 16-bit samples are low byte first. May work in place.
void FlattenOverWhite(const std::uint8_t* source, std::uint8_t* destination, std::size_t width,
                      const RowLayout& sourceLayout);

// Converts one row from one valid layout to another: drops or flattens alpha,
// changes depth (1 bit becomes 0 or 255; 16 to 8 takes the high byte; 8 to 16
// repeats the byte; grey to 1 bit sets bits of 128 and above) and expands grey to
// R, G, B. Colour to grey is not a conversion this layer offers: returns false.
// `scratch` must hold RowBytes(width, source layout without alpha) when the
// source has alpha; it may be null otherwise.
bool ConvertRow(const std::uint8_t* source, const RowLayout& from, std::uint8_t* destination, const RowLayout& to,
                std::size_t width, std::uint8_t* scratch);

}  // namespace imaging
