// The shared main's runner that gives every test a process and folder of its
// own (--orb_each_test_alone), as ctest runs the test programs: a failure it
// did not report would pass a broken build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orbtest/cpu_time.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"

namespace fs = std::filesystem;

namespace {

struct FixtureRun {
    int exitCode = -1;
    std::string output;
};

FixtureRun runFixture(const std::string& arguments) {
    const std::string command = std::string(ORB_MAIN_FIXTURE) + " " + arguments + " 2>&1";
    FixtureRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bound of a hanging test: a test process of a sanitized build takes
// longer than 300 ms to start.
constexpr const char* kHangLimit = orbtest::kSanitized ? "3" : "0.3";
constexpr const char* kHangText = orbtest::kSanitized ? "timed out after 3000 ms" : "timed out after 300 ms";

}  // namespace

TEST(EachTestAlone, ReportsEveryOutcomeAndFailsTheRunForAnyFailure) {
    const FixtureRun run =
        runFixture(std::string("--orb_each_test_alone=") + kHangLimit + " --gtest_filter=Outcomes.*");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(has(run.output, "[       OK ] Outcomes.Passes (")) << run.output;
    EXPECT_TRUE(has(run.output, "the expected failure")) << run.output;
    EXPECT_TRUE(has(run.output, "[  FAILED  ] Outcomes.Fails: failed (exit code 1)")) << run.output;
    EXPECT_TRUE(has(run.output, "[  FAILED  ] Outcomes.Crashes: ended by signal")) << run.output;
    EXPECT_TRUE(has(run.output, std::string("[  FAILED  ] Outcomes.Hangs: ") + kHangText)) << run.output;
    // A hang or crash does not end the run: the tests after it still run.
    EXPECT_TRUE(has(run.output, "[       OK ] Outcomes.PassesAfterTheOthers (")) << run.output;
    EXPECT_TRUE(has(run.output, "5 tests, each in its own process: 2 passed, 0 skipped, 3 failed.")) << run.output;
}

TEST(EachTestAlone, ExitCodeFollowsWhatRan) {
    struct Case {
        const char* filter;
        int exitCode;
        const char* summary;
    };
    const Case cases[] = {
        {"Outcomes.Passes*", 0, "2 tests, each in its own process: 2 passed, 0 skipped, 0 failed."},
        // Only skipped tests: ctest shows the suite as skipped (SKIP_RETURN_CODE).
        {"Skips.*", 77, "2 tests, each in its own process: 0 passed, 2 skipped, 0 failed."},
        {"Skips.*:Outcomes.Passes", 0, "3 tests, each in its own process: 1 passed, 2 skipped, 0 failed."},
        // gtest's negative patterns; disabled tests stay out.
        {"Outcomes.*-Outcomes.Fails:Outcomes.Crashes:Outcomes.Hangs", 0, "2 tests, each in its own process: 2 passed"},
        {"*Off*", 1, "No test matches the filter"},
    };
    for (const Case& c : cases) {
        const FixtureRun run = runFixture(std::string("--orb_each_test_alone=5 '--gtest_filter=") + c.filter + "'");
        EXPECT_EQ(run.exitCode, c.exitCode) << c.filter << "\n" << run.output;
        EXPECT_TRUE(has(run.output, c.summary)) << c.filter << "\n" << run.output;
    }
}

TEST(EachTestAlone, EveryTestHasItsOwnProcessFolderAndGlobals) {
    const fs::path notes = orbtest::sandboxRoot() / "notes.txt";
    ::setenv("ORB_FIXTURE_NOTES", notes.c_str(), 1);
    const FixtureRun run = runFixture("--orb_each_test_alone=5 --gtest_filter=Folders.*:State.*");
    ::unsetenv("ORB_FIXTURE_NOTES");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(notes);
    std::set<std::string> homes, processes;
    std::string home, pid;
    while (in >> home >> pid) {
        homes.insert(home);
        processes.insert(pid);
        // Each test's folder is removed when it ends.
        EXPECT_FALSE(fs::exists(home)) << home;
    }
    EXPECT_EQ(homes.size(), 2u);
    EXPECT_EQ(processes.size(), 2u);
}

TEST(EachTestAlone, WithoutTheFlagTheProgramRunsItsTestsAsGtestDoes) {
    const FixtureRun run = runFixture("--gtest_filter=State.*");
    // In one process the second test sees the first one's change.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(has(run.output, "[  FAILED  ] State.SeesItUnchanged")) << run.output;
}

// The build's listing of a program's suites for ctest (cmake/OrbGTestSuites.cmake):
// every enabled test lands in exactly one suite's entry, run through the runner.
TEST(EachTestAlone, TheSuiteListingGivesEveryEnabledTestToOneEntry) {
    const fs::path out = orbtest::sandboxRoot() / "fixture_suites.cmake";
    const std::string command = std::string("'") + ORB_CMAKE + "' -D 'PROGRAM=" + ORB_MAIN_FIXTURE +
                                "' -D TARGET=fixture -D WORKDIR=. -D 'CTEST_FILE=" + out.string() +
                                "' -D LIMIT=7 -P '" + ORB_SUITES_SCRIPT + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string listing = text.str();
    for (const char* entry : {"fixture:Folders", "fixture:State", "fixture:Outcomes", "fixture:Skips"}) {
        EXPECT_TRUE(has(listing, std::string("add_test([==[") + entry + "]==] [==[" + ORB_MAIN_FIXTURE +
                                     "]==] [==[--orb_each_test_alone=7]==] [==[--gtest_filter=" +
                                     (std::string(entry).substr(8)) + ".*]==])"))
            << entry << "\n"
            << listing;
    }
    EXPECT_TRUE(has(listing,
                    "set([==[fixture:Outcomes_CASES]==] [==[Outcomes.Passes;Outcomes.Fails;Outcomes.Crashes;"
                    "Outcomes.Hangs;Outcomes.PassesAfterTheOthers]==])"))
        << listing;
    // Five tests at 7 s each, and a minute for the program itself.
    EXPECT_TRUE(has(listing, "TIMEOUT 95 COST 5 SKIP_RETURN_CODE 77")) << listing;
    EXPECT_TRUE(has(listing, "set(fixture_TESTS [==[fixture:Folders;fixture:State;fixture:Outcomes;fixture:Skips]==])"))
        << listing;
    EXPECT_FALSE(has(listing, "DISABLED_")) << listing;
}
