// Every page of the settings model on the production tables, for each device
// fixture of model-lint: it builds and lays out offscreen, no visible siblings
// overlap, no caption is clipped, and building alone sends the model nothing.
// The bridge here is a thin test adapter over the exported UIController_*
// functions; the application core's bridge takes its place when it lands.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "engine_test.h"
#include "model_fixture.h"
#include "quillet/quillet.h"
#include "settingsui_test/geometry_checks.h"

namespace fs = std::filesystem;

namespace settingsui_tests {
namespace {

class ModelSweepTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModelSweepTest, EveryPageBuildsCleanlyAndSendsNothing) {
    const Device& device = kDevices[GetParam()];
    YSQUC_Context_struct* h = StartModel(device);
    ASSERT_NE(h, nullptr);
    const std::string tables = foundation::Paths::resourcesFolder().string();
    auto bridge = std::make_shared<FennickBridge>(h);
    fixture();
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    fx->texts->setModelStrings([bridge](int id) { return bridge->String(id); });
    settingsui::installMetrics(nullptr);

    std::set<int> pages;
    std::vector<tagCSCommonV> rows(1024);
    const int n = CSGetCategoryInfoV(device.table, tables.c_str(), 3000, nullptr, rows.data(), 0, 1024);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) pages.insert(rows[size_t(i)].value);
    const int functions = int(UIController_GetValue(h, 0x102FFFF));
    for (int i = 0; i < functions && functions > 0; ++i) pages.insert(int(UIController_GetValue(h, 0x1020001 + uint32_t(i))));
    pages.erase(3330);  // the main store page is never shown
    int built = 0;
    for (int page : pages) {
        SCOPED_TRACE(page);
        UIController_SetValue(h, 0x10002, page);
        bridge->clear();
        list = std::make_unique<settingsui::CUIItems>();
        list->Init(content);
        list->SetUICID(123456);
        list->SetParentSize(640, 480);
        list->UpdateUI(true);
        window->resize(std::max(640, list->GetWidth()), std::max(100, list->GetHeight()));
        content->resize(window->size());
        EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
        EXPECT_EQ(settingsui_test::ClippedCaptions(content), std::vector<std::string>{});
        EXPECT_EQ(settingsui_test::OutsideParent(content), std::vector<std::string>{});
        EXPECT_EQ(bridge->calls(), std::vector<std::string>{});
        if (!list->GetItem().empty()) ++built;
        if (const char* dir = std::getenv("ORB_RENDER_DIR"))
            settingsui_test::RenderToPng(window.get(), QString("%1/model-%2-%3.png").arg(dir, device.name).arg(page));
        list.reset();
    }
    EXPECT_GT(built, 3);
    fx.reset();
    UIController_Terminate(&h);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ModelSweepTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace settingsui_tests
