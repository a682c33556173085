// The page operations of the converter, on an 8-bit page in memory (grey or
// R, G, B).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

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
// To the new resolution: area averaging down, bilinear up. False over the budget.
bool resample(Page& page, double from, double to, std::uint64_t budget);
// A 3 x 3 box blur blended in with `strength` (0..1).
void smooth(Page& page, double strength);
// Stretches the tones so that the paper (the bright end) becomes white.
void liftPaper(Page& page);
void addBrightness(Page& page, int brightness);
// More than 40 % of a reduced copy of the region lies in the mid-tones.
bool isPhoto(const Page& page, const Region& r);
// Regions of ink on white at least 1 square inch large, in reading order.
// With edgeCrop the page's outer margin (lid shadow) is not looked at.
std::vector<Region> findRegions(const Page& page, double dpi, bool edgeCrop);
Region largest(const std::vector<Region>& regions);
// Otsu's threshold of the region's luminance.
int otsuThreshold(const Page& page, const Region& r);
// Row y of the region in the layout of bps (imaging's row layout).
void convertRow(const Page& page, const Region& r, std::uint32_t y, int bps, int threshold, std::uint8_t* out);

}  // namespace kelvsdi
