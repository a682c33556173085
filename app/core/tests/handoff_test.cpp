/*
 * Hands two small scanned files to different targets and compares what reached the desktop, the
 * printer hook and the message boxes. The fixture puts a recording workspace, a fake driver and a
 * manual clock in place of the real ones, and the driver's image list tells the code under test
 * which files to hand off. A test calls handOff or ExecuteApp, then reads the recorded calls and
 * the driver's paths, which follow the files when a target takes them over. The workspace and the
 * print hook are process-wide, so they are set and cleared around each test.
 */
#include "core/handoff.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/interface.h"
#include "core/model_bridge.h"
#include "coretest/fake_driver.h"
#include "coretest/recording_hosts.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "modelfake/model_fake.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace {

using core::kFirstStartToken;

// A workspace that records each call as "<operation> <paths...>".
class RecordingWorkspace final : public workspace::Workspace {
  public:
    bool openFiles(const std::vector<fs::path>& f) override { return add("open", f); }
    bool revealFiles(const std::vector<fs::path>& f) override { return add("reveal", f); }
    bool mailFiles(const std::vector<fs::path>& f) override { return add("mail", f); }
    // Answered from a field so a test can play a desktop without a mail program; the question
    // itself is not recorded.
    std::string defaultMailer() override { return mailer; }
    bool openUrl(const std::string& url) override { return add("url " + url, {}); }
    std::vector<workspace::DesktopEntry> applications() override { return {}; }
    bool launch(const workspace::Application& app, const std::vector<std::string>& args,
                const std::vector<fs::path>& f) override {
        // Each argument gets its own brackets, so a recorded line shows where one argument ends:
        // two options joined in one string appear in one pair.
        std::string op = "launch " + app.path.string();
        for (const std::string& a : args) op += " [" + a + "]";
        return add(op, f);
    }
    // Keeps only the file names, so the expected strings do not depend on the temporary folder. It
    // reports success for every request, so a false answer from a hand-off was decided before or
    // outside the workspace.
    bool add(std::string op, const std::vector<fs::path>& f) {
        for (const fs::path& p : f) op += " " + p.filename().string();
        calls.push_back(op);
        return true;
    }
    std::string mailer = "mailer";
    std::vector<std::string> calls;
};

class HandoffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core::m_UIControll.Initialize(kFirstStartToken));
        workspace::setShared(ws_);
        // Waits in the code under test finish at once but are still listed by sleeps(), so a delay
        // can be checked without spending it.
        clock_->setAutoAdvance(true);
        scans_ = fs::temp_directory_path() / "handoff" / "scans";
        // Clears the whole parent, not just the scans: a leftover "target" folder from another
        // test would change which names count as taken.
        fs::remove_all(scans_.parent_path());
        fs::create_directories(scans_);
        for (const char* n : {"IMG_0001.jpg", "IMG_0002.jpg"}) {
            // Each file holds its own name as content, so a copy can later be traced to its source
            // even if it was renamed.
            std::ofstream(scans_ / n) << n;
            images_.push_back({(scans_ / n).string(), {}});
        }
        driver_->setScanedImage(images_);
        model_.setValue(0x50020, 4081);  // no dated folders
    }
    void TearDown() override {
        workspace::setShared(nullptr);
        // The hooks set by the printer tests can refer to locals of the test body, so none may
        // outlive its test.
        core::SetPrintFilesHook(nullptr);
    }
    bool handOff(const std::string& target) {
        return core::CInterface::LaunchApplication(nullptr, kFirstStartToken, target);
    }
    // Reads the first two entries unchecked; call it only while the driver holds at least two
    // images.
    std::vector<std::string> paths() {
        return {(*driver_->GetScanedImage())[0].path, (*driver_->GetScanedImage())[1].path};
    }

    coretest::CoreFixture fixture_;
    coretest::FakeDriverScope driver_;
    modelfake::FakeModel& model_ = modelfake::FakeModel::instance();
    std::shared_ptr<RecordingWorkspace> ws_ = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    // Must stay below clock_: members are initialised in the order they are declared, and this one
    // takes the finished clock.
    dispatch::ScopedClock scoped_{clock_};
    fs::path scans_;
    std::vector<core::ImageObject> images_;
};

TEST_F(HandoffTest, KeywordsAndPaths) {
    struct Case {
        std::string target;
        bool answer;
        std::vector<std::string> calls;
    };
    // An existing file that is neither a folder nor a program: being there is not enough to be
    // accepted as a target.
    const fs::path plain = scans_.parent_path() / "notes.txt";
    std::ofstream(plain) << "x";
    // The answer tells whether the hand-off counts as done, not whether something was opened:
    // "@None" and "@Unknown" answer true with no call, while a missing program or a missing
    // Dropbox folder answers false.
    const Case cases[] = {
        {"@None", true, {}},
        {"@Unknown", true, {}},
        {plain.string(), false, {}},
        {"/no/such/app", false, {}},
        {"@Filer", true, {"reveal IMG_0001.jpg IMG_0002.jpg"}},
        {"@ManualSend", true, {"reveal IMG_0001.jpg IMG_0002.jpg"}},
        {"@Viewer", true, {"open IMG_0001.jpg IMG_0002.jpg"}},
        {"@Mailer", true, {"mail IMG_0001.jpg IMG_0002.jpg"}},
        {"/bin/sh", true, {"launch /bin/sh IMG_0001.jpg IMG_0002.jpg"}},
        {"@DropBox", false, {}},
        {"@Printer", false, {}},  // nothing to print with
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ws_->calls.clear();
        EXPECT_EQ(handOff(c.target), c.answer);
        EXPECT_EQ(ws_->calls, c.calls);
        // None of these targets takes the files over, so the driver must still point at the
        // original scans.
        EXPECT_EQ(paths(), std::vector<std::string>({images_[0].path, images_[1].path}));
    }
    // Holds for the refused targets too: they answer false without a box.
    EXPECT_TRUE(fixture_.boxes->shown().empty());
    // Nothing scanned: nothing to hand off.
    driver_->setScanedImage({});
    // The same target answered true above with two pages, so the false comes from the empty scan
    // alone.
    EXPECT_FALSE(handOff("@None"));
}

// Without a mail program the user is told once and finds the files in the
// file manager; the hand-off counts as done, so the road tries no other
// target (a second "@Mailer" among them would tell it again).
TEST_F(HandoffTest, WithoutAMailerTheUserIsToldAndTheFilesAreShown) {
    ws_->mailer = "";
    EXPECT_TRUE(handOff("@Mailer"));
    ASSERT_EQ(fixture_.boxes->shown().size(), 1u);
    EXPECT_EQ(fixture_.boxes->shown()[0].code, core::kErrNoMailer);
    EXPECT_EQ(ws_->calls, std::vector<std::string>{"reveal IMG_0001.jpg IMG_0002.jpg"});
    EXPECT_EQ(paths(), std::vector<std::string>({images_[0].path, images_[1].path}));
}

TEST_F(HandoffTest, FolderGetsUniqueCopiesThenShowsThem) {
    const fs::path target = scans_.parent_path() / "target";
    fs::create_directories(target);
    // Takes the first name in advance. The copy of IMG_0001.jpg must then become IMG_0001(0).jpg,
    // with the number before the extension, while IMG_0002.jpg is free and keeps its name.
    std::ofstream(target / "IMG_0001.jpg") << "older";
    EXPECT_TRUE(handOff(target.string()));
    EXPECT_EQ(paths(),
              std::vector<std::string>({(target / "IMG_0001(0).jpg").string(), (target / "IMG_0002.jpg").string()}));
    EXPECT_EQ(ws_->calls, std::vector<std::string>{"reveal IMG_0001(0).jpg IMG_0002.jpg"});
    std::ifstream in(target / "IMG_0001(0).jpg");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The text is the scan's own name and not "older", so the renamed file is the new page.
    EXPECT_EQ(text, "IMG_0001.jpg");
    // The file manager is asked after half a second.
    EXPECT_EQ(clock_->sleeps(), std::vector<dispatch::Duration>{std::chrono::milliseconds(500)});

    // Dropbox is a folder like any other.
    fs::create_directories(foundation::Paths::home() / "Dropbox");
    ws_->calls.clear();
    // The first hand-off left the driver pointing at the copies in target; this puts the original
    // scans back.
    driver_->setScanedImage(images_);
    EXPECT_TRUE(handOff("@DropBox"));
    EXPECT_EQ(ws_->calls, std::vector<std::string>{"reveal IMG_0001.jpg IMG_0002.jpg"});
    // SetUp clears only the temporary folder. Left behind, this one would make "@DropBox" succeed
    // in KeywordsAndPaths, which expects it to fail.
    fs::remove_all(foundation::Paths::home() / "Dropbox");
}

TEST_F(HandoffTest, FailedCopyIsAFailureAndMovesNothing) {
    const fs::path target = scans_.parent_path() / "target";
    fs::create_directories(target);
    fs::remove(images_[1].path);  // the second page cannot be copied
    EXPECT_FALSE(handOff(target.string()));
    EXPECT_EQ(paths(), std::vector<std::string>({images_[0].path, images_[1].path}));
    // The first page could be copied, yet no copy of it may remain: the folder gets both pages or
    // none.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(ws_->calls.empty());
}

TEST_F(HandoffTest, FileListHandOff) {
    // ExecuteApp answers with a number: 32 when the program was launched, 0 for one that does not
    // exist.
    ASSERT_EQ(core::CInterface::ExecuteApp("/bin/sh", "-f=\"YSQ_Scan\"", images_, 0, kFirstStartToken), 32);
    const fs::path list = core::DefaultFileListPath();
    EXPECT_EQ(list, foundation::Paths::container("Q7MWD4LR8T.Zuv.common") /
                        "Library/Application Support/vediviv/FileList.txt");
    std::ifstream in(list, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Every path ends in CR LF, the last one too. The stream is binary so that the bytes are
    // compared as written.
    EXPECT_EQ(bytes, images_[0].path + "\r\n" + images_[1].path + "\r\n");
    // The pages travel through the list file, so no file follows the launch. The caller's options
    // and the -d option form one argument, joined by a space.
    EXPECT_EQ(ws_->calls, std::vector<std::string>{"launch /bin/sh [-f=\"YSQ_Scan\" -d=\"" + list.string() + "\"]"});

    // A list file named by the settings, whose name needs escaping.
    const fs::path named = scans_.parent_path() / "my \"list\".txt";
    model_.setString(0x20005, named.string());
    ws_->calls.clear();
    ASSERT_EQ(core::CInterface::ExecuteApp("/bin/sh", "", images_, 0, kFirstStartToken), 32);
    EXPECT_TRUE(fs::exists(named));
    // Only the command line carries the backslashes; the file on disk keeps its plain quotes, as
    // the check before this shows. With empty options the joining space remains, hence the blank
    // after the bracket.
    const std::string escaped = (scans_.parent_path() / "my \\\"list\\\".txt").string();
    EXPECT_EQ(ws_->calls, std::vector<std::string>{"launch /bin/sh [ -d=\"" + escaped + "\"]"});
    EXPECT_EQ(core::CInterface::ExecuteApp("/no/such/app", "", images_, 0, kFirstStartToken), 0);
}

TEST_F(HandoffTest, PrinterDeletesOnlyWhatWasPrinted) {
    struct Case {
        bool spooled;
        int pagesDrawn;
        bool failedFile;
        bool answer;
    };
    // A print counts only if the job was spooled, both pages were drawn and no file failed; each
    // later row breaks one or more of these.
    const Case cases[] = {
        {true, 2, false, true},
        {false, 0, false, false},  // the job never reached the printer
        {true, 1, false, false},   // a page missing
        {true, 2, true, false},    // a page printed blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spooled << c.pagesDrawn << c.failedFile);
        // Written anew for each case, because a successful print deletes the files.
        for (const core::ImageObject& i : images_) std::ofstream(i.path) << "x";
        driver_->setScanedImage(images_);
        std::vector<fs::path> printed;
        // Stands in for the printer and reports two pages expected, so pagesDrawn = 1 means one
        // was lost. It captures the loop's locals by reference, so each pass must set its own
        // hook.
        core::SetPrintFilesHook([&](const std::vector<fs::path>& files, int, int) {
            printed = files;
            print::PrintResult r;
            r.spooled = c.spooled;
            r.pages = 2;
            r.pagesDrawn = c.pagesDrawn;
            if (c.failedFile) r.failedFiles.push_back(files[0]);
            return r;
        });
        EXPECT_EQ(handOff("@Printer"), c.answer);
        EXPECT_EQ(printed.size(), 2u);
        // The files are gone exactly when the answer was true; any other outcome must leave both
        // in place.
        for (const core::ImageObject& i : images_) EXPECT_EQ(fs::exists(i.path), !c.answer) << i.path;
    }
}

// A scan the printer did not take whole stays the user's: out of the private
// work folder into the pictures folder (a name taken there gets a unique one),
// the scan's paths follow it for the next hand-off, and a notice names the
// folder. Pages the user saved elsewhere stay where they are.
TEST_F(HandoffTest, AnUnprintedScanLeavesTheWorkFolderForThePicturesFolderAndTheUserIsTold) {
    const fs::path work = foundation::Paths::workFolder();
    const fs::path pictures = foundation::Paths::picturesFolder();
    // With an empty path the pages below would be written relative to the current directory.
    ASSERT_FALSE(work.empty());
    fs::create_directories(pictures);
    // Occupies one of the two names, so a single pass shows both outcomes: IMG_0001.jpg keeps its
    // name and IMG_0002.jpg arrives as IMG_0002(0).jpg.
    std::ofstream(pictures / "IMG_0002.jpg") << "an older scan";
    struct Case {
        fs::path folder;
        bool moved;
    };
    const Case cases[] = {{work, true}, {scans_, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<core::ImageObject> pages;
        for (const char* n : {"IMG_0001.jpg", "IMG_0002.jpg"}) {
            std::ofstream(c.folder / n) << "scan " << n;
            pages.push_back({(c.folder / n).string(), {}});
        }
        driver_->setScanedImage(pages);
        core::SetPrintFilesHook([](const std::vector<fs::path>&, int, int) { return print::PrintResult{}; });
        // Boxes add up over both passes, so each pass checks for one more than before.
        const std::size_t before = fixture_.boxes->shown().size();
        EXPECT_FALSE(handOff("@Printer"));
        const std::vector<std::string> now = paths();
        const std::vector<std::string> expected =
            c.moved ? std::vector<std::string>{(pictures / "IMG_0001.jpg").string(),
                                               (pictures / "IMG_0002(0).jpg").string()}
                    : std::vector<std::string>{pages[0].path, pages[1].path};
        EXPECT_EQ(now, expected);
        for (std::size_t i = 0; i < now.size(); ++i) {
            std::ifstream in(now[i]);
            std::string text;
            std::getline(in, text);
            // Compares with the name the page was written under, so a page renamed on arrival is
            // still recognised, and swapped pages would show.
            EXPECT_EQ(text, "scan " + fs::path(pages[i].path).filename().string()) << now[i];
            // Pages from the work folder are moved, not copied: the old path must be gone.
            EXPECT_EQ(fs::exists(pages[i].path), !c.moved) << pages[i].path;
        }
        ASSERT_EQ(fixture_.boxes->shown().size(), before + 1);
        const std::string notice = fixture_.boxes->shown().back().text;
        EXPECT_NE(notice.find("could not be printed"), std::string::npos) << notice;
        EXPECT_NE(notice.find((c.moved ? pictures : c.folder).string()), std::string::npos) << notice;
        for (const std::string& p : now) fs::remove(p);
    }
    std::ifstream older(pictures / "IMG_0002.jpg");
    std::string text;
    std::getline(older, text);
    EXPECT_EQ(text, "an older scan");
}

}  // namespace
