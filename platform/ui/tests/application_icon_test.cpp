// The windows' icon: the icon theme's application icon where the theme has
// it, else the SVG beside the program (the build tree's share/icons here).
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>

#include "foundation/paths.h"
#include "orbtest/sandbox.h"
#include "ui/qt/qt_application.h"
#include "uitest/qt_app.h"

namespace {

TEST(ApplicationIcon, IsTheThemeIconElseTheSvgBesideTheProgram) {
    uitest::app();
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    namespace fs = std::filesystem;
    const fs::path svg =
        foundation::Paths::installPrefix() / "share/icons/hicolor/scalable/apps/com.vessa.Orbellina.svg";
    ASSERT_TRUE(fs::exists(svg));
    // A hicolor theme as the desktop installs it, holding the icon.
    const fs::path icons = orbtest::sandboxRoot() / "icons";
    fs::create_directories(icons / "hicolor/scalable/apps");
    fs::copy_file(svg, icons / "hicolor/scalable/apps/com.vessa.Orbellina.svg");
    std::ofstream(icons / "hicolor/index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
           "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Applications\n";
    struct Case {
        QStringList searchPaths;
        bool fromTheme;
    };
    const Case cases[] = {
        {{}, false},                                       // no theme holds it: the file beside the program
        {{QString::fromStdString(icons.string())}, true},  // the theme's icon
    };
    for (const Case& c : cases) {
        QIcon::setThemeSearchPaths(c.searchPaths);
        QIcon::setThemeName("hicolor");
        const QIcon icon = ui::qt::applicationIcon();
        EXPECT_EQ(icon.name() == "com.vessa.Orbellina", c.fromTheme) << icon.name().toStdString();
        ASSERT_FALSE(icon.isNull());
        EXPECT_FALSE(icon.pixmap(32, 32).isNull());
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(theme);
}

}  // namespace
