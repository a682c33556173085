/*
 * Places scanned pieces on a shared canvas and keeps their position, turn and stacking consistent.
 * Each piece is held as three canvas corners in ptDst; moving, turning and snapping change those
 * corners, and XformItem then derives the matrix used for drawing. CreateImage must set up the
 * canvas and its cells before SetImage accepts a piece. The piece with the highest nOrder is the
 * active one, on which MoveItem, RotateItem and DeleteItem act. A deleted piece leaves its slot
 * counted, with no bitmap and order -1, until SetImage fills it again.
 */
#include "stitch/stitch_controller.h"

#include <core/strings.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace stitch {

namespace {

// Slack for the signed areas in IndexInRect, so that rounding does not push a point on an edge
// outside.
constexpr double kEdgeEpsilon = 1e-9;

void ShiftCorners(StitchInfo& s, double dx, double dy) {
    for (auto& p : s.ptDst) {
        p.x += dx;
        p.y += dy;
    }
}

// Three corners fix an affine map: the origin, the end of the top edge and the end of the left
// edge. XformItem depends on this order.
void SetCellCorners(StitchPoint (&pts)[3], int cw, int ch) {
    pts[0] = {0, 0};
    pts[1] = {double(cw), 0};
    pts[2] = {0, double(ch)};
}

int CeilDiv(int a, int b) { return a / b + (a % b != 0 ? 1 : 0); }

// The sign tells on which side of the line from o to a the point p lies; zero means on the line.
double Cross(StitchPoint o, StitchPoint a, StitchPoint p) {
    return (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x);
}

}  // namespace

StitchRect OutputRect(int id, StitchRect fallback) {
    // r starts as the fallback, so an id for which GetPresetSize leaves it untouched returns the
    // fallback.
    core::PresetRect r{fallback.x, fallback.y, fallback.w, fallback.h};
    core::GetPresetSize(id, r);
    return {r.x, r.y, r.width, r.height};
}

CStitchController::CStitchController(StitchServices services) : services_(std::move(services)) {
    readOrder_ = GetDefaultReadOrder();
}

CStitchController::~CStitchController() { DeleteAllItems(); }

// Canvas size, read order and loupe scale stay as they are, so new pieces can be added without
// another CreateImage.
void CStitchController::DeleteAllItems() {
    for (int i = 0; i < count_; ++i) {
        items_[i] = SMergeItem{};
        bitmaps_[i].reset();
    }
    filePath_.clear();
    count_ = 0;
}

void CStitchController::CreateImage(int width, int height) {
    // The old sizes are needed below to move the right-hand piece along with the canvas edges.
    const int oldW = width_, oldH = height_, oldCw = cellW_, oldCh = cellH_;
    width_ = std::max(0, width);
    height_ = std::max(0, height);
    // The counts are derived from width_ and height_, so those are set first; they are at least 1,
    // so the division is defined. A 10200 x 6600 canvas gets two columns and one row, with cells
    // of 5100 x 6600.
    cellW_ = width_ / GetItemXNum();
    cellH_ = height_ / GetItemYNum();
    if (count_ == 0) return;

    const int right = RightColumnSlot();
    for (int i = 0; i < count_; ++i) {
        StitchInfo& s = items_[i].stitch;
        // Pieces turn in quarter steps, so the smallest coordinates of three corners already give
        // the top-left of the whole box.
        double ax = std::min({s.ptDst[0].x, s.ptDst[1].x, s.ptDst[2].x});
        double ay = std::min({s.ptDst[0].y, s.ptDst[1].y, s.ptDst[2].y});
        SetCellCorners(s.ptSrc, cellW_, cellH_);
        // The item keeps its turn and again spans one cell.
        StitchPoint pts[3] = {{0, 0}, {cellW_ * s.m11, cellW_ * s.m21}, {cellH_ * s.m12, cellH_ * s.m22}};
        if (i == right) {
            // The right-hand item follows the canvas's right and bottom edges.
            ax = ax - (oldW - oldCw) + (width_ - cellW_);
            // The distance to the far edge is kept: when the width goes from 10208 to 10200, the
            // cell goes from 5104 to 5100 and a piece at x 5104 moves to 5100.
            ay = ay - (oldH - oldCh) + (height_ - cellH_);
        }
        // A turned piece reaches into negative coordinates: after a quarter turn its bottom-left
        // corner is at x = -cellH_. Subtracting the minimum puts the box's top-left back at ax,
        // ay.
        const double minX = std::min({pts[0].x, pts[1].x, pts[2].x});
        const double minY = std::min({pts[0].y, pts[1].y, pts[2].y});
        for (int k = 0; k < 3; ++k) s.ptDst[k] = {pts[k].x - minX + ax, pts[k].y - minY + ay};
        XformItem(i);
    }
}

int CStitchController::GetItemXNum() const { return width_ > 0 ? CeilDiv(width_, kPieceWidth) : 1; }
int CStitchController::GetItemYNum() const { return height_ > 0 ? CeilDiv(height_, kPieceHeight) : 1; }

int CStitchController::GetOutputSize() const {
    return services_.isLetter && services_.isLetter() ? kDefaultOutputLetter : kDefaultOutputMetric;
}

// The slot that SetInitialPosItem puts in the right column of a two-column canvas: slot 1 from
// left to right, slot 0 from right to left.
int CStitchController::RightColumnSlot() const { return readOrder_ == kLeftToRight ? 1 : 0; }

int CStitchController::SetImage(const std::string& path, double scale, int uicid) {
    (void)uicid;
    // Placement divides by the cell: without a canvas nothing is loaded.
    if (cellW_ <= 0 || cellH_ <= 0 || !services_.loadRaw) return -1;
    // The first emptied slot is used before a new one is added, so a replacement takes the place
    // of the deleted piece.
    int slot = -1;
    for (int i = 0; i < count_; ++i) {
        if (!bitmaps_[i]) {
            slot = i;
            break;
        }
    }
    // Only a full set of filled slots refuses a piece; an emptied slot takes
    // it again.
    if (slot < 0 && count_ >= kMaxItems) return -1;

    // Scale 1 asks for 75 dpi and scale 2 for 150. The result is kept between 1 and 2400, and a
    // scale that is not finite gives 1.
    double wanted = scale * 75.0;
    const int resolution = std::isfinite(wanted) && wanted >= 1.0 ? int(std::min(wanted, 2400.0)) : 1;
    core::ImageInfo info;
    // Loading comes before any change to the items, so a file that cannot be read leaves the
    // layout as it was.
    auto bitmap = services_.loadRaw(path, info, 1, resolution);
    if (!bitmap) return -1;

    if (slot < 0) {
        slot = count_++;
        items_[slot] = SMergeItem{};
        items_[slot].stitch.nOrder = -1;
    }
    // A new or emptied slot has order -1 and does not affect the maximum. The piece gets top + 1
    // and so becomes the active one, which the RotateItem call below relies on.
    int top = -1;
    for (int i = 0; i < count_; ++i) top = std::max(top, items_[i].stitch.nOrder);

    SMergeItem& item = items_[slot];
    item.strPath = path;
    item.info = info;
    // A reused slot never keeps the turn of the piece deleted there.
    item.info.rotation = kRotate0;
    bitmaps_[slot] = std::move(bitmap);
    item.stitch.pImage = bitmaps_[slot].get();
    item.stitch.nOrder = top + 1;
    SetCellCorners(item.stitch.ptSrc, cellW_, cellH_);
    SetCellCorners(item.stitch.ptDst, cellW_, cellH_);
    SetInitialPosItem(slot);
    // The right-hand piece starts upside down. RotateItem also snaps it into place.
    if (slot == RightColumnSlot()) RotateItem(kRotate180);
    XformItem(slot);
    if (filePath_.empty()) filePath_ = path;
    return slot;
}

// Shifts the corners from where they are, so the caller must have reset them to the canvas origin;
// a second call would shift them again. Slots fill row by row, mirrored across the columns for
// right to left: slot 0 of two columns then starts at half the width. The 64-bit products cannot
// overflow before the division.
void CStitchController::SetInitialPosItem(int index) {
    if (!InUse(index) || cellW_ <= 0 || cellH_ <= 0) return;
    int cols = width_ / cellW_;
    if (cols == 0) cols = 1;
    int rows = height_ / cellH_;
    if (rows == 0) rows = 1;
    const int col = index % cols;
    const int row = (index / cols) % rows;
    const int used = readOrder_ == kLeftToRight ? col : cols - 1 - col;
    const int64_t ox = int64_t(used) * width_ / cols;
    const int64_t oy = int64_t(row) * height_ / rows;
    ShiftCorners(items_[index].stitch, double(ox), double(oy));
}

// Must follow every change to ptDst, or drawing and CreateImage would use the old place and turn.
// Edges divided by the cell size give the matrix columns. On a 10200 x 6600 canvas an upright
// right-hand piece has m11 = 1 and m13 = 5100; turned by 180 degrees it has m11 = -1 and m13 =
// 10200. Without a cell the last matrix is kept.
void CStitchController::XformItem(int index) {
    if (!InUse(index) || cellW_ <= 0 || cellH_ <= 0) return;
    StitchInfo& s = items_[index].stitch;
    const StitchPoint d0 = s.ptDst[0], d1 = s.ptDst[1], d2 = s.ptDst[2];
    s.m11 = (d1.x - d0.x) / cellW_;
    s.m12 = (d2.x - d0.x) / cellH_;
    s.m21 = (d1.y - d0.y) / cellW_;
    s.m22 = (d2.y - d0.y) / cellH_;
    s.m13 = d0.x;
    s.m23 = d0.y;
}

// Also deletes the scanned file from disk, not just the piece. The orders above it move down by
// one so that they stay consecutive, while count_ is unchanged so that the other pieces keep their
// slot numbers.
void CStitchController::DeleteItem() {
    const int active = ActiveIndex();
    if (active < 0) return;
    StitchInfo& s = items_[active].stitch;
    const int order = s.nOrder;
    s.nOrder = -1;
    for (int i = 0; i < count_; ++i) {
        if (items_[i].stitch.nOrder > order) --items_[i].stitch.nOrder;
    }
    std::error_code ec;
    std::filesystem::remove(items_[active].strPath, ec);  // a failed removal is ignored
    bitmaps_[active].reset();
    // pImage pointed into the bitmap just released.
    s.pImage = nullptr;
}

bool CStitchController::IsValidItem(int index) const { return InUse(index) && bitmaps_[index] != nullptr; }

// True as soon as one slot holds a bitmap, whatever the name suggests.
bool CStitchController::IsCancelStich() const {
    for (int i = 0; i < count_; ++i) {
        if (bitmaps_[i]) return true;
    }
    return false;
}

StitchPoint CStitchController::GetImageSize(int index) const {
    if (!InUse(index)) return {};
    const SMergeItem& item = items_[index];
    // Exact, not rounded down: a bitmap that fills its cell is drawn to the
    // cell's edges, the last pixel in part.
    const double r = item.info.resolution;
    // This is the size of the cell in the piece's own pixels, not the size of the loaded bitmap:
    // 5100 units at 300 dpi give 2550.
    return {double(item.stitch.ptSrc[1].x) * r / 600.0, double(item.stitch.ptSrc[2].y) * r / 600.0};
}

// Searches from the last slot back, so the last filled slot decides.
int CStitchController::GetImageResolution() const {
    for (int i = count_ - 1; i >= 0; --i) {
        if (bitmaps_[i]) return items_[i].info.resolution;
    }
    return kNoImageResolution;
}

void CStitchController::MoveItem(int dx, int dy) {
    const int active = ActiveIndex();
    if (active < 0) return;
    // Snapping has to see the shifted corners, and the matrix has to see the snapped ones, so the
    // three calls keep this order.
    ShiftCorners(items_[active].stitch, dx, dy);
    AdjustItemInRect(active);
    XformItem(active);
}

void CStitchController::RotateItem(int code) {
    const int active = ActiveIndex();
    if (active < 0) return;
    SMergeItem& item = items_[active];
    StitchInfo& s = item.stitch;
    // Corners 1 and 2 are the ends of a diagonal, so their midpoint is the centre. It is taken
    // before the loop, which overwrites the corners.
    const StitchPoint c{(s.ptDst[1].x + s.ptDst[2].x) / 2, (s.ptDst[1].y + s.ptDst[2].y) / 2};
    int steps = 0;
    for (auto& p : s.ptDst) {
        const double rx = p.x - c.x, ry = p.y - c.y;
        switch (code) {
            case kRotate90:
                p = {c.x - ry, c.y + rx};
                steps = 1;
                break;
            case kRotate180:
                p = {c.x - rx, c.y - ry};
                steps = 2;
                break;
            case kRotate270:
                p = {c.x + ry, c.y - rx};
                steps = 3;
                break;
            default:
                break;
        }
    }
    const int now = item.info.rotation;
    // The turn adds to the present one and wraps after four steps: 180 degrees plus 270 is (2 + 3)
    // % 4 = 1, which is kRotate90.
    if (steps != 0 && now >= kRotate0 && now <= kRotate270)
        item.info.rotation = uint16_t(kRotate0 + (now - kRotate0 + steps) % 4);
    AdjustItemInRect(active);
    XformItem(active);
}

// Three corners span the full box because turns are quarter steps. Coordinates are truncated to
// whole canvas units.
StitchRect CStitchController::GetItemRect(int index) const {
    if (!InUse(index)) return {};
    const StitchInfo& s = items_[index].stitch;
    double lx = 0, ly = 0, gx = 0, gy = 0;
    for (int k = 0; k < 3; ++k) {
        const double x = std::trunc(s.ptDst[k].x), y = std::trunc(s.ptDst[k].y);
        if (k == 0 || x < lx) lx = x;
        if (k == 0 || y < ly) ly = y;
        if (k == 0 || x > gx) gx = x;
        if (k == 0 || y > gy) gy = y;
    }
    return {lx, ly, gx - lx, gy - ly};
}

// Returns the shift that lines up an edge of a with an edge of b, separately for each axis, or 0
// where none is near enough. If a ends at 5090 and b starts at 5100, a margin of 37 gives 10. The
// truncated distance must be below the margin, and a later match in the list replaces an earlier
// one.
StitchPoint CStitchController::FitDiff(const StitchRect& a, const StitchRect& b, StitchPoint margin) {
    StitchPoint d{0, 0};
    const double xs[4] = {b.x - a.x, b.x - a.maxX(), b.maxX() - a.x, b.maxX() - a.maxX()};
    const double ys[4] = {b.y - a.y, b.y - a.maxY(), b.maxY() - a.y, b.maxY() - a.maxY()};
    for (double v : xs) {
        if (std::fabs(std::trunc(v)) < margin.x) d.x = v;
    }
    for (double v : ys) {
        if (std::fabs(std::trunc(v)) < margin.y) d.y = v;
    }
    return d;
}

void CStitchController::AdjustItemInRect(int index) {
    if (!InUse(index)) return;
    // The snap distance shrinks as the loupe grows, 37 units at 100 and 18.5 at 200, so it stays
    // about the same on screen.
    const double m = roupe_ > 0 ? 3700.0 / roupe_ : 37.0;
    const StitchRect r = GetItemRect(index);
    const int cols = GetItemXNum();
    const StitchRect cell{double(index % cols) * cellW_, double(index / cols) * cellH_, double(cellW_), double(cellH_)};
    StitchPoint d = FitDiff(r, cell, {m, m});
    for (int j = 0; j < count_; ++j) {
        if (j == index) continue;
        const StitchPoint o = FitDiff(r, GetItemRect(j), {m, m});
        // Alignment with another item takes precedence over the cell, on each axis by itself. A
        // zero means no shift and leaves the earlier one standing.
        if (o.x != 0) d.x = o.x;
        if (o.y != 0) d.y = o.y;
    }
    // The overhang limit comes last and replaces any snap, since every shift is measured from the
    // same r. On a canvas 10200 wide a right edge at 11000 gives -200, which brings it to 10800.
    if (r.x < -kOverhang) d.x = -kOverhang - r.x;
    if (r.maxX() > width_ + kOverhang) d.x = width_ + kOverhang - r.maxX();
    if (r.y < -kOverhang) d.y = -kOverhang - r.y;
    if (r.maxY() > height_ + kOverhang) d.y = height_ + kOverhang - r.maxY();
    ShiftCorners(items_[index].stitch, d.x, d.y);
}

// Returns the topmost piece under the point, or -1. Slots with a negative order are skipped.
int CStitchController::IndexInRect(int x, int y) const {
    const StitchPoint p{double(x), double(y)};
    int found = -1, best = -1;
    for (int i = 0; i < count_; ++i) {
        const StitchInfo& s = items_[i].stitch;
        if (s.nOrder < 0) continue;
        const StitchPoint c0 = s.ptDst[0], c1 = s.ptDst[1], c3 = s.ptDst[2];
        // The fourth corner follows from the parallelogram. Going c0, c1, c2, c3 walks round the
        // outline, which the side test needs.
        const StitchPoint c2{c1.x + c3.x - c0.x, c1.y + c3.y - c0.y};
        // Inside or on the boundary: the point is on one side of every edge.
        const double e[4] = {Cross(c0, c1, p), Cross(c1, c2, p), Cross(c2, c3, p), Cross(c3, c0, p)};
        bool neg = false, pos = false;
        for (double v : e) {
            if (v < -kEdgeEpsilon) neg = true;
            if (v > kEdgeEpsilon) pos = true;
        }
        // Mixed signs mean the point is outside. Comparing signs with each other, not with a fixed
        // one, makes the test independent of the winding direction.
        if (neg && pos) continue;
        if (s.nOrder > best) {
            best = s.nOrder;
            found = i;
        }
    }
    return found;
}

// A negative index asks for the active piece; without one the answer is kRotate0.
int CStitchController::GetOrientation(int index) const {
    if (index < 0) index = ActiveIndex();
    if (!InUse(index)) return kRotate0;
    return items_[index].info.rotation;
}

// best starts at -1, so an emptied slot is not chosen.
int CStitchController::ActiveIndex() const {
    int found = -1, best = -1;
    for (int i = 0; i < count_; ++i) {
        if (items_[i].stitch.nOrder > best) {
            best = items_[i].stitch.nOrder;
            found = i;
        }
    }
    return found;
}

// Takes a slot number but returns the position counted over filled slots only. If slot 0 is empty
// and 1 and 2 are filled, SetActive(0) raises slot 1 and returns 0.
int CStitchController::SetActive(int index) {
    if (count_ == 0) return -1;
    index = std::clamp(index, 0, count_ - 1);
    int slot = -1;
    for (int i = index; i < count_; ++i) {
        if (bitmaps_[i]) {
            slot = i;
            break;
        }
    }
    // Past the last filled slot: the nearest filled one before it.
    for (int i = index - 1; slot < 0 && i >= 0; --i) {
        if (bitmaps_[i]) slot = i;
    }
    if (slot < 0) return -1;

    StitchInfo& s = items_[slot].stitch;
    if (s.nOrder < 0) s.nOrder = count_ - 1;
    // Takes the piece out of its rank and puts it on top: with orders 0, 1, 2, raising the first
    // turns the other two into 0 and 1 and gives it 2.
    const int order = s.nOrder;
    int shown = 0;
    for (int i = 0; i < count_; ++i) {
        if (i != slot && items_[i].stitch.nOrder > order) --items_[i].stitch.nOrder;
        if (items_[i].stitch.nOrder >= 0) ++shown;
    }
    s.nOrder = shown - 1;
    int position = 0;
    for (int i = 0; i < slot; ++i) {
        if (bitmaps_[i]) ++position;
    }
    return position;
}

int CStitchController::GetDefaultReadOrder() const {
    return services_.isRightToLeft && services_.isRightToLeft() ? kRightToLeft : kLeftToRight;
}

// Mirrors each piece's centre about the middle of the canvas and keeps its turn, so the pieces
// match the columns the new order assigns. At width 10200 a centre at 2550 shifts by 5100 to 7650.
// The early return matters because a repeated call would mirror them back.
void CStitchController::SetReadOrder(int order) {
    if (order == readOrder_) return;
    for (int i = 0; i < count_; ++i) {
        StitchInfo& s = items_[i].stitch;
        const int cx = int((s.ptDst[1].x + s.ptDst[2].x) / 2);
        const int shift = 2 * ((width_ / 2) - cx);
        ShiftCorners(s, shift, 0);
        XformItem(i);
    }
    readOrder_ = order;
}

// Moves one step along the list and returns whether the scale changed. At either end, or when
// SetRoupeScale has set a value not in the list, it stays unchanged.
bool CStitchController::ZoomRoupe(bool zoomIn) {
    static constexpr int steps[] = {100, 150, 200, 400, 800};
    const int* at = std::find(std::begin(steps), std::end(steps), roupe_);
    if (at == std::end(steps)) return false;
    if (zoomIn && at + 1 != std::end(steps)) {
        roupe_ = at[1];
        return true;
    }
    if (!zoomIn && at != std::begin(steps)) {
        roupe_ = at[-1];
        return true;
    }
    return false;
}

}  // namespace stitch
