// The application and folder lists: loading, adding, removing and writing
// back one list setting of the settings model.
#include <QToolButton>

#include <filesystem>

#include "dialog_fakes.h"
#include "settingsui/icon_table.h"

namespace {

namespace fs = std::filesystem;
using settingspage::Row;

constexpr int kCount = 0x602FFFF, kFirst = 0x6020001;  // mode 4: folders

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
    void open(const std::vector<std::string>& stored, int chosen = 0) {
        install({Row(8032, 3434, 0, 0), Row(8011, 3423, 0, 0, {8011, 8012}), Row(1, 3416, 3899), Row(2, 3416, 3900)});
        fx->page->setValue(kCount, static_cast<int>(stored.size()));
        for (size_t i = 0; i < stored.size(); ++i) fx->page->setString(kFirst + static_cast<int>(i), stored[i]);
        w = make(8101);
        w->setApplicationMode(4);
        w->setApplicationIndex(kFirst + chosen);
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
        for (int i = 0; i < fx->page->value(kCount); ++i) out.push_back(fx->page->string(kFirst + i));
        return out;
    }
    QToolButton* segment(int tag) {
        for (auto* b : w->Items().GetInstance(8011)->findChildren<QToolButton*>())
            if (b->objectName().toInt() == tag) return b;
        return nullptr;
    }
    fs::path root;
    std::vector<std::pair<int, int>> completions;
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
    EXPECT_EQ(completions[0], std::make_pair(1, kFirst + 2));
}

TEST_F(ListsTest, CancelWritesNothingAndAnswersTheChosenEntry) {
    const std::string a = folder("a");
    open({"@Picture", a}, 1);
    EXPECT_EQ(w->AddItemToListCtrl(folder("b"), true), 0);
    fx->page->clearLog();
    ASSERT_TRUE(w->Exit(2));
    EXPECT_EQ(written(), (std::vector<std::string>{"@Picture", a}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(2, kFirst + 1));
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

}  // namespace
