// The application and folder lists: loading, adding, removing and writing
// back one list setting of the settings model.
#include <QFileDialog>
#include <QLineEdit>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "dialog_fakes.h"
#include "settingsui/icon_table.h"

namespace {

namespace fs = std::filesystem;
using settingspage::Row;

constexpr int kFolders = 4, kApplications = 0;  // list modes

class ListsTest : public dialogtest::DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        root = fs::temp_directory_path() / ("orb-lists-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        DialogTest::TearDown();
        fs::remove_all(root);
    }
    std::string folder(const std::string& name) {
        fs::create_directories(root / name);
        return (root / name).string();
    }
    // A folder list dialog over the stored entries; `chosen` is the index of
    // the entry the control holds.
    void open(const std::vector<std::string>& stored, int chosen = 0, int mode = kFolders) {
        install({});  // the table, its segments and the buttons are the built-in layout's
        count_ = mode == kFolders ? 0x602FFFF : 0x603FFFF;
        first_ = mode == kFolders ? 0x6020001 : 0x6030001;
        fx->page->setValue(count_, static_cast<int>(stored.size()));
        for (size_t i = 0; i < stored.size(); ++i) fx->page->setString(first_ + static_cast<int>(i), stored[i]);
        w = make(8101);
        w->setApplicationMode(mode);
        w->setApplicationIndex(first_ + chosen);
        w->setFunction([this](int code, int value, void*) { completions.push_back({code, value}); });
        EXPECT_EQ(w->DoModal(nullptr, core::kShowSheet), 3);
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int r = 0; r < w->Table()->ItemsCount(); ++r) out.push_back(w->Table()->itemText(r));
        return out;
    }
    std::vector<std::string> written() {
        std::vector<std::string> out;
        for (int i = 0; i < fx->page->value(count_); ++i) out.push_back(fx->page->string(first_ + i));
        return out;
    }
    QToolButton* segment(int tag) {
        for (auto* b : w->Items().GetInstance(8011)->findChildren<QToolButton*>())
            if (b->objectName().toInt() == tag) return b;
        return nullptr;
    }
    fs::path root;
    std::vector<std::pair<int, int>> completions;
    int count_ = 0, first_ = 0;  // the list's count and first entry
};

TEST_F(ListsTest, KeywordsKeepTheirPlacesAndNoneStaysLast) {
    const std::string a = folder("a"), b = folder("b");
    open({"@Picture", a, "@None"}, 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Picture", "a"}));  // "@None" has no row
    EXPECT_EQ(w->Table()->selectedRow(), 1);
    EXPECT_EQ(w->AddItemToListCtrl(b, true), 0);
    EXPECT_EQ(w->Table()->selectedRow(), 2);
    ASSERT_TRUE(w->Exit(1));
    EXPECT_EQ(written(), (std::vector<std::string>{"@Picture", a, b, "@None"}));
    // The chosen entry is found in the list as written.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(1, first_ + 2));
}

TEST_F(ListsTest, CancelWritesNothingAndAnswersTheChosenEntry) {
    const std::string a = folder("a");
    open({"@Picture", a}, 1);
    EXPECT_EQ(w->AddItemToListCtrl(folder("b"), true), 0);
    fx->page->clearLog();
    ASSERT_TRUE(w->Exit(2));
    EXPECT_EQ(written(), (std::vector<std::string>{"@Picture", a}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(2, first_ + 1));
}

TEST_F(ListsTest, WhatIsAddedAndWhatIsRefused) {
    const std::string a = folder("a");
    open({"@Picture", a});
    // A duplicate selects the row it already has.
    w->Table()->setSelected(0);
    EXPECT_EQ(w->AddItemToListCtrl(a, true), -1);
    EXPECT_EQ(w->Table()->selectedRow(), 1);
    EXPECT_EQ(w->AddItemToListCtrl("", true), -1);
    EXPECT_EQ(w->AddItemToListCtrl("@None", true), -1);
    // A folder path of 939 bytes.
    fs::path deep = root;
    while (deep.string().size() < 939) deep /= std::string(std::min<size_t>(200, 939 - deep.string().size() - 1), 'd');
    fs::create_directories(deep);
    ASSERT_EQ(deep.string().size(), 939u);
    EXPECT_EQ(w->AddItemToListCtrl(deep.string(), true), 620800);
    EXPECT_EQ(rows().size(), 2u);
    // Ten rows: the add segment is disabled and an eleventh is refused.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w->AddItemToListCtrl(folder("f" + std::to_string(i)), true), 0);
    EXPECT_EQ(rows().size(), 10u);
    EXPECT_FALSE(segment(8011)->isEnabled());
    EXPECT_EQ(w->AddItemToListCtrl(folder("eleven"), true), -1);
    EXPECT_EQ(rows().size(), 10u);
}

TEST_F(ListsTest, RemovingSelectsTheRowBeforeAndKeywordsCannotBeRemoved) {
    const std::string a = folder("a");
    open({"@Picture", a}, 1);
    EXPECT_TRUE(segment(8012)->isEnabled());
    segment(8012)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return rows().size() == 1 && !w->modalState()->clicked.load(); }));
    EXPECT_EQ(w->StringList(), std::vector<std::string>{"@Picture"});
    EXPECT_EQ(w->Table()->selectedRow(), 0);
    EXPECT_FALSE(segment(8012)->isEnabled());
    // With no row selected nothing is removed.
    w->Table()->clearSelection();
    w->DelItemFromListCtrl();
    EXPECT_EQ(w->StringList(), std::vector<std::string>{"@Picture"});
}

TEST_F(ListsTest, TheAddSegmentAddsTheChosenFolder) {
    open({"@Picture"});
    const std::string b = folder("b");
    segment(8011)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return static_cast<bool>(fx->chooser->pending); }));
    fx->chooser->pending(1, b);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Picture", "b"}));
}

// Applications are chosen in a file dialog of desktop entries that starts in
// the first applications folder there is; OK adds the entry, Cancel nothing.
TEST_F(ListsTest, TheApplicationPickerAddsTheChosenDesktopEntry) {
    const fs::path data = root / "data";
    fs::create_directories(data / "applications");
    const std::string entry = (data / "applications" / "viewer.desktop").string();
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=true\n";
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.string()));
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "OK" : "Cancel");
        open({"@Picture"}, 0, kApplications);
        segment(8011)->click();
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(uitest::pumpUntil([&] {
            picker = w->findChild<QFileDialog*>("ApplicationPicker");
            return picker && picker->isVisible() && !w->modalState()->clicked.load();
        }));
        EXPECT_EQ(fs::path(picker->directory().absolutePath().toStdString()), data / "applications");
        EXPECT_EQ(picker->nameFilters().value(0).toStdString(), "Applications (*.desktop)");
        // Typed as a person would, once the folder is read.
        auto* name = picker->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText("viewer.desktop");
        ASSERT_TRUE(uitest::pumpUntil([&] { return !picker->selectedFiles().isEmpty(); }));
        // As the dialog's own buttons do.
        if (accept)
            QMetaObject::invokeMethod(picker, "accept");
        else
            picker->reject();
        uitest::pump();
        const std::vector<std::string> expected =
            accept ? std::vector<std::string>{"@Picture", entry} : std::vector<std::string>{"@Picture"};
        EXPECT_EQ(w->StringList(), expected);
        ASSERT_TRUE(w->Exit(1));
        EXPECT_EQ(written(), expected);
        w.reset();
        uitest::pump();
    }
    if (oldData.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", oldData);
}

}  // namespace
