// The consumer's contract of the settings bridge, checked on the scripted page
// (the real bridge runs the same check when it binds), and what the engine
// does with a page that breaks it.
#include "engine_test.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

TEST(BridgeContract, TheScriptedPageKeepsIt) {
    settingspage::ScriptedPage page(
        {{3600, 3403, 10010}, {3601, 3424, 0, 4220, {4220, 4221}}, {0, 3400}, {3602, 3419, 0, 4080, {}, 4021, 4001}});
    EXPECT_EQ(settingsui_test::PageDescriptionProblems(page, 123456), std::vector<std::string>{});
    EXPECT_EQ(page.GetValue(123456, settingsui::OptionItemId(1, 2)), 4221);
    EXPECT_EQ(page.GetValue(123456, settingsui::OptionItemId(2, 2)), 0);
    page.SetValue(123456, 0x10002, 3327);
    EXPECT_EQ(page.GetValue(123456, 0x10002), 3327);
}

TEST(BridgeContract, BrokenPagesAreNamed) {
    settingspage::ScriptedPage page({{3600, 99, 0, 0, {}, 7, 8}});
    auto problems = settingsui_test::PageDescriptionProblems(page, 123456);
    EXPECT_EQ(problems,
              (std::vector<std::string>{"control 1: type 99", "control 1: enable 7", "control 1: visibility 8"}));
}

class BrokenPageTest : public EngineTest {};

TEST_F(BrokenPageTest, UnknownTypesAndValuesMakeNoControlAndNoCrash) {
    build({{3600, 99},
           {3601, 3424, 0, -5, {-1, 0, 7}},
           {3602, 3420, 0, 4100, {0, 3602}},
           {0, 3409},
           {0, 3409},
           {3603, 3408},
           {3604, 3419, 0, 4080, {}, 4021, 4001}});
    EXPECT_EQ(list->GetInstance(3600), nullptr);
    EXPECT_NE(list->GetInstance(3601), nullptr);
    EXPECT_TRUE(list->GetInstance(3604)->isHidden());
    list->UpdateUI(false);
    EXPECT_EQ(list->OnClicked(3600), 0);
    EXPECT_EQ(list->OnClicked(4444), 1);
    EXPECT_EQ(list->OnSelendOK(3604, 1), 0);
    EXPECT_EQ(list->OnKillFocus(3604, "x"), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace settingsui_tests
