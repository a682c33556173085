// Pixel work on engine images through Leptonica: size caps, grey copies for
// detection and recognition, quarter turns, skew detection and deskewing, and
// CCITT G4 for 1-bit pages.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hessom/hessom.h"

namespace hessom {

// Largest page the engine decodes or makes: sides and pixel count.
inline constexpr std::int64_t kMaxSide = 30000;
inline constexpr std::int64_t kMaxPixels = std::int64_t{21000} * 30000;

// The byte budget of one page buffer (tests and fuzzing lower it).
void SetPageByteBudget(std::uint64_t bytes);
std::uint64_t PageByteBudget();
// 0 when a page of that size and type may be allocated, else HESSOM_E_MEMORY
// (or HESSOM_E_ARGUMENT for a size below 1 or an unknown type).
int CheckPageSize(std::int64_t width, std::int64_t height, std::int32_t type);

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// An engine image that owns its pixels (malloc'd, packed rows).
struct OwnedImage {
    PATIMG image{};
    OwnedImage() = default;
    ~OwnedImage();
    OwnedImage(OwnedImage&& other) noexcept;
    OwnedImage& operator=(OwnedImage&& other) noexcept;
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    // Allocates packed, zeroed rows; the size must have passed CheckPageSize.
    int Allocate(std::int32_t width, std::int32_t height, std::int32_t type, std::int32_t xRes, std::int32_t yRes);
    // Hands the buffer to the caller (who frees it with std::free).
    unsigned char* Release();
};

// A packed copy of src (rows repacked to the packed length).
int CopyImage(const PATIMG& src, OwnedImage* out);

// 8-bit grey Pix of the page (colour by luminance, 1-bit as 0/255), reduced by
// area mapping so that its resolution is at most maxDpi (0: no reduction).
// The Pix's resolution is set; *scale receives the factor used.
PixPtr GreyPix(const PATIMG& page, int maxDpi, double* scale);

// Turns by direction (counter-clockwise degrees, a multiple of 90) and then
// rotates by angle (radians, about the centre, same size, white fill) into dst.
int CorrectImage(const PATIMG& src, int direction, double angle, OwnedImage* dst);

// Skew of a grey page in radians, 0 when the measure is not confident.
double DetectSkew(Pix* grey);

// CCITT G4 data of a 1-bit page (set bits black).
int EncodeG4(const PATIMG& page, std::string* out);

}  // namespace hessom
