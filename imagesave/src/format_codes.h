// Format codes and option values shared with the settings model and the scan
// engine. A transform type holds the input code in its high 16 bits and the
// output code in its low 16 bits.
#pragma once

#include <cstdint>

#include "quenby/large_tiff.h"  // kFormatLargeTiff (4330), kFormatRawLines (4333)

namespace quenby {

enum : std::uint32_t {
    kFormatJpeg = 4320,
    kFormatJpegExif = 4321,  // JPEG with the module's own Exif block
    kFormatTiff = 4322,
    kFormatPng = 4323,
    kFormatPict = 4324,
    kFormatSinglePdf = 4325,
    kFormatMultiPdf = 4326,
    kFormatPict2 = 4327,
    kFormatPdfImage = 4328,   // PDF as an image file type of the image writer
    kFormatMemory = 4329,     // a page kept in memory (internal)
    kFormatAutomatic = 4331,  // chosen by the settings model; never valid here
};

enum : std::uint16_t {
    kResizeNone = 4553,
    kRotationNone = 4750,
};

constexpr std::uint32_t XformInput(std::uint32_t type) { return type >> 16; }
constexpr std::uint32_t XformOutput(std::uint32_t type) { return type & 0xFFFFu; }
constexpr std::uint32_t MakeXformType(std::uint32_t input, std::uint32_t output) {
    return (input << 16) | (output & 0xFFFFu);
}

// Outputs with no counterpart here (PICT, the image writer's PDF type).
constexpr bool IsUnsupportedOutput(std::uint32_t output) {
    return output == kFormatPict || output == kFormatPict2 || output == kFormatPdfImage;
}

}  // namespace quenby
