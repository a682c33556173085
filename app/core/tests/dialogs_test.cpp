/*
 * Checks the core dialog calls without a real window: first with no factory, then with a recording
 * fake that answers from a script, and last the registry of open windows. The factory and the
 * registry are shared state, so the tests that rely on an empty one clear it before they look at
 * results.
 */
#include "core/dialogs.h"

#include <gtest/gtest.h>

#include "coretest/recording_hosts.h"

namespace {

TEST(Dialogs, NoFactoryMeansCancel) {
    core::SetDlgMainFactory(nullptr);
    EXPECT_EQ(core::MakeDlgMain(), nullptr);
    EXPECT_EQ(core::RunDialog(nullptr, 8115, 9153, 0, core::kShowModal), core::kAnswerCancel);
}

TEST(Dialogs, RecordingFakeRecordsAndAnswers) {
    // The fake must exist before MakeDlgMain is called, since the call returns null while no
    // factory is set.
    coretest::RecordingDialogs dialogs;
    dialogs.script({core::kAnswerJobEnded});
    auto dlg = core::MakeDlgMain();
    ASSERT_TRUE(dlg);
    dlg->SetUICID(654321);
    dlg->setCtrlID(core::kDlgProgress);
    dlg->setWindowTitle(9153);
    dlg->setScanID(8126);
    dlg->setMessageID(11);
    int completed = 0;
    dlg->setFunction([&](int answer) { completed = answer; });
    EXPECT_EQ(dlg->DoModal(nullptr, core::kShowModal), core::kAnswerJobEnded);
    EXPECT_EQ(completed, core::kAnswerJobEnded);
    ASSERT_EQ(dialogs.records().size(), 1u);
    const auto r = dialogs.records()[0];
    EXPECT_EQ(r.context, 654321);
    EXPECT_EQ(r.dialogId, 8114);
    EXPECT_EQ(r.scanId, 8126);
    EXPECT_EQ(r.messageId, 11);
}

TEST(Dialogs, RegistryOfOpenWindows) {
    auto& reg = core::WindowRegistry::shared();
    reg.clear();
    EXPECT_TRUE(reg.empty());
    bool enabled = true;
    bool mayClose = true;
    // An invented address that serves as the key by which EnableWindow finds this entry's
    // callback.
    auto* window = reinterpret_cast<ui::Window*>(0x1000);
    const int main =
        reg.add({core::WindowKind::MainDialog, 3300, window, [&](bool e) { enabled = e; }, [&] { return mayClose; }});
    const int prefs = reg.add({core::WindowKind::Preferences, 0, nullptr, nullptr, nullptr});
    EXPECT_TRUE(reg.hasDialog(3300));
    EXPECT_FALSE(reg.hasDialog(8114));
    core::EnableWindow(window, false);
    EXPECT_FALSE(enabled);
    core::EnableWindow(window, true);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(reg.setEnabled(reinterpret_cast<ui::Window*>(0x2000), false));
    EXPECT_TRUE(reg.allMayClose());
    mayClose = false;
    EXPECT_FALSE(reg.allMayClose());
    reg.remove(main);
    // The preferences entry is now alone, and its null close callback counts as consent.
    EXPECT_TRUE(reg.allMayClose());
    reg.remove(prefs);
    EXPECT_TRUE(reg.empty());
}

}  // namespace
