// The JPEG decoder against djpeg, the reference decoder, and its properties;
// the PNG decoder against fixtures written with libpng.
#include <gtest/gtest.h>

#include "imaging/colour.h"
#include "support.h"

namespace imagingtest {
namespace {

using imagefixtures::Density;
using imagefixtures::JpegImage;
using imagefixtures::PngImage;
using imagefixtures::Unit;

// A smooth picture: JPEG keeps it close, so a colour or order fault shows.
imagefixtures::Pixels Gradient(std::uint32_t width, std::uint32_t height, std::uint32_t samples) {
    imagefixtures::Pixels p = imagefixtures::Solid(width, height, 8, samples, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t s = 0; s < samples; ++s) {
                // With width 16 the first sample climbs from 0 to 15 * 255 / 16 = 239 along a row,
                // the second climbs the same way down the columns, and the third falls from 255 to
                // 16. The three differ in axis or direction, so swapped channels or swapped axes
                // give a visibly different picture.
                p.Row(y)[x * samples + s] = static_cast<std::uint8_t>(s == 0   ? x * 255 / width
                                                                      : s == 1 ? y * 255 / height
                                                                               : 255 - x * 255 / width);
            }
        }
    }
    return p;
}

// ---- JPEG ------------------------------------------------------------------------------

struct JpegCase {
    const char* name;
    std::uint32_t samples;
    bool progressive;
    // Handed as it is to restartInterval; false leaves the file without restart markers.
    bool restart;
    // The denominator of the scale, 1 for full size. The same number goes to the decoder and to
    // djpeg, so the two are compared at the same size.
    int scale;
};

// Holds no state of its own: each row of the table below becomes one run of the test body, which
// reads its row through GetParam.
class JpegAgainstDjpegTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegAgainstDjpegTest, RowsEqualTheReferenceDecoder) {
    const JpegCase& c = GetParam();
    JpegImage image;
    // Neither 53 nor 29 is a multiple of 8, so the last blocks on the right and at the bottom are
    // partly outside the picture and have to be cropped. A decoder that gets only whole blocks
    // right fails here.
    image.pixels = imagefixtures::Pattern(53, 29, 8, c.samples);
    image.progressive = c.progressive;
    image.restartInterval = c.restart;
    const auto path = Work() / "in.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
    imaging::DecodeOptions options;
    options.scaleDenominator = static_cast<std::uint32_t>(c.scale);
    const Decoded d = DecodeAll(path, options);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    const Reference r = Djpeg(path, c.scale);
    // The expected size comes from the reference and not from a division here, because 53 / 8 and
    // 29 / 8 are not whole and the rounding has to agree with djpeg too.
    EXPECT_EQ(d.properties.width, r.width);
    EXPECT_EQ(d.properties.height, r.height);
    EXPECT_EQ(d.properties.rows.colourSamples, r.channels);
    // Compared byte for byte with no tolerance. A different inverse DCT, chroma upsampling or
    // colour conversion that is off by a single level makes this fail.
    EXPECT_EQ(d.rows, r.pixels);
}

// The lambda at the end turns the name into part of the test's name, so names must be unique and
// made of letters and digits. Both grey and colour, and both sequential and progressive files,
// appear with and without scaling.
INSTANTIATE_TEST_SUITE_P(Table, JpegAgainstDjpegTest,
                         ::testing::Values(JpegCase{"Grey", 1, false, false, 1}, JpegCase{"Colour", 3, false, false, 1},
                                           JpegCase{"Progressive", 3, true, false, 1},
                                           JpegCase{"Restarts", 3, false, true, 1},
                                           JpegCase{"HalfSize", 3, false, false, 2},
                                           JpegCase{"QuarterGrey", 1, false, false, 4},
                                           JpegCase{"EighthProgressive", 3, true, false, 8}),
                         [](const ::testing::TestParamInfo<JpegCase>& info) { return std::string(info.param.name); });

TEST(JpegDecode, ScaleMustBeAPowerOfTwoUpToEight) {
    JpegImage image;
    image.pixels = Gradient(16, 16, 1);
    const auto path = Work() / "scale.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
    // The file itself is valid, so the error can come only from the option: 0 is no scale at all,
    // 3 is not a power of two, and 16 is one but lies above eight.
    for (std::uint32_t denominator : {0u, 3u, 16u}) {
        imaging::DecodeOptions options;
        options.scaleDenominator = denominator;
        EXPECT_EQ(DecodeAll(path, options).error, imaging::Error::Argument) << denominator;
    }
}

TEST(JpegDecode, DensityOrientationAndProfile) {
    struct Case {
        const char* name;
        bool jfif;
        // The density for the JFIF header. The one for Exif is separate, so that a case can set
        // both to different values and show which of them wins.
        Density density;
        // 0 stands for a case that sets no orientation; the check below then expects 1, the
        // upright default.
        std::uint16_t orientation;
        Density exif;
        bool known;
        // Expected dots per inch, whatever unit the file uses. They are compared only when known
        // is true.
        double x, y;
    };
    // Dots per centimetre are multiplied by 2.54: 118 gives 299.72 and 59 gives 149.86. A density
    // without a unit gives only the shape of a pixel, so the resolution must be reported as
    // unknown and not as 1 dpi. The x and y values differ in two cases so that a swap shows.
    const Case cases[] = {
        {"dpi", true, {Unit::Inch, 300, 200}, 0, {}, true, 300, 200},
        {"dots per cm", true, {Unit::Centimetre, 118, 59}, 6, {}, true, 299.72, 149.86},
        {"aspect only", true, {Unit::None, 1, 1}, 8, {}, false, 0, 0},
        {"Exif when JFIF has none", false, {}, 3, {Unit::Inch, 150, 150}, true, 150, 150},
        {"JFIF before Exif", true, {Unit::Inch, 72, 72}, 2, {Unit::Inch, 600, 600}, true, 72, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegImage image;
        image.pixels = Gradient(8, 8, 3);
        image.jfif = c.jfif;
        image.density = c.density;
        image.orientation = c.orientation;
        image.exifDensity = c.exif;
        const auto path = Work() / "props.jpg";
        ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
        EXPECT_EQ(p.resolution.known, c.known);
        if (c.known) {
            EXPECT_NEAR(p.resolution.x, c.x, 0.01);
            EXPECT_NEAR(p.resolution.y, c.y, 0.01);
        }
        EXPECT_EQ(p.orientation, c.orientation == 0 ? 1u : c.orientation);
    }
    JpegImage profiled;
    profiled.pixels = Gradient(8, 8, 3);
    profiled.icc = imagefixtures::SrgbIcc();
    const auto path = Work() / "icc.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, profiled));
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
    EXPECT_EQ(p.icc, profiled.icc);
    // A profile that cannot be used must not cost the user the picture: reading still succeeds and
    // the profile is dropped. Since p still holds the good profile from the read before, this also
    // requires ReadProperties to clear what an earlier call left there.
    profiled.icc = imagefixtures::BrokenIcc();
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, profiled));
    ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
    EXPECT_TRUE(p.icc.empty());
}

TEST(JpegDecode, CmykIsConvertedToRgb) {
    // C, M, Y, K = 20, 200, 60, 40 everywhere.
    imagefixtures::Pixels cmyk = imagefixtures::Solid(16, 16, 8, 4, 0);
    for (std::size_t i = 0; i < cmyk.data.size(); i += 4) {
        cmyk.data[i] = 20;
        cmyk.data[i + 1] = 200;
        cmyk.data[i + 2] = 60;
        cmyk.data[i + 3] = 40;
    }
    // Each ink is turned into light and then dimmed by black, (255 - ink) * (255 - K) / 255. With
    // K = 40 the second factor is 215, which gives 198, 46 and 164 for red, green and blue.
    const Bytes plain = {(255 - 20) * 215 / 255, (255 - 200) * 215 / 255, (255 - 60) * 215 / 255};
    // The ink values and the expected colour are the same in both passes; only the way they are
    // stored in the file changes. Mixing up the two conventions would give a very different
    // colour, far outside the tolerance below.
    for (bool adobe : {true, false}) {
        SCOPED_TRACE(adobe ? "Adobe, inverted" : "not inverted");
        JpegImage image;
        image.pixels = cmyk;
        image.cmyk = true;
        image.adobeInverted = adobe;
        image.quality = 100;
        const auto path = Work() / "cmyk.jpg";
        ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
        const Decoded d = DecodeAll(path);
        ASSERT_EQ(d.error, imaging::Error::None) << d.message;
        EXPECT_TRUE(d.properties.fromCmyk);
        // This has to stop the test on failure, because the comparison below assumes three bytes
        // per pixel.
        ASSERT_EQ(d.properties.rows, imaging::kRgb24);
        Bytes expected;
        for (int i = 0; i < 16 * 16; ++i) expected.insert(expected.end(), plain.begin(), plain.end());
        // Even at quality 100 the DCT and the quantisation round, so the colour may be a few
        // levels off while the conversion is right.
        EXPECT_LE(MaxDifference(d.rows, expected), 3);
    }
}

TEST(JpegDecode, ManyProgressiveScansAreRefused) {
    JpegImage image;
    image.pixels = Gradient(16, 16, 1);
    // The two counts bracket the limit without fixing it: 90 scans must decode and 127 must be
    // refused, so the limit can be moved between them without touching this test.
    image.progressiveScans = 90;
    const auto fine = Work() / "scans90.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(fine, image));
    EXPECT_EQ(DecodeAll(fine).error, imaging::Error::None);
    image.progressiveScans = 127;
    const auto many = Work() / "scans127.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(many, image));
    // The reference reads the same file, which shows that the refusal below is due to the number
    // of scans and not to a damaged fixture.
    ASSERT_EQ(Djpeg(many).width, 16u);  // a valid file all the same
    EXPECT_EQ(DecodeAll(many).error, imaging::Error::TooLarge);
}

TEST(JpegDecode, ProgressiveWorkingMemoryIsBoundByTheBudget) {
    JpegImage image;
    image.pixels = Gradient(600, 400, 3);
    image.progressive = true;
    const auto path = Work() / "large.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
    imaging::DecodeOptions small;
    // Each scan of a progressive file refines coefficients of the whole picture, so they must be
    // held until the last scan. 600 x 400 x 3 coefficients of two bytes are 1,440,000 bytes,
    // against a budget of 262,144.
    small.byteBudget = 256 << 10;  // the coefficients alone take about 1.4 MB
    EXPECT_EQ(DecodeAll(path, small).error, imaging::Error::TooLarge);
    // The same file decodes with the default options, so the budget alone caused the refusal.
    EXPECT_EQ(DecodeAll(path).error, imaging::Error::None);
}

// ---- PNG -------------------------------------------------------------------------------

struct PngCase {
    const char* name;
    // Depth of the samples given to the writer. It can be greater than the depth stored in the
    // file, which is the next but one field.
    std::uint32_t bits;
    std::uint32_t samples;
    std::uint32_t storedDepth;  // 0: bits
    bool interlaced;
    // The layout the rows must arrive in. It has no alpha even where the file has it, because such
    // pixels are flattened before delivery.
    imaging::RowLayout delivered;
};

class PngRoundTripTest : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngRoundTripTest, RowsEqualThePixelsWritten) {
    const PngCase& c = GetParam();
    PngImage image;
    // At one bit, 29 pixels fill three bytes and five bits of a fourth, and 29 x 11 also leaves
    // the interlace passes with incomplete 8 x 8 cells at the edges.
    image.pixels = imagefixtures::Pattern(29, 11, c.bits, c.samples);
    image.bitDepth = c.storedDepth;
    image.interlaced = c.interlaced;
    const auto path = Work() / "in.png";
    ASSERT_TRUE(imagefixtures::WritePng(path, image));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_EQ(d.properties.format, imaging::Format::Png);
    EXPECT_EQ(d.properties.rows, c.delivered);
    Bytes expected = image.pixels.data;
    // Low depths lose their lower bits when written and are stretched to the full range when read.
    // At depth 2 a sample of 100 is stored as 100 >> 6 = 1 and returns as 1 * 255 / 3 = 85; at
    // depth 4 it is stored as 6 and returns as 102.
    if (c.storedDepth == 2 || c.storedDepth == 4) {
        const std::uint32_t max = (1u << c.storedDepth) - 1;
        for (std::uint8_t& v : expected) v = static_cast<std::uint8_t>((v >> (8 - c.storedDepth)) * 255 / max);
    }
    // Two or four samples mean that the last one is alpha. This replaces the expected bytes
    // altogether, so a table row should not combine alpha with a stored depth of 2 or 4.
    if (c.samples == 2 || c.samples == 4) expected = FlattenedByHand(image.pixels, false).data;
    EXPECT_EQ(d.rows, expected);
}

// PNG stores 16-bit samples high byte first while the rows here hold the low byte first, so
// Grey16, Rgb48 and Rgba64 also test the swap.
INSTANTIATE_TEST_SUITE_P(Table, PngRoundTripTest,
                         ::testing::Values(PngCase{"Bilevel", 1, 1, 0, false, imaging::kBilevel},
                                           PngCase{"BilevelInterlaced", 1, 1, 0, true, imaging::kBilevel},
                                           PngCase{"Grey2", 8, 1, 2, false, imaging::kGrey8},
                                           PngCase{"Grey4", 8, 1, 4, false, imaging::kGrey8},
                                           PngCase{"Grey8", 8, 1, 0, false, imaging::kGrey8},
                                           PngCase{"Grey16", 16, 1, 0, false, imaging::kGrey16},
                                           PngCase{"Rgb24", 8, 3, 0, false, imaging::kRgb24},
                                           PngCase{"Rgb24Interlaced", 8, 3, 0, true, imaging::kRgb24},
                                           PngCase{"Rgb48", 16, 3, 0, false, imaging::kRgb48},
                                           PngCase{"GreyAlpha", 8, 2, 0, false, imaging::kGrey8},
                                           PngCase{"Rgba64", 16, 4, 0, false, imaging::kRgb48}),
                         [](const ::testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

TEST(PngDecode, PalettesAndTransparencyAreExpanded) {
    for (std::uint32_t bits : {1u, 2u, 4u, 8u}) {
        for (bool transparent : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit palette, tRNS " << transparent);
            PngImage image;
            image.pixels = imagefixtures::Pattern(13, 5, 8, 1);
            // Keeps every index inside the palette: 1 bit leaves 0 and 1, 2 bits leave 0 to 3, and
            // 8 bits leave the value as it is.
            for (std::uint8_t& v : image.pixels.data) v = static_cast<std::uint8_t>(v % (1u << bits));
            image.palette = true;
            image.paletteBits = bits;
            image.transparentColour = transparent;
            const auto path = Work() / "palette.png";
            ASSERT_TRUE(imagefixtures::WritePng(path, image));
            const Decoded d = DecodeAll(path);
            ASSERT_EQ(d.error, imaging::Error::None) << d.message;
            // hasAlpha speaks of the file and not of the rows: it is true for a palette with
            // transparency although the rows arrive as plain RGB.
            EXPECT_EQ(d.properties.hasAlpha, transparent);
            ASSERT_EQ(d.properties.rows, imaging::kRgb24);
            Bytes expected;
            for (std::uint8_t index : image.pixels.data) {
                std::uint8_t rgb[3];
                imagefixtures::PaletteEntry(index, rgb);
                for (std::uint8_t v : rgb) {
                    // Entry 0 is transparent (white), entry 1 half covered.
                    if (transparent && index == 0) v = 255;
                    // Entry 1 has alpha 128, so a channel of 100 becomes (12800 + 32512) >> 8 =
                    // 177. Because of the shift, a channel of 255 becomes 254 and not 255.
                    if (transparent && index == 1) v = static_cast<std::uint8_t>((v * 128 + 127 * 256) >> 8);
                    expected.push_back(v);
                }
            }
            EXPECT_EQ(d.rows, expected);
        }
    }
}

TEST(PngDecode, TransparentGreyBecomesWhite) {
    PngImage image;
    image.pixels = imagefixtures::Pattern(9, 3, 8, 1);
    image.transparentColour = true;
    const auto path = Work() / "trns.png";
    ASSERT_TRUE(imagefixtures::WritePng(path, image));
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    Bytes expected = image.pixels.data;
    for (std::uint8_t& v : expected) {
        // The transparent value is that of the first pixel, and every other pixel of that value
        // must turn white as well. The comparison reads the source image, which this loop does not
        // change; expected is a copy.
        if (v == image.pixels.data[0]) v = 255;
    }
    EXPECT_EQ(d.rows, expected);
}

TEST(PngDecode, PhysAndProfile) {
    struct Case {
        const char* name;
        Density density;
        bool known;
        double dpi;
        Bytes icc;
        bool iccKept;
    };
    // 100 dots per centimetre are 254 dpi. PNG stores whole dots per metre, so 300 dpi is kept as
    // 11811 and comes back as 299.9994, which is why the check below allows 0.01.
    const Case cases[] = {
        {"inch", {Unit::Inch, 300, 300}, true, 300, imagefixtures::SrgbIcc(), true},
        {"centimetre", {Unit::Centimetre, 100, 100}, true, 254, {}, false},
        {"none", {Unit::None, 0, 0}, false, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngImage image;
        image.pixels = imagefixtures::Pattern(4, 4, 8, 3);
        image.density = c.density;
        image.icc = c.icc;
        const auto path = Work() / "props.png";
        ASSERT_TRUE(imagefixtures::WritePng(path, image));
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
        EXPECT_EQ(p.resolution.known, c.known);
        if (c.known) {
            EXPECT_NEAR(p.resolution.x, c.dpi, 0.01);
        }
        EXPECT_EQ(p.icc, c.iccKept ? c.icc : Bytes{});
    }
}

TEST(PngDecode, InterlacedImagesAreBoundByTheBudget) {
    PngImage image;
    image.pixels = imagefixtures::Pattern(300, 200, 8, 3);
    image.interlaced = true;
    const auto path = Work() / "interlaced.png";
    ASSERT_TRUE(imagefixtures::WritePng(path, image));
    imaging::DecodeOptions small;
    // The rows of an interlaced image are complete only after the last pass, so the decoder has to
    // hold the whole image and the budget applies to all of it.
    small.byteBudget = 100000;  // the whole image needs 180,000 bytes
    EXPECT_EQ(DecodeAll(path, small).error, imaging::Error::TooLarge);
    image.interlaced = false;
    ASSERT_TRUE(imagefixtures::WritePng(path, image));
    // The same pixels under the same budget pass without interlacing, where one row of 900 bytes
    // can be delivered before the next is read.
    EXPECT_EQ(DecodeAll(path, small).error, imaging::Error::None);  // rows stream
}

}  // namespace
}  // namespace imagingtest
