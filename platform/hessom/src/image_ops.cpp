/*
 * Does the pixel work on engine images with Leptonica. Pages are taken apart into Leptonica planes
 * by PlanePix or BitPix, worked on there, and written back by StorePlane or StoreBits.
 * CheckPageSize holds the limits, and OwnedImage::Allocate applies them before it reserves a
 * buffer. GreyPix yields a grey plane of the kind DetectSkew takes, and DetectSkew's angle is in
 * radians, the unit CorrectImage expects. The byte budget is the one piece of state shared between
 * calls.
 */
#include "image_ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace hessom {
namespace {

// 4 GiB unless SetPageByteBudget changes it. The constant is widened before the shift because the
// value does not fit in 32 bits.
std::atomic<std::uint64_t> g_budget{std::uint64_t{4} << 30};

constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr int kSkewThreshold = 130;  // grey level below which a pixel counts as ink
// Below this confidence DetectSkew drops the angle it found and reports 0, so that a page with
// little text is not turned on a guess.
constexpr float kMinSkewConfidence = 3.0f;

// One 8-bit plane of the page: channel 0..2 of a colour page (blue, green,
// red), or the grey page itself.
PixPtr PlanePix(const PATIMG& page, int channel) {
    PixPtr pix(pixCreate(page.width, page.height, 8));
    if (!pix) return nullptr;
    l_uint32* data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    // Colour samples are interleaved, so channel 2 reads bytes 2, 5, 8 and so on of each row.
    const int step = page.type == PATIMG_TYPE_COLOR ? 3 : 1;
    for (int y = 0; y < page.height; ++y) {
        const unsigned char* src = page.buffer + std::size_t{page.bytesPerLine} * y + channel;
        l_uint32* line = data + std::size_t(wpl) * y;
        // Leptonica packs pixels into 32-bit words in machine order. The macro finds the right
        // byte on either endianness, which plain indexing would not.
        for (int x = 0; x < page.width; ++x) SET_DATA_BYTE(line, x, src[std::size_t(x) * step]);
    }
    return pix;
}

// Writes one channel and leaves the others alone. The loops follow the page's size, so the plane
// must be at least as large; CorrectImage checks this first.
void StorePlane(Pix* plane, int channel, PATIMG* page) {
    const l_uint32* data = pixGetData(plane);
    const int wpl = pixGetWpl(plane);
    const int step = page->type == PATIMG_TYPE_COLOR ? 3 : 1;
    for (int y = 0; y < page->height; ++y) {
        unsigned char* dst = page->buffer + std::size_t{page->bytesPerLine} * y + channel;
        const l_uint32* line = data + std::size_t(wpl) * y;
        for (int x = 0; x < page->width; ++x) dst[std::size_t(x) * step] = GET_DATA_BYTE(line, x);
    }
}

// Reads the page as one bit per pixel without looking at its type, so callers must pass a bilevel
// page.
PixPtr BitPix(const PATIMG& page) {
    PixPtr pix(pixCreate(page.width, page.height, 1));
    if (!pix) return nullptr;
    auto* bytes = reinterpret_cast<unsigned char*>(pixGetData(pix.get()));
    const std::size_t stride = std::size_t(pixGetWpl(pix.get())) * 4;
    // A width of 10 takes 2 bytes, and the mask 0xFF << 6, cut to 0xC0, keeps the top two bits of
    // the second.
    const std::size_t packed = (std::size_t(page.width) + 7) / 8;
    for (int y = 0; y < page.height; ++y) {
        std::memcpy(bytes + stride * y, page.buffer + std::size_t{page.bytesPerLine} * y, packed);
        // Bits past the width stay clear, so that they never count as ink.
        if (page.width % 8 != 0)
            bytes[stride * y + packed - 1] &= static_cast<unsigned char>(0xFF << (8 - page.width % 8));
    }
    // The rows were copied in plain byte order, while Leptonica expects machine-order words. The
    // swap comes last because the masking above addresses bytes as the page stores them.
    pixEndianByteSwap(pix.get());
    return pix;
}

// Swaps a copy, so the caller's pix stays usable. Padding bytes past the packed length of a page
// row are not written.
void StoreBits(Pix* pix, PATIMG* page) {
    PixPtr copy(pixCopy(nullptr, pix));
    pixEndianByteSwap(copy.get());
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixGetData(copy.get()));
    const std::size_t stride = std::size_t(pixGetWpl(copy.get())) * 4;
    const std::size_t packed = (std::size_t(page->width) + 7) / 8;
    for (int y = 0; y < page->height; ++y) {
        std::memcpy(page->buffer + std::size_t{page->bytesPerLine} * y, bytes + stride * y, packed);
    }
}

// Quarter turns clockwise, then the rotation by angle.
PixPtr TurnPlane(PixPtr plane, int quads, double angle, bool bits) {
    // The result is a new pix, and reset frees the old one. If it is null, the rotation below is
    // skipped and the caller sees the null as failure.
    if (quads != 0) plane.reset(pixRotateOrth(plane.get(), quads));
    if (plane && angle != 0.0) {
        // Shear keeps bilevel pixels bilevel, while area mapping blends grey levels. The zero
        // width and height tell Leptonica not to enlarge the plane, so corners may be cut off and
        // CorrectImage's size check holds.
        plane.reset(pixRotate(plane.get(), static_cast<l_float32>(angle), bits ? L_ROTATE_SHEAR : L_ROTATE_AREA_MAP,
                              L_BRING_IN_WHITE, 0, 0));
    }
    return plane;
}

}  // namespace

void SetPageByteBudget(std::uint64_t bytes) { g_budget.store(bytes); }
std::uint64_t PageByteBudget() { return g_budget.load(); }

// Sizes below 1 and unknown types are argument errors; sizes over a limit are reported as
// HESSOM_E_MEMORY.
int CheckPageSize(std::int64_t width, std::int64_t height, std::int32_t type) {
    if (width < 1 || height < 1) return HESSOM_E_ARGUMENT;
    std::uint64_t line = 0;
    switch (type) {
        case PATIMG_TYPE_BW:
            line = (std::uint64_t(width) + 7) / 8;
            break;
        case PATIMG_TYPE_GRAY:
            line = std::uint64_t(width);
            break;
        case PATIMG_TYPE_COLOR:
            line = std::uint64_t(width) * 3;
            break;
        default:
            return HESSOM_E_ARGUMENT;
    }
    // The side tests come first, so the product is only formed from sides already bounded.
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) return HESSOM_E_MEMORY;
    // Counts packed rows: a colour page of 2480 by 3508 needs 7440 * 3508 = 26,099,520 bytes.
    if (line * std::uint64_t(height) > PageByteBudget()) return HESSOM_E_MEMORY;
    return HESSOM_OK;
}

OwnedImage::~OwnedImage() { std::free(image.buffer); }
// Only the buffer pointer is cleared: the moved-from image keeps its size fields but owns no
// pixels.
OwnedImage::OwnedImage(OwnedImage&& other) noexcept : image(other.image) { other.image.buffer = nullptr; }
OwnedImage& OwnedImage::operator=(OwnedImage&& other) noexcept {
    // Without this test a self-move would free the buffer it is about to keep.
    if (this != &other) {
        std::free(image.buffer);
        image = other.image;
        other.image.buffer = nullptr;
    }
    return *this;
}

// Makes a zeroed image with unpadded rows. A refused size leaves the old image in place, but once
// the check has passed the old buffer is gone, even if calloc then fails.
int OwnedImage::Allocate(std::int32_t width, std::int32_t height, std::int32_t type, std::int32_t xRes,
                         std::int32_t yRes) {
    if (const int r = CheckPageSize(width, height, type); r < 0) return r;
    std::free(image.buffer);
    image = PATIMG{};
    const std::uint64_t line = type == PATIMG_TYPE_BW     ? (std::uint64_t(width) + 7) / 8
                               : type == PATIMG_TYPE_GRAY ? std::uint64_t(width)
                                                          : std::uint64_t(width) * 3;
    image.buffer = static_cast<unsigned char*>(std::calloc(line * std::uint64_t(height), 1));
    if (image.buffer == nullptr) return HESSOM_E_MEMORY;
    image.bytesPerLine = static_cast<std::uint32_t>(line);
    image.width = width;
    image.height = height;
    image.xResolution = xRes;
    image.yResolution = yRes;
    image.type = type;
    return HESSOM_OK;
}

// The caller now owns the buffer and must release it with std::free, since it came from calloc.
unsigned char* OwnedImage::Release() { return std::exchange(image.buffer, nullptr); }

// Copies the packed part of each row and so drops source padding. src must not be the image held
// by *out, whose buffer Allocate frees first.
int CopyImage(const PATIMG& src, OwnedImage* out) {
    if (const int r = out->Allocate(src.width, src.height, src.type, src.xResolution, src.yResolution); r < 0) {
        return r;
    }
    for (int y = 0; y < src.height; ++y) {
        std::memcpy(out->image.buffer + std::size_t{out->image.bytesPerLine} * y,
                    src.buffer + std::size_t{src.bytesPerLine} * y, out->image.bytesPerLine);
    }
    return HESSOM_OK;
}

PixPtr GreyPix(const PATIMG& page, int maxDpi, double* scale) {
    PixPtr grey;
    if (page.type == PATIMG_TYPE_COLOR) {
        grey.reset(pixCreate(page.width, page.height, 8));
        if (!grey) return nullptr;
        l_uint32* data = pixGetData(grey.get());
        const int wpl = pixGetWpl(grey.get());
        for (int y = 0; y < page.height; ++y) {
            const unsigned char* src = page.buffer + std::size_t{page.bytesPerLine} * y;
            l_uint32* line = data + std::size_t(wpl) * y;
            for (int x = 0; x < page.width; ++x, src += 3) {
                // Weights for blue, green and red in that order. They add up to 256, so white
                // stays 255 after the shift; pure green gives 150 * 255 >> 8 = 149.
                SET_DATA_BYTE(line, x, (29 * src[0] + 150 * src[1] + 77 * src[2]) >> 8);
            }
        }
    } else if (page.type == PATIMG_TYPE_GRAY) {
        grey = PlanePix(page, 0);
    } else {
        PixPtr bits = BitPix(page);
        if (!bits) return nullptr;
        // Clear bits become 255 and set bits 0: a set bit is ink.
        grey.reset(pixConvert1To8(nullptr, bits.get(), 255, 0));
    }
    if (!grey) return nullptr;
    double f = 1.0;
    // The finer axis decides, and one factor serves both so that the shape is kept. With 300 by
    // 600 dpi and a limit of 200, f is 1/3 and the plane is marked 100 by 200.
    const int res = std::max(page.xResolution, page.yResolution);
    if (maxDpi > 0 && res > maxDpi) {
        f = double(maxDpi) / res;
        grey.reset(pixScaleAreaMap(grey.get(), static_cast<l_float32>(f), static_cast<l_float32>(f)));
        if (!grey) return nullptr;
    }
    pixSetResolution(grey.get(), static_cast<l_int32>(std::lround(page.xResolution * f)),
                     static_cast<l_int32>(std::lround(page.yResolution * f)));
    // Plane pixels divided by this factor give page pixels. It is left unset when the function
    // returns null.
    if (scale != nullptr) *scale = f;
    return grey;
}

int CorrectImage(const PATIMG& src, int direction, double angle, OwnedImage* dst) {
    // Radians: 0.5 is about 28.6 degrees. Larger turns belong in direction.
    if (!std::isfinite(angle) || std::fabs(angle) > 0.5) return HESSOM_E_ARGUMENT;
    // Brings any multiple into 0..359, negatives included: -90 becomes 270 and 450 becomes 90.
    const int dir = ((direction % 360) + 360) % 360;
    if (dir % 90 != 0) return HESSOM_E_ARGUMENT;
    // Direction counts anticlockwise while Leptonica turns clockwise: 90 gives 3 quarter turns,
    // 270 gives 1, and 0 gives 4 % 4 = 0.
    const int quads = ((360 - dir) / 90) % 4;  // clockwise quarter turns
    const bool swap = quads % 2 == 1;
    const std::int32_t w = swap ? src.height : src.width;
    const std::int32_t h = swap ? src.width : src.height;
    const std::int32_t xr = swap ? src.yResolution : src.xResolution;
    const std::int32_t yr = swap ? src.xResolution : src.yResolution;
    // dst must not hold src's pixels, because its old buffer is freed here before src is read. If
    // a later step fails, dst keeps a partly filled page.
    if (const int r = dst->Allocate(w, h, src.type, xr, yr); r < 0) return r;
    if (src.type == PATIMG_TYPE_BW) {
        PixPtr plane = BitPix(src);
        if (plane) plane = TurnPlane(std::move(plane), quads, angle, true);
        if (!plane || pixGetWidth(plane.get()) != w || pixGetHeight(plane.get()) != h) return HESSOM_E_CORRECTION;
        StoreBits(plane.get(), &dst->image);
        return HESSOM_OK;
    }
    // Colour turns one channel at a time, so the peak stays at the source, the
    // destination and two planes.
    const int channels = src.type == PATIMG_TYPE_COLOR ? 3 : 1;
    for (int c = 0; c < channels; ++c) {
        PixPtr plane = PlanePix(src, c);
        if (plane) plane = TurnPlane(std::move(plane), quads, angle, false);
        if (!plane || pixGetWidth(plane.get()) != w || pixGetHeight(plane.get()) != h) return HESSOM_E_CORRECTION;
        StorePlane(plane.get(), c, &dst->image);
    }
    return HESSOM_OK;
}

// Returns 0 for a straight page and also when the plane is too small, a step fails or confidence
// is low; the caller cannot tell these apart.
double DetectSkew(Pix* grey) {
    if (grey == nullptr || pixGetWidth(grey) < 16 || pixGetHeight(grey) < 16) return 0.0;
    PixPtr bits(pixThresholdToBinary(grey, kSkewThreshold));
    if (!bits) return 0.0;
    l_float32 degrees = 0, confidence = 0;
    if (pixFindSkew(bits.get(), &degrees, &confidence) != 0) return 0.0;
    if (confidence < kMinSkewConfidence) return 0.0;
    return degrees * kDeg;
}

int EncodeG4(const PATIMG& page, std::string* out) {
    PixPtr bits = BitPix(page);
    if (!bits) return HESSOM_E_MEMORY;
    pixSetResolution(bits.get(), page.xResolution, page.yResolution);
    L_COMP_DATA* cid = nullptr;
    if (pixGenerateCIData(bits.get(), L_G4_ENCODE, 0, 0, &cid) != 0 || cid == nullptr) {
        if (cid != nullptr) l_CIDataDestroy(&cid);
        return HESSOM_E_NOT_WRITTEN;
    }
    // The length is passed explicitly because compressed data may contain zero bytes. The copy has
    // to be made before cid is destroyed, which frees the data.
    out->assign(reinterpret_cast<const char*>(cid->datacomp), cid->nbytescomp);
    l_CIDataDestroy(&cid);
    return HESSOM_OK;
}

}  // namespace hessom
