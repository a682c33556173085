// The preferences window on the settings model's production tables, for each
// device fixture: every tab and every row is visited, each page lays out
// without overlaps or clipped captions inside the page area, and closing
// gives the model back its earlier page. With ORB_RENDER_DIR set, each page
// is also written there as a PNG.
#include <QAction>
#include <QScrollArea>
#include <QToolBar>

#include <cstdlib>

#include "engine_test.h"
#include "model_fixture.h"
#include "settingsui/icon_table.h"
#include "settingsui/preferences_window.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

class PreferencesSweepTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(PreferencesSweepTest, EveryTabAndRowShowsACleanPage) {
    const Device& device = kDevices[GetParam()];
    YSQUC_Context_struct* h = StartModel(device);
    ASSERT_NE(h, nullptr);
    auto bridge = std::make_shared<FennickBridge>(h);
    fixture();
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    fx->texts->setModelStrings([bridge](int id) { return bridge->String(id); });
    settingsui::installMetrics(nullptr);
    UIController_SetValue(h, 0x10002, 3330);

    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(123456);
    dlg->setCtrlID(3324);
    int completions = 0;
    dlg->setFunction([&](void*, QWidget*) { ++completions; });
    ASSERT_EQ(dlg->DoModal(window.get(), 2), 3);
    const QList<QAction*> tabs = dlg->toolBar()->actions();
    ASSERT_FALSE(tabs.empty());
    int pages = 0;
    for (QAction* tab : tabs) {
        tab->trigger();
        const int rows = dlg->functionList()->ItemsCount();
        EXPECT_GT(rows, 0) << tab->data().toInt();
        for (int r = 0; r < rows; ++r) {
            const std::string name = dlg->functionList()->itemText(r);
            SCOPED_TRACE(name);
            dlg->functionList()->setSelected(r);
            uitest::pump();
            EXPECT_EQ(dlg->currentRow(), r);
            EXPECT_EQ(int(UIController_GetValue(h, 0x10002)), dlg->rowEntries()[size_t(r)].nFunctionId);
            QWidget* page = dlg->pageView();
            EXPECT_EQ(settingsui_test::Overlaps(page), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::ClippedCaptions(page), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::OutsideParent(page), std::vector<std::string>{});
            // The page keeps to the page area's width, and the window's own
            // controls (the buttons below) stay inside it.
            EXPECT_LE(page->width(), dlg->pageArea()->viewport()->width());
            EXPECT_EQ(settingsui_test::OutsideParent(dlg->content()), std::vector<std::string>{});
            EXPECT_LE(dlg->toolBar()->height() + dlg->content()->height(), dlg->height());
            ++pages;
            if (const char* dir = std::getenv("ORB_RENDER_DIR"))
                settingsui_test::RenderToPng(dlg.data(), QString("%1/preferences-%2-%3.png")
                                                             .arg(dir, device.name)
                                                             .arg(dlg->rowEntries()[size_t(r)].nFunctionId));
        }
    }
    EXPECT_GT(pages, 1);
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg.isNull(); }, 20000));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(int(UIController_GetValue(h, 0x10002)), 3330);
    fx.reset();
    UIController_Terminate(&h);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PreferencesSweepTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace settingsui_tests
