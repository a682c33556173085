// A page with every common control at several application font sizes and in
// the long-strings language: no visible siblings overlap, no caption is
// clipped; and building alone sends the model nothing.
#include <cstdlib>

#include "engine_test.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

// Builds one scripted page of settings rows under several pairs of font size and text length and
// checks its geometry. The rows go to the fixture, and a CUIItems list then creates their controls
// inside the content widget when UpdateUI runs. Font, metrics and texts are set before that call,
// so the controls are built with them. Only afterwards are the window and content sized and
// measured, and the page's log shows whether building wrote anything.
std::vector<Row> settingsPage() {
    return {
        {3600, 3405, 10000},
        {3601, 3424, 0, 4160, {4160, 4162, 4167, 4168, 4169}},
        {3602, 3446},
        {0, 3400},
        {3610, 3408, 10004},
        {3611, 3405, 10010},
        {3612, 3424, 0, 4162, {4160, 4162, 4170}},
        {0, 3400},
        {3613, 3405, 10011},
        {3614, 3424, 0, 4220, {4220, 4221, 4222}},
        {0, 3400},
        {3615, 3405, 10012},
        {3574, 3424, 0, 4258, {4255, 4257, 4258, 4259, 4260, 4262}},
        {0, 3400},
        {3616, 3405, 10013},
        {3617, 3424, 0, 4284, {4280, 4282, 4284, 4286}},
        {0, 3400},
        {3618, 3419, 10020, 4081},
        {0, 3400},
        {3619, 3405, 10022},
        {3620, 3432, 0, 30, {0, 60}},
        {0, 3400},
        {0, 3409},
        {3630, 3408, 10001},
        {3631, 3420, 10039, 4100},
        {3632, 3420, 10034, 4101},
        {0, 3400},
        {3633, 3420, 10035, 4101},
        {3634, 3420, 10036, 4101},
        {0, 3400},
        {3635, 3419, 10018, 4080},
        {0, 3400},
        {3636, 3405, 10032},
        {3637, 3426, 0, 10032},
        {3629, 3417, 10053},
        {0, 3400},
        {3638, 3405, 10033},
        {3639, 3427, 0, 12},
        {0, 3400},
        {0, 3409},
        {3640, 3404, 10018},
        {0, 3400},
        {3641, 3406},
        {0, 3400},
        {3642, 3416, 10005},
        {0, 3402},
        {3643, 3416, 10040},
        {0, 3400},
    };
}

// The parameter pairs a font size in points with whether the long strings are loaded.
class PageSweepTest : public EngineTest, public ::testing::WithParamInterface<std::tuple<double, bool>> {};

TEST_P(PageSweepTest, NoOverlapNoClippedCaptionNothingSent) {
    auto [points, longer] = GetParam();
    useFont(points);
    uitest::pump();  // the font change reaches the window before its controls are made
    settingsui::installMetrics(nullptr);
    fixture(settingsPage());
    fx->texts->loadEnglish(longer);
    list = std::make_unique<settingsui::CUIItems>();
    list->Init(content);
    list->SetUICID(123456);
    list->UpdateUI(true);
    // The list's size is read after UpdateUI has built the rows, and content must match it before
    // OutsideParent measures the controls against their parents.
    window->resize(list->GetWidth(), list->GetHeight());
    content->resize(window->size());
    // Comparing with an empty vector, rather than asking for emptiness, makes a failure print the
    // offending entries.
    EXPECT_EQ(settingsui_test::Overlaps(content), std::vector<std::string>{});
    EXPECT_EQ(settingsui_test::ClippedCaptions(content), std::vector<std::string>{});
    EXPECT_EQ(settingsui_test::OutsideParent(content), std::vector<std::string>{});
    EXPECT_TRUE(fx->page->log().empty());
    EXPECT_EQ(fx->page->logOf("SetUIAction"), std::vector<std::string>{});
    // Pictures are written only when the variable is set; 13 points with long strings gives
    // page-13pt-long.png.
    if (const char* dir = std::getenv("ORB_RENDER_DIR"))
        settingsui_test::RenderToPng(window.get(),
                                     QString("%1/page-%2pt%3.png").arg(dir).arg(points).arg(longer ? "-long" : ""));
}

// Not a full cross of the two values: the long strings run at 13 points only, the short ones at
// 10, 13 and 18.
INSTANTIATE_TEST_SUITE_P(Fonts, PageSweepTest,
                         ::testing::Values(std::tuple{10.0, false}, std::tuple{13.0, false}, std::tuple{18.0, false},
                                           std::tuple{13.0, true}));

}  // namespace
}  // namespace settingsui_tests
