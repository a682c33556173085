// The UI probe: a window's line names its dialog, title and controls with
// their rectangles on the screen, and an installed probe writes one line when
// a window shows (once it is laid out), one when it closes, one for each turn
// of changes the window reports or its controls' enabling, and one for each
// menu that opens.
#include "dialogs/ui_probe.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStringListModel>
#include <QToolBar>
#include <QVBoxLayout>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dialog_fakes.h"
#include "orbtest/sandbox.h"
#include "settingsui/ui_item_core.h"

namespace {

QJsonObject Parse(const std::string& line) { return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object(); }

std::vector<QJsonObject> Lines(const std::string& file) {
    std::vector<QJsonObject> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(Parse(line));
    return out;
}

// A plain window with two controls and a widget that is not a control.
struct Window {
    QDialog dialog;
    QPushButton* ok = new QPushButton("OK", &dialog);
    QLabel* label = new QLabel("Scanner:", &dialog);
    QLabel* other = new QLabel("not a control", &dialog);
    Window() {
        dialog.setWindowTitle("Probe");
        dialog.resize(300, 200);
        ok->setObjectName("1");
        ok->setProperty(settingsui::kCtrlTypeProperty, 3417);
        ok->setGeometry(180, 150, 100, 30);
        ok->setEnabled(false);
        label->setObjectName("11001");
        label->setProperty(settingsui::kCtrlTypeProperty, 3403);
        label->setGeometry(10, 10, 120, 20);
    }
};

TEST(UiProbe, AWindowsLineNamesItsControlsWithTheirPlaceOnTheScreen) {
    uitest::app();
    Window w;
    w.dialog.move(40, 60);
    w.dialog.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w.dialog.isVisible(); }));
    const QPoint origin = w.dialog.mapToGlobal(QPoint(0, 0));
    const QJsonObject o = Parse(dialogs::UiProbeLine("shown", &w.dialog));
    EXPECT_EQ(o["event"].toString(), "shown");
    EXPECT_EQ(o["dialog"].toInt(), 0);  // a window without a dialog id
    EXPECT_EQ(o["title"].toString(), "Probe");
    const QJsonArray controls = o["controls"].toArray();
    ASSERT_EQ(controls.size(), 2);  // the label without an id is no control
    for (const QJsonValue& v : controls) {
        const QJsonObject c = v.toObject();
        const QJsonArray r = c["rect"].toArray();
        if (c["id"].toInt() == 1) {
            EXPECT_EQ(c["type"].toInt(), 3417);
            EXPECT_FALSE(c["enabled"].toBool());
            EXPECT_EQ(c["text"].toString(), "OK");
            EXPECT_EQ(r, (QJsonArray{origin.x() + 180, origin.y() + 150, 100, 30}));
        } else {
            EXPECT_EQ(c["id"].toInt(), 11001);
            EXPECT_TRUE(c["enabled"].toBool());
            EXPECT_EQ(c["text"].toString(), "Scanner:");
            EXPECT_EQ(r, (QJsonArray{origin.x() + 10, origin.y() + 10, 120, 20}));
        }
    }
    // A hidden control is left out.
    w.label->hide();
    EXPECT_EQ(Parse(dialogs::UiProbeLine("shown", &w.dialog))["controls"].toArray().size(), 1);
    EXPECT_FALSE(Parse(dialogs::UiProbeLine("shown", &w.dialog)).contains("texts"));
    // A window without controls (a message box) is known by its texts.
    QDialog box;
    QLabel message("The scanner is busy.", &box);
    box.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return box.isVisible(); }));
    EXPECT_EQ(Parse(dialogs::UiProbeLine("shown", &box))["texts"].toArray(), QJsonArray{"The scanner is busy."});
}

TEST(UiProbe, AnInstalledProbeWritesALineWhenAWindowShowsAndWhenItCloses) {
    uitest::app();
    const std::string file = (orbtest::sandboxRoot() / "probe.jsonl").string();
    const std::filesystem::path shots = orbtest::sandboxRoot() / "shots";
    std::filesystem::create_directories(shots);
    std::unique_ptr<QObject> probe(dialogs::InstallUiProbe(file, shots.string()));
    {
        Window w;
        w.dialog.show();
        ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 1; }));
        EXPECT_EQ(Lines(file)[0]["event"].toString(), "shown");
        EXPECT_EQ(Lines(file)[0]["controls"].toArray().size(), 2);
        EXPECT_TRUE(std::filesystem::exists(shots / "1-0.png"));
        w.dialog.close();
        ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 2; }));
        EXPECT_EQ(Lines(file)[1]["event"].toString(), "closed");
        // A child widget shown or hidden writes nothing.
        QDialog again;
        QPushButton child("x", &again);
        again.show();
        ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 3; }));
        child.hide();
        child.show();
        again.hide();
        ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 4; }));
        uitest::pump();
        EXPECT_EQ(Lines(file).size(), 4u);
    }
}

TEST(UiProbe, ChangesAWindowReportsAndItsMenusAreLinesOfTheirOwn) {
    uitest::app();
    const std::string file = (orbtest::sandboxRoot() / "probe.jsonl").string();
    std::unique_ptr<QObject> probe(dialogs::InstallUiProbe(file, ""));
    Window w;
    auto* bar = new QMenuBar(&w.dialog);
    QMenu* menu = bar->addMenu("Orbellina");
    menu->addAction("About Orbellina")->setData(1000);
    menu->addSeparator();
    QAction* quit = menu->addAction("Quit Orbellina");
    quit->setData(1005);
    quit->setEnabled(false);
    w.dialog.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 1; }));
    const QJsonArray menus = Lines(file)[0]["menus"].toArray();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0].toObject()["title"].toString(), "Orbellina");
    EXPECT_FALSE(Lines(file)[0].contains("busy")) << "a window that does not say";

    // A reported change: one line, with whether a click's work runs; two
    // changes in one turn make one line.
    w.dialog.setProperty(dialogs::kProbeBusyProperty, true);
    w.dialog.setProperty(dialogs::kProbeStateProperty, 1);
    w.dialog.setProperty(dialogs::kProbeStateProperty, 2);
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 2; }));
    uitest::pump();
    ASSERT_EQ(Lines(file).size(), 2u);
    EXPECT_EQ(Lines(file)[1]["event"].toString(), "updated");
    EXPECT_TRUE(Lines(file)[1]["busy"].toBool());
    // A control enabled: its window's line follows, with the control enabled.
    w.ok->setEnabled(true);
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 3; }));
    bool enabled = false;
    for (const QJsonValue& c : Lines(file)[2]["controls"].toArray())
        if (c.toObject()["id"].toInt() == 1) enabled = c.toObject()["enabled"].toBool();
    EXPECT_TRUE(enabled);

    // An open menu: its items by tag, separators left out.
    menu->popup(QPoint(50, 50));
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 4; }));
    const QJsonObject opened = Lines(file)[3];
    EXPECT_EQ(opened["class"].toString(), "QMenu");
    const QJsonArray items = opened["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject()["tag"].toInt(), 1000);
    EXPECT_TRUE(items[0].toObject()["enabled"].toBool());
    EXPECT_EQ(items[1].toObject()["tag"].toInt(), 1005);
    EXPECT_FALSE(items[1].toObject()["enabled"].toBool());
    EXPECT_EQ(items[1].toObject()["rect"].toArray().size(), 4);
    menu->hide();
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 5; }));
    EXPECT_EQ(Lines(file)[4]["event"].toString(), "closed");
}

// A window of no control ids (the scanner's own window) is worked through the
// buttons and labels it names: they are in its line, and a named button
// enabled again (the scan ended) writes a line with the status it shows then.
TEST(UiProbe, AWindowWithoutControlsShowsItsNamedButtonsAndLabels) {
    uitest::app();
    const std::string file = (orbtest::sandboxRoot() / "probe.jsonl").string();
    std::unique_ptr<QObject> probe(dialogs::InstallUiProbe(file, ""));
    QDialog panel;
    panel.resize(300, 200);
    QLabel status("Scanning…", &panel);
    status.setObjectName("status");
    QPushButton scan("Scan", &panel);
    scan.setObjectName("scan");
    scan.setGeometry(180, 150, 100, 30);
    scan.setEnabled(false);
    QPushButton unnamed("x", &panel);
    unnamed.move(0, 150);
    panel.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 1; }));
    const QJsonObject named = Lines(file)[0]["named"].toObject();
    EXPECT_EQ(named.keys(), (QStringList{"scan", "status"}));
    EXPECT_FALSE(named["scan"].toObject()["enabled"].toBool());
    const QPoint origin = panel.mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(named["scan"].toObject()["rect"].toArray(), (QJsonArray{origin.x() + 180, origin.y() + 150, 100, 30}));

    status.setText("Scanned.");
    scan.setEnabled(true);
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 2; }));
    const QJsonObject after = Lines(file)[1]["named"].toObject();
    EXPECT_EQ(Lines(file)[1]["event"].toString(), "updated");
    EXPECT_TRUE(after["scan"].toObject()["enabled"].toBool());
    EXPECT_EQ(after["status"].toObject()["text"].toString(), "Scanned.");
    // An unnamed button changing writes nothing.
    unnamed.setEnabled(false);
    uitest::pump();
    EXPECT_EQ(Lines(file).size(), 2u);
}

// The preferences are worked through their toolbar's tabs and the rows of
// their function list, and a new function page comes with a new title: the
// tools and rows are in the line with their places, and a new title writes
// an "updated" line.
TEST(UiProbe, ToolbarButtonsListRowsAndANewTitleAreInTheLines) {
    uitest::app();
    const std::string file = (orbtest::sandboxRoot() / "probe.jsonl").string();
    std::unique_ptr<QObject> probe(dialogs::InstallUiProbe(file, ""));
    QDialog window;
    window.setWindowTitle("Preferences: Auto Scan");
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new QToolBar(&window);
    QAction* functions = bar->addAction("Functions");
    functions->setCheckable(true);
    functions->setChecked(true);
    bar->addAction("Scanner Buttons");
    layout->addWidget(bar);
    auto* list = new QListView(&window);
    list->setObjectName("8032");
    QStringListModel rows({"Scanner Button: PDF", "Scanner Button: Copy"});
    list->setModel(&rows);
    layout->addWidget(list);
    window.resize(300, 300);
    window.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 1; }));
    const QJsonObject line = Lines(file)[0];
    const QJsonArray tools = line["tools"].toArray();
    ASSERT_EQ(tools.size(), 2);
    EXPECT_EQ(tools[0].toObject()["text"].toString(), "Functions");
    EXPECT_TRUE(tools[0].toObject()["checked"].toBool());
    EXPECT_EQ(tools[1].toObject()["text"].toString(), "Scanner Buttons");
    EXPECT_FALSE(tools[1].toObject()["checked"].toBool());
    const QJsonArray r = line["controls"].toArray()[0].toObject()["rows"].toArray();
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[1].toObject()["text"].toString(), "Scanner Button: Copy");
    const QRect second = list->visualRect(rows.index(1));
    const QPoint at = list->viewport()->mapToGlobal(second.topLeft());
    EXPECT_EQ(r[1].toObject()["rect"].toArray(), (QJsonArray{at.x(), at.y(), second.width(), second.height()}));

    window.setWindowTitle("Preferences: Scanner Button: Copy");
    ASSERT_TRUE(uitest::pumpUntil([&] { return Lines(file).size() == 2; }));
    EXPECT_EQ(Lines(file)[1]["event"].toString(), "updated");
    EXPECT_EQ(Lines(file)[1]["title"].toString(), "Preferences: Scanner Button: Copy");
}

}  // namespace
