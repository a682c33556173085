/*
 * Checks the layout arithmetic with tables of hand-computed cases, without a printer or a Qt
 * application. The first test covers fitting and turning, the second runs options through to the
 * drawn size, the page and the turn, then checks the conversion to points. Sizes are compared with
 * a small tolerance because they come from divisions.
 */
#include "print/layout.h"

#include <gtest/gtest.h>

using print::SizeF;

namespace {

TEST(PrintLayout, CalcFitPaper) {
    struct Case {
        SizeF image, target;
        bool mayTurn;
        SizeF size;
        bool turned;
    } cases[] = {
        {{800, 400}, {595, 842}, true, {421, 842}, true},      // landscape on portrait: turned
        {{800, 400}, {595, 842}, false, {595, 297.5}, false},  // not allowed to turn
        {{400, 800}, {595, 842}, true, {421, 842}, false},     // same orientation
        {{100, 100}, {200, 400}, true, {200, 200}, false},     // square image: never turned
        {{300, 200}, {600, 300}, true, {450, 300}, false},
        {{0, 100}, {600, 300}, true, {0, 0}, false},  // empty image
    };
    // A row that may turn and shares the target's orientation stays upright: 300 x 200 on 600 x
    // 300 takes min(2, 1.5), giving 450 x 300.
    for (const Case& c : cases) {
        const auto r = print::CalcFitPaper(c.image, c.target, c.mayTurn);
        EXPECT_NEAR(r.size.width, c.size.width, 1e-9) << c.image.width << "x" << c.image.height;
        EXPECT_NEAR(r.size.height, c.size.height, 1e-9) << c.image.width << "x" << c.image.height;
        EXPECT_EQ(r.turned, c.turned);
    }
}

TEST(PrintLayout, OptionsFactorAndClamp) {
    const SizeF a4{595, 842};
    const SizeF img{400, 200};
    // Options are written as numbers, so a changed constant shows up here as a failure.
    struct Case {
        int option, scale;
        double factor;
        SizeF drawn, page;
        bool turned;
    } cases[] = {
        {4500, 0, 1, {100, 50}, {100, 50}, false},
        {4501,
         0,
         1,
         {static_cast<double>(0.47f) * 400, static_cast<double>(0.47f) * 200},
         {static_cast<double>(0.47f) * 400, static_cast<double>(0.47f) * 200},
         false},
        {4504, 0, 1, {400, 200}, {400, 200}, false},
        {4507, 0, 1, {800, 400}, {595, 400}, false},  // clamped to the paper
        {4510, 150, 1, {600, 300}, {595, 300}, false},
        {4504, 0, 0.5, {200, 100}, {200, 100}, false},  // the factor halves the drawn size once
        {4507, 0, 0.5, {400, 200}, {400, 200}, false},
        {4509, 0, 1, {595, 297.5}, {595, 297.5}, false},
        {4512, 0, 1, {421, 842}, {421, 842}, true},
        {4511, 0, 1, {180, 360}, {180, 360}, true},
        {4512, 0, 0.5, {210.5, 421}, {210.5, 421}, true},
        {9999, 0, 1, {10, 20}, {10, 20}, false},       // unknown: the given rectangle
        {4504, 0, -3, {400, 200}, {400, 200}, false},  // a nonsense factor counts as 1
    };
    for (const Case& c : cases) {
        // The given rectangle, 10 x 20, differs from the image and the paper, so a row expecting
        // it proves that the fallback was taken.
        const auto l = print::LayoutPage(c.option, c.scale, img, a4, c.factor, {10, 20});
        // The option and factor are printed because several rows share an option.
        EXPECT_NEAR(l.drawn.width, c.drawn.width, 1e-6) << c.option << " " << c.factor;
        EXPECT_NEAR(l.drawn.height, c.drawn.height, 1e-6) << c.option << " " << c.factor;
        EXPECT_NEAR(l.page.width, c.page.width, 1e-6) << c.option << " " << c.factor;
        EXPECT_NEAR(l.page.height, c.page.height, 1e-6) << c.option << " " << c.factor;
        EXPECT_EQ(l.turned, c.turned) << c.option;
    }
    // 300 pixels at 300 dpi are one inch, 72 points; a resolution of 0 counts as 72 dpi, so pixels
    // equal points.
    EXPECT_DOUBLE_EQ(print::PixelsToPoints(300, 300), 72);
    EXPECT_DOUBLE_EQ(print::PixelsToPoints(300, 0), 300);
}

}  // namespace
