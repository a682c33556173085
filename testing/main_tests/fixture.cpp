// A test program whose tests pass, fail, crash, hang, skip and look at their
// folders: what the shared main's one-process-per-test runner must report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Where the folder tests leave a line for the test that runs them.
void note(const std::string& line) {
    const char* out = std::getenv("ORB_FIXTURE_NOTES");
    ASSERT_NE(out, nullptr);
    std::ofstream(out, std::ios::app) << line << "\n";
}

}  // namespace

TEST(Folders, First) {
    const fs::path home = std::getenv("HOME");
    EXPECT_FALSE(fs::exists(home / "left-by-a-test"));
    std::ofstream(home / "left-by-a-test") << "x";
    note(home.string() + " " + std::to_string(::getpid()));
}

TEST(Folders, Second) {
    const fs::path home = std::getenv("HOME");
    EXPECT_FALSE(fs::exists(home / "left-by-a-test"));
    std::ofstream(home / "left-by-a-test") << "x";
    note(home.string() + " " + std::to_string(::getpid()));
}

// A global that a test changes: the next test must not see the change.
int g_changed = 0;

TEST(State, ChangesAGlobal) {
    EXPECT_EQ(g_changed, 0);
    g_changed = 1;
}

TEST(State, SeesItUnchanged) { EXPECT_EQ(g_changed, 0); }

TEST(Outcomes, Passes) {}
TEST(Outcomes, Fails) { EXPECT_EQ(1, 2) << "the expected failure"; }
TEST(Outcomes, Crashes) { ::raise(SIGSEGV); }
TEST(Outcomes, Hangs) {
    while (true) ::pause();
}
TEST(Outcomes, PassesAfterTheOthers) {}

TEST(Skips, One) { GTEST_SKIP() << "not here"; }
TEST(Skips, Two) { GTEST_SKIP() << "nor here"; }

TEST(DISABLED_Off, NeverRuns) { FAIL(); }
