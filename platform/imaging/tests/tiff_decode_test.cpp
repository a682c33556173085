// The TIFF decoder against fixtures written with libtiff: every depth and
// storage form gives back the pixels the fixture was made from; MinIsWhite,
// palette, CMYK and alpha are normalised; properties are reported as stored.
#include <gtest/gtest.h>

#include <functional>

#include "imaging/colour.h"
#include "support.h"

namespace imagingtest {
namespace {

using imagefixtures::Alpha;
using imagefixtures::Pixels;
using imagefixtures::TiffCompression;
using imagefixtures::TiffImage;

// One storage form of the round trip. setup changes how the pixels are stored and may be null;
// bigEndian stands apart because it goes into the TiffOptions of the file, not into TiffImage.
struct TiffCase {
    const char* name;
    std::uint32_t bits;
    std::uint32_t samples;
    std::function<void(TiffImage&)> setup;
    bool bigEndian = false;
};

class TiffRoundTripTest : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffRoundTripTest, RowsEqualThePixelsWritten) {
    const TiffCase& c = GetParam();
    TiffImage image;
    // Neither side is a multiple of 8, so tiles are only partly filled at the right and bottom
    // edges, and a 1-bit row ends inside its fifth byte (37 = 4 * 8 + 5).
    image.pixels = imagefixtures::Pattern(37, 23, c.bits, c.samples, 3);
    // A case with nullptr holds an empty std::function, which would throw if called.
    if (c.setup) c.setup(image);
    const auto path = Work() / "in.tif";
    std::string error;
    imagefixtures::TiffOptions options;
    options.bigEndian = c.bigEndian;
    ASSERT_TRUE(imagefixtures::WriteTiff(path, {image}, options, &error)) << error;

    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_EQ(d.properties.format, imaging::Format::Tiff);
    EXPECT_EQ(d.properties.width, 37u);
    EXPECT_EQ(d.properties.height, 23u);
    EXPECT_EQ(d.properties.rows.bitsPerSample, c.bits);
    EXPECT_EQ(d.properties.rows.colourSamples, c.samples);
    // The setups change only storage fields and leave the pixels alone, so one expectation serves
    // all cases: MinIsWhite, planes, tiles and big-endian words must come back in the form the
    // pixels were given.
    EXPECT_EQ(d.rows, image.pixels.data);
}

auto MinIsWhite = [](TiffImage& i) { i.minIsWhite = true; };
auto Lzw = [](TiffImage& i) { i.compression = TiffCompression::Lzw; };
auto Tiled = [](TiffImage& i) { i.tiled = true; };
auto Separate = [](TiffImage& i) { i.separatePlanes = true; };

// The name of a case ends the test's name, as in
// Depths/TiffRoundTripTest.RowsEqualThePixelsWritten/Rgb24Lzw. GoogleTest wants these names unique
// and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Depths, TiffRoundTripTest,
    ::testing::Values(TiffCase{"Bilevel", 1, 1, nullptr}, TiffCase{"BilevelMinIsWhite", 1, 1, MinIsWhite},
                      TiffCase{"BilevelLzwMinIsWhite", 1, 1,
                               [](TiffImage& i) {
                                   i.minIsWhite = true;
                                   i.compression = TiffCompression::Lzw;
                               }},
                      TiffCase{"BilevelTiled", 1, 1, Tiled},
                      TiffCase{"BilevelPackBits", 1, 1,
                               [](TiffImage& i) { i.compression = TiffCompression::PackBits; }},
                      TiffCase{"Grey8", 8, 1, nullptr}, TiffCase{"Grey8MinIsWhite", 8, 1, MinIsWhite},
                      TiffCase{"Grey8Lzw", 8, 1, Lzw},
                      TiffCase{"Grey8Deflate", 8, 1, [](TiffImage& i) { i.compression = TiffCompression::Deflate; }},
                      TiffCase{"Grey8OneRowStrips", 8, 1, [](TiffImage& i) { i.rowsPerStrip = 1; }},
                      TiffCase{"Grey8Tiled", 8, 1, Tiled}, TiffCase{"Grey16", 16, 1, nullptr},
                      TiffCase{"Grey16BigEndian", 16, 1, nullptr, true},
                      TiffCase{"Grey16MinIsWhite", 16, 1, MinIsWhite},
                      TiffCase{"Grey16TiledLzw", 16, 1,
                               [](TiffImage& i) {
                                   i.tiled = true;
                                   i.compression = TiffCompression::Lzw;
                               }},
                      TiffCase{"Rgb24", 8, 3, nullptr}, TiffCase{"Rgb24Lzw", 8, 3, Lzw},
                      TiffCase{"Rgb24BigEndian", 8, 3, nullptr, true}, TiffCase{"Rgb24Tiled", 8, 3, Tiled},
                      TiffCase{"Rgb24Separate", 8, 3, Separate},
                      TiffCase{"Rgb24SevenRowStripsSeparate", 8, 3,
                               [](TiffImage& i) {
                                   i.separatePlanes = true;
                                   // 23 rows in strips of 7 make strips of 7, 7, 7 and 2 rows, so
                                   // each plane ends in a short strip.
                                   i.rowsPerStrip = 7;
                               }},
                      TiffCase{"Rgb24TiledSeparate", 8, 3,
                               [](TiffImage& i) {
                                   i.tiled = true;
                                   i.separatePlanes = true;
                               }},
                      TiffCase{"Rgb48", 16, 3, nullptr}, TiffCase{"Rgb48BigEndian", 16, 3, nullptr, true},
                      TiffCase{"Rgb48Separate", 16, 3, Separate}, TiffCase{"Rgb48Tiled", 16, 3, Tiled}),
    [](const ::testing::TestParamInfo<TiffCase>& info) { return std::string(info.param.name); });

TEST(TiffDecode, SubByteGreyIsScaledTo8Bits) {
    for (std::uint32_t bits : {2u, 4u}) {
        for (bool minIsWhite : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, MinIsWhite " << minIsWhite);
            TiffImage image;
            // The source stays 8-bit while storedBits sets the depth in the file. 13 pixels take
            // 26 bits at depth 2 and 52 at depth 4, so either way a row ends inside a byte.
            image.pixels = imagefixtures::Pattern(13, 5, 8, 1);
            image.storedBits = bits;
            image.minIsWhite = minIsWhite;
            const auto path = Work() / "sub.tif";
            ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
            const Decoded d = DecodeAll(path);
            ASSERT_EQ(d.error, imaging::Error::None) << d.message;
            ASSERT_EQ(d.properties.rows, imaging::kGrey8);
            EXPECT_EQ(d.properties.fileBitsPerSample, bits);
            const std::uint32_t max = (1u << bits) - 1;
            Bytes expected;
            // Only the top bits of a sample survive, spread over 0 to 255: 200 becomes 200 >> 6 =
            // 3 and then 255 at 2 bits, or 200 >> 4 = 12 and then 204 at 4 bits. 255 divides
            // evenly by 3 and by 15, so the scaling needs no rounding. MinIsWhite must not change
            // the result.
            for (std::uint8_t v : image.pixels.data)
                expected.push_back(static_cast<std::uint8_t>((v >> (8 - bits)) * 255 / max));
            EXPECT_EQ(d.rows, expected);
        }
    }
}

TEST(TiffDecode, PaletteBecomesRgb) {
    TiffImage image;
    // The samples serve as palette indices here, not as grey levels; the 133 indices become 399
    // bytes of RGB.
    image.pixels = imagefixtures::Pattern(19, 7, 8, 1);
    image.palette = true;
    const auto path = Work() / "palette.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    ASSERT_EQ(d.properties.rows, imaging::kRgb24);
    Bytes expected;
    for (std::uint8_t index : image.pixels.data) {
        std::uint8_t rgb[3];
        imagefixtures::PaletteEntry(index, rgb);
        expected.insert(expected.end(), rgb, rgb + 3);
    }
    EXPECT_EQ(d.rows, expected);
}

TEST(TiffDecode, AlphaIsFlattenedOverWhiteUnlessKept) {
    struct Case {
        std::uint32_t bits;
        std::uint32_t samples;
        Alpha alpha;
    };
    // Four of the eight combinations, picked so that any two of the three properties meet in all
    // their pairings: both depths occur with both sample counts and both alpha kinds, and both
    // sample counts with both kinds.
    for (const Case& c : {Case{8, 2, Alpha::Unassociated}, Case{8, 4, Alpha::Associated},
                          Case{16, 4, Alpha::Unassociated}, Case{16, 2, Alpha::Associated}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.samples << " samples");
        TiffImage image;
        image.pixels = imagefixtures::Pattern(11, 6, c.bits, c.samples);
        image.alpha = c.alpha;
        const auto path = Work() / "alpha.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
        const Decoded flat = DecodeAll(path);
        ASSERT_EQ(flat.error, imaging::Error::None) << flat.message;
        // hasAlpha tells about the file and rows.alpha about the rows delivered, so flattening
        // clears only the second.
        EXPECT_TRUE(flat.properties.hasAlpha);
        EXPECT_FALSE(flat.properties.rows.alpha);
        // The comparison is exact, so the decoder has to round as FlattenedByHand does; a change
        // of rounding in one needs the same in the other.
        EXPECT_EQ(flat.rows, FlattenedByHand(image.pixels, c.alpha == Alpha::Associated).data);

        imaging::DecodeOptions keep;
        keep.flattenAlpha = false;
        const Decoded kept = DecodeAll(path, keep);
        ASSERT_EQ(kept.error, imaging::Error::None);
        EXPECT_TRUE(kept.properties.rows.alpha);
        EXPECT_EQ(kept.properties.rows.premultiplied, c.alpha == Alpha::Associated);
        EXPECT_EQ(kept.rows, image.pixels.data);
    }
}

TEST(TiffDecode, UnspecifiedExtraSampleIsDroppedNotTakenForAlpha) {
    TiffImage image;
    image.pixels = imagefixtures::Pattern(9, 4, 8, 4);
    image.alpha = Alpha::Unspecified;
    const auto path = Work() / "extra.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_FALSE(d.properties.hasAlpha);
    Bytes expected;
    // Three of four samples are copied unchanged, so 144 bytes become 108. Had the fourth been
    // taken for alpha, the colours would have been blended towards white.
    for (std::size_t i = 0; i < image.pixels.data.size(); i += 4) {
        expected.insert(expected.end(), image.pixels.data.begin() + static_cast<std::ptrdiff_t>(i),
                        image.pixels.data.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    EXPECT_EQ(d.rows, expected);
}

TEST(TiffDecode, CmykBecomesRgbThroughItsProfileElseByInversion) {
    TiffImage image;
    image.pixels = imagefixtures::Pattern(8, 3, 8, 4);
    image.cmyk = true;
    const auto path = Work() / "cmyk.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
    const Decoded plain = DecodeAll(path);
    ASSERT_EQ(plain.error, imaging::Error::None) << plain.message;
    EXPECT_TRUE(plain.properties.fromCmyk);
    EXPECT_TRUE(plain.properties.icc.empty());
    Bytes inverted;
    for (std::size_t i = 0; i < image.pixels.data.size(); i += 4) {
        // The fourth sample is black, which darkens the three inverted inks: C 55 and K 51 give
        // 200 * 204 / 255 = 160.
        const int k = image.pixels.data[i + 3];
        for (int c = 0; c < 3; ++c)
            inverted.push_back(static_cast<std::uint8_t>((255 - image.pixels.data[i + c]) * (255 - k) / 255));
    }
    EXPECT_EQ(plain.rows, inverted);

    // The fixture's profile exchanges red and blue: a reader that uses it shows it.
    image.icc = imagefixtures::CmykIcc();
    // The same pixels go to the same path with only the profile added, so a change in the rows
    // comes from the profile.
    ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
    const Decoded profiled = DecodeAll(path);
    ASSERT_EQ(profiled.error, imaging::Error::None) << profiled.message;
    // The CMYK profile no longer describes the converted rows, so sRGB is reported in its place.
    EXPECT_EQ(profiled.properties.icc, imaging::SrgbProfile());
    Bytes swapped = inverted;
    imaging::SwapRedBlue(swapped.data(), swapped.data(), swapped.size() / 3);
    // A transform through a profile need not match the integer formula exactly, hence a tolerance
    // where the plain case is compared for equality.
    EXPECT_LE(MaxDifference(profiled.rows, swapped), 12);
}

TEST(TiffDecode, JpegCompressedYCbCrComesOutAsRgb) {
    TiffImage image;
    // JPEG loses detail, and a uniform image has none to lose, so a bound of 2 can be held. A
    // missing colour conversion would still show: grey 180 in YCbCr is 180, 128, 128, which is off
    // by 52.
    image.pixels = imagefixtures::Solid(32, 32, 8, 3, 180);
    image.compression = TiffCompression::Jpeg;
    const auto path = Work() / "jpeg.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_EQ(d.properties.rows, imaging::kRgb24);
    EXPECT_LE(MaxDifference(d.rows, image.pixels.data), 2);
}

TEST(TiffDecode, PropertiesAreReportedAsStored) {
    using imagefixtures::Density;
    using imagefixtures::Unit;
    struct Case {
        const char* name;
        Density density;
        std::uint16_t orientation;
        bool known;
        double x, y;
        std::uint32_t reported;
    };
    // x and y differ where they are known, so exchanged axes would show. 100 and 50 per centimetre
    // become 254 and 127 per inch (times 2.54). Without a unit there is no known resolution, even
    // when 72 was given, and orientation 0 comes back as 1, the TIFF default.
    const Case cases[] = {
        {"inch", {Unit::Inch, 200.4, 199.6}, 6, true, 200.4, 199.6, 6},
        {"centimetre", {Unit::Centimetre, 100, 50}, 3, true, 254, 127, 3},
        {"no unit", {Unit::None, 0, 0}, 0, false, 0, 0, 1},
        {"unit none", {Unit::None, 72, 72}, 1, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffImage image;
        image.pixels = imagefixtures::Pattern(4, 4, 8, 3);
        image.density = c.density;
        image.orientation = c.orientation;
        const auto path = Work() / "props.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
        EXPECT_EQ(p.resolution.known, c.known);
        if (c.known) {
            EXPECT_NEAR(p.resolution.x, c.x, 0.01);
            EXPECT_NEAR(p.resolution.y, c.y, 0.01);
        }
        EXPECT_EQ(p.orientation, c.reported);
    }
}

TEST(TiffDecode, ProfilesAreCarriedOnlyWhenValidForTheImage) {
    struct Case {
        const char* name;
        std::uint32_t samples;
        Bytes icc;
        bool kept;
    };
    // A profile must fit the colour samples as well as be valid, so the grey one is kept with 1
    // sample and dropped with 3. The 300 bytes of the last entry exceed the 128-byte ICC header,
    // so a check for a minimum length of that size would not reject them.
    const Case cases[] = {
        {"sRGB on colour", 3, imagefixtures::SrgbIcc(), true},  {"grey on grey", 1, imagefixtures::GreyIcc(), true},
        {"grey on colour", 3, imagefixtures::GreyIcc(), false}, {"broken", 3, imagefixtures::BrokenIcc(), false},
        {"not a profile", 1, Bytes(300, 0x41), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffImage image;
        image.pixels = imagefixtures::Pattern(4, 4, 8, c.samples);
        image.icc = c.icc;
        const auto path = Work() / "icc.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(path, image));
        imaging::ImageProperties p;
        // A rejected profile does not make the image unreadable: the call still succeeds and icc
        // is left empty.
        ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
        EXPECT_EQ(p.icc, c.kept ? c.icc : Bytes{});
    }
}

TEST(TiffDecode, SeveralImagesAreCountedAndEachCanBeRead) {
    std::vector<TiffImage> images(3);
    // The images differ in size and layout, and only the last is MinIsWhite, so settings carried
    // over from a neighbour would show in the width or the rows.
    images[0].pixels = imagefixtures::Pattern(5, 4, 8, 1, 1);
    images[1].pixels = imagefixtures::Pattern(7, 3, 8, 3, 2);
    images[2].pixels = imagefixtures::Pattern(9, 2, 1, 1, 3);
    images[2].minIsWhite = true;
    const auto path = Work() / "multi.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, images));
    for (std::uint32_t index = 0; index < 3; ++index) {
        imaging::DecodeOptions options;
        options.imageIndex = index;
        const Decoded d = DecodeAll(path, options);
        ASSERT_EQ(d.error, imaging::Error::None) << d.message;
        EXPECT_EQ(d.properties.imageCount, 3u);
        EXPECT_EQ(d.properties.width, images[index].pixels.width);
        EXPECT_EQ(d.rows, images[index].pixels.data);
    }
    imaging::DecodeOptions past;
    // Indices start at 0, so 3 is the first one past three images.
    past.imageIndex = 3;
    EXPECT_EQ(DecodeAll(path, past).error, imaging::Error::Argument);
}

TEST(TiffDecode, BigTiffIsRead) {
    TiffImage image;
    // BigTIFF differs in its header and 64-bit offsets, not in its pixels, so 600 bytes of samples
    // are enough and no file beyond 4 GB is needed.
    image.pixels = imagefixtures::Pattern(10, 10, 16, 3);
    imagefixtures::TiffOptions options;
    options.bigTiff = true;
    const auto path = Work() / "big.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, {image}, options));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_EQ(d.rows, image.pixels.data);
}

}  // namespace
}  // namespace imagingtest
