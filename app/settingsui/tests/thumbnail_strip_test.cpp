// The thumbnail strip on Qt's offscreen platform, driven by scripted mouse
// and key events against a recording data source.
#include "settingsui/thumbnail_strip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <chrono>
#include <memory>

#include "dispatch/clock.h"
#include "list_widgets_support.h"
#include "uitest/qt_app.h"

using settingsui::Kelvo_CustomListView;
using settingsui_tests::RecordingSource;

namespace {

// Holds one strip inside a shown window. A test calls make() to fill and size it, sends events,
// and then compares the strip's state with what the source recorded. The loops over cases call
// make() again on the same strip.
class StripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        window = std::make_unique<QWidget>();
        window->resize(1200, 400);
        // The window is the strip's parent and deletes it, so the plain pointer must not be
        // deleted and is valid as long as `window` is.
        strip = new Kelvo_CustomListView(window.get());
    }
    // A strip whose viewport (without a scroll bar) is width × height.
    void make(int items, int width, int height, bool titles = true, bool drag = true) {
        // A new source for every call starts with empty records, so a case in a loop does not see
        // the moves or selections of the one before.
        source = std::make_shared<RecordingSource>(items);
        strip->setDataSource(source);
        strip->setHasString(titles);
        strip->setCanDragDrop(drag);
        // setGeometry() sizes the whole widget, frame included. Adding the frame on both sides
        // leaves the viewport at exactly width × height, which the expected numbers below rely on.
        const int frame = 2 * strip->frameWidth();
        strip->setGeometry(0, 0, width + frame, height + frame);
        window->show();
        strip->UpdateItem();
        uitest::pump();
    }
    void key(int k) {
        // Sent straight to the strip, so the keys arrive whether or not it has the keyboard focus.
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(strip, &press);
    }
    QWidget* vp() const { return strip->viewport(); }
    // The middle of item i's square, in viewport coordinates.
    QPoint centre(int i) const { return strip->squareRect(i).center() - QPoint(strip->scrollOffset(), 0); }
    // Taken from the strip's own style, so that the expected sizes hold for whatever scroll bar
    // thickness the style has.
    int extent() const { return strip->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, strip); }

    std::unique_ptr<QWidget> window;
    Kelvo_CustomListView* strip = nullptr;
    std::shared_ptr<RecordingSource> source;
};

TEST_F(StripTest, GeometryFollowsTheHeightAndTheTitles) {
    struct Case {
        int height;
        bool titles;
        int items;
        int length;
    };
    const Case cases[] = {
        {180, true, 3, 148},   // L = H − 32
        {106, false, 3, 100},  // L = H − 6
        {45, false, 1, 38},    // 39 ÷ 148 × 148 truncates to 38
        {106, false, 1, 100},  // 100 stays 100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        make(c.items, 1100, c.height, c.titles);
        EXPECT_EQ(strip->imageLength(), c.length);
        // The title band is 28 high with titles and 2 without. At height 180 the square's top is
        // 180 − 28 − 148 = 4, at 106 it is 106 − 2 − 100 = 4, and at 45 the truncated length makes
        // it 45 − 2 − 38 = 5.
        const int T = c.titles ? 28 : 2;
        for (int i = 0; i < c.items; ++i) {
            EXPECT_EQ(strip->squareRect(i),
                      QRect((c.length + 10) * i + 10, c.height - T - c.length, c.length, c.length));
            EXPECT_EQ(strip->titleRect(i), QRect((c.length + 10) * i + 10, c.height - T, c.length, T));
        }
        // The widest row ends at 3 × 158 + 10 = 484, well inside 1100, so no scroll bar may take
        // height from the squares.
        EXPECT_FALSE(strip->horizontalScrollBar()->isVisible());
    }
    // Squares at 10, 168, 326 with their tops 4 below the strip's top.
    make(3, 1100, 180);
    EXPECT_EQ(strip->squareRect(2).topLeft(), QPoint(326, 4));
    EXPECT_EQ(strip->squareRect(1).x(), 168);
}

TEST_F(StripTest, AScrollBarShrinksTheSquaresAndKeepsTheirPlaceAboveTheTitles) {
    make(10, 500, 180);
    // Ten items at the full length of 148 need 10 × 158 + 10 = 1590, far more than 500. The bar
    // therefore appears and takes its thickness from the height, and so from the length.
    const int L = 148 - extent();
    EXPECT_EQ(strip->imageLength(), L);
    EXPECT_EQ(strip->documentWidth(), (L + 10) * 10 + 10);
    EXPECT_TRUE(strip->horizontalScrollBar()->isVisible());
    EXPECT_EQ(strip->horizontalScrollBar()->maximum(), strip->documentWidth() - 500);
    // The square still sits 4 below the top, the title band under it.
    EXPECT_EQ(strip->squareRect(0).y(), 4);
    // QRect::bottom() is the last row inside the rectangle, hence the − 1: the band ends exactly
    // where the viewport, now lower by the bar, ends.
    EXPECT_EQ(strip->titleRect(0).bottom(), vp()->height() - 1);
}

TEST_F(StripTest, ClicksSelectTheItemLeftOfThePointer) {
    make(3, 1100, 180);
    struct Case {
        int x;
        int selected;
    };
    // With a length of 148 item 0 covers x 10 to 157 and item 1 starts at 168, so 163 lies in the
    // gap and goes to the item on its left.
    const Case cases[] = {
        {3, 0},    // left margin
        {100, 0},  // the first square
        {163, 0},  // the gap after item 0
        {170, 1},  // the second square
        {330, 2},  // the third square
        {900, 2},  // past the end: the last item
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        settingsui_tests::press(vp(), {c.x, 80});
        settingsui_tests::release(vp(), {c.x, 80});
        EXPECT_EQ(strip->selectedItem(), c.selected);
    }
    // Six clicks select 0, 0, 0, 1, 2, 2, but a click on the item already selected is not reported
    // again.
    EXPECT_EQ(source->selections, (std::vector<int>{0, 1, 2}));
}

TEST_F(StripTest, KeysMoveTheSelectionAndTheEndsReportNothing) {
    make(4, 1100, 180);
    // Setting the selection from code is not reported: the record checked at the end starts with
    // 1, from the first Right key.
    strip->setSelectedItem(0);
    key(Qt::Key_Left);
    EXPECT_EQ(strip->selectedItem(), 0);
    key(Qt::Key_Right);
    key(Qt::Key_End);
    key(Qt::Key_Right);
    EXPECT_EQ(strip->selectedItem(), 3);
    key(Qt::Key_Home);
    // Left on item 0 and Right on item 3 add nothing. What remains is Right to 1, End to 3 and
    // Home to 0.
    EXPECT_EQ(source->selections, (std::vector<int>{1, 3, 0}));
}

TEST_F(StripTest, AnEmptyStripKeepsNoSelectionAndReportsNothing) {
    make(0, 1100, 180);
    settingsui_tests::press(vp(), {50, 80});
    settingsui_tests::release(vp(), {50, 80});
    key(Qt::Key_Right);
    key(Qt::Key_End);
    settingsui_tests::doubleClick(vp(), {50, 80});
    // −1 stands for no selection.
    EXPECT_EQ(strip->selectedItem(), -1);
    EXPECT_TRUE(source->selections.empty());
    EXPECT_TRUE(source->doubleClicks.empty());
    // A strip without a data source neither.
    strip->setDataSource(nullptr);
    strip->SelectItem(2);
    EXPECT_EQ(strip->selectedItem(), -1);
}

TEST_F(StripTest, ADoubleClickReportsTheItemItsFirstClickSelected) {
    make(3, 1100, 180);
    settingsui_tests::doubleClick(vp(), centre(1));
    EXPECT_EQ(source->doubleClicks, (std::vector<int>{1}));
    EXPECT_EQ(source->selections, (std::vector<int>{1}));
}

TEST_F(StripTest, DragReorderReportsTheMoveAndKeepsTheItemSelected) {
    struct Case {
        int gap;  // where the pointer is released: the gap before item `gap`
        int selected;
    };
    // Gaps are numbered in the order before the move. Item 2 dropped in gap 4 gives 0 1 3 2 4, so
    // it ends at 3, one less than the gap, because its old place to the left closes up. Moving
    // left shifts nothing: gap 1 gives index 1.
    const Case cases[] = {{4, 3}, {1, 1}, {5, 4}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        make(5, 1100, 180);
        settingsui_tests::press(vp(), centre(2));
        // This first move only has to exceed the drag distance and start the drag; the move to the
        // drop point follows separately.
        settingsui_tests::moveHeld(vp(), centre(2) + QPoint(30, 0));
        EXPECT_TRUE(strip->isDragging());
        const QPoint drop(strip->gapRect(c.gap).center().x(), 80);
        settingsui_tests::moveHeld(vp(), drop);
        EXPECT_EQ(strip->dropPosition(), c.gap);
        settingsui_tests::release(vp(), drop);
        // The source gets one report, on release, with the list of moved items and the gap as
        // numbered before the move.
        EXPECT_EQ(source->moves, (std::vector<RecordingSource::Move>{{{2}, c.gap}}));
        EXPECT_EQ(strip->selectedItem(), c.selected);
        EXPECT_FALSE(strip->isDragging());
        EXPECT_EQ(strip->dropPosition(), -1);
    }
}

TEST_F(StripTest, DragsThatEndWithoutAPlaceReportNothing) {
    enum Ending { PastTheEnd, Escape, ShortMove, NotAllowed };
    for (Ending ending : {PastTheEnd, Escape, ShortMove, NotAllowed}) {
        SCOPED_TRACE(ending);
        make(3, 1100, 180, true, ending != NotAllowed);
        settingsui_tests::press(vp(), centre(0));
        QPoint to = centre(0) + QPoint(200, 0);
        if (ending == PastTheEnd) to = {1000, 80};
        // One pixel short of the distance at which Qt counts a press and move as a drag, so this
        // stays a plain click.
        if (ending == ShortMove) to = centre(0) + QPoint(QApplication::startDragDistance() - 1, 0);
        settingsui_tests::moveHeld(vp(), to);
        if (ending == Escape) {
            EXPECT_TRUE(strip->isDragging());
            // Wherever the keyboard focus is.
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window.get(), &esc);
            EXPECT_FALSE(strip->isDragging());
        }
        if (ending == PastTheEnd) {
            EXPECT_EQ(strip->dropPosition(), -1);
        }
        // After Escape the button is still down, and its release must not be taken for a drop.
        settingsui_tests::release(vp(), to);
        EXPECT_TRUE(source->moves.empty());
        EXPECT_EQ(strip->selectedItem(), 0);
    }
}

TEST_F(StripTest, ADisabledStripStillDragsButTakesNoFocus) {
    make(3, 1100, 180);
    // A widget has the focus only in an active window, so without this the hasFocus() check would
    // pass whatever the strip did.
    window->activateWindow();
    strip->setEnabled(false);
    settingsui_tests::press(vp(), centre(0));
    EXPECT_FALSE(strip->hasFocus());
    EXPECT_EQ(strip->focusPolicy(), Qt::NoFocus);
    settingsui_tests::moveHeld(vp(), {strip->gapRect(2).center().x(), 80});
    settingsui_tests::release(vp(), {strip->gapRect(2).center().x(), 80});
    EXPECT_EQ(source->moves, (std::vector<RecordingSource::Move>{{{0}, 2}}));
    // Item 0 dropped in gap 2 gives the order 1 0 2, so it is selected at index 1.
    EXPECT_EQ(strip->selectedItem(), 1);
    strip->setEnabled(true);
    EXPECT_EQ(strip->focusPolicy(), Qt::StrongFocus);
}

TEST_F(StripTest, HoldingThePointerAtTheEdgeScrollsOnePitchPerTick) {
    // The scroll ticks follow this clock, which stands still until advanced, so the 250 ms period
    // can be checked to the millisecond. It is installed before make() and the drag.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    make(12, 600, 180);
    QScrollBar* bar = strip->horizontalScrollBar();
    const int P = strip->pitch();
    settingsui_tests::press(vp(), centre(1));
    const QPoint edge(vp()->width() - 2, 80);
    settingsui_tests::moveHeld(vp(), edge);
    ASSERT_TRUE(strip->isDragging());
    std::vector<int> offsets;
    // Twelve ticks are enough to reach the end: the range is 12 × P + 10 − 600, less than twelve
    // steps of P.
    for (int tick = 0; tick < 12; ++tick) {
        const int before = bar->value();
        clock->advance(std::chrono::milliseconds(249));
        uitest::pump();
        EXPECT_EQ(bar->value(), before) << "early tick " << tick;
        clock->advance(std::chrono::milliseconds(1));
        // Once the bar is at its maximum it cannot move any more, so the second condition ends the
        // wait that would otherwise run into the timeout.
        ASSERT_TRUE(uitest::pumpUntil([&] { return bar->value() != before || before == bar->maximum(); }, 5000));
        offsets.push_back(bar->value());
    }
    EXPECT_EQ(offsets[0], P);
    EXPECT_EQ(offsets[1], 2 * P);
    EXPECT_EQ(offsets.back(), bar->maximum());
    // The marker follows the pointer to the gap after the last item.
    EXPECT_EQ(strip->dropPosition(), 12);
    settingsui_tests::release(vp(), edge);
    EXPECT_EQ(strip->dropPosition(), -1);
    // The release must have stopped the scrolling: from 0 there is room to move, yet four periods
    // later the bar has not.
    bar->setValue(0);
    clock->advance(std::chrono::milliseconds(1000));
    uitest::pump();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(source->moves, (std::vector<RecordingSource::Move>{{{1}, 12}}));
}

// Red pixels of the painted viewport (the pictures are red-cornered gray).
int countColour(const QImage& img, QColor colour) {
    // Counts exact matches, so a pixel blended with its neighbour's colour is left out.
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == colour) ++n;
    return n;
}

TEST_F(StripTest, AStripTooLowForPicturesPaintsTheTitlesOnly) {
    make(3, 600, 80, true);  // L = 48: the gray pictures show
    strip->setSelectedItem(0);
    // Shows first that gray pixels are found when there is room for pictures; otherwise the zero
    // counts below would prove nothing.
    EXPECT_GT(countColour(vp()->grab().toImage(), Qt::gray), 0);
    for (int height : {42, 40, 32, 20}) {  // L = 10, 8, 0, below 0
        SCOPED_TRACE(height);
        make(3, 600, height, true);
        strip->setSelectedItem(0);
        EXPECT_LE(strip->imageLength(), 10);
        const QImage shot = vp()->grab().toImage();
        EXPECT_EQ(countColour(shot, Qt::gray), 0);
        EXPECT_EQ(countColour(shot, QColor::fromRgbF(0.8f, 0.8f, 0.8f)), 0);
    }
}

TEST_F(StripTest, APictureThatArrivesLaterRepaintsItsCell) {
    make(2, 600, 180);
    source->items[1]->setImage({});
    QImage shot = vp()->grab().toImage();
    // squareRect() needs no correction for scrolling here, because two items end at 2 × 158 + 10 =
    // 326 and fit in 600.
    const QPoint mid = strip->squareRect(1).center();
    const QColor before = shot.pixelColor(mid);
    QImage green(40, 40, QImage::Format_ARGB32);
    green.fill(Qt::green);
    source->items[1]->setImage(green);
    uitest::pump();
    shot = vp()->grab().toImage();
    EXPECT_NE(shot.pixelColor(mid), before);
    EXPECT_EQ(shot.pixelColor(mid), QColor(Qt::green));
}

// A title too long for its cell shows the page number, not "IM…01".
TEST(StripTitle, ALongFileNameShowsItsPageNumber) {
    // This test has no fixture, and the application must exist before its font can be measured.
    uitest::app();
    const QFontMetrics m(QApplication::font());
    const QString name = "IMG_20261214_0001";
    // Room for the four digits and little more. Widths are measured instead of written as numbers,
    // so the cases hold for any font.
    const int narrow = m.horizontalAdvance("0001") + 4;
    struct Case {
        QString title;
        int width;
        QString shown;
    };
    const Case cases[] = {
        {name, m.horizontalAdvance(name), name},  // fits whole
        {name, narrow, "0001"},
        {"Page 12", m.horizontalAdvance("Page 12"), "Page 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + " in " + std::to_string(c.width));
        EXPECT_EQ(settingsui::FittedTitle(c.title, m, c.width), c.shown);
    }
    // Nothing fits: elided, never wider than the cell.
    const QString tiny = settingsui::FittedTitle(name, m, m.horizontalAdvance("00"));
    EXPECT_LE(m.horizontalAdvance(tiny), m.horizontalAdvance("00"));
}

}  // namespace
