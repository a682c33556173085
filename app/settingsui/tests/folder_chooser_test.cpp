// The folder chooser: the real non-native dialog on the offscreen platform.
#include "settingsui/folder_chooser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "uitest/qt_app.h"

using settingsui::Kelvo_SelectFolderObject;

namespace {

// Opens folder dialogs on small parent windows and records every callback as a code and a path.
// Comparing the whole list of answers catches a missing answer as well as a repeated one. A test
// calls SelectFolder, finds the dialog through its parent window, and ends it by accepting,
// rejecting or closing the parent. Code 1 comes with the chosen path, code 2 with an empty one.
struct Answer {
    int code;
    std::string path;
    bool operator==(const Answer&) const = default;
};

class FolderChooserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        ASSERT_TRUE(dir.isValid());
        // The temporary folder may be reached through a symbolic link, and paths are compared as
        // text below, so the links are resolved first.
        root = QDir(dir.path()).canonicalPath().toStdString();
        std::filesystem::create_directories(root + "/Scans/2026");
    }
    std::unique_ptr<QWidget> window() {
        auto w = std::make_unique<QWidget>();
        w->resize(400, 300);
        w->show();
        return w;
    }
    auto recorder(std::vector<Answer>& into) {
        // The callback holds a reference, so the vector has to live until the answer has arrived.
        return [&into](int code, const std::string& path) { into.push_back({code, path}); };
    }
    QTemporaryDir dir;
    std::string root;
    Kelvo_SelectFolderObject chooser;
};

TEST_F(FolderChooserTest, ANonNativeFoldersOnlyDialogStartsInTheNearestExistingFolder) {
    struct Case {
        std::string start;
        std::string shown;
    };
    // In the second case neither "deeper" nor "gone" exists, so the search climbs to Scans. Empty
    // and relative paths start in the home folder.
    const Case cases[] = {
        {root + "/Scans/2026", root + "/Scans/2026"},
        {root + "/Scans/gone/deeper", root + "/Scans"},
        {"", QDir::homePath().toStdString()},
        {"relative/folder", QDir::homePath().toStdString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        auto w = window();
        std::vector<Answer> answers;
        chooser.SelectFolder(w.get(), c.start, recorder(answers));
        QFileDialog* d = Kelvo_SelectFolderObject::dialogOf(w.get());
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_TRUE(d->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(d->windowModality(), Qt::WindowModal);
        EXPECT_EQ(d->directory().absolutePath().toStdString(), c.shown);
        d->reject();
        // The answer is there as soon as reject returns, without running the event loop.
        EXPECT_EQ(answers, (std::vector<Answer>{{2, ""}}));
    }
}

TEST_F(FolderChooserTest, TwoChoosersOnTwoWindowsAnswerEachForItself) {
    auto first = window();
    auto second = window();
    std::vector<Answer> a, b;
    chooser.SelectFolder(first.get(), root + "/Scans", recorder(a));
    chooser.SelectFolder(second.get(), root, recorder(b));
    QFileDialog* da = Kelvo_SelectFolderObject::dialogOf(first.get());
    QFileDialog* db = Kelvo_SelectFolderObject::dialogOf(second.get());
    ASSERT_TRUE(da && db && da != db);
    db->reject();
    EXPECT_TRUE(a.empty());
    da->selectFile(QString::fromStdString(root + "/Scans/2026"));
    // QFileDialog makes accept protected; calling it through the base class is allowed and still
    // runs the override.
    static_cast<QDialog*>(da)->accept();
    uitest::pump();
    EXPECT_EQ(a, (std::vector<Answer>{{1, root + "/Scans/2026"}}));
    EXPECT_EQ(b, (std::vector<Answer>{{2, ""}}));
}

TEST_F(FolderChooserTest, ClosingTheWindowFirstAnswersCancelOnce) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        auto w = window();
        std::vector<Answer> answers;
        chooser.SelectFolder(w.get(), root, recorder(answers));
        ASSERT_NE(Kelvo_SelectFolderObject::dialogOf(w.get()), nullptr);
        if (destroy)
            w.reset();
        else
            w->close();
        uitest::pump();
        // In the closing pass the window is destroyed only here, which must not bring a second
        // answer. In the other pass it is already gone.
        w.reset();
        uitest::pump();
        EXPECT_EQ(answers, (std::vector<Answer>{{2, ""}}));
    }
}

}  // namespace
