/*
 * Assembles the raw bytes of one or more scan frames into a single page of 8-bit samples, gray or
 * interleaved RGB. A frame is opened with its parameters, fed in chunks of any size and then
 * closed; the chunks are cut into lines, and a full line is converted into the current row of the
 * page buffer. A three-pass page repeats this for its colours, with each frame filling its own
 * channel. A complete page refuses further frames and data until the state is reset, which taking
 * the page also does.
 */
#include "imagecapture/sane/frame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "imagecapture/sane/codes.h"
#include "imaging/imaging.h"
#include "raw_enum.h"

namespace imagecapture::sane {

namespace {

// Largest width taken at all: far above any scanner, and it keeps every
// product of width, samples and bytes well inside 64 bits.
constexpr std::int64_t kMaxWidth = std::int64_t{1} << 24;

// Gives each separate colour frame its own bit, so that all three together make 7. Gray, RGB and
// unknown formats all give 0, which is why beginFrame has to tell those apart itself.
int colourBit(int format) {
    switch (format) {
        case SANE_FRAME_RED:
            return 1;
        case SANE_FRAME_GREEN:
            return 2;
        case SANE_FRAME_BLUE:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

FrameAssembler::FrameAssembler(std::uint64_t budget) : budget_(budget) {}

// Leaves budget_ alone, as it belongs to the assembler and not to one page. Per-frame fields such
// as depth_ and lineBytes_ are left too, since beginFrame sets them before they are used.
void FrameAssembler::reset() {
    frames_ = 0;
    seenColours_ = 0;
    threePass_ = false;
    complete_ = false;
    lastFrame_ = false;
    width_ = 0;
    channels_ = 1;
    lines_ = -1;
    row_ = rowsInPage_ = rowsAllocated_ = 0;
    lineFill_ = 0;
    bytesRead_ = bytesExpected_ = 0;
    pixels_.clear();
    line_.clear();
}

long FrameAssembler::beginFrame(const SANE_Parameters& p) {
    const std::uint64_t budget = budget_ != 0 ? budget_ : imaging::ByteBudget();
    if (complete_) return kSaneInvalid;
    const int format = rawEnum(p.format);
    const int colour = colourBit(format);
    if (colour == 0 && format != SANE_FRAME_GRAY && format != SANE_FRAME_RGB) return kSaneInvalid;
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) return kSaneInvalid;
    if (p.pixels_per_line <= 0 || p.pixels_per_line > kMaxWidth) return kSaneInvalid;
    if (p.lines < -1) return kSaneInvalid;
    if (p.lines == 0) return kSaneNoImage;
    const std::uint32_t samples = format == SANE_FRAME_RGB ? 3 : 1;
    // Packed size of a line in bytes, rounded up: 100 gray pixels at depth 1 need (100 + 7) / 8 =
    // 13. A larger bytes_per_line is accepted, and emitLine ignores the padding.
    const std::uint64_t needed = (std::uint64_t(p.pixels_per_line) * samples * std::uint64_t(p.depth) + 7) / 8;
    if (p.bytes_per_line <= 0 || std::uint64_t(p.bytes_per_line) < needed) return kSaneInvalid;
    if (std::uint64_t(p.bytes_per_line) > budget) return kSaneNoMemory;

    if (frames_ == 0) {
        threePass_ = colour != 0;
        channels_ = (threePass_ || samples == 3) ? 3 : 1;
        width_ = static_cast<std::uint32_t>(p.pixels_per_line);
        lines_ = p.lines;
        if (lines_ > 0) {
            if (!imaging::FitsBudget(std::uint64_t(lines_), std::uint64_t(width_) * channels_, budget)) {
                return kSaneNoMemory;
            }
            const std::uint64_t frames = threePass_ ? 3 : 1;
            bytesExpected_ = std::uint64_t(p.bytes_per_line) * std::uint64_t(lines_) * frames;
        }
    } else {
        // Only the colour frames of a three-pass page follow one another, each
        // once, with the first frame's width and depth.
        if (!threePass_ || colour == 0 || (seenColours_ & colour) != 0) return kSaneInvalid;
        if (std::uint32_t(p.pixels_per_line) != width_ || p.depth != depth_) return kSaneInvalid;
        if (lines_ > 0 && p.lines != lines_) return kSaneInvalid;
    }
    seenColours_ |= colour;
    ++frames_;
    depth_ = p.depth;
    samples_ = samples;
    // Channel of the page where this frame's samples start: 0 for red, 1 for green, 2 for blue,
    // and 0 for gray and RGB.
    offset_ = colour == 2 ? 1 : colour == 4 ? 2 : 0;
    lastFrame_ = p.last_frame != 0;
    lineBytes_ = std::uint64_t(p.bytes_per_line);
    try {
        line_.assign(static_cast<std::size_t>(lineBytes_), 0);
        if (frames_ == 1 && lines_ > 0) {
            // Rows not delivered by every frame of a three-pass page stay white.
            pixels_.assign(static_cast<std::size_t>(std::uint64_t(lines_) * width_ * channels_), 0xFF);
            rowsAllocated_ = std::uint64_t(lines_);
        }
    } catch (const std::bad_alloc&) {
        return kSaneNoMemory;
    }
    lineFill_ = 0;
    row_ = 0;
    return 0;
}

// Grows the buffer of a page of unknown height; with an announced height beginFrame has already
// allocated the rows and this returns at once. With 16 rows allocated, a request for 17 grows to
// 16 + 8 + 16 = 40.
long FrameAssembler::ensureRows(std::uint64_t rows) {
    if (rows <= rowsAllocated_) return 0;
    const std::uint64_t budget = budget_ != 0 ? budget_ : imaging::ByteBudget();
    const std::uint64_t rowBytes = std::uint64_t(width_) * channels_;
    if (!imaging::FitsBudget(rows, rowBytes, budget)) return kSaneNoMemory;
    // Grow by half again, within the budget.
    std::uint64_t want = std::max<std::uint64_t>(rows, rowsAllocated_ + rowsAllocated_ / 2 + 16);
    // The extra rows only save later reallocations, so near the budget the exact count is used
    // instead.
    if (!imaging::FitsBudget(want, rowBytes, budget)) want = rows;
    try {
        pixels_.resize(static_cast<std::size_t>(want * rowBytes), 0xFF);
    } catch (const std::bad_alloc&) {
        return kSaneNoMemory;
    }
    rowsAllocated_ = want;
    return 0;
}

long FrameAssembler::emitLine() {
    if (lines_ > 0 && row_ >= std::uint64_t(lines_)) return 0;  // more than announced: dropped
    if (long code = ensureRows(row_ + 1)) return code;
    const std::uint8_t* in = line_.data();
    std::uint8_t* out = pixels_.data() + row_ * std::uint64_t(width_) * channels_;
    const std::uint32_t n = width_;
    if (depth_ == 8 && samples_ == channels_) {
        std::memcpy(out, in, std::size_t(n) * channels_);
    } else if (depth_ == 8) {
        for (std::uint32_t x = 0; x < n; ++x) out[std::size_t(x) * channels_ + offset_] = in[x];
    } else if (depth_ == 16) {
        for (std::uint32_t x = 0; x < n; ++x) {
            for (std::uint32_t k = 0; k < samples_; ++k) {
                std::uint16_t v;
                // Samples are read in host byte order, and memcpy avoids an unaligned access. Only
                // the high byte is kept, so 0xABCD becomes 0xAB.
                std::memcpy(&v, in + (std::size_t(x) * samples_ + k) * 2, 2);
                out[std::size_t(x) * channels_ + offset_ + k] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    } else {  // depth 1: a set bit is black
        for (std::uint32_t x = 0; x < n; ++x) {
            for (std::uint32_t k = 0; k < samples_; ++k) {
                const std::size_t bit = std::size_t(x) * samples_ + k;
                // The leftmost pixel sits in the highest bit: gray pixel 10 is in byte 1, shifted
                // down by 5.
                const bool black = (in[bit >> 3] >> (7 - (bit & 7))) & 1;
                out[std::size_t(x) * channels_ + offset_ + k] = black ? 0 : 0xFF;
            }
        }
    }
    ++row_;
    rowsInPage_ = std::max(rowsInPage_, row_);
    return 0;
}

long FrameAssembler::feed(const std::uint8_t* data, std::size_t size) {
    if (frames_ == 0 || complete_) return kSaneInvalid;
    bytesRead_ += size;
    while (size > 0) {
        // lineFill_ is below lineBytes_ here, so each round takes at least one byte. With 100-byte
        // lines, a first call with 250 bytes emits two rows and keeps 50 bytes for the next call.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, lineBytes_ - lineFill_));
        std::memcpy(line_.data() + lineFill_, data, take);
        lineFill_ += take;
        data += take;
        size -= take;
        if (lineFill_ == lineBytes_) {
            lineFill_ = 0;
            if (long code = emitLine()) return code;
        }
    }
    return 0;
}

// If this does not complete the page, the caller goes on with beginFrame for the next colour.
long FrameAssembler::endFrame() {
    if (frames_ == 0 || complete_) return kSaneInvalid;
    lineFill_ = 0;  // a partial last line is dropped
    if (row_ == 0) return kSaneNoImage;
    // A single-pass frame ends the page whatever its last-frame flag says.
    if (lastFrame_ || !threePass_ || seenColours_ == 7) complete_ = true;
    return 0;
}

SanePage FrameAssembler::takePage() {
    SanePage page;
    page.width = width_;
    page.channels = channels_;
    // Passes may differ in length, so the longest sets the height. If 100 rows were announced and
    // 80 arrived, the page is cut to 80.
    std::uint64_t rows = rowsInPage_;
    if (lines_ > 0) rows = std::min<std::uint64_t>(rows, std::uint64_t(lines_));
    page.height = static_cast<std::uint32_t>(rows);
    pixels_.resize(static_cast<std::size_t>(rows * width_ * channels_));
    page.pixels = std::move(pixels_);
    reset();
    return page;
}

}  // namespace imagecapture::sane
