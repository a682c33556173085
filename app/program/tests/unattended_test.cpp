// Unattended runs: the answers file, the shipped defaults, the headless
// dialogs and message boxes, and the lines and exit code at the end.
#include "orbellina/unattended.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/messages.h"
#include "core/strings.h"
#include "layouts/layouts.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "workspace/workspace.h"

namespace ob = orbellina;
namespace fs = std::filesystem;

namespace {

// Each text goes through parseAnswers, which hands back an optional and, on refusal, writes a
// reason. The reason is matched by a fragment, so its wording may change as long as the line,
// table or key named here stays in it.
TEST(Answers, FileTextIsReadOrRefusedWithAReason) {
    struct Case {
        const char* text;
        bool ok;
        const char* reason;  // part of the reason when refused
    };
    // An empty text is accepted and simply sets no answers. Button numbers must be whole numbers
    // from 0 to 99, so 100, -1, the string "1" and 1.5 share one reason. Message keys must fit 32
    // bits: 0x1FFFFFFFF is 8589934591, above the largest value 4294967295, and 0x has no digits.
    const Case cases[] = {
        {"", true, ""},
        {"[dialog]\n8124 = 1\n[message]\n\"0x9E901\" = 2\n\"630016\" = 1\n", true, ""},
        {"[dialog]\n8124 = \n", false, "line 2"},
        {"[dialogs]\n8124 = 1\n", false, "unknown table [dialogs]"},
        {"dialog = 3\n", false, "not a table"},
        {"[dialog]\nnext = 1\n", false, "\"next\" is not a number"},
        {"[message]\n\"0x\" = 1\n", false, "not a number"},
        {"[message]\n\"0x1FFFFFFFF\" = 1\n", false, "not a number"},
        {"[dialog]\n8124 = 100\n", false, "from 0 to 99"},
        {"[dialog]\n8124 = -1\n", false, "from 0 to 99"},
        {"[dialog]\n8124 = \"1\"\n", false, "from 0 to 99"},
        {"[dialog]\n8124 = 1.5\n", false, "from 0 to 99"},
        {"[dialog]\n8124 = 2e87\n", false, "from 0 to 99"},  // a float far outside int64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto answers = ob::parseAnswers(c.text, &why);
        EXPECT_EQ(answers.has_value(), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
    // Message keys may be written in hex or decimal and are looked up by number: "0x9E901" is
    // found as 649473, and "630016" would equally be 0x99D00.
    const auto answers = ob::parseAnswers("[dialog]\n8124 = 1\n[message]\n\"0x9E901\" = 2\n\"630016\" = 3\n");
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->dialog(8124), 1);
    EXPECT_EQ(answers->dialog(3327), 1) << "unset: the first button";
    EXPECT_EQ(answers->message(0x9E901), 2);
    EXPECT_EQ(answers->message(630016), 3);
    // A text of # signs is one TOML comment and would parse as empty, so this refusal comes from
    // the size limit, one byte past kMaxAnswersBytes.
    EXPECT_FALSE(ob::parseAnswers(std::string(ob::kMaxAnswersBytes + 1, '#')));
}

TEST(Answers, ShippedDefaultsAnswerTheQuestionsThatWouldWaitAndAFileOverridesThem) {
    std::string why;
    auto defaults = ob::readAnswersFile(fs::path(ORB_SOURCE_DIR) / "resources/app/unattended-answers.toml", &why);
    ASSERT_TRUE(defaults) << why;
    // An id missing from the file would answer 1, so a 2 shows that the shipped file really has an
    // entry for each of these dialogs.
    for (const int id : {8124, 8102, 8103, 8104, 8105, 3327}) EXPECT_EQ(defaults->dialog(id), 2) << id;
    EXPECT_EQ(defaults->message(0x98A00), 1);

    const fs::path file = orbtest::sandboxRoot() / "answers.toml";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before readAnswersFile opens it.
    std::ofstream(file) << "[dialog]\n8124 = 1\n";
    const auto mine = ob::readAnswersFile(file, &why);
    ASSERT_TRUE(mine) << why;
    // The merge overwrites what the second file sets: 8124 goes from 2 to 1. An id the second file
    // leaves unset must keep its earlier answer. If merge copied the fallback 1 for unset ids,
    // 8102 would drop from 2 to 1.
    defaults->merge(*mine);
    EXPECT_EQ(defaults->dialog(8124), 1);
    EXPECT_EQ(defaults->dialog(8102), 2);
    EXPECT_FALSE(ob::readAnswersFile(orbtest::sandboxRoot() / "missing.toml", &why));
    EXPECT_NE(why.find("missing.toml"), std::string::npos);
}

// A file that cannot be read is refused with its name, never taken as empty
// (which would run with the default answers).
TEST(Answers, AFileThatCannotBeReadIsRefusedByName) {
    const fs::path folder = orbtest::sandboxRoot() / "answers-folder.toml";
    fs::create_directories(folder);
    const fs::path large = orbtest::sandboxRoot() / "large.toml";
    std::ofstream(large) << std::string(ob::kMaxAnswersBytes + 1, '#');
    const fs::path closed = orbtest::sandboxRoot() / "closed.toml";
    std::ofstream(closed) << "[dialog]\n8124 = 1\n";
    fs::permissions(closed, fs::perms::none);
    // /proc/self/mem can be opened, but a read from its start fails because nothing is mapped at
    // address 0. It covers a read error after a successful open, which the folder and the file
    // without permissions don't do reliably.
    std::vector<fs::path> files = {"/proc/self/mem", folder, large};
    // Root reads a file of mode 000 all the same.
    if (::geteuid() != 0) files.push_back(closed);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file);
        std::string why;
        EXPECT_FALSE(ob::readAnswersFile(file, &why));
        EXPECT_NE(why.find(file.string()), std::string::npos) << why;
    }
}

// The ids are split by whether the function can do its work without a window. refuseFunction, used
// further down, reports a function of the first group and gives exit code 2.
TEST(Answers, WindowOnlyFunctionsNeedADisplay) {
    for (const int id : {3300, 3306, 3323, 3324, 3331, 3332, 3632, 8112, 8115, 8116})
        EXPECT_TRUE(ob::needsDisplay(id)) << id;
    for (const int id : {3301, 3302, 3303, 3308, 3336, 3337, 8106}) EXPECT_FALSE(ob::needsDisplay(id)) << id;
}

// Sets up the strings, the recording workspace and a temporary output file before each test. A
// test then calls make() to install a run, drives dialogs or the workspace, and reads what
// finish() wrote through printed().
class UnattendedRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetStringsFolder(fs::path(ORB_SOURCE_DIR) / "resources" / "strings");
        ::setenv(workspace::kWorkspaceEnv, ("record:" + (orbtest::sandboxRoot() / "ws.jsonl").string()).c_str(), 1);
        out = std::tmpfile();
    }
    // The dialog factory, message box host and shared workspace are process-wide, so they are put
    // back here; otherwise the next test in the same process would still reach this test's run.
    void TearDown() override {
        core::SetDlgMainFactory(nullptr);
        core::SetMessageBoxHost(nullptr);
        workspace::setShared(nullptr);
        core::SetStringsFolder({});
        std::fclose(out);
    }
    // The flush and rewind make everything written so far readable from the start. The character
    // is kept as an int so that a 0xFF byte is not mistaken for EOF.
    std::string printed() {
        std::fflush(out);
        std::rewind(out);
        std::string s;
        for (int ch; (ch = std::fgetc(out)) != EOF;) s += char(ch);
        return s;
    }
    // The answers must be valid text, since the parsed optional is dereferenced unchecked. The
    // shipped defaults are not merged in, so an id left out of the text answers 1.
    std::shared_ptr<ob::UnattendedRun> make(const char* answers) {
        auto run = std::make_shared<ob::UnattendedRun>(*ob::parseAnswers(answers));
        run->install();
        return run;
    }
    // A file in place (the report names the placed files that are there).
    static std::string Placed(const std::string& name) {
        // The file is created on every call, also when the path is just wanted for an expected
        // line, so a path returned from here names an existing file.
        const fs::path p = orbtest::sandboxRoot() / "placed" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "page";
        return p.string();
    }
    std::FILE* out = nullptr;
};

TEST_F(UnattendedRunTest, DialogsAndBoxesAnswerFromTheScriptAndProgressWindowsRunTheirJob) {
    auto run = make("[dialog]\n8124 = 2\n[message]\n\"0x98A00\" = 2\n");
    EXPECT_EQ(core::RunDialog(nullptr, core::kDlgNextPage, 9600, 123456, core::kShowModal), 2);
    // 8102 is not in this script, so it takes the first button, although the shipped defaults
    // answer it with 2.
    EXPECT_EQ(core::RunDialog(nullptr, 8102, 9139, 123456, core::kShowModal), 1);
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x98A00, 123456), 2);

    EXPECT_EQ(core::RunDialog(nullptr, core::kDlgProgress, 9153, 123456, core::kShowModal), core::kAnswerJobEnded)
        << "without a job the progress window ends at once";
    // The job gets what the window was opened for; its code is the window's
    // RetCode (a conversion's result).
    std::vector<ob::ProgressRequest> jobs;
    run->setProgressJob([&jobs](const ob::ProgressRequest& r, const core::ProgressCallback& progress) {
        jobs.push_back(r);
        SM_ProgressInfo_struct record{};
        record.totalImgCount = 3;
        progress(record);
        // The result depends on the argument so that the two calls can be told apart: 0x9CA04 for
        // the window given outputs, 0 for the one opened by RunDialog without any.
        return std::uint32_t(r.argument ? 0x9CA04 : 0);
    });
    auto outputs = std::make_shared<std::vector<core::ImageObject>>();
    std::unique_ptr<core::DlgMain> dlg = core::MakeDlgMain();
    dlg->setCtrlID(core::kDlgProgress);
    dlg->setScanID(8126);
    dlg->setArgument(outputs);
    dlg->setXFromType(2);
    // DoModal returns the same answer whether or not a job ran; the job's own code has to be read
    // from RetCode.
    EXPECT_EQ(dlg->DoModal(nullptr, core::kShowModal), core::kAnswerJobEnded);
    EXPECT_EQ(dlg->RetCode(), 0x9CA04u);
    EXPECT_EQ(core::RunDialog(nullptr, core::kDlgProgress, 9153, 123456, core::kShowModal), core::kAnswerJobEnded);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].scanId, 8126);
    // Shared pointers compare by address, so the job must receive the very vector the window was
    // given, not a copy it would fill in vain.
    EXPECT_EQ(jobs[0].argument, outputs);
    EXPECT_EQ(jobs[0].xformType, 2);
    EXPECT_EQ(jobs[1].argument, nullptr);
    // The job's 0x9CA04 belongs to its window. With no functionEnded call and a last error of 0,
    // the run still ends with 0 and prints nothing.
    EXPECT_EQ(run->finish(0, 123456, out), 0);
    EXPECT_EQ(printed(), "");
}

// The log names every window beside its id: a dialog by its title and first
// text, a progress window by its function or job and each status it shows.
TEST_F(UnattendedRunTest, TheLogNamesEachWindowBesideItsId) {
    auto run = make("");
    run->setProgressJob([](const ob::ProgressRequest&, const core::ProgressCallback& progress) {
        SM_ProgressInfo_struct record{};
        record.totalImgCount = 1;
        // Status 3 is sent twice to show that an unchanged status is not logged again; the next
        // line after its page count must be the one for status 6.
        for (std::uint32_t status : {3u, 3u, 6u}) {
            record.scanStatusMsg = status;
            progress(record);
        }
        return std::uint32_t(0);
    });
    ::testing::internal::CaptureStderr();
    core::RunDialog(nullptr, 8117, 9153, 123456, core::kShowModal);
    for (int job : {3301, 8127}) {
        std::unique_ptr<core::DlgMain> dlg = core::MakeDlgMain();
        dlg->SetUICID(123456);
        dlg->setCtrlID(core::kDlgProgress);
        dlg->setScanID(job);
        dlg->DoModal(nullptr, core::kShowModal);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string note = core::Text(123456, 9322).substr(0, 20);
    EXPECT_NE(log.find("dialog 8117 \""), std::string::npos) << log;
    EXPECT_NE(log.find(note), std::string::npos) << log;
    EXPECT_NE(log.find("progress 3301 (Auto Scan) started"), std::string::npos) << log;
    // The three lines are searched as one string, so they must follow each other directly. With a
    // total of 1 and no page counted yet, the middle one reads 0 of 1.
    EXPECT_NE(log.find("progress 3301 (Auto Scan): \"" + core::Text(0, layouts::StatusStringId(3)) +
                       "\"\n"
                       "orbellina: progress 3301 (Auto Scan): 0 of 1 pages done\n"
                       "orbellina: progress 3301 (Auto Scan): \"" +
                       core::Text(0, layouts::StatusStringId(6)) + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("progress 8127 (recognising text) ended with 0x0"), std::string::npos) << log;
}

// The run is installed once the program's threads run: without
// ORBELLINA_WORKSPACE it records on stdout and leaves the environment as it is.
TEST_F(UnattendedRunTest, WithoutAWorkspaceChosenItRecordsAndLeavesTheEnvironmentAlone) {
    ::unsetenv(workspace::kWorkspaceEnv);
    // Both the block's address and its entries are kept: adding a variable can move the block,
    // while changing one may leave the address the same. The snapshot comes after unsetenv, so the
    // test's own change is not counted.
    char** const block = environ;
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    auto run = make("");
    testing::internal::CaptureStdout();
    workspace::shared().openFiles({"/p/IMG_0001.jpg"});
    // The workspace record goes to stdout, while the lines of finish() go to the file passed to
    // it, so the two are checked apart.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "workspace: open default /p/IMG_0001.jpg\n");
    EXPECT_EQ(environ, block);
    std::vector<std::string> after;
    for (char** e = environ; *e != nullptr; ++e) after.emplace_back(*e);
    EXPECT_EQ(after, entries);
    EXPECT_EQ(run->finish(0, 123456, out), 0);
    EXPECT_EQ(printed(), "saved /p/IMG_0001.jpg\nhanded to the viewer\n");
}

TEST_F(UnattendedRunTest, TheEndOfTheRunSaysWhereFilesWentAndWhatFailed) {
    // lines is the expected start of the output, and one ending in a colon and a space means that
    // a message text must follow. code is the exit code: 0 for success, 1 for a failure or unsaved
    // pages, 2 for a function that needs a display, 130 for an interrupted run.
    struct Case {
        const char* name;
        std::function<void(ob::UnattendedRun&)> arrange;
        std::uint32_t lastError;
        int code;
        std::string lines;
        bool interrupted = false;
    };
    const Case cases[] = {
        {"hand-offs",
         [](ob::UnattendedRun&) {
             workspace::shared().revealFiles({"/p/IMG_0001.jpg", "/p/IMG_0002.jpg"});
             workspace::shared().openFiles({"/p/IMG_0003.jpg"});
             // Handing over an empty list adds no line to the report.
             workspace::shared().openFiles({});
         },
         0, 0,
         "saved /p/IMG_0001.jpg\nsaved /p/IMG_0002.jpg\nhanded to the file manager\nsaved /p/IMG_0003.jpg\n"
         "handed to the viewer\n"},
        {"a failed run", [](ob::UnattendedRun&) {}, 0x98A00, 1, "error 0x98A00: "},
        // The driver's last error may be cleared after the function (a device
        // registration starts the engine again): the function's own counts.
        {"a function's error cleared later", [](ob::UnattendedRun& r) { r.functionEnded(3303, 0xEEA00, 0); }, 0, 1,
         "error 0xEEA00: "},
        {"a device's failure",
         [](ob::UnattendedRun& r) {
             // The text shown here is what the report prints after the code, and the run fails
             // although one file was placed.
             core::ShowErrorText(nullptr, "Paper jam.", 123456);
             r.functionEnded(3301, 0xB0C00, 1);
         },
         0, 1, "error 0xB0C00: Paper jam.\n"},
        // A full destination after two pages: both named, and where the rest went.
        {"a save that failed part way",
         [](ob::UnattendedRun& r) {
             const std::string one = Placed("IMG_0001.jpg"), two = Placed("IMG_0002.jpg");
             workspace::shared().openFiles({one});
             // The first page was already handed to the viewer and must not be listed again. The
             // second exists and gets its own saved line, and the third is left out because no
             // file is at that path.
             r.functionEnded(3301, 0x9E700, 2, {one, two, "/p/moved-by-the-hand-off.jpg"}, "/r/20240101-000000");
         },
         0, 1,
         "saved " + Placed("IMG_0001.jpg") + "\nhanded to the viewer\nsaved " + Placed("IMG_0002.jpg") +
             "\n"
             "pages that were not saved were kept in /r/20240101-000000\nerror 0x9E700: "},
        {"pages kept without an error", [](ob::UnattendedRun& r) { r.functionEnded(3303, 0, 0, {}, "/r/x"); }, 0, 1,
         "pages that were not saved were kept in /r/x\n"},
        {"a scan that placed no file", [](ob::UnattendedRun& r) { r.functionEnded(3303, 0, 0); }, 0, 1,
         "function 3303 saved nothing\n"},
        {"a scan that placed its files", [](ob::UnattendedRun& r) { r.functionEnded(3303, 0, 3); }, 0, 0, ""},
        {"the device name written", [](ob::UnattendedRun& r) { r.functionEnded(8106, 0, 0); }, 0, 0, ""},
        {"a signal", [](ob::UnattendedRun& r) { r.functionEnded(3303, 0, 0); }, 0, 130,
         "interrupted: the scan was cancelled\n", true},
        {"a window-only function", [](ob::UnattendedRun& r) { r.refuseFunction(3300); }, 0, 2,
         "function 3300 needs a display\n"},
        {"the save dialog cancelled",
         [](ob::UnattendedRun&) {
             auto dlg = core::MakeDlgMain();
             dlg->setCtrlID(3327);
             dlg->SetFileList({core::ImageObject{"/w/1.tif", {}}, core::ImageObject{"/w/2.tif", {}}});
             // The script made for each case answers 3327 with 2, the cancel button here. The two
             // files in the list become the count of unsaved pages.
             EXPECT_EQ(dlg->DoModal(nullptr, core::kShowModal), 2);
         },
         0, 1, "the save dialog was cancelled; 2 pages left unsaved\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = make("[dialog]\n3327 = 2\n");
        c.arrange(*run);
        // A fresh file per case keeps earlier lines out of the comparison; TearDown closes the
        // last one.
        std::fclose(out);
        out = std::tmpfile();
        // The interrupted flag outranks the missing files: functionEnded(3303, 0, 0) gives 1 and a
        // saved nothing line without it, but 130 and the cancelled line with it.
        EXPECT_EQ(run->finish(c.lastError, 123456, out, c.interrupted), c.code);
        const std::string text = printed();
        EXPECT_EQ(text.substr(0, c.lines.size()), c.lines);
        if (c.lines.size() >= 2 && c.lines.compare(c.lines.size() - 2, 2, ": ") == 0) {
            // The extra 1 allows for the newline. "error 0x98A00: " has 15 characters, so the
            // output needs at least 17, which is one character of message besides the line end.
            EXPECT_GT(text.size(), c.lines.size() + 1) << "the message's text follows";
        }
    }
}

}  // namespace
