// Helpers of the large TIFF tests: pixel patterns, the writer driven line by
// line, and libtiff reading and writing files independently of our code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "quenby/large_tiff.h"

namespace formattest {

struct Depth {
    std::uint32_t bits;
    std::uint32_t samples;
};
inline const Depth kDepths[] = {{1, 1}, {8, 1}, {16, 1}, {8, 3}, {16, 3}};

std::uint64_t rowBytesOf(std::uint32_t width, Depth d);
// Rows of pseudo-random bytes, rowBytes each (16-bit samples low byte first).
Bytes pattern(std::uint64_t bytes, std::uint32_t seed);
SM_ImageProperty_Struct imageProperty(std::uint32_t width, std::uint32_t height, Depth d, double dpi = 300);

// Writes lines (a copy: the writer swaps 16-bit samples in place) in blocks of
// `block` lines, each line padded to `stride` bytes (0: rowBytes).
std::uint32_t writeLargeTiff(quenby::LargeTiffXform& x, const std::filesystem::path& out,
                             const SM_ImageProperty_Struct& p, const Bytes& lines, std::uint32_t block = 0,
                             std::uint64_t stride = 0);

// Every row of a TIFF as libtiff reads it (16-bit samples in the machine's
// order, little-endian here); empty when libtiff cannot read the file.
Bytes readWithLibtiff(const std::filesystem::path& p);

struct LibtiffSpec {
    std::uint32_t width = 5;
    std::uint32_t height = 4;
    Depth depth{8, 1};
    const char* mode = "w";  // "wb" big-endian, "wl" little-endian
    int photometric = -1;    // -1: 1 for grey, 2 for colour
    int compression = 1;
    std::uint32_t rowsPerStrip = 0;  // 0: the whole image
    std::uint32_t tile = 0;          // a tiled file with square tiles of this size
    int pages = 1;
};
// Writes rows (rowBytes each) with libtiff.
bool writeWithLibtiff(const std::filesystem::path& p, const LibtiffSpec& spec, const Bytes& rows);

}  // namespace formattest
