/*
 * Works out, in points, how large an image is drawn and how much of the paper it covers.
 * LayoutPage takes the drawn size from the option, using CalcFitPaper for the fitting options,
 * then applies the factor and finally limits the page to the paper. PixelsToPoints converts pixel
 * counts to the same unit. Nothing is kept between calls.
 */
#include "print/layout.h"

#include <algorithm>
#include <cmath>

namespace print {

FitResult CalcFitPaper(SizeF image, SizeF target, bool mayTurn) {
    FitResult r;
    if (image.width <= 0 || image.height <= 0) return r;
    // A square image or target gains nothing by turning: it is never turned.
    const bool same = (target.width < target.height && image.width < image.height) ||
                      (target.width > target.height && image.width > image.height) || image.width == image.height ||
                      target.width == target.height;
    if (!mayTurn || same) {
        const double s = std::min(target.width / image.width, target.height / image.height);
        r.size = {s * image.width, s * image.height};
    } else {
        // Turned, the image's height lies along the target's width. 800 x 400 on 595 x 842 gives
        // min(595/400, 842/800) = 1.0525, so the size is 421 x 842.
        const double s = std::min(target.width / image.height, target.height / image.width);
        r.size = {s * image.height, s * image.width};
        r.turned = true;
    }
    return r;
}

PageLayout LayoutPage(int option, int scale, SizeF image, SizeF paper, double factor, SizeF given) {
    // Single-precision factors, as the option table has them.
    auto times = [&](float f) {
        // 0.47f widened to double is not exactly 0.47, so the size differs slightly from a double
        // computation.
        return SizeF{static_cast<double>(f) * image.width, static_cast<double>(f) * image.height};
    };
    PageLayout l;
    switch (option) {
        case kOption25:
            l.drawn = times(0.25f);
            break;
        case kOption47:
            l.drawn = times(0.47f);
            break;
        case kOption70:
            l.drawn = times(0.70f);
            break;
        case kOption86:
            l.drawn = times(0.86f);
            break;
        case kOption100:
            l.drawn = image;
            break;
        case kOption115:
            l.drawn = times(1.15f);
            break;
        case kOption141:
            l.drawn = times(1.41f);
            break;
        case kOption200:
            l.drawn = times(2.0f);
            break;
        case kOption400:
            l.drawn = times(4.0f);
            break;
        case kOptionScale:
            l.drawn = {scale / 100.0 * image.width, scale / 100.0 * image.height};
            break;
        case kOptionFitPaper:
            l.drawn = CalcFitPaper(image, paper, false).size;
            break;
        case kOptionPhoto: {
            // The target is this fixed size, not the paper: 400 x 200 is turned and scaled by 0.9
            // to 180 x 360.
            const FitResult f = CalcFitPaper(image, {252.28346252441406, 360.0}, true);
            l.drawn = f.size;
            l.turned = f.turned;
            break;
        }
        case kOptionFitTurned: {
            const FitResult f = CalcFitPaper(image, paper, true);
            l.drawn = f.size;
            l.turned = f.turned;
            break;
        }
        default:
            l.drawn = given;
            break;
    }
    // The factor scales the image once; the page itself is not scaled again.
    if (!(factor > 0) || !std::isfinite(factor)) factor = 1.0;
    l.drawn = {l.drawn.width * factor, l.drawn.height * factor};
    // Only the page is limited; drawn keeps its full size, so an oversized image is cut off, not
    // shrunk.
    l.page = {std::min(l.drawn.width, paper.width), std::min(l.drawn.height, paper.height)};
    return l;
}

double PixelsToPoints(double pixels, double dpi) {
    // The negated comparison also catches NaN.
    if (!(dpi > 0) || !std::isfinite(dpi)) dpi = 72;
    return pixels * 72.0 / dpi;
}

}  // namespace print
