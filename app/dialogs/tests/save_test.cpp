// The save dialog's pages: names and numbers, reordering, turns, the
// multi-page PDF, and the loader that never holds the GUI thread.
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "dialog_fakes.h"
#include "settingsui/image_object.h"
#include "settingsui/thumbnail_strip.h"
#include "ui/toolkit.h"

namespace {

namespace fs = std::filesystem;
using settingspage::Row;

// Opens the save dialog 3327 on small files in a temporary folder and checks titles, page order,
// turns and output names. open() writes the files, tells the fake driver what picture each one is,
// hands over the list, shows the dialog modeless and types the prefix. It then waits for the
// loader unless a test holds the loads to look at the dialog in the middle of its work. Results
// are read from the image objects, which carry the titles, and from the in and out file lists.
class SaveDialogTest : public dialogtest::DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        // The process id keeps test programs that run side by side out of each other's folders.
        root = fs::temp_directory_path() / ("orb-savedlg-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "out");
        fs::create_directories(root / "scans");
        // Reports 2^40 bytes free, so the result does not depend on the real disk. The query is
        // global and is set back in TearDown.
        core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(uint64_t(1) << 40); });
    }
    void TearDown() override {
        // A loader still held by holdLoads() would go on waiting, so it is let go before the base
        // class takes things down.
        driver->releaseLoads();
        DialogTest::TearDown();
        core::SetFreeSpaceQuery(nullptr);
        fs::remove_all(root);
    }
    // Pages page0 ... of a save dialog with the date folder on, prefix
    // `prefix` and format `format`.
    void open(int pages, const std::string& prefix = "scan", int format = 4322, bool waitForLoader = true) {
        // The file-name field as the production tables make it.
        install({Row(3593, 3424, 0, 61000, {61000}), Row(3594, dialogtest::ProductionType(3594), 0, 0),
                 Row(3576, 3424, 0, format, {4321, 4322, 4325, 4326}), Row(3647, 3433, 0, 0), Row(3648, 3416, 3899),
                 Row(3649, 3416, 3899)});
        // Row 3593 refers to text 61000, which makes this folder the chosen output place.
        fx->texts->set(61000, (root / "out").string());
        fx->page->setValue(0x50020, 4080);
        std::vector<core::ImageObject> files;
        for (int i = 0; i < pages; ++i) {
            const fs::path p = root / "scans" / ("page" + std::to_string(i) + ".tif");
            std::ofstream(p) << "page";
            // The file holds only the word "page"; the picture's data come from this entry, looked
            // up by path. The last value, 4750, is the rotation of an unturned page.
            driver->infos[p.string()] = core::ImageInfo{24, 24, 2000, 1000, 300, 4750};
            files.push_back({p.string(), {}});
        }
        w = make(3327);
        ASSERT_TRUE(w->SetFileList(files));
        EXPECT_EQ(w->DoModal(nullptr, core::kShowModeless), 3);
        dialogtest::TypeFileName(w->Items().GetInstance(3594), prefix);
        // Must be false after holdLoads(), as the loader could not finish and this wait would
        // fail.
        if (waitForLoader) {
            ASSERT_TRUE(uitest::pumpUntil([&] { return !w->LoaderRunning(); }));
        }
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (auto& item : w->ImageObjects()) out.push_back(item->title());
        return out;
    }
    // Creates the date folder as well, so a test can put a file there before the dialog looks for
    // numbers.
    fs::path dated() const {
        fs::path d = core::AddDateFolder((root / "out").string(), true);
        fs::create_directories(d);
        return d;
    }
    std::string page(int i) const { return (root / "scans" / ("page" + std::to_string(i) + ".tif")).string(); }
    fs::path root;
};

// Numbered("scan", 8, 10) gives scan_0008 to scan_0017. The buffer of 16 has room for the
// underscore and any int.
std::vector<std::string> Numbered(const std::string& prefix, int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "_%04d", first + i);
        out.push_back(prefix + n);
    }
    return out;
}

TEST_F(SaveDialogTest, TheNamesFollowTheHighestNumberInTheDateFolder) {
    open(10);
    EXPECT_EQ(titles(), Numbered("scan", 1, 10));
    w->Exit(4);
    w.reset();
    uitest::pump();
    // With 0007 as the highest number in the folder, the ten pages of the second dialog start at
    // 0008.
    std::ofstream(dated() / "scan_0007.tif") << "x";
    open(10);
    EXPECT_EQ(titles(), Numbered("scan", 8, 10));
    EXPECT_EQ(driver->loads, 20);  // every page got its picture
}

TEST_F(SaveDialogTest, ASlashInThePrefixIsStoredAsAColonAndShownAsASlash) {
    open(1, "a/b");
    // A slash in a file name would be taken as a folder separator in the path.
    EXPECT_EQ(w->FilePrefix(), "a:b");
    EXPECT_EQ(titles(), std::vector<std::string>{"a/b_0001"});
}

TEST_F(SaveDialogTest, DraggingAPageKeepsTheTitlesInOrderAndTheOutputFollows) {
    open(3);
    // The target 3 counts places before the page is taken out, so it means behind the last one.
    w->MoveItems({0}, 3);  // page 1 behind page 3
    EXPECT_EQ(titles(), Numbered("scan", 1, 3));
    std::vector<int> ids;
    for (auto& item : w->ImageObjects()) ids.push_back(item->ID());
    // The IDs stay with the pages while the titles stay with the places: the first place shows
    // scan_0001 but holds page 1.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 0}));
    ASSERT_TRUE(w->Exit(1));
    std::vector<std::string> in;
    for (auto& p : w->InFiles()) in.push_back(p.path);
    EXPECT_EQ(in, (std::vector<std::string>{page(1), page(2), page(0)}));
    ASSERT_EQ(w->OutFiles().size(), 3u);
    EXPECT_EQ(fs::path(w->OutFiles()[0].path).filename().string(), "scan_0001.tif");
}

TEST_F(SaveDialogTest, TurnsFollowTheButtonsAndTheLayoutDirection) {
    struct Case {
        Qt::LayoutDirection direction;
        int button, presses;
        uint16_t rotation;
    };
    // The codes run from 4750 to 4753 in a ring. In a left-to-right layout 3648 goes one back,
    // from 4750 round to 4753, and four presses return to the start; 3649 goes one forward.
    // Right-to-left swaps the two.
    const Case cases[] = {{Qt::LeftToRight, 3648, 1, 4753},
                          {Qt::LeftToRight, 3648, 4, 4750},
                          {Qt::LeftToRight, 3649, 1, 4751},
                          {Qt::RightToLeft, 3648, 1, 4751},
                          {Qt::RightToLeft, 3649, 1, 4753}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << " x" << c.presses << " rtl "
                                        << (c.direction == Qt::RightToLeft));
        open(2);
        w->setLayoutDirection(c.direction);
        w->Strip()->SelectItem(1);
        for (int i = 0; i < c.presses; ++i) {
            const int before = fx->page->logOf("SetUIAction 0 " + std::to_string(c.button)).size();
            qobject_cast<QPushButton*>(w->Items().GetInstance(c.button))->click();
            // The work of a click can go on after click() returns. Both the log entry and the
            // cleared flag are awaited, so that the next press does not meet one still in
            // progress.
            ASSERT_TRUE(uitest::pumpUntil([&] {
                return static_cast<int>(fx->page->logOf("SetUIAction 0 " + std::to_string(c.button)).size()) > before &&
                       !w->modalState()->clicked.load();
            }));
        }
        EXPECT_EQ(w->InFiles()[1].info.rotation, c.rotation);
        // Only the selected page turns.
        EXPECT_EQ(w->InFiles()[0].info.rotation, 4750);
        // rotate() counts quarter turns from 0, so 4753 gives 3.
        EXPECT_EQ(w->ImageObjects()[1]->rotate(), c.rotation - 4750);
        w->Exit(4);
        w.reset();
        uitest::pump();
    }
}

TEST_F(SaveDialogTest, AMultiPagePdfIsOneOutputWithNumberedPages) {
    open(3, "scan", 4326);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Page 1", "Page 2", "Page 3"}));
    ASSERT_TRUE(w->Exit(1));
    ASSERT_EQ(w->OutFiles().size(), 1u);
    EXPECT_EQ(fs::path(w->OutFiles()[0].path).filename().string(), "scan_0001.pdf");
}

// Opening turns the placeholder once, not once a page: every page waiting
// for its picture shows the same four copies.
TEST_F(SaveDialogTest, PagesWaitingForTheirPictureShareOnePlaceholderTurnedOnce) {
    // Has to come before open(), otherwise the first pictures could be loaded before the test
    // looks.
    driver->holdLoads();
    open(3, "scan", 4322, false);
    ASSERT_TRUE(uitest::pumpUntil([&] { return driver->loadHeld(); }));
    const auto& items = w->ImageObjects();
    ASSERT_EQ(items.size(), 3u);
    // Entries 0 to 3 are the four turns. Equal cache keys mean that the pages share the same
    // picture data and not merely equal copies.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(items[0]->entry(k).isNull());
        for (size_t i = 1; i < items.size(); ++i)
            EXPECT_EQ(items[i]->entry(k).cacheKey(), items[0]->entry(k).cacheKey());
    }
    // Guards against four entries that are all the unturned picture.
    EXPECT_NE(items[0]->entry(1).cacheKey(), items[0]->entry(0).cacheKey());
}

TEST_F(SaveDialogTest, CancelWhileAPageDecodesNeverBlocksTheGuiThread) {
    driver->holdLoads();
    open(3, "scan", 4322, false);
    ASSERT_TRUE(uitest::pumpUntil([&] { return driver->loadHeld(); }));
    int completed = 0, code = 0;
    w->setFunction([&](int c, int, void*) {
        ++completed;
        code = c;
    });
    fx->messages->answer = 1;  // discard the pages
    // Exit accepts the cancel although a page is still being decoded; the completion function is
    // called only later.
    EXPECT_TRUE(w->Exit(2));   // answered at once
    EXPECT_TRUE(w->Exiting());
    EXPECT_FALSE(w->content()->isEnabled());
    // The GUI loop keeps turning while the page decodes.
    bool turned = false;
    ui::postToMainThread([&] { turned = true; });
    ASSERT_TRUE(uitest::pumpUntil([&] { return turned; }));
    // The loop has turned, yet the end is not reported while the load is held.
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(fs::exists(page(0)));  // the pages go only after the loader
    EXPECT_TRUE(driver->IsCancel());
    // Now the decoding page can finish, the loader ends, and the files are removed before the
    // completion is seen below.
    driver->releaseLoads();
    ASSERT_TRUE(uitest::pumpUntil([&] { return completed == 1; }));
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(fs::exists(page(0)));
    EXPECT_EQ(driver->loads, 1);  // at most the page being decoded
}

}  // namespace
