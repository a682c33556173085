// Encoders for JPEG, TIFF and PNG that take rows in the layer's row layout,
// pushed by the caller or pulled from a row provider, and write them to an
// atomic destination: the file is written under a hidden temporary name in the
// target's folder and renamed over the target by Finish. A failed or abandoned
// encoder removes its file, so a file that exists is complete.
//
// What each format writes:
//  - JPEG: baseline, 8 bits, grey or R, G, B; 4:2:0 chroma below quality 90,
//    4:4:4 from 90; JFIF density in dots per inch; the ICC profile; the caller's
//    application segments behind the JFIF one.
//  - TIFF: uncompressed unless asked for LZW (or Group 4 for 1 bit), 1, 8 or 16 bits grey (Photometric 1: a set bit is
//    white) or 8 or 16 bits R, G, B (Photometric 2); resolution in inches;
//    Orientation 1; the ICC profile.
//  - PNG: the default zlib level; pHYs in dots per metre; iCCP.
// Rows in another layout are converted on the way: alpha is flattened over
// white, JPEG takes 8 bits (1 bit becomes 0 or 255, 16 bits their high byte), and
// grey can be expanded to R, G, B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace imaging {

// One JPEG application segment: marker 0xE0 to 0xEF and its payload (without
// the marker and length bytes; at most 65,533 bytes).
struct JpegSegment {
    std::uint8_t marker = 0xE1;
    std::vector<std::uint8_t> payload;
};

// TIFF compression: none (the default), LZW, or CCITT Group 4 (1 bit only).
enum class TiffCompression { None, Lzw, Group4 };

struct EncodeOptions {
    Format format = Format::Unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    RowLayout input;               // the layout of the rows the caller gives
    bool expandGreyToRgb = false;  // write grey rows as R, G, B
    // JPEG only: colour rows come as B, G, R (the order of engine images), and
    // the encoder reads them so, without a pass that swaps them.
    bool blueFirst = false;
    Resolution resolution;          // written when known (JPEG: whole dpi, 1 to 65,535)
    int jpegQuality = 99;           // 1 to 100
    std::vector<std::uint8_t> icc;  // written when it is a valid profile for the output's colour
    std::vector<JpegSegment> jpegSegments;
    TiffCompression tiffCompression = TiffCompression::None;
};

// The rows of an image pulled from the caller: copies up to count bytes of the
// image, as packed rows of the encoder's input layout, from byte position on
// into destination and returns how many it copied (0 ends the image early, which
// fails the encoding). The encoder asks row by row, at row-aligned positions.
using BytesAtPosition =
    std::function<std::size_t(std::uint64_t position, std::uint8_t* destination, std::size_t count)>;

// Turns a row fetch (row index into a buffer of rowBytes; false to stop) into a
// provider that serves any position and count through a one-row scratch buffer:
// a request that starts inside a row takes the rest of that row, whole rows go
// straight to the caller, and a request that ends inside a row takes its start.
BytesAtPosition RowAlignedProvider(std::uint64_t rowBytes, std::uint64_t rows,
                                   std::function<bool(std::uint64_t row, std::uint8_t* destination)> fetchRow);

class Encoder {
  public:
    Encoder();
    ~Encoder();  // abandons an unfinished file
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Checks the options and opens the destination. The target's folder must
    // exist (NotFound otherwise); nothing appears under the target's name yet.
    bool Open(const std::filesystem::path& target, const EncodeOptions& options);
    // Writes the next count rows, rows stride bytes apart (0: packed). More rows
    // than the height: Argument.
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride = 0);
    // Pulls every remaining row from provider.
    bool WriteFrom(const BytesAtPosition& provider);
    // Completes the file and renames it over the target. Fewer rows than the
    // height: Argument, and no file.
    bool Finish();
    // Removes the unfinished file.
    void Abandon();

    std::uint32_t rowsWritten() const;
    Error error() const;
    const std::string& message() const;

    struct Impl;

  private:
    bool Fail(Error error, std::string message);
    std::unique_ptr<Impl> impl_;
    Error error_ = Error::None;
    std::string message_;
};

// Encodes a whole image (its layout, resolution and profile) to target.
Error EncodeImage(const std::filesystem::path& target, const Image& image, EncodeOptions options);

// A stand-in for a full disk in tests: while a limit is set, every encoder
// opened afterwards can put at most `bytes` bytes into its file; a write past
// them fails as a write on a full volume does (ENOSPC), so the encoder fails
// with Io and leaves no file. An empty value lifts the limit. Process-wide.
void SetEncoderWriteLimitForTest(std::optional<std::uint64_t> bytes);

}  // namespace imaging
