#include <cstring>
#include <filesystem>
#include <vector>

#include "imaging/colour.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"

#include "lorrow/ica_pixel_layout.h"

void getBPS(int bitsPerPixel, std::int32_t* outBits, int* spp, bool* flattenAlpha, bool* skipSample,
            int bitmapFormat) {
    struct Row {
        int bpp, spp;
        std::int32_t out;
        int outSpp;
        bool skip, flatten;
    };
    static const Row kTable[] = {
        {8, 1, 8, 1, false, false},   {16, 1, 16, 1, false, false}, {16, 2, 8, 1, true, true},
        {24, 3, 24, 3, false, false}, {32, 2, 16, 1, true, true},   {32, 3, 24, 3, true, false},
        {32, 4, 24, 3, true, true},   {48, 3, 48, 3, false, false}, {64, 3, 48, 3, true, false},
        {64, 4, 48, 3, true, true},
    };
    for (const auto& r : kTable) {
        if (r.bpp != bitsPerPixel || r.spp != *spp) continue;
        *outBits = r.out;
        *spp = r.outSpp;
        *skipSample = r.skip;
        // RGBA 8 with straight alpha loses its alpha without flattening.
        *flattenAlpha = r.flatten && !(bitsPerPixel == 32 && r.spp == 4 && bitmapFormat == 2);
        return;
    }
    *outBits = 0;
    *skipSample = false;
}

namespace {

// Flattening of 8-bit samples by table: [alpha][value].
struct FlattenTable {
    std::uint8_t t[256][256];
    FlattenTable() {
        for (std::uint32_t a = 0; a < 256; ++a) {
            for (std::uint32_t v = 0; v < 256; ++v) t[a][v] = static_cast<std::uint8_t>(flattenOverWhite(v, a, 8));
        }
    }
};
const FlattenTable& flatten8() {
    static const FlattenTable table;
    return table;
}

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(std::uint8_t* p, std::uint32_t v) {
    const auto x = static_cast<std::uint16_t>(v);
    std::memcpy(p, &x, 2);
}

// colours: colour samples per pixel; extra: samples after them; bits: 8 or 16.
template <int colours, int extra, int bits, bool flatten>
void expandRows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                std::size_t bytesPerRow) {
    constexpr int bytes = bits / 8;
    constexpr std::size_t inPixel = static_cast<std::size_t>(colours + extra) * bytes;
    constexpr std::size_t outPixel = static_cast<std::size_t>(colours) * bytes;
    [[maybe_unused]] const FlattenTable* table = flatten && bits == 8 ? &flatten8() : nullptr;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + bytesPerRow * y;
        std::uint8_t* d = dst + outPixel * width * y;
        if constexpr (extra == 0) {
            std::memcpy(d, s, outPixel * width);
        } else {
            for (std::uint32_t x = 0; x < width; ++x, s += inPixel, d += outPixel) {
                if constexpr (flatten && bits == 8) {
                    const std::uint8_t* row = table->t[s[colours]];
                    for (int c = 0; c < colours; ++c) d[c] = row[s[c]];
                } else if constexpr (flatten) {
                    const std::uint32_t a = load16(s + colours * 2);
                    for (int c = 0; c < colours; ++c) store16(d + 2 * c, flattenOverWhite(load16(s + 2 * c), a, 16));
                } else {
                    std::memcpy(d, s, outPixel);
                }
            }
        }
    }
}

}  // namespace

#define LORROW_DEFINE(name, colours, extra, bits, flatten)                                                     \
    void name(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,           \
              std::size_t bytesPerRow) {                                                                       \
        expandRows<colours, extra, bits, flatten>(src, dst, width, height, bytesPerRow);                       \
    }
LORROW_DEFINE(expand08_isAlpha, 1, 1, 8, true)
LORROW_DEFINE(expand08_isExtra, 1, 1, 8, false)
LORROW_DEFINE(expand08_noExtra, 1, 0, 8, false)
LORROW_DEFINE(expand16_isAlpha, 1, 1, 16, true)
LORROW_DEFINE(expand16_isExtra, 1, 1, 16, false)
LORROW_DEFINE(expand16_noExtra, 1, 0, 16, false)
LORROW_DEFINE(expand24_isAlpha, 3, 1, 8, true)
LORROW_DEFINE(expand24_isExtra, 3, 1, 8, false)
LORROW_DEFINE(expand24_noExtra, 3, 0, 8, false)
LORROW_DEFINE(expand48_isAlpha, 3, 1, 16, true)
LORROW_DEFINE(expand48_isExtra, 3, 1, 16, false)
LORROW_DEFINE(expand48_noExtra, 3, 0, 16, false)
#undef LORROW_DEFINE

#define LORROW_DISPATCH(name)                                                                                  \
    void name(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,           \
              std::size_t bytesPerRow, bool flattenAlpha, bool skipSample) {                                   \
        if (flattenAlpha) {                                                                                    \
            name##_isAlpha(src, dst, width, height, bytesPerRow);                                              \
        } else if (skipSample) {                                                                               \
            name##_isExtra(src, dst, width, height, bytesPerRow);                                              \
        } else {                                                                                               \
            name##_noExtra(src, dst, width, height, bytesPerRow);                                              \
        }                                                                                                      \
    }
LORROW_DISPATCH(expand08)
LORROW_DISPATCH(expand16)
LORROW_DISPATCH(expand24)
LORROW_DISPATCH(expand48)
#undef LORROW_DISPATCH

namespace {

// Streams a page row by row from decoder into a TIFF over the same file: the
// encoder writes a temporary file and renames it over the page on Finish, so a
// failed rewrite leaves the page as it was.
template <class Convert>
bool rewriteRows(imaging::Decoder& decoder, const std::filesystem::path& path, const imaging::RowLayout& out,
                 std::vector<std::uint8_t> icc, Convert&& convert) {
    const auto& p = decoder.properties();
    imaging::EncodeOptions o;
    o.format = imaging::Format::Tiff;
    o.width = p.width;
    o.height = p.height;
    o.input = out;
    o.resolution = p.resolution;
    o.icc = std::move(icc);
    imaging::Encoder encoder;
    if (!encoder.Open(path, o)) return false;
    std::vector<std::uint8_t> in(static_cast<std::size_t>(decoder.rowBytes()));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(imaging::RowBytes(p.width, out)));
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (!decoder.ReadRows(in.data(), 1)) return false;
        convert(in.data(), row.data());
        if (!encoder.WriteRows(row.data(), 1)) return false;
    }
    return encoder.Finish();
}

}  // namespace

extern "C" int makeSimpleRGB(const char* path) {
    if (path == nullptr) return 1;
    imaging::DecodeOptions options;
    options.flattenAlpha = false;
    options.unspecifiedExtraIsAlpha = true;
    imaging::Decoder decoder;
    if (!decoder.Open(path, options)) return 1;
    const auto& p = decoder.properties();
    if (!p.hasAlpha) return 1;
    const auto& layout = p.rows;
    int samples = static_cast<int>(layout.samples());
    std::int32_t outBits = 0;
    bool flatten = false, skip = false;
    // ExtraSamples 1 is premultiplied alpha; 2 (and unspecified) straight.
    getBPS(static_cast<int>(layout.bitsPerPixel()), &outBits, &samples, &flatten, &skip, layout.premultiplied ? 1 : 2);
    imaging::RowLayout out;
    using Expander = void (*)(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t, bool,
                              bool);
    Expander expand = nullptr;
    switch (outBits) {
        case 8: out = imaging::kGrey8, expand = expand08; break;
        case 16: out = imaging::kGrey16, expand = expand16; break;
        case 24: out = imaging::kRgb24, expand = expand24; break;
        case 48: out = imaging::kRgb48, expand = expand48; break;
        default: return 1;
    }
    if (static_cast<std::uint32_t>(samples) != out.colourSamples) return 1;
    const std::size_t inBytes = static_cast<std::size_t>(decoder.rowBytes());
    const std::uint32_t width = p.width;
    const bool ok = rewriteRows(decoder, path, out, p.icc, [&](const std::uint8_t* in, std::uint8_t* row) {
        expand(in, row, width, 1, inBytes, flatten, skip);
    });
    return ok ? 1 : 0;
}

extern "C" int makeColorSyncURL(const char* path) {
    if (path == nullptr) return 1;
    imaging::Decoder decoder;
    if (!decoder.Open(path)) return 1;
    const auto& p = decoder.properties();
    // Only grey pages of 8 or 16 bits with a profile of their own are converted.
    if (p.rows.colourSamples != 1 || p.rows.alpha || (p.rows.bitsPerSample != 8 && p.rows.bitsPerSample != 16)) {
        return 1;
    }
    if (p.icc.empty()) return 1;
    auto transform = imaging::ColourTransform::GreyToGamma22(p.icc, p.rows.bitsPerSample);
    if (!transform) return 1;
    const std::uint32_t width = p.width;
    const bool ok = rewriteRows(decoder, path, p.rows, imaging::GreyGamma22Profile(),
                                [&](const std::uint8_t* in, std::uint8_t* row) { transform->Apply(in, row, width); });
    return ok ? 1 : 0;
}
