// Colour through Little CMS: the sRGB and grey gamma 2.2 profiles, the check
// an embedded profile passes before it is carried into an output, CMYK to RGB,
// and grey to the grey gamma 2.2 space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace imaging {

enum class ProfileColour { Grey, Rgb, Cmyk };

// ICC bytes of the sRGB profile and of a grey profile with gamma 2.2 (D50 white).
const std::vector<std::uint8_t>& SrgbProfile();
const std::vector<std::uint8_t>& GreyGamma22Profile();

// True when icc parses as a profile of that colour space that can take part in
// a transform (an input or display profile with a usable header and tags).
bool IsValidProfile(const std::vector<std::uint8_t>& icc, ProfileColour colour);

// A row transform between two colour spaces. Not thread-safe; one per thread.
class ColourTransform {
  public:
    ~ColourTransform();
    ColourTransform(const ColourTransform&) = delete;
    ColourTransform& operator=(const ColourTransform&) = delete;

    // CMYK (8 bits a sample, C, M, Y, K; `inverted` when stored as 255 - value,
    // as Adobe writes JPEG) to 8-bit sRGB through the profile. An empty or
    // invalid profile gives the plain inversion R = (255 - C)(255 - K) / 255 and
    // so on.
    static std::unique_ptr<ColourTransform> CmykToRgb(const std::vector<std::uint8_t>& icc, bool inverted);
    // Grey of the profile (8 or 16 bits, 16 low byte first) to grey gamma 2.2 in
    // the same depth. Null when the profile is not a valid grey profile.
    static std::unique_ptr<ColourTransform> GreyToGamma22(const std::vector<std::uint8_t>& icc,
                                                          std::uint32_t bitsPerSample);

    // Converts width pixels; source and destination do not overlap.
    void Apply(const std::uint8_t* source, std::uint8_t* destination, std::size_t width) const;

    struct Impl;

  private:
    explicit ColourTransform(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace imaging
