// Colour: the layer's own profiles, the check of embedded profiles, and grey
// converted to the grey gamma 2.2 space.
#include "imaging/colour.h"

#include <gtest/gtest.h>

#include "imagefixtures/fixtures.h"

namespace imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Colour, ProfilesAreCheckedForTheirColourSpace) {
    EXPECT_TRUE(IsValidProfile(SrgbProfile(), ProfileColour::Rgb));
    EXPECT_FALSE(IsValidProfile(SrgbProfile(), ProfileColour::Grey));
    EXPECT_TRUE(IsValidProfile(GreyGamma22Profile(), ProfileColour::Grey));
    EXPECT_TRUE(IsValidProfile(imagefixtures::CmykIcc(), ProfileColour::Cmyk));
    EXPECT_FALSE(IsValidProfile(imagefixtures::BrokenIcc(), ProfileColour::Rgb));
    EXPECT_FALSE(IsValidProfile(Bytes(128, 0), ProfileColour::Rgb));
    EXPECT_FALSE(IsValidProfile({}, ProfileColour::Grey));
}

TEST(Colour, GreyIsConvertedToGamma22) {
    // The fixture's grey profile has gamma 1.8: mid grey lightens to about
    // 255 x (128 / 255)^(1.8 / 2.2) = 146.
    auto from18 = ColourTransform::GreyToGamma22(imagefixtures::GreyIcc(), 8);
    ASSERT_NE(from18, nullptr);
    const Bytes grey = {0, 128, 255};
    Bytes out(3);
    from18->Apply(grey.data(), out.data(), 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_NEAR(out[1], 146, 2);
    EXPECT_EQ(out[2], 255);

    auto same = ColourTransform::GreyToGamma22(GreyGamma22Profile(), 16);
    ASSERT_NE(same, nullptr);
    const Bytes grey16 = {0x00, 0x80, 0x34, 0x12};  // low byte first
    Bytes out16(4);
    same->Apply(grey16.data(), out16.data(), 2);
    EXPECT_NEAR(out16[0] | (out16[1] << 8), 0x8000, 64);
    EXPECT_NEAR(out16[2] | (out16[3] << 8), 0x1234, 64);

    EXPECT_EQ(ColourTransform::GreyToGamma22(SrgbProfile(), 8), nullptr);
    EXPECT_EQ(ColourTransform::GreyToGamma22(GreyGamma22Profile(), 4), nullptr);
}

}  // namespace
}  // namespace imaging
