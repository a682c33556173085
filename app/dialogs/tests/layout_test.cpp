// The window's built-in layouts: the dialog id picks the rows, a layout sent
// from a worker has queued its rows on return, and the seven-button guide's
// text is stretched down to its separator.
#include <QWidget>
#include <future>

#include "dialog_fakes.h"

namespace {

using settingspage::Row;

class LayoutTest : public dialogtest::DialogTest {
  protected:
    int count(int ctrlId) {
        int n = 0;
        for (auto& r : w->Items().GetItem()) n += r.CtrlID() == ctrlId;
        return n;
    }
};

TEST_F(LayoutTest, TheDialogIdPicksTheRowsAfterThePagesOwn) {
    struct Case {
        int dialogId;
        std::vector<int> shown, absent;
    };
    const Case cases[] = {
        {8106, {3600, 2, 1}, {3635}},  // a settings page: Cancel and OK below it
        {3327, {3600, 2, 1}, {3635}},
        {3325, {3600, 2, 3635, 1}, {}},  // an option sub-dialog adds Defaults
        {3300, {3600}, {1, 2}},          // the main window: the page alone
        {8117, {3600, 9612, 9613, 9614, 1}, {2}},
        {8123, {3600, 9619, 9620}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialogId);
        install({Row(3600, 3424, 0, 5, {5, 6})});
        w = make(c.dialogId);
        w->UpdateUILayout();
        for (int id : c.shown) EXPECT_EQ(count(id), 1) << id;
        for (int id : c.absent) EXPECT_EQ(count(id), 0) << id;
        // The page's rows come first.
        ASSERT_FALSE(w->Items().GetItem().empty());
        EXPECT_EQ(w->Items().GetItem().front().CtrlID(), 3600);
        w.reset();
        uitest::pump();
    }
}

TEST_F(LayoutTest, ALayoutSentFromAWorkerIsQueuedOnReturnAndOnceWhenSentTwice) {
    install({});
    w = make(3325);
    dialogs::Kelvo_DlgMain* raw = w.get();
    auto sent = std::async(std::launch::async, [raw] {
        raw->UpdateUILayoutMisc();
        raw->UpdateUILayoutMisc();
    });
    ASSERT_TRUE(uitest::pumpUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    sent.get();
    w->Items().Release();
    w->Items().UpdateUI(true);
    for (int id : {1, 2, 3635}) EXPECT_EQ(count(id), 1) << id;
}

TEST_F(LayoutTest, TheSevenButtonGuideTextEndsAGapAboveItsSeparator) {
    install({});
    w = make(8118);
    w->DoModal(nullptr, core::kShowModeless);
    QWidget* text = w->Items().GetInstance(9615);
    QWidget* separator = w->Items().GetInstance(9616);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(separator, nullptr);
    EXPECT_EQ(text->geometry().bottom() + 1, separator->geometry().top() - 30);
    // Nothing from the separator down is overlapped.
    for (auto& r : w->Items().GetItem()) {
        QWidget* c = r.CtrlInstance();
        if (c && c != text && c->geometry().top() >= separator->geometry().top()) {
            EXPECT_FALSE(text->geometry().intersects(c->geometry())) << r.CtrlID();
        }
    }
}

}  // namespace
