// The custom list controls as the control engine places them: made by
// their makers for the list types, tagged, and enabled by their own flags.
#include "settingsui/custom_controls.h"

#include "engine_test.h"
#include "settingsui/checkbox_list.h"
#include "settingsui/icon_table.h"
#include "settingsui/thumbnail_strip.h"

namespace settingsui_tests {
namespace {

class CustomControlsTest : public EngineTest {};

TEST_F(CustomControlsTest, TheEngineMakesTheListsAndKeepsThemUsableWhenDisabled) {
    fixture();
    auto s = settingsui::services();
    s.makers = std::make_shared<settingsui::CustomControlMakers>();
    settingsui::installServices(s);
    struct Case {
        int id, type, enable;
    };
    const Case cases[] = {{8040, 3433, 4021}, {8032, 3434, 4021}, {8050, 3499, 4021}, {8051, 3499, 4020}};
    std::vector<Row> rows;
    for (const auto& c : cases) rows.push_back(Row(c.id, c.type, 0, 0, {}, c.enable));
    build(rows);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* w = list->GetInstance(c.id);
        ASSERT_NE(w, nullptr);
        // Disabled here means no focus (strip) or no boxes (list): the
        // widget itself still takes clicks and scrolls.
        EXPECT_TRUE(w->isEnabled());
        if (auto* strip = qobject_cast<settingsui::Kelvo_CustomListView*>(w)) {
            EXPECT_EQ(strip->tag(), c.id);
            EXPECT_EQ(strip->enabled(), c.enable == 4020);
            EXPECT_EQ(strip->focusPolicy(), c.enable == 4020 ? Qt::StrongFocus : Qt::NoFocus);
        } else if (auto* table = qobject_cast<settingsui::Kelvo_CustomTableView*>(w)) {
            EXPECT_EQ(table->tag(), c.id);
        } else if (auto* boxes = qobject_cast<settingsui::Kelvo_CustomTreeView*>(w)) {
            EXPECT_EQ(boxes->tag(), c.id);
            EXPECT_EQ(boxes->enabled(), c.enable == 4020);
        } else {
            ADD_FAILURE() << "not a custom list";
        }
    }
}

}  // namespace
}  // namespace settingsui_tests
