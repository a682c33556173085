// Turns, exact-size area-average scaling and thumbnails.
#include "imaging/operations.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imaging {

// ---- Turns ------------------------------------------------------------------------------

int UprightQuarterTurns(std::uint32_t orientation) {
    // The result counts clockwise quarter turns. Values without a case of their own, among them 1
    // and the mirrored 2, 4, 5 and 7, give 0, so TurnUpright leaves such an image as it is.
    switch (orientation) {
        case 3:
            return 2;
        case 6:
            return 1;
        case 8:
            return 3;
        default:
            return 0;
    }
}

namespace {

// The leftmost pixel is the highest bit of a byte: pixel 10 lies in byte 1 under the mask 0x20.
inline bool BitAt(const std::uint8_t* row, std::uint64_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
// Can only switch bits on, so the row has to be cleared beforehand.
inline void SetBit(std::uint8_t* row, std::uint64_t x) { row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7)); }

}  // namespace

namespace {

// Rows r0 .. r0 + n of the turned image, pixels of P bytes, in square tiles so
// that both the rows read and the rows written stay in cache.
template <std::size_t P>
void TurnBand(const Image& source, int turns, std::uint32_t r0, std::uint32_t n, std::uint8_t* out,
              std::size_t stride) {
    const std::uint32_t w = source.width, h = source.height;
    // These turns keep rows as rows: each target row needs just one source row, so tiles would
    // gain nothing.
    if (turns == 0 || turns == 2) {
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t ty = r0 + k;
            std::uint8_t* to = out + stride * k;
            if (turns == 0) {
                std::memcpy(to, source.Row(ty), std::size_t(w) * P);
                continue;
            }
            const std::uint8_t* row = source.Row(h - 1 - ty);
            // Half a turn takes the rows from the bottom up and reverses each. Whole pixels are
            // moved, so the order of samples within a pixel survives.
            for (std::uint32_t x = 0; x < w; ++x) std::memcpy(to + P * (w - 1 - x), row + P * x, P);
        }
        return;
    }
    // Target row ty is source column ty (90 degrees) or w - 1 - ty (270); target
    // column tx is source row h - 1 - tx (90) or tx (270).
    constexpr std::uint32_t kTile = 32;
    // k counts rows within the band and places the output, while ty = r0 + k is the row in the
    // turned image and picks the source. Mixing them up would show only in bands that do not start
    // at row 0.
    for (std::uint32_t k0 = 0; k0 < n; k0 += kTile) {
        const std::uint32_t k1 = std::min(k0 + kTile, n);
        for (std::uint32_t tx0 = 0; tx0 < h; tx0 += kTile) {
            const std::uint32_t tx1 = std::min(tx0 + kTile, h);
            // The tile's source rows once; then each target row of the tile is
            // written left to right, one whole pixel at a time.
            const std::uint8_t* rows[kTile];
            // Going along a target row means going down or up a source column, so a tile needs up
            // to 32 source rows at once. With h = 3 and one turn, target columns 0, 1, 2 come from
            // source rows 2, 1, 0.
            for (std::uint32_t tx = tx0; tx < tx1; ++tx) rows[tx - tx0] = source.Row(turns == 1 ? h - 1 - tx : tx);
            for (std::uint32_t k = k0; k < k1; ++k) {
                const std::uint32_t ty = r0 + k;
                // The byte offset of the one source column that feeds this target row. With w = 4,
                // target row 1 reads column 1 after one turn and column 2 after three.
                const std::size_t column = P * std::size_t(turns == 1 ? ty : w - 1 - ty);
                std::uint8_t* d = out + stride * k + P * tx0;
                for (std::uint32_t i = 0; i < tx1 - tx0; ++i) std::memcpy(d + P * i, rows[i] + column, P);
            }
        }
    }
}

// The same for 1-bit rows; the band is cleared first.
void TurnBandBits(const Image& source, int turns, std::uint32_t r0, std::uint32_t n, std::uint8_t* out,
                  std::size_t stride, std::uint64_t rowBytes) {
    const std::uint32_t w = source.width, h = source.height;
    // SetBit needs zeros to start from, and unused bits at the end of a row come out as 0. Only
    // rowBytes are cleared; padding up to the stride is not touched.
    for (std::uint32_t k = 0; k < n; ++k) std::memset(out + stride * k, 0, static_cast<std::size_t>(rowBytes));
    constexpr std::uint32_t kTile = 32;
    // Odd turns swap the sides, so a target row is as long as the source is high.
    const std::uint32_t targetWidth = turns % 2 == 1 ? h : w;
    for (std::uint32_t k0 = 0; k0 < n; k0 += kTile) {
        const std::uint32_t k1 = std::min(k0 + kTile, n);
        for (std::uint32_t tx0 = 0; tx0 < targetWidth; tx0 += kTile) {
            const std::uint32_t tx1 = std::min(tx0 + kTile, targetWidth);
            for (std::uint32_t k = k0; k < k1; ++k) {
                const std::uint32_t ty = r0 + k;
                std::uint8_t* to = out + stride * k;
                for (std::uint32_t tx = tx0; tx < tx1; ++tx) {
                    // Finds the source pixel for target (tx, ty), with the same mapping as
                    // TurnBand. The default case, no turn, keeps the coordinates.
                    std::uint32_t x = tx, y = ty;
                    switch (turns) {
                        case 1:
                            x = ty;
                            y = h - 1 - tx;
                            break;
                        case 2:
                            x = w - 1 - tx;
                            y = h - 1 - ty;
                            break;
                        case 3:
                            x = w - 1 - ty;
                            y = tx;
                            break;
                        default:
                            break;
                    }
                    if (BitAt(source.Row(y), x)) SetBit(to, tx);
                }
            }
        }
    }
}

}  // namespace

Error CopyTurnedRows(const Image& source, int quarterTurns, std::uint32_t firstRow, std::uint32_t count,
                     std::uint8_t* destination, std::size_t stride) {
    // Brings any count into 0 to 3, negative ones included, where % alone would give a negative
    // result: -1 becomes 3 and 5 becomes 1.
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const std::uint32_t w = source.width, h = source.height;
    // The row readers do not check bounds, so a source whose pixels fall short of its stated size
    // is refused here.
    if (w == 0 || h == 0 || source.pixels.size() < source.rowBytes * h) return Error::Argument;
    const bool odd = turns % 2 == 1;
    const std::uint32_t targetHeight = odd ? w : h;
    const std::uint64_t rowBytes = RowBytes(odd ? h : w, source.layout);
    // An empty request succeeds even with a null destination, but only after the source has passed
    // its check.
    if (count == 0) return Error::None;
    // Subtracting from targetHeight avoids firstRow + count, which could wrap in 32 bits. Rows are
    // counted in the turned image, which has w rows after an odd turn.
    if (destination == nullptr || firstRow >= targetHeight || count > targetHeight - firstRow) {
        return Error::Argument;
    }
    // A stride of 0 stands for rows packed without padding.
    if (stride == 0) stride = static_cast<std::size_t>(rowBytes);
    if (stride < rowBytes) return Error::Argument;
    if (source.layout.bitsPerSample == 1) {
        TurnBandBits(source, turns, firstRow, count, destination, stride, rowBytes);
        return Error::None;
    }
    // Bytes a pixel: three samples of 16 bits make 6. The switch turns this run-time size into the
    // template argument, so that the copies inside the loops have a fixed length.
    const std::size_t pixel = source.layout.samples() * (source.layout.bitsPerSample / 8);
    switch (pixel) {
        case 1:
            TurnBand<1>(source, turns, firstRow, count, destination, stride);
            break;
        case 2:
            TurnBand<2>(source, turns, firstRow, count, destination, stride);
            break;
        case 3:
            TurnBand<3>(source, turns, firstRow, count, destination, stride);
            break;
        case 4:
            TurnBand<4>(source, turns, firstRow, count, destination, stride);
            break;
        case 6:
            TurnBand<6>(source, turns, firstRow, count, destination, stride);
            break;
        case 8:
            TurnBand<8>(source, turns, firstRow, count, destination, stride);
            break;
        default:
            return Error::Argument;
    }
    return Error::None;
}

Error TurnQuarters(const Image& source, int quarterTurns, Image* out, std::uint64_t budget) {
    // The source is read while the result is built, so the two must be different images. The
    // result is moved into out at the very end, and a failure leaves out as it was.
    if (out == nullptr || out == &source) return Error::Argument;
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const std::uint32_t w = source.width, h = source.height;
    if (w == 0 || h == 0 || source.pixels.size() < source.rowBytes * h) return Error::Argument;
    const bool odd = turns % 2 == 1;
    Image turned;
    if (const Error e = AllocateImage(&turned, odd ? h : w, odd ? w : h, source.layout, budget); e != Error::None) {
        return e;
    }
    turned.resolution = source.resolution;
    // After an odd turn the old horizontal axis is vertical: 200 by 100 dpi becomes 100 by 200.
    if (odd) std::swap(turned.resolution.x, turned.resolution.y);
    turned.icc = source.icc;
    if (const Error e = CopyTurnedRows(source, turns, 0, turned.height, turned.pixels.data(),
                                       static_cast<std::size_t>(turned.rowBytes));
        e != Error::None) {
        return e;
    }
    *out = std::move(turned);
    return Error::None;
}

Error TurnUpright(Image* image, std::uint32_t orientation, std::uint64_t budget) {
    if (image == nullptr) return Error::Argument;
    const int turns = UprightQuarterTurns(orientation);
    // Nothing is allocated or copied when no turn is needed. Otherwise the old and the turned
    // image are in memory together until the move.
    if (turns == 0) return Error::None;
    Image turned;
    if (const Error e = TurnQuarters(*image, turns, &turned, budget); e != Error::None) return e;
    *image = std::move(turned);
    return Error::None;
}

// ---- Scaling ---------------------------------------------------------------------------

void FitLongestSide(std::uint32_t width, std::uint32_t height, std::uint32_t longestSide, std::uint32_t* outWidth,
                    std::uint32_t* outHeight) {
    // The products are formed in 64 bits, as two 32-bit sides can exceed 32 bits when multiplied.
    std::uint64_t w = width, h = height;
    // Only ever shrinks: an image already within the limit keeps its size, and a longestSide of 0
    // sets no limit.
    if (longestSide > 0 && (w > longestSide || h > longestSide)) {
        if (w >= h) {
            // Rounds down: 4000 x 3000 with a limit of 256 gives 256 x 192. For 10000 x 10 with a
            // limit of 100 the short side would be 0, which the max below raises to 1.
            h = h * longestSide / w;
            w = longestSide;
        } else {
            w = w * longestSide / h;
            h = longestSide;
        }
    }
    *outWidth = static_cast<std::uint32_t>(std::max<std::uint64_t>(w, 1));
    *outHeight = static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1));
}

struct AreaScaler::Impl {
    std::uint32_t sw = 0, sh = 0, tw = 0, th = 0;
    RowLayout input;
    RowLayout output;
    std::uint32_t channels = 1;
    // Set by the constructor, which cannot return an error; PushRow refuses to work unless it is
    // None.
    Error status = Error::None;
    std::vector<std::uint64_t> horizontal;  // one source row reduced across: sums of weight sw
    std::vector<std::uint64_t> vertical;    // the target row being gathered: sums of weight sw x sh
    std::vector<std::uint8_t> out;
    std::uint32_t sourceRow = 0;
    std::uint32_t targetRow = 0;

    // One sample as a number. A 1-bit pixel counts as 0 or 255, so that averaging gives shades of
    // grey; 16-bit samples are stored low byte first.
    std::uint32_t Sample(const std::uint8_t* row, std::uint64_t x, std::uint32_t c) const {
        switch (input.bitsPerSample) {
            case 1:
                return BitAt(row, x) ? 255u : 0u;
            case 8:
                return row[x * channels + c];
            default: {
                const std::uint8_t* p = row + 2 * (x * channels + c);
                return p[0] | (p[1] << 8);
            }
        }
    }

    void Reduce(const std::uint8_t* row) {
        std::fill(horizontal.begin(), horizontal.end(), 0);
        // Source pixel i spans [i x tw, (i + 1) x tw) and target pixel j spans
        // [j x sw, (j + 1) x sw) on one axis of length sw x tw.
        for (std::uint64_t i = 0; i < sw; ++i) {
            // With 5 source and 2 target pixels the axis is 10 long, and source pixel 2 spans [4,
            // 6). Target 0 ends at 5, so the pixel gives weight 1 to each target. Every target
            // collects weight 5 in total, which is sw. Working in whole numbers leaves no rounding
            // before Emit.
            std::uint64_t position = i * tw;
            const std::uint64_t end = position + tw;
            // Runs more than once when a source pixel crosses a target border, and when enlarging:
            // from 2 to 5 pixels, source pixel 0 spans [0, 5) and feeds targets 0, 1 and 2 with
            // weights 2, 2 and 1.
            while (position < end) {
                const std::uint64_t j = position / sw;
                const std::uint64_t pieceEnd = std::min(end, (j + 1) * sw);
                const std::uint64_t weight = pieceEnd - position;
                for (std::uint32_t c = 0; c < channels; ++c) horizontal[j * channels + c] += Sample(row, i, c) * weight;
                position = pieceEnd;
            }
        }
    }

    bool Emit(const RowSink& sink) {
        const std::uint64_t total = std::uint64_t{sw} * sh;
        for (std::size_t k = 0; k < vertical.size(); ++k) {
            // Adding half the divisor rounds to nearest: for a 5 x 3 source, a sum of 1000 gives
            // 1007 / 15 = 67. At the limit of 2^48 source pixels a full sum is 2^64 - 2^48, so the
            // extra 2^47 still fits.
            const std::uint64_t v = (vertical[k] + total / 2) / total;
            if (output.bitsPerSample == 8) {
                out[k] = static_cast<std::uint8_t>(v);
            } else {
                out[2 * k] = static_cast<std::uint8_t>(v);
                out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        // The next target row starts from zero; PushRow may add to it straight after this call,
        // from the same source row.
        std::fill(vertical.begin(), vertical.end(), 0);
        ++targetRow;
        // The buffer is reused for the next row, so a sink that wants to keep the data must copy
        // it. Its result goes back through PushRow, and false stops the work.
        return sink(out.data());
    }
};

AreaScaler::AreaScaler(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
                       std::uint32_t targetHeight, const RowLayout& input)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.sw = sourceWidth;
    d.sh = sourceHeight;
    d.tw = targetWidth;
    d.th = targetHeight;
    d.input = input;
    // Samples are averaged one channel at a time with no weighting by opacity, so a layout with
    // alpha is refused; DecodeScaled has it flattened first.
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 || targetHeight == 0 || !IsValidLayout(input) ||
        input.alpha) {
        d.status = Error::Argument;
        return;
    }
    // Sums reach 65535 x sw x sh.
    if (std::uint64_t{sourceWidth} * sourceHeight > (std::uint64_t{1} << 48)) {
        d.status = Error::TooLarge;
        return;
    }
    // Averages of 1-bit pixels need grey levels, so 1-bit input comes out with 8 bits. Other
    // depths stay the same.
    d.output = RowLayout{input.bitsPerSample == 1 ? 8u : input.bitsPerSample, input.colourSamples};
    d.channels = input.colourSamples;
    const std::uint64_t cells = std::uint64_t{targetWidth} * d.channels;
    // Each cell takes two 64-bit sums and at most two output bytes, 18 in all.
    if (!FitsBudget(2 * sizeof(std::uint64_t) + 2, cells)) {
        d.status = Error::TooLarge;
        return;
    }
    try {
        d.horizontal.assign(cells, 0);
        d.vertical.assign(cells, 0);
        d.out.assign(RowBytes(targetWidth, d.output), 0);
    } catch (const std::bad_alloc&) {
        d.status = Error::NoMemory;
    }
}

AreaScaler::~AreaScaler() = default;
Error AreaScaler::status() const { return impl_->status; }
// Filled in only after the constructor's checks on sizes and layout, so look at status() first.
const RowLayout& AreaScaler::OutputLayout() const { return impl_->output; }

bool AreaScaler::PushRow(const std::uint8_t* row, const RowSink& sink) {
    Impl& d = *impl_;
    // Also refuses rows beyond the source height, which have no place on the axis.
    if (d.status != Error::None || row == nullptr || d.sourceRow >= d.sh) return false;
    d.Reduce(row);
    // The same division as in Reduce, down the other axis. With 5 source and 2 target rows, source
    // row 2 spans [4, 6): weight 1 completes target row 0, which is emitted, and weight 1 opens
    // target row 1. A call can thus emit no row, one row or, when enlarging, several. The last
    // source row ends exactly where the last target row does, so nothing needs flushing.
    std::uint64_t position = std::uint64_t{d.sourceRow} * d.th;
    const std::uint64_t end = position + d.th;
    while (position < end) {
        const std::uint64_t j = position / d.sh;
        const std::uint64_t pieceEnd = std::min(end, (j + 1) * d.sh);
        const std::uint64_t weight = pieceEnd - position;
        for (std::size_t k = 0; k < d.vertical.size(); ++k) d.vertical[k] += d.horizontal[k] * weight;
        position = pieceEnd;
        // The target row is complete when the axis reaches its end.
        if (pieceEnd == (j + 1) * d.sh && !d.Emit(sink)) return false;
    }
    ++d.sourceRow;
    return true;
}

Error DecodeScaled(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                   const AreaScaler::RowSink& sink, RowLayout* layout, const DecodeOptions& options,
                   ImageProperties* properties) {
    if (width == 0 || height == 0 || !sink) return Error::Argument;
    ImageProperties full;
    if (const Error e = ReadProperties(path, &full, options); e != Error::None) return e;
    DecodeOptions scaled = options;
    // AreaScaler takes no alpha, so this overrides the caller's choice, as does the scale set
    // next.
    scaled.flattenAlpha = true;
    scaled.scaleDenominator = 1;
    if (full.format == Format::Jpeg) {
        // Takes the strongest reduction that still covers the target on both sides, so the decoder
        // skips work and the scaler never has to enlarge because of it. For 4000 x 3000 to 600 x
        // 450, 1/8 gives 500 x 375, too small, so 1/4 with 1000 x 750 is used. Sides round up as
        // the JPEG decoder's do.
        for (std::uint32_t d : {8u, 4u, 2u}) {
            const std::uint64_t w = (std::uint64_t{full.width} + d - 1) / d;
            const std::uint64_t h = (std::uint64_t{full.height} + d - 1) / d;
            if (w >= width && h >= height) {
                scaled.scaleDenominator = d;
                break;
            }
        }
    }
    Decoder decoder;
    if (!decoder.Open(path, scaled)) return decoder.error();
    const ImageProperties& p = decoder.properties();
    // Built from the decoder's properties, not from full: after a reduced JPEG decode these are
    // the smaller sides, which the rows follow.
    AreaScaler scaler(p.width, p.height, width, height, p.rows);
    if (scaler.status() != Error::None) return scaler.status();
    // Stored before the first row is pushed, so the sink can already rely on it.
    if (layout != nullptr) *layout = scaler.OutputLayout();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoder.rowBytes()));
    bool stopped = false;
    for (std::uint32_t y = 0; y < p.height && !stopped; ++y) {
        if (!decoder.ReadRows(row.data(), 1)) return decoder.error();
        stopped = !scaler.PushRow(row.data(), sink);
    }
    // A sink that returns false ends up here too, so a caller that stops on purpose receives Io.
    if (stopped) return Error::Io;
    if (properties != nullptr) {
        *properties = full;
        // The caller gets the properties of the full-size file, with the row layout that was
        // really decoded.
        properties->rows = p.rows;
    }
    return Error::None;
}

struct ThumbnailRows::Impl {
    // With a step above 1, only every step-th row and pixel reaches the scaler.
    std::uint32_t width = 0, height = 0, step = 1;
    RowLayout layout;
    std::unique_ptr<AreaScaler> scaler;
    Image thumbnail;
    std::vector<std::uint8_t> sampled;  // every step-th pixel of a row
    // row counts the source rows pushed, skipped ones included; done counts the thumbnail rows
    // received.
    std::uint32_t row = 0, done = 0;
    Error status = Error::None;
};

ThumbnailRows::ThumbnailRows(std::uint32_t width, std::uint32_t height, const RowLayout& layout,
                             std::uint32_t longestSide)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.width = width;
    d.height = height;
    d.layout = layout;
    if (width == 0 || height == 0 || longestSide == 0 || !IsValidLayout(layout) || layout.alpha) {
        d.status = Error::Argument;
        return;
    }
    std::uint32_t tw = 0, th = 0;
    FitLongestSide(width, height, longestSide, &tw, &th);
    // Leaves at least 3 samples for each thumbnail pixel on both axes, so skipping saves time
    // while averaging still smooths. For 6000 x 4000 and a longest side of 200 the thumbnail is
    // 200 x 133; 6000 / 600 and 4000 / 399 both give 10, so the scaler sees 600 x 400. Small
    // images give 0, raised to 1.
    d.step = std::max(1u, std::min(width / (3 * tw), height / (3 * th)));
    // Rounded up because pixel 0 is always taken: 10 pixels with a step of 4 yield pixels 0, 4 and
    // 8.
    const std::uint32_t sw = (width + d.step - 1) / d.step, sh = (height + d.step - 1) / d.step;
    d.scaler = std::make_unique<AreaScaler>(sw, sh, tw, th, layout);
    if ((d.status = d.scaler->status()) != Error::None) return;
    // Uses the scaler's output layout, not the input's, because 1-bit rows become 8-bit; the
    // scaler must exist and be valid by now.
    if ((d.status = AllocateImage(&d.thumbnail, tw, th, d.scaler->OutputLayout())) != Error::None) return;
    d.sampled.assign(static_cast<std::size_t>(RowBytes(sw, layout)), 0);
}

ThumbnailRows::~ThumbnailRows() = default;
Error ThumbnailRows::status() const { return impl_->status; }

void ThumbnailRows::PushRow(const std::uint8_t* row) {
    Impl& d = *impl_;
    if (d.status != Error::None || row == nullptr || d.row >= d.height) return;
    // The count goes up for skipped rows as well, since Finish compares it with the full height.
    // Row 0 is kept, then every step-th row.
    if (d.row++ % d.step != 0) return;
    const std::uint32_t sw = (d.width + d.step - 1) / d.step;
    if (d.step == 1) {
        std::memcpy(d.sampled.data(), row, d.sampled.size());
    } else if (d.layout.bitsPerSample == 1) {
        // Only set bits are copied below, so those of the previous row must go first.
        std::memset(d.sampled.data(), 0, d.sampled.size());
        for (std::uint32_t k = 0; k < sw; ++k) {
            if (BitAt(row, std::uint64_t{k} * d.step)) SetBit(d.sampled.data(), k);
        }
    } else {
        const std::size_t pixel = d.layout.samples() * (d.layout.bitsPerSample / 8);
        for (std::uint32_t k = 0; k < sw; ++k) {
            std::memcpy(d.sampled.data() + pixel * k, row + pixel * std::uint64_t{k} * d.step, pixel);
        }
    }
    // The sink always returns true, so it never stops the scaler. It copies each row at once
    // because the scaler reuses its buffer.
    d.scaler->PushRow(d.sampled.data(), [&d](const std::uint8_t* out) {
        if (d.done < d.thumbnail.height) {
            std::memcpy(d.thumbnail.Row(d.done++), out, static_cast<std::size_t>(d.thumbnail.rowBytes));
        }
        return true;
    });
}

Error ThumbnailRows::Finish(Image* out) {
    Impl& d = *impl_;
    if (d.status != Error::None) return d.status;
    // Hands nothing over until each source row has been pushed and the thumbnail is full.
    if (out == nullptr || d.row != d.height || d.done != d.thumbnail.height) return Error::Argument;
    *out = std::move(d.thumbnail);
    return Error::None;
}

Error MakeThumbnail(const std::filesystem::path& path, std::uint32_t longestSide, Image* out,
                    ImageProperties* properties) {
    if (out == nullptr || longestSide == 0) return Error::Argument;
    ImageProperties full;
    if (const Error e = ReadProperties(path, &full); e != Error::None) return e;
    std::uint32_t w = 0, h = 0;
    // Worked out on the sides as stored, before turning; a quarter turn only swaps them, so the
    // limit on the longest side still holds.
    FitLongestSide(full.width, full.height, longestSide, &w, &h);
    // Must agree with the layout AreaScaler produces, 8 bits for 1-bit sources and no alpha,
    // because the sink below copies rowBytes of this image from each row.
    const RowLayout layout{full.rows.bitsPerSample == 1 ? 8u : full.rows.bitsPerSample, full.rows.colourSamples};
    Image thumbnail;
    if (const Error e = AllocateImage(&thumbnail, w, h, layout); e != Error::None) return e;
    std::uint32_t y = 0;
    const Error e = DecodeScaled(
        path, w, h,
        [&](const std::uint8_t* row) {
            std::memcpy(thumbnail.Row(y++), row, static_cast<std::size_t>(thumbnail.rowBytes));
            return true;
        },
        nullptr);
    if (e != Error::None) return e;
    thumbnail.resolution = full.resolution;
    thumbnail.icc = full.icc;
    // Comes after scaling, so only the small image is turned, and after the resolution is set,
    // because TurnQuarters swaps its axes on odd turns and carries the profile over.
    if (const Error turned = TurnUpright(&thumbnail, full.orientation); turned != Error::None) return turned;
    *out = std::move(thumbnail);
    // These describe the file as stored: full size, not turned.
    if (properties != nullptr) *properties = full;
    return Error::None;
}

}  // namespace imaging
