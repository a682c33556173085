// The preferences window closed while a click's work of its own still runs:
// it goes only after that work ended, which touches nothing of it once it is
// closed (also under AddressSanitizer).
#include <QAbstractButton>
#include <condition_variable>
#include <mutex>

#include "preferences_support.h"

namespace settingsui_tests {
namespace {

class Latch {
  public:
    void wait() {
        std::unique_lock lock(m_);
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool waiting() {
        std::lock_guard lock(m_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool waiting_ = false, open_ = false;
};

TEST_F(PreferencesTest, ClosingWhileAClicksWorkWaitsDeletesTheWindowAfterIt) {
    model({3323}, {{3419, 3419, 0, 4081}});
    Latch latch;
    fx->page->onAction(3635, [&latch](settingspage::ScriptedPage&, int, int) { latch.wait(); });
    open();
    dlg->button(3635)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return latch.waiting(); }));
    dlg->close();
    EXPECT_TRUE(dlg->isClosed());
    EXPECT_EQ(completions.size(), 1u);
    uitest::pump();
    ASSERT_FALSE(dlg.isNull());  // its work still runs
    latch.open();
    EXPECT_TRUE(closedAndGone());
    EXPECT_EQ(completions.size(), 1u);
}

// The same for the work of a control on the window's page (its list's click,
// here a function button whose function runs on the click's worker).
TEST_F(PreferencesTest, ClosingWhileAControlOfItsPageWorksDeletesTheWindowAfterIt) {
    model({3323}, {{3301, 3416, 3301}});
    open();
    fx->driver->hold();
    auto* button = qobject_cast<QAbstractButton*>(dlg->Items().GetInstance(3301));
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return fx->driver->held(); }));
    dlg->close();
    EXPECT_TRUE(dlg->isClosed());
    uitest::pump();
    ASSERT_FALSE(dlg.isNull());  // the control's work still runs
    fx->driver->release();
    EXPECT_TRUE(closedAndGone());
    EXPECT_EQ(completions.size(), 1u);
}

}  // namespace
}  // namespace settingsui_tests
