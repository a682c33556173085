/*
 * Decodes an image file to 8-bit rows of one or three channels, changes their size, tone and
 * sharpness, finds regions and thresholds on them, and packs them for output. Work takes one of
 * two paths. loadPage fills a Page, which the page functions then rewrite in place; PageRows
 * remembers a file in open, and run decodes it afresh and hands finished rows to a sink while
 * holding only a few. Both paths share openPage, toEightBit, the bilinear helpers and UnsharpRows.
 * Their integer results are 0 for success and negative for failure, with 1 from run when the sink
 * stops it.
 */
#include "page_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "imaging/decoder.h"
#include "imaging/operations.h"

namespace kelvsdi {

std::uint8_t Page::luma(std::uint32_t x, std::uint32_t y) const {
    return lumaOf(row(y) + static_cast<std::size_t>(x) * channels, channels);
}

// Returns -1 for a file that cannot be read or has no pixels, and -2 for one whose 8-bit page
// would exceed the budget. Exactly three colour samples give 3 channels; anything else gives 1.
// The size is checked before the decoder is opened, and the decoder gets the same budget, its own
// TooLarge also becoming -2.
int openPage(const std::filesystem::path& file, std::uint64_t budget, imaging::Decoder& decoder, int* channels) {
    imaging::ImageProperties props;
    if (imaging::ReadProperties(file, &props) != imaging::Error::None) return -1;
    *channels = props.rows.colourSamples == 3 ? 3 : 1;
    const std::uint64_t bytes = std::uint64_t{props.width} * props.height * static_cast<std::uint64_t>(*channels);
    if (bytes == 0) return -1;
    if (bytes > budget) return -2;
    imaging::DecodeOptions options;
    options.byteBudget = budget;
    if (!decoder.Open(file, options)) return decoder.error() == imaging::Error::TooLarge ? -2 : -1;
    return 0;
}

// One-bit rows are read from the top bit down: pixel 10 is bit 0x20 of byte 1, and a set bit
// becomes 255. For 16 bits the second byte of each pair is kept, the high one in little-endian
// order. Any other depth is copied as it stands.
void toEightBit(const std::uint8_t* in, const imaging::ImageProperties& p, int channels, std::uint8_t* out) {
    const std::size_t samples = static_cast<std::size_t>(p.width) * channels;
    if (p.rows.bitsPerSample == 1) {
        for (std::uint32_t x = 0; x < p.width; ++x) out[x] = (in[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
    } else if (p.rows.bitsPerSample == 16) {
        for (std::size_t i = 0; i < samples; ++i) out[i] = in[2 * i + 1];
    } else {
        std::memcpy(out, in, samples);
    }
}

// The page and dpi are usable only after a 0: a row that fails to read returns -1 with the page
// partly filled and dpi not set.
int loadPage(const std::filesystem::path& file, std::uint64_t budget, Page* page, double* dpi) {
    imaging::Decoder decoder;
    int channels = 1;
    if (const int e = openPage(file, budget, decoder, &channels); e != 0) return e;
    const auto& p = decoder.properties();
    page->width = p.width;
    page->height = p.height;
    page->channels = channels;
    page->pixels.assign(static_cast<std::size_t>(p.width) * p.height * channels, 0);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(decoder.rowBytes()));
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (!decoder.ReadRows(in.data(), 1)) return -1;
        toEightBit(in.data(), p, channels, page->row(y));
    }
    *dpi = p.resolution.known && p.resolution.x > 0 ? p.resolution.x : 300;
    return 0;
}

// A width of 2550 going from 300 to 200 dpi gives 1700. The floor of 1 keeps a thin page from
// vanishing. The caller must rule out a from of 0, since it divides.
std::array<std::uint32_t, 2> resampledSize(std::uint32_t width, std::uint32_t height, double from, double to) {
    return {static_cast<std::uint32_t>(std::max<long>(1, std::lround(width * to / from))),
            static_cast<std::uint32_t>(std::max<long>(1, std::lround(height * to / from)))};
}

// Finds the two source rows an output row lies between, and the weight of the lower one. With 2
// source rows made into 4, row 1 falls at 1.5 * 0.5 - 0.5 = 0.25, so it blends rows 0 and 1 with
// weight 0.25; row 3 would fall at 1.25 and is clamped to 1, so both rows are row 1 and the weight
// is 0.
BilinearRow bilinearRowOf(std::uint32_t y, std::uint32_t sourceHeight, std::uint32_t height) {
    // Pixel centres aligned.
    const double sy = static_cast<double>(sourceHeight) / height;
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, sourceHeight - 1.0);
    const auto y0 = static_cast<std::uint32_t>(fy);
    return {y0, std::min(y0 + 1, sourceHeight - 1), fy - y0};
}

// Blends along the row first, then between the rows. With 100 and 200 above, 50 and 50 below, tx
// 0.25 and ty 0.5, the upper blend is 125 and the result 87.5, stored as 88. Above and below may
// be the same row.
void bilinearRow(const std::uint8_t* above, const std::uint8_t* below, double ty, std::uint32_t sourceWidth,
                 std::uint32_t width, int channels, std::uint8_t* out) {
    const double sx = static_cast<double>(sourceWidth) / width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, sourceWidth - 1.0);
        const auto x0 = static_cast<std::uint32_t>(fx);
        const std::uint32_t x1 = std::min(x0 + 1, sourceWidth - 1);
        const double tx = fx - x0;
        for (int c = 0; c < channels; ++c) {
            const double a = above[x0 * channels + c], b = above[x1 * channels + c];
            const double d = below[x0 * channels + c], e = below[x1 * channels + c];
            const double v = (a * (1 - tx) + b * tx) * (1 - ty) + (d * (1 - tx) + e * tx) * ty;
            out[x * channels + c] = static_cast<std::uint8_t>(std::lround(v));
        }
    }
}

// The new page is built apart and moved in at the end, so a false return leaves the caller's page
// as it was.
bool resample(Page& page, double from, double to, std::uint64_t budget) {
    if (from <= 0 || to <= 0) return false;
    const auto [w, h] = resampledSize(page.width, page.height, from, to);
    const std::uint64_t bytes = std::uint64_t{w} * h * static_cast<std::uint64_t>(page.channels);
    if (bytes > budget) return false;
    Page out;
    out.width = w;
    out.height = h;
    out.channels = page.channels;
    out.pixels.resize(static_cast<std::size_t>(bytes));
    const std::size_t stride = static_cast<std::size_t>(w) * page.channels;
    // Area averaging serves only when neither side grows; PageRows::run chooses by the same test.
    if (w <= page.width && h <= page.height) {
        imaging::AreaScaler scaler(page.width, page.height, w, h,
                                   imaging::RowLayout{8, static_cast<std::uint32_t>(page.channels), false, false});
        if (scaler.status() != imaging::Error::None) return false;
        std::uint32_t done = 0;
        for (std::uint32_t y = 0; y < page.height; ++y) {
            scaler.PushRow(page.row(y), [&](const std::uint8_t* row) {
                std::memcpy(out.row(done++), row, stride);
                return true;
            });
        }
        // A shorter count would leave rows of zeros at the bottom of the new page.
        if (done != h) return false;
    } else {
        for (std::uint32_t y = 0; y < h; ++y) {
            const BilinearRow b = bilinearRowOf(y, page.height, h);
            bilinearRow(page.row(b.above), page.row(b.below), b.weight, page.width, w, page.channels, out.row(y));
        }
    }
    page = std::move(out);
    return true;
}

// Moves each sample towards the mean of a 3 by 3 box: strength 0 keeps the sample, 1 takes the
// mean. At the left and right sides the edge column is counted again in place of the missing one.
void smooth(Page& page, double strength) {
    if (page.width < 3 || page.height < 3) return;
    const std::size_t stride = static_cast<std::size_t>(page.width) * page.channels;
    const int ch = page.channels;
    // Strength in 256ths keeps the loop in integers: 0.5 becomes 128.
    const int k = static_cast<int>(std::lround(strength * 256));
    // The original rows above and at y, kept while y is rewritten.
    std::vector<std::uint8_t> above(page.row(0), page.row(0) + stride), here(stride);
    for (std::uint32_t y = 0; y < page.height; ++y) {
        std::memcpy(here.data(), page.row(y), stride);
        const std::uint8_t* below = page.row(std::min(y + 1, page.height - 1));
        std::uint8_t* out = page.row(y);
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const std::uint32_t xl = x == 0 ? 0 : x - 1, xr = std::min(x + 1, page.width - 1);
            for (int c = 0; c < ch; ++c) {
                int sum = 0;
                const std::array<const std::uint8_t*, 3> rows{above.data(), here.data(), below};
                for (const std::uint8_t* r : rows) {
                    sum += r[xl * ch + c] + r[x * ch + c] + r[xr * ch + c];
                }
                const int v = here[x * ch + c];
                // With v 100, sum 1170 and k 128, the mean is 130 and the result 100 + (30 * 128
                // >> 8) = 115. The shift rounds downwards, so a mean of 97 gives 100 - 2 = 98.
                out[x * ch + c] = static_cast<std::uint8_t>(v + (((sum + 4) / 9 - v) * k >> 8));
            }
        }
        // Row y as it was becomes the row above for y + 1; the other buffer is refilled at the top
        // of the loop.
        std::swap(above, here);
    }
}

void unsharpMask(Page& page, int level) {
    if (level <= 0) return;
    UnsharpRows rows(page.width, page.channels, level);
    const std::size_t stride = static_cast<std::size_t>(page.width) * page.channels;
    std::uint32_t out = 0;
    // The sharpener keeps its own copies of the rows it still needs.
    for (std::uint32_t y = 0; y < page.height; ++y) {
        // Rows come back no sooner than they go in, so out never passes y and no row is
        // overwritten before it is pushed. When the sharpener passes rows through, the source and
        // the target are the same memory, hence memmove.
        if (const std::uint8_t* row = rows.push(page.row(y))) std::memmove(page.row(out++), row, stride);
    }
    while (const std::uint8_t* row = rows.pop()) std::memmove(page.row(out++), row, stride);
}

// Levels 1 and 2 use a 3 by 3 box, 3 to 5 a 5 by 5 one, and higher levels count as 5. The weight
// of the mask grows by 0.2 a level, reaching 1.0 at 5. rows_ and sums_ are rings with one slot for
// each row of the box, so memory depends on the width alone.
UnsharpRows::UnsharpRows(std::uint32_t width, int channels, int level)
    : stride_(static_cast<std::size_t>(width) * channels), channels_(channels) {
    level = std::min(level, 5);
    const int half = level >= 3 ? 2 : 1;
    // A page narrower than the box has no inside: it passes as it is.
    if (level <= 0 || width < static_cast<std::uint32_t>(2 * half + 1)) return;
    half_ = half;
    // Single precision, rounded as Leptonica rounds, so that pages keep the
    // bytes they had when Leptonica sharpened them.
    fract_ = 0.2f * static_cast<float>(level);
    norm_ = static_cast<float>(half == 1 ? 1.0 / 9.0 : 1.0 / 25.0);
    const auto span = static_cast<std::size_t>(2 * half + 1);
    rows_.resize(stride_ * span);
    sums_.resize(stride_ * span);
    out_.resize(stride_);
}

// Takes the next row and returns the next finished one, or null while that one still waits for
// rows below it. Use the result before the next push, which may overwrite the buffer it points
// into. After the last push, call pop until it returns null to get the rest.
const std::uint8_t* UnsharpRows::push(const std::uint8_t* row) {
    if (half_ == 0) {
        ++taken_;
        ++given_;
        return row;
    }
    const auto span = static_cast<std::uint32_t>(2 * half_ + 1);
    // Row number modulo span: with a 3-row box, row 3 replaces row 0, which no later box needs.
    const std::size_t slot = stride_ * (taken_ % span);
    std::memcpy(rows_.data() + slot, row, stride_);
    // The horizontal box sums of the row, inside the margin.
    const std::size_t first = static_cast<std::size_t>(half_) * channels_, end = stride_ - first;
    float* sum = sums_.data() + slot;
    for (std::size_t i = first; i < end; ++i) {
        int s = 0;
        for (int k = -half_; k <= half_; ++k) s += row[static_cast<std::ptrdiff_t>(i) + k * channels_];
        sum[i] = static_cast<float>(s);
    }
    ++taken_;
    // The top margin goes out as it is; a row inside once the rows below it are in.
    if (given_ < static_cast<std::uint32_t>(half_)) return rows_.data() + stride_ * (given_++ % span);
    // With half_ 1, the first push gives row 0, the second gives null, and the third gives row 1
    // sharpened, since 1 + 1 < 3. From then on the output stays one row behind the input; with
    // half_ 2 it stays two behind.
    if (given_ + static_cast<std::uint32_t>(half_) < taken_) return sharpened(given_++);
    return nullptr;
}

// Must run when row at + half_ is the newest one taken: the ring then holds exactly the rows of
// the box, so adding up all slots gives the box sum whatever their order. The left and right
// margins keep the values of the input row.
const std::uint8_t* UnsharpRows::sharpened(std::uint32_t at) {
    const auto span = static_cast<std::uint32_t>(2 * half_ + 1);
    const std::uint8_t* in = rows_.data() + stride_ * (at % span);
    const std::size_t first = static_cast<std::size_t>(half_) * channels_, end = stride_ - first;
    std::memcpy(out_.data(), in, stride_);
    for (std::size_t i = first; i < end; ++i) {
        float box = 0;
        for (std::uint32_t r = 0; r < span; ++r) box += sums_[stride_ * r + i];
        const float low = norm_ * box;
        const auto v = static_cast<float>(in[i]);
        // At level 5, a sample of 100 over a box mean of 90 becomes 100 + 1.0 * 10 = 110; at level
        // 1 it becomes 102.
        const float sharp = v + fract_ * (v - low);
        const int rounded = static_cast<int>(static_cast<double>(sharp) + 0.5);
        out_[i] = static_cast<std::uint8_t>(std::clamp(rounded, 0, 255));
    }
    return out_.data();
}

// Called after the last push, until it returns null. When rows pass straight through, push has
// already given each one back, so nothing is left here.
const std::uint8_t* UnsharpRows::pop() {
    // The bottom margin (and a page shorter than the box) goes out as it is.
    if (half_ == 0 || given_ >= taken_) return nullptr;
    const auto span = static_cast<std::uint32_t>(2 * half_ + 1);
    return rows_.data() + stride_ * (given_++ % span);
}

// The step puts about 200 samples along the shorter side: a 2480 by 3508 page is sampled at every
// 12th pixel of every 12th row.
PaperSampler::PaperSampler(std::uint32_t width, std::uint32_t height, int channels)
    : width_(width), step_(std::max<std::uint32_t>(1, std::min(width, height) / 200)), channels_(channels) {}

// y has to be the row's number on the page, because it decides which rows are sampled.
void PaperSampler::add(std::uint32_t y, const std::uint8_t* row) {
    if (y % step_ != 0) return;
    for (std::uint32_t x = 0; x < width_; x += step_) {
        ++hist_[lumaOf(row + static_cast<std::size_t>(x) * channels_, channels_)];
        ++n_;
    }
}

// Returns a table that stretches the paper level to 255, or nothing when there is no sample or no
// lift to make.
std::optional<ToneTable> PaperSampler::lift() const {
    if (n_ == 0) return std::nullopt;
    // The paper: the level below which 95 % of the samples lie.
    std::uint64_t seen = 0;
    int paper = 255;
    for (int v = 0; v < 256; ++v) {
        seen += hist_[v];
        if (seen * 100 >= n_ * 95) {
            paper = v;
            break;
        }
    }
    // Below 128 the page is too dark for this level to be taken as paper; at 255 it is white
    // already and the table would change nothing.
    if (paper < 128 || paper >= 255) return std::nullopt;
    ToneTable lut{};
    // With paper at 230, a sample of 115 becomes 115 * 255 / 230 = 127, and 230 and above become
    // 255. Black stays 0.
    for (int v = 0; v < 256; ++v) lut[v] = static_cast<std::uint8_t>(std::min(255, v * 255 / paper));
    return lut;
}

// The table is built from luma but applied to each channel sample on its own.
void liftPaper(Page& page) {
    PaperSampler sampler(page.width, page.height, page.channels);
    for (std::uint32_t y = 0; y < page.height; ++y) sampler.add(y, page.row(y));
    const std::optional<ToneTable> lut = sampler.lift();
    if (!lut) return;
    for (auto& p : page.pixels) p = (*lut)[p];
}

void addBrightness(Page& page, int brightness) { addBrightness(page.pixels.data(), page.pixels.size(), brightness); }

// The division drops the remainder towards zero: 20 adds 2, -20 takes away 2, and anything from -7
// to 7 leaves the samples alone.
void addBrightness(std::uint8_t* samples, std::size_t count, int brightness) {
    const int add = brightness / 8;
    if (add == 0) return;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::uint8_t>(std::clamp(samples[i] + add, 0, 255));
}

bool isPhoto(const Page& page, const Region& r) {
    return isPhotoArea(page.pixels.data(), page.width, page.channels, r.x, r.y, r.w, r.h);
}

// Marks inked cells, joins touching ones into bounding boxes, drops the small boxes and returns
// the others in reading order. The result is empty when no box is large enough.
std::vector<Region> findRegions(const Page& page, double dpi, bool edgeCrop) {
    // A mask of cells of about 1/20 in: a cell is ink when its mean is below 235.
    const auto cell = static_cast<std::uint32_t>(std::max(1.0, std::round(dpi / 20)));
    const std::uint32_t cw = (page.width + cell - 1) / cell, chh = (page.height + cell - 1) / cell;
    std::vector<std::uint8_t> ink(static_cast<std::size_t>(cw) * chh, 0);
    // An edge crop ignores the two outermost cells on each side, so dark scan borders there do not
    // become regions. At 300 dpi a cell is 15 pixels, which makes 30 pixels a side.
    const std::uint32_t margin = edgeCrop ? 2 : 0;
    // The margin is added on the left rather than subtracted from chh, which is unsigned and would
    // wrap on a page of fewer than two cells.
    for (std::uint32_t cy = margin; cy + margin < chh; ++cy) {
        for (std::uint32_t cx = margin; cx + margin < cw; ++cx) {
            std::uint64_t sum = 0, n = 0;
            // Every second pixel each way is enough for the mean: a full cell of 15 by 15 takes 64
            // samples.
            for (std::uint32_t y = cy * cell; y < std::min((cy + 1) * cell, page.height); y += 2) {
                for (std::uint32_t x = cx * cell; x < std::min((cx + 1) * cell, page.width); x += 2) {
                    sum += page.luma(x, y);
                    ++n;
                }
            }
            ink[static_cast<std::size_t>(cy) * cw + cx] = n > 0 && sum < 235 * n ? 1 : 0;
        }
    }
    // Components over 8 neighbours, each a bounding box.
    std::vector<std::uint8_t> seen(ink.size(), 0);
    std::vector<Region> found;
    std::vector<std::uint32_t> stack;
    for (std::uint32_t i = 0; i < ink.size(); ++i) {
        if (!ink[i] || seen[i]) continue;
        std::uint32_t x0 = i % cw, x1 = x0, y0 = i / cw, y1 = y0;
        stack.assign(1, i);
        // Cells are marked when pushed, not when popped, so none enters the stack twice.
        seen[i] = 1;
        while (!stack.empty()) {
            const std::uint32_t j = stack.back();
            stack.pop_back();
            const std::uint32_t x = j % cw, y = j / cw;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const long nx = static_cast<long>(x) + dx, ny = static_cast<long>(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= static_cast<long>(cw) || ny >= static_cast<long>(chh)) continue;
                    const std::uint32_t k = static_cast<std::uint32_t>(ny) * cw + static_cast<std::uint32_t>(nx);
                    if (ink[k] && !seen[k]) {
                        seen[k] = 1;
                        stack.push_back(k);
                    }
                }
            }
        }
        // Cell boxes become pixels here. The last cell of a row or column may reach past the page,
        // so the far edges are cut to it.
        Region r{x0 * cell, y0 * cell, std::min((x1 + 1) * cell, page.width) - x0 * cell,
                 std::min((y1 + 1) * cell, page.height) - y0 * cell};
        // A box must cover at least one square inch, 90000 pixels at 300 dpi; its area counts, not
        // the ink in it.
        if (static_cast<double>(r.w) * r.h >= dpi * dpi) found.push_back(r);
    }
    // Reading order: bands of regions that overlap vertically, top to bottom,
    // each left to right.
    std::sort(found.begin(), found.end(), [](const Region& a, const Region& b) { return a.y < b.y; });
    std::vector<Region> ordered;
    std::size_t i = 0;
    while (i < found.size()) {
        // The band grows as regions join it. Regions spanning 0 to 100, 80 to 150 and 140 to 200
        // form one band, though the first and last do not overlap. The sort by y lets the scan
        // stop at the first region that starts at or below bottom.
        std::uint32_t bottom = found[i].y + found[i].h;
        std::size_t j = i + 1;
        while (j < found.size() && found[j].y < bottom) {
            bottom = std::max(bottom, found[j].y + found[j].h);
            ++j;
        }
        std::sort(found.begin() + static_cast<long>(i), found.begin() + static_cast<long>(j),
                  [](const Region& a, const Region& b) { return a.x < b.x; });
        ordered.insert(ordered.end(), found.begin() + static_cast<long>(i), found.begin() + static_cast<long>(j));
        i = j;
    }
    return ordered;
}

// The list must not be empty, as max_element would then return the end, which cannot be
// dereferenced. Of equal areas the first is taken.
Region largest(const std::vector<Region>& regions) {
    return *std::max_element(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return std::uint64_t{a.w} * a.h < std::uint64_t{b.w} * b.h;
    });
}

int otsuThreshold(const Page& page, const Region& r) {
    LumaHistogram hist{};
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
        addLuma(page.row(y) + static_cast<std::size_t>(r.x) * page.channels, r.w, page.channels, hist);
    }
    return otsuThreshold(hist);
}

void addLuma(const std::uint8_t* row, std::uint32_t width, int channels, LumaHistogram& histogram) {
    for (std::uint32_t x = 0; x < width; ++x)
        ++histogram[lumaOf(row + static_cast<std::size_t>(x) * channels, channels)];
}

// Tries each level as the last one of the dark class and keeps the split with the greatest
// variance between the two classes. The result belongs to the dark side, which matches convertRow,
// where only luma above the threshold sets a bit.
int otsuThreshold(const LumaHistogram& hist) {
    std::uint64_t total = 0;
    for (const std::uint64_t n : hist) total += n;
    double sum = 0;
    for (int v = 0; v < 256; ++v) sum += static_cast<double>(v) * hist[v];
    double sumB = 0, best = -1;
    std::uint64_t wB = 0;
    int threshold = 128;
    for (int t = 0; t < 256; ++t) {
        wB += hist[t];
        if (wB == 0) continue;
        const std::uint64_t wF = total - wB;
        if (wF == 0) break;
        sumB += static_cast<double>(t) * hist[t];
        const double mB = sumB / wB, mF = (sum - sumB) / wF;
        const double between = static_cast<double>(wB) * wF * (mB - mF) * (mB - mF);
        // The strict comparison keeps the lowest of equal splits: with half the pixels at 50 and
        // half at 200, each level from 50 to 199 scores the same and 50 is returned.
        if (between > best) {
            best = between;
            threshold = t;
        }
    }
    // A page of one tone has no split: keep the middle.
    return best <= 0 ? 127 : threshold;
}

void convertRow(const Page& page, const Region& r, std::uint32_t y, int bps, int threshold, std::uint8_t* out) {
    convertRow(page.row(r.y + y) + static_cast<std::size_t>(r.x) * page.channels, page.channels, r.w, bps, threshold,
               out);
}

// The caller provides out with room for the packed row: (w + 7) / 8 bytes for 1 bit, w for 8, 2w
// for 16, 6w for 48, and 3w for any other bps, which is written as 24-bit colour.
void convertRow(const std::uint8_t* src, int channels, std::uint32_t w, int bps, int threshold, std::uint8_t* out) {
    auto luma = [&](std::uint32_t x) { return lumaOf(src + static_cast<std::size_t>(x) * channels, channels); };
    switch (bps) {
        case 1:
            // Bits are only ever set below, so the row is cleared first; this also leaves the
            // padding bits of the last byte 0.
            std::memset(out, 0, (w + 7) / 8);
            for (std::uint32_t x = 0; x < w; ++x) {
                if (luma(x) > threshold) out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
            }
            break;
        case 8:
            for (std::uint32_t x = 0; x < w; ++x) out[x] = luma(x);
            break;
        case 16:
            // Doubling the byte multiplies the value by 257, so 0 stays 0 and 255 becomes 65535,
            // and the two bytes read the same in either byte order.
            for (std::uint32_t x = 0; x < w; ++x) out[2 * x] = out[2 * x + 1] = luma(x);
            break;
        case 48:
            if (channels == 3) {
                for (std::size_t i = 0; i < std::size_t{3} * w; ++i) out[2 * i] = out[2 * i + 1] = src[i];
            } else {
                for (std::uint32_t x = 0; x < w; ++x) std::memset(out + std::size_t{6} * x, src[x], 6);
            }
            break;
        default:
            // Colour rows are the output already: one copy, not a byte loop.
            if (channels == 3) {
                std::memcpy(out, src, std::size_t{3} * w);
            } else {
                for (std::uint32_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = src[x];
            }
            break;
    }
}

// Counts how many samples have a luma from 48 to 208, on a grid of about 100 steps along the
// shorter side.
PhotoSampler::PhotoSampler(std::uint32_t width, std::uint32_t height, int channels)
    : width_(width), step_(std::max<std::uint32_t>(1, std::min(width, height) / 100)), channels_(channels) {}

void PhotoSampler::add(std::uint32_t y, const std::uint8_t* row) {
    if (y % step_ != 0) return;
    for (std::uint32_t x = 0; x < width_; x += step_) {
        const int v = lumaOf(row + static_cast<std::size_t>(x) * channels_, channels_);
        mid_ += (v >= 48 && v <= 208) ? 1 : 0;
        ++n_;
    }
}

PageRows::PageRows() = default;
PageRows::~PageRows() = default;

// Checks the file and works out the output size; the decoder is closed again on return, and run
// opens its own. Beyond the codes of openPage, -3 means the resampled page would exceed the
// budget. The lift and brightness of an earlier file are cleared, so set them after this call.
int PageRows::open(const std::filesystem::path& file, std::uint64_t budget, unsigned outputResolution) {
    imaging::Decoder decoder;
    if (const int e = openPage(file, budget, decoder, &channels_); e != 0) return e;
    const auto& p = decoder.properties();
    file_ = file;
    resampled_ = false;
    lift_.reset();
    budget_ = budget;
    brightness_ = 0;
    sourceWidth_ = width_ = p.width;
    sourceHeight_ = height_ = p.height;
    const double dpi = p.resolution.known && p.resolution.x > 0 ? p.resolution.x : 300;
    resolution_ = outputResolution == 0 ? static_cast<double>(std::lround(dpi)) : outputResolution;
    // Whole dpi are compared, so a page at 299.6 asked for at 300 is not resampled.
    if (std::lround(dpi) != std::lround(resolution_)) {
        const auto [w, h] = resampledSize(p.width, p.height, dpi, resolution_);
        if (std::uint64_t{w} * h * static_cast<std::uint64_t>(channels_) > budget) return -3;
        width_ = w;
        height_ = h;
        resampled_ = true;
    }
    return 0;
}

// Decodes the remembered file from its start on each call, so one run can fill a PaperSampler and
// a later one apply the lift. Returns 0 when all rows were delivered, 1 when the sink stopped it,
// -1 when the file cannot be opened or read or no longer matches open, and -3 when scaling fails.
// The sink may have had rows before a failure.
int PageRows::run(const Sink& sink, PaperSampler* paper) const {
    imaging::Decoder decoder;
    int channels = 1;
    if (const int e = openPage(file_, budget_, decoder, &channels); e != 0) return -1;
    const auto& p = decoder.properties();
    // The buffers and the output size rest on what open saw, so a file changed since then is
    // refused.
    if (p.width != sourceWidth_ || p.height != sourceHeight_ || channels != channels_) return -1;
    const std::size_t stride = static_cast<std::size_t>(width_) * channels_;
    std::vector<std::uint8_t> in(static_cast<std::size_t>(decoder.rowBytes()));
    std::vector<std::uint8_t> eight(static_cast<std::size_t>(sourceWidth_) * channels_);
    // An empty buffer means its step is off. The brightness test is the one addBrightness makes,
    // which spares a copy that would change nothing.
    std::vector<std::uint8_t> lifted(lift_ ? stride : 0), brightened(brightness_ / 8 != 0 ? stride : 0);
    std::optional<UnsharpRows> sharpener;
    if (sharpening_ > 0) sharpener.emplace(width_, channels_, sharpening_);
    bool stopped = false;
    std::uint32_t taken = 0, delivered = 0;
    // A row out of the unsharp mask: brightness, then the sink.
    auto finish = [&](const std::uint8_t* row) {
        if (!brightened.empty()) {
            std::memcpy(brightened.data(), row, stride);
            addBrightness(brightened.data(), stride, brightness_);
            row = brightened.data();
        }
        ++delivered;
        // The flag outlives the callback, so the loop below can tell after PushRow that the sink
        // refused a row.
        stopped = !sink(row);
        return !stopped;
    };
    // A row of the resampled page: the paper lift, the unsharp mask (which
    // gives its rows a little later), then the rest.
    auto deliver = [&](const std::uint8_t* row) {
        // Sampled before the lift, and numbered as a row of the resampled page, so the sampler
        // must be made for the output width and height.
        if (paper != nullptr) paper->add(taken, row);
        ++taken;
        if (!lifted.empty()) {
            for (std::size_t i = 0; i < stride; ++i) lifted[i] = (*lift_)[row[i]];
            row = lifted.data();
        }
        if (sharpener) {
            row = sharpener->push(row);
            if (row == nullptr) return true;
        }
        return finish(row);
    };
    const bool same = !resampled_;
    const bool down = width_ <= sourceWidth_ && height_ <= sourceHeight_;
    std::unique_ptr<imaging::AreaScaler> scaler;
    if (!same && down) {
        scaler = std::make_unique<imaging::AreaScaler>(
            sourceWidth_, sourceHeight_, width_, height_,
            imaging::RowLayout{8, static_cast<std::uint32_t>(channels_), false, false});
        if (scaler->status() != imaging::Error::None) return -3;
    }
    // Bilinear enlargement: the last two source rows and the next row to make.
    std::vector<std::uint8_t> above, below;
    std::uint32_t next = 0;
    std::vector<std::uint8_t> made(same || down ? 0 : stride);
    for (std::uint32_t y = 0; y < sourceHeight_; ++y) {
        if (!decoder.ReadRows(in.data(), 1)) return -1;
        toEightBit(in.data(), p, channels_, eight.data());
        if (same) {
            if (!deliver(eight.data())) return 1;
        } else if (scaler) {
            scaler->PushRow(eight.data(), deliver);
            if (stopped) return 1;
        } else {
            // After the swap, above holds source row y - 1 and below is refilled with row y.
            above.swap(below);
            below.assign(eight.begin(), eight.end());
            for (; next < height_; ++next) {
                const BilinearRow b = bilinearRowOf(next, sourceHeight_, height_);
                // This output row needs a source row not read yet, so it waits for the next turn.
                // With 2 source rows made into 4, nothing comes out after row 0 and all four come
                // out after row 1.
                if (b.below > y) break;
                // Both neighbours are row y only at the bottom edge of the page; otherwise the
                // upper one is row y - 1.
                bilinearRow(b.above == y ? below.data() : above.data(), below.data(), b.weight, sourceWidth_, width_,
                            channels_, made.data());
                if (!deliver(made.data())) return 1;
            }
        }
    }
    // The rows the sharpener still holds were lifted before they were pushed, so only brightness
    // and the sink remain.
    if (sharpener) {
        while (const std::uint8_t* row = sharpener->pop()) {
            if (!finish(row)) return 1;
        }
    }
    return delivered == height_ ? 0 : -3;
}

}  // namespace kelvsdi
