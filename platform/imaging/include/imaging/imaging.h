// The imaging layer: the only door of the system to the codec libraries
// (libjpeg-turbo, libtiff, libpng, zlib, Little CMS). This header holds what the
// decoders, encoders and operations share: formats told by content, error
// kinds, the byte budget for whole-image buffers, image properties and the
// whole image in memory.
//
// Everything read from a file is untrusted: sizes are computed in 64 bits and
// checked before anything is allocated, and nothing is printed to stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/rows.h"

namespace imaging {

// ---- Formats ---------------------------------------------------------------------------
enum class Format { Unknown, Jpeg, Tiff, Png };

// The format of a file's first bytes: FF D8 FF is JPEG; "II*\0", "MM\0*" and
// BigTIFF ("II+\0", "MM\0+") are TIFF; 89 "PNG" CR LF 1A LF is PNG.
Format DetectFormat(const std::uint8_t* bytes, std::size_t size);
// Reads the first bytes of path; Unknown when it cannot be read.
Format DetectFileFormat(const std::filesystem::path& path);
const char* FormatName(Format format);

// ---- Errors ---------------------------------------------------------------------------
enum class Error {
    None = 0,
    NotFound,       // the file does not exist or cannot be opened
    UnknownFormat,  // the bytes are no JPEG, TIFF or PNG
    Corrupt,        // the file is malformed or truncated
    Unsupported,    // a valid file of a kind this layer does not read, or a layout it does not write
    TooLarge,       // a size above the byte budget or the format's limits
    Io,             // a write failed (disk full, folder gone) or a row provider gave nothing
    Argument,       // the caller's values make no image (zero size, a bad layout, rows out of turn)
    NoMemory,       // an allocation within the budget failed
};
const char* ErrorName(Error error);

// ---- Byte budget ------------------------------------------------------------------------
// The most bytes one whole-image buffer (or a codec's working memory) may take.
// The process default is 2 GiB; tests make it small.
inline constexpr std::uint64_t kDefaultByteBudget = std::uint64_t{2} << 30;
std::uint64_t ByteBudget();
void SetByteBudget(std::uint64_t bytes);

// Sets the budget for its lifetime and restores the earlier one.
class ScopedByteBudget {
  public:
    explicit ScopedByteBudget(std::uint64_t bytes) : saved_(ByteBudget()) { SetByteBudget(bytes); }
    ~ScopedByteBudget() { SetByteBudget(saved_); }
    ScopedByteBudget(const ScopedByteBudget&) = delete;
    ScopedByteBudget& operator=(const ScopedByteBudget&) = delete;

  private:
    std::uint64_t saved_;
};

// rows x rowBytes without wrapping; false when it wraps or exceeds budget
// (ByteBudget() when budget is 0).
bool FitsBudget(std::uint64_t rows, std::uint64_t rowBytes, std::uint64_t budget = 0, std::uint64_t* total = nullptr);

// ---- Resolution and properties ---------------------------------------------------------
struct Resolution {
    bool known = false;  // false when the file has none (callers use 300 dpi)
    double x = 0;        // dots per inch
    double y = 0;
};

// What a decoder tells of one image of a file.
struct ImageProperties {
    Format format = Format::Unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The layout of the rows the decoder delivers (after palette expansion, CMYK
    // to RGB and, unless the caller keeps it, alpha flattened over white).
    RowLayout rows;
    bool hasAlpha = false;                // the file's image has an alpha sample
    bool grey = true;                     // one colour sample (rows.colourSamples == 1)
    bool fromCmyk = false;                // stored as CMYK, delivered as R, G, B
    std::uint32_t fileBitsPerSample = 0;  // as stored (2 and 4 are delivered as 8)
    Resolution resolution;
    std::uint32_t orientation = 1;  // 1 to 8 as in TIFF and Exif; 1 when the file has none
    std::vector<std::uint8_t> icc;  // the embedded profile when it is valid for the image, else empty
    std::uint32_t imageCount = 1;   // images in the file (TIFF directories)
};

// ---- Whole images ---------------------------------------------------------------------------
// An image in memory in the row layout, built only where a whole image is needed
// (turning, the engine image, thumbnails).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    RowLayout layout;
    std::uint64_t rowBytes = 0;
    std::vector<std::uint8_t> pixels;
    Resolution resolution;
    std::vector<std::uint8_t> icc;

    std::uint8_t* Row(std::uint32_t y) { return pixels.data() + rowBytes * y; }
    const std::uint8_t* Row(std::uint32_t y) const { return pixels.data() + rowBytes * y; }
};

// Sizes image for width x height of layout within the budget (0: ByteBudget()).
// The pixels are zero. TooLarge above the budget, NoMemory when allocation fails,
// Argument for a zero size or an invalid layout.
Error AllocateImage(Image* image, std::uint32_t width, std::uint32_t height, const RowLayout& layout,
                    std::uint64_t budget = 0);

}  // namespace imaging
