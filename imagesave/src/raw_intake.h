// Raw line intake: scanner lines of a raw page brought into the layout their
// destination stores. The line routines convert one line each through the
// imaging layer's row converters; AlignmentData runs them over a block of lines.
//
// Raw lines are packed rows, top to bottom: 1 bit (eight pixels a byte, the
// leftmost in the most significant bit, a set bit white), 8-bit grey, 16-bit
// grey (low byte first), 24-bit R, G, B and 48-bit R, G, B (each sample low byte
// first). Each routine is bounded by the byte counts it is given: a line that
// does not fit either side gives 0xACA02 and writes nothing.
#pragma once

#include <cstdint>

namespace quenby {

// How a block of lines is converted; one byte each.
struct LineFlags {
    std::uint8_t inPlace = 0;   // the caller's buffer is the destination
    std::uint8_t toColour = 0;  // grey or 1 bit to 24-bit R, G, B
    std::uint8_t to8Bits = 0;   // 16-bit samples to their high bytes
    std::uint8_t swap = 0;      // first and third sample of each pixel exchanged
    std::uint8_t toGrey = 0;    // 1 bit to 8-bit grey
    std::uint8_t invert = 0;    // every byte of a 1-bit line inverted
};

std::uint32_t SortOneLine1(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint32_t width,
                           std::uint8_t* destination, std::uint64_t destinationSize, std::uint8_t inPlace,
                           std::uint8_t toColour, std::uint8_t toGrey, std::uint8_t invert);
std::uint32_t SortOneLine8(const std::uint8_t* source, std::uint32_t width, std::uint8_t* destination,
                           std::uint64_t destinationSize, std::uint8_t toColour);
std::uint32_t SortOneLine16(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t toColour, std::uint8_t to8Bits);
std::uint32_t SortOneLine24(std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t inPlace, std::uint8_t swap);
// Swap alone exchanges the first and third 16-bit sample of each pixel and
// copies the middle one.
std::uint32_t SortOneLine48(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t to8Bits, std::uint8_t swap);

// Converts lineCount lines of width pixels, sourceBytesPerLine apart, into
// lines destinationBytesPerLine apart. In place, the destination is the source
// and the conversion must keep the line's length. A null source or
// destination, a source stride shorter than the packed line, or a destination
// stride shorter than the converted line: 0xACA02. A depth other than 1, 8,
// 16, 24 or 48 converts nothing.
std::uint32_t AlignmentData(std::uint8_t* source, std::uint32_t width, std::uint32_t lineCount,
                            std::uint32_t bitsPerPixel, std::uint32_t sourceBytesPerLine, std::uint8_t* destination,
                            std::uint32_t destinationBytesPerLine, std::uint8_t inPlace, std::uint8_t toColour,
                            std::uint8_t to8Bits, std::uint8_t swap, std::uint8_t toGrey, std::uint8_t invert);

// The stored layout of a raw page's lines: the flags for its depth and line
// target (the format whose layout the stored lines take: 4320, 4321, 4322,
// 4323, 4330, or 4325, 4326 and 4329 for the engine page) and the bytes of one
// stored line.
struct StoredLines {
    LineFlags flags;
    std::uint64_t sourceBytes = 0;  // the packed raw line
    std::uint64_t targetBytes = 0;  // the stored line
};
// 0, or 0xACA03 for a depth other than 1, 8, 16, 24 and 48 bits per pixel.
std::uint32_t ChooseStoredLines(std::uint32_t bitsPerPixel, std::uint32_t lineTarget, std::uint32_t width,
                                StoredLines* out);

}  // namespace quenby
