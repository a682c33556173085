// Every page of the settings model on the production tables, for each device
// fixture of model-lint, through the application core's bridge as the
// application reaches it: each page builds and lays out offscreen within the
// width it is offered, no visible siblings overlap, no caption is clipped, and
// building alone sends the model nothing.
#include <stdlib.h>

#include <QComboBox>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "engine_test.h"
#include "model_fixture.h"
#include "quillet/quillet.h"
#include "settingsui/core_bridge.h"
#include "settingsui_test/geometry_checks.h"

namespace fs = std::filesystem;

namespace settingsui_tests {
namespace {

class ModelSweepTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// The width the sweep offers each page, and the list's frame around it (a gap
// and an offset on either side).
constexpr int kOffered = 640;
constexpr int kFrame = 8;

// The visible pop-ups that show no entry.
std::vector<std::string> BlankPopups(QWidget* content) {
    std::vector<std::string> blank;
    for (QComboBox* box : content->findChildren<QComboBox*>())
        if (box->isVisibleTo(content) && box->currentText().isEmpty()) blank.push_back(box->objectName().toStdString());
    return blank;
}

TEST_P(ModelSweepTest, EveryPageBuildsCleanlyAndSendsNothing) {
    const Device& device = kDevices[GetParam()];
    constexpr int kToken = core::kFirstStartToken;
    ASSERT_TRUE(StartCoreModel(device, kToken));
    const std::string tables = foundation::Paths::resourcesFolder().string();
    auto bridge = std::make_shared<RecordingBridge>(std::make_shared<settingsui::CoreSettingsBridge>());
    fixture();
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    fx->texts->setModelStrings([](int id) { return core::m_UIControll.GetString(kToken, id); });
    settingsui::installMetrics(nullptr);

    std::set<int> pages;
    std::vector<tagCSCommonV> rows(1024);
    const int n = CSGetCategoryInfoV(device.table, tables.c_str(), 3000, nullptr, rows.data(), 0, 1024);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) pages.insert(rows[size_t(i)].value);
    const int functions = bridge->GetValue(kToken, 0x102FFFF);
    for (int i = 0; i < functions && functions > 0; ++i) pages.insert(bridge->GetValue(kToken, 0x1020001 + i));
    pages.erase(3330);  // the main store page is never shown
    int built = 0;
    for (int page : pages) {
        SCOPED_TRACE(page);
        core::m_UIControll.SetValue(kToken, 0x10002, page);
        bridge->clear();
        list = std::make_unique<settingsui::CUIItems>();
        list->Init(content);
        list->SetUICID(kToken);
        list->SetParentSize(kOffered, 480);
        list->UpdateUI(true);
        // Rows a user reads at a glance: no page grows past the width offered.
        EXPECT_LE(list->GetWidth(), kOffered + kFrame);
        window->resize(std::max(kOffered, list->GetWidth()), std::max(100, list->GetHeight()));
        content->resize(window->size());
        EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
        EXPECT_EQ(settingsui_test::ClippedCaptions(content), std::vector<std::string>{});
        EXPECT_EQ(settingsui_test::OutsideParent(content), std::vector<std::string>{});
        EXPECT_EQ(BlankPopups(content), std::vector<std::string>{});
        EXPECT_EQ(bridge->calls(), std::vector<std::string>{});
        if (!list->GetItem().empty()) ++built;
        if (const char* dir = std::getenv("ORB_RENDER_DIR"))
            settingsui_test::RenderToPng(window.get(), QString("%1/model-%2-%3.png").arg(dir, device.name).arg(page));
        list.reset();
    }
    EXPECT_GT(built, 3);
    EXPECT_EQ(core::m_UIControll.Terminate(kToken), 1u);
    fx.reset();
    core::m_UIControll.ResetForTesting();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ModelSweepTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace settingsui_tests
