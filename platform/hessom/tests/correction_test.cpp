// Quarter turns, skew detection and deskewing on the real engine, and the
// ownership of the buffers it hands out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hessom/engine.h"
#include "hessom/hessom.h"
#include "support/hessom_fixtures.h"

namespace hessom {
namespace {

// Converts between degrees and radians: the engine takes and returns skew in radians, and dividing
// by this gives the degrees the checks use.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A 3 x 2 page whose every pixel differs, so that a turn shows where each went.
OwnedImage Numbered(std::int32_t type) {
    OwnedImage p;
    EXPECT_EQ(p.Allocate(3, 2, type, 100, 200), 0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            unsigned char* row = p.image.buffer + std::size_t{p.image.bytesPerLine} * y;
            const int v = y * 3 + x;
            // With v from 0 to 5 the channels hold 10 to 15, 20 to 25 and 30 to 35, so a swapped
            // channel order fails just as a misplaced pixel does.
            if (type == PATIMG_TYPE_COLOR) {
                row[3 * x] = static_cast<unsigned char>(10 + v);
                row[3 * x + 1] = static_cast<unsigned char>(20 + v);
                row[3 * x + 2] = static_cast<unsigned char>(30 + v);
            } else if (type == PATIMG_TYPE_GRAY) {
                row[x] = static_cast<unsigned char>(10 * v);
            } else if (v % 2 == 0) {
                // One bit per pixel, leftmost in the top bit. The even values set bits 1 0 1 in
                // the first row and 0 1 0 in the second.
                row[0] |= static_cast<unsigned char>(0x80 >> x);
            }
        }
    }
    return p;
}

// Reads one sample without checking bounds. The channel counts only for colour, and a
// black-and-white pixel comes back as 0 or 1: x = 9 is bit 6 of the row's second byte.
int Pixel(const PATIMG& p, int x, int y, int channel = 0) {
    const unsigned char* row = p.buffer + std::size_t{p.bytesPerLine} * y;
    if (p.type == PATIMG_TYPE_COLOR) return row[3 * x + channel];
    if (p.type == PATIMG_TYPE_GRAY) return row[x];
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

TEST(CorrectionTest, QuarterTurnsMoveEveryPixelAndSwapResolutions) {
    // Counter-clockwise 90: source (x, y) lands at (y, w - 1 - x).
    for (std::int32_t type : {PATIMG_TYPE_COLOR, PATIMG_TYPE_GRAY, PATIMG_TYPE_BW}) {
        SCOPED_TRACE(type);
        OwnedImage src = Numbered(type);
        for (int direction : {90, 180, 270, -90, 360}) {
            SCOPED_TRACE(direction);
            PATIMG dst{};
            ASSERT_EQ(HessomF_spcorrect(&src.image, &dst, direction, 0.0), 0);
            // C++ keeps the sign in a remainder, so 360 is added before the second one: -90
            // becomes 270, and 360 becomes 0, a plain copy.
            const int d = ((direction % 360) + 360) % 360;
            const bool swap = d % 180 == 90;
            EXPECT_EQ(dst.width, swap ? 2 : 3);
            EXPECT_EQ(dst.height, swap ? 3 : 2);
            EXPECT_EQ(dst.xResolution, swap ? 200 : 100);
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 3; ++x) {
                    int tx = x, ty = y;
                    // For 90 the top-left pixel (0, 0) lands at (0, 2), the bottom-left corner of
                    // the 2 x 3 result.
                    if (d == 90) tx = y, ty = 2 - x;
                    if (d == 180) tx = 2 - x, ty = 1 - y;
                    if (d == 270) tx = 1 - y, ty = x;
                    for (int c = 0; c < (type == PATIMG_TYPE_COLOR ? 3 : 1); ++c) {
                        EXPECT_EQ(Pixel(dst, tx, ty, c), Pixel(src.image, x, y, c)) << x << "," << y << " c" << c;
                    }
                }
            }
            EXPECT_EQ(HessomF_spfreeimage(&dst), 0);
            EXPECT_EQ(dst.buffer, nullptr);
        }
    }
    OwnedImage src = Numbered(PATIMG_TYPE_GRAY);
    PATIMG dst{};
    // Only whole quarter turns are accepted, and an angle that is not a number is refused before
    // it can reach the resampling.
    EXPECT_EQ(HessomF_spcorrect(&src.image, &dst, 45, 0.0), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomF_spcorrect(&src.image, &dst, 0, std::nan("")), HESSOM_E_ARGUMENT);
}

TEST(CorrectionTest, SkewIsMeasuredAndStraightened) {
    for (std::int32_t type : {PATIMG_TYPE_GRAY, PATIMG_TYPE_COLOR, PATIMG_TYPE_BW}) {
        SCOPED_TRACE(type);
        OwnedImage typed =
            test::TextPage(type, 1200, 900, 300,
                           {"ALPHA BRAVO CHARLIE DELTA", "ECHO FOXTROT GOLF HOTEL", "INDIA JULIET KILO LIMA",
                            "MIKE NOVEMBER OSCAR PAPA", "QUEBEC ROMEO SIERRA TANGO"});
        OwnedImage skewed = test::Skewed(typed.image, 3.0);
        double angle = 0;
        ASSERT_EQ(HessomD_spdetect(&skewed.image, nullptr, &angle), 0);
        // Only the size of the angle is checked here. Its sign is proved by the next step:
        // straightening the wrong way would leave about 6 degrees.
        EXPECT_NEAR(std::fabs(angle) / kDeg, 3.0, 0.2);
        PATIMG straight{};
        ASSERT_EQ(HessomF_spcorrect(&skewed.image, &straight, 0, angle), 0);
        EXPECT_EQ(straight.width, 1200);
        EXPECT_EQ(straight.height, 900);
        // Starts at 1 radian, about 57 degrees, so a call that succeeds without writing its result
        // fails the check.
        double after = 1;
        ASSERT_EQ(HessomD_spdetect(&straight, nullptr, &after), 0);
        EXPECT_LT(std::fabs(after) / kDeg, 0.2);
        HessomF_spfreeimage(&straight);
    }
    // A photo-like page has no skew to speak of.
    OwnedImage noise = test::NoisePage(PATIMG_TYPE_GRAY, 600, 600, 300);
    double angle = 1;
    ASSERT_EQ(HessomD_spdetect(&noise.image, nullptr, &angle), 0);
    EXPECT_EQ(angle, 0.0);
}

TEST(CorrectionTest, OnlyEngineBuffersAreFreedAndOnlyOnce) {
    OwnedImage src = Numbered(PATIMG_TYPE_GRAY);
    // Shares the buffer that src owns, which the engine never handed out.
    PATIMG mine = src.image;
    EXPECT_EQ(HessomF_spfreeimage(&mine), 0);
    EXPECT_EQ(mine.buffer, src.image.buffer);  // not the engine's: left alone
    PATIMG dst{};
    ASSERT_EQ(HessomF_spcorrect(&src.image, &dst, 90, 0.0), 0);
    // Taken before the free, which clears dst.buffer; the copy keeps the old address for the
    // second call.
    PATIMG copy = dst;
    EXPECT_EQ(HessomF_spfreeimage(&dst), 0);
    EXPECT_EQ(HessomF_spfreeimage(&copy), 0);  // a second free of the same buffer does nothing
    EXPECT_EQ(HessomF_spfreeimage(nullptr), 0);
}

}  // namespace
}  // namespace hessom
