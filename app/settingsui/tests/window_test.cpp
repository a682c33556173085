// A list window's answer to EnableWindow, and logical geometry at scale 1 and 2.
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTextStream>
#include <cstdlib>
#include <fstream>

#include "engine_test.h"
#include "settingsui/window_enabler.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

// Adds nothing to the base, but gives the tests the suite name by which the filter below picks
// ScaleProbe.
class WindowTest : public EngineTest {};

TEST_F(WindowTest, DisablingKeepsTheTopLevelAndRefusesToClose) {
    build({{3301, 3416, 3301}});
    // A window of its own, although `window` owns it. It must stay usable while the list is
    // disabled.
    auto* child = new QWidget(window.get(), Qt::Window);
    settingsui::ListWindowEnabler enabler(window.get(), content);
    window->show();
    enabler.setEnabled(false);
    EXPECT_FALSE(content->isEnabled());
    EXPECT_FALSE(list->GetInstance(3301)->isEnabled());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_TRUE(child->isEnabled());
    // While disabled, the window turns the close request down and stays visible; the same call
    // succeeds after setEnabled(true).
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    enabler.setEnabled(true);
    EXPECT_TRUE(list->GetInstance(3301)->isEnabled());
    EXPECT_TRUE(window->close());
}

// The child side: lays out a page with a picture and writes its frames and the
// picture's pixel ratio to the file ORB_SCALE_PROBE names.
TEST_F(WindowTest, ScaleProbe) {
    // The variable is set by the parent test alone, so an ordinary run of the suite skips this
    // one.
    const char* out = std::getenv("ORB_SCALE_PROBE");
    if (!out) GTEST_SKIP() << "run by LogicalGeometryIsTheSameAtEveryScale";
    fixture();
    fx->texts->set(10950, "picture");
    build({{3600, 3405, 10011},
           {3601, 3424, 0, 4220, {4220, 4221}},
           {0, 3400},
           {3602, 3407, 0, 10950},
           {3603, 3419, 10017, 4080},
           {0, 3400},
           {3604, 3416, 10005}});
    std::ofstream file(out);
    for (const auto& line : settingsui_test::Frames(content)) file << line << "\n";
    auto* image = static_cast<QLabel*>(list->GetInstance(3602));
    // The ratio has to be the last line, since the parent test reads it with last() and removes it
    // before comparing the frames.
    file << "ratio " << image->pixmap().devicePixelRatio() << "\n";
}

TEST_F(WindowTest, LogicalGeometryIsTheSameAtEveryScale) {
    // Qt reads the scale factor when the application starts, so each scale needs a process of its
    // own. A timeout, a failed exit or an unreadable file gives an empty list.
    auto run = [](const char* scale) -> QStringList {
        QString path = QDir::temp().filePath(QString("scale-%1.txt").arg(scale));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_SCALE_FACTOR", scale);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ORB_SCALE_PROBE", path);
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=WindowTest.ScaleProbe"});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    };
    QStringList one = run("1"), two = run("2");
    // Without this check two failed runs would compare as equal, being both empty.
    ASSERT_GT(one.size(), 3);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(one.last(), "ratio 1");
    EXPECT_EQ(two.last(), "ratio 2");
    one.removeLast();
    two.removeLast();
    EXPECT_EQ(one, two);
}

}  // namespace
}  // namespace settingsui_tests
