// Operations on images: exact-size area-average scaling as rows stream by
// (JPEG through DCT scaling first), thumbnails, exact quarter turns of whole
// images and the upright turn by orientation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/decoder.h"
#include "imaging/imaging.h"

namespace imaging {

// ---- Turns ------------------------------------------------------------------------------
// Clockwise quarter turns that stand an image of this orientation upright:
// 3 gives 2 (180 degrees), 6 gives 1 (90), 8 gives 3 (270). The mirrored
// orientations 2, 4, 5 and 7, and every other value, give 0: they are not turned.
int UprightQuarterTurns(std::uint32_t orientation);

// Turns a whole image by quarterTurns x 90 degrees clockwise (any integer; taken
// modulo 4) into *out, keeping layout, resolution (exchanged for odd turns) and
// profile. The turned copy is charged to the budget (0: ByteBudget()).
Error TurnQuarters(const Image& source, int quarterTurns, Image* out, std::uint64_t budget = 0);
// Writes rows [firstRow, firstRow + count) of the image as it would be turned
// by quarterTurns x 90 degrees clockwise, into destination (rows stride bytes
// apart; 0: packed), without making the turned copy: a turned page streams to
// an encoder band by band while only the source is held. Every layout, 1 bit
// included. Argument for rows past the turned image's height.
Error CopyTurnedRows(const Image& source, int quarterTurns, std::uint32_t firstRow, std::uint32_t count,
                     std::uint8_t* destination, std::size_t stride = 0);
// Turns *image upright by its orientation (in place when no turn is needed).
Error TurnUpright(Image* image, std::uint32_t orientation, std::uint64_t budget = 0);

// ---- Scaling ---------------------------------------------------------------------------
// Fits width x height into a square of longestSide, keeping the aspect ratio
// (truncating), never enlarging; each side at least 1.
void FitLongestSide(std::uint32_t width, std::uint32_t height, std::uint32_t longestSide, std::uint32_t* outWidth,
                    std::uint32_t* outHeight);

// Scales rows to exactly target width x height: each target pixel is the
// average of the source area it covers (weights by exact overlap, rounded to
// nearest), in integer arithmetic. Rows are pushed one at a time; finished target
// rows go to the sink as they complete. 1-bit input is averaged as 0 and 255
// (the output is 8-bit grey); 8 and 16 bits keep their depth. Alpha must be
// flattened first.
class AreaScaler {
  public:
    // A target row, in OutputLayout(); false from the sink stops the scaling.
    using RowSink = std::function<bool(const std::uint8_t* row)>;

    AreaScaler(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
               std::uint32_t targetHeight, const RowLayout& input);
    ~AreaScaler();
    AreaScaler(const AreaScaler&) = delete;
    AreaScaler& operator=(const AreaScaler&) = delete;

    // Argument for a zero size, alpha or an invalid layout; TooLarge when the
    // sums could overflow (sides whose product passes 2^48) or rows pass the budget.
    Error status() const;
    const RowLayout& OutputLayout() const;
    // Pushes the next source row; false when the sink stopped or rows run past the height.
    bool PushRow(const std::uint8_t* row, const RowSink& sink);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes path scaled to exactly width x height, upright as stored (no turn):
// JPEG through the largest DCT scale that keeps both sides at or above the
// target, then area averaging. Rows go to sink in *layout.
Error DecodeScaled(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                   const AreaScaler::RowSink& sink, RowLayout* layout, const DecodeOptions& options = {},
                   ImageProperties* properties = nullptr);

// A thumbnail gathered from rows on their way to an encoder, so that a page is
// not decoded again for it: the image fitted into longestSide (FitLongestSide).
// Rows and columns are taken at a step that keeps at least three times the
// thumbnail's size, and area averaged from there; the cost is a small part of
// the encoding's. Layouts as AreaScaler takes them (1-bit rows give 8-bit grey).
class ThumbnailRows {
  public:
    ThumbnailRows(std::uint32_t width, std::uint32_t height, const RowLayout& layout, std::uint32_t longestSide);
    ~ThumbnailRows();
    ThumbnailRows(const ThumbnailRows&) = delete;
    ThumbnailRows& operator=(const ThumbnailRows&) = delete;

    Error status() const;
    // The next source row, top to bottom.
    void PushRow(const std::uint8_t* row);
    // The thumbnail once every row has come (Argument before).
    Error Finish(Image* out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A thumbnail: the image fitted into longestSide (FitLongestSide) and turned
// upright by its orientation; 8 or 16 bits, grey or R, G, B, with the source's
// resolution and profile.
Error MakeThumbnail(const std::filesystem::path& path, std::uint32_t longestSide, Image* out,
                    ImageProperties* properties = nullptr);

}  // namespace imaging
