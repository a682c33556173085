// What controls do beyond reporting: functions, sheets, alerts, device
// refresh, folder choice; each against the recording fakes.
#include "engine_test.h"

namespace settingsui_tests {
namespace {

using settingsui::CUIItemCore;
using settingsui::CUIItems;

// The hook is a plain function without context of its own, so it counts in a global that SetUp()
// resets for each test.
int g_hooks = 0;
void countHook(CUIItems*, CUIItemCore*) { ++g_hooks; }

// In these tests act() returns 1 when the action has ended and 3 when a sheet, folder choice or
// driver function is still open. After a 3 the hook has not run yet; it is left to whatever
// finishes the work.
class ActionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_hooks = 0;
    }
    // The row's action as a list runs it, with a counting hook.
    int act(int id, int value) {
        CUIItemCore& r = item(id);
        // Registered anew before each run, since a hook that has run is used up and a second act()
        // on the same row would count nothing.
        r.SetPostProcess(list.get(), &countHook);
        return r.OnAction(id, value, window.get());
    }
};

TEST_F(ActionTest, CustomPaperSizeOpensASheetAndOtherSizesDoNothing) {
    build({{3574, 3424, 0, 4258, {4258, 4262}}});
    EXPECT_EQ(act(3574, 4262), 3);
    EXPECT_EQ(g_hooks, 0);
    EXPECT_EQ(fx->log->linesOf("Open"),
              (std::vector<std::string>{"Open 3574 title 9142 value 4262 mode 0 app -1 index -1"}));
    // 4258 is an ordinary size: no sheet is needed, so the hook runs before act() returns.
    EXPECT_EQ(act(3574, 4258), 1);
    EXPECT_EQ(g_hooks, 1);
}

TEST_F(ActionTest, CustomWidthIsClampedToTheFlatbedAndRestoredOnCancel) {
    build({{3574, 3424, 0, 4258, {4258, 4262}}});
    fx->page->setValue(0x50003, 300000);
    fx->page->setValue(0x50004, 100000);
    fx->page->setValue(0x50000, 4662);
    ASSERT_EQ(act(3574, 4262), 3);
    // 300000 exceeds the limit and is cut to 163200, while the 100000 beside it is below its limit
    // and stays.
    EXPECT_EQ(fx->page->value(0x50003), 163200);
    EXPECT_EQ(fx->page->value(0x50004), 100000);
    // From here the page log holds only what finishing the sheet writes.
    fx->page->clearLog();
    // A first argument of 2 ends the sheet as Cancel, 1 as OK. Cancel puts 300000 back and reports
    // 4258, the choice the row had before; the hook still runs, because the action is over either
    // way.
    ASSERT_TRUE(fx->dialogs->finishLast(2, 0));
    EXPECT_EQ(fx->page->value(0x50003), 300000);
    EXPECT_EQ(g_hooks, 1);
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 1 3574 4258"}));
}

TEST_F(ActionTest, CustomScaleOkReportsTheNewValue) {
    build({{3584, 3424, 0, 4500, {4500, 4510}}});
    ASSERT_EQ(act(3584, 4510), 3);
    fx->page->clearLog();
    // On OK the value the sheet was opened for, 4510, is reported instead of the old 4500.
    ASSERT_TRUE(fx->dialogs->finishLast(1, 4510));
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 1 3584 4510"}));
    EXPECT_EQ(g_hooks, 1);
}

TEST_F(ActionTest, SettingsCheckAlertsWithTheWarningsOnlyOnAChange) {
    fixture();
    fx->texts->set(7001, "One");
    fx->texts->set(7002, "Two");
    build({{3592, 3424, 0, 7001, {7001, 7002}}});
    fx->texts->set(9801, "a");
    fx->texts->set(9802, "b");
    fx->page->setWarnings({9801, 9802});
    // 7001 is already the current choice, so there is neither an alert nor a stored setting,
    // although warnings are waiting.
    EXPECT_EQ(act(3592, 7001), 1);
    EXPECT_TRUE(fx->messages->alerts.empty());
    EXPECT_TRUE(fx->log->linesOf("SetNWPushScanSettings").empty());
    EXPECT_EQ(act(3592, 7002), 1);
    ASSERT_EQ(fx->messages->alerts.size(), 1u);
    // A sentence around the list of the functions whose settings changed,
    // not the bare list.
    const std::string& alert = fx->messages->alerts[0];
    // Each warning stands on its own line, indented by one space.
    const size_t list = alert.find("\n a\n b\n");
    ASSERT_NE(list, std::string::npos) << alert;
    // More than 20 characters must come before the list, which a bare list could not satisfy.
    EXPECT_GT(list, 20u) << alert;
    EXPECT_TRUE(alert.ends_with(".|OK")) << alert;
    EXPECT_EQ(fx->log->linesOf("SetNWPushScanSettings"),
              (std::vector<std::string>{"SetNWPushScanSettings 3592 123456 0 1 0"}));
}

TEST_F(ActionTest, FunctionsRunByIdAndHooksRunOnce) {
    build({{8014, 3416, 3301}, {3301, 3416, 3301}});
    EXPECT_EQ(act(8014, 0), 1);
    // The row's id is not always the function's id: 8014 runs 8111, while 3301 in the next test
    // runs 3301.
    EXPECT_EQ(fx->log->linesOf("ExecFunction"), (std::vector<std::string>{"ExecFunction 8111 123456"}));
    EXPECT_EQ(fx->log->linesOf("SetCallbackUIItem").size(), 1u);
    EXPECT_EQ(g_hooks, 1);
    item(8014).InvoleCallbackFunction();  // a second run only restores the focus
    EXPECT_EQ(g_hooks, 1);

    // A function that ends later runs the hook itself, once, through the registered item.
    fx->driver->result = 3;
    g_hooks = 0;
    EXPECT_EQ(act(8014, 0), 3);
    EXPECT_EQ(g_hooks, 0);
    ASSERT_NE(fx->driver->callbackItem, nullptr);
    // The rebuild falls between registering the item and calling it, so the registered item has to
    // stay usable after the list has replaced its rows.
    list->UpdateUI(true);                                // the list rebuilds meanwhile
    fx->driver->callbackItem->InvoleCallbackFunction();  // the driver runs it once and forgets it
    EXPECT_EQ(g_hooks, 1);
    // The driver's call has used up the hook, so the count stays at 1.
    item(8014).InvoleCallbackFunction();
    EXPECT_EQ(g_hooks, 1);
}

TEST_F(ActionTest, UnsupportedDeviceRefreshesWithTheWindowDisabled) {
    build({{3301, 3416, 3301}});
    // Set before the run, because the error left by the function is what leads to the device
    // refresh.
    fx->driver->lastError = 0x0B0EA05;
    act(3301, 0);
    auto lines = fx->log->lines();
    // The whole log is compared, so the order counts: the device update must fall between
    // disabling and enabling the window.
    std::vector<std::string> want = {"ExecFunction 3301 123456",    "SetNotSupportScanErrorFlg 0", "EnableWindow 0",
                                     "SetNotSupportScanErrorFlg 1", "UpdateDeviceInfomation",      "EnableWindow 1"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(fx->page->logOf("Update"), (std::vector<std::string>{"Update 2"}));
}

TEST_F(ActionTest, DeviceRefreshEndsCleanlyOnEveryPath) {
    struct Case {
        bool throws;
        bool devices;
    };
    // In turn: devices found, none found, and a browser that throws.
    for (auto c : {Case{false, true}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.throws);
        g_hooks = 0;
        build({{3767, 3416, 3301}});
        fx->browser->throws = c.throws;
        fx->browser->devices = c.devices;
        fx->page->setValue(0x10002, 3323);
        // Building the row may log too; clearing afterwards makes front() the first step of the
        // refresh itself.
        fx->log->clear();
        fx->page->clearLog();
        EXPECT_EQ(act(3767, 0), 1);
        auto lines = fx->log->lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "EnableWindow 0");
        // The window must be enabled again as the last step even after an exception, or it would
        // stay unusable.
        EXPECT_EQ(lines.back(), "EnableWindow 1");
        EXPECT_EQ(fx->log->linesOf("SetUpdateDeviceFlg"),
                  (std::vector<std::string>{"SetUpdateDeviceFlg 1", "SetUpdateDeviceFlg 0"}));
        EXPECT_EQ(fx->page->value(0x10002), 3323);
        // The value ends as it began, yet one write is logged: the refresh sets 3323 again on each
        // of the three paths.
        EXPECT_EQ(fx->page->logOf("SetValue 0x10002").size(), 1u);
        bool updated = !fx->log->linesOf("UpdateDeviceInfomation").empty();
        // True for the first case only; an empty result or an exception leaves the device
        // information alone.
        EXPECT_EQ(updated, c.devices && !c.throws);
        EXPECT_EQ(g_hooks, 1);
        // The sheet may open only after act() has returned, so events are run for up to 5000 ms.
        // Otherwise a late opening could land in the next case's log.
        uitest::pumpUntil([&] { return !fx->log->linesOf("Open 8114").empty(); }, 5000);
    }
}

TEST_F(ActionTest, FolderChoiceCancelChangesNothingAndOkStores) {
    build({{3629, 3416, 3301}});
    fx->texts->set(0, "");
    fx->page->setString(0xA0009, "/tmp/start");
    EXPECT_EQ(act(3629, 0), 3);
    EXPECT_EQ(fx->log->linesOf("SelectFolder"), (std::vector<std::string>{"SelectFolder /tmp/start"}));
    // Cancel comes with a different path on purpose, to show that the path is ignored.
    fx->chooser->pending(2, "/elsewhere");
    EXPECT_EQ(fx->page->string(0xA0009), "/tmp/start");
    // Unlike the cancelled paper size sheet, a cancelled folder choice does not run the hook.
    EXPECT_EQ(g_hooks, 0);
    EXPECT_EQ(act(3629, 0), 3);
    fx->chooser->pending(1, "/home/me/Scans");
    EXPECT_EQ(fx->page->string(0xA0009), "/home/me/Scans");
    EXPECT_EQ(g_hooks, 1);
}

TEST_F(ActionTest, IdsWithoutSteps) {
    build({{8019, 3424, 0, 9135, {9135, 9140}}, {9613, 3419, 0, 4080}, {3631, 3446}, {3630, 3416}});
    EXPECT_EQ(act(8019, 9140), 1);
    EXPECT_EQ(fx->page->value(0x50000), 4662);
    act(9613, 4081);
    EXPECT_EQ(fx->page->value(0x5001A), 5061);
    act(3631, 0);
    EXPECT_EQ(fx->log->linesOf("LaunchManual"), (std::vector<std::string>{"LaunchManual 3631 123456"}));
    act(3630, 0);
    EXPECT_EQ(fx->log->linesOf("Open"),
              (std::vector<std::string>{"Open 8115 title 9153 value 0 mode 1 app -1 index -1"}));
    // Four actions, four hooks, with no sheet finished in between: the one that 3630 opens does
    // not hold back its hook, as the one of 3574 does.
    EXPECT_EQ(g_hooks, 4);
}

TEST_F(ActionTest, AddApplicationSheetReportsItsChoice) {
    fixture();
    fx->texts->set(7001, "Viewer");
    build({{3593, 3424, 0, 4054, {7001, 4054}}});
    // 4054 is an entry of the row's own list, but choosing it opens a sheet instead of becoming
    // the value.
    EXPECT_EQ(act(3593, 4054), 3);
    EXPECT_EQ(fx->log->linesOf("Open"),
              (std::vector<std::string>{"Open 8101 title 9020 value 0 mode 0 app 4 index 4054"}));
    fx->page->clearLog();
    fx->dialogs->finishLast(1, 0);
    // The sheet ends with 0, and the report carries 7001, the first entry of the row, not the 4054
    // that opened it.
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 1 3593 7001"}));
    EXPECT_EQ(g_hooks, 1);
}

}  // namespace
}  // namespace settingsui_tests
