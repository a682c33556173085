// The canvas arithmetic: the output frame and the loupe's re-layout, the
// pointer against the crop frame, crop editing and the cursor choice.
#include "stitch/canvas_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using stitch::CanvasGeometry;
using stitch::StitchPoint;
using stitch::StitchRect;

namespace {

// The area is 16 times 638 x 438.5, so SixteenthScale can use a frame of exactly that size and
// keep its numbers whole.
constexpr StitchRect kOut{0, 0, 10208, 7016};

TEST(CanvasGeometryTest, OutputFrameFitsTheViewAtTheBaseScale) {
    struct Case {
        int id;
        double w, h;  // expected frame size at 100 %
    } cases[] = {
        // The base is 10208 x 7016: (490 - 60) / 10208 limits the scale.
        {9131, 430, 296},
        {9124, 418, 295},
        {9125, 362, 256},
        {9130, 430, 278},
        // A larger area is scaled to fit itself.
        {9122, 430, 304},
    };
    // Each width is at most 430, which is the 490-point view less 30 points of margin on either
    // side. The sides are whole points, so width and height do not share one exact ratio.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CanvasGeometry g;
        g.setOutputSize(stitch::OutputRect(c.id, {}));
        const auto l = g.CalcDrawRect({490, 432}, {0, 0, 490, 432}, 100, false);
        EXPECT_DOUBLE_EQ(l.frame.w, c.w);
        EXPECT_DOUBLE_EQ(l.frame.h, c.h);
        // Centred in the view, and the document is the view.
        EXPECT_DOUBLE_EQ(l.frame.x, std::trunc((490 - c.w) / 2));
        // Truncated as x is: a frame 295 high leaves 137 points, half of that is 68.5, and the
        // frame starts at 68.
        EXPECT_DOUBLE_EQ(l.frame.y, std::trunc((432 - c.h) / 2));
        EXPECT_DOUBLE_EQ(l.docWidth, 490);
        EXPECT_DOUBLE_EQ(l.docHeight, 432);
    }
}

TEST(CanvasGeometryTest, LoupeStepKeepsTheOutputPointUnderThePointer) {
    struct Case {
        int from, to;
        StitchPoint zoom;  // canvas point clicked
    } cases[] = {
        {100, 200, {245, 216}}, {100, 150, {120, 100}}, {100, 200, {400, 300}},
        {200, 400, {300, 200}}, {400, 200, {100, 350}},
    };
    // The same viewport point is converted twice, under the layout before the step and the one
    // after it. The loupe holds its place if both conversions give the same output point.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << "->" << c.to << " at " << c.zoom.x << "," << c.zoom.y);
        CanvasGeometry g;
        g.setOutputSize(kOut);
        StitchRect visible{0, 0, 490, 432};
        auto l = g.CalcDrawRect({490, 432}, visible, c.from, true);
        // At 100 % the frame fits and the view stays at the origin. A case that starts zoomed
        // begins from the scroll position its own layout asked for, as the canvas would.
        if (l.scrolls && c.from > 100) visible = {l.scrollTo.x, l.scrollTo.y, 490, 432};
        // convertToView takes a point of the visible canvas and returns output units. It works
        // from the frame CalcDrawRect left in g, so this has to be read before the next layout
        // replaces that frame.
        const StitchPoint before = g.convertToView(c.zoom, visible);
        // CalcDrawRect has no parameter for the clicked point, so it must be set before the new
        // layout works out scrollTo.
        g.setZoomPoint(c.zoom);
        l = g.CalcDrawRect({490, 432}, visible, c.to, true);
        ASSERT_TRUE(l.scrolls);
        const StitchRect after{l.scrollTo.x, l.scrollTo.y, 490, 432};
        const StitchPoint kept = g.convertToView(c.zoom, after);
        // Within one view point, in output units.
        const double unit = kOut.w / l.frame.w;
        EXPECT_NEAR(kept.x, before.x, unit);
        EXPECT_NEAR(kept.y, before.y, unit);
        // The step to 150 is left out of these layout checks; only its kept point is tested.
        if (c.to >= 200) {
            // The zoomed frame exceeds the view: 30 points of margin around it.
            EXPECT_DOUBLE_EQ(l.frame.x, 30);
            EXPECT_DOUBLE_EQ(l.frame.y, 30);
            EXPECT_DOUBLE_EQ(l.docWidth, l.frame.w + 60);
            EXPECT_DOUBLE_EQ(l.docHeight, l.frame.h + 60);
        }
    }
}

TEST(CanvasGeometryTest, DegenerateViewsAndFramesGiveFiniteResults) {
    // The margins take 60 points from each direction: a 40-point view would leave -20, a 60-point
    // one exactly 0. Neither a negative frame width nor a division by zero may get through.
    for (StitchPoint view : {StitchPoint{40, 40}, StitchPoint{0, 0}, StitchPoint{60, 500}, StitchPoint{-5, -5}}) {
        CanvasGeometry g;
        g.setOutputSize(kOut);
        g.setZoomPoint({10, 10});
        const auto l = g.CalcDrawRect(view, {0, 0, view.x, view.y}, 100, true);
        EXPECT_TRUE(std::isfinite(l.frame.w) && l.frame.w >= 0) << view.x;
        EXPECT_TRUE(std::isfinite(l.scrollTo.x) && std::isfinite(l.scrollTo.y));
        // The second layout starts from whatever frame the first one left, which may be empty, and
        // so also covers zooming from an empty frame.
        const auto l2 = g.CalcDrawRect(view, {0, 0, view.x, view.y}, 800, true);
        EXPECT_TRUE(std::isfinite(l2.frame.w) && std::isfinite(l2.scrollTo.x));
    }
    // An empty frame converts to the origin and counts as outside.
    CanvasGeometry g;
    g.setOutputSize(kOut);
    g.setFrame({10, 10, 0, 0});
    const auto p = g.convertToView({100, 100}, {0, 0, 490, 432});
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    // Starting from the move mode shows that cursorMode really writes the mode. With crop on and
    // an item reported at every point, only the empty frame can lead to the plain mode.
    g.mode = stitch::kModeMove;
    g.hasCrop = true;
    g.cursorMode(
        {100, 100}, [](int, int) { return 0; }, 100);
    EXPECT_EQ(g.mode, stitch::kModePlain);
    // An empty output area as well.
    CanvasGeometry e;
    // setOutputSize is not called on e, so here the frame has a size and the area has none, the
    // reverse of the case above.
    e.setFrame({0, 0, 100, 100});
    e.cursorMode({1, 1}, nullptr, 100);
    EXPECT_EQ(e.mode, stitch::kModePlain);
    EXPECT_EQ(e.CollisionFrameEdge({1, 1}, 10), 0);
}

// A frame at a sixteenth of the output: one view point is 16 output units,
// so the 10-point edge margin is 160 units.
CanvasGeometry SixteenthScale() {
    CanvasGeometry g;
    // The drag frame is held in output units and the frame in view points. Callers get their own
    // copy and can change mode, status or crop without touching another case.
    g.setOutputSize(kOut);
    g.setFrame({0, 0, 638, 438.5});
    g.setDragFrame({1600, 1600, 8000, 4800});  // 100..600 x 100..400 points
    return g;
}

TEST(CanvasGeometryTest, PointerAgainstTheCropFrameEdges) {
    struct Case {
        double x, y;
        int status;
    } cases[] = {
        {1600, 4000, 33}, {1440, 4000, 33}, {1760, 4000, 33}, {1439, 4000, 0},  {1761, 4000, 34}, {9600, 4000, 36},
        {9760, 4000, 36}, {9440, 4000, 36}, {9761, 4000, 0},  {5000, 1600, 18}, {5000, 6400, 66}, {5000, 1439, 0},
        {1600, 1600, 17}, {9600, 1600, 20}, {1600, 6400, 65}, {9600, 6400, 68}, {5000, 4000, 34}, {-500, -500, 0},
    };
    // The status is a column bit plus a row bit: 1 left, 2 between, 4 right; 16 top, 32 between,
    // 64 bottom. The top-left corner is 16 + 1 = 17 and the inside is 32 + 2 = 34. Zero means the
    // pointer is off the frame.
    CanvasGeometry g = SixteenthScale();
    // The margin of 10 is in view points and counts on both sides of an edge, limits included.
    // Around the left edge at 1600 it runs from 1440 to 1760; 1439 is off the frame and 1761
    // already inside it.
    for (const auto& c : cases) EXPECT_EQ(g.CollisionFrameEdge({c.x, c.y}, 10), c.status) << c.x << "," << c.y;

    // A frame narrower than 20 points: near both edges counts as the left one.
    g.setDragFrame({1600, 1600, 240, 4800});
    EXPECT_EQ(g.CollisionFrameEdge({1728, 4000}, 10), 33);
    EXPECT_EQ(g.CollisionFrameEdge({1760, 4000}, 10), 33);
    EXPECT_EQ(g.CollisionFrameEdge({1840, 4000}, 10), 36);
}

TEST(CanvasGeometryTest, HitTestChoosesTheMode) {
    struct Case {
        const char* what;
        bool crop, zoom, model;
        int loupe;
        StitchPoint p;
        int item;  // the model's answer
        int mode;
    } cases[] = {
        {"over an item", false, false, true, 100, {500, 500}, 0, 5},
        {"over nothing at 100 %", false, false, true, 100, {500, 500}, -1, 1},
        {"over nothing zoomed: pan", false, false, true, 150, {500, 500}, -1, 4},
        {"no model never pans", false, false, false, 150, {500, 500}, -1, 1},
        {"crop on", true, false, true, 100, {500, 500}, 0, 2},
        {"zoom wins over crop", true, true, true, 100, {500, 500}, 0, 3},
        {"outside the area", false, false, true, 100, {-1, 500}, 0, 1},
        {"within the crop margin outside the area", true, false, true, 100, {-150, 500}, -1, 2},
        {"past the crop margin", true, false, true, 100, {-161, 500}, -1, 1},
        {"zoom tool drops the margin", true, true, true, 100, {-150, 500}, -1, 1},
        {"right edge is outside", false, false, true, 100, {10208, 500}, 0, 1},
    };
    // Expected modes are 1 plain, 2 crop, 3 zoom, 4 pan and 5 move. With crop on, the area grows
    // by the 160-unit edge margin, so -150 is still in and -161 is out. The area is half-open: x =
    // 10208 is outside.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CanvasGeometry g = SixteenthScale();
        g.hasCrop = c.crop;
        g.zooming = c.zoom;
        // Left empty when the case has no model. cursorMode must tell that apart from a model that
        // answers -1: only the latter pans when zoomed.
        std::function<int(int, int)> at;
        // The answer is an item index, where 0 is a real item and -1 means none, so it cannot be
        // tested as true or false.
        if (c.model) at = [&](int, int) { return c.item; };
        g.cursorMode(c.p, at, c.loupe);
        EXPECT_EQ(g.mode, c.mode);
    }
}

TEST(CanvasGeometryTest, CursorForModeStatusAndLoupe) {
    struct Case {
        int mode;
        int status;
        bool alt;
        bool model;
        int loupe;
        const char* name;
    } cases[] = {
        {3, 0, false, true, 100, "CursZoomIn.tif"},
        {3, 0, false, true, 800, "CursZoomStop.tif"},
        {3, 0, true, true, 100, "CursZoomStop.tif"},
        {3, 0, true, true, 800, "CursZoomOut.tif"},
        {3, 0, true, false, 400, ""},
        {2, 17, false, true, 100, "CursUpperL&LowerR.tif"},
        {2, 68, false, true, 100, "CursUpperL&LowerR.tif"},
        {2, 20, false, true, 100, "CursUpperR&LowerL.tif"},
        {2, 65, false, true, 100, "CursUpperR&LowerL.tif"},
        {2, 18, false, true, 100, "CursUpDown.tif"},
        {2, 66, false, true, 100, "CursUpDown.tif"},
        {2, 33, false, true, 100, "CursRightLeft.tif"},
        {2, 36, false, true, 100, "CursRightLeft.tif"},
        {2, 34, false, true, 100, "CursHand.tif"},
        {2, 0, false, true, 100, ""},
        {4, 0, false, true, 200, "CursHand.tif"},
        {5, 0, false, true, 100, "CursMove.tif"},
        {1, 34, false, true, 100, ""},
    };
    // No frame or area is set: the name follows from mode, status, Alt, loupe and the presence of
    // a model. Status counts only in crop mode, so mode 1 with status 34 gives no name. Alt turns
    // zooming in into zooming out, and the stop cursor appears at the end of the range, 800 or
    // 100.
    for (const auto& c : cases) {
        CanvasGeometry g;
        g.mode = c.mode;
        g.status = uint8_t(c.status);
        g.altPress = c.alt;
        EXPECT_EQ(g.cursorName(c.model, c.loupe), c.name) << c.mode << "/" << c.status << "/" << c.loupe;
    }
}

TEST(CanvasGeometryTest, CropDragsCrossOverKeepAnInchAndStayInside) {
    struct Case {
        const char* what;
        int status;
        StitchPoint p;
        int statusAfter;
        StitchRect frame;
    } cases[] = {
        {"left edge dragged past the right one", 33, {10000, 4000}, 36, {1600, 1600, 8400, 4800}},
        {"top-left corner past the right edge", 17, {10000, 2000}, 20, {1600, 2000, 8400, 4400}},
        {"bottom-left corner past the right edge", 65, {10000, 7000}, 68, {1600, 1600, 8400, 5400}},
        {"right edge back past the left one", 36, {1000, 4000}, 33, {1000, 1600, 8600, 4800}},
        {"bottom edge above the top one", 66, {5000, 1000}, 18, {1600, 1000, 8000, 5400}},
        {"left edge stops an inch before the right", 33, {9400, 4000}, 33, {9000, 1600, 600, 4800}},
        {"right edge stops an inch after the left", 36, {1800, 4000}, 36, {1600, 1600, 600, 4800}},
        {"top edge stops an inch above the bottom", 18, {5000, 6300}, 18, {1600, 5800, 8000, 600}},
        {"left edge stops at the area", 33, {-500, 4000}, 33, {0, 1600, 9600, 4800}},
        {"bottom edge stops at the area", 66, {5000, 9000}, 66, {1600, 1600, 8000, 5416}},
    };
    // The frame starts as 1600..9600 by 1600..6400. An edge dragged past its opposite hands the
    // drag over: the left edge taken to 10000 stays at 1600, the right one moves to 10000, and
    // status goes from 33 to 36.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CanvasGeometry g = SixteenthScale();
        g.status = uint8_t(c.status);
        // The return value is the frame as it was before the change; the new one is read through
        // dragFrame().
        const StitchRect before = g.ChangeDragFrame(c.p);
        EXPECT_DOUBLE_EQ(before.x, 1600);
        EXPECT_DOUBLE_EQ(before.w, 8000);
        EXPECT_EQ(g.status, c.statusAfter);
        const StitchRect f = g.dragFrame();
        EXPECT_DOUBLE_EQ(f.x, c.frame.x);
        EXPECT_DOUBLE_EQ(f.y, c.frame.y);
        EXPECT_DOUBLE_EQ(f.w, c.frame.w);
        EXPECT_DOUBLE_EQ(f.h, c.frame.h);
        // 600 output units are the smallest side. A left edge dragged to 9400 would leave 200, so
        // it stops at 9600 - 600 = 9000.
        EXPECT_GE(f.w, 600);
        EXPECT_GE(f.h, 600);
    }
}

TEST(CanvasGeometryTest, AMovedCropFrameIsPushedBackInside) {
    CanvasGeometry g = SixteenthScale();
    // With the inside status the whole frame moves by the pointer's distance from dragStart1: +500
    // and -500 here, which gives 2100 and 1100.
    g.status = stitch::kInsideFrame;
    g.dragStart1 = {5000, 4000};
    g.ChangeDragFrame({5500, 3500});
    EXPECT_DOUBLE_EQ(g.dragFrame().x, 2100);
    EXPECT_DOUBLE_EQ(g.dragFrame().y, 1100);
    // The start point follows the pointer, so the next call adds only the distance since this one.
    // Were it left at 5000, the first move would be counted twice.
    EXPECT_DOUBLE_EQ(g.dragStart1.x, 5500);

    // Far to the right and down: the shift brings it back flush.
    g.ChangeDragFrame({10000, 7000});
    const StitchRect moved = g.dragFrame();
    // GetOffset returns the shift that brings a rectangle inside and does not apply it, hence the
    // sums below.
    const StitchPoint off = g.GetOffset(moved);
    EXPECT_DOUBLE_EQ(moved.x + off.x + moved.w, 10208);
    EXPECT_DOUBLE_EQ(moved.y + off.y + moved.h, 7016);

    struct Case {
        StitchRect r;
        double dx, dy;
    } cases[] = {
        {{-200, 100, 5000, 4000}, 200, 0},
        {{6000, 4000, 5000, 4000}, -792, -984},
        {{100, -1, 10, 10}, 0, 1},
        {{0, 0, 10208, 7016}, 0, 0},
    };
    // A positive shift cures an overhang at the left or top, a negative one at the right or
    // bottom: 6000 + 5000 ends 792 past 10208, and 4000 + 4000 ends 984 past 7016.
    for (const auto& c : cases) {
        const auto d = g.GetOffset(c.r);
        EXPECT_DOUBLE_EQ(d.x, c.dx);
        EXPECT_DOUBLE_EQ(d.y, c.dy);
    }
    // The crop is the frame only while it is on.
    g.hasCrop = false;
    EXPECT_DOUBLE_EQ(g.crop().w, 10208);
    g.hasCrop = true;
    EXPECT_DOUBLE_EQ(g.crop().w, 8000);
}

TEST(CanvasGeometryTest, ItemMapPlacesTheTopLeftPixelForEachTurn) {
    // A 4960 x 7015 cell at 75 dpi (620 x 876 px) on 9921 x 7015 shown at a
    // tenth: pixel (0, 0) of the bitmap lands at the turned cell's corner.
    CanvasGeometry g;
    g.setOutputSize({0, 0, 9921, 7015});
    g.setFrame({20, 30, 992.1, 701.5});
    struct Case {
        double m11, m12, m13, m21, m22, m23;
        double x, y;    // view point of the bitmap's origin
        double ux, uy;  // where one pixel to the right goes
    } cases[] = {
        {1, 0, 0, 0, 1, 0, 20, 30, 0.8, 0},
        {-1, 0, 9920, 0, -1, 7015, 1012, 731.5, -0.8, 0},
        {0, -1, 7015, 1, 0, 0, 721.5, 30, 0, 0.8},
        {0, 1, 0, -1, 0, 4960, 20, 526, 0, -0.8},
    };
    // At 75 dpi one pixel is 600 / 75 = 8 output units, or 0.8 view points at a tenth. The third
    // column is the translation in output units: for the half turn, 20 + 9920 / 10 = 1012 and 30 +
    // 7015 / 10 = 731.5.
    for (const auto& c : cases) {
        stitch::StitchInfo s;
        s.m11 = c.m11, s.m12 = c.m12, s.m13 = c.m13, s.m21 = c.m21, s.m22 = c.m22, s.m23 = c.m23;
        const auto a = g.itemTransform(s, 75);
        const auto o = a.map({0, 0});
        const auto one = a.map({1, 0});
        EXPECT_NEAR(o.x, c.x, 1e-9);
        EXPECT_NEAR(o.y, c.y, 1e-9);
        // Subtracting the mapped origin removes the translation and leaves the direction of a
        // bitmap row: right, left, down or up for the four turns.
        EXPECT_NEAR(one.x - o.x, c.ux, 1e-9);
        EXPECT_NEAR(one.y - o.y, c.uy, 1e-9);
    }
}

}  // namespace
