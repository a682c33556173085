// The exit of the generic dialog window: reverting, the settings page, the
// completion, and the save dialog's checks before its pages are saved.
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "dialog_fakes.h"

namespace {

namespace fs = std::filesystem;
using settingspage::Row;

// Runs dialog windows over fake page, text, driver and message objects and checks what Exit leaves
// behind. A test installs the rows, makes the window, shows it modeless so that DoModal returns at
// once, calls Exit with a code, and then reads the fakes' logs and the window's state. The save
// tests also keep real files in a temporary folder, since the dialog's checks and its discarding
// of pages act on the disk. The fakes record calls from the moment the window opens, so a log is
// cleared just before the step whose calls are to be counted.
class ExitTest : public dialogtest::DialogTest {};

// Row 3600 starts at 5 and is changed to 6. Exit code 2 must send the 5 back for dialog 8106,
// while for 3300 no such call may appear and the 6 stays.
TEST_F(ExitTest, CancelRevertsTheDialogsValuesButNotTheMainWindows) {
    for (int dialogId : {8106, 3300}) {
        SCOPED_TRACE(dialogId);
        // The main window's buttons are its page's own; a settings page gets
        // Cancel and OK from its built-in layout.
        std::vector<Row> rows = {Row(3600, 3424, 0, 5, {5, 6})};
        if (dialogId == 3300) rows.insert(rows.end(), {Row(1, 3416, 3899), Row(2, 3416, 3900)});
        install(rows);
        w = make(dialogId);
        EXPECT_EQ(w->DoModal(nullptr, core::kShowModeless), 3);
        fx->page->SetUIAction(123456, 1, 3600, 6);  // the user's change
        // Drops the calls made by opening and by the change above, so that a logged 5 can come
        // only from Exit.
        fx->page->clearLog();
        EXPECT_TRUE(w->Exit(2));
        const bool reverted = !fx->page->logOf("SetUIAction 1 3600 5").empty();
        EXPECT_EQ(reverted, dialogId != 3300);
        w.reset();
        uitest::pump();
    }
}

TEST_F(ExitTest, ThePageIsRestoredInEveryContextAndTheCompletionRunsOnceLast) {
    for (int context : {123456, 654321}) {
        SCOPED_TRACE(context);
        install({});
        w = make(8106, context);
        // The page's value 0x10002 holds the id of the open dialog from the time the window is
        // made. The completion below must already find 3330 there instead of 8106.
        EXPECT_EQ(fx->page->value(0x10002), 8106);
        // A snapshot taken inside the completion, because the order is what is tested: reading the
        // page or the visibility after Exit could not tell whether they changed before or after
        // the callback.
        struct Seen {
            int code, value, page;
            bool visible;
            void* object;
        };
        std::vector<Seen> seen;
        w->setValue(77);
        w->setThis(this);
        w->setFunction([&](int code, int value, void* object) {
            seen.push_back({code, value, fx->page->value(0x10002), w->isVisible(), object});
        });
        w->DoModal(nullptr, core::kShowModeless);
        EXPECT_TRUE(w->Exit(1));
        // A second Exit still answers true, but must not call the completion again, so one entry
        // is expected in the list.
        EXPECT_TRUE(w->Exit(1));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, 1);
        EXPECT_EQ(seen[0].value, 77);
        EXPECT_EQ(seen[0].page, 3330);  // restored before the completion
        EXPECT_FALSE(seen[0].visible);
        EXPECT_EQ(seen[0].object, this);
        w.reset();
        uitest::pump();
    }
}

// The save dialog's checks: each failing one shows its message and keeps the
// window; the ones that ask may go on.
class SaveChecksTest : public dialogtest::DialogTest {
  public:
    void SetUp() override {
        DialogTest::SetUp();
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders. A leftover of an earlier run under the same id is removed first.
        root = fs::temp_directory_path() / ("orb-savechecks-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "out");
        fs::create_directories(root / "scans");
    }
    void TearDown() override {
        DialogTest::TearDown();
        // The query is global to the process, so a fake left in place would reach the tests that
        // follow.
        core::SetFreeSpaceQuery(nullptr);
        fs::remove_all(root);
    }
    // A save dialog of `pages` pages of depth and size, format `format`,
    // saving into `folder` with its date folder.
    void open(int pages, int format, std::string folder, int depth = 24, int side = 2000) {
        install({Row(3593, 3424, 0, 61000, {61000}), Row(3594, dialogtest::ProductionType(3594), 0, 0),
                 Row(3576, 3424, 0, format, {4321, 4322, 4325, 4326}), Row(3647, 3433, 0, 0)});
        // Text 61000 is the value of row 3593 above, which is how the folder reaches the dialog.
        fx->texts->set(61000, folder);
        fx->page->setValue(0x50020, 4080);
        std::vector<core::ImageObject> files;
        for (int i = 0; i < pages; ++i) {
            const fs::path p = root / "scans" / ("page" + std::to_string(i) + ".tif");
            std::ofstream(p) << "page";
            // The file holds only the word "page"; its depth and size come from this entry, keyed
            // by the path. A side of 2000 gives a page of 2000 by 1000.
            driver->infos[p.string()] = core::ImageInfo{depth, depth, side, side / 2, 300, 4750};
            files.push_back({p.string(), {}});
        }
        w = make(3327);
        ASSERT_TRUE(w->SetFileList(files));
        EXPECT_EQ(w->DoModal(nullptr, core::kShowModeless), 3);
        // DoModal returns while the loader may still be running, so wait for it before a test
        // calls Exit.
        ASSERT_TRUE(uitest::pumpUntil([&] { return !w->LoaderRunning(); }));
    }
    // Where the names are numbered: today's folder below out.
    fs::path dated() const {
        fs::path d = core::AddDateFolder((root / "out").string(), true);
        fs::create_directories(d);
        return d;
    }
    fs::path root;
};

TEST_F(SaveChecksTest, EachCheckShowsItsMessage) {
    // One run of the dialog: exit code 1 saves and 2 cancels, answer is the button the fake
    // message box reports, and before prepares the disk or the free space ahead of opening.
    struct Case {
        const char* what;
        int pages, format, depth, side;
        std::string folder;
        int exitCode, answer;
        std::vector<std::string> messages;
        bool closes;
        std::function<void(SaveChecksTest&)> before = nullptr;
    };
    const std::string out = (root / "out").string();
    // The number cases start from an existing IMG_9998: one page takes 9999 and passes, two would
    // take 9999 and 10000 and are refused. The PDF pair likewise stands on both sides of its
    // limit, 9600 passing and 9601 not.
    std::vector<Case> cases = {
        {"no folder", 1, 4322, 24, 2000, (root / "none").string(), 1, 1, {"ErrorMessageBox 0x97201"}, false},
        {"little space, stop",
         1,
         4322,
         24,
         2000,
         out,
         1,
         2,
         {"ErrorMessageBox 0x9e901"},
         false,
         [](SaveChecksTest&) {
             // Reports 1 MiB free, 1048576 bytes, where one page of 2000 by 1000 at 24 bits is
             // 6000000 bytes uncompressed.
             core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(1u << 20); });
         }},
        {"little space, go on",
         1,
         4322,
         24,
         2000,
         out,
         1,
         1,
         {"ErrorMessageBox 0x9e901"},
         true,
         [](SaveChecksTest&) {
             core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(1u << 20); });
         }},
        {"last number 9999",
         1,
         4322,
         24,
         2000,
         out,
         1,
         1,
         {},
         true,
         [](SaveChecksTest& t) { std::ofstream(t.dated() / "IMG_9998.tif") << "x"; }},
        {"last number 10000",
         2,
         4322,
         24,
         2000,
         out,
         1,
         1,
         {"ErrorMessageBox 0x97301"},
         false,
         [](SaveChecksTest& t) { std::ofstream(t.dated() / "IMG_9998.tif") << "x"; }},
        {"PDF over the pixel limit", 1, 4325, 24, 9601, out, 1, 1, {"ErrorMessageBox 0x96f01"}, false},
        {"PDF at the pixel limit", 1, 4325, 24, 9600, out, 1, 1, {}, true},
        {"16-bit into JPEG, stop", 1, 4321, 16, 2000, out, 1, 2, {"ErrorMessageBox 0x97001"}, false},
        {"48-bit into JPEG, go on", 1, 4321, 48, 2000, out, 1, 1, {"ErrorMessageBox 0x97001"}, true},
        {"16-bit into TIFF", 1, 4322, 16, 2000, out, 1, 1, {}, true},
        {"cancel with pages, stay", 2, 4322, 24, 2000, out, 2, 2, {"Ask"}, false},
        {"cancel with pages, discard", 2, 4322, 24, 2000, out, 2, 1, {"Ask"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files of the previous case would shift the numbering of this one.
        fs::remove_all(root / "out");
        fs::create_directories(root / "out");
        // Plenty of room, 1 TiB, is set ahead of the case's own preparation, which may replace it.
        core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(uint64_t(1) << 40); });
        if (c.before) c.before(*this);
        open(c.pages, c.format, c.folder, c.depth, c.side);
        dialogtest::TypeFileName(w->Items().GetInstance(3594), "IMG");
        fx->messages->answer = c.answer;
        fx->log->clear();
        EXPECT_EQ(w->Exit(c.exitCode), c.closes);
        std::vector<std::string> shown = boxes();
        // Questions are logged apart from message boxes and appended after them, so the order
        // between the two kinds is not checked.
        for (const std::string& q : fx->log->linesOf("Ask")) shown.push_back(q);
        EXPECT_EQ(shown, c.messages);
        EXPECT_EQ(w->isClosed(), c.closes);
        // Only a cancel that goes through deletes the scans; a save, or a refused exit, leaves
        // them.
        const bool discarded = c.closes && c.exitCode == 2;
        EXPECT_EQ(fs::exists(root / "scans" / "page0.tif"), !discarded);
        w->Exit(4);  // leaves without asking
        w.reset();
        uitest::pump();
    }
}

// Cancel deletes the scanned pages: the question says so and how many, and
// its second button keeps the dialog and the pages.
TEST_F(SaveChecksTest, CancelSaysHowManyPagesItDeletes) {
    // The expected question is the text, then its two buttons, joined by bars. One page and three
    // pages cover the singular and the plural wording.
    struct Case {
        int pages;
        std::string question;
    };
    const Case cases[] = {
        {1, "Cancel saving? The scanned page will be deleted.|Delete Pages|Keep Pages"},
        {3, "Cancel saving? The 3 scanned pages will be deleted.|Delete Pages|Keep Pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages);
        open(c.pages, 4322, (root / "out").string());
        fx->messages->questions.clear();
        fx->messages->answer = 2;
        EXPECT_FALSE(w->Exit(2));
        EXPECT_EQ(fx->messages->questions, std::vector<std::string>{c.question});
        EXPECT_FALSE(w->isClosed());
        EXPECT_TRUE(fs::exists(root / "scans" / "page0.tif"));
        // The same window is asked again: a refused cancel must leave it able to be cancelled
        // later.
        fx->messages->answer = 1;
        EXPECT_TRUE(w->Exit(2));
        EXPECT_TRUE(w->isClosed());
        for (int i = 0; i < c.pages; ++i)
            EXPECT_FALSE(fs::exists(root / "scans" / ("page" + std::to_string(i) + ".tif")));
        w.reset();
        uitest::pump();
    }
}

TEST_F(SaveChecksTest, AFolderThatCannotBeWrittenIsRefused) {
    fs::path locked = root / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // A process that may write anywhere needs a folder of a read-only mount.
    if (core::IsWritable(locked.string())) locked = "/proc/sys";
    if (core::IsWritable(locked.string())) GTEST_SKIP() << "no folder refuses this process";
    open(1, 4322, locked.string());
    fx->log->clear();
    EXPECT_FALSE(w->Exit(1));
    EXPECT_EQ(boxes(), std::vector<std::string>{"ErrorMessageBox 0x9f401"});
    // Names the folder afresh, as locked may by now be /proc/sys.
    fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST_F(SaveChecksTest, TheNumbersMessageNamesThePrefixWithoutItsDate) {
    // With 9998 taken, the two pages run past 9999, which brings up the message.
    std::ofstream(dated() / "IMG_9998.tif") << "x";
    open(2, 4322, (root / "out").string());
    dialogtest::TypeFileName(w->Items().GetInstance(3594), "IMG");
    fx->log->clear();
    EXPECT_FALSE(w->Exit(1));
    // The prefix is set for the message and then taken away again, in that order.
    const std::vector<std::string> prefixes = {"SetFilePrefix IMG", "SetFilePrefix (none)"};
    std::vector<std::string> seen;
    for (const std::string& l : driver->logLines())
        if (l.rfind("SetFilePrefix", 0) == 0) seen.push_back(l);
    EXPECT_EQ(seen, prefixes);
}

}  // namespace
