// Streaming row decoders for JPEG, TIFF and PNG. The format is told from the
// file's bytes, never from its name or a caller's format code. Rows come in the
// layer's row layout (imaging/rows.h), top to bottom, a few at a time; a whole
// image is built only by DecodeImage.
//
//   imaging::Decoder decoder;
//   if (!decoder.Open(path)) return decoder.error();
//   const auto& p = decoder.properties();
//   std::vector<std::uint8_t> row(imaging::RowBytes(p.width, p.rows));
//   for (std::uint32_t y = 0; y < p.height; ++y)
//       if (!decoder.ReadRows(row.data(), 1)) return decoder.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "imaging/imaging.h"

namespace imaging {

struct DecodeOptions {
    // Flatten an alpha sample over white (the rows then carry none). With false
    // the rows keep alpha as the file has it (ImageProperties::rows says so).
    bool flattenAlpha = true;
    // TIFF only: a first extra sample of unspecified meaning counts as straight
    // alpha (else it is dropped and the rows carry the colour samples alone).
    bool unspecifiedExtraIsAlpha = false;
    // JPEG only: decode at 1/1, 1/2, 1/4 or 1/8 of the size through DCT scaling
    // (other values are refused). Width and height are then the scaled ones.
    std::uint32_t scaleDenominator = 1;
    // TIFF only: which image (directory) to read.
    std::uint32_t imageIndex = 0;
    // The byte budget for the codec's working memory and whole-image buffers;
    // 0: the process's ByteBudget().
    std::uint64_t byteBudget = 0;
};

// Most progressive JPEG scans accepted; more make a file whose decoding costs
// far more than its size promises.
inline constexpr std::uint32_t kMaxJpegScans = 100;

class Decoder {
  public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Opens a file and reads its header. False with error() set when the file is
    // missing, of no known format, malformed, unsupported or over the budget.
    bool Open(const std::filesystem::path& path, const DecodeOptions& options = {});
    // The same over bytes in memory, which must outlive the decoder.
    bool OpenMemory(const std::uint8_t* data, std::size_t size, const DecodeOptions& options = {});
    // Closes the file; the decoder may be opened again.
    void Close();

    const ImageProperties& properties() const;
    // Bytes of one delivered row.
    std::uint64_t rowBytes() const;
    std::uint32_t rowsRead() const;

    // Reads the next count rows into destination, rows stride bytes apart (0:
    // rowBytes()). Rows past the height: Argument. A decoding failure (a
    // truncated or corrupt file) sets error() and leaves the decoder unusable.
    bool ReadRows(std::uint8_t* destination, std::uint32_t count, std::size_t stride = 0);

    Error error() const;
    // A short text of what went wrong, for logs and test messages.
    const std::string& message() const;

    struct Impl;

  private:
    bool Fail(Error error, std::string message);
    std::unique_ptr<Impl> impl_;
    ImageProperties properties_;
    std::uint64_t rowBytes_ = 0;
    std::uint32_t rowsRead_ = 0;
    Error error_ = Error::None;
    std::string message_;
};

// Reads only the properties of a file (image options.imageIndex).
Error ReadProperties(const std::filesystem::path& path, ImageProperties* properties, const DecodeOptions& options = {});

// Decodes a whole image into memory within the budget (TooLarge above it).
Error DecodeImage(const std::filesystem::path& path, Image* image, const DecodeOptions& options = {},
                  ImageProperties* properties = nullptr);

}  // namespace imaging
