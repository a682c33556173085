// The row converters: flattening over white by the published formula, depth
// and colour changes, and row sizes in 64 bits.
#include "imaging/rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FlattenOverWhite, EightBitGreyAndColourFollowTheFormula) {
    // (100 x 128 + 127 x 256) >> 8 = 177; alpha 0 is white; alpha 255 keeps the
    // value; each pixel advances by its whole size.
    const Bytes grey = {100, 128, 100, 0, 100, 255, 7, 1};
    Bytes out(4);
    FlattenOverWhite(grey.data(), out.data(), 4, RowLayout{8, 1, true});
    // The third pixel shows that alpha 255 is a case of its own: the formula would give (100 *
    // 255) >> 8 = 99, but the value has to stay 100. The last one, nearly transparent, gives 254.
    EXPECT_EQ(out, (Bytes{177, 255, 100, (7 * 1 + 254 * 256) >> 8}));

    const Bytes rgba = {10, 20, 30, 128, 1, 2, 3, 0};
    Bytes rgb(6);
    FlattenOverWhite(rgba.data(), rgb.data(), 2, RowLayout{8, 3, true});
    // The first pixel becomes 132, 137, 142. The second has alpha 0 and turns white whatever its
    // colour.
    EXPECT_EQ(rgb, (Bytes{(10 * 128 + 127 * 256) >> 8, (20 * 128 + 127 * 256) >> 8, (30 * 128 + 127 * 256) >> 8, 255,
                          255, 255}));
}

TEST(FlattenOverWhite, SixteenBitSamplesAreLowByteFirstAndPremultipliedAddsTheRest) {
    // v = 0x1234, a = 0x8000: (v x a + (M - a) x 65536) >> 16.
    const std::uint32_t v = 0x1234, a = 0x8000;
    // Works out to 32767 + 2330 = 35097. The 64-bit constant keeps the sum from being computed in
    // 32 bits.
    const std::uint32_t expected = (v * a + (65535 - a) * 65536ull) >> 16;
    const Bytes pixel = {0x34, 0x12, 0x00, 0x80};
    Bytes out(2);
    FlattenOverWhite(pixel.data(), out.data(), 1, RowLayout{16, 1, true});
    EXPECT_EQ(out[0] | (out[1] << 8), static_cast<int>(expected));

    // Premultiplied: v + (M - a), capped.
    const Bytes pre = {50, 200, 250, 100};
    Bytes flat(3);
    FlattenOverWhite(pre.data(), flat.data(), 1, RowLayout{8, 3, true, true});
    // 255 - 100 = 155 is added to each colour sample: 50 gives 205, while 200 and 250 would pass
    // 255 and are capped.
    EXPECT_EQ(flat, (Bytes{205, 255, 255}));
}

TEST(FlattenOverWhite, WorksInPlace) {
    Bytes row = {100, 128, 100, 0, 100, 255};
    FlattenOverWhite(row.data(), row.data(), 3, RowLayout{8, 1, true});
    // Two bytes are read for each one written, so the output never overtakes the input. The rest
    // of the buffer is left over and is not compared.
    EXPECT_EQ((Bytes{row[0], row[1], row[2]}), (Bytes{177, 255, 100}));
}

TEST(RowConverters, DepthColourAndOrder) {
    const Bytes bits = {0b10100000, 0b10000000};  // pixels 0, 2 and 8 set (white) of 9
    Bytes grey(9);
    // The ninth pixel is the top bit of the second byte, so a count that is no multiple of 8 is
    // covered.
    BilevelToGrey(bits.data(), grey.data(), 9);
    EXPECT_EQ(grey, (Bytes{255, 0, 255, 0, 0, 0, 0, 0, 255}));
    Bytes rgb(6);
    BilevelToRgb(bits.data(), rgb.data(), 2);
    EXPECT_EQ(rgb, (Bytes{255, 255, 255, 0, 0, 0}));

    const Bytes grey16 = {0x01, 0xAB, 0xFF, 0x00};
    Bytes eight(2);
    SixteenToEight(grey16.data(), eight.data(), 2);
    // The high byte is kept and nothing is rounded: 0x00FF becomes 0x00.
    EXPECT_EQ(eight, (Bytes{0xAB, 0x00}));
    Bytes rgb48(12);
    GreyToRgb(grey16.data(), rgb48.data(), 2, 16);
    // At depth 16 each sample is repeated as a pair of bytes, low byte first.
    EXPECT_EQ(rgb48, (Bytes{0x01, 0xAB, 0x01, 0xAB, 0x01, 0xAB, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));

    Bytes bgr = {1, 2, 3, 4, 5, 6};
    SwapRedBlue(bgr.data(), bgr.data(), 2);
    EXPECT_EQ(bgr, (Bytes{3, 2, 1, 6, 5, 4}));
    Bytes swapped = {1, 2, 3, 4};
    // The count is in samples of two bytes here, but in bytes for InvertBytes below.
    SwapSixteen(swapped.data(), swapped.data(), 2);
    EXPECT_EQ(swapped, (Bytes{2, 1, 4, 3}));
    Bytes inverted = {0x0F, 0xF0};
    InvertBytes(inverted.data(), inverted.data(), 2);
    EXPECT_EQ(inverted, (Bytes{0xF0, 0x0F}));
}

struct ConvertCase {
    const char* name;
    RowLayout from;
    RowLayout to;
    Bytes source;
    Bytes expected;  // empty: the conversion is refused
};

class ConvertRowTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertRowTest, Converts) {
    const ConvertCase& c = GetParam();
    const std::size_t width = 2;
    // The fill value exposes bytes that the conversion leaves unwritten, including unused bits of
    // a 1-bit row, which must come out as 0.
    Bytes out(RowBytes(width, c.to), 0xEE);
    // Room for one source row without its alpha, which is what remains after flattening and before
    // the change of depth or colour.
    Bytes scratch(RowBytes(width, RowLayout{c.from.bitsPerSample, c.from.colourSamples}));
    const bool ok = ConvertRow(c.source.data(), c.from, out.data(), c.to, width, scratch.data());
    if (c.expected.empty()) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, c.expected);
}

// Going from 8 to 16 bits repeats the byte, so 0x12 becomes 0x1212 and 255 becomes 65535, the full
// range. Grey turns white in a 1-bit row from 128 upwards. Grey with alpha is flattened first, 100
// at alpha 128 giving 177, and then spread to three channels.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvertRowTest,
    ::testing::Values(
        ConvertCase{"BilevelToGrey", kBilevel, kGrey8, {0b01000000}, {0, 255}},
        ConvertCase{"BilevelToRgb48", kBilevel, kRgb48, {0b10000000}, {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0}},
        ConvertCase{"Grey16ToGrey8", kGrey16, kGrey8, {0x10, 0x80, 0xFF, 0x7F}, {0x80, 0x7F}},
        ConvertCase{"Grey8ToGrey16", kGrey8, kGrey16, {0x12, 0xFF}, {0x12, 0x12, 0xFF, 0xFF}},
        ConvertCase{"Grey8ToRgb", kGrey8, kRgb24, {7, 9}, {7, 7, 7, 9, 9, 9}},
        ConvertCase{"Rgb48ToRgb24", kRgb48, kRgb24, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, {1, 2, 3, 4, 5, 6}},
        ConvertCase{"GreyToBilevel", kGrey8, kBilevel, {127, 128}, {0b01000000}},
        ConvertCase{"GreyAlphaToRgb", RowLayout{8, 1, true}, kRgb24, {100, 128, 9, 0}, {177, 177, 177, 255, 255, 255}},
        ConvertCase{"ColourToGreyIsRefused", kRgb24, kGrey8, {1, 2, 3, 4, 5, 6}, {}},
        ConvertCase{"ColourBilevelIsNoLayout", kRgb24, RowLayout{1, 3}, {1, 2, 3, 4, 5, 6}, {}}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return std::string(info.param.name); });

TEST(RowBytes, PacksBitsAndDoesNotWrap) {
    // 1001 bits fill 125 bytes and one bit more, so the size is rounded up to 126.
    EXPECT_EQ(RowBytes(1001, kBilevel), 126u);
    EXPECT_EQ(RowBytes(3, kRgb48), 18u);
    EXPECT_EQ(RowBytes(5, RowLayout{8, 3, true}), 20u);
    // 2^32 pixels of six bytes do not fit in 32 bits; a narrower product would wrap to 0 and lead
    // to a buffer that is far too small.
    EXPECT_EQ(RowBytes(0x100000000ull, kRgb48), 0x600000000ull);
    EXPECT_FALSE(IsValidLayout(RowLayout{1, 1, true}));
    EXPECT_FALSE(IsValidLayout(RowLayout{4, 1}));
    EXPECT_TRUE(IsValidLayout(RowLayout{16, 3, true}));
}

}  // namespace
}  // namespace imaging
