// Work that ends after its row, list or window is gone: the model's calls
// still run, no widget is touched, nothing crashes (also under
// AddressSanitizer, which runs this program: its label is not ui).
#include <QAbstractButton>

#include "engine_test.h"

namespace settingsui_tests {
namespace {

int g_hooks = 0;
void countHook(settingsui::CUIItems* list, settingsui::CUIItemCore*) {
    if (list) ++g_hooks;
}

class LifetimeTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_hooks = 0;
        build({{3574, 3424, 0, 4258, {4258, 4262}}, {3301, 3416, 3301}});
        fx->page->setValue(0x50003, 300000);
    }
    void openSheet() {
        auto& r = item(3574);
        r.SetPostProcess(list.get(), &countHook);
        ASSERT_EQ(r.OnAction(3574, 4262, window.get()), 3);
    }
};

TEST_F(LifetimeTest, ACompletionAfterARebuildFindsTheNewRow) {
    openSheet();
    list->UpdateUI(true);
    fx->page->clearLog();
    ASSERT_TRUE(fx->dialogs->finishLast(2, 0));
    EXPECT_EQ(fx->page->value(0x50003), 300000);
    EXPECT_EQ(fx->page->logOf("SetUIAction").size(), 1u);
    EXPECT_EQ(g_hooks, 1);
}

TEST_F(LifetimeTest, ACompletionAfterTheWindowClosedRunsOnlyTheModelsCalls) {
    openSheet();
    window.reset();  // the list's parent and its widgets go with the window
    fx->page->clearLog();
    ASSERT_TRUE(fx->dialogs->finishLast(1, 4262));
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 1 3574 4262"}));
    EXPECT_EQ(g_hooks, 0);
    list.reset();
}

TEST_F(LifetimeTest, ACompletionAfterTheListIsGone) {
    openSheet();
    list.reset();
    window.reset();
    ASSERT_TRUE(fx->dialogs->finishLast(2, 0));
    EXPECT_EQ(fx->page->value(0x50003), 300000);
    EXPECT_EQ(g_hooks, 0);
}

TEST_F(LifetimeTest, AClickInFlightWhenTheWindowCloses) {
    fx->driver->hold();
    list->PostClick(3301);
    ASSERT_TRUE(uitest::pumpUntil([&] { return fx->driver->held(); }, 10000));
    list.reset();
    window.reset();
    fx->driver->release();
    // The worker's hops find no list; the model still hears the click.
    EXPECT_TRUE(uitest::pumpUntil([&] { return !fx->page->logOf("SetUIAction").empty(); }, 10000));
    uitest::pump();
}

TEST_F(LifetimeTest, AFunctionsRegisteredItemOutlivesItsList) {
    fx->driver->result = 3;
    auto& r = item(3301);
    r.SetPostProcess(list.get(), &countHook);
    ASSERT_EQ(r.OnAction(3306, 0, window.get()), 3);
    ASSERT_NE(fx->driver->callbackItem, nullptr);
    list.reset();
    window.reset();
    fx->driver->callbackItem->InvoleCallbackFunction();
    EXPECT_EQ(g_hooks, 0);
}

// The warning box of a check box is modal: the list rebuilt meanwhile (a
// refresh of the window) leaves the answer to the new row, not the old one.
TEST_F(LifetimeTest, AWarningAnsweredAfterARebuildActsOnTheNewRow) {
    struct Case {
        int answer;
        int reported;
    };
    for (const Case c : {Case{1, 4080}, Case{2, 4081}}) {
        SCOPED_TRACE(c.answer);
        build({{3611, 3419, 10017, 4081}, {3301, 3416, 3301}});
        fx->messages->answer = c.answer;
        fx->messages->whileShown = [this] { list->UpdateUI(true); };
        static_cast<QAbstractButton*>(list->GetInstance(3611))->setChecked(true);
        fx->page->clearLog();
        EXPECT_EQ(list->OnClicked(3611), 0);
        fx->messages->whileShown = nullptr;
        EXPECT_EQ(fx->page->logOf("SetUIAction"),
                  (std::vector<std::string>{"SetUIAction 0 3611 " + std::to_string(c.reported)}));
        EXPECT_EQ(static_cast<QAbstractButton*>(list->GetInstance(3611))->isChecked(), c.reported == 4080);
    }
}

}  // namespace
}  // namespace settingsui_tests
