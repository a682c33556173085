// Turns, exact-size area-average scaling and thumbnails.
#include "imaging/operations.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imaging {

// ---- Turns ------------------------------------------------------------------------------

int UprightQuarterTurns(std::uint32_t orientation) {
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

inline bool BitAt(const std::uint8_t* row, std::uint64_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
inline void SetBit(std::uint8_t* row, std::uint64_t x) { row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7)); }

}  // namespace

namespace {

// Turns whole pixels of a fixed size, in square tiles so that both the rows
// read and the rows written stay in cache.
template <std::size_t P>
void TurnPixels(const Image& source, int turns, Image* turned) {
    const std::uint32_t w = source.width, h = source.height;
    if (turns == 0 || turns == 2) {
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* row = source.Row(y);
            std::uint8_t* out = turned->Row(turns == 0 ? y : h - 1 - y);
            if (turns == 0) {
                std::memcpy(out, row, std::size_t(w) * P);
                continue;
            }
            for (std::uint32_t x = 0; x < w; ++x) std::memcpy(out + P * (w - 1 - x), row + P * x, P);
        }
        return;
    }
    // Tiles of 32 x 32 pixels: few enough rows and pages on both sides to
    // stay in the caches and the TLB.
    constexpr std::uint32_t kTile = 32;
    std::uint8_t* rows[kTile];
    for (std::uint32_t y0 = 0; y0 < h; y0 += kTile) {
        const std::uint32_t y1 = std::min(y0 + kTile, h);
        for (std::uint32_t x0 = 0; x0 < w; x0 += kTile) {
            const std::uint32_t n = std::min(kTile, w - x0);
            // Source column x becomes target row x (90 degrees) or w - 1 - x (270).
            for (std::uint32_t k = 0; k < n; ++k) rows[k] = turned->Row(turns == 1 ? x0 + k : w - 1 - (x0 + k));
            for (std::uint32_t y = y0; y < y1; ++y) {
                const std::uint8_t* src = source.Row(y) + P * x0;
                const std::size_t at = P * (turns == 1 ? h - 1 - y : y);
                for (std::uint32_t k = 0; k < n; ++k) {
                    std::uint8_t* d = rows[k] + at;
                    const std::uint8_t* s = src + P * k;
                    for (std::size_t b = 0; b < P; ++b) d[b] = s[b];
                }
            }
        }
    }
}

}  // namespace

Error TurnQuarters(const Image& source, int quarterTurns, Image* out, std::uint64_t budget) {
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
    if (odd) std::swap(turned.resolution.x, turned.resolution.y);
    turned.icc = source.icc;
    // Where source pixel (x, y) lands.
    auto target = [&](std::uint32_t x, std::uint32_t y, std::uint32_t* tx, std::uint32_t* ty) {
        switch (turns) {
            case 1:  // 90 degrees clockwise
                *tx = h - 1 - y;
                *ty = x;
                break;
            case 2:
                *tx = w - 1 - x;
                *ty = h - 1 - y;
                break;
            case 3:
                *tx = y;
                *ty = w - 1 - x;
                break;
            default:
                *tx = x;
                *ty = y;
                break;
        }
    };
    if (source.layout.bitsPerSample == 1) {
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* row = source.Row(y);
            for (std::uint32_t x = 0; x < w; ++x) {
                if (!BitAt(row, x)) continue;
                std::uint32_t tx, ty;
                target(x, y, &tx, &ty);
                SetBit(turned.Row(ty), tx);
            }
        }
    } else {
        const std::size_t pixel = source.layout.samples() * (source.layout.bitsPerSample / 8);
        switch (pixel) {
            case 1: TurnPixels<1>(source, turns, &turned); break;
            case 2: TurnPixels<2>(source, turns, &turned); break;
            case 3: TurnPixels<3>(source, turns, &turned); break;
            case 4: TurnPixels<4>(source, turns, &turned); break;
            case 6: TurnPixels<6>(source, turns, &turned); break;
            case 8: TurnPixels<8>(source, turns, &turned); break;
            default:
                for (std::uint32_t y = 0; y < h; ++y) {
                    const std::uint8_t* row = source.Row(y);
                    for (std::uint32_t x = 0; x < w; ++x) {
                        std::uint32_t tx, ty;
                        target(x, y, &tx, &ty);
                        std::memcpy(turned.Row(ty) + pixel * tx, row + pixel * x, pixel);
                    }
                }
        }
    }
    *out = std::move(turned);
    return Error::None;
}

Error TurnUpright(Image* image, std::uint32_t orientation, std::uint64_t budget) {
    if (image == nullptr) return Error::Argument;
    const int turns = UprightQuarterTurns(orientation);
    if (turns == 0) return Error::None;
    Image turned;
    if (const Error e = TurnQuarters(*image, turns, &turned, budget); e != Error::None) return e;
    *image = std::move(turned);
    return Error::None;
}

// ---- Scaling ---------------------------------------------------------------------------

void FitLongestSide(std::uint32_t width, std::uint32_t height, std::uint32_t longestSide, std::uint32_t* outWidth,
                    std::uint32_t* outHeight) {
    std::uint64_t w = width, h = height;
    if (longestSide > 0 && (w > longestSide || h > longestSide)) {
        if (w >= h) {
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
    Error status = Error::None;
    std::vector<std::uint64_t> horizontal;  // one source row reduced across: sums of weight sw
    std::vector<std::uint64_t> vertical;    // the target row being gathered: sums of weight sw x sh
    std::vector<std::uint8_t> out;
    std::uint32_t sourceRow = 0;
    std::uint32_t targetRow = 0;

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
            std::uint64_t position = i * tw;
            const std::uint64_t end = position + tw;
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
            const std::uint64_t v = (vertical[k] + total / 2) / total;
            if (output.bitsPerSample == 8) {
                out[k] = static_cast<std::uint8_t>(v);
            } else {
                out[2 * k] = static_cast<std::uint8_t>(v);
                out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        std::fill(vertical.begin(), vertical.end(), 0);
        ++targetRow;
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
    d.output = RowLayout{input.bitsPerSample == 1 ? 8u : input.bitsPerSample, input.colourSamples};
    d.channels = input.colourSamples;
    const std::uint64_t cells = std::uint64_t{targetWidth} * d.channels;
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
const RowLayout& AreaScaler::OutputLayout() const { return impl_->output; }

bool AreaScaler::PushRow(const std::uint8_t* row, const RowSink& sink) {
    Impl& d = *impl_;
    if (d.status != Error::None || row == nullptr || d.sourceRow >= d.sh) return false;
    d.Reduce(row);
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
    scaled.flattenAlpha = true;
    scaled.scaleDenominator = 1;
    if (full.format == Format::Jpeg) {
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
    AreaScaler scaler(p.width, p.height, width, height, p.rows);
    if (scaler.status() != Error::None) return scaler.status();
    if (layout != nullptr) *layout = scaler.OutputLayout();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoder.rowBytes()));
    bool stopped = false;
    for (std::uint32_t y = 0; y < p.height && !stopped; ++y) {
        if (!decoder.ReadRows(row.data(), 1)) return decoder.error();
        stopped = !scaler.PushRow(row.data(), sink);
    }
    if (stopped) return Error::Io;
    if (properties != nullptr) {
        *properties = full;
        properties->rows = p.rows;
    }
    return Error::None;
}

Error MakeThumbnail(const std::filesystem::path& path, std::uint32_t longestSide, Image* out,
                    ImageProperties* properties) {
    if (out == nullptr || longestSide == 0) return Error::Argument;
    ImageProperties full;
    if (const Error e = ReadProperties(path, &full); e != Error::None) return e;
    std::uint32_t w = 0, h = 0;
    FitLongestSide(full.width, full.height, longestSide, &w, &h);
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
    if (const Error turned = TurnUpright(&thumbnail, full.orientation); turned != Error::None) return turned;
    *out = std::move(thumbnail);
    if (properties != nullptr) *properties = full;
    return Error::None;
}

}  // namespace imaging
