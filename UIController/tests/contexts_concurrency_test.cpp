// Handles side by side: two handles of one process keep their own memory and
// share only the files and the lock; another process saving in a loop never
// makes a read fail; two threads on one handle never see a torn string while
// a second handle saves.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "UIController.h"
#include "orbtest/sandbox.h"
#include "support/fennick_test_support.h"
#include "support/scripted_page_steps.h"

extern char** environ;

namespace fennick {
namespace {

using namespace fennick::test;
namespace fs = std::filesystem;

constexpr uint32_t kCommonText = 0x80010;  // a string of the common file
constexpr uint32_t kScratch = 0x10030;     // a value kept in memory only

// Every handle starts with the same host and model, so the handles of a test differ only in what
// is set on them afterwards. A failed start is recorded by EXPECT, since a function that returns a
// value cannot use ASSERT.
YSQUC_Context_struct* Open() {
    YSQUC_Context_struct* h = nullptr;
    EXPECT_EQ(UIController_Initialize(&h), 1u);
    SetStartFacts(h, "Viewer", {Device("Vessa ZA540")});
    return h;
}

// The size passed is in bytes and leaves out the terminating zero.
void Set(YSQUC_Context_struct* h, const std::string& text) {
    EXPECT_EQ(UIController_SetString(h, kCommonText, text.c_str(), static_cast<uint32_t>(text.size())), 1u);
}

// uicdump reads every settings file of the preferences folder.
bool EveryFileParses(std::string* out) {
    // Builds one command line with every file as a quoted argument, so a single exit status
    // answers for all of them.
    std::string command = (orbtest::programFolder() / "uicdump").string();
    for (const std::string& name : SettingsFiles()) {
        command += " '" + (PrefFolder() / name).string() + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        *out += buffer;
    }
    // True only when the pipe opened and the tool exited with 0; the output gathered so far stays
    // in out for the failure message.
    return pipe && ::pclose(pipe) == 0;
}

TEST(Contexts, TwoHandlesKeepTheirOwnMemoryAndARestartShowsTheLastWriter) {
    // An empty preferences folder makes sure that the text found after the restart was written by
    // this test.
    fs::remove_all(PrefFolder());
    YSQUC_Context_struct* first = Open();
    YSQUC_Context_struct* second = Open();
    ASSERT_EQ(UIController_Update(first, 0), 1u);
    ASSERT_EQ(UIController_Update(second, 0), 1u);
    // Both handles write the same identifiers with different values, so anything shared in memory
    // would show up in the checks below.
    Set(first, "first");
    Set(second, "second");
    UIController_SetValue(first, kScratch, 1);
    UIController_SetValue(second, kScratch, 2);
    EXPECT_EQ(GetString(first, kCommonText), "first");
    EXPECT_EQ(GetString(second, kCommonText), "second");
    EXPECT_EQ(UIController_GetValue(first, kScratch), 1u);
    EXPECT_EQ(UIController_GetValue(second, kScratch), 2u);

    ASSERT_EQ(UIController_SaveSetting(first), 1u);
    // The second handle is the last to save and also the last to be terminated, so its text is the
    // one the restart must show.
    ASSERT_EQ(UIController_SaveSetting(second), 1u);
    EXPECT_EQ(LastError(first), 0u);
    EXPECT_EQ(LastError(second), 0u);
    EXPECT_EQ(UIController_Terminate(&first), 1u);
    EXPECT_EQ(UIController_Terminate(&second), 1u);
    std::string dump;
    EXPECT_TRUE(EveryFileParses(&dump)) << dump;

    YSQUC_Context_struct* again = Open();
    ASSERT_EQ(UIController_Update(again, 0), 1u);
    EXPECT_EQ(GetString(again, kCommonText), "second");
    EXPECT_EQ(UIController_Terminate(&again), 1u);
}

// The other process: this test again, saving in a loop into this one's
// preferences folder (given by its configuration folder).
constexpr const char* kSaverEnv = "FENNICK_TEST_SAVER_CONFIG";
constexpr int kSaves = 60;

TEST(Contexts, ReadsNeverFailWhileAnotherProcessSavesInALoop) {
    // The variable is set only for the spawned copy, which therefore takes this branch and returns
    // before it could spawn a process of its own.
    if (const char* config = std::getenv(kSaverEnv)) {
        ::setenv("XDG_CONFIG_HOME", config, 1);
        YSQUC_Context_struct* h = Open();
        ASSERT_EQ(UIController_Update(h, 0), 1u);
        for (int i = 0; i < kSaves; ++i) {
            // The text alternates, so each save changes the content. With 60 rounds the last index
            // is 59 and the final text is "saver odd".
            Set(h, i % 2 ? "saver odd" : "saver even");
            ASSERT_EQ(UIController_SaveSetting(h), 1u);
            ASSERT_EQ(LastError(h), 0u) << std::hex << LastError(h);
        }
        EXPECT_EQ(UIController_Terminate(&h), 1u);
        return;
    }
    fs::remove_all(PrefFolder());
    ScopedPageSteps steps;
    YSQUC_Context_struct* h = Open();
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    ASSERT_EQ(UIController_Update(h, 1), 1u) << std::hex << LastError(h);
    ASSERT_EQ(UIController_SaveSetting(h), 1u);

    ::setenv(kSaverEnv, std::getenv("XDG_CONFIG_HOME"), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Must stay equal to this test's suite and name, or the child would not run the saver branch.
    const std::string filter = "--gtest_filter=Contexts.ReadsNeverFailWhileAnotherProcessSavesInALoop";
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    // The child gets its copy of the environment here, so the saver variable has to be set before
    // this call and can be removed right after it.
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    ::unsetenv(kSaverEnv);
    ASSERT_EQ(spawned, 0);
    int updates = 0, status = 0;
    // Reads until the saver has ended, and once more after it.
    for (bool running = true; running; ++updates) {
        // WNOHANG gives 0 while the child runs. When it gives the child's id, running turns false
        // but the body still goes on to one more read.
        running = ::waitpid(child, &status, WNOHANG) == 0;
        ASSERT_EQ(UIController_Update(h, 3), 1u) << std::hex << LastError(h);
        ASSERT_EQ(LastError(h), 0u) << std::hex << LastError(h);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the saver failed; see its output above";
    // A single round would mean that the saver had ended before the first read, so nothing would
    // have been tested side by side.
    EXPECT_GT(updates, 1);
    EXPECT_EQ(UIController_Terminate(&h), 1u);
    // No recovery deleted anything: a new start reads a value the saver wrote
    // (this handle's exit saved the last one it read).
    YSQUC_Context_struct* again = Open();
    ASSERT_EQ(UIController_Update(again, 0), 1u);
    const std::string last = GetString(again, kCommonText);
    EXPECT_TRUE(last == "saver odd" || last == "saver even") << last;
    EXPECT_EQ(UIController_Terminate(&again), 1u);
}

TEST(Threads, ReadersNeverSeeATornStringWhileWritersUpdateAndSave) {
    fs::remove_all(PrefFolder());
    ScopedPageSteps steps;
    YSQUC_Context_struct* h = Open();
    YSQUC_Context_struct* other = Open();
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    ASSERT_EQ(UIController_Update(h, 1), 1u) << std::hex << LastError(h);
    ASSERT_EQ(UIController_Update(other, 0), 1u);
    // The texts differ in length, 300 against 202 bytes, and in their letters, so a mixture of the
    // two equals neither. The second ends in a two-byte UTF-8 character, which a cut in the wrong
    // place would split.
    const std::string texts[2] = {std::string(300, 'a'), std::string(200, 'b') + "\xC3\xA9"};
    Set(h, texts[0]);
    // Set and saved before the threads start, so the reader has one of the two expected texts to
    // find from its first round.
    ASSERT_EQ(UIController_SaveSetting(h), 1u);

    constexpr int kRounds = 150;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (writing.load()) {
            std::string got;
            // Only a successful read that matches neither text counts as torn; a failed read is
            // passed over.
            if (UIController_GetString(h, kCommonText, &got) == 1 && got != texts[0] && got != texts[1]) {
                ++torn;
            }
            const uint32_t v = UIController_GetValue(h, kScratch);
            // The writer stores 0 to 149, so a larger number was never written. 0xFFFFFFFF is let
            // through by the first condition.
            if (v != 0xFFFFFFFFu && v >= kRounds) {
                ++torn;
            }
            ++reads;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            Set(h, texts[i % 2]);
            UIController_SetValue(h, kScratch, static_cast<uint32_t>(i));
            // Every tenth round, 15 in all, also reads and saves the files. Those indexes are
            // even, so the text set just before is texts[0].
            if (i % 10 == 0) {
                EXPECT_EQ(UIController_Update(h, 3), 1u) << std::hex << LastError(h);
                EXPECT_EQ(UIController_SaveSetting(h), 1u);
            }
        }
    });
    std::thread saver([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            Set(other, texts[i % 2]);
            EXPECT_EQ(UIController_SaveSetting(other), 1u);
        }
    });
    // Both writing threads are joined before the flag falls, which keeps the reader busy for the
    // whole time they run. The counters are read only after the reader has been joined too.
    writer.join();
    saver.join();
    writing = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(LastError(h), 0u) << std::hex << LastError(h);
    EXPECT_EQ(LastError(other), 0u) << std::hex << LastError(other);
    EXPECT_EQ(UIController_Terminate(&h), 1u);
    EXPECT_EQ(UIController_Terminate(&other), 1u);
    std::string dump;
    EXPECT_TRUE(EveryFileParses(&dump)) << dump;
}

}  // namespace
}  // namespace fennick
