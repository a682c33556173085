// At a scale factor of 2 (QT_SCALE_FACTOR=2, set for this program), the
// strip's pictures and the window's icons are drawn for the device pixels
// while the logical geometry stays as at 1.
#include <QAction>
#include <QPainter>
#include <QToolBar>

#include "list_widgets_support.h"
#include "preferences_support.h"

namespace settingsui_tests {
namespace {

TEST_F(PreferencesTest, DoubleScaleKeepsGeometryAndDrawsSharp) {
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);
    model({3301, 3309, 3323});
    open();
    const QSize content = dlg->content()->size();
    const auto f = settingsui::Kelvo_DlgPreference::framesFor(content, false);
    EXPECT_EQ(dlg->button(1)->geometry(), f.close);
    EXPECT_EQ(content.width(), std::min(900, dlg->screen()->availableGeometry().width()));
    for (QAction* a : dlg->toolBar()->actions()) {
        SCOPED_TRACE(a->data().toInt());
        const QPixmap icon = a->icon().pixmap(QSize(32, 32), 2.0);
        EXPECT_EQ(icon.devicePixelRatio(), 2.0);
        EXPECT_EQ(icon.size(), QSize(64, 64));
    }
    EXPECT_EQ(dlg->functionList()->iconOf(0).devicePixelRatio(), 2.0);

    auto source = std::make_shared<RecordingSource>(2, QSize(400, 300));
    settingsui::Kelvo_CustomListView strip;
    strip.setDataSource(source);
    strip.setHasString(true);
    strip.resize(600, 180 + 2 * strip.frameWidth());
    strip.show();
    strip.UpdateItem();
    EXPECT_EQ(strip.imageLength(), 148);
    EXPECT_EQ(strip.squareRect(1), QRect(168, 4, 148, 148));
    const QImage shot = strip.viewport()->grab().toImage();
    EXPECT_EQ(shot.devicePixelRatio(), 2.0);
    EXPECT_EQ(shot.size(), strip.viewport()->size() * 2);
}

}  // namespace
}  // namespace settingsui_tests
