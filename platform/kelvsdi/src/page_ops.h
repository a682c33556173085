// The page operations of the converter, on an 8-bit page in memory (grey or
// R, G, B).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "imaging/decoder.h"
#include "kelvsdi/photo.h"

namespace kelvsdi {

struct Page {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 1;  // 1 grey, 3 R, G, B
    std::vector<std::uint8_t> pixels;
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + static_cast<std::size_t>(width) * channels * y; }
    const std::uint8_t* row(std::uint32_t y) const {
        return pixels.data() + static_cast<std::size_t>(width) * channels * y;
    }
    std::uint8_t luma(std::uint32_t x, std::uint32_t y) const;
};

struct Region {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Region&) const = default;
};

// Reads a page (format by content) as 8 bits. The decoded size is checked
// against the budget before anything is decoded. 0, -1 (not an image) or -2
// (over the budget). *dpi is the page's resolution, 300 when it has none.
int loadPage(const std::filesystem::path& file, std::uint64_t budget, Page* page, double* dpi);
// Opens file for rows of 8 bits with the checks of loadPage: 0, -1 or -2.
// *channels: 1 grey or 3 R, G, B.
int openPage(const std::filesystem::path& file, std::uint64_t budget, imaging::Decoder& decoder, int* channels);
// One decoded row as 8 bits: 1 bit gives 0 or 255, 16 bits the high byte.
void toEightBit(const std::uint8_t* in, const imaging::ImageProperties& p, int channels, std::uint8_t* out);
// To the new resolution: area averaging down, bilinear up. False over the budget.
bool resample(Page& page, double from, double to, std::uint64_t budget);
// The size resample gives a page of width x height.
std::array<std::uint32_t, 2> resampledSize(std::uint32_t width, std::uint32_t height, double from, double to);
// Row y of a bilinear enlargement of source rows sourceWidth x sourceHeight to
// width x height: the two source rows it lies between.
struct BilinearRow {
    std::uint32_t above = 0, below = 0;
    double weight = 0;  // of the row below
};
BilinearRow bilinearRowOf(std::uint32_t y, std::uint32_t sourceHeight, std::uint32_t height);
void bilinearRow(const std::uint8_t* above, const std::uint8_t* below, double weight, std::uint32_t sourceWidth,
                 std::uint32_t width, int channels, std::uint8_t* out);
// A 3 x 3 box blur blended in with `strength` (0..1).
void smooth(Page& page, double strength);
// Unsharp mask of levels 1..5 (0 leaves the page), in place: each sample
// inside a margin of `half` (1 up to level 2, else 2) gains 0.2 x level of its
// difference from the mean of the (2 half + 1)^2 box around it; the margin
// stays. Leptonica's pixUnsharpMasking(pix, half, 0.2 x level) gives the same
// bytes, but holds seven more copies of the page to get them.
void unsharpMask(Page& page, int level);

// The same unsharp mask on rows as they pass, holding 2 half + 1 of them: a
// row comes out once the rows below it that it needs are in.
class UnsharpRows {
  public:
    UnsharpRows(std::uint32_t width, int channels, int level);
    // Takes the next row (copied); the next finished row, or nullptr while
    // none is. The row stays valid until the next call.
    const std::uint8_t* push(const std::uint8_t* row);
    // After the last push: the rows still held, one a call, then nullptr.
    const std::uint8_t* pop();

  private:
    const std::uint8_t* sharpened(std::uint32_t at);
    std::size_t stride_ = 0;
    int channels_ = 1;
    int half_ = 0;  // 0: rows pass as they are
    float fract_ = 0, norm_ = 0;
    std::vector<std::uint8_t> rows_, out_;
    std::vector<float> sums_;
    std::uint32_t taken_ = 0, given_ = 0;
};
// Stretches the tones so that the paper (the bright end) becomes white.
void liftPaper(Page& page);
void addBrightness(Page& page, int brightness);
void addBrightness(std::uint8_t* samples, std::size_t count, int brightness);
// More than 40 % of a reduced copy of the region lies in the mid-tones.
bool isPhoto(const Page& page, const Region& r);
// Regions of ink on white at least 1 square inch large, in reading order.
// With edgeCrop the page's outer margin (lid shadow) is not looked at.
std::vector<Region> findRegions(const Page& page, double dpi, bool edgeCrop);
Region largest(const std::vector<Region>& regions);
// Otsu's threshold of the region's luminance.
int otsuThreshold(const Page& page, const Region& r);
using LumaHistogram = std::array<std::uint64_t, 256>;
void addLuma(const std::uint8_t* row, std::uint32_t width, int channels, LumaHistogram& histogram);
int otsuThreshold(const LumaHistogram& histogram);
// Row y of the region in the layout of bps (imaging's row layout).
void convertRow(const Page& page, const Region& r, std::uint32_t y, int bps, int threshold, std::uint8_t* out);
// The same for one row of width pixels of 8-bit samples.
void convertRow(const std::uint8_t* row, int channels, std::uint32_t width, int bps, int threshold, std::uint8_t* out);

// The paper lift's look at a whole page, on its rows as they pass: the level
// below which 95 % of a sample lies, and the tone table that makes it white.
using ToneTable = std::array<std::uint8_t, 256>;
class PaperSampler {
  public:
    PaperSampler(std::uint32_t width, std::uint32_t height, int channels);
    void add(std::uint32_t y, const std::uint8_t* row);
    // Nothing when the lift leaves the page as it is.
    std::optional<ToneTable> lift() const;

  private:
    std::uint32_t width_, step_;
    int channels_;
    LumaHistogram hist_{};
    std::uint64_t n_ = 0;
};

// The photo test of a whole page, on its rows as they pass, top to bottom:
// the samples isPhoto takes.
class PhotoSampler {
  public:
    PhotoSampler(std::uint32_t width, std::uint32_t height, int channels);
    void add(std::uint32_t y, const std::uint8_t* row);
    bool photo() const { return n_ > 0 && mid_ * 100 > n_ * 40; }

  private:
    std::uint32_t width_, step_;
    int channels_;
    std::uint64_t mid_ = 0, n_ = 0;
};

// The rows of a page as the whole-page road holds them after its resampling
// and brightness, made again on every run from the decoder's rows: a band of
// rows is held, never the page.
class PageRows {
  public:
    using Sink = std::function<bool(const std::uint8_t* row)>;
    PageRows();
    ~PageRows();
    // 0, -1 (not an image), -2 (over the budget) or -3 (the resampled page
    // over it). outputResolution 0: the page's own.
    int open(const std::filesystem::path& file, std::uint64_t budget, unsigned outputResolution);
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    int channels() const { return channels_; }
    double resolution() const { return resolution_; }
    // Every row in order to sink: 0, -1 when the file fails to decode, -3 when
    // the resampling fails, 1 when sink stopped. paper, when given, samples
    // the rows as resampled, before the lift and brightness.
    int run(const Sink& sink, PaperSampler* paper = nullptr) const;
    // The paper lift's table, the unsharp mask's level and the brightness,
    // applied to the resampled rows in this order; none at first.
    void setLift(std::optional<ToneTable> lift) { lift_ = lift; }
    void setSharpening(int level) { sharpening_ = level; }
    void setBrightness(int brightness) { brightness_ = brightness; }

  private:
    std::filesystem::path file_;
    std::uint64_t budget_ = 0;
    int brightness_ = 0;
    int sharpening_ = 0;
    std::uint32_t sourceWidth_ = 0, sourceHeight_ = 0, width_ = 0, height_ = 0;
    int channels_ = 1;
    double resolution_ = 0;
    bool resampled_ = false;
    std::optional<ToneTable> lift_;
};

}  // namespace kelvsdi
