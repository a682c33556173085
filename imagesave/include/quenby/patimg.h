// PATIMG: the in-memory page handed to the PDF, correction and OCR engine.
// The engine reads the record by offset, so the layout is fixed: 48 bytes,
// little-endian, with the offsets asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

// Pixel types of the engine image.
enum : std::int32_t {
    PATIMG_TYPE_BW = 33,      // 1 bit per pixel, a set bit is black
    PATIMG_TYPE_GRAY = 8,     // 8 bits per pixel
    PATIMG_TYPE_COLOR = 136,  // 24 bits per pixel, stored blue, green, red
};

struct PATIMG {
    unsigned char* buffer;       // pixel rows, top to bottom, packed; null when none
    std::uint32_t bytesPerLine;  //
    std::int32_t width;          // pixels
    std::int32_t height;         // lines
    std::int32_t xResolution;    // whole dots per inch
    std::int32_t yResolution;    //
    std::int32_t type;           // PATIMG_TYPE_*
    std::uint32_t reserved32;    // zero when the module fills the record
    std::uint32_t unused;        // not used by the module
    std::uint64_t reserved64;    // zero when the module fills the record
};

static_assert(sizeof(PATIMG) == 48);
static_assert(offsetof(PATIMG, buffer) == 0);
static_assert(offsetof(PATIMG, bytesPerLine) == 8);
static_assert(offsetof(PATIMG, width) == 12);
static_assert(offsetof(PATIMG, height) == 16);
static_assert(offsetof(PATIMG, xResolution) == 20);
static_assert(offsetof(PATIMG, yResolution) == 24);
static_assert(offsetof(PATIMG, type) == 28);
static_assert(offsetof(PATIMG, reserved32) == 32);
static_assert(offsetof(PATIMG, unused) == 36);
static_assert(offsetof(PATIMG, reserved64) == 40);
