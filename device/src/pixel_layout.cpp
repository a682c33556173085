#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/colour.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "lorrow/ica_pixel_layout.h"

void getBPS(int bitsPerPixel, std::int32_t* outBits, int* spp, bool* flattenAlpha, bool* skipSample, int bitmapFormat) {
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

// Flattening over white in the form that vectorises: for a below the maximum
// M, (v * a + (M - a) * (M + 1)) >> n is (M - a) + ((v * a) >> n) exactly,
// since (M - a) * (M + 1) is (M - a) shifted left by n; v * a fits in 2n bits.
template <typename T, int bits>
inline T flattenSample(T v, T a) {
    using Wide = std::conditional_t<bits == 8, std::uint16_t, std::uint32_t>;
    constexpr T M = static_cast<T>((1u << bits) - 1);
    const auto scaled = static_cast<T>((static_cast<Wide>(v) * a) >> bits);
    return a == M ? v : static_cast<T>(M - a + scaled);
}

// Grey rows: one colour sample per pixel and one extra sample, flattened in
// (alpha) or dropped. A plain indexed loop over restricted pointers, so that
// the compiler turns it into vector code.
template <typename T, int bits, bool flatten>
void greyRow(const T* __restrict s, T* __restrict d, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) d[x] = flatten ? flattenSample<T, bits>(s[2 * x], s[2 * x + 1]) : s[2 * x];
}

// Four-sample pixels to three-sample ones, four pixels at a time as whole
// words: W holds one source pixel (little-endian, first sample lowest).
template <typename T, typename W>
void packFourToThree(const T* __restrict s, T* __restrict d, std::size_t width) {
    static_assert(sizeof(W) == 4 * sizeof(T));
    constexpr int B = 8 * sizeof(T);
    constexpr W mask1 = (W(1) << B) - 1, mask2 = (W(1) << 2 * B) - 1, mask3 = (W(1) << 3 * B) - 1;
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        W p[4];
        for (std::size_t i = 0; i < 4; ++i) std::memcpy(&p[i], s + 4 * (x + i), sizeof(W));
        // Each word stored on its own: one 12-byte copy from the stack would
        // stall on reading back what was just stored.
        const W w0 = (p[0] & mask3) | (p[1] << 3 * B);
        const W w1 = ((p[1] >> B) & mask2) | (p[2] << 2 * B);
        const W w2 = ((p[2] >> 2 * B) & mask1) | (p[3] << B);
        std::memcpy(d + 3 * x, &w0, sizeof w0);
        std::memcpy(d + 3 * x + 4, &w1, sizeof w1);
        std::memcpy(d + 3 * x + 8, &w2, sizeof w2);
    }
    for (; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) d[3 * x + c] = s[4 * x + c];
    }
}

// An RGBA pixel as a little-endian word W (8 bits a sample in 32, 16 in 64),
// its colours flattened over white by its alpha. Red and blue are multiplied
// together in the two halves of the word, where each product fits.
template <typename W>
inline W flattenRgbaWord(W px) {
    constexpr int B = 2 * sizeof(W);
    constexpr W M = (W(1) << B) - 1, halves = M | M << 2 * B;
    const W a = px >> 3 * B, k = M - a;
    const W rb = (((px & halves) * a) >> B) & halves;
    const W g = (((px >> B) & M) * a) >> B;
    const W flat = (rb + k * (W(1) | W(1) << 2 * B)) | ((g + k) << B) | (px & (M << 3 * B));
    return a == M ? px : flat;
}

#if defined(__SSE2__)
// 16-bit lanes v flattened over white by the alpha in lane 3 of each group of
// four; max is the largest sample in every lane.
template <typename T>
inline __m128i flattenLanes(__m128i v, __m128i max) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
    const __m128i scaled = sizeof(T) == 1 ? _mm_srli_epi16(_mm_mullo_epi16(v, a), 8) : _mm_mulhi_epu16(v, a);
    const __m128i flat = _mm_add_epi16(_mm_sub_epi16(max, a), scaled);
    const __m128i opaque = _mm_cmpeq_epi16(a, max);
    return _mm_or_si128(_mm_and_si128(opaque, v), _mm_andnot_si128(opaque, flat));
}

// Four 8-bit RGBA pixels flattened, without widening: the even and the odd
// bytes of each 16-bit lane are multiplied by the pixel's alpha on their own.
inline __m128i flattenLanes8(__m128i v) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF), highBytes = _mm_set1_epi16(static_cast<short>(0xFF00));
    const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i a32 = _mm_srli_epi32(v, 24);
    const __m128i a = _mm_or_si128(a32, _mm_slli_epi32(a32, 16));  // alpha in each 16-bit lane
    const __m128i aa = _mm_or_si128(a, _mm_slli_epi16(a, 8));      // and in each byte
    const __m128i even = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(v, lowBytes), a), 8);
    const __m128i odd = _mm_and_si128(_mm_mullo_epi16(_mm_srli_epi16(v, 8), a), highBytes);
    const __m128i flat = _mm_add_epi8(_mm_or_si128(even, odd), _mm_sub_epi8(ones, aa));
    const __m128i opaque = _mm_cmpeq_epi8(aa, ones);
    return _mm_or_si128(_mm_and_si128(opaque, v), _mm_andnot_si128(opaque, flat));
}

// Four 8-bit RGBA pixels to RGB in the low 12 bytes: each 64-bit half drops
// its two alpha bytes, then the upper half moves down next to the lower.
inline __m128i packRgbaToRgb8(__m128i v) {
    const __m128i first = _mm_set1_epi64x(0xFFFFFF), second = _mm_set1_epi64x(0xFFFFFF000000);
    const __m128i halves = _mm_or_si128(_mm_and_si128(v, first), _mm_and_si128(_mm_srli_epi64(v, 8), second));
    return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_srli_si128(halves, 8), 6));
}
#endif

// Whole RGBA pixels flattened into words. With SSE2 (always there on x86-64)
// 16 bytes at a time in 16-bit lanes, as the compiler does not vectorise the
// word form on its own: its multiplies need 32- or 64-bit lanes.
template <typename T, typename W>
void flattenWords(const T* __restrict p, W* __restrict flat, std::size_t n) {
    std::size_t x = 0;
#if defined(__SSE2__)
    constexpr std::size_t perVector = 16 / sizeof(W);
    const __m128i max = _mm_set1_epi16(static_cast<short>(sizeof(T) == 1 ? 255 : 0xFFFF));
    for (; x + perVector <= n; x += perVector) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x));
        const __m128i out = sizeof(T) == 1 ? flattenLanes8(v) : flattenLanes<T>(v, max);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(flat + x), out);
    }
#endif
    for (; x < n; ++x) {
        W px;
        std::memcpy(&px, p + 4 * x, sizeof px);
        flat[x] = flattenRgbaWord(px);
    }
}

// RGB rows with one extra sample, dropped or flattened in.
template <typename T, int bits, bool flatten>
void rgbRow(const T* __restrict s, T* __restrict d, std::size_t width) {
    static_assert(std::endian::native == std::endian::little, "the packing takes the first sample as the lowest");
    using W = std::conditional_t<bits == 8, std::uint32_t, std::uint64_t>;
    std::size_t x0 = 0;
#if defined(__SSE2__)
    if constexpr (bits == 8) {
        // Four pixels a step, flattened and packed in a register. Each store
        // writes 16 bytes of which the next step overwrites the last 4, so the
        // steps end 8 pixels before the row does; the rest goes below.
        for (; x0 + 8 <= width; x0 += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x0));
            if constexpr (flatten) v = flattenLanes8(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x0), packRgbaToRgb8(v));
        }
        s += 4 * x0;
        d += 3 * x0;
        width -= x0;
    }
#endif
    if constexpr (!flatten) {
        packFourToThree<T, W>(s, d, width);
    } else {
        // Whole pixels flattened into a small buffer on the stack, then packed.
        constexpr std::size_t kChunk = 512;
        alignas(16) W flat[kChunk];
        for (std::size_t c0 = 0; c0 < width; c0 += kChunk) {
            const std::size_t n = std::min(kChunk, width - c0);
            flattenWords(s + 4 * c0, flat, n);
            packFourToThree<T, W>(reinterpret_cast<const T*>(flat), d + 3 * c0, n);
        }
    }
}

// colours: colour samples per pixel; extra: samples after them; bits: 8 or 16.
// 16-bit rows are read in place, so a source row starts on an even address.
template <int colours, int extra, int bits, bool flatten>
void expandRows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
                std::size_t bytesPerRow) {
    using T = std::conditional_t<bits == 8, std::uint8_t, std::uint16_t>;
    constexpr std::size_t outPixel = static_cast<std::size_t>(colours) * sizeof(T);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + bytesPerRow * y;
        std::uint8_t* d = dst + outPixel * width * y;
        if constexpr (extra == 0) {
            std::memcpy(d, s, outPixel * width);
        } else {
            const auto* in = reinterpret_cast<const T*>(s);
            auto* out = reinterpret_cast<T*>(d);
            if constexpr (colours == 1) {
                greyRow<T, bits, flatten>(in, out, width);
            } else {
                rgbRow<T, bits, flatten>(in, out, width);
            }
        }
    }
}

}  // namespace

#define LORROW_DEFINE(name, colours, extra, bits, flatten)                                           \
    void name(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height, \
              std::size_t bytesPerRow) {                                                             \
        expandRows<colours, extra, bits, flatten>(src, dst, width, height, bytesPerRow);             \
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

#define LORROW_DISPATCH(name)                                                                        \
    void name(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height, \
              std::size_t bytesPerRow, bool flattenAlpha, bool skipSample) {                         \
        if (flattenAlpha) {                                                                          \
            name##_isAlpha(src, dst, width, height, bytesPerRow);                                    \
        } else if (skipSample) {                                                                     \
            name##_isExtra(src, dst, width, height, bytesPerRow);                                    \
        } else {                                                                                     \
            name##_noExtra(src, dst, width, height, bytesPerRow);                                    \
        }                                                                                            \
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
    using Expander =
        void (*)(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t, bool, bool);
    Expander expand = nullptr;
    switch (outBits) {
        case 8:
            out = imaging::kGrey8, expand = expand08;
            break;
        case 16:
            out = imaging::kGrey16, expand = expand16;
            break;
        case 24:
            out = imaging::kRgb24, expand = expand24;
            break;
        case 48:
            out = imaging::kRgb48, expand = expand48;
            break;
        default:
            return 1;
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
