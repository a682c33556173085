/*
 * Draws simulated pages straight into memory and checks the drawing, the stamp that identifies a
 * page, and the conversion of RGB rows into other sample layouts. Most tests build a spec with
 * a4(), draw it with render() and look at single pixels. The stamp tests pass the result on
 * through greyOf() to readStamp(), so they depend on convertRows() as well. The format tests need
 * no page and compare bytes with values worked out in the test.
 */
#include "imagecapture/sim/page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/sim_harness.h"

namespace imagecapture::sim {
namespace {

struct Rendered {
    PageSpec spec;
    std::vector<std::uint8_t> rgb;
    // Points at the three bytes of one pixel. Rows follow each other without padding, and the cast
    // makes the offset a size_t before it can outgrow 32 bits. There is no range check, so x and y
    // must lie on the page.
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return rgb.data() + (static_cast<std::size_t>(y) * spec.width + x) * 3;
    }
};

Rendered render(const PageSpec& spec) {
    Rendered r{spec, std::vector<std::uint8_t>(static_cast<std::size_t>(spec.width) * spec.height * 3)};
    PageRenderer(spec).renderRGB(0, spec.height, r.rgb.data());
    return r;
}

// Converts row by row with a format one row high. At 8 bits and one channel a row takes exactly
// width bytes, so row y starts at y * width.
GreyImage greyOf(const Rendered& r) {
    GreyImage g{r.spec.width, r.spec.height, {}};
    PageFormat f;
    f.width = r.spec.width;
    f.height = 1;
    f.channels = 1;
    f.bitsPerSample = 8;
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) convertRows(f, r.at(0, y), 1, g.pixels.data() + y * g.width);
    return g;
}

PageSpec a4(double dpi, int page = 3, int sheet = 2, bool back = true) {
    PageSpec s;
    // The casts cut off the fraction: at 75 dpi the page is 620 by 876 pixels, from 620.25 and
    // 876.75.
    s.width = static_cast<std::uint32_t>(8.27 * dpi);
    s.height = static_cast<std::uint32_t>(11.69 * dpi);
    s.dpi = dpi;
    s.deviceName = "Vessa ZA540";
    s.page = page;
    s.sheet = sheet;
    s.back = back;
    return s;
}

TEST(Stamp, ReadsBackAtEveryQuarterTurnAndAtLowResolution) {
    for (double dpi : {75.0, 150.0, 300.0}) {
        const auto page = render(a4(dpi, 7, 5, true));
        const auto grey = greyOf(page);
        for (int t = 0; t < 4; ++t) {
            const auto v = readStamp(ictest::turn(grey, t), dpi);
            ASSERT_TRUE(v) << "dpi " << dpi << " turn " << t;
            EXPECT_EQ(*v, (StampValue{7, 5, true})) << "dpi " << dpi << " turn " << t;
        }
    }
    // The text holds the sheet and the side but not the page number: page 1 on the front of sheet
    // 3 gives "3F".
    EXPECT_EQ(stampText(StampValue{1, 3, false}), "3F");
    EXPECT_EQ(stampText(StampValue{2, 3, true}), "3B");
}

TEST(Stamp, ARingWithAWrongCheckOrABlankPageIsNoStamp) {
    auto grey = greyOf(render(a4(100)));
    GreyImage blank{grey.width, grey.height, std::vector<std::uint8_t>(grey.pixels.size(), 255)};
    EXPECT_FALSE(readStamp(blank, 100));
    // Flip one data cell (row 3, column 3 of the grid: the page's bits).
    const double cell = 0.2 * 100, ox = grey.width / 2.0 - 3.5 * cell, oy = grey.height / 2.0 - 3.5 * cell;
    for (int y = static_cast<int>(oy + 3 * cell); y < static_cast<int>(oy + 4 * cell); ++y) {
        for (int x = static_cast<int>(ox + 3 * cell); x < static_cast<int>(ox + 4 * cell); ++x) {
            auto& p = grey.pixels[static_cast<std::size_t>(y) * grey.width + x];
            // Turns dark into white and light into black within this one cell. The ring around the
            // grid stays as drawn, so the refusal has to come from the contents.
            p = p < 128 ? 255 : 0;
        }
    }
    EXPECT_FALSE(readStamp(grey, 100));
    // At 300 dpi one cell would be 60 pixels, so a 10 by 10 image has no room for a stamp, even
    // though it is all black.
    EXPECT_FALSE(readStamp(GreyImage{10, 10, std::vector<std::uint8_t>(100, 0)}, 300));
}

TEST(PageRenderer, DrawsTheMarksWhereTheyCatchTurnsAndChannelSwaps) {
    const auto page = render(a4(100));
    // The colour bar at 1.55 in: red on the left, green in the middle, blue on the right.
    const std::uint32_t y = 155;
    const auto* left = page.at(100, y);
    const auto* middle = page.at(page.spec.width / 2, y);
    const auto* right = page.at(page.spec.width - 100, y);
    // Copying into ints makes a failure print numbers instead of characters.
    EXPECT_EQ(std::vector<int>(left, left + 3), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(std::vector<int>(middle, middle + 3), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(std::vector<int>(right, right + 3), (std::vector<int>{0, 0, 255}));
    // The "F" mark: stem and top bar dark, the corner below the top bar's end light.
    EXPECT_EQ(page.at(33, 60)[0], 0);    // stem
    EXPECT_EQ(page.at(60, 33)[0], 0);    // top bar
    EXPECT_EQ(page.at(65, 80)[0], 255);  // right of the stem, below the top bar: paper
    // Paper margins are white.
    EXPECT_EQ(page.at(page.spec.width - 5, page.spec.height - 5)[1], 255);
}

TEST(PageRenderer, BandsInAnyOrderMatchTheWholePage) {
    const auto spec = a4(75);
    const auto whole = render(spec);
    const PageRenderer r(spec);
    std::vector<std::uint8_t> band(static_cast<std::size_t>(spec.width) * 3 * 37);
    // The starts jump back and forth, so a band must not depend on the one drawn before it. The
    // page has 876 rows, so each of these bands is a full 37; the minimum below matters for a
    // start within 37 rows of the foot.
    for (std::uint32_t y0 : {370u, 0u, 740u, 111u}) {
        const std::uint32_t n = std::min<std::uint32_t>(37, spec.height - y0);
        r.renderRGB(y0, n, band.data());
        EXPECT_EQ(std::memcmp(band.data(), whole.at(0, y0), static_cast<std::size_t>(spec.width) * 3 * n), 0) << y0;
    }
}

// Looks at every fourth pixel of every fourth row. The weights add up to 256, so the shift by 8
// keeps white at 255, outside the range, as is black. Strong colours can fall inside it: pure red
// gives 77 * 255 >> 8 = 76.
double midToneShare(const Rendered& r) {
    std::size_t mid = 0, n = 0;
    for (std::uint32_t y = 0; y < r.spec.height; y += 4) {
        for (std::uint32_t x = 0; x < r.spec.width; x += 4) {
            const auto* p = r.at(x, y);
            const int g = (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
            mid += (g >= 48 && g <= 208) ? 1 : 0;
            ++n;
        }
    }
    return static_cast<double>(mid) / n;
}

TEST(PageRenderer, VariantsDifferInHowMuchOfThePageIsPhoto) {
    auto spec = a4(50);
    const double document = midToneShare(render(spec));
    spec.variant = "photo";
    const double photo = midToneShare(render(spec));
    spec.variant = "photos3";
    const auto three = render(spec);
    EXPECT_LT(document, 0.4);
    EXPECT_GT(photo, 0.4);
    // photos3: white between the photos, photo at the centre of each.
    EXPECT_EQ(three.at(spec.width / 2, 100)[0], 255);
    EXPECT_NE(three.at(spec.width / 4, spec.height / 4)[0], 255);
    EXPECT_NE(three.at(3 * spec.width / 4, spec.height / 4)[0], 255);
    EXPECT_NE(three.at(spec.width / 2, 3 * spec.height / 4)[0], 255);
}

TEST(PageFormat, RowsComeInTheSharedLayout) {
    // Nine pixels are one more than a byte of single bits holds, so the 1-bit row needs a second
    // byte and shows its padding.
    const std::uint8_t rgb[] = {255, 255, 255, 0,   0, 0, 200, 100, 50,  10,  250, 10, 255, 0,
                                0,   0,   0,   255, 1, 1, 1,   254, 254, 254, 9,   9,  9};  // 9 pixels
    struct Case {
        int channels, bits;
    };
    const Case cases[] = {{1, 1}, {1, 8}, {1, 16}, {3, 16}};
    for (const auto& c : cases) {
        PageFormat f;
        f.width = 9;
        f.height = 1;
        f.channels = c.channels;
        f.bitsPerSample = c.bits;
        std::vector<std::uint8_t> out(rowBytes(f));
        convertRows(f, rgb, 1, out.data());
        // Adding 128 rounds to the nearest value. The pixel 200, 100, 50 gives 31978 >> 8 = 124,
        // which is black at one bit; 10, 250, 10 gives 151, which is white.
        std::vector<int> grey;
        for (int x = 0; x < 9; ++x)
            grey.push_back((77 * rgb[3 * x] + 150 * rgb[3 * x + 1] + 29 * rgb[3 * x + 2] + 128) >> 8);
        if (c.bits == 1) {
            ASSERT_EQ(out.size(), 2u);
            for (int x = 0; x < 9; ++x) {
                // The leftmost pixel sits in the highest bit: pixel 0 is bit 7 of the first byte,
                // pixel 8 is bit 7 of the second.
                EXPECT_EQ((out[x / 8] >> (7 - x % 8)) & 1, grey[x] >= 128 ? 1 : 0) << x;
            }
            EXPECT_EQ(out[1] & 0x7F, 0);  // padding bits clear
        } else if (c.channels == 1 && c.bits == 8) {
            for (int x = 0; x < 9; ++x) EXPECT_EQ(out[x], grey[x]);
        } else if (c.channels == 1) {
            // Multiplying by 257 stretches 0..255 over the full 16 bits, 255 becoming 65535. Both
            // bytes of a sample then equal the 8-bit value.
            for (int x = 0; x < 9; ++x) EXPECT_EQ(out[2 * x] | (out[2 * x + 1] << 8), grey[x] * 257);
        } else {
            for (int i = 0; i < 27; ++i) EXPECT_EQ(out[2 * i] | (out[2 * i + 1] << 8), rgb[i] * 257);
        }
    }
}

TEST(PageFormat, CustomRenderedExifIsAMinimalValidSegment) {
    const auto e = customRenderedExif(1);
    // Six bytes of "Exif" prefix, then 44 of TIFF data: an 8-byte header and two directories of 18
    // bytes, each with one 12-byte entry.
    ASSERT_EQ(e.size(), 6u + 44u);
    EXPECT_EQ(std::memcmp(e.data(), "Exif\0\0II*\0", 10), 0);
    // Exif IFD at 26: one entry 0xA401, SHORT, count 1, value 1.
    const std::uint8_t* ifd = e.data() + 6 + 26;
    EXPECT_EQ(ifd[0], 1);
    EXPECT_EQ(ifd[2] | (ifd[3] << 8), 0xA401);
    EXPECT_EQ(ifd[4], 3);
    EXPECT_EQ(ifd[10], 1);
}

}  // namespace
}  // namespace imagecapture::sim
