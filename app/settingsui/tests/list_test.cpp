// The control list: building and refreshing from the model, radio groups,
// events, typed values and their refusals, reverting, limits of counts.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <set>

#include "dispatch/clock.h"
#include "engine_test.h"

namespace settingsui_tests {
namespace {

using settingsui::CUIItemCore;

// Drives a CUIItems list from a model page whose rows the tests change, and checks both sides: the
// state of the widgets and the calls the page and the log record. UpdateUI(true) rebuilds the list
// from the model and UpdateUI(false) refreshes it in place; neither may report anything back. User
// input goes the other way, through OnClicked, OnKillFocus or the Post calls, and reaches the
// model as SetUIAction lines. Posted clicks finish later, so tests wait with settle() before they
// read the log, and clear it first where earlier lines would count.
class ListTest : public EngineTest {};

// Six rows: four controls and two breaks (3400). Tests that change the count rely on that number.
std::vector<Row> fivePaperRows() {
    return {{3600, 3403, 10010}, {3601, 3424, 10011, 4220, {4220, 4221, 4222}},
            {0, 3400},           {3602, 3419, 10017, 4080},
            {0, 3400},           {3603, 3427, 10033, 12}};
}

TEST_F(ListTest, RebuildMakesEveryRowAndSendsTheModelNothing) {
    build(fivePaperRows());
    EXPECT_EQ(list->GetItem().size(), 6u);
    EXPECT_NE(list->GetInstance(3601), nullptr);
    // Breaks carry the id 0 and have no widget to be found by it.
    EXPECT_EQ(list->GetInstance(0), nullptr);
    // Setting a control's first value must not look like a user's edit, or opening a window would
    // write to the model.
    EXPECT_TRUE(fx->page->log().empty());
    EXPECT_GT(list->GetWidth(), 0);
    EXPECT_GT(list->GetHeight(), 0);
}

// The model says 7 rows while the list holds 6, so rows can no longer be matched by position.
// UpdateUI(false) then only raises the flag: the new value 4081 is not taken over, and the old
// widget stays, still checked.
TEST_F(ListTest, ACountChangeOnlyAsksForARebuild) {
    build(fivePaperRows());
    QWidget* before = list->GetInstance(3602);
    fx->page->row(3602)->value = 4081;
    fx->page->setCount(7);
    list->UpdateUI(false);
    EXPECT_TRUE(list->IsRequireUpdateLayout());
    EXPECT_EQ(list->GetInstance(3602), before);
    EXPECT_EQ(item(3602).Value(), 4080);
    EXPECT_TRUE(static_cast<QCheckBox*>(before)->isChecked());
}

// With the count unchanged, the same call works in place: it unchecks 3602, cuts the pop-up to two
// options, selects the second and hides 3603.
TEST_F(ListTest, RefreshAppliesValuesVisibilityAndOptionsWithoutReporting) {
    build(fivePaperRows());
    fx->page->row(3602)->value = 4081;
    fx->page->row(3601)->options = {4220, 4221};
    fx->page->row(3601)->value = 4221;
    fx->page->row(3603)->visible = 4001;
    list->UpdateUI(false);
    EXPECT_FALSE(static_cast<QCheckBox*>(list->GetInstance(3602))->isChecked());
    auto* combo = static_cast<QComboBox*>(list->GetInstance(3601));
    EXPECT_EQ(combo->count(), 2);
    // Each entry of the pop-up carries its option id as data, so the choice is checked by id and
    // not by its position or text.
    EXPECT_EQ(combo->currentData().toInt(), 4221);
    EXPECT_TRUE(list->GetInstance(3603)->isHidden());
    EXPECT_TRUE(fx->page->log().empty());
}

TEST_F(ListTest, CountsAreCutWhereTheyWouldAliasOtherIds) {
    // One more than the 240 options a control may keep; the paper pop-up 3574 has a lower limit,
    // 100, and is given 120.
    std::vector<int> many(241);
    for (int k = 0; k < 241; ++k) many[size_t(k)] = 5000 + k;
    std::vector<int> paper(120, 4258);
    build({{3600, 3424, 0, 5000, many}, {3574, 3424, 0, 4258, paper}, {3601, 3403, 0, 0, {}}});
    EXPECT_EQ(item(3600).Items().size(), 240u);
    EXPECT_LE(item(3574).Items().size(), 100u);
    fx->page->setCount(-5);
    list->UpdateUI(true);
    // A negative count is taken as none.
    EXPECT_EQ(list->GetItem().size(), 0u);
    fx->page->setCount(0x10000 + 3);
    list->UpdateUI(true);
    // 0x10003 is held at the largest 16-bit value. Simply cutting it to 16 bits would leave 3 and
    // show a page with nearly all rows lost.
    EXPECT_EQ(list->ItemNum(), 0xFFFF);
}

TEST_F(ListTest, FiveRadiosInTwoColumnsMakeThreeRowsOfTheirOwnButtons) {
    build({{3610, 3408, 10001},
           {3611, 3420, 0, 4100},
           {3612, 3420, 0, 4101},
           {0, 3400},
           {3613, 3420, 0, 4101},
           {3614, 3420, 0, 4101},
           {0, 3400},
           {3615, 3420, 0, 4101},
           {0, 3400},
           {0, 3409}});
    // Distinct y values count the rows, and distinct positions show that no two buttons lie on the
    // same spot. Five buttons in two columns give 2 + 2 + 1, so three rows.
    std::set<int> ys;
    std::set<std::pair<int, int>> frames;
    for (int id = 3611; id <= 3615; ++id) {
        // The first number is the count of columns, and the ids of the whole group follow. Every
        // member holds the same list, whichever row it stands in.
        EXPECT_EQ(item(id).Items(), (std::vector<int32_t>{2, 3611, 3612, 3613, 3614, 3615}));
        QWidget* w = list->GetInstance(id);
        ASSERT_TRUE(qobject_cast<QRadioButton*>(w));
        EXPECT_EQ(list->GroupOf(id), list->GroupOf(3611));
        ys.insert(w->y());
        frames.insert({w->x(), w->y()});
    }
    EXPECT_EQ(ys.size(), 3u);
    EXPECT_EQ(frames.size(), 5u);
    EXPECT_TRUE(list->GroupOf(3611)->exclusive());

    fx->page->clearLog();
    list->PostClick(3613);
    ASSERT_TRUE(settle());
    auto reports = fx->page->logOf("SetUIAction");
    // One click reports the whole group in row order: 4100 for the button now on and 4101 for the
    // others, so the model is never left with two buttons on.
    EXPECT_EQ(reports,
              (std::vector<std::string>{"SetUIAction 0 3611 4101", "SetUIAction 0 3612 4101", "SetUIAction 0 3613 4100",
                                        "SetUIAction 0 3614 4101", "SetUIAction 0 3615 4101"}));
    EXPECT_TRUE(static_cast<QRadioButton*>(list->GetInstance(3613))->isChecked());
    EXPECT_FALSE(static_cast<QRadioButton*>(list->GetInstance(3611))->isChecked());
}

TEST_F(ListTest, TwoRadioGroupsInOneBoxStayIndependent) {
    // Each 3410 row starts a group of its own within the box.
    build({{3610, 3408, 10001},
           {3620, 3410, 10010},
           {3621, 3420, 0, 4100},
           {3622, 3420, 0, 4101},
           {0, 3400},
           {3630, 3410, 10011},
           {3631, 3420, 0, 4100},
           {3632, 3420, 0, 4101},
           {0, 3400},
           {0, 3409}});
    EXPECT_NE(list->GroupOf(3621), list->GroupOf(3631));
    ASSERT_NE(list->GroupOf(3621), nullptr);
    list->PostClick(3622);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(static_cast<QRadioButton*>(list->GetInstance(3622))->isChecked());
    // Qt makes radio buttons with the same parent exclude each other unless they are in separate
    // button groups. Without two groups, choosing 3622 could switch 3631 off.
    EXPECT_TRUE(static_cast<QRadioButton*>(list->GetInstance(3631))->isChecked());
    // The shortened text covers both 3631 and 3632: the other group reports nothing.
    EXPECT_EQ(fx->page->logOf("SetUIAction 0 363").size(), 0u);
}

TEST_F(ListTest, AGroupWhoseValuesSelectNoneShowsNone) {
    // 3619 comes after the 3409 that ends the box, so it belongs to no group and shows its own
    // value, 4100.
    build({{3610, 3408}, {3611, 3420, 0, 4101}, {3612, 3420, 0, 4101}, {0, 3400}, {0, 3409}, {3619, 3420, 0, 4100}});
    EXPECT_FALSE(static_cast<QRadioButton*>(list->GetInstance(3611))->isChecked());
    EXPECT_FALSE(static_cast<QRadioButton*>(list->GetInstance(3612))->isChecked());
    // A radio outside any group stands alone.
    EXPECT_EQ(list->GroupOf(3619), nullptr);
    EXPECT_TRUE(static_cast<QRadioButton*>(list->GetInstance(3619))->isChecked());
}

// Adds a clock that moves only when a test advances it, so the time for which a field error is
// held can be checked to the millisecond without waiting.
class FieldTest : public ListTest {
  protected:
    void SetUp() override {
        ListTest::SetUp();
        clock = std::make_shared<dispatch::ManualClock>();
        scoped = std::make_unique<dispatch::ScopedClock>(clock);
    }
    void TearDown() override {
        ListTest::TearDown();
        // Released after the base class has cleaned up, so the manual clock stays in place until
        // the list's own teardown is over.
        scoped.reset();
    }
    std::shared_ptr<dispatch::ManualClock> clock;
    std::unique_ptr<dispatch::ScopedClock> scoped;
};

TEST_F(FieldTest, LettersInALengthFieldKeepTheValueAndHoldTheErrorForOneSecond) {
    build({{8020, 3427, 0, 96000, {0, 0, 19200, 192000}}});
    fx->page->setValue(0x50000, 4662);
    list->OnKillFocus(8020, "abc");
    EXPECT_EQ(item(8020).Value(), 96000);
    EXPECT_EQ(fx->page->value(0x50004), 96000);
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x98000"}));
    // Lengths count 19200 to the inch and are shown here in millimetres: 96000 / 19200 is 5
    // inches, times 25.4 gives 127.0. The refused letters are replaced by this text.
    EXPECT_EQ(static_cast<QLineEdit*>(list->GetInstance(8020))->text(), "127.0");
    EXPECT_TRUE(list->HasFieldError());
    list->ResetFieldError();
    // The reset does not take effect at once. The clock has not moved since the error, so it still
    // holds at 999 ms and is gone at 1000.
    EXPECT_TRUE(list->HasFieldError());
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(list->HasFieldError());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(list->HasFieldError());
}

TEST_F(FieldTest, LengthsOutsideTheLimitsAreClampedOnlyWithFourOptions) {
    struct Case {
        std::vector<int> options;
        const char* text;
        int expected;
        bool message;
    };
    // In millimetres, one is 19200 / 25.4, about 755.9. So "100" gives 75591 and "1" gives 756,
    // below the limit of 19200 (25.4 mm), while "500" gives about 377953, above 192000 (254 mm).
    // The last two of the four options are the limits.
    const Case cases[] = {
        {{0, 0, 19200, 192000}, "1", 19200, true},     // below: the lower limit
        {{0, 0, 19200, 192000}, "500", 192000, true},  // above: the upper limit
        {{0, 0, 19200, 192000}, "100", 75591, false},  // within
        {{0, 0, 19200}, "1", 756, false},              // fewer than four: taken as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        build({{8022, 3427, 0, 96000, c.options}});
        fx->page->setValue(0x50000, 4662);
        fx->page->clearLog();
        fx->log->clear();
        list->OnKillFocus(8022, c.text);
        EXPECT_EQ(fx->page->value(0x50003), c.expected);
        // The number after SetUIAction goes with the kind of control: 2 for typed fields, 1 for
        // pop-ups, 0 for buttons, check boxes and radios. A clamped value is reported as clamped,
        // not as typed.
        EXPECT_EQ(fx->page->logOf("SetUIAction"),
                  (std::vector<std::string>{"SetUIAction 2 8022 " + std::to_string(c.expected)}));
        EXPECT_EQ(fx->log->linesOf("ErrorMessageBox").size(), c.message ? 1u : 0u);
    }
    // The unchanged text is no edit at all.
    list->OnKillFocus(8022, "1.0");
    // The last case left 756, which is shown as "1.0". The same text again returns 0xFFFFFFFF, the
    // sign that nothing was edited.
    EXPECT_EQ(list->OnKillFocus(8022, "1.0"), 0xFFFFFFFFu);
}

TEST_F(FieldTest, PrefixFieldCutsRefusesAndRestores) {
    fixture();
    fx->page->setString(0x10050, "IMG");
    build({{3594, 3425, 10033, 0x10050, {0x10050}}});
    auto* edit = static_cast<QComboBox*>(list->GetInstance(3594))->lineEdit();
    struct Case {
        std::string text;
        unsigned code;
        std::string stored;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    // The limit is 64 characters, not bytes or UTF-16 units. In the second case 63 letters and the
    // emoji make 64 characters but 65 units, so a cut by units would split the emoji in half. A
    // text that is too long is cut, stored and announced; an empty or refused one leaves the
    // stored name as it was.
    const Case cases[] = {
        {std::string(70, 'a'), 0x97B00, std::string(64, 'a')},
        {std::string(63, 'a') + emoji + "bbbbbb", 0x97B00, std::string(63, 'a') + emoji},
        {"", 0x97A00, "IMG"},
        {".x", 0x98800, "IMG"},
        {"Scan", 0, "Scan"},
        // A folder separator is kept as ":"; what is still no plain name is refused.
        {"2024/Tax", 0, "2024:Tax"},
        {"../x", 0x98800, "IMG"},
        {"a\tb", 0x98800, "IMG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case starts from the same stored name, so "IMG" afterwards means that nothing was
        // written, not that an earlier case left it there.
        fx->page->setString(0x10050, "IMG");
        fx->log->clear();
        list->OnKillFocus(3594, c.text);
        EXPECT_EQ(fx->page->string(0x10050), c.stored);
        auto boxes = fx->log->linesOf("ErrorMessageBox");
        if (c.code) {
            ASSERT_EQ(boxes.size(), 1u);
            char want[32];
            // %#x writes lower-case digits with 0x in front, the form in which the log has its
            // codes: 0x97B00 becomes 0x97b00.
            std::snprintf(want, sizeof want, "ErrorMessageBox %#x", c.code);
            EXPECT_EQ(boxes[0], want);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        // Only these two codes mean that the text was turned down, and then the field itself must
        // show the old name again.
        if (c.code == 0x97A00 || c.code == 0x98800) {
            EXPECT_EQ(edit->text().toStdString(), "IMG");
        }
    }
}

// In any window's list (the preferences' too), a ":" typed into a combo box
// shows "-" at once.
TEST_F(ListTest, AColonTypedIntoAComboShowsADash) {
    build({{3703, 3425, 0, 1, {1, 2}}});
    auto* edit = static_cast<QComboBox*>(list->GetInstance(3703))->lineEdit();
    ASSERT_NE(edit, nullptr);
    edit->clear();
    // Sent key by key, as a user types, so the change is seen while typing and not only when the
    // field loses the focus.
    QTest::keyClicks(edit, "a:b");
    EXPECT_EQ(edit->text().toStdString(), "a-b");
}

// While input is being cancelled, leaving a field with bad text gives no message and no held
// error. The state lasts until ResetInputCancel, after which the same text is refused aloud again.
TEST_F(FieldTest, InputCancelSilencesFieldMessages) {
    build({{8020, 3427, 0, 96000, {0, 0, 19200, 192000}}});
    list->SetInputCancel();
    list->OnKillFocus(8020, "abc");
    EXPECT_TRUE(fx->log->linesOf("ErrorMessageBox").empty());
    EXPECT_FALSE(list->HasFieldError());
    list->ResetInputCancel();
    list->OnKillFocus(8020, "abc");
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox").size(), 1u);
}

TEST_F(ListTest, ARefusedWarningBoxGoesOffAndReportsOff) {
    build({{3611, 3419, 10017, 4081}});
    fx->messages->answer = 2;
    // The widget is first put in the state a click leaves it in, and then the handler is called
    // directly. Answer 2 refuses the warning, so the box goes back to off and the model hears
    // 4081, not 4080.
    static_cast<QCheckBox*>(list->GetInstance(3611))->setChecked(true);
    EXPECT_EQ(list->OnClicked(3611), 0);
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x97500"}));
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 0 3611 4081"}));
    EXPECT_FALSE(static_cast<QCheckBox*>(list->GetInstance(3611))->isChecked());
}

// The value -1 of 3586 is what switches the four off; none of the rows asks for it by its own
// enable state. 3603 shows that other controls are not affected.
TEST_F(ListTest, NegativeDocumentCountDisablesItsFourControls) {
    build({{3586, 3424, 0, -1, {}},
           {3585, 3424, 0, 0, {}},
           {3595, 3427, 0, 1},
           {3626, 3419, 0, 4080},
           {3603, 3419, 0, 4080}});
    for (int id : {3586, 3585, 3595, 3626}) EXPECT_FALSE(list->GetInstance(id)->isEnabled()) << id;
    EXPECT_TRUE(list->GetInstance(3603)->isEnabled());
}

// IsUpdate compares the model with what the list took over at its last build: values, options and
// the number of rows. Options are put back before the value is changed, so each difference is seen
// alone.
TEST_F(ListTest, IsUpdateAndRevertValue) {
    build({{3601, 3424, 0, 4220, {4220, 4221}}, {3602, 3419, 0, 4080}, {3603, 3420, 0, 4100}, {3604, 3427, 0, 12}});
    EXPECT_FALSE(list->IsUpdate());
    fx->page->row(3602)->enable = 4021;  // enable state is not compared
    EXPECT_FALSE(list->IsUpdate());
    fx->page->row(3601)->options = {4220, 4221, 4222};
    EXPECT_TRUE(list->IsUpdate());
    fx->page->row(3601)->options = {4220, 4221};
    fx->page->row(3604)->value = 13;
    EXPECT_TRUE(list->IsUpdate());

    fx->page->row(3601)->value = 4221;
    fx->page->row(3602)->value = 4081;
    fx->page->row(3603)->value = 4101;
    fx->page->clearLog();
    // Sends the list's own, older values to the model. The text field 3604 differs too, 13 against
    // 12, but is not among the calls: only the pop-up, the check box and the radio are reverted.
    list->RevertValue();
    EXPECT_EQ(fx->page->log(), (std::vector<std::string>{"SetUIAction 1 3601 4220", "SetUIAction 0 3602 4080",
                                                         "SetUIAction 0 3603 4100"}));
    fx->page->setCount(0);
    EXPECT_TRUE(list->IsUpdate());
}

TEST_F(ListTest, AnEditEndingDuringAClickIsReportedAfterIt) {
    build({{3301, 3416, 3301}, {3600, 3427, 0, 4}});
    fx->driver->hold();
    list->PostClick(3301);
    // Waits until the click's work is really held in the driver; an edit posted earlier might be
    // reported before the click had begun.
    ASSERT_TRUE(uitest::pumpUntil([&] { return fx->driver->held(); }, 10000));
    list->PostEditEnd(3600, "5");
    list->PostClick(3301);  // a further click while one is worked is dropped
    uitest::pump();
    EXPECT_TRUE(fx->page->logOf("SetUIAction").empty());
    fx->driver->release();
    ASSERT_TRUE(settle());
    // The edit was kept back and follows the click's own report, so the model sees the two in the
    // order the user made them.
    EXPECT_EQ(fx->page->logOf("SetUIAction"),
              (std::vector<std::string>{"SetUIAction 0 3301 0", "SetUIAction 2 3600 5"}));
    // A single run of the function shows that the second click was dropped and not queued.
    EXPECT_EQ(fx->log->linesOf("ExecFunction").size(), 1u);
}

// Work that throws (not the application's end) still ends the click: the
// list takes events again, and the failure is reported.
TEST_F(ListTest, AClickWhoseWorkThrowsEndsAndSaysSo) {
    build({{3301, 3416, 3301}, {3600, 3427, 0, 4}});
    // Only the first run throws, so the second click below can show that the list works again.
    fx->driver->throwOnce = true;
    list->PostClick(3301);
    ASSERT_TRUE(settle());
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x9ca00"}));
    list->PostClick(3301);
    ASSERT_TRUE(settle());
    EXPECT_EQ(fx->log->linesOf("ExecFunction").size(), 2u);
    // An edit goes straight through: nothing waits for the failed click.
    fx->page->clearLog();
    list->PostEditEnd(3600, "5");
    // Read without settle(): the report is there as soon as PostEditEnd returns, which it would
    // not be if the edit were still held back.
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 2 3600 5"}));
}

TEST_F(ListTest, KeyboardTabOrderSpaceAndPopUpChanges) {
    build({{3601, 3419, 10017, 4081},
           {0, 3400},
           {3602, 3424, 0, 4220, {4220, 4221, 4222}},
           {0, 3400},
           {3603, 3427, 0, 4},
           {0, 3400},
           {3604, 3416, 3301}});
    window->show();
    // Focus and visibility count only in a window that is shown and active, and the walk below
    // skips what is not visible.
    QApplication::setActiveWindow(window.get());
    QWidget* first = list->GetInstance(3601);
    first->setFocus();
    std::vector<QString> order;
    QWidget* w = first;
    // Five steps for four controls: the chain is a ring, so the fifth name must be the first
    // again. Widgets in between that take no Tab focus are skipped.
    for (int k = 0; k < 5; ++k) {
        order.push_back(w->objectName());
        w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible()) w = w->nextInFocusChain();
    }
    EXPECT_EQ(order, (std::vector<QString>{"3601", "3602", "3603", "3604", "3601"}));

    fx->page->clearLog();
    QTest::keyClick(first, Qt::Key_Space);
    ASSERT_TRUE(settle());
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 0 3601 4080"}));

    fx->page->clearLog();
    QWidget* popup = list->GetInstance(3602);
    popup->setFocus();
    QTest::keyClick(popup, Qt::Key_Down);
    uitest::pump();
    // One step down from 4220 selects 4221, reported once as a pop-up's change.
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 1 3602 4221"}));

    // The model's own changes report nothing.
    fx->page->clearLog();
    fx->page->row(3602)->value = 4222;
    fx->page->row(3601)->value = 4081;
    list->UpdateUI(false);
    list->UpdateUI(true);
    EXPECT_TRUE(fx->page->log().empty());
}

TEST_F(ListTest, TooltipsAndAccessibleNames) {
    fixture();
    // The text with the control's own id is its tooltip, with the spaces around it removed. It is
    // set before build(), which makes the widgets.
    fx->texts->set(3601, "  Scan both sides  ");
    build({{3601, 3419, 10017, 4081}, {3446, 3446}, {3602, 3421, 0, 4120}});
    EXPECT_EQ(list->GetInstance(3601)->toolTip(), "Scan both sides");
    EXPECT_EQ(list->GetInstance(3446)->toolTip(), "");
    // Neither of these two buttons has a caption in its row, so a screen reader depends on the
    // name the list gives them.
    EXPECT_EQ(list->GetInstance(3446)->accessibleName(), "Help");
    EXPECT_EQ(list->GetInstance(3602)->accessibleName(), "Show Details");
}

}  // namespace
}  // namespace settingsui_tests
