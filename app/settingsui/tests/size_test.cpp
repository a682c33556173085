// Control sizes: the size table's numbers under a stub metrics provider, and the
// real widgets' needs under the real one.
#include <QCheckBox>
#include <QLabel>

#include "engine_test.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

using settingsui::CUIItemCore;
using settingsui::YsqSize;

// Fixture for control cores: a test creates a CUIItemCore, calls CreateItemMT() with the shared
// `content` widget, and then asks it for sizes or places it.
class SizeTest : public EngineTest {
  protected:
    // GoogleTest runs just the most derived SetUp(), so the base's must be called by hand or its
    // preparation would not happen.
    void SetUp() override {
        EngineTest::SetUp();
        fixture();
    }
};

TEST_F(SizeTest, TableNumbersUnderTheStubProvider) {
    struct Case {
        int type;
        std::vector<int32_t> items;
        int offeredW, offeredH;
        YsqSize expected;
    };
    // A row reads type, items, offered width and height, expected size. Type 3427 shows how items
    // steer the result: with none it takes 200 of the 600 offered, with a first item of 150 it
    // takes 150, and both times it is 22 high although the offered height is 0.
    const Case cases[] = {
        {3427, {}, 600, 0, {200, 22}},       {3427, {150, 0}, 600, 0, {150, 22}}, {3403, {}, 400, 30, {400, 17}},
        {3449, {}, 400, 40, {400, 17}},      {3419, {}, 300, 40, {300, 40}},      {3408, {}, 300, 20, {0, 20}},
        {3417, {0, -2}, 300, 40, {300, 30}}, {3418, {}, 300, 0, {60, 58}},        {3406, {}, 300, 10, {300, 2}},
        {3445, {50, 40}, 300, 0, {180, 40}}, {3410, {50, 40}, 300, 0, {300, 26}}, {3414, {}, 123, 9, {123, 9}},
        {3500, {}, 300, 20, {0, 20}},        {13215, {}, 300, 90, {2, 90}},       {3424, {}, 300, 0, {300, 26}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CUIItemCore r(123456, 3600, 0, c.type, 0, c.items);
        r.CreateItemMT(content);
        EXPECT_EQ(r.GetCtrlSize(c.offeredW, c.offeredH), c.expected);
    }
}

TEST_F(SizeTest, PlacingReportsWhatChanged) {
    CUIItemCore r(123456, 3600, 0, 3427);
    r.CreateItemMT(content);
    r.SetUpdateLayout();
    // The first placement reports 1 and repeating it reports 0. After SetVisible() the next call
    // reports without a further SetUpdateLayout(): 1 at the same place, 2 once x has gone from 10
    // to 11.
    EXPECT_EQ(r.SetItemPositionMT({10, 20}, {100, 22}, 0), 1);
    r.SetUpdateLayout();
    EXPECT_EQ(r.SetItemPositionMT({10, 20}, {100, 22}, 0), 0);
    r.SetVisible(4001);
    EXPECT_EQ(r.SetItemPositionMT({10, 20}, {100, 22}, 0), 1);
    r.SetVisible(4000);
    EXPECT_EQ(r.SetItemPositionMT({11, 20}, {100, 22}, 0), 2);
    EXPECT_EQ(r.SetItemPositionMT({12, 20}, {100, 22}, 0), 0);  // no layout flag: nothing moves
    // Trailing labels sit 3 lower.
    CUIItemCore l(123456, 3601, 0, 3405);
    l.CreateItemMT(content);
    l.SetUpdateLayout();
    l.SetItemPositionMT({0, 10}, {50, 20}, 0);
    EXPECT_EQ(l.CtrlInstance()->y(), 13);
}

TEST_F(SizeTest, LongWrappedLabelsShrinkInTenthsButNotBelowSix) {
    CUIItemCore r(123456, 3600, 0, 3443);
    r.CreateItemMT(content);
    // Words are added until the text is at least 600 wide in the application's font, two and a
    // half times the 240 it is given below.
    QString text;
    while (QFontMetrics(QApplication::font()).horizontalAdvance(text) < 600) text += "word ";
    double size = r.getHeight(240, text);
    EXPECT_LT(size, 13.2);
    EXPECT_GE(size, 6.0);
    EXPECT_LT(r.TextHeight(), 51);
    QString huge = text.repeated(40);
    r.getHeight(240, huge);
    // The size is read back from the widget's font here, so the bound lies just under 6 to leave
    // room for rounding.
    EXPECT_GE(static_cast<QLabel*>(r.CtrlInstance())->font().pointSizeF(), 5.99);
}

TEST_F(SizeTest, RealMetricsKeepEveryControlAtItsMinimumSize) {
    // Null takes the stub provider away. This has to come before build(), or the page would be
    // laid out with the stub's numbers.
    settingsui::installMetrics(nullptr);
    fx->texts->loadEnglish();
    build({{3600, 3405, 10011},
           {3601, 3424, 0, 4220, {4220, 4221, 4222}},
           {0, 3400},
           {3602, 3419, 10017, 4080},
           {0, 3400},
           {3603, 3403, 10033},
           {3604, 3427, 0, 12},
           {0, 3400},
           {3605, 3416, 10005},
           {3606, 3417, 10053},
           {0, 3400},
           {3610, 3408, 10001},
           {3611, 3420, 10043, 4100},
           {3612, 3420, 10044, 4101},
           {0, 3400},
           {0, 3409},
           {3620, 3404, 10018},
           {0, 3400},
           {3621, 3426, 0, 10032},
           {0, 3400}});
    for (auto& r : list->GetItem()) {
        QWidget* w = r.CtrlInstance();
        if (!w || w->isHidden()) continue;
        QSize hint = w->minimumSizeHint();
        SCOPED_TRACE(r.CtrlID());
        // Types 3404 and 3408 are exempt from the minimum height. Widths are left to
        // ClippedCaptions() below.
        if (r.CtrlType() != 3404 && r.CtrlType() != 3408) {
            EXPECT_GE(w->height(), hint.height());
        }
    }
    EXPECT_EQ(settingsui_test::ClippedCaptions(content), std::vector<std::string>{});
    EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
}

}  // namespace
}  // namespace settingsui_tests
