// The icon table: file drops from the file manager (QMimeData with local-file
// URLs onto real files), its rows and icons, and the cell geometry.
#include "settingsui/icon_table.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>

#include "settingsui/images.h"
#include "uitest/qt_app.h"

using settingsui::Kelvo_CustomCell;
using settingsui::Kelvo_CustomTableView;

namespace {

// Sends drag events to a shown table and reads back its rows, icons, selection and scroll
// position. Real files in a temporary folder give the drops something to judge. A drag starts with
// an enter event; if the table offers a copy, a drop follows and its paths reach the delegate,
// which records them in order, otherwise a leave event ends it. Cell geometry and text fitting are
// static functions, tested without the table.
class RecordingDelegate : public settingsui::IconTableDelegate {
  public:
    int AddItemToListCtrl(const std::string& path, bool flag) override {
        // A false flag is written into the recorded text, so comparing the paths also checks that
        // the flag was set.
        paths.push_back(path + (flag ? "" : " (no flag)"));
        return 1;
    }
    std::vector<std::string> paths;
};

class IconTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        ASSERT_TRUE(dir.isValid());
        const std::filesystem::path root = dir.path().toStdString();
        folder = (root / "Scans").string();
        std::filesystem::create_directory(folder);
        app = (root / "viewer").string();
        std::ofstream(app) << "#!/bin/sh\n";
        // A stream creates its file without execute permission, so the script has to be given it.
        // The temporary stream has already closed the file by now.
        std::filesystem::permissions(app, std::filesystem::perms::owner_all);
        desktop = (root / "viewer.desktop").string();
        std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nExec=viewer\n";
        plain = (root / "notes.txt").string();
        std::ofstream(plain) << "text";
        table = std::make_unique<Kelvo_CustomTableView>();
        table->resize(300, 400);
        table->setDelegate(&delegate);
        table->show();
    }
    // Enters, and when offered drops, a drag of these paths; answers whether
    // the drag was offered as a copy.
    bool drag(const std::vector<std::string>& paths, bool drop = true) {
        // The events only point to this data, which is enough because sendEvent returns after they
        // have been handled.
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        data.setUrls(urls);
        // A scroll area gets its drag events through the viewport, not through the outer widget.
        QWidget* vp = table->viewport();
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &enter);
        // The drag proposes both copy and move, so being accepted isn't enough: the table must
        // also have settled on copy.
        const bool offered = enter.isAccepted() && enter.dropAction() == Qt::CopyAction;
        // Read between enter and the end of the drag, because both a drop and a leave clear the
        // highlight.
        highlightWhileOffered = table->dropHighlight();
        if (offered && drop) {
            QDropEvent dropEvent(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &dropEvent);
        } else {
            // A refused drag still has to end, or its state could carry over into the next case.
            QDragLeaveEvent leave;
            QApplication::sendEvent(vp, &leave);
        }
        return offered;
    }
    void fill(int rows) {
        // Old rows go first, so the table holds exactly the number asked for; the room check
        // depends on it.
        table->deleteAllItems();
        for (int i = 0; i < rows; ++i) table->addItem("/row" + std::to_string(i), std::nullopt);
    }

    QTemporaryDir dir;
    std::string folder, app, desktop, plain;
    // Declared before the table and so destroyed after it, since the table was handed its address.
    RecordingDelegate delegate;
    std::unique_ptr<Kelvo_CustomTableView> table;
    bool highlightWhileOffered = false;
};

TEST_F(IconTableTest, DropsAreOfferedByModeRoomAndWhatIsDragged) {
    struct Case {
        const char* what;
        int mode;
        int rows;
        std::vector<std::string> paths;
        bool offered;
    };
    // The row counts lie on both sides of the limit: a list of nine rows still takes a folder, one
    // of ten refuses it. The relative path is refused even by an empty list.
    const Case cases[] = {
        {"an application onto an application list", Kelvo_CustomTableView::kApplications, 3, {app}, true},
        {"a desktop entry onto an application list", Kelvo_CustomTableView::kApplications, 0, {desktop}, true},
        {"a folder onto an application list", Kelvo_CustomTableView::kApplications, 3, {folder}, false},
        {"a plain file onto a folder list", Kelvo_CustomTableView::kFolders, 3, {plain}, false},
        {"a folder onto a folder list", Kelvo_CustomTableView::kFolders, 9, {folder}, true},
        {"a folder onto a full list", Kelvo_CustomTableView::kFolders, 10, {folder}, false},
        {"an application onto a full list", Kelvo_CustomTableView::kApplications | 1, 10, {app}, false},
        {"a relative path", Kelvo_CustomTableView::kFolders, 0, {"Scans"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table->setSelectMode(c.mode);
        fill(c.rows);
        delegate.paths.clear();
        EXPECT_EQ(drag(c.paths), c.offered);
        EXPECT_EQ(highlightWhileOffered, c.offered);
        EXPECT_FALSE(table->dropHighlight());
        // A refused drag must leave the delegate without any path.
        EXPECT_EQ(delegate.paths, c.offered ? c.paths : std::vector<std::string>{});
    }
}

TEST_F(IconTableTest, ADragOfSeveralPathsIsOfferedWhenOnePassesAndHandsOverAll) {
    table->setSelectMode(Kelvo_CustomTableView::kApplications);
    // The application alone makes the drag acceptable, yet the plain file and the folder are
    // handed over with it, in the dragged order.
    EXPECT_TRUE(drag({plain, folder, app}));
    // The dialog validates each path itself.
    EXPECT_EQ(delegate.paths, (std::vector<std::string>{plain, folder, app}));
    delegate.paths.clear();
    EXPECT_FALSE(drag({plain, folder}));
    EXPECT_TRUE(delegate.paths.empty());
}

TEST_F(IconTableTest, CellGeometryMirrorsForRightToLeft) {
    struct Case {
        QSize icon;
        bool rtl;
        QRect iconRect, textRect;
    };
    const QRect row(0, 96, 300, 48);
    // Left to right, the text starts at 56 whatever the icon's width. Right to left, the icon ends
    // at the row's right edge and the text, 236 wide, ends 8 pixels before it: 300 - 48 = 252 and
    // 252 - 8 - 236 = 8 for the first icon, 260 and 16 for the 40-pixel one. Without an icon its
    // width counts as 0, which gives 300 - 8 - 236 = 56.
    const Case cases[] = {
        {{32, 32}, false, {0, 96, 48, 48}, {56, 97, 236, 46}},
        {{32, 32}, true, {252, 96, 48, 48}, {8, 97, 236, 46}},
        {{40, 20}, false, {0, 96, 40, 20}, {56, 97, 236, 46}},
        {{40, 20}, true, {260, 96, 40, 20}, {16, 97, 236, 46}},
        {{}, true, {}, {56, 97, 236, 46}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtl);
        const auto g = Kelvo_CustomCell::layout(row, c.icon, c.rtl);
        EXPECT_EQ(g.icon, c.iconRect);
        EXPECT_EQ(g.text, c.textRect);
    }
}

TEST_F(IconTableTest, RowsKeepTheirOwnIconsAndTheLastRowGoesCleanly) {
    table->addItem("Scanner", std::string("picture"));
    table->addItem("Names", std::nullopt);
    table->addItem(std::nullopt, std::string("arrow-next"));  // no text: no row
    table->addItem("Next", std::string("arrow-next"));
    ASSERT_EQ(table->ItemsCount(), 3);
    EXPECT_EQ(table->itemIcon(0), std::optional<std::string>("picture"));
    EXPECT_EQ(table->itemIcon(1), std::nullopt);
    // The call without a text added no row, so "Next" is row 2 and its icon must have moved up
    // with it.
    EXPECT_EQ(table->itemIcon(2), std::optional<std::string>("arrow-next"));
    if (settingsui::ImageExists("arrow-next")) {
        EXPECT_FALSE(table->iconOf(2).isNull());
    }

    // Removing the selected row selects the last one; the last row leaves none.
    table->setSelected(0);
    // Of three rows "Names" and "Next" remain, and the last, row 1, becomes selected. The next two
    // calls therefore remove "Next" and then "Names".
    table->removeItem();
    EXPECT_EQ(table->selectedRow(), 1);
    EXPECT_EQ(table->itemText(0), "Names");
    table->removeItem();
    table->removeItem();
    EXPECT_EQ(table->ItemsCount(), 0);
    EXPECT_EQ(table->selectedRow(), -1);
    table->removeItem();  // nothing selected: nothing happens
    EXPECT_EQ(table->ItemsCount(), 0);
}

// Desktop entries name their icon by a theme name or a file; a name that
// neither the application nor the theme knows falls back to a folder or a
// program icon, so no row of a user's list stands without one.
TEST_F(IconTableTest, EveryRowShowsAnIconFromItsFileTheThemeOrAFallbackByKind) {
    const std::string red = (std::filesystem::path(dir.path().toStdString()) / "red.png").string();
    QImage square(16, 16, QImage::Format_ARGB32);
    square.fill(Qt::red);
    // The picture must be on disk before the row that names it is added and its icon read.
    ASSERT_TRUE(square.save(QString::fromStdString(red)));
    table->addItem("From its file", red);
    table->addItem("Unknown to the theme", std::string("orbellina-no-such-icon"));
    table->addItem("A file that is gone", std::string("/nonexistent/viewer.png"));
    // No icon is named here, so the fallback has to recognise the folder from the row's text,
    // which is its path.
    table->addItem(folder, std::nullopt);  // a folder by its path, no name
    table->addItem("Folder by name", std::string("folder"));
    table->addItem("@None", std::nullopt);
    ASSERT_EQ(table->ItemsCount(), 6);
    // The loop stops before row 5, the one row that is meant to have no icon.
    for (int row = 0; row < 5; ++row) EXPECT_FALSE(table->iconOf(row).isNull()) << table->itemText(row);
    // The entry's own picture, not a fallback.
    const QImage own = table->iconOf(0).toImage();
    // The centre is sampled because scaling or padding could change pixels near the edges.
    EXPECT_EQ(own.pixelColor(own.width() / 2, own.height() / 2), QColor(Qt::red));
    // Programs and folders are told apart; a missing file falls back as an unknown name does.
    EXPECT_EQ(table->iconOf(1).toImage(), table->iconOf(2).toImage());
    // The pixels are compared, so two separately made icons count as equal when they look the
    // same.
    EXPECT_EQ(table->iconOf(3).toImage(), table->iconOf(4).toImage());
    EXPECT_NE(table->iconOf(1).toImage(), table->iconOf(3).toImage());
    // No hand-off at all shows no icon.
    EXPECT_TRUE(table->iconOf(5).isNull());
}

TEST_F(IconTableTest, ARowIsScrolledIntoViewAtItsOwnPlace) {
    // Room for exactly four rows inside the frame, so that ten rows have to scroll.
    table->resize(300, 4 * Kelvo_CustomTableView::kRowHeight + 2 * table->frameWidth());
    fill(10);
    // Pending layout runs first, since scrolling needs a scroll range that already covers the new
    // rows.
    uitest::pump();
    table->scrollRowToVisible(9);
    uitest::pump();
    const QRect r = table->visualRect(table->model()->index(9, 0));
    EXPECT_EQ(r.height(), Kelvo_CustomTableView::kRowHeight);
    // QRect::bottom is the last pixel inside the rectangle, hence the 1 taken off: the row ends
    // flush with the viewport.
    EXPECT_EQ(r.bottom(), table->viewport()->height() - 1);
    table->scrollRowToVisible(0);
    EXPECT_EQ(table->verticalScrollBar()->value(), 0);
}

TEST_F(IconTableTest, LongNamesKeepToTwoLinesAndSayWhenCut) {
    const QFont font = QApplication::font();
    const QSize box(120, 46);
    // Starts as true so that the short name proves the function writes false, and doesn't merely
    // leave the flag alone.
    bool elided = true;
    EXPECT_EQ(Kelvo_CustomCell::fitted("Scan", font, box, &elided), "Scan");
    EXPECT_FALSE(elided);
    const QString shown = Kelvo_CustomCell::fitted(
        "A very long function name that cannot fit into two short lines of this box", font, box, &elided);
    EXPECT_TRUE(elided);
    // One line break at most means two lines at most.
    EXPECT_LE(shown.count('\n'), 1);
    // The character is the single ellipsis sign, not three dots.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
}

}  // namespace
