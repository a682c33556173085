// The built-in layouts as the window shows them: offsets, the closing
// buttons' order, place and width, the list dialogs' check box, the size
// fields' limits, values and unit, the scale field's limits, and the
// progress window's next-page rows.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "dialog_fakes.h"
#include "paper_size.h"

namespace {

using settingspage::Row;

class LayoutWindowTest : public dialogtest::DialogTest {
  protected:
    // The window of `dialogId` shown modeless over a page of its own rows.
    void show(int dialogId, std::vector<Row> rows = {Row(3600, 3424, 0, 5, {5, 6})}) {
        install(std::move(rows));
        w = make(dialogId);
        ASSERT_EQ(w->DoModal(nullptr, core::kShowModeless), core::kAnswerShown);
        uitest::pump();
    }
    QWidget* control(int ctrlId) { return w->Items().GetInstance(ctrlId); }
    std::string caption(int ctrlId) {
        auto* l = qobject_cast<QLabel*>(control(ctrlId));
        return l ? l->text().toStdString() : "(no label)";
    }
    // The laid-out rows of a type (separators have no control id).
    std::vector<QWidget*> ofType(int ctrlType) {
        std::vector<QWidget*> out;
        for (auto& r : w->Items().GetItem())
            if (r.CtrlType() == ctrlType && r.CtrlInstance()) out.push_back(r.CtrlInstance());
        return out;
    }
};

TEST_F(LayoutWindowTest, TheMainWindowHasNoCodedRowsAndOffsetZeroWhateverCameBefore) {
    show(3300);
    const QPoint fresh = control(3600)->pos();
    // The seven-button guide's rows, with its offset (8, 8), then the main
    // window's pass: the page's row alone, where a fresh window has it.
    w->UpdateUILayoutSFSPushScan7Button();
    w->Items().Release();
    w->Items().UpdateUI(true);
    ASSERT_NE(control(3600), nullptr);
    EXPECT_EQ(control(3600)->pos(), fresh + QPoint(8, 8));
    w->UpdateUILayout();
    ASSERT_EQ(w->Items().GetItem().size(), 1u);
    EXPECT_EQ(w->Items().GetItem()[0].CtrlID(), 3600);
    EXPECT_EQ(control(3600)->pos(), fresh);
}

TEST_F(LayoutWindowTest, ClosingButtonsSitAtTheRightEdgeInOrderAndAHundredWide) {
    struct Case {
        int dialogId;
        std::vector<int> order;  // left to right
    };
    const Case cases[] = {
        {8106, {2, 1}},       {3333, {2, 3635, 1}}, {3325, {2, 3635, 1}}, {3584, {2, 3635, 1}},
        {3574, {2, 3635, 1}}, {3773, {2, 3635, 1}}, {8101, {2, 1}},       {8130, {2, 1}},
        {8102, {2, 1}},       {8105, {2, 1}},       {8100, {1, 2}},  // About: OK before Cancel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialogId);
        show(c.dialogId, {});
        int previousRight = -1, rightmost = 0;
        std::string rightmostRow;
        for (int id : c.order) {
            QWidget* b = control(id);
            ASSERT_NE(b, nullptr) << id;
            EXPECT_EQ(b->width(), 100) << id;
            EXPECT_GT(b->x(), previousRight) << id;
            previousRight = b->geometry().right();
        }
        for (auto& r : w->Items().GetItem())
            if (QWidget* c2 = r.CtrlInstance(); c2 && !c2->isHidden() && r.CtrlType() != 3406)
                if (c2->geometry().right() > rightmost) {
                    rightmost = c2->geometry().right();
                    rightmostRow = std::to_string(r.CtrlID()) + " of type " + std::to_string(r.CtrlType());
                }
        // Nothing lies right of the last button, which ends at the content's
        // edge less the layout's margin.
        EXPECT_EQ(previousRight, rightmost) << rightmostRow;
        EXPECT_LE(w->content()->width() - 1 - previousRight, 12);
        w.reset();
        uitest::pump();
    }
}

TEST_F(LayoutWindowTest, OnlyTheSendToListHasTheFolderBoxOffBetweenItsSegmentsAndSeparator) {
    show(8101);
    EXPECT_TRUE(w->content()->findChildren<QCheckBox*>().isEmpty());
    w.reset();
    uitest::pump();
    show(8130);
    auto* box = qobject_cast<QCheckBox*>(control(9330));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    QWidget* segments = control(8011);
    ASSERT_NE(segments, nullptr);
    const std::vector<QWidget*> lines = ofType(3406);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(box->y(), segments->geometry().bottom());
    EXPECT_LE(box->geometry().bottom(), lines[0]->y());
}

TEST_F(LayoutWindowTest, SizeFieldsFollowTheFlatbedAndShowTheSettingsInTheirUnit) {
    struct Case {
        double widthCm, heightCm;
        int unit;
        int maxWidth, maxHeight;
        std::string widthHint, heightHint;
    };
    const Case cases[] = {
        {21.59, 29.7, 4661, 163200, 224503, "Units: in. Smallest: 1.00. Largest: 8.50.",
         "Units: in. Smallest: 1.00. Largest: 11.69."},
        // The largest is truncated to whole units of 1/19200 inch, then to
        // the tenth of a millimetre below.
        {30.5, 43.2, 4662, 230551, 326551, "Units: mm. Smallest: 25.4. Largest: 304.9.",
         "Units: mm. Smallest: 25.4. Largest: 431.9."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widthCm);
        {
            std::lock_guard<std::mutex> lock(settingsui::flatbedMutex());
            flatbed_width = c.widthCm;
            flatbed_height = c.heightCm;
        }
        install({});
        fx->page->setValue(0x50000, c.unit);
        fx->page->setValue(0x50003, 96000);   // 5 inches, 127 mm
        fx->page->setValue(0x50004, 115200);  // 6 inches, 152.4 mm
        w = make(3574);
        ASSERT_EQ(w->DoModal(nullptr, core::kShowModeless), core::kAnswerShown);
        const auto* width = w->Items().Find(8022);
        const auto* height = w->Items().Find(8020);
        ASSERT_NE(width, nullptr);
        ASSERT_NE(height, nullptr);
        EXPECT_EQ(width->Items(), (std::vector<int32_t>{-1, 0, 19200, c.maxWidth}));
        EXPECT_EQ(height->Items(), (std::vector<int32_t>{-1, 0, 19200, c.maxHeight}));
        const bool mm = c.unit == 4662;
        EXPECT_EQ(qobject_cast<QLineEdit*>(control(8022))->text(), mm ? "127.0" : "5.00");
        EXPECT_EQ(qobject_cast<QLineEdit*>(control(8020))->text(), mm ? "152.4" : "6.00");
        auto* unit = qobject_cast<QComboBox*>(control(8019));
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->currentText().toStdString(), fx->texts->ReadStringData(123456, mm ? 9140 : 9135));
        // The hints beside the fields name the unit and give the limits in it.
        EXPECT_EQ(caption(8031), c.widthHint);
        EXPECT_EQ(caption(8024), c.heightHint);
        w.reset();
        uitest::pump();
    }
    std::lock_guard<std::mutex> lock(settingsui::flatbedMutex());
    flatbed_width = 21.59;
    flatbed_height = 29.7;
}

TEST_F(LayoutWindowTest, TheScaleFieldTakesItsLimitsAndBringsAValueBelowToTheLowerWithAFieldError) {
    struct Case {
        const char* typed;
        int value;
        bool error;
    };
    const Case cases[] = {{"25", 25, false}, {"400", 400, false}, {"24", 25, true}, {"401", 400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        install({});
        fx->page->setValue(0x50005, 100);
        w = make(3584);
        ASSERT_EQ(w->DoModal(nullptr, core::kShowModeless), core::kAnswerShown);
        EXPECT_EQ(qobject_cast<QLineEdit*>(control(8021))->text(), "100");
        w->Items().OnKillFocus(8021, c.typed);
        EXPECT_EQ(w->Items().Find(8021)->Value(), c.value);
        EXPECT_EQ(w->Items().HasFieldError(), c.error);
        EXPECT_EQ(boxes().size(), c.error ? 1u : 0u);
        w.reset();
        uitest::pump();
    }
}

// The progress window shown for one record by a job that holds until told.
class ProgressLayoutTest : public LayoutWindowTest {
  protected:
    void TearDown() override {
        release();
        LayoutWindowTest::TearDown();
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
    }
    // Opens the progress window of a scan that reports `record` once, then
    // waits for release().
    auto showProgress(SM_ProgressInfo_struct record, int scanId = 3301) {
        {
            std::lock_guard<std::mutex> l(m);
            done = false;
        }
        install({});
        // The current scanner, as the model names it.
        fx->page->setValue(0x2000000, 0x2000001);
        fx->page->setString(0x2000001, "Vessa ZA120 USB");
        driver->job = [this, record](const core::ProgressCallback& cb) {
            cb(record);
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return done; });
            return 0u;
        };
        w = make(core::kDlgProgress);
        w->setScanID(scanId);
        return runOnWorker();
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// A scan's window says which scanner scans; the application's own runs
// (a conversion, a join, text recognition) name none.
TEST_F(ProgressLayoutTest, AScanNamesItsScanner) {
    struct Case {
        int scanId;
        bool named;
    };
    for (const Case c : {Case{3301, true}, Case{3305, true}, Case{8126, false}, Case{8127, false}}) {
        SCOPED_TRACE(c.scanId);
        SM_ProgressInfo_struct r{};
        r.scanStatusMsg = 8;
        r.scanStatusProgressInfo = 2;
        r.scanPage = 1;
        auto answer = showProgress(r, c.scanId);
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1 && w->isVisible(); }));
        uitest::pump();
        QWidget* name = control(8089);
        EXPECT_EQ(name != nullptr, c.named);
        if (name) {
            EXPECT_EQ(caption(8089), "Vessa ZA120 USB");
            EXPECT_GT(name->geometry().top(), control(8088)->geometry().top());
        }
        release();
        ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
        w.reset();
        uitest::pump();
    }
}

TEST_F(ProgressLayoutTest, StatusThirteenToSixteenShowTheNextPageRowsAndOtherStatusesTheProgressRows) {
    struct Case {
        uint32_t status;
        int nextPagePicture;  // 0: the progress rows
    };
    const Case cases[] = {{13, 822}, {14, 788}, {15, 789}, {16, 821}, {12, 0}, {17, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SM_ProgressInfo_struct r{};
        r.scanStatusMsg = c.status;
        r.scanStatusProgressInfo = 1;
        auto answer = showProgress(r);
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1; }));
        const auto* next = w->Items().Find(9620);
        if (c.nextPagePicture != 0) {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->Items(), (std::vector<int32_t>{150, 48, c.nextPagePicture}));
            EXPECT_NE(w->Items().Find(9619), nullptr);
            EXPECT_EQ(w->Items().Find(8042), nullptr);
        } else {
            EXPECT_EQ(next, nullptr);
            EXPECT_NE(w->Items().Find(8042), nullptr);  // the bar
        }
        release();
        ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
        w.reset();
        uitest::pump();
    }
}

// The progress rows as shown: the status text for each message, and the
// page number on a row of its own at the right edge, below the bar and the
// Cancel button and clear of both.
TEST_F(ProgressLayoutTest, ThePageNumberStandsAtTheRightBelowTheCancelButtonAndOverlapsNothing) {
    struct Case {
        uint32_t status, bar, cancel, page;
        const char* statusText;
    };
    const Case cases[] = {
        // The scanner's statuses: a page being scanned says so, never
        // "Recognising text…" (that is the text recognition's own status).
        {2, 1, 1, 3, "Preparing the scanner…"},
        {8, 2, 1, 2, "Scanning…"},
        {11, 2, 1, 1, "Finishing the scan…"},
        {1, 1, 0, 12, "Connecting to the scanner…"},
        // The application's own runs.
        {3, 2, 0, 1, "Recognising text…"},
        {4, 2, 0, 1, "Converting the pages…"},
        {6, 2, 0, 1, "Saving…"},
        {7, 2, 0, 1, "Making the PDF file…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SM_ProgressInfo_struct r{};
        r.scanStatusMsg = c.status;
        r.scanStatusProgressInfo = c.bar;
        r.scanStatusCancelButton = c.cancel;
        r.scanPage = c.page;
        auto answer = showProgress(r);
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1 && w->isVisible(); }));
        uitest::pump();
        EXPECT_EQ(caption(8088), c.statusText);
        auto* page = qobject_cast<QLabel*>(control(9617));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->text().toStdString(), "Page " + std::to_string(c.page));
        const QRect pageRect = page->geometry();
        // The text itself, not only its label, ends at the right margin.
        const int textRight = (page->alignment() & Qt::AlignRight)
                                  ? pageRect.right()
                                  : pageRect.left() + page->fontMetrics().horizontalAdvance(page->text());
        EXPECT_GE(textRight, w->content()->width() - 1 - 18) << pageRect.x() << "+" << pageRect.width();
        EXPECT_LE(pageRect.right(), w->content()->width() - 1);
        for (auto& r : w->Items().GetItem()) {
            QWidget* other = r.CtrlInstance();
            if (!other || other == page || other->isHidden()) continue;
            EXPECT_FALSE(pageRect.intersects(other->geometry())) << r.CtrlID();
            EXPECT_LE(other->geometry().bottom(), pageRect.top()) << r.CtrlID();
        }
        EXPECT_LE(pageRect.bottom(), w->content()->height() - 1);
        release();
        ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
        w.reset();
        uitest::pump();
    }
}

}  // namespace

namespace {

// The main window's function buttons from the keyboard: Tab moves between
// them, Space and Enter press the one that has the focus.
TEST_F(LayoutWindowTest, TheMainWindowsFunctionButtonsAreReachedWithTabAndPressedWithSpaceOrEnter) {
    show(3300, {Row(3301, 3416, 3301), Row(3302, 3416, 3302), Row(0, 3400), Row(3303, 3416, 3303), Row(0, 3400)});
    w->activateWindow();
    QApplication::setActiveWindow(w.get());
    struct Case {
        Qt::Key key;
        int pressed;
    };
    const Case cases[] = {{Qt::Key_Space, 3302}, {Qt::Key_Return, 3303}, {Qt::Key_Enter, 3302}};
    int presses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressed);
        control(3301)->setFocus(Qt::TabFocusReason);
        uitest::pump();
        for (int id = 3302; id <= c.pressed; ++id) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            uitest::pump();
        }
        ASSERT_EQ(QApplication::focusWidget(), control(c.pressed));
        QTest::keyClick(control(c.pressed), c.key);
        ASSERT_TRUE(uitest::pumpUntil([&] { return int(fx->log->linesOf("ExecFunction").size()) > presses; }));
        ASSERT_TRUE(uitest::pumpUntil([&] { return !w->modalState()->clicked.load(); }));
        ++presses;
        EXPECT_EQ(fx->log->linesOf("ExecFunction").back(), "ExecFunction " + std::to_string(c.pressed) + " 123456");
    }
}

}  // namespace
