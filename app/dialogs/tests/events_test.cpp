// The window's events: one click's work at a time with the input dropped
// meanwhile, text filters, tooltips, placement, and the keys a Linux user
// expects (Enter, Escape, focus).
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dialog_fakes.h"

namespace {

using dialogs::Kelvo_DlgMain;
using settingspage::Row;

// Shows real windows over the fakes and sends them real clicks and keys. fx->driver is the
// settings fixture's driver, whose hold and release steer the button work here; it is not the
// driver member of the base class.
class EventsTest : public dialogtest::DialogTest {
  protected:
    template <class T>
    T* control(int id) {
        // The cast gives null when the control is of another widget class, which is why tests that
        // depend on the class assert the pointer first.
        return qobject_cast<T*>(w->Items().GetInstance(id));
    }
    // A point on the check box's own box (left end, middle).
    QPoint onTheBox() {
        auto* box = control<QCheckBox>(3702);
        return QPoint(6, box->height() / 2);
    }
    bool idle() {
        // The clicked flag stays set while a click's work is under way, so its fall marks the
        // window as ready for the next input. Events are pumped meanwhile, as the work may need
        // the main thread to finish.
        return uitest::pumpUntil([&] { return !w->modalState()->clicked.load(); });
    }
};

TEST_F(EventsTest, TwoQuickClicksRunOneWorkerAndInputMeanwhileIsDropped) {
    install({Row(3301, 3416, 3301), Row(3702, 3419, 0, 4081), Row(1, 3416, 3899), Row(2, 3416, 3900)});
    w = make(3300);
    w->DoModal(nullptr, core::kShowModeless);
    fx->driver->hold();
    control<QPushButton>(3301)->click();
    // Waits until the worker is really inside the held call; without this the second click could
    // come before the work had begun and prove nothing.
    ASSERT_TRUE(uitest::pumpUntil([&] { return fx->driver->held(); }));
    control<QPushButton>(3301)->click();  // dropped
    QTest::mouseClick(control<QCheckBox>(3702), Qt::LeftButton, {}, onTheBox());
    EXPECT_FALSE(control<QCheckBox>(3702)->isChecked());
    fx->driver->release();
    ASSERT_TRUE(idle());
    uitest::pump();
    // Counted only after the work has ended and the queue is drained, so a second click that had
    // merely been postponed would show up here.
    EXPECT_EQ(fx->log->linesOf("ExecFunction").size(), 1u);
    // Afterwards input reaches the window again.
    QTest::mouseClick(control<QCheckBox>(3702), Qt::LeftButton, {}, onTheBox(), 1000);
    EXPECT_TRUE(control<QCheckBox>(3702)->isChecked());
}

// A click whose work throws (not the application's end) gives the input
// back and reports the failure; the next click is worked again.
TEST_F(EventsTest, AClickWhoseWorkThrowsGivesTheInputBackAndSaysSo) {
    install({Row(3301, 3416, 3301), Row(3702, 3419, 0, 4081)});
    w = make(3300);
    w->DoModal(nullptr, core::kShowModeless);
    fx->driver->throwOnce = true;
    control<QPushButton>(3301)->click();
    ASSERT_TRUE(idle());
    uitest::pump();
    // Compares the whole list, so a second report of the same failure would fail the test as well.
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x9ca00"}));
    QTest::mouseClick(control<QCheckBox>(3702), Qt::LeftButton, {}, onTheBox(), 1000);
    EXPECT_TRUE(control<QCheckBox>(3702)->isChecked());
    ASSERT_TRUE(idle());
    control<QPushButton>(3301)->click();
    ASSERT_TRUE(idle());
    // Both clicks are in the log, the one that threw and the one after it, so the failure did not
    // block the button.
    EXPECT_EQ(fx->log->linesOf("ExecFunction").size(), 2u);
}

TEST_F(EventsTest, AColonTypedIntoAComboShowsADash) {
    install({Row(3703, 3425, 0, 1, {1, 2})});
    w = make(8106);
    w->DoModal(nullptr, core::kShowModeless);
    auto* combo = control<QComboBox>(3703);
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(combo->lineEdit(), nullptr);
    // Emptied first so that the result consists of the typed characters alone.
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), "a:b");
    EXPECT_EQ(combo->lineEdit()->text().toStdString(), "a-b");
}

TEST_F(EventsTest, ToolTipsByControlAndSkin) {
    install({Row(3305, 3416, 3305), Row(3631, 3416, 0), Row(3633, 3416, 0), Row(3637, 3416, 0), Row(9621, 3416, 3900)});
    w = make(3300);
    w->DoModal(nullptr, core::kShowModeless);
    auto text = [&](int id) { return QString::fromStdString(fx->texts->ReadStringData(0, id)).trimmed(); };
    EXPECT_EQ(control<QWidget>(3305)->toolTip(), text(9325));
    EXPECT_TRUE(control<QWidget>(9621)->toolTip().isEmpty());  // ids above 3798 have none
    struct Case {
        int id, skin, string;
    };
    // With skin 0 the string id equals the control id; with skin 5050 the three controls take
    // 3692, 3693 and 3694 instead. The skin is changed on the open window and toolTipFor is asked
    // directly, so it has to read the current value.
    for (const Case& c : {Case{3631, 0, 3631}, Case{3633, 0, 3633}, Case{3637, 0, 3637}, Case{3631, 5050, 3692},
                          Case{3633, 5050, 3693}, Case{3637, 5050, 3694}}) {
        SCOPED_TRACE(testing::Message() << c.id << " skin " << c.skin);
        fx->page->setValue(0x10018, c.skin);
        EXPECT_EQ(w->toolTipFor(c.id), text(c.string));
    }
}

TEST_F(EventsTest, ANewLayoutKeepsTheWindowsTopLeft) {
    // Two starting points, one of them at the left edge of the screen, so that a window merely put
    // back at a fixed place would fail at least once.
    for (QPoint at : {QPoint(0, 80), QPoint(120, 90)}) {
        SCOPED_TRACE(at.x());
        install({});
        w = make(8106);
        w->DoModal(nullptr, core::kShowModeless);
        w->move(at);
        uitest::pump();
        const QPoint before = w->pos();
        const QSize size = w->size();
        fx->page->setRows({Row(3700, 3427, 0, 0), Row(3701, 3427, 0, 0), Row(3702, 3427, 0, 0), Row(1, 3416, 3899)});
        w->UpdateUILayout();
        uitest::pump();
        // Makes sure the four new rows really changed the size; with an unchanged size the
        // position check below would say little.
        EXPECT_NE(w->size(), size);
        EXPECT_EQ(w->pos(), before);
        // Each round closes and drops its window and drains the queue before install replaces the
        // fakes the window was using.
        w->Exit(4);
        w.reset();
        uitest::pump();
    }
}

TEST_F(EventsTest, EnterCommitsTheFieldThenPressesOK) {
    install({Row(3600, 3427, 0, 4)});
    w = make(8106);
    // 0 stands for "no answer yet" and is what the wait below watches; the callback stores the
    // code the window ends with.
    int answered = 0;
    w->setFunction([&](int code, int, void*) { answered = code; });
    w->DoModal(nullptr, core::kShowModeless);
    auto* field = control<QLineEdit>(3600);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(w->focusWidget(), field);  // the first input has the focus
    field->clear();
    QTest::keyClicks(field, "5");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(uitest::pumpUntil([&] { return answered != 0; }));
    EXPECT_EQ(answered, 1);
    // The answer alone would not show that the typed 5 was taken, since the focus never left the
    // field; the page's log does.
    EXPECT_FALSE(fx->page->logOf("SetUIAction 2 3600 5").empty());
}

TEST_F(EventsTest, EnterWithAFieldErrorKeepsTheWindow) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    install({Row(3594, 3427, 0, 0)});
    w = make(8106);
    w->DoModal(nullptr, core::kShowModeless);
    auto* field = control<QLineEdit>(3594);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->clear();
    QTest::keyClick(field, Qt::Key_Return);  // an empty prefix is refused
    // The refusal is worked off like a click, so the checks wait for it to end; looking earlier
    // could find the window open merely because nothing had happened yet.
    ASSERT_TRUE(idle());
    uitest::pump();
    EXPECT_FALSE(fx->log->linesOf("ErrorMessageBox").empty());
    EXPECT_FALSE(w->isClosed());
    EXPECT_TRUE(w->isVisible());
}

TEST_F(EventsTest, EscapeActsAsTheCloseBoxOrPressesCancel) {
    struct Case {
        const char* what;
        int mode;
        bool hasCancel;
        int answer;  // 0: still open
    };
    // The sheet has no Cancel button and still answers 2, while the modal window without one
    // ignores Escape; the pair shows that the mode decides, not the button alone.
    for (const Case& c : {Case{"modeless", core::kShowModeless, true, 2}, Case{"sheet", core::kShowSheet, false, 2},
                          Case{"modal with Cancel", core::kShowModal, true, 2},
                          Case{"modal without Cancel", core::kShowModal, false, 0}}) {
        SCOPED_TRACE(c.what);
        // A settings page gets Cancel and OK below it; the automatic-scan
        // note has OK alone.
        install({});
        w = make(c.hasCancel ? 8106 : 8117);
        int answered = 0;
        w->setFunction([&](int code, int, void*) { answered = code; });
        QWidget parent;
        parent.show();
        if (c.mode == core::kShowModal) {
            // DoModal blocks in the modal case, so the key press is queued beforehand and runs
            // inside its loop. The timers hold a weak pointer, so they neither keep the window
            // alive nor touch it once it is gone.
            std::weak_ptr<Kelvo_DlgMain> weak = w;
            QTimer::singleShot(0, [weak, &answered] {
                auto d = weak.lock();
                if (!d) return;
                QTest::keyClick(d.get(), Qt::Key_Escape);
                // Without a Cancel button the window stays; OK ends it.
                QTimer::singleShot(50, [weak, &answered] {
                    if (auto d2 = weak.lock(); d2 && answered == 0) d2->Exit(1);
                });
            });
            const int r = w->DoModal(&parent, c.mode);
            // An expected answer of 0 means Escape left the window open; the second timer then
            // ends it with Exit(1), so DoModal returns 1. With Cancel the result is 2 and the
            // timer has nothing to do.
            EXPECT_EQ(r, c.answer == 0 ? 1 : c.answer);
        } else {
            w->DoModal(&parent, c.mode);
            // In these modes DoModal returns while the window is still open, so the key is sent
            // afterwards and the answer comes through the callback.
            QTest::keyClick(w.get(), Qt::Key_Escape);
            ASSERT_TRUE(uitest::pumpUntil([&] { return answered != 0; }));
            EXPECT_EQ(answered, c.answer);
        }
        // Dropped before the pump, so that a 50 ms timer still waiting finds the weak pointer
        // empty and does not read answered, which ends with this round.
        w.reset();
        uitest::pump();
    }
}

}  // namespace
