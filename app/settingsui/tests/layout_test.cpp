// The flow layout (y-down): rows over three columns, breaks, indents,
// advances, boxes, hidden rows, right-to-left, and pages whose numbers would
// divide by zero.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine_test.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

// Builds small pages from tables of rows (id, type, caption, value, options), has CUIItems turn
// them into widgets and place them, and compares the resulting rectangles. Tests of rows alone
// call build(); those that depend on the parent's size call fixture() and then make the list by
// hand, in the order Init, SetUICID, SetParentSize, UpdateUI(true). Captions go into fx->texts
// between fixture() and build(), so that they are there when the controls are measured. Layout
// direction and font belong to the whole application, so tests that change them put them back at
// the end.
class LayoutTest : public EngineTest {
  protected:
    // Geometry is relative to the parent widget: the frame of a control inside a box counts from
    // that box's corner. Two frames compare directly only if their parents are the same. The id
    // must be one that has a widget, since the pointer is used at once.
    QRect frame(int id) { return list->GetInstance(id)->geometry(); }
    // Writes a picture for the eye only when ORB_RENDER_DIR is set; the checks of a test do not
    // depend on it.
    void render(const char* name) {
        const char* dir = std::getenv("ORB_RENDER_DIR");
        if (!dir) return;
        // The window takes the size the layout worked out, but at least 100 by 60, so that a tiny
        // or empty page still gives a picture.
        window->resize(std::max(list->GetWidth(), 100), std::max(list->GetHeight(), 60));
        content->resize(window->size());
        settingsui_test::RenderToPng(window.get(), QString("%1/%2.png").arg(dir, name));
    }
};

// Four buttons are given without any break between them; the layout itself starts the second row
// after 3302.
TEST_F(LayoutTest, MainWindowFunctionButtonsStandTwoToARow) {
    build({{3301, 3416, 3301}, {3302, 3416, 3302}, {3303, 3416, 3303}, {3307, 3416, 3307}}, 3300);
    EXPECT_EQ(frame(3301).y(), frame(3302).y());
    EXPECT_EQ(frame(3303).y(), frame(3307).y());
    EXPECT_GT(frame(3303).y(), frame(3301).y());
    EXPECT_EQ(frame(3303).x(), frame(3301).x());
    // Another layout pass keeps two rows, not more breaks.
    list->UpdateUI(false);
    list->LayoutUIItem();
    EXPECT_EQ(frame(3303).x(), frame(3301).x());
    // Four rows were built and the list holds five items, the fifth being the break put in by the
    // layout. A second pass that added its break again would make six.
    EXPECT_EQ(list->GetItem().size(), 5u);
    render("main-buttons");
}

TEST_F(LayoutTest, ColumnSetsByPageAndParentWidth) {
    struct Case {
        int page;
        int parentWidth;
        std::vector<int> widths;
    };
    // In the last case the page is filled exactly: 220 + 270 + 120 is 610, and two gaps of 4 make
    // 618. Compared with the same page at -1, the first two columns grow by 60 and 90 while the
    // third stays at 120.
    const Case cases[] = {{3327, -1, {210, 180, 70}}, {3323, -1, {160, 180, 120}}, {3323, 618, {220, 270, 120}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        fixture({{3600, 3403}, {3601, 3403}, {3602, 3403}, {0, 3400}}, c.page);
        list = std::make_unique<settingsui::CUIItems>();
        list->Init(content);
        list->SetUICID(123456);
        // The parent's size has to be known before UpdateUI(true), which makes the controls and
        // lays them out.
        list->SetParentSize(c.parentWidth, 100);
        list->UpdateUI(true);
        EXPECT_EQ(frame(3600).width(), c.widths[0]);
        EXPECT_EQ(frame(3601).width(), c.widths[1]);
        EXPECT_EQ(frame(3602).width(), c.widths[2]);
        // QRect::right() is the last pixel inside, so 1 is added to reach the first free one, then
        // the gap of 4. A control at x 4 with width 210 has right() 213, and its neighbour starts
        // at 218.
        EXPECT_EQ(frame(3601).x(), frame(3600).right() + 1 + 4);
    }
}

TEST_F(LayoutTest, ARowLongerThanThePageContinuesOnTheNextRowWithoutWideningIt) {
    // Six check boxes on one row of a 618-wide page: three columns fit, the
    // rest continue below, and the columns keep their widths.
    fixture({{3599, 3419, 3419, 4081},
             {3603, 3419, 3419, 4081},
             {3604, 3419, 3419, 4081},
             {3607, 3419, 3419, 4081},
             {3608, 3419, 3419, 4081},
             {3782, 3419, 3419, 4081},
             {0, 3400},
             {3593, 3424, 3424, 4280, {4280, 4281}},
             {0, 3400}},
            3323);
    list = std::make_unique<settingsui::CUIItems>();
    list->Init(content);
    list->SetUICID(123456);
    list->SetParentSize(618, 100);
    list->UpdateUI(true);
    EXPECT_LE(list->GetWidth(), 618 + 16);
    // The last id is the pop-up of the following row; it is checked too, since a row that ran on
    // could push it out as well.
    for (int id : {3599, 3603, 3604, 3607, 3608, 3782, 3593}) EXPECT_LE(frame(id).right(), 618 + 8) << id;
    EXPECT_EQ(frame(3599).width(), 220);
    EXPECT_EQ(frame(3603).y(), frame(3599).y());
    EXPECT_GT(frame(3607).y(), frame(3599).y());
    EXPECT_EQ(frame(3607).x(), frame(3599).x());
    EXPECT_GT(frame(3593).y(), frame(3607).y());
    EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
    // Without a page width (the main window's page) the row stays one row.
    list = std::make_unique<settingsui::CUIItems>();
    list->Init(content);
    // SetParentSize is left out on purpose here, so the list keeps its initial parent size and
    // 3607, the fourth check box, stays level with the first.
    list->SetUICID(123456);
    list->UpdateUI(true);
    EXPECT_EQ(frame(3607).y(), frame(3599).y());
}

// The value 2 of the 3401 row makes 8 pixels. Moving the left edge by 8 and taking 8 off the width
// leaves the right edge in line with 3601, which comes after a break and is not indented.
TEST_F(LayoutTest, AnIndentNarrowsAndMovesTheNextControl) {
    build({{0, 3401, 0, 2}, {3600, 3427}, {0, 3400}, {3601, 3427}, {0, 3400}});
    EXPECT_EQ(frame(3600).x(), frame(3601).x() + 8);
    EXPECT_EQ(frame(3600).width(), frame(3601).width() - 8);
}

// 3408 opens a box and 3451 a block, and each is closed by a 3409. Contents of the box start at 8
// * 4 = 32, those of the block at 3 * 4 = 12.
TEST_F(LayoutTest, BoxAndBlockContentsStartBelowTheirTop) {
    build({{3610, 3408, 10001}, {3611, 3427}, {0, 3400}, {0, 3409}, {3620, 3451}, {3621, 3427}, {0, 3400}, {0, 3409}});
    EXPECT_EQ(list->GetInstance(3611)->parentWidget(), list->GetInstance(3610));
    EXPECT_EQ(frame(3611).y(), 8 * 4);
    EXPECT_EQ(frame(3621).y(), 3 * 4);
    EXPECT_EQ(frame(3610).x(), 4);
    EXPECT_GT(frame(3620).y(), frame(3610).bottom());
    // The child's frame is in the box's coordinates, so the box's corner is added before the two
    // are compared: a child at y 32 in a box at y 8 stands at y 40 of the page.
    EXPECT_TRUE(frame(3610).contains(QRect(frame(3611).topLeft() + frame(3610).topLeft(), frame(3611).size())));
}

TEST_F(LayoutTest, HiddenControlsTakeNoSpace) {
    std::vector<Row> rows{{3600, 3427}, {3601, 3427}, {3602, 3427}, {0, 3400}};
    build(rows);
    // Kept by value before the second build, which replaces the widgets the frame was read from.
    QRect middle = frame(3601);
    rows[1].visible = 4001;
    build(rows);
    EXPECT_TRUE(list->GetInstance(3601)->isHidden());
    // The whole rectangle is compared, so 3602 must take over the place of 3601 with neither an
    // extra gap nor a changed width.
    EXPECT_EQ(frame(3602), middle);
    // A hidden box hides its contents and keeps no space either.
    build({{3610, 3408, 10001, 0, {}, 4020, 4001}, {3611, 3403}, {0, 3400}, {0, 3409}, {3612, 3427}});
    EXPECT_TRUE(list->GetInstance(3610)->isHidden());
    // 3612 stands at the top of the page, at y 8 and x 4: the hidden box, its contents, the break
    // in it and its end all add nothing.
    EXPECT_EQ(frame(3612).y(), 2 * 4);
    EXPECT_EQ(frame(3612).x(), 4);
}

// The 3415 row sets columns in the ratio 100 : 200 : 300 for the rows after it, and 3402 is the
// advance that takes up the free room of its row.
TEST_F(LayoutTest, ColumnRowsAndAdvances) {
    fixture({{0, 3415, 0, 0, {100, 200, 300}},
             {3600, 3403},
             {3601, 3403},
             {3602, 3403},
             {0, 3400},
             {3603, 3403, 10010},
             {0, 3402},
             {3604, 3416, 3301},
             {0, 3400}});
    list = std::make_unique<settingsui::CUIItems>();
    list->Init(content);
    list->SetUICID(123456);
    // 608 is the three columns, 600 together, and two gaps of 4. The checks below compare ratios
    // with a small tolerance, which leaves room for rounding.
    list->SetParentSize(608, 200);
    list->UpdateUI(true);
    EXPECT_NEAR(frame(3601).width(), 2 * frame(3600).width(), 2);
    EXPECT_NEAR(frame(3602).width(), 3 * frame(3600).width(), 3);
    // The advance pushes the button to the right end of the row.
    EXPECT_GT(frame(3604).x(), frame(3603).right());
    EXPECT_NEAR(frame(3604).right() + 1, frame(3602).right() + 1, 16);
}

// The direction is set before build(), so the widgets are made and placed under it.
TEST_F(LayoutTest, RightToLeftMirrorsInsideItsBox) {
    QApplication::setLayoutDirection(Qt::RightToLeft);
    build({{3610, 3408, 10001}, {3611, 3419, 10017}, {0, 3400}, {0, 3409}, {3612, 3427}, {0, 3400}});
    QRect box = frame(3610), child = frame(3611);
    // Mirrored, the margin of 4 lies at the right: the first pixel after the child is 4 short of
    // the box's width.
    EXPECT_EQ(child.right() + 1, box.width() - 4);
    EXPECT_GT(frame(3612).x(), list->GetWidth() / 2);
    render("rtl-box");
    // The checks above are EXPECT and go on after a failure, so the direction is put back for the
    // tests that follow.
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Columns that add up to 0, and options of 0, 0, 0 and 0, 0, -2 for type 3433, are laid out at
// parent widths of -1, 0 and 500. The sizes themselves do not matter, only that the pass ends with
// a width that is not negative and some height.
TEST_F(LayoutTest, PagesWithZeroDivisorsLayOut) {
    fixture({{0, 3415, 0, 0, {0, 0, 0}},
             {3600, 3403, 10010},
             {3601, 3419, 10017},
             {0, 3400},
             {3602, 3433, 0, 0, {0, 0, 0}},
             {0, 3400},
             {3603, 3433, 0, 0, {0, 0, -2}},
             {0, 3400}});
    fx->makers->types = {3433};
    for (int pw : {-1, 0, 500}) {
        list = std::make_unique<settingsui::CUIItems>();
        list->Init(content);
        list->SetUICID(123456);
        list->SetParentSize(pw, 300);
        list->UpdateUI(true);
        EXPECT_GE(list->GetWidth(), 0);
        EXPECT_GT(list->GetHeight(), 0);
    }
    std::vector<int> widths{0, 0, 0};
    // Called directly as well: widths with a sum of 0 have no ratio by which to share out 300, and
    // come back unchanged.
    settingsui::CUIItems::AdjustColumnWidth(widths, 300, {0, 0});
    EXPECT_EQ(widths, (std::vector<int>{0, 0, 0}));
}

TEST_F(LayoutTest, CaptionsWidenTheirControls) {
    fixture();
    fx->texts->set(10900, "A rather long caption that does not fit a column");
    build({{3600, 3419, 10900}, {3601, 3427}, {0, 3400}});
    // The width is checked against the item's own measure of its text, not a fixed number, so the
    // test holds with any font.
    EXPECT_GE(frame(3600).width(), item(3600).TextWidth());
    EXPECT_GE(frame(3601).x(), frame(3600).right());
}

TEST_F(LayoutTest, ALabelCentredOnAPicturesRowEndsAboveTheNextRow) {
    // A wrapping label beside a picture starts lower, level with the
    // picture's middle; when its text runs taller than the row, the row grows
    // by that shift, so the separator below does not cross the text.
    settingsui::installMetrics(nullptr);
    fixture();
    fx->texts->set(10900,
                   "A long note beside the picture that wraps over many lines in its narrow column, "
                   "more lines than the picture is high.");
    build({{0, 3415, 0, 0, {60, 300}},
           {8000, 3407, 0, 1},
           {0, 3414},
           {8023, 3404, 10900, 0, {200, 80}},
           {0, 3400},
           {9616, 3406},
           {0, 3400},
           {3601, 3427},
           {0, 3400}});
    // These two make sure the case is the intended one: the label starts lower than the picture
    // and also ends lower. Otherwise the checks on the separator would pass without testing the
    // shift.
    ASSERT_GT(frame(8023).y(), frame(8000).y());
    ASSERT_GT(frame(8023).bottom(), frame(8000).bottom());
    EXPECT_GT(frame(9616).y(), frame(8023).bottom());
    EXPECT_GT(frame(3601).y(), frame(9616).bottom());
    EXPECT_GE(list->GetHeight(), frame(3601).bottom());
}

// Captions side by side on a row keep a gap between their lines, and labels
// before and after a field share its baseline (a slider's: its groove's
// middle), left to right and right to left, at the default font and at one
// and a half times it.
TEST_F(LayoutTest, TextsOnARowKeepApartAndALabelSharesItsFieldsBaseline) {
    settingsui::installMetrics(nullptr);
    const QFont original = QApplication::font();
    for (const double fontScale : {1.0, 1.5}) {
        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            SCOPED_TRACE(std::to_string(fontScale) + (direction == Qt::RightToLeft ? " rtl" : " ltr"));
            QFont font = original;
            // Scaled from the saved font, not from the current one, so that 1.5 is not applied
            // again in the next round.
            font.setPointSizeF(original.pointSizeF() * fontScale);
            QApplication::setFont(font);
            QApplication::setLayoutDirection(direction);
            fixture();
            for (int id : {10901, 10902, 10903})
                fx->texts->set(id, "Load the pages face up, binding on the left, and scan the front sides again.");
            fx->texts->set(10904, "Scanner:");
            fx->texts->set(10905, "Sharpness:");
            fx->texts->set(10906, "Units: mm.");
            fx->texts->set(10907, "Brightness");
            build({{0, 3415, 0, 0, {160, 160, 160}},
                   {0, 3404, 10901, 0, {160, 120}},
                   {0, 3404, 10902, 0, {160, 120}},
                   {0, 3404, 10903, 0, {160, 120}},
                   {0, 3400},
                   {0, 3415, 0, 0, {160, 200, 200}},
                   {3600, 3403, 10904},
                   {3601, 3424, 0, 4220, {4220, 4221}},
                   {0, 3400},
                   {3602, 3405, 10905},
                   {3603, 3427},
                   {3604, 3403, 10906},
                   {0, 3400},
                   {3605, 3403, 10907},
                   {3645, 3432, 0, 50, {0, 100}},
                   {0, 3400}});
            EXPECT_EQ(settingsui_test::CrowdedTexts(content, 8), std::vector<std::string>{});
            // Whatever the text, the room a caption's lines may fill ends 8
            // or more before the next caption (in reading order).
            std::vector<QRect> rooms;
            // Only the three long captions wrap, which tells them from the other labels. The
            // contents rectangle is in the label's own coordinates, so its position is added to
            // make the three comparable.
            for (auto* l : content->findChildren<QLabel*>())
                if (l->wordWrap()) rooms.push_back(l->contentsRect().translated(l->pos()));
            ASSERT_EQ(rooms.size(), 3u);
            // Sorted by position, neighbours are next to each other in both directions, whichever
            // caption comes first in reading order.
            std::sort(rooms.begin(), rooms.end(), [](const QRect& a, const QRect& b) { return a.x() < b.x(); });
            // The number of free pixels between two rooms: if one ends at right() 160 and the next
            // starts at 169, 169 - 160 - 1 gives 8, which just passes.
            for (size_t k = 1; k < rooms.size(); ++k) EXPECT_GE(rooms[k].left() - rooms[k - 1].right() - 1, 8) << k;
            EXPECT_EQ(settingsui_test::OffBaseline(content), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::ClippedCaptions(content), std::vector<std::string>{});
        }
    }
    QApplication::setFont(original);
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace settingsui_tests
