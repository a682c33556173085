// The control descriptor: which widget each type makes, captions, widths,
// values and the setters' rules.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QToolButton>

#include "engine_test.h"
#include "settingsui/text_format.h"

namespace settingsui_tests {
namespace {

using settingsui::CUIItemCore;

// Creates widgets from control descriptors and checks both sides: what the widget shows, and the
// value, items, text sizes and update bits the descriptor holds. Most tests go through make, which
// builds a descriptor and creates its widget at once, while setter rules are tested on descriptors
// without a widget. Texts and page values come from the fakes in fx and must be set before the
// widget that shows them is made. The placeholder formatter is also tested directly, without any
// fixture.
class ControlItemTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The base set-up leaves fx null; this call installs the fakes and loads the English texts
        // that the tests then override.
        fixture();
    }
    // The descriptor is returned by value, but the widget belongs to content, so a widget pointer
    // stays usable after a temporary descriptor is gone.
    CUIItemCore make(int type, int value = 0, std::vector<int32_t> items = {}, int stringId = 0, int id = 3600) {
        CUIItemCore r(123456, id, stringId, type, value, items);
        r.CreateItemMT(content);
        return r;
    }
};

TEST_F(ControlItemTest, EachTypeMakesItsWidgetWithTheControlIdAsName) {
    struct Case {
        int type;
        std::vector<int32_t> items;
        const char* cls;  // "" for none
    };
    // The items can decide the widget as well as the type: 3417 is a push button without items and
    // a tool button with its eight.
    const Case cases[] = {
        {3403, {}, "QLabel"},
        {3404, {}, "QLabel"},
        {3405, {}, "QLabel"},
        {3410, {}, "QLabel"},
        {3440, {}, "QLabel"},
        {3443, {}, "QLabel"},
        {3449, {}, "QLabel"},
        {3426, {}, "settingsui::ElidedBox"},
        {3427, {}, "QLineEdit"},
        {3430, {}, "QLineEdit"},
        {3407, {}, "settingsui::ImageView"},
        {3408, {}, "QGroupBox"},
        {3451, {}, "QFrame"},
        {3406, {}, "QFrame"},
        {13215, {}, "QFrame"},
        {3416, {}, "QPushButton"},
        {3445, {}, "QPushButton"},
        {3417, {}, "QPushButton"},
        {3417, {40, 40, 785, 0, 0, 0, 0, 0}, "QToolButton"},
        {3418, {}, "QToolButton"},
        {3419, {}, "QCheckBox"},
        {3420, {}, "QRadioButton"},
        {3421, {}, "QToolButton"},
        {3446, {}, "QToolButton"},
        {3447, {}, "QPushButton"},
        {3423, {7, 8}, "QWidget"},
        {3424, {}, "QComboBox"},
        {3425, {}, "QComboBox"},
        {3431, {}, "QWidget"},
        {3432, {0, 60}, "QSlider"},
        {3498, {1}, "QProgressBar"},
        {3400, {}, ""},
        {3402, {}, ""},
        {3409, {}, ""},
        {3415, {}, ""},
        {3452, {}, ""},
        {3433, {}, ""},
        {3434, {}, ""},
        {3499, {}, ""},
        {3500, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CUIItemCore r = make(c.type, 0, c.items);
        QWidget* w = r.CtrlInstance();
        if (*c.cls == 0) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        // The meta-object names the most derived class that declares Q_OBJECT, namespace included,
        // so a subclass without that macro would show up under its base class name.
        EXPECT_STREQ(w->metaObject()->className(), c.cls);
        EXPECT_EQ(w->objectName(), "3600");
        EXPECT_EQ(w->parentWidget(), content);
        // Layout and enable bits may be pending after creation; any other bit would mean that the
        // new widget still waits for an update.
        EXPECT_EQ(r.UpdateInfo() & ~settingsui::kUpdateLayout & ~settingsui::kUpdateEnable, 0u);
        // Every case uses the same parent and object name, so the widget is removed before the
        // next one. Deleting a child detaches it from its parent, which therefore won't delete it
        // again.
        delete w;
    }
}

TEST_F(ControlItemTest, TypesWithoutControlAreRetriedHarmlessly) {
    CUIItemCore r(123456, 3600, 0, 3452);
    r.CreateItemMT(content);
    r.CreateItemMT(content);
    EXPECT_EQ(r.CtrlInstance(), nullptr);
    // A list type gets its control once a maker is there.
    fx->makers->types = {3433, 3434, 3499};
    CUIItemCore strip(123456, 3601, 0, 3433);
    // The items stay empty until the control exists. Creation adds three, and the second call must
    // not add them again.
    EXPECT_EQ(strip.Items().size(), 0u);
    strip.CreateItemMT(content);
    ASSERT_NE(strip.CtrlInstance(), nullptr);
    EXPECT_EQ(strip.Items(), (std::vector<int32_t>{0, 0, 3}));
    strip.CreateItemMT(content);  // a second call only asks for layout
    EXPECT_EQ(strip.Items().size(), 3u);
}

TEST_F(ControlItemTest, DefaultRowAndEmptyLabel) {
    CUIItemCore d;
    EXPECT_EQ(d.Enable(), 4020);
    EXPECT_EQ(d.Visible(), 4000);
    EXPECT_EQ(d.UICID(), 65535);
    CUIItemCore r = make(3403);
    EXPECT_EQ(r.Enable(), 4020);
    EXPECT_EQ(r.Value(), 0);
    EXPECT_EQ(static_cast<QLabel*>(r.CtrlInstance())->text(), "");
    // An empty caption measures 0, without the 6 pixels that this type adds to a real text.
    EXPECT_EQ(r.TextWidth(), 0);
}

TEST_F(ControlItemTest, CaptionWidthsFollowTheTypesRules) {
    fx->texts->set(10900, "Colour Mode:");
    // Expected widths are measured at run time with the application font, so they hold for
    // whichever font the machine resolves.
    QFontMetrics fm(QApplication::font());
    const int tw = fm.horizontalAdvance("Colour Mode:");
    QFont f14 = QApplication::font();
    f14.setPointSizeF(14);
    const int tw14 = QFontMetrics(f14).horizontalAdvance("Colour Mode:");
    struct Case {
        int type;
        int expected;
    };
    // If the caption measured 80 pixels, 3403 would report 86, 3419 90, 3420 116 and 3417 108.
    // Type 3416 is measured at 14 points instead, and the last three report 0 although they have a
    // caption.
    const Case cases[] = {{3403, tw + 6},    {3405, tw + 6}, {3419, tw + 10}, {3420, tw + 36}, {3417, tw + 28},
                          {3416, tw14 + 24}, {3404, 0},      {3410, 0},       {3427, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.type);
        CUIItemCore r = make(c.type, 0, {}, 10900);
        EXPECT_EQ(r.TextWidth(), c.expected);
        delete r.CtrlInstance();
    }
    // A wrapped label without options measures its estimated height.
    CUIItemCore wrapped = make(3404, 0, {}, 10900);
    // The division drops the remainder, so 200 pixels of text count as two lines, and exactly 380
    // count as three.
    EXPECT_EQ(wrapped.TextHeight(), (tw / 190 + 1) * fm.height());
}

TEST_F(ControlItemTest, ValuesShowInTheirWidgets) {
    EXPECT_TRUE(static_cast<QCheckBox*>(make(3419, 4080).CtrlInstance())->isChecked());
    // A value of 0 shows as checked, just like 4080; it is 4081 that unchecks the box.
    EXPECT_TRUE(static_cast<QCheckBox*>(make(3419, 0).CtrlInstance())->isChecked());
    EXPECT_FALSE(static_cast<QCheckBox*>(make(3419, 4081).CtrlInstance())->isChecked());
    EXPECT_TRUE(static_cast<QToolButton*>(make(3421, 4121).CtrlInstance())->isChecked());
    EXPECT_TRUE(static_cast<QRadioButton*>(make(3420, 4100).CtrlInstance())->isChecked());
    EXPECT_FALSE(static_cast<QRadioButton*>(make(3420, 4101).CtrlInstance())->isChecked());
    EXPECT_EQ(static_cast<QSlider*>(make(3432, 30, {0, 60}).CtrlInstance())->value(), 30);
    auto* bar = static_cast<QProgressBar*>(make(3498, 1).CtrlInstance());
    EXPECT_EQ(bar->maximum(), 10000);
    // Qt draws a bar whose minimum and maximum are both 0 as a moving busy indicator.
    EXPECT_EQ(static_cast<QProgressBar*>(make(3498, 0).CtrlInstance())->maximum(), 0);  // busy
    EXPECT_EQ(static_cast<QLineEdit*>(make(3427, 12).CtrlInstance())->text(), "12");
    // The unit must be on the page before the field is made, because the field's text is converted
    // with it: 163200 is 8.5 inches, or 215.9 mm.
    fx->page->setValue(0x50000, 4662);
    EXPECT_EQ(static_cast<QLineEdit*>(make(3427, 163200, {}, 0, 8022).CtrlInstance())->text(), "215.9");
}

TEST_F(ControlItemTest, SetValueOnAPopUpTakesIndexesAndIdsAndKeeps4056) {
    CUIItemCore r(123456, 3600, 0, 3424, 4320, {4320, 4322, 4325});
    // A number within the item range is an index, so 2 picks the third item, 4325. 4331 is neither
    // an index nor a listed item and is stored as an id, while -1 is ignored.
    r.SetValue(2);
    EXPECT_EQ(r.Value(), 4325);
    r.SetValue(4331);
    EXPECT_EQ(r.Value(), 4331);
    r.SetValue(-1);
    EXPECT_EQ(r.Value(), 4331);
    EXPECT_NE(r.UpdateInfo() & settingsui::kUpdateValue, 0u);
    // A value of 4056 is held against both an index and an id, and no update is flagged for either
    // attempt.
    CUIItemCore keep(123456, 3600, 0, 3424, 4056, {4320, 4322, 4325});
    keep.SetValue(1);
    keep.SetValue(4331);
    EXPECT_EQ(keep.Value(), 4056);
    EXPECT_EQ(keep.UpdateInfo(), 0u);
}

TEST_F(ControlItemTest, TextEntryOnFieldsAndComboBoxes) {
    CUIItemCore field(123456, 3600, 0, 3427);
    field.SetValue(std::string("12"));
    EXPECT_EQ(field.Value(), 12);

    fx->texts->set(5001, "A");
    fx->texts->set(5002, "B");
    CUIItemCore combo(123456, 3601, 0, 3425, 5001, {5001, 5002});
    // "B" matches the text of option 5002, so only the value changes. "C" matches nothing, so it
    // is written into string 5001, which becomes the value although 5002 was chosen.
    combo.SetValue(std::string("B"));
    EXPECT_EQ(combo.Value(), 5002);
    combo.SetValue(std::string("C"));
    EXPECT_EQ(combo.Value(), 5001);
    EXPECT_EQ(fx->texts->ReadStringData(123456, 5001), "C");

    // A combo box without options has nowhere to keep a text.
    CUIItemCore empty(123456, 3602, 0, 3425, 7);
    empty.SetValue(std::string("D"));
    EXPECT_EQ(empty.Value(), 7);
    // The one write is that of "C": the matching "B" and the "D" without options wrote nothing.
    EXPECT_TRUE(fx->log->linesOf("WriteStringData").size() == 1);
}

TEST_F(ControlItemTest, CustomEntriesShowTheirSizesInMillimetresAndInches) {
    fx->page->setValue(0x50003, 163200);
    fx->page->setValue(0x50004, 224400);
    fx->page->setValue(0x50005, 150);
    fx->page->setValue(0x50006, 300);
    struct Case {
        int unit;
        const char* size;
    };
    // The expected texts fit 19200 units to the inch with surplus digits cut, not rounded: 224400
    // is 11.6875 inches, shown as 11.68, and 296.86 mm, shown as 296.8.
    for (auto c : {Case{4662, "215.9 x 296.8 mm"}, Case{4661, "8.50 x 11.68 in"}}) {
        fx->page->setValue(0x50000, c.unit);
        CUIItemCore r = make(3424, 4262, {4262, 4510, 5251});
        auto* box = static_cast<QComboBox*>(r.CtrlInstance());
        ASSERT_EQ(box->count(), 3);
        EXPECT_EQ(box->itemText(0), c.size);
        EXPECT_EQ(box->itemText(1), "150");
        EXPECT_EQ(box->itemText(2), "300");
        // The visible 150 comes from the page, but the entry still carries its item id, which is
        // what a selection has to yield.
        EXPECT_EQ(box->itemData(1).toInt(), 4510);
    }
}

TEST_F(ControlItemTest, NoneComesOnlyFirstAndEmptyTitlesAreSkipped) {
    fx->texts->set(5100, "@None");
    CUIItemCore first = make(3424, 5100, {5100, 4322});
    auto* a = static_cast<QComboBox*>(first.CtrlInstance());
    ASSERT_EQ(a->count(), 2);
    EXPECT_EQ(a->itemText(0).toStdString(), fx->texts->GetPathDescription("@None").text);
    // The same item is dropped when it isn't first, leaving only 4322.
    CUIItemCore later = make(3424, 4322, {4322, 5100});
    EXPECT_EQ(static_cast<QComboBox*>(later.CtrlInstance())->count(), 1);

    // 4321 has no text here: its entry is skipped and a value on it moves on.
    fx->texts->set(4320, "A");
    fx->texts->set(4321, "");
    fx->texts->set(4322, "C");
    CUIItemCore moved = make(3424, 4321, {4320, 4321, 4322});
    auto* m = static_cast<QComboBox*>(moved.CtrlInstance());
    EXPECT_EQ(m->count(), 2);
    // The value moves forward to the next entry that has a text, not back to 4320.
    EXPECT_EQ(moved.Value(), 4322);
    EXPECT_EQ(m->currentData().toInt(), 4322);
    // The whole log is compared below, so it is emptied here to hold only what the next pop-up
    // reports.
    fx->page->clearLog();
    CUIItemCore kept = make(3424, 4321, {4320, 4321, 4322}, 0, 3593);
    // 3593 keeps it; with no entry of that id the first is chosen and reported.
    EXPECT_EQ(kept.Value(), 4320);
    EXPECT_EQ(fx->page->log(), (std::vector<std::string>{"SetUIAction 1 3593 4320"}));
}

TEST_F(ControlItemTest, EmptyPopUpsSelectAndReportNothing) {
    fx->page->clearLog();
    CUIItemCore none = make(3424, 4320, {});
    // With id 3585 the pop-up stays empty even though both items are given.
    CUIItemCore no = make(3424, 4320, {4320, 4322}, 0, 3585);
    fx->texts->set(4990, "");
    CUIItemCore blank = make(3424, 4990, {4990});
    EXPECT_EQ(static_cast<QComboBox*>(none.CtrlInstance())->currentIndex(), -1);
    EXPECT_EQ(static_cast<QComboBox*>(no.CtrlInstance())->count(), 0);
    EXPECT_EQ(static_cast<QComboBox*>(blank.CtrlInstance())->count(), 0);
    EXPECT_TRUE(fx->page->log().empty());
}

TEST(TextFormat, PlaceholdersNeverReadMoreThanGiven) {
    using settingsui::FormatText;
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* out;
    };
    // A placeholder without an argument gives nothing, numbered ones count from 1, and directives
    // such as %n and %x or a lone final % are copied as plain text.
    const Case cases[] = {
        {"%s x %s %s", {"1", "2", "mm"}, "1 x 2 mm"},
        {"%d dpi", {"300"}, "300 dpi"},
        {"%@ and %@", {"a"}, "a and "},
        {"%s%s%s%s", {}, ""},
        {"%n%x%", {"a"}, "%n%x%"},
        {"100%% %s", {"b"}, "100% b"},
        {"%2$s %1$s", {"a", "b"}, "b a"},
        {"%9$s!", {"a"}, "!"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatText(c.format, c.args), c.out) << c.format;
    // Only digits and dots may occur; an empty text would pass too.
    EXPECT_EQ(settingsui::ReleaseVersionText().find_first_not_of("0123456789."), std::string::npos);
}

TEST_F(ControlItemTest, StrayFormatsInCaptionsAreHarmless) {
    fx->texts->set(10901, "%s%s%s%s%n");
    CUIItemCore r = make(3403, 7, {}, 10901, 9617);
    // The first %s takes the value 7, the other three find no argument, and %n is copied.
    EXPECT_EQ(static_cast<QLabel*>(r.CtrlInstance())->text(), "7%n");
}

}  // namespace
}  // namespace settingsui_tests
