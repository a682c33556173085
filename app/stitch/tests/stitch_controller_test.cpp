// The stitch layout model on a fake bitmap loader: grids, placement, turns,
// snapping, stacking, deletion and the guards against empty canvases.
#include "stitch/stitch_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "stitch_fakes.h"

namespace fs = std::filesystem;
using stitch::CStitchController;
using stitch::StitchPoint;

namespace {

// Checks the stitch layout model without real bitmaps. Each test builds a controller on the fake
// loader's services, sets a canvas with CreateImage, adds pieces with SetImage, and then reads
// back slots, corners, turns and stacking. The canvas has to come first, because placement depends
// on the cell derived from it. The services hold a pointer to the fixture's loader, so controllers
// are locals that end before it, and the loader's call list runs on through a test unless cleared.
class StitchModelTest : public ::testing::Test {
  protected:
    // Writes a real file in the temporary folder and returns its path. The fake loader never opens
    // it, but deletion is checked on disk, so the file has to exist. A repeated name overwrites
    // the earlier file.
    std::string piece(const std::string& name) { return stitchtest::PieceFile(name); }
    stitchtest::FakeLoader loader;
};

// Where the piece's own top-left, top-right and bottom-left corners land on the canvas, in canvas
// units. The corners belong to the piece, not to its box: after a half turn p0 is the bottom-right
// point of the box.
struct Corners {
    StitchPoint p0, p1, p2;
};

// The checks are non-fatal, so one run shows every corner that is off. A failure is reported at
// these lines, and the caller's SCOPED_TRACE, where there is one, tells which case it was.
void ExpectCorners(const stitch::SMergeItem& item, const Corners& c) {
    const auto& d = item.stitch.ptDst;
    EXPECT_DOUBLE_EQ(d[0].x, c.p0.x);
    EXPECT_DOUBLE_EQ(d[0].y, c.p0.y);
    EXPECT_DOUBLE_EQ(d[1].x, c.p1.x);
    EXPECT_DOUBLE_EQ(d[1].y, c.p1.y);
    EXPECT_DOUBLE_EQ(d[2].x, c.p2.x);
    EXPECT_DOUBLE_EQ(d[2].y, c.p2.y);
}

// The cell is the canvas divided by the grid in whole units: a canvas 9921 wide with two columns
// gives 4960, and the odd unit is dropped. Later tests therefore expect the right-hand cell to end
// at 9920, not 9921.
TEST_F(StitchModelTest, GridAndCellOfEachOutputSize) {
    struct Case {
        int id;
        int cols, rows, cw, ch;
    } cases[] = {
        {9124, 2, 1, 4960, 7015}, {9125, 2, 1, 4299, 6070}, {9130, 2, 1, 5100, 6600},
        {9131, 2, 1, 5104, 7016}, {9122, 4, 2, 4960, 7015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CStitchController m(loader.services());
        const auto r = stitch::OutputRect(c.id, {});
        m.CreateImage(int(r.w), int(r.h));
        EXPECT_EQ(m.GetItemXNum(), c.cols);
        EXPECT_EQ(m.GetItemYNum(), c.rows);
        EXPECT_EQ(m.ItemWidth(), c.cw);
        EXPECT_EQ(m.ItemHeight(), c.ch);
    }
}

TEST_F(StitchModelTest, NoCanvasNoPieceAndNoLoad) {
    // Before a canvas exists (or with an empty one) the placement would
    // divide by the cell: nothing is loaded and nothing changes.
    for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 7015}, std::pair{9921, 0}}) {
        CStitchController m(loader.services());
        m.CreateImage(w, h);
        EXPECT_EQ(m.SetImage(piece("a.tif"), 1.0, 0), -1);
        EXPECT_EQ(m.GetImageCount(), 0);
    }
    CStitchController fresh(loader.services());
    EXPECT_EQ(fresh.SetImage(piece("a.tif"), 1.0, 0), -1);
    // The call list is shared by the three bad canvases and the controller that never had one, so
    // a single check shows that all four refusals came before any load.
    EXPECT_TRUE(loader.calls.empty());
}

// The six m values map a point of the upright cell to the canvas, in canvas units and not bitmap
// pixels. For the half turn x becomes 9920 - x and y becomes 7015 - y, so (0, 0) lands on (9920,
// 7015) and (4960, 0) on (4960, 7015), the first two corners expected.
TEST_F(StitchModelTest, TwoPiecesPlacedAndTheRightOneHalfTurned) {
    struct Expect {
        int slot;
        Corners corners;
        int rotation;
        double m11, m12, m13, m21, m22, m23;
    };
    struct Case {
        bool rtl;
        int order;
        Expect first, second;
    } cases[] = {
        {false,
         9148,
         {0, {{0, 0}, {4960, 0}, {0, 7015}}, 4750, 1, 0, 0, 0, 1, 0},
         {1, {{9920, 7015}, {4960, 7015}, {9920, 0}}, 4752, -1, 0, 9920, 0, -1, 7015}},
        // Right to left: slot 0 takes the right-hand cell and is the turned one.
        {true,
         9149,
         {0, {{9920, 7015}, {4960, 7015}, {9920, 0}}, 4752, -1, 0, 9920, 0, -1, 7015},
         {1, {{0, 0}, {4960, 0}, {0, 7015}}, 4750, 1, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        CStitchController m(loader.services(c.rtl));
        // The read order is already set from the direction service at construction, before any
        // canvas exists.
        EXPECT_EQ(m.GetReadOrder(), c.order);
        m.CreateImage(9921, 7015);
        ASSERT_EQ(m.SetImage(piece("p1.tif"), 1.0, 0), 0);
        ASSERT_EQ(m.SetImage(piece("p2.tif"), 1.0, 0), 1);
        for (const Expect& e : {c.first, c.second}) {
            const auto& item = m.GetItem()[e.slot];
            ExpectCorners(item, e.corners);
            EXPECT_EQ(item.info.rotation, e.rotation);
            EXPECT_DOUBLE_EQ(item.stitch.m11, e.m11);
            EXPECT_DOUBLE_EQ(item.stitch.m12, e.m12);
            EXPECT_DOUBLE_EQ(item.stitch.m13, e.m13);
            EXPECT_DOUBLE_EQ(item.stitch.m21, e.m21);
            EXPECT_DOUBLE_EQ(item.stitch.m22, e.m22);
            EXPECT_DOUBLE_EQ(item.stitch.m23, e.m23);
        }
        EXPECT_EQ(m.ActiveIndex(), 1);
        // The path is that of slot 0's piece, although slot 1, the last one added, is active.
        EXPECT_EQ(m.GetFilePath(), (fs::temp_directory_path() / "p1.tif").string());
    }
    // Bitmaps load at 75 dpi times the screen's scale, by integer reduction.
    ASSERT_GE(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0].mode, 1);
    EXPECT_EQ(loader.calls[0].size, 75);
}

// The requested size is 75 times the scale with the fraction dropped: 1.5 gives 112.5 and so 112.
// A scale of 0.001 would give 0 and -3 would give -225; both are raised to 1.
TEST_F(StitchModelTest, LoadResolutionFollowsTheScaleAndNeverReachesZero) {
    for (auto [scale, size] :
         {std::pair{2.0, 150}, std::pair{1.5, 112}, std::pair{0.001, 1}, std::pair{0.0, 1}, std::pair{-3.0, 1}}) {
        CStitchController m(loader.services());
        m.CreateImage(9921, 7015);
        loader.calls.clear();
        m.SetImage(piece("r.tif"), scale, 0);
        ASSERT_EQ(loader.calls.size(), 1u);
        EXPECT_EQ(loader.calls[0].size, size) << scale;
    }
}

// The snap margin is in canvas units and shrinks as the loupe enlarges. At 100 % it lies between
// 36 and 38 units, at 800 % between 4 and 30. A box may overhang the canvas by 600 units on a
// side, so a 4960 wide item stops at x = 9921 + 600 - 4960 = 5561.
TEST_F(StitchModelTest, MovesSnapAtTheLoupesMarginAndClampAtTheOverhang) {
    // Slot 0 sits in the left cell and slot 1, turned, in the right one; the
    // active item is the one moved.
    struct Case {
        const char* what;
        int loupe;
        int activate;
        int dx, dy;
        double x, y;  // the moved item's box origin afterwards
    } cases[] = {
        {"30 units off its cell snaps back at 100 %", 100, 0, 30, 0, 0, 0},
        {"30 units stay at 800 %", 800, 0, 30, 0, 30, 0},
        {"4 units snap even at 800 %", 800, 0, 4, 0, 0, 0},
        {"36 units snap at 100 %", 100, 0, 0, 36, 0, 0},
        {"38 units do not", 100, 0, 0, 38, 0, 38},
        {"left edge at -900 comes back to -600", 100, 0, -900, 0, -600, 0},
        {"right edge past W + 600 comes back", 100, 1, 2000, 0, 9921 + 600 - 4960, 0},
        {"bottom past H + 600 comes back", 100, 0, 0, 9000, 0, 600},
        {"dropped 30 units past a neighbour's left edge, it snaps to it", 100, 0, 4990, 0, 4960, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CStitchController m(loader.services());
        m.CreateImage(9921, 7015);
        m.SetImage(piece("a.tif"), 1.0, 0);
        m.SetImage(piece("b.tif"), 1.0, 0);
        // MoveItem acts on the active item, and after two loads that is slot 1, so the rows that
        // move slot 0 need this call first.
        m.SetActive(c.activate);
        m.SetRoupeScale(c.loupe);
        m.MoveItem(c.dx, c.dy);
        const auto r = m.GetItemRect(c.activate);
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_DOUBLE_EQ(r.w, 4960);
        // The map follows the corners.
        const auto& s = m.GetItem()[c.activate].stitch;
        // This holds for the turned slot too: the map takes the piece's origin to its first
        // corner, which for slot 1 is the bottom-right of the box and not r.x, r.y.
        EXPECT_DOUBLE_EQ(s.m13, s.ptDst[0].x);
        EXPECT_DOUBLE_EQ(s.m23, s.ptDst[0].y);
    }
}

// The cell's centre is (2480, 3507.5), so a quarter turn spans x from -1027.5 to 5987.5 and y from
// 1027.5 to 5987.5. The expected box fits corners cut to whole units, -1027 to 5987, which is why
// the width is 7014 and not 7015. The unknown code 1234 leaves the item as it was.
TEST_F(StitchModelTest, TurnsMoveTheCornersAboutTheCentreAndClampAProtrudingQuarterTurn) {
    struct Case {
        int code;
        int rotation;
        double x, y, w, h;  // box afterwards
    } cases[] = {
        // A quarter turn of the 4960 x 7015 cell about its centre reaches
        // 1027 units left of the canvas: it is pulled back to -600.
        {4751, 4751, -600, 1027, 7014, 4960}, {4753, 4753, -600, 1027, 7014, 4960}, {4752, 4752, 0, 0, 4960, 7015},
        {4750, 4750, 0, 0, 4960, 7015},       {1234, 4750, 0, 0, 4960, 7015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CStitchController m(loader.services());
        m.CreateImage(9921, 7015);
        m.SetImage(piece("a.tif"), 1.0, 0);
        m.RotateItem(c.code);
        // An index of -1 asks for the active item.
        EXPECT_EQ(m.GetOrientation(-1), c.rotation);
        const auto r = m.GetItemRect(0);
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_DOUBLE_EQ(r.w, c.w);
        EXPECT_DOUBLE_EQ(r.h, c.h);
    }
    // Four quarter turns come back to the start, code and corners.
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    m.SetImage(piece("a.tif"), 1.0, 0);
    // The code given is a turn added to the present one, not a target: 4752 applied twice goes
    // from 4750 to 4752 and back to 4750.
    m.RotateItem(4752);
    m.RotateItem(4752);
    EXPECT_EQ(m.GetOrientation(0), 4750);
    ExpectCorners(m.GetItem()[0], {{0, 0}, {4960, 0}, {0, 7015}});
}

TEST_F(StitchModelTest, DeleteKeepsTheCountRemovesTheFileAndTheSlotIsReusedUnturned) {
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    const std::string a = piece("a.tif"), b = piece("b.tif");
    m.SetImage(a, 1.0, 0);
    m.SetImage(b, 1.0, 0);
    // The user turns slot 0 by a half turn, then deletes it.
    m.SetActive(0);
    m.RotateItem(4752);
    ASSERT_EQ(m.GetOrientation(0), 4752);
    m.DeleteItem();
    // The count covers slots, not shown pieces. Slot 1 keeps its index when slot 0 is emptied, so
    // code walking up to the count has to pass over slots whose nOrder is -1.
    EXPECT_EQ(m.GetImageCount(), 2);
    EXPECT_FALSE(m.IsValidItem(0));
    EXPECT_TRUE(m.IsValidItem(1));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(m.GetItem()[0].stitch.nOrder, -1);
    EXPECT_EQ(m.GetItem()[0].stitch.pImage, nullptr);
    EXPECT_EQ(m.GetItem()[1].stitch.nOrder, 0);
    EXPECT_TRUE(m.IsCancelStich());

    // The next piece fills slot 0 on top, upright.
    EXPECT_EQ(m.SetImage(piece("c.tif"), 1.0, 0), 0);
    EXPECT_EQ(m.ActiveIndex(), 0);
    // The half turn given by the user went with the deleted piece. Had it stayed in the slot, the
    // new piece would start at 4752.
    EXPECT_EQ(m.GetOrientation(0), 4750);
    ExpectCorners(m.GetItem()[0], {{0, 0}, {4960, 0}, {0, 7015}});

    // Slot 1 deleted after its own half turn: refilled, it is turned once,
    // code and corners agreeing.
    m.SetActive(1);
    m.DeleteItem();
    EXPECT_EQ(m.SetImage(piece("d.tif"), 1.0, 0), 1);
    // Placement in slot 1 adds a half turn of its own. If the deleted piece's 4752 were still
    // there, the two would cancel to 4750 while the corners were turned.
    EXPECT_EQ(m.GetOrientation(1), 4752);
    EXPECT_DOUBLE_EQ(m.GetItem()[1].stitch.m11, -1);
    ExpectCorners(m.GetItem()[1], {{9920, 7015}, {4960, 7015}, {9920, 0}});
}

TEST_F(StitchModelTest, FourSlotsRefuseAFifthButAnEmptiedSlotTakesAPiece) {
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.SetImage(piece("p" + std::to_string(i)), 1.0, 0), i);
    // Cleared so that the next check sees just the fifth piece, which has to be refused before it
    // is loaded.
    loader.calls.clear();
    EXPECT_EQ(m.SetImage(piece("p4"), 1.0, 0), -1);
    EXPECT_TRUE(loader.calls.empty());
    EXPECT_EQ(m.GetImageCount(), 4);
    // Slots 2 and 3 share the first row's cells; they are never turned.
    EXPECT_EQ(m.GetOrientation(2), 4750);
    EXPECT_EQ(m.GetOrientation(3), 4750);

    m.SetActive(2);
    m.DeleteItem();
    // The count is still 4 after the deletion, so a refusal that went by the count alone would
    // turn this piece away.
    EXPECT_EQ(m.SetImage(piece("p5"), 1.0, 0), 2);
    EXPECT_EQ(m.GetImageCount(), 4);
}

TEST_F(StitchModelTest, AFailedLoadChangesNothing) {
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    m.SetImage(piece("a.tif"), 1.0, 0);
    // The loader compares the whole path, so the bare name "bad" fails while pieces in the
    // temporary folder still load.
    loader.failing = {"bad"};
    EXPECT_EQ(m.SetImage("bad", 1.0, 0), -1);
    EXPECT_EQ(m.GetImageCount(), 1);
    EXPECT_EQ(m.ActiveIndex(), 0);
}

// The strip shows filled slots only, so a position is the number of filled slots before the chosen
// one. With slot 1 deleted, asking for it activates slot 2, which is at position 1 after slot 0.
// When no later slot is filled, the search goes back to an earlier one.
TEST_F(StitchModelTest, SetActiveGivesTheStripPositionOfAShownItem) {
    struct Case {
        const char* what;
        std::vector<int> deleted;  // slots deleted, in this order
        int index;
        int position;  // -1: nothing to activate
        int active;
    } cases[] = {
        {"plain", {}, 1, 1, 1},
        {"first deleted: strip position 1 is slot 2", {0}, 2, 1, 2},
        {"a deleted slot passes to the next filled one", {1}, 1, 1, 2},
        {"the last filled slot deleted: the nearest before it", {2}, 2, 1, 1},
        {"every slot deleted", {2, 1, 0}, 1, -1, -1},
        {"an index past the slots", {}, 7, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CStitchController m(loader.services());
        m.CreateImage(9921, 7015);
        for (int i = 0; i < 3; ++i) m.SetImage(piece("s" + std::to_string(i)), 1.0, 0);
        for (int d : c.deleted) {
            m.SetActive(d);
            m.DeleteItem();
        }
        // With every slot deleted SetActive has nothing to choose, and the test asks only that the
        // active index stays what it was.
        const int before = m.ActiveIndex();
        EXPECT_EQ(m.SetActive(c.index), c.position);
        EXPECT_EQ(m.ActiveIndex(), c.position < 0 ? before : c.active);
        // Shown items keep distinct orders 0..n-1.
        std::vector<int> orders;
        for (int i = 0; i < m.GetImageCount(); ++i) {
            if (m.GetItem()[i].stitch.nOrder >= 0) orders.push_back(m.GetItem()[i].stitch.nOrder);
        }
        std::sort(orders.begin(), orders.end());
        // After sorting, the k-th order must equal k, which rules out both gaps and duplicates:
        // three pieces less one must leave 0 and 1.
        for (size_t k = 0; k < orders.size(); ++k) EXPECT_EQ(orders[k], int(k));
    }
}

// Mirroring moves the boxes and does not flip the pictures. Slot 0's box goes from 0..4960 to
// 4960..9920, yet its first corner stays on the left; slot 1 moves 4960 units the other way and
// keeps its half turn.
TEST_F(StitchModelTest, ReadOrderMirrorsAndARefitKeepsTheRightItemFlush) {
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    m.SetImage(piece("a.tif"), 1.0, 0);
    m.SetImage(piece("b.tif"), 1.0, 0);
    m.SetReadOrder(9149);
    // Mirrored about the centre line, turns unchanged.
    ExpectCorners(m.GetItem()[0], {{4960, 0}, {9920, 0}, {4960, 7015}});
    ExpectCorners(m.GetItem()[1], {{4960, 7015}, {0, 7015}, {4960, 0}});
    EXPECT_EQ(m.GetOrientation(1), 4752);
    m.SetReadOrder(9148);
    ExpectCorners(m.GetItem()[0], {{0, 0}, {4960, 0}, {0, 7015}});

    // 9124 to 9130: both span the new cell, the right one stays at the right
    // edge (one unit in from the odd old width).
    m.CreateImage(10200, 6600);
    ExpectCorners(m.GetItem()[0], {{0, 0}, {5100, 0}, {0, 6600}});
    // The old right edge, 9920, was one unit inside the 9921 canvas, and that distance is kept:
    // 10200 - 1 = 10199, and 10199 - 5100 = 5099 for the left edge.
    ExpectCorners(m.GetItem()[1], {{10199, 6600}, {5099, 6600}, {10199, 0}});
    EXPECT_DOUBLE_EQ(m.GetItem()[1].stitch.m11, -1);
    EXPECT_DOUBLE_EQ(m.GetItem()[1].stitch.m13, 10199);
}

TEST_F(StitchModelTest, HitTestZoomStepsAndResolution) {
    CStitchController m(loader.services());
    m.CreateImage(9921, 7015);
    // 300 is the answer while there are no pieces; afterwards it is the resolution the pieces were
    // loaded at, here 75 * 2 = 150.
    EXPECT_EQ(m.GetImageResolution(), 300);
    EXPECT_EQ(m.IndexInRect(100, 100), -1);
    m.SetImage(piece("a.tif"), 2.0, 0);
    m.SetImage(piece("b.tif"), 2.0, 0);
    EXPECT_EQ(m.GetImageResolution(), 150);
    // Box edges count as inside: x = 9920 and y = 7015 still hit, 9921 does not. x = 4960 lies in
    // both boxes and goes to slot 1, which is on top.
    struct Hit {
        int x, y, slot;
    } hits[] = {{4960, 3000, 1}, {0, 0, 0}, {9920, 7015, 1}, {9921, 100, -1}, {-1, 100, -1}, {4959, 7015, 0}};
    for (const auto& h : hits) EXPECT_EQ(m.IndexInRect(h.x, h.y), h.slot) << h.x << "," << h.y;
    m.SetActive(0);
    EXPECT_EQ(m.IndexInRect(4960, 3000), 0);  // the shared edge goes to the higher order

    // Zooming walks the steps 100, 150, 200, 400 and 800 and returns false at either end. A value
    // off the steps, such as 120, can be set but is not moved from.
    struct Zoom {
        int from;
        bool in;
        int to;
        bool changed;
    } zooms[] = {{100, true, 150, true},  {150, true, 200, true},   {200, true, 400, true},
                 {400, true, 800, true},  {800, true, 800, false},  {800, false, 400, true},
                 {150, false, 100, true}, {100, false, 100, false}, {120, true, 120, false}};
    for (const auto& z : zooms) {
        m.SetRoupeScale(z.from);
        EXPECT_EQ(m.ZoomRoupe(z.in), z.changed) << z.from;
        EXPECT_EQ(m.GetRoupeScale(), z.to) << z.from;
    }
    // The cell in the bitmap's pixels, not rounded: 7015 units are 1753.75.
    EXPECT_DOUBLE_EQ(m.GetImageSize(0).x, 1240);
    EXPECT_DOUBLE_EQ(m.GetImageSize(0).y, 1753.75);
}

// The arguments of services are right-to-left first, then letter. The letter setting picks the
// output size and the direction picks the read order.
TEST_F(StitchModelTest, DefaultsFromLocaleAndDirection) {
    CStitchController metric(loader.services(false, false));
    EXPECT_EQ(metric.GetOutputSize(), 9124);
    EXPECT_EQ(metric.GetDefaultReadOrder(), 9148);
    EXPECT_EQ(metric.GetDeviceType(), 4890);
    EXPECT_EQ(metric.GetRoupeScale(), 100);
    CStitchController letter(loader.services(true, true));
    EXPECT_EQ(letter.GetOutputSize(), 9130);
    EXPECT_EQ(letter.GetReadOrder(), 9149);
    // Operations on the active item do nothing without one.
    letter.CreateImage(10200, 6600);
    letter.MoveItem(10, 10);
    letter.RotateItem(4751);
    letter.DeleteItem();
    // A canvas alone makes nothing active: the index is still -1 after the move, turn and
    // deletion.
    EXPECT_EQ(letter.ActiveIndex(), -1);
    EXPECT_EQ(letter.SetActive(0), -1);
}

}  // namespace
