// The page arithmetic of printing scanned images, one image a page, without a
// toolkit: the image's size on the page by print-size option, fitting to the
// paper (turned when that fits better), the scaling factor and the clamp to
// the paper. Sizes are in points (1/72 inch).
#pragma once

namespace print {

struct SizeF {
    double width = 0;
    double height = 0;
    bool operator==(const SizeF&) const = default;
};

// Print-size options.
inline constexpr int kOption25 = 4500;
inline constexpr int kOption47 = 4501;
inline constexpr int kOption70 = 4502;
inline constexpr int kOption86 = 4503;
inline constexpr int kOption100 = 4504;
inline constexpr int kOption115 = 4505;
inline constexpr int kOption141 = 4506;
inline constexpr int kOption200 = 4507;
inline constexpr int kOption400 = 4508;
inline constexpr int kOptionFitPaper = 4509;
inline constexpr int kOptionScale = 4510;
inline constexpr int kOptionPhoto = 4511;  // 89 x 127 mm
inline constexpr int kOptionFitTurned = 4512;

struct FitResult {
    SizeF size;
    bool turned = false;
};

// Fits image into target keeping its proportions; turns it (swapping width
// and height) when turning is allowed and the orientations differ.
FitResult CalcFitPaper(SizeF image, SizeF target, bool mayTurn);

struct PageLayout {
    SizeF drawn;  // the image's size as drawn (turned when `turned`)
    SizeF page;   // the page rectangle: drawn, clamped to the paper
    bool turned = false;
};

// The layout of one page. image: the image's own size in points; scale: the
// percentage of kOptionScale; factor: the print settings' scaling factor,
// applied once to the drawn size. An unknown option keeps `given` as the
// rectangle.
PageLayout LayoutPage(int option, int scale, SizeF image, SizeF paper, double factor, SizeF given = {});

// Points of a length of pixels at dpi (72 when the file has none).
double PixelsToPoints(double pixels, double dpi);

}  // namespace print
