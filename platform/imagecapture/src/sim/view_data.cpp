/*
 * Builds small TIFF files in memory, used as ready-made scans for a view. viewFileData() chooses a
 * layout and fills matching pixels for the requested kind, and TiffBytes wraps them in a header,
 * value blocks and a directory. The kinds vary in alpha handling, sample depth, colour profile and
 * width. The layout and the pixel bytes are built separately and must agree, as nothing compares
 * them.
 */
#include "sim/view_data.h"

#include <lcms2.h>

#include <cstring>

namespace imagecapture::sim {

namespace {

// An uncompressed little-endian TIFF of one strip.
class TiffBytes {
  public:
    // The pixel vector must hold width * height * samples values of the given bit depth; make()
    // takes the strip length from the vector alone.
    struct Layout {
        std::uint32_t width, height;
        std::uint16_t bits, samples, photometric;
        std::uint16_t extraSamples;  // 0 none, else the ExtraSamples value
        std::vector<std::uint8_t> icc;
    };

    // Appends each block and notes its offset, so the directory, written last, can refer to them.
    // The last four header bytes stay zero until the directory's position is known.
    static std::vector<std::uint8_t> make(const Layout& l, const std::vector<std::uint8_t>& pixels) {
        TiffBytes t;
        t.b_ = {'I', 'I', 42, 0, 0, 0, 0, 0};
        // Pixels, then the variable-size values, then the directory.
        const std::uint32_t pixelOffset = 8;
        t.b_.insert(t.b_.end(), pixels.begin(), pixels.end());
        t.align();
        // One short per sample. The block is written for every layout, but the directory points to
        // it only from three samples up.
        const std::uint32_t bitsOffset = t.size();
        for (int i = 0; i < l.samples; ++i) t.u16(l.bits);
        t.align();
        const std::uint32_t resOffset = t.size();
        // The fraction 300/1, shared by the horizontal and vertical resolution entries.
        t.u32(300);
        t.u32(1);
        std::uint32_t iccOffset = 0;
        if (!l.icc.empty()) {
            iccOffset = t.size();
            t.b_.insert(t.b_.end(), l.icc.begin(), l.icc.end());
            t.align();
        }
        const std::uint32_t ifd = t.size();
        // Fills in the header's directory offset. Unlike u32(), this copies in host byte order, so
        // it relies on a little-endian host.
        std::memcpy(t.b_.data() + 4, &ifd, 4);
        struct Entry {
            std::uint16_t tag, type;
            std::uint32_t count, value;
        };
        // TIFF requires ascending tags. The two optional entries below have the highest numbers,
        // so appending them keeps the order.
        std::vector<Entry> e = {
            {256, 4, 1, l.width},
            {257, 4, 1, l.height},
            {258, 3, l.samples, l.samples == 1 ? l.bits : bitsOffset},
            {259, 3, 1, 1},
            {262, 3, 1, l.photometric},
            {273, 4, 1, pixelOffset},
            {277, 3, 1, l.samples},
            {278, 4, 1, l.height},
            {279, 4, 1, static_cast<std::uint32_t>(pixels.size())},
            {282, 5, 1, resOffset},
            {283, 5, 1, resOffset},
            {296, 3, 1, 2},
        };
        if (l.extraSamples != 0) e.push_back({338, 3, 1, l.extraSamples});
        if (!l.icc.empty()) e.push_back({34675, 7, static_cast<std::uint32_t>(l.icc.size()), iccOffset});
        // Counted after the optional entries: 12 without them, 14 with both.
        t.u16(static_cast<std::uint16_t>(e.size()));
        for (const auto& x : e) {
            t.u16(x.tag);
            t.u16(x.type);
            t.u32(x.count);
            // A single short sits in the first half of the four-byte value field, and the zero
            // after it fills the rest.
            if (x.type == 3 && x.count == 1) {
                t.u16(static_cast<std::uint16_t>(x.value));
                t.u16(0);
            } else if (x.type == 3 && x.count == 2) {
                // Two shorts fit in the entry itself.
                t.u16(l.bits);
                t.u16(l.bits);
            } else {
                t.u32(x.value);
            }
        }
        // No further directory follows, so the file has one page.
        t.u32(0);
        // b_ is a member, not a local variable, so without the move the whole file would be
        // copied.
        return std::move(t.b_);
    }

  private:
    std::uint32_t size() const { return static_cast<std::uint32_t>(b_.size()); }
    // Offsets in a TIFF must be even; an odd length gets one zero byte.
    void align() {
        if (b_.size() % 2 != 0) b_.push_back(0);
    }
    // Low byte first whatever the host's order: 0x1234 becomes 34 12.
    void u16(std::uint16_t v) {
        b_.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    std::vector<std::uint8_t> b_;
};

// A grey profile with gamma 1.0, so values are proportional to light. If it cannot be made the
// result is empty, and make() then leaves the profile entry out.
std::vector<std::uint8_t> linearGreyProfile() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // Can go at once, since the profile keeps its own copy of the curve.
    cmsFreeToneCurve(curve);
    std::vector<std::uint8_t> out;
    cmsUInt32Number n = 0;
    // The first call, without a buffer, only reports the size; the second fills the buffer.
    if (p != nullptr && cmsSaveProfileToMem(p, nullptr, &n) && n > 0) {
        out.resize(n);
        cmsSaveProfileToMem(p, out.data(), &n);
    }
    if (p != nullptr) cmsCloseProfile(p);
    return out;
}

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

}  // namespace

std::vector<std::uint8_t> viewFileData(ViewData kind) {
    // 16 x 8 pixels: the alpha runs 0, 64, 128, 255 across each row, the
    // colour steps down the rows.
    constexpr std::uint32_t W = 16, H = 8;
    const std::uint8_t alphas[4] = {0, 64, 128, 255};
    std::vector<std::uint8_t> px;
    // Starts as 8-bit grey with one sample and no alpha; each case changes only what differs.
    TiffBytes::Layout l{W, H, 8, 1, 1, 0, {}};
    switch (kind) {
        case ViewData::Gray8Alpha:
            l.samples = 2;
            // 2 declares straight alpha, so the grey below is written unscaled even where alpha is
            // 0.
            l.extraSamples = 2;
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    px.push_back(static_cast<std::uint8_t>(100 + y));
                    px.push_back(alphas[x % 4]);
                }
            }
            break;
        case ViewData::Gray16Alpha:
            l.bits = 16;
            l.samples = 2;
            // 1 declares premultiplied alpha, so the grey must be scaled by it below.
            l.extraSamples = 1;
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    // 257 stretches 8 bits to the full 16: 255 becomes 65535 and 64 becomes 16448.
                    const std::uint16_t a = static_cast<std::uint16_t>(alphas[x % 4] * 257);
                    // Multiplied in 32 bits before dividing. In row 0, alpha 16448 turns 30000
                    // into 7529, rounded down.
                    put16(px, static_cast<std::uint16_t>((std::uint32_t(a) * (30000 + y)) / 65535));
                    put16(px, a);
                }
            }
            break;
        case ViewData::RGBAPremultiplied:
        case ViewData::RGBAStraight:
            l.samples = 4;
            l.photometric = 2;
            l.extraSamples = kind == ViewData::RGBAPremultiplied ? 1 : 2;
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    const std::uint8_t a = alphas[x % 4];
                    const std::uint8_t c[3] = {200, static_cast<std::uint8_t>(100 + y), 50};
                    for (std::uint8_t v : c) {
                        // Premultiplied colour rounds down too: 200 at alpha 128 gives 25600 / 255
                        // = 100. Straight colour stays 200.
                        px.push_back(kind == ViewData::RGBAPremultiplied ? static_cast<std::uint8_t>(v * a / 255) : v);
                    }
                    px.push_back(a);
                }
            }
            break;
        case ViewData::Gray16ICC:
            l.bits = 16;
            l.icc = linearGreyProfile();
            for (std::uint32_t y = 0; y < H; ++y) {
                // Climbs in steps of 4096 along a row and 16 per row; the largest value, 15 * 4096
                // + 7 * 16 = 61552, still fits in 16 bits.
                for (std::uint32_t x = 0; x < W; ++x) put16(px, static_cast<std::uint16_t>(x * 4096 + y * 16));
            }
            break;
        case ViewData::Oversize:
            // Replaces the 16 x 8 size. With only two rows of one-byte pixels, the very wide image
            // takes just 80000 bytes.
            l.width = 40000;
            l.height = 2;
            px.assign(static_cast<std::size_t>(l.width) * l.height, 200);
            break;
    }
    return TiffBytes::make(l, px);
}

}  // namespace imagecapture::sim
