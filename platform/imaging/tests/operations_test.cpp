// Turns, area-average scaling (against a reference computed the slow way) and
// thumbnails.
#include "imaging/operations.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

namespace imagingtest {
namespace {

imaging::Image ImageOf(const imagefixtures::Pixels& p) {
    imaging::Image image;
    const imaging::RowLayout layout{p.bits, p.samples};
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(imaging::AllocateImage(&image, p.width, p.height, layout), imaging::Error::None);
    // The fixture's rows are packed without padding, as the image's are, so the whole buffer can
    // be copied at once.
    image.pixels = p.data;
    return image;
}

TEST(Turns, UprightTurnByOrientation) {
    // Only the pure turns count: 3 needs a half turn, 6 one quarter and 8 three. The mirrored
    // orientations 2, 4, 5 and 7 give 0, and so do 0 and 9, which are not valid orientations.
    const int expected[] = {0, 0, 0, 2, 0, 0, 1, 0, 3, 0};  // orientations 0 to 9
    for (std::uint32_t o = 0; o < 10; ++o) EXPECT_EQ(imaging::UprightQuarterTurns(o), expected[o]) << o;
}

TEST(Turns, QuarterTurnsMovePixelsExactly) {
    // 3 x 2 grey: a b c / d e f.
    imaging::Image grey = ImageOf(imagefixtures::Solid(3, 2, 8, 1, 0));
    grey.pixels = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The two resolutions differ so that the test can see whether they change places together with
    // the sides.
    grey.resolution = imaging::Resolution{true, 100, 200};
    struct Case {
        int turns;
        std::uint32_t width;
        Bytes pixels;
    };
    // One turn is clockwise: the left column read from the bottom up, d then a, becomes the top
    // row. Counts wrap round at four, so -1 equals 3 and 4 leaves the image as it was.
    const Case cases[] = {
        {1, 2, {'d', 'a', 'e', 'b', 'f', 'c'}}, {2, 3, {'f', 'e', 'd', 'c', 'b', 'a'}},
        {3, 2, {'c', 'f', 'b', 'e', 'a', 'd'}}, {-1, 2, {'c', 'f', 'b', 'e', 'a', 'd'}},
        {4, 3, {'a', 'b', 'c', 'd', 'e', 'f'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turns);
        imaging::Image turned;
        ASSERT_EQ(imaging::TurnQuarters(grey, c.turns, &turned), imaging::Error::None);
        EXPECT_EQ(turned.width, c.width);
        EXPECT_EQ(turned.pixels, c.pixels);
        // A width of 2 marks the odd turns; there the old vertical resolution, 200, must have
        // become the horizontal one.
        EXPECT_EQ(turned.resolution.x, c.width == 2 ? 200 : 100);
    }
}

TEST(Turns, EveryLayoutComesBackAfterFourTurnsAndMatchesTheByteTurn) {
    for (auto [bits, samples] : {std::pair{1u, 1u}, {8u, 3u}, {16u, 1u}, {16u, 3u}}) {
        SCOPED_TRACE(testing::Message() << bits << "x" << samples);
        // Neither side is a multiple of 8, so 1-bit rows end in unused bits in both positions:
        // three for a width of 13 and two for a width of 6.
        const imaging::Image source = ImageOf(imagefixtures::Pattern(13, 6, bits, samples));
        imaging::Image image = source;
        for (int i = 0; i < 4; ++i) {
            imaging::Image next;
            ASSERT_EQ(imaging::TurnQuarters(image, 1, &next), imaging::Error::None);
            image = std::move(next);
            EXPECT_EQ(image.width, i % 2 == 0 ? 6u : 13u);
        }
        // Four turns return to the start in either direction, and so does the half-turn check
        // below hold for either. The direction itself is fixed by QuarterTurnsMovePixelsExactly.
        EXPECT_EQ(image.pixels, source.pixels);
        // Two quarter turns are one half turn.
        imaging::Image half, twice, once;
        ASSERT_EQ(imaging::TurnQuarters(source, 2, &half), imaging::Error::None);
        ASSERT_EQ(imaging::TurnQuarters(source, 1, &once), imaging::Error::None);
        ASSERT_EQ(imaging::TurnQuarters(once, 1, &twice), imaging::Error::None);
        EXPECT_EQ(half.pixels, twice.pixels);
    }
}

// Pixel (x, y) of a packed image of any layout, as bytes (1 bit: 0 or 1).
Bytes PixelAt(const imagefixtures::Pixels& p, std::uint32_t x, std::uint32_t y) {
    // The leftmost pixel is the top bit of its byte: x = 10 is in byte 1, shifted down by 7 - 2 =
    // 5.
    if (p.bits == 1) return {static_cast<std::uint8_t>((p.Row(y)[x >> 3] >> (7 - (x & 7))) & 1)};
    const std::size_t size = p.samples * p.bits / 8;
    return Bytes(p.Row(y) + size * x, p.Row(y) + size * (x + 1));
}

TEST(Turns, TurnedRowsStreamInBandsAcrossTileEdges) {
    // 70 x 37 crosses the 32-pixel tiles on both sides; bands of 7 rows land in
    // rows with 5 bytes of padding, which must stay untouched.
    for (auto [bits, samples] : {std::pair{1u, 1u}, {8u, 1u}, {8u, 3u}, {16u, 1u}, {16u, 3u}}) {
        const imagefixtures::Pixels p = imagefixtures::Pattern(70, 37, bits, samples, 3);
        const imaging::Image source = ImageOf(p);
        for (int turns = 0; turns < 4; ++turns) {
            SCOPED_TRACE(testing::Message() << bits << "x" << samples << " turned " << turns);
            const bool odd = turns % 2 == 1;
            // Odd turns swap the sides, so 70 x 37 becomes 37 x 70.
            const std::uint32_t tw = odd ? 37 : 70, th = odd ? 70 : 37;
            imagefixtures::Pixels turned = imagefixtures::Solid(tw, th, bits, samples, 0);
            const std::size_t rowBytes = turned.RowBytes(), stride = rowBytes + 5;
            // One band is reused for every call. The fill value makes any write beyond the end of
            // a row visible in the five bytes that follow it.
            Bytes band(stride * 7, 0xAB);
            for (std::uint32_t r0 = 0; r0 < th; r0 += 7) {
                // 70 rows are ten full bands, but 37 rows are five bands and a last one of two, so
                // a short final band is covered as well.
                const std::uint32_t n = std::min(7u, th - r0);
                ASSERT_EQ(imaging::CopyTurnedRows(source, turns, r0, n, band.data(), stride), imaging::Error::None);
                for (std::uint32_t k = 0; k < n; ++k) {
                    std::copy_n(band.data() + stride * k, rowBytes, turned.Row(r0 + k));
                    for (std::size_t pad = rowBytes; pad < stride; ++pad) ASSERT_EQ(band[stride * k + pad], 0xAB);
                }
            }
            // Against the turn written out pixel by pixel.
            for (std::uint32_t ty = 0; ty < th; ++ty) {
                for (std::uint32_t tx = 0; tx < tw; ++tx) {
                    std::uint32_t x = tx, y = ty;
                    // For each target pixel this finds the source pixel it came from. After one
                    // turn the top left target is source (0, 36), the bottom left corner; after
                    // three turns it is (69, 0), the top right corner.
                    if (turns == 1) x = ty, y = 36 - tx;
                    if (turns == 2) x = 69 - tx, y = 36 - ty;
                    if (turns == 3) x = 69 - ty, y = tx;
                    ASSERT_EQ(PixelAt(turned, tx, ty), PixelAt(p, x, y)) << tx << "," << ty;
                }
            }
        }
    }
    const imaging::Image source = ImageOf(imagefixtures::Pattern(5, 3, 8, 1));
    Bytes out(15);
    // 5 x 3 turned once is 3 wide and 5 high. Rows 4 and 5 are asked for and row 5 does not exist,
    // so the request is refused as a whole; row 4 alone, the last one, is accepted below.
    EXPECT_EQ(imaging::CopyTurnedRows(source, 1, 4, 2, out.data()), imaging::Error::Argument);  // 5 rows turned
    EXPECT_EQ(imaging::CopyTurnedRows(source, 1, 4, 1, out.data()), imaging::Error::None);
    EXPECT_EQ(imaging::CopyTurnedRows(source, 0, 0, 1, out.data(), 4), imaging::Error::Argument);  // stride < row
}

TEST(Turns, TheTurnedCopyIsChargedToTheBudget) {
    // The budget is compared with the size of the copy, 100 x 10 x 3, without the source, and a
    // copy that fits exactly is allowed: 2999 fails and 3000 passes.
    const imaging::Image source = ImageOf(imagefixtures::Pattern(100, 10, 8, 3));  // 3,000 bytes
    imaging::Image turned;
    EXPECT_EQ(imaging::TurnQuarters(source, 1, &turned, 2999), imaging::Error::TooLarge);
    EXPECT_EQ(imaging::TurnQuarters(source, 1, &turned, 3000), imaging::Error::None);
}

// The area average computed the slow way, in doubles.
Bytes ReferenceScale(const imagefixtures::Pixels& p, std::uint32_t tw, std::uint32_t th) {
    const std::uint32_t c = p.samples;
    Bytes out(std::size_t{tw} * th * c);
    // Source pixels per target pixel. Target tx covers the source from tx * sx to (tx + 1) * sx,
    // which need not start or end on a whole pixel.
    const double sx = static_cast<double>(p.width) / tw, sy = static_cast<double>(p.height) / th;
    for (std::uint32_t ty = 0; ty < th; ++ty) {
        for (std::uint32_t tx = 0; tx < tw; ++tx) {
            for (std::uint32_t k = 0; k < c; ++k) {
                double sum = 0, area = 0;
                for (std::uint32_t y = 0; y < p.height; ++y) {
                    const double oy =
                        std::max(0.0, std::min<double>(y + 1, (ty + 1) * sy) - std::max<double>(y, ty * sy));
                    // The overlap of a source pixel with the target area is the weight along one
                    // axis. From 3 to 2 pixels sx is 1.5, so the first target takes all of pixel 0
                    // and half of pixel 1; pixel 2 does not overlap and is skipped.
                    if (oy <= 0) continue;
                    for (std::uint32_t x = 0; x < p.width; ++x) {
                        const double ox =
                            std::max(0.0, std::min<double>(x + 1, (tx + 1) * sx) - std::max<double>(x, tx * sx));
                        if (ox <= 0) continue;
                        sum += p.Row(y)[x * c + k] * ox * oy;
                        area += ox * oy;
                    }
                }
                // Dividing by the area that was really summed keeps a flat colour flat, even if
                // rounding in sx or sy trims a sliver at the far edge.
                out[(std::size_t{ty} * tw + tx) * c + k] = static_cast<std::uint8_t>(std::lround(sum / area));
            }
        }
    }
    return out;
}

Bytes Scale(const imagefixtures::Pixels& p, std::uint32_t tw, std::uint32_t th, imaging::RowLayout* layout = nullptr) {
    imaging::AreaScaler scaler(p.width, p.height, tw, th, imaging::RowLayout{p.bits, p.samples});
    EXPECT_EQ(scaler.status(), imaging::Error::None);
    Bytes out;
    std::uint32_t rows = 0;
    // Taken from the scaler's output layout and not from the source's, since 1-bit rows come out
    // as 8-bit grey and are then eight times as wide.
    const std::size_t rowBytes = imaging::RowBytes(tw, scaler.OutputLayout());
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // The callback runs once for each finished row. One push can finish no row when scaling
        // down or several when scaling up, so rows are counted here and not derived from y.
        EXPECT_TRUE(scaler.PushRow(p.Row(y), [&](const std::uint8_t* row) {
            out.insert(out.end(), row, row + rowBytes);
            ++rows;
            return true;
        }));
    }
    // All target rows must have come out once the last source row is in; there is no separate call
    // to flush the scaler.
    EXPECT_EQ(rows, th);
    if (layout != nullptr) *layout = scaler.OutputLayout();
    return out;
}

TEST(AreaScaler, AveragesTheCoveredAreaExactly) {
    // Three pixels into two: weights 1, 1/2 and 1/2, 1.
    imagefixtures::Pixels row = imagefixtures::Solid(3, 1, 8, 1, 0);
    row.data = {0, 90, 180};
    // The first target is (0 + 90 / 2) / 1.5 = 30 and the second is (90 / 2 + 180) / 1.5 = 150.
    EXPECT_EQ(Scale(row, 2, 1), (Bytes{30, 150}));
    // Same size is a copy; twice the size repeats.
    EXPECT_EQ(Scale(row, 3, 1), row.data);
    EXPECT_EQ(Scale(row, 6, 2), (Bytes{0, 0, 90, 90, 180, 180, 0, 0, 90, 90, 180, 180}));
    for (auto [w, h, tw, th] :
         {std::array<std::uint32_t, 4>{37, 23, 10, 7}, {64, 48, 16, 12}, {13, 5, 4, 3}, {5, 9, 2, 8}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " to " << tw << "x" << th);
        const imagefixtures::Pixels p = imagefixtures::Pattern(w, h, 8, 3);
        // The reference works in doubles, so a difference of one level from rounding is accepted.
        // The sizes mix whole ratios, such as 64 to 16, with broken ones, such as 37 to 10.
        EXPECT_LE(MaxDifference(Scale(p, tw, th), ReferenceScale(p, tw, th)), 1);
    }
}

TEST(AreaScaler, BilevelBecomesGreyAndSixteenBitsStay) {
    imagefixtures::Pixels bits = imagefixtures::Solid(4, 2, 1, 1, 0);
    bits.data = {0b11000000, 0b10000000};  // white, white, black, black / white, black, black, black
    imaging::RowLayout layout;
    // Each target pixel covers 2 x 2 source pixels. The left one has three white and one black,
    // 191.25, rounded to 191; the right one is all black.
    EXPECT_EQ(Scale(bits, 2, 1, &layout), (Bytes{(255 * 3 + 2) / 4, 0}));
    EXPECT_EQ(layout, imaging::kGrey8);

    imagefixtures::Pixels deep = imagefixtures::Solid(2, 1, 16, 1, 0);
    deep.data = {0x00, 0x10, 0x01, 0x10};                        // 0x1000 and 0x1001
    EXPECT_EQ(Scale(deep, 1, 1, &layout), (Bytes{0x01, 0x10}));  // 0x1000.8 rounds up
    EXPECT_EQ(layout, imaging::kGrey16);

    // The constructor cannot return an error, so a bad layout or size is kept in status(), which
    // has to be read before rows are pushed.
    imaging::AreaScaler alpha(2, 2, 1, 1, imaging::RowLayout{8, 3, true});
    EXPECT_EQ(alpha.status(), imaging::Error::Argument);
    imaging::AreaScaler huge(0xFFFFFFFFu, 0x20000u, 1, 1, imaging::kGrey8);
    EXPECT_EQ(huge.status(), imaging::Error::TooLarge);
}

TEST(DecodeScaled, JpegGoesThroughDctScalingFirst) {
    imagefixtures::JpegImage image;
    image.pixels = imagefixtures::Pattern(800, 600, 8, 3);
    const auto path = Work() / "big.jpg";
    ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
    const Reference eighth = Djpeg(path, 8);
    ASSERT_EQ(eighth.width, 100u);
    // Exactly an eighth: the DCT's own output, untouched.
    Bytes rows;
    imaging::RowLayout layout;
    // Reads layout while rows are arriving, so DecodeScaled must have filled it in before it
    // delivers the first row.
    auto collect = [&](const std::uint8_t* row) {
        rows.insert(rows.end(), row, row + imaging::RowBytes(100, layout));
        return true;
    };
    ASSERT_EQ(imaging::DecodeScaled(path, 100, 75, collect, &layout), imaging::Error::None);
    EXPECT_EQ(rows, eighth.pixels);
    // Below an eighth: the eighth, averaged down.
    rows.clear();
    auto collect90 = [&](const std::uint8_t* row) {
        rows.insert(rows.end(), row, row + 90 * 3);
        return true;
    };
    // 90 x 60 is smaller than an eighth on both axes, and by different factors: 100 to 90 and 75
    // to 60. The rest of the way is therefore left to the area scaler.
    ASSERT_EQ(imaging::DecodeScaled(path, 90, 60, collect90, &layout), imaging::Error::None);
    imagefixtures::Pixels fromEighth = imagefixtures::Solid(100, 75, 8, 3, 0);
    fromEighth.data = eighth.pixels;
    // An exact comparison is possible because both sides average the same eighth-size pixels.
    EXPECT_EQ(rows, Scale(fromEighth, 90, 60));
}

TEST(Thumbnail, GatheredFromRowsOnTheirWayToAnEncoder) {
    auto gather = [](const imagefixtures::Pixels& p, imaging::Image* out) {
        imaging::ThumbnailRows rows(p.width, p.height, imaging::RowLayout{p.bits, p.samples}, 160);
        EXPECT_EQ(rows.status(), imaging::Error::None);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            // Asking too early must fail without spoiling what has been gathered: the last row is
            // pushed right after this and the final Finish has to succeed.
            if (y + 1 == p.height) {
                EXPECT_EQ(rows.Finish(out), imaging::Error::Argument) << "a row is missing";
            }
            rows.PushRow(p.Row(y));
        }
        return rows.Finish(out);
    };
    // Up to three times the thumbnail's size every pixel counts: the exact area average.
    const imagefixtures::Pixels small = imagefixtures::Pattern(400, 300, 8, 3);
    imaging::Image thumbnail;
    ASSERT_EQ(gather(small, &thumbnail), imaging::Error::None);
    EXPECT_EQ(thumbnail.width, 160u);
    EXPECT_EQ(thumbnail.height, 120u);
    // 400 to 160 is a factor of 2.5, below three, so no source pixel may be skipped and the result
    // must equal that of the scaler exactly.
    EXPECT_EQ(thumbnail.pixels, Scale(small, 160, 120));
    // A page: columns of 100 black and 100 white pixels stay apart, and the
    // thumbnail's sides fit as FitLongestSide says.
    imagefixtures::Pixels page = imagefixtures::Solid(2480, 3508, 8, 1, 255);
    for (std::uint32_t y = 0; y < page.height; ++y) {
        for (std::uint32_t x = 0; x < page.width; ++x) {
            if ((x / 100) % 2 == 0) page.Row(y)[x] = 0;
        }
    }
    ASSERT_EQ(gather(page, &thumbnail), imaging::Error::None);
    // The height is the longer side and becomes 160; the width follows as 2480 * 160 / 3508 =
    // 113.1, rounded to 113.
    EXPECT_EQ(thumbnail.width, 113u);
    EXPECT_EQ(thumbnail.height, 160u);
    // One thumbnail pixel spans about 21.9 page pixels. Pixel 1 covers about 22 to 44, within the
    // black columns 0 to 99, and pixel 6 about 132 to 154, within the white columns 100 to 199.
    EXPECT_EQ(thumbnail.Row(80)[1], 0);    // inside the first black column
    EXPECT_EQ(thumbnail.Row(80)[6], 255);  // inside the first white one
    // 1-bit rows give 8-bit grey.
    const imagefixtures::Pixels bilevel = imagefixtures::Solid(2000, 90, 1, 1, 255);
    ASSERT_EQ(gather(bilevel, &thumbnail), imaging::Error::None);
    EXPECT_EQ(thumbnail.layout, imaging::kGrey8);
    EXPECT_EQ(thumbnail.width, 160u);
    EXPECT_EQ(thumbnail.height, 7u);
    // The smallest value must still be 255: on an all-white page, any weight lost at an edge or
    // between rows would show as a darker pixel.
    EXPECT_EQ(*std::min_element(thumbnail.pixels.begin(), thumbnail.pixels.end()), 255);
    imaging::ThumbnailRows alpha(10, 10, imaging::RowLayout{8, 3, true}, 160);
    EXPECT_EQ(alpha.status(), imaging::Error::Argument);
}

TEST(Thumbnail, FitsTheLongestSideAndStandsUpright) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint16_t orientation;
        std::uint32_t thumbWidth, thumbHeight;
    };
    // Orientation 6 swaps the sides, while 5 leaves them because mirrored orientations get no
    // turn. A picture below the limit is not enlarged. 2000 x 3 would give a height of 0.24, which
    // is raised to 1 so that the image is not empty.
    const Case cases[] = {
        {"landscape", 400, 300, 1, 160, 120},
        {"turned a quarter", 400, 300, 6, 120, 160},
        {"mirrored, not turned", 400, 300, 5, 160, 120},
        {"small stays", 50, 20, 1, 50, 20},
        {"thin keeps a pixel", 2000, 3, 1, 160, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagefixtures::JpegImage image;
        image.pixels = imagefixtures::Pattern(c.width, c.height, 8, 3);
        image.orientation = c.orientation;
        image.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        const auto path = Work() / "thumb.jpg";
        ASSERT_TRUE(imagefixtures::WriteJpeg(path, image));
        imaging::Image thumbnail;
        ASSERT_EQ(imaging::MakeThumbnail(path, 160, &thumbnail), imaging::Error::None);
        EXPECT_EQ(thumbnail.width, c.thumbWidth);
        EXPECT_EQ(thumbnail.height, c.thumbHeight);
        EXPECT_EQ(thumbnail.layout, imaging::kRgb24);
        EXPECT_TRUE(thumbnail.resolution.known);
    }
    // A turned thumbnail is the upright one's pixels turned.
    imagefixtures::TiffImage tiff;
    tiff.pixels = imagefixtures::Pattern(40, 20, 1, 1);
    tiff.orientation = 8;
    const auto path = Work() / "turned.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(path, tiff));
    imaging::Image turned;
    // The limit equals the longer side, so nothing is scaled and the pixels can be compared with a
    // plain turn.
    ASSERT_EQ(imaging::MakeThumbnail(path, 40, &turned), imaging::Error::None);
    EXPECT_EQ(turned.layout, imaging::kGrey8);
    imaging::Image grey = ImageOf(imagefixtures::Solid(40, 20, 8, 1, 0));
    // Rows of 40 bits are exactly five bytes with no unused bits between them, so all 800 pixels
    // can be converted as if they were one long row.
    imaging::BilevelToGrey(tiff.pixels.data.data(), grey.pixels.data(), 40 * 20);  // 40 is a multiple of 8
    imaging::Image expected;
    // Orientation 8 needs three quarter turns, as the table in UprightTurnByOrientation has it.
    ASSERT_EQ(imaging::TurnQuarters(grey, 3, &expected), imaging::Error::None);
    EXPECT_EQ(turned.pixels, expected.pixels);
}

}  // namespace
}  // namespace imagingtest
