// The arithmetic of the stitch canvas, without a toolkit: where the output
// area is drawn in the view and how the loupe re-lays it out, what lies under
// the pointer and which cursor it gets, and the crop frame's editing. View
// coordinates are the document view's, in points, y down; canvas points are
// relative to the scroll area's viewport, y down; output points are canvas
// units of the joined image (1/600 inch).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "stitch/stitch_controller.h"

namespace stitch {

// Cursor modes.
inline constexpr int kModePlain = 1;
inline constexpr int kModeCrop = 2;
inline constexpr int kModeZoom = 3;
inline constexpr int kModePan = 4;
inline constexpr int kModeMove = 5;

// Status bits of the pointer against the crop frame.
inline constexpr uint8_t kEdgeLeft = 1;
inline constexpr uint8_t kEdgeInsideX = 2;
inline constexpr uint8_t kEdgeRight = 4;
inline constexpr uint8_t kEdgeTop = 16;
inline constexpr uint8_t kEdgeInsideY = 32;
inline constexpr uint8_t kEdgeBottom = 64;
inline constexpr uint8_t kInsideFrame = kEdgeInsideX | kEdgeInsideY;

inline constexpr int kViewMargin = 30;     // around the output frame
inline constexpr int kMinCropUnits = 600;  // the crop frame is at least one inch

// One affine map: X = m11*x + m12*y + dx, Y = m21*x + m22*y + dy.
struct Affine {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    StitchPoint map(StitchPoint p) const { return {m11 * p.x + m12 * p.y + dx, m21 * p.x + m22 * p.y + dy}; }
};

struct DrawLayout {
    StitchRect frame;     // the output frame in view coordinates
    double docWidth = 0;  // the document view's size
    double docHeight = 0;
    bool scrolls = false;  // whether scrollTo is to be applied
    StitchPoint scrollTo;  // the visible rectangle's new top-left
};

class CanvasGeometry {
  public:
    // The output area; the crop frame becomes the whole area.
    void setOutputSize(const StitchRect& out);
    const StitchRect& outputRect() const { return out_; }
    const StitchRect& frame() const { return frame_; }
    void setFrame(const StitchRect& frame) { frame_ = frame; }

    // Recomputes the output frame for a viewport of `viewport` size at the
    // loupe scale (percent). With scroll, also the document size and where
    // the view scrolls so that the output point under `zoom` (a canvas point)
    // stays under it. `visible` is the visible rectangle of the document view.
    DrawLayout CalcDrawRect(StitchPoint viewport, const StitchRect& visible, int loupe, bool scroll);
    void setZoomPoint(StitchPoint p) { pointZoom_ = p; }
    StitchPoint zoomPoint() const { return pointZoom_; }

    // Output rectangle to view rectangle, and a canvas point to output units.
    StitchRect toView(const StitchRect& r) const;
    StitchPoint convertToView(StitchPoint canvas, const StitchRect& visible) const;
    // The map of an item's bitmap pixels (at `resolution` dpi) to view
    // coordinates.
    Affine itemTransform(const StitchInfo& item, int resolution) const;

    // Hit test of an output point: sets status, selected item and mode.
    // `indexAt` is the model's hit test (-1 for none), null without a model.
    void cursorMode(StitchPoint p, const std::function<int(int, int)>& indexAt, int loupe);
    uint8_t CollisionFrameEdge(StitchPoint p, int margin) const;
    // The cursor's resource name for the mode, "" for the arrow.
    std::string cursorName(bool hasModel, int loupe) const;

    // Crop editing: a drag to output point p; returns the frame before it.
    StitchRect ChangeDragFrame(StitchPoint p);
    StitchPoint GetOffset(const StitchRect& r) const;
    StitchRect crop() const { return hasCrop ? drag_ : out_; }

    // Editing state.
    int mode = kModePlain;
    uint8_t status = 0;
    int selectPicture = -1;
    bool hasCrop = false;
    bool zooming = false;
    bool altPress = false;
    bool dragging = false;   // a crop drag is in progress
    StitchPoint dragStart1;  // output point
    StitchPoint dragStart2;  // canvas point
    StitchRect dragFrame() const { return drag_; }
    void setDragFrame(const StitchRect& r) { drag_ = r; }

  private:
    StitchRect out_;
    StitchRect frame_;
    StitchRect drag_;
    StitchPoint pointZoom_{-1, -1};
};

}  // namespace stitch
