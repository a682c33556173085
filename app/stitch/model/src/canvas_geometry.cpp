/*
 * Works out where the output area is drawn in the view, converts points and rectangles between
 * view and output units, and edits the crop frame. setOutputSize supplies the output area and
 * CalcDrawRect derives the drawn frame from it; the conversions and the hit test scale by the
 * ratio of the two, so both must run first, and again when the size, viewport or loupe changes.
 * cursorMode turns a pointer position into a mode and edge bits, and ChangeDragFrame reads those
 * bits to decide which edges of the crop frame follow the drag.
 */
#include "stitch/canvas_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace stitch {

namespace {

// The base scale never drops to zero or below, even in a tiny view.
constexpr double kMinScale = 1e-3;
constexpr double kBaseWidth = 10208;  // the largest flatbed output
constexpr double kBaseHeight = 7016;

// The negated comparisons make a NaN size count as empty too, which guards the divisions by width
// and height below.
bool Empty(const StitchRect& r) { return !(r.w > 0) || !(r.h > 0); }

// Converting a double outside the int range is undefined behaviour, so the value is clamped before
// the cast. NaN gives the smallest int because v > 0 is false for it.
int TruncToInt(double v) {
    if (!std::isfinite(v)) return v > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    v = std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
    return int(std::trunc(v));
}

// Classifies p on one axis into a low band, the inside or a high band, both bands reaching m to
// either side of their edge. With low 100, high 300 and m 10, 90 to 110 gives lowBit, 290 to 310
// highBit and values between them insideBit. The low band is tested first, so it wins where a
// narrow frame makes the bands overlap.
uint8_t EdgePart(double p, double low, double high, int m, uint8_t lowBit, uint8_t insideBit, uint8_t highBit) {
    const double d = p - low;
    if (d < -m) return 0;
    if (d <= m) return lowBit;
    const double e = high - p;
    if (e > m) return insideBit;
    if (e >= -m) return highBit;
    return 0;
}

}  // namespace

void CanvasGeometry::setOutputSize(const StitchRect& out) {
    out_ = out;
    drag_ = out;
}

DrawLayout CanvasGeometry::CalcDrawRect(StitchPoint viewport, const StitchRect& visible, int loupe, bool scroll) {
    // The previous frame is needed for the scroll ratio and is overwritten below.
    const StitchRect old = frame_;
    // Outputs up to the base size share one scale, so a smaller output also looks smaller; a
    // larger one is fitted by its own size.
    const bool larger = out_.w > kBaseWidth || out_.h > kBaseHeight;
    const double bw = larger ? out_.w : kBaseWidth;
    const double bh = larger ? out_.h : kBaseHeight;
    double scale = std::min((viewport.x - 2 * kViewMargin) / bw, (viewport.y - 2 * kViewMargin) / bh);
    if (!std::isfinite(scale) || scale < kMinScale) scale = kMinScale;

    // A 2612 x 2000 viewport gives scale 0.25, so a 10200 x 6600 output becomes 2550 x 1650,
    // centred at 31, 175. At loupe 200 it is 5100 x 3300, starts at the margin 30, 30 and needs a
    // 5160 x 3360 document.
    StitchRect f{0, 0, std::round(out_.w * scale), std::round(out_.h * scale)};
    if (loupe >= 101) {
        f.w = std::trunc(f.w * (loupe / 100.0));
        f.h = std::trunc(f.h * (loupe / 100.0));
    }
    if (f.w > viewport.x || f.h > viewport.y) {
        f.x = kViewMargin;
        f.y = kViewMargin;
    } else {
        f.x = std::trunc((viewport.x - f.w) * 0.5);
        f.y = std::trunc((viewport.y - f.h) * 0.5);
    }
    frame_ = f;

    DrawLayout layout;
    layout.frame = f;
    if (loupe >= 101) {
        layout.docWidth = f.w + 2 * kViewMargin;
        layout.docHeight = f.h + 2 * kViewMargin;
    } else {
        layout.docWidth = viewport.x;
        layout.docHeight = viewport.y;
    }
    if (!scroll) return layout;

    // Keep the output point under the zoom point where it is.
    const double ratio = Empty(old) ? 1.0 : std::max(f.w / old.w, f.h / old.h);
    const StitchPoint z = pointZoom_;
    // The point's offset in the old frame is scaled, moved to the new frame's origin and reduced
    // by its place in the viewport. With both origins at 30, no earlier scroll, zoom point 530 and
    // ratio 2, the offset 500 becomes 1000 and the view scrolls to 500.
    const StitchPoint to{(visible.x + z.x - old.x) * ratio + f.x - z.x, (visible.y + z.y - old.y) * ratio + f.y - z.y};
    if (std::isfinite(to.x) && std::isfinite(to.y)) {
        layout.scrolls = true;
        layout.scrollTo = to;
    }
    return layout;
}

StitchRect CanvasGeometry::toView(const StitchRect& r) const {
    if (Empty(out_)) return {frame_.x, frame_.y, 0, 0};
    const double sx = frame_.w / out_.w, sy = frame_.h / out_.h;
    return {frame_.x + r.x * sx, frame_.y + r.y * sy, r.w * sx, r.h * sy};
}

// Despite its name this returns output units: the scroll position is added, the frame origin
// removed and the rest scaled. With frame x 30, width 2550 and output width 10200, document x 285
// gives 1020. The result is not limited to the output area.
StitchPoint CanvasGeometry::convertToView(StitchPoint p, const StitchRect& visible) const {
    if (Empty(frame_)) return {0, 0};
    return {out_.w * (p.x - frame_.x + visible.x) / frame_.w, out_.h * (p.y + visible.y - frame_.y) / frame_.h};
}

Affine CanvasGeometry::itemTransform(const StitchInfo& s, int resolution) const {
    Affine a;
    if (Empty(out_) || resolution <= 0) return a;
    const double k = std::min(frame_.w / out_.w, frame_.h / out_.h);
    // Bitmap pixels become canvas units first, 2 units per pixel at 300 dpi. The offsets m13 and
    // m23 are canvas units already and take only the factor k, which is the same on both axes so
    // that a turned piece is not skewed.
    const double u = 600.0 / resolution;
    a.m11 = k * s.m11 * u;
    a.m12 = k * s.m12 * u;
    a.m21 = k * s.m21 * u;
    a.m22 = k * s.m22 * u;
    a.dx = frame_.x + k * s.m13;
    a.dy = frame_.y + k * s.m23;
    return a;
}

void CanvasGeometry::cursorMode(StitchPoint p, const std::function<int(int, int)>& indexAt, int loupe) {
    if (Empty(frame_) || Empty(out_) || !std::isfinite(p.x) || !std::isfinite(p.y)) {
        mode = kModePlain;
        return;
    }
    double m = 0;
    // While cropping, the pointer may lie about 10 view points outside the output and still catch
    // an edge. At 10200 output units over 2550 points this is 40 units.
    if (hasCrop && !zooming) m = 10.0 * std::trunc(out_.w / frame_.w);
    if (!(out_.x - m <= p.x && p.x < out_.maxX() + m && out_.y - m <= p.y && p.y < out_.maxY() + m)) {
        mode = kModePlain;
        return;
    }
    status = CollisionFrameEdge(p, 10);
    selectPicture = indexAt ? indexAt(TruncToInt(p.x), TruncToInt(p.y)) : -1;
    // The order sets the priority: zooming hides the crop frame's handles, and cropping keeps
    // pieces from being picked up. Panning needs a model, an enlarged view and no piece under the
    // pointer.
    if (zooming)
        mode = kModeZoom;
    else if (hasCrop)
        mode = kModeCrop;
    else if (selectPicture < 0 && indexAt && loupe >= 101)
        mode = kModePan;
    else
        mode = selectPicture < 0 ? kModePlain : kModeMove;
}

// Compares in view scale, so the margin stays the same on screen at every loupe setting. The
// frame's origin is left out on both sides because it would cancel. Both axes must hit, and their
// bits do not overlap, so the sum keeps both: 1 + 16 is the top-left corner, 34 the inside.
uint8_t CanvasGeometry::CollisionFrameEdge(StitchPoint p, int margin) const {
    if (Empty(out_)) return 0;
    const double sx = frame_.w / out_.w, sy = frame_.h / out_.h;
    const double left = drag_.x * sx, top = drag_.y * sy;
    const uint8_t h = EdgePart(p.x * sx, left, left + drag_.w * sx, margin, kEdgeLeft, kEdgeInsideX, kEdgeRight);
    const uint8_t v = EdgePart(p.y * sy, top, top + drag_.h * sy, margin, kEdgeTop, kEdgeInsideY, kEdgeBottom);
    return h != 0 && v != 0 ? uint8_t(h + v) : 0;
}

std::string CanvasGeometry::cursorName(bool hasModel, int loupe) const {
    switch (mode) {
        case kModeCrop:
            switch (status) {
                case 17:
                case 68:
                    return "CursUpperL&LowerR.tif";
                case 20:
                case 65:
                    return "CursUpperR&LowerL.tif";
                case 18:
                case 66:
                    return "CursUpDown.tif";
                case 33:
                case 36:
                    return "CursRightLeft.tif";
                case 34:
                    return "CursHand.tif";
                default:
                    return "";
            }
        case kModeZoom:
            if (!hasModel) return "";
            // The stop cursor appears at 100 and 800, the ends of the steps in
            // CStitchController::ZoomRoupe.
            if (altPress) return loupe <= 100 ? "CursZoomStop.tif" : "CursZoomOut.tif";
            return loupe >= 800 ? "CursZoomStop.tif" : "CursZoomIn.tif";
        case kModePan:
            return "CursHand.tif";
        case kModeMove:
            return "CursMove.tif";
        default:
            return "";
    }
}

// Needs the status left by cursorMode and, for moving the whole frame, dragStart1 set to the
// starting output point.
StitchRect CanvasGeometry::ChangeDragFrame(StitchPoint p) {
    const StitchRect before = drag_;
    StitchRect d = drag_;
    double x = std::clamp(p.x, out_.x, out_.maxX());
    double y = std::clamp(p.y, out_.y, out_.maxY());
    uint8_t s = status;
    // A pointer that crosses the opposite edge takes hold of that edge instead. With a frame from
    // 2400 to 3000 dragged by its left edge, a pointer at 3100 switches to the right edge and the
    // width becomes 700. The new bits are stored so that the next call goes on with the same edge.
    if (x > d.maxX() && (s & kEdgeLeft)) s = uint8_t((s & ~kEdgeLeft) | kEdgeRight);
    if (x < d.x && (s & kEdgeRight)) s = uint8_t((s & ~kEdgeRight) | kEdgeLeft);
    if (y > d.maxY() && (s & kEdgeTop)) s = uint8_t((s & ~kEdgeTop) | kEdgeBottom);
    if (y < d.y && (s & kEdgeBottom)) s = uint8_t((s & ~kEdgeBottom) | kEdgeTop);
    status = s;

    // The minimum is measured from the edge that stays put: with the right edge at 3000, a left
    // edge dragged to 2700 is held at 2400.
    if ((s & kEdgeLeft) && d.maxX() - x < kMinCropUnits) x = d.maxX() - kMinCropUnits;
    if ((s & kEdgeRight) && x - d.x < kMinCropUnits) x = d.x + kMinCropUnits;
    if ((s & kEdgeTop) && d.maxY() - y < kMinCropUnits) y = d.maxY() - kMinCropUnits;
    if ((s & kEdgeBottom) && y - d.y < kMinCropUnits) y = d.y + kMinCropUnits;

    StitchRect n = d;
    if (s & kEdgeLeft) {
        n.x = x;
        n.w = d.w - (x - d.x);
    }
    if (s & kEdgeRight) n.w = x - d.x;
    if (s & kEdgeTop) {
        n.y = y;
        n.h = d.h - (y - d.y);
    }
    if (s & kEdgeBottom) n.h = y - d.y;
    // The start point advances with each call, so only the step since the last call is added.
    if (s == kInsideFrame) {
        n.x += x - dragStart1.x;
        n.y += y - dragStart1.y;
        dragStart1 = {x, y};
    }
    drag_ = n;
    return before;
}

// Returns the shift that brings r back inside the output and changes nothing itself. A right edge
// at 10400 against an output ending at 10200 gives -200.
StitchPoint CanvasGeometry::GetOffset(const StitchRect& r) const {
    StitchPoint d{0, 0};
    if (r.x < out_.x)
        d.x = out_.x - r.x;
    else if (r.maxX() > out_.maxX())
        d.x = out_.maxX() - r.maxX();
    if (r.y < out_.y)
        d.y = out_.y - r.y;
    else if (r.maxY() > out_.maxY())
        d.y = out_.maxY() - r.maxY();
    return d;
}

}  // namespace stitch
