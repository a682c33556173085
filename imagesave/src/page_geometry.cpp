// Mode dispatch, raw-page routes, the resize rule and the engine page
// description: the controller's pure rules.
#include <cmath>
#include <cstdint>
#include <limits>

#include "orb_ids.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"
#include "ysqcml_func.h"

namespace quenby {

namespace {

// kFormatPdfImage counts as an image file here, unlike kFormatSinglePdf and kFormatMultiPdf, which
// ModeOfXformType tests separately.
bool IsImageFileOutput(std::uint32_t output) {
    switch (output) {
        case kFormatJpeg:
        case kFormatJpegExif:
        case kFormatTiff:
        case kFormatPng:
        case kFormatPict:
        case kFormatPict2:
        case kFormatPdfImage:
        case kFormatLargeTiff:
            return true;
        default:
            return false;
    }
}

// The sides are upper limits, not a target size: a page keeps its proportions inside them.
struct ResizeBox {
    std::uint16_t code;
    std::uint32_t width;
    std::uint32_t height;
};

// A code missing from this table, such as 4553, makes CalcResizeRect return SVM_ERR_ARGUMENT.
constexpr ResizeBox kResizeBoxes[] = {
    {4550, 640, 480}, {4551, 800, 600}, {4552, 1024, 768}, {4554, 160, 120}, {4555, 106, 106},
};

// A resolution as whole dots per inch, truncated toward zero; false when it
// does not fit the engine's signed 32-bit field (NaN included).
bool WholeDpi(double dpi, std::int32_t* out) {
    // The bounds lie one past each end of the range because truncation follows: 2147483647.9
    // becomes 2147483647, which fits. The test is negated so that NaN, which fails both
    // comparisons, is refused too.
    if (!(dpi > -2147483649.0 && dpi < 2147483648.0)) return false;
    *out = static_cast<std::int32_t>(dpi);
    return true;
}

}  // namespace

// Only raw lines select a Raw mode; any other input counts as an image, so an unknown input type
// is not refused here. An output that is neither an image file nor a PDF document gives None.
XformMode ModeOfXformType(std::uint32_t xformType) {
    const std::uint32_t input = XformInput(xformType);
    const std::uint32_t output = XformOutput(xformType);
    const bool raw = input == kFormatRawLines;
    if (IsImageFileOutput(output)) return raw ? XformMode::RawToImageFile : XformMode::ImageToImageFile;
    if (output == kFormatSinglePdf) return raw ? XformMode::RawToSinglePDF : XformMode::ImageToSinglePDF;
    if (output == kFormatMultiPdf) return raw ? XformMode::RawToMultiPDF : XformMode::ImageToMultiPDF;
    return XformMode::None;
}

// The order of the tests decides. PDF documents are settled first, whatever the skew and
// direction. For image files a correction outranks a resize, so a page with both stays InMemory,
// and a resized kFormatJpegExif page takes TempTiff, not TempJpeg.
RawRoute ChooseRawRoute(std::uint32_t output, std::int16_t resize, std::uint16_t skew, std::uint16_t direction) {
    const bool resized = resize != static_cast<std::int16_t>(kResizeNone);
    if (output == kFormatSinglePdf || output == kFormatMultiPdf)
        return resized ? RawRoute::TempTiff : RawRoute::InMemory;
    if (skew == ids::value::kOn || direction == ids::value::kOn) return RawRoute::InMemory;
    if (resized) return RawRoute::TempTiff;
    if (output == kFormatJpegExif) return RawRoute::TempJpeg;
    if (output == kFormatLargeTiff) return RawRoute::LargeTiff;
    return RawRoute::ImageWriter;
}

// Null for the routes without a name pattern here, so test the result before building a name from
// it.
const char* RawRouteTempFormat(RawRoute route) {
    switch (route) {
        case RawRoute::TempTiff:
            return "%@Ysq_tmpTF%03d.TIF";
        case RawRoute::TempJpeg:
            return "%@Ysq_tmpEX%03d.JPG";
        default:
            return nullptr;
    }
}

// Shrinks a page to fit its box and never enlarges it. Width is tried first: 2480 x 3508 with code
// 4550 would be 640 x 905, too tall for 480, so the height becomes 480 and the width 2480 * 480 /
// 3508 = 339. The sizes come by value, so the outputs may point at the caller's own inputs, as in
// OpenDocument. On an error the outputs are not written.
std::uint32_t CalcResizeRect(std::uint16_t resizeCode, std::uint32_t width, std::uint32_t height,
                             std::uint32_t* outWidth, std::uint32_t* outHeight) {
    if (outWidth == nullptr || outHeight == nullptr) return SVM_ERR_ARGUMENT;
    const ResizeBox* box = nullptr;
    for (const ResizeBox& b : kResizeBoxes) {
        if (b.code == resizeCode) box = &b;
    }
    if (box == nullptr || width == 0 || height == 0) return SVM_ERR_ARGUMENT;
    if (box->width >= width && box->height >= height) {
        *outWidth = width;
        *outHeight = height;
        return 0;
    }
    // 64-bit products: box side x image side overflows 32 bits for large scans.
    const std::uint64_t heightAtBoxWidth = std::uint64_t{box->width} * height / width;
    // A 3000 x 10 strip in the 106 x 106 box gives 106 * 10 / 3000 = 0, which is raised to 1.
    if (heightAtBoxWidth <= box->height) {
        *outWidth = box->width;
        *outHeight = heightAtBoxWidth == 0 ? 1 : static_cast<std::uint32_t>(heightAtBoxWidth);
        return 0;
    }
    // Here the page is taller in proportion than the box, so the height is the limiting side.
    const std::uint64_t widthAtBoxHeight = std::uint64_t{width} * box->height / height;
    if (widthAtBoxHeight > box->width) return SVM_ERR_RANGE;
    // A very thin page truncates to 0; no image has a zero side.
    *outWidth = widthAtBoxHeight == 0 ? 1 : static_cast<std::uint32_t>(widthAtBoxHeight);
    *outHeight = box->height;
    return 0;
}

std::uint32_t SetPATIMGParam(const SM_ImageProperty_Struct* property, PATIMG* image) {
    if (property == nullptr || image == nullptr) return SVM_ERR_NULL_PATIMG;
    std::int32_t type = 0;
    std::uint32_t bytesPerLine = 0;
    switch (property->samplesPerPixel) {
        case 3:
        // Four samples share the colour type, with the line size of 24-bit colour.
        case 4:
            type = PATIMG_TYPE_COLOR;
            bytesPerLine = ComGetBytesPerLineForColor24(property->width);
            break;
        case 1:
            // 16-bit grey is described as 8-bit grey: the engine takes no deeper page.
            type = property->bitsPerSample == 1 ? PATIMG_TYPE_BW : PATIMG_TYPE_GRAY;
            bytesPerLine = property->bitsPerSample == 1 ? ComGetBytesPerLineForBW(property->width)
                                                        : ComGetBytesPerLineForGray8(property->width);
            break;
        default:
            return SVM_ERR_MODE;
    }
    // The property's sides are unsigned but the engine's are signed: a width above 2147483647
    // would turn negative in the casts below.
    constexpr std::uint32_t kIntMax = std::numeric_limits<std::int32_t>::max();
    std::int32_t xDpi = 0;
    std::int32_t yDpi = 0;
    // The line-size functions saturate at 0xFFFFFFFF.
    if (property->width > kIntMax || property->height > kIntMax ||
        bytesPerLine == std::numeric_limits<std::uint32_t>::max() || !WholeDpi(property->xResolution, &xDpi) ||
        !WholeDpi(property->yResolution, &yDpi)) {
        return SVM_ERR_ARGUMENT;  // the engine's fields cannot hold the page
    }
    // Written only after the checks have passed, so a refused page leaves the image untouched. The
    // buffer is not set here.
    image->bytesPerLine = bytesPerLine;
    image->width = static_cast<std::int32_t>(property->width);
    image->height = static_cast<std::int32_t>(property->height);
    image->xResolution = xDpi;
    image->yResolution = yDpi;
    image->type = type;
    image->reserved32 = 0;
    image->reserved64 = 0;
    return 0;
}

}  // namespace quenby
