// The stitch canvas offscreen: pieces drawn where the model holds them (pixel
// probes of a grabbed canvas), the next scan's number and guide, and the
// mouse: moving, zooming, panning, crop dragging, a disabled canvas, and the
// crop read from a worker.
#include "stitch/merge_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QScrollBar>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/strings.h"
#include "dispatch/clock.h"
#include "orbtest/paths.h"
#include "settingsui/images.h"
#include "stitch_fakes.h"
#include "uitest/qt_app.h"

using stitch::CStitchController;
using stitch::Kelvo_CustomMergeView;
using stitch::StitchPoint;

namespace {

// Loose bounds, so that scaling and smoothing at the block's border do not decide a probe.
bool IsRed(QRgb c) { return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60; }
// Matches the colour the fake loader gives the rest of a piece, within 12 steps per channel.
bool IsRest(QRgb c) {
    return std::abs(qRed(c) - stitchtest::kRest[0]) < 12 && std::abs(qGreen(c) - stitchtest::kRest[1]) < 12 &&
           std::abs(qBlue(c) - stitchtest::kRest[2]) < 12;
}

// Saves a grabbed canvas where CI keeps artefacts (ORB_TEST_ARTIFACTS).
void Keep(const QImage& shot, const QString& name) {
    const char* dir = std::getenv("ORB_TEST_ARTIFACTS");
    // Unset or empty means no picture is written, and the test itself is unaffected.
    if (!dir || !*dir) return;
    QDir().mkpath(dir);
    shot.save(QDir(dir).filePath(name + ".png"));
}

// Each test calls make() first, then places pieces with scan() and reads or drives the canvas.
// Positions come in three systems: output units, document points for pixels of a grab, and
// viewport points for the mouse. at() and canvasAt() convert between them and depend on the
// current frame and scroll position, so call them again after a zoom or scroll.
class CanvasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        // The cursor pictures are read from the source tree; the zoom cursors checked below need
        // them.
        settingsui::SetImageFolder(QString::fromUtf8(ORB_SOURCE_DIR) + QStringLiteral("/resources/images"));
        core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings");
        // 75 dpi pieces of one 4960 x 7015 cell, a 40-pixel red block at the
        // top-left.
        loader.redBlock = 40;
        loader.sizes.clear();
    }
    // The folder is set through a free function, not on the fixture, so it is reset for whatever
    // test runs next.
    void TearDown() override { settingsui::SetImageFolder({}); }

    // May be called again within a test to start over with an empty model and a new window, as the
    // table-driven tests do for each case.
    void make(bool rtl = false) {
        model = std::make_unique<CStitchController>(loader.services(rtl));
        top = std::make_unique<QWidget>();
        top->resize(1000, 900);
        stitch::CanvasHost host;
        host.readString = [](int id) { return core::Text(0, id); };
        // Records the slot before passing it on, so a test can see which activations the canvas
        // asked for. Calls made straight to model->SetActive are not recorded.
        host.setActive = [this](int slot) {
            activated.push_back(slot);
            model->SetActive(slot);
        };
        view = new Kelvo_CustomMergeView(top.get(), model.get(), host);
        // Twice the 490 x 432 view of the geometry tests in each direction.
        view->setGeometry(10, 10, 980, 864);
        top->show();
        uitest::pump();
    }
    // Returns the slot the model chose. The size must be registered before SetImage, which gets
    // the bitmap through the loader. At 8 output units per pixel, 620 x 877 covers 4960 x 7016
    // units, enough for a whole cell.
    int scan(const std::string& name) {
        const std::string path = stitchtest::PieceFile(name);
        loader.sizes[path] = {620, 877};
        const int slot = model->SetImage(path, 1.0, 0);
        view->UpdateImage(slot);
        return slot;
    }
    // Grabs the whole document widget and not just the part scrolled into view, so pixels are
    // addressed with at(), not canvasAt().
    QImage shot() {
        uitest::pump();
        return view->documentView()->grab().toImage();
    }
    // View point (document coordinates) of an output point.
    QPoint at(StitchPoint out) const {
        // toView maps a rectangle; an empty one is passed because only its corner is wanted.
        // Rounding down picks the pixel that contains the point.
        const auto r = view->documentView()->geometry().toView({out.x, out.y, 0, 0});
        return QPoint(int(std::floor(r.x)), int(std::floor(r.y)));
    }
    // Viewport point of an output point.
    QPoint canvasAt(StitchPoint out) const {
        const auto v = view->visibleRect();
        return at(out) - QPoint(int(v.x), int(v.y));
    }
    // Delivers the event directly to the document widget before returning. As in Qt, button is the
    // one that changed and buttons the ones still held, so a move has no button and a left release
    // has no buttons.
    void send(QEvent::Type type, QPoint viewportPos, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* doc = view->documentView();
        // mapFrom needs an ancestor of the widget, which the viewport is; it accounts for the
        // scroll offset.
        const QPointF local = doc->mapFrom(view->viewport(), viewportPos);
        QMouseEvent e(type, local, doc->mapToGlobal(local), button, buttons, mods);
        QApplication::sendEvent(doc, &e);
    }
    // The first move, with no button held, lets the canvas choose its mode for what lies under the
    // pointer before the press acts on it.
    void drag(QPoint from, QPoint to, int steps = 1) {
        send(QEvent::MouseMove, from, Qt::NoButton, Qt::NoButton);
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        // Each position is worked out from the start, so rounding does not build up, and the last
        // step lands exactly on the end point. A 100-point drag in 4 steps passes 25, 50, 75 and
        // 100.
        for (int i = 1; i <= steps; ++i)
            send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }
    // The modifiers go with the press and release only; the move before them carries none.
    void click(QPoint p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton);
        send(QEvent::MouseButtonPress, p, b, b, mods);
        send(QEvent::MouseButtonRelease, p, b, Qt::NoButton, mods);
    }
    double unitsPerPoint() const {
        const auto& g = view->documentView()->geometry();
        return g.outputRect().w / g.frame().w;
    }
    // Kept apart from the horizontal ratio because the frame's sides are rounded to whole points
    // separately, which makes the two differ slightly.
    double unitsPerPointDown() const {
        const auto& g = view->documentView()->geometry();
        return g.outputRect().h / g.frame().h;
    }

    // Declaration order matters: members are destroyed from the last to the first, so the window
    // goes before the model its canvas points to, and the model before the loader that serves it.
    stitchtest::FakeLoader loader;
    std::unique_ptr<CStitchController> model;
    std::unique_ptr<QWidget> top;
    Kelvo_CustomMergeView* view = nullptr;
    std::vector<int> activated;
};

TEST_F(CanvasTest, RedTopLeftPixelShowsWhereEachTurnPutsIt) {
    struct Case {
        const char* what;
        int slot;          // the piece turned
        int turn;          // RotateItem code applied after placing, 0 none
        int rotation;      // code afterwards
        StitchPoint red;   // output point of the red block's centre (pixel 20, 20)
        StitchPoint rest;  // output point inside the piece, away from the block
    } cases[] = {
        {"upright slot 0", 0, 0, 4750, {160, 160}, {2480, 3500}},
        {"half-turned slot 1", 1, 0, 4752, {9760, 6855}, {7440, 3500}},
        // A quarter turn about the cell's centre, pulled back to -600.
        {"quarter-turned slot 0", 0, 4751, 4751, {6254.5, 1187.5}, {3000, 3500}},
        {"slot 1 turned on to 4753, pulled back from the right", 1, 4751, 4753, {3666.5, 5827.5}, {7000, 3500}},
    };
    // Pixel 20 is at 20 x 8 = 160 units. The half turn gives 9920 - 160 and 7015 - 160. A
    // clockwise quarter turn about (2480, 3507.5) sends (160, 160) to (5827.5, 1187.5); the turned
    // piece then starts at -1027.5, and pulling it back to -600 adds 427 to x, giving 6254.5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        scan("a.tif");
        scan("b.tif");
        // RotateItem takes no slot and turns the active piece. Its code is a turn added to the
        // present one: 4751 applied to slot 1, already at 4752, gives 4753.
        model->SetActive(c.slot);
        if (c.turn) model->RotateItem(c.turn);
        // The probe points hold for this orientation only, so a mismatch ends the test here.
        ASSERT_EQ(model->GetOrientation(c.slot), c.rotation);
        // The model was changed behind the view's back, so the repaint has to be requested.
        view->documentView()->update();
        const QImage img = shot();
        Keep(img, QString("stitch-turn-%1").arg(c.rotation));
        EXPECT_TRUE(IsRed(img.pixel(at(c.red)))) << std::hex << img.pixel(at(c.red));
        EXPECT_TRUE(IsRest(img.pixel(at(c.rest)))) << std::hex << img.pixel(at(c.rest));
    }
}

// A piece that fills its cell covers the whole cell, up to each edge. At 7
// dpi a 4960 x 7015 cell is 57.87 x 81.84 pixels: rounding that down would
// leave a white band of over 70 units (several points) on the piece's far
// edges; the bitmap's 58 x 82 pixels reach them.
TEST_F(CanvasTest, AFullCellPieceCoversItsCellToEveryEdge) {
    make();
    for (const char* name : {"full-a.tif", "full-b.tif"}) {
        const std::string path = stitchtest::PieceFile(name);
        // Not done through scan(), which would register the 75 dpi size and pass a scale of 1.0.
        loader.sizes[path] = {58, 82};
        view->UpdateImage(model->SetImage(path, 7.5 / 75, 0));
    }
    ASSERT_TRUE(model->IsValidItem(0) && model->IsValidItem(1));
    // 75 x 0.1 is 7.5, held as the whole number 7. At 600 / 7 units per pixel, 58 x 82 pixels
    // cover about 4971 x 7029 units, while 57 x 81 would cover only 4886 x 6943.
    ASSERT_EQ(model->GetItem()[0].info.resolution, 7);
    const QImage img = shot();
    Keep(img, "stitch-full-cell");
    // Each probe lies 30 units inside the edge, well within the band of over 70 that a pixel too
    // few would leave. Slot 1 is half-turned, so its far edges are the upper and left ones.
    struct Probe {
        const char* what;
        StitchPoint out;
    } probes[] = {
        {"slot 0, lower edge", {2480, 7015 - 30}},
        {"slot 0, right edge", {4960 - 30, 3500}},
        {"half-turned slot 1, upper edge", {7440, 30}},
        {"half-turned slot 1, left edge", {4961 + 30, 3500}},
    };
    for (const auto& p : probes)
        EXPECT_TRUE(IsRest(img.pixel(at(p.out)))) << p.what << " " << std::hex << img.pixel(at(p.out));
}

// Grey pixels of the number in the middle band of a cell, and pixels
// of the guide's colour anywhere in it.
struct CellInk {
    int number = 0;
    int guide = 0;
};

CellInk InkIn(const QImage& img, QRect cell) {
    CellInk ink;
    // QRect's bottom() and right() are the last row and column inside it, hence the inclusive
    // loops.
    for (int y = cell.top(); y <= cell.bottom(); ++y) {
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QRgb c = img.pixel(x, y);
            // Nearly equal channels mean a grey, which keeps coloured pixels out of the number's
            // count.
            const bool neutral = std::abs(qRed(c) - qGreen(c)) < 8 && std::abs(qGreen(c) - qBlue(c)) < 8;
            // A narrow band, from 36 to 45 % of the height and a third of the width about the
            // centre, so greys elsewhere in the cell are not taken for the number.
            const bool middle = y > cell.top() + cell.height() * 0.36 && y < cell.top() + cell.height() * 0.45 &&
                                std::abs(x - cell.center().x()) < cell.width() / 6;
            if (neutral && qRed(c) < 230 && middle) ++ink.number;
            if (qRed(c) > 200 && qGreen(c) > 90 && qGreen(c) < 150 && qBlue(c) < 80) ++ink.guide;
        }
    }
    return ink;
}

TEST_F(CanvasTest, NextScanCellShowsItsNumberAndGuide) {
    struct Case {
        const char* what;
        bool rtl;
        int scans;
        std::vector<int> deleted;
        int deviceType;
        int cellColumn;  // -1: no cell shows anything
        bool guide;
    } cases[] = {
        {"empty", false, 0, {}, 4890, 0, true},
        {"slot 0 emptied after two scans", false, 2, {0}, 4890, 0, true},
        {"second piece next", false, 1, {}, 4891, 1, true},
        {"right to left: slot 0 in the right column", true, 0, {}, 4892, 1, true},
        {"a device kind without guides", false, 0, {}, 4893, 0, false},
        {"third piece: its cell lies outside the 2 x 1 grid", false, 2, {}, 4890, -1, false},
        {"four pieces: nothing", false, 4, {}, 4890, -1, false},
    };
    // The next scan goes to the first free slot: with slot 0 emptied after two scans it is slot 0
    // again, not slot 2. Right to left puts slot 0 in column 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.rtl);
        model->SetDeviceType(c.deviceType);
        for (int i = 0; i < c.scans; ++i) scan("p" + std::to_string(i) + ".tif");
        for (int d : c.deleted) {
            // DeleteItem works on the active piece, so each slot is made active first.
            model->SetActive(d);
            model->DeleteItem();
            view->UpdateImage(d);
        }
        const QImage img = shot();
        // c is a reference into the array, so the subtraction gives the case's index and every
        // picture its own name.
        Keep(img, QString("stitch-next-%1").arg(&c - cases));
        const auto f = view->documentView()->geometry().frame();
        for (int col = 0; col < 2; ++col) {
            // Each half of the frame is drawn in by 2 points on all sides, so lines along the cell
            // borders are not counted as ink.
            const QRect cell(int(f.x + col * f.w / 2) + 2, int(f.y) + 2, int(f.w / 2) - 4, int(f.h) - 4);
            const CellInk ink = InkIn(img, cell);
            if (col == c.cellColumn) {
                EXPECT_GT(ink.number, 0) << col;
                EXPECT_EQ(ink.guide > 0, c.guide) << col;
            } else {
                EXPECT_EQ(ink.guide, 0) << col;
                if (c.cellColumn >= 0) {
                    EXPECT_EQ(ink.number, 0) << col;
                }
            }
        }
    }
}

TEST_F(CanvasTest, MoveModeDragShiftsTheActiveItemByWholeUnits) {
    make();
    scan("a.tif");
    scan("b.tif");
    // A press on slot 0 makes it the window's active item, then it follows.
    const QPoint from = canvasAt({2000, 3000});
    // A single step carries the whole distance in one event, so the expected shift is one product
    // truncated once.
    drag(from, from + QPoint(40, 25));
    ASSERT_EQ(activated, std::vector<int>{0});
    const auto r = model->GetItemRect(0);
    EXPECT_DOUBLE_EQ(r.x, std::trunc(40 * unitsPerPoint()));
    EXPECT_DOUBLE_EQ(r.y, std::trunc(25 * unitsPerPointDown()));

    // A drag of less than a unit per event never moves it.
    model->SetRoupeScale(800);
    // No zoom point is given: the canvas is only laid out again for the new scale. The press point
    // below is computed after it because the mapping has changed.
    view->UpdateScrollbar(nullptr);
    const auto before = model->GetItemRect(0);
    const QPoint p = canvasAt({2500, 3000});
    send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    ASSERT_LT(unitsPerPoint(), 25);
    // A move with the button held but no distance covered; the piece must stay where it was.
    send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    EXPECT_DOUBLE_EQ(model->GetItemRect(0).x, before.x);
}

TEST_F(CanvasTest, ZoomClicksStepTheLoupeAboutThePoint) {
    struct Case {
        const char* what;
        int from;
        Qt::MouseButton button;
        Qt::KeyboardModifiers mods;
        int to;
    } cases[] = {
        {"left click at 100 %", 100, Qt::LeftButton, Qt::NoModifier, 150},
        {"Control-click at 100 %", 100, Qt::LeftButton, Qt::ControlModifier, 100},
        {"right click at 100 %", 100, Qt::RightButton, Qt::NoModifier, 100},
        {"left click at 800 %", 800, Qt::LeftButton, Qt::NoModifier, 800},
        {"right click at 400 %", 400, Qt::RightButton, Qt::NoModifier, 200},
    };
    // A left click steps up and a right click or Control-click steps down. At either end of the
    // range, 100 and 800, the step has no effect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        scan("a.tif");
        model->SetRoupeScale(c.from);
        // A point near the middle, where the view can scroll far enough to
        // keep it in place.
        const QPoint p(490, 430);
        const StitchPoint z{490, 430};
        // Lays the canvas out at the starting scale about the same point, so a zoomed case begins
        // with that point scrolled into place.
        view->UpdateScrollbar(&z);
        view->SetZoomMode(true);
        const auto frameBefore = view->documentView()->geometry().frame();
        // This converts a viewport point to output units under the present layout, so it has to be
        // taken before the click.
        const StitchPoint before = view->documentView()->convertToView({double(p.x()), double(p.y())});
        click(p, c.button, c.mods);
        EXPECT_EQ(model->GetRoupeScale(), c.to);
        const auto frameAfter = view->documentView()->geometry().frame();
        // Without a step there is no new layout to compare, only the unchanged frame width.
        if (c.to == c.from) {
            EXPECT_EQ(frameAfter.w, frameBefore.w);
            continue;
        }
        uitest::pump();
        const StitchPoint kept = view->documentView()->convertToView({double(p.x()), double(p.y())});
        // The tolerance is taken at the new scale: one view point, in output units.
        EXPECT_NEAR(kept.x, before.x, unitsPerPoint());
        EXPECT_NEAR(kept.y, before.y, unitsPerPointDown());
    }
}

TEST_F(CanvasTest, PanFollowsThePointerOnlyWhenZoomed) {
    // No piece is scanned, so the press falls on nothing, the one place where a drag pans rather
    // than moves an item.
    make();
    const QPoint from(300, 300);
    drag(from, from + QPoint(-60, -40));
    EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);

    model->SetRoupeScale(400);
    // Zooming about a point inside the document leaves the scroll bars room to travel in the
    // direction of the drag.
    const StitchPoint z{400, 300};
    view->UpdateScrollbar(&z);
    uitest::pump();
    const int h = view->horizontalScrollBar()->value(), v = view->verticalScrollBar()->value();
    drag(from, from + QPoint(-60, -40));
    // Dragging left and up raises the scroll values by the same number of points, so the content
    // stays under the pointer.
    EXPECT_EQ(view->horizontalScrollBar()->value(), h + 60);
    EXPECT_EQ(view->verticalScrollBar()->value(), v + 40);
}

TEST_F(CanvasTest, CropDragsStopAnInchShortAndTheCropIsTheWholeAreaWhenOff) {
    make();
    // With crop off the result still holds a value, the whole output area; an empty one is kept
    // for a GUI thread that does not answer.
    auto crop = view->GetCrop();
    ASSERT_TRUE(crop);
    EXPECT_DOUBLE_EQ(crop->w, 9921);
    EXPECT_DOUBLE_EQ(crop->h, 7015);
    view->EnableCrop(true);
    EXPECT_TRUE(view->documentView()->timerRunning());
    // The left edge dragged onto the right edge stops 600 units before it.
    drag(canvasAt({0, 3500}), canvasAt({9900, 3500}), 4);
    crop = view->GetCrop();
    EXPECT_DOUBLE_EQ(crop->x, 9921 - 600);
    EXPECT_DOUBLE_EQ(crop->w, 600);
    // The inside of the frame moves it; pushed against the area's edge it stops.
    drag(canvasAt({9600, 3500}), canvasAt({9600, 3500}) + QPoint(200, 0));
    crop = view->GetCrop();
    EXPECT_DOUBLE_EQ(crop->x + crop->w, 9921);
    // While dragging the dashes stand still; afterwards they run on.
    view->documentView()->geometry().dragging = true;
    const int phase = view->documentView()->brushOffset();
    view->documentView()->timeControl();
    EXPECT_EQ(view->documentView()->brushOffset(), phase);
    view->documentView()->geometry().dragging = false;
    // Eight steps go through the full cycle, wrap past 7 to 0 and end at the starting phase.
    for (int i = 1; i <= 8; ++i) {
        view->documentView()->timeControl();
        EXPECT_EQ(view->documentView()->brushOffset(), (phase + i) % 8);
    }
    view->EnableCrop(false);
    EXPECT_FALSE(view->documentView()->timerRunning());
    EXPECT_DOUBLE_EQ(view->GetCrop()->w, 9921);
}

TEST_F(CanvasTest, ADisabledCanvasIgnoresEveryEventAndRefusesFocus) {
    make();
    scan("a.tif");
    view->setCanvasEnabled(false);
    const auto before = model->GetItemRect(0);
    // The events are sent straight to the document widget, so the canvas itself has to ignore
    // them. The empty activation list shows that not even the press got through.
    drag(canvasAt({2000, 3000}), canvasAt({2000, 3000}) + QPoint(50, 50));
    EXPECT_DOUBLE_EQ(model->GetItemRect(0).x, before.x);
    EXPECT_TRUE(activated.empty());
    view->SetZoomMode(true);
    click(QPoint(300, 300));
    EXPECT_EQ(model->GetRoupeScale(), 100);
    view->setFocus();
    uitest::pump();
    EXPECT_FALSE(view->hasFocus());
    view->setCanvasEnabled(true);
    // The same click now zooms. This shows that the earlier one was ignored because the canvas was
    // disabled, and that the zoom mode set meanwhile was kept.
    click(QPoint(300, 300));
    EXPECT_EQ(model->GetRoupeScale(), 150);
}

TEST_F(CanvasTest, CropFromAWorkerWhileTheGuiThreadRunsALocalLoop) {
    make();
    view->EnableCrop(true);
    view->documentView()->geometry().setDragFrame({100, 200, 3000, 4000});
    std::optional<stitch::StitchRect> got;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // The result is written before the flag is raised, so once done reads true the result is
        // complete.
        got = view->GetCrop();
        done = true;
    });
    // Turns the GUI thread's event loop while the worker waits; its request needs that loop to be
    // answered.
    EXPECT_TRUE(uitest::pumpUntil([&] { return done.load(); }));
    // Joined before the assertion, because a failed ASSERT leaves the function and destroying a
    // thread that is still joinable ends the program.
    worker.join();
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->x, 100);
    EXPECT_DOUBLE_EQ(got->h, 4000);

    // A GUI thread that does not answer within the bound: no crop, no hang.
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Put in place before the worker starts, so its ten-second bound is measured on the manual
    // clock and not in real time.
    dispatch::ScopedClock scoped(clock);
    done = false;
    std::thread late([&] {
        got = view->GetCrop(std::chrono::seconds(10));
        done = true;
    });
    // The GUI thread does not turn its loop here; the clock passes the bound
    // (advanced again until the worker's wait has begun and ended).
    for (int i = 0; i < 5000 && !done; ++i) {
        clock->advance(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    late.join();
    // got still held the first half's crop, so finding it empty proves that the late call itself
    // returned nothing.
    EXPECT_FALSE(got);
    // Lets a request still queued for the GUI thread run now, while the view and the captured
    // variables exist.
    uitest::pump();
}

TEST_F(CanvasTest, CursorsFollowWhatLiesUnderThePointer) {
    make();
    scan("a.tif");
    struct Case {
        const char* what;
        bool zoom;
        bool crop;
        int loupe;
        bool alt;
        StitchPoint over;
        std::string name;
        Qt::CursorShape shape;
    } cases[] = {
        {"over a piece", false, false, 100, false, {2000, 3000}, "CursMove.tif", Qt::SizeAllCursor},
        {"over nothing", false, false, 100, false, {8000, 3000}, "", Qt::ArrowCursor},
        {"crop frame's inside", false, true, 100, false, {5000, 3000}, "CursHand.tif", Qt::OpenHandCursor},
        {"crop frame's left edge", false, true, 100, false, {0, 3000}, "CursRightLeft.tif", Qt::SizeHorCursor},
        {"zoom in", true, false, 100, false, {5000, 3000}, "CursZoomIn.tif", Qt::BitmapCursor},
        {"zoom out stops at 100 %", true, false, 100, true, {5000, 3000}, "CursZoomStop.tif", Qt::BitmapCursor},
    };
    // One canvas serves all the cases, so each sets zoom, crop, loupe and Alt anew. The move comes
    // last because it makes the canvas look at what is under the pointer and choose the cursor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view->SetZoomMode(c.zoom);
        view->EnableCrop(c.crop);
        model->SetRoupeScale(c.loupe);
        view->setAltKey(c.alt);
        send(QEvent::MouseMove, canvasAt(c.over), Qt::NoButton, Qt::NoButton);
        EXPECT_EQ(view->documentView()->cursorName(), c.name);
        // The shape is read from the viewport. A bitmap shape means that the picture was loaded
        // from the image folder given in SetUp.
        EXPECT_EQ(view->viewport()->cursor().shape(), c.shape);
    }
}

TEST_F(CanvasTest, WithoutAModelNothingIsDrawnOrTouched) {
    make();
    scan("a.tif");
    // The view holds a plain pointer to the controller and must let go of it before the model is
    // destroyed on the next line.
    view->releaseController();
    model.reset();
    const QImage img = shot();
    // Only the margins' grey.
    EXPECT_EQ(img.pixel(img.width() / 2, img.height() / 2), QColor(0xd8, 0xd8, 0xd8).rgb());
    // No result is checked for this and the next two calls; they only have to return without a
    // controller.
    click(QPoint(300, 300));
    view->UpdateImage(0);
    view->ResetRoupe();
}

}  // namespace
