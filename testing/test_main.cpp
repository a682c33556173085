// Shared main of every test program: runs the tests inside a fresh temporary
// folder so that no test reads or writes the user's real files.
//
// With --orb_each_test_alone=<seconds> (how ctest runs the programs) every
// selected test runs in a process of its own, forked from this one once the
// program is loaded, each in its own fresh folder, within <seconds>: tests stay
// as separate as when each was started on its own, without paying a program's
// start (loading and relocating some 60 shared libraries) for each of them.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orbtest/sandbox.h"

namespace fs = std::filesystem;

namespace orbtest {
namespace {

fs::path g_root;

void setVar(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

fs::path makeDir(const fs::path& p, mode_t mode = 0755) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
}

void prepareSandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/orbtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    g_root = tmpl;
    const fs::path home = makeDir(g_root / "home");
    setVar("HOME", home);
    setVar("XDG_CONFIG_HOME", makeDir(home / ".config"));
    setVar("XDG_DATA_HOME", makeDir(home / ".local/share"));
    setVar("XDG_STATE_HOME", makeDir(home / ".local/state"));
    setVar("XDG_CACHE_HOME", makeDir(home / ".cache"));
    setVar("XDG_CONFIG_DIRS", makeDir(g_root / "etc/xdg"));
    setVar("XDG_DATA_DIRS", makeDir(g_root / "usr/share"));
    setVar("XDG_RUNTIME_DIR", makeDir(g_root / "run", 0700));
    setVar("TMPDIR", makeDir(g_root / "tmp"));
    ::setenv("TZ", "UTC", 1);
    // Scanners: the simulated set; SANE, when a test asks for it, reads no
    // configuration of the machine (an empty backend list).
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    const fs::path saneConfig = makeDir(g_root / "etc/sane.d");
    {
        std::FILE* f = std::fopen((saneConfig / "dll.conf").c_str(), "w");
        if (f != nullptr) std::fclose(f);
    }
    setVar("SANE_CONFIG_DIR", saneConfig);
    ::tzset();
}

}  // namespace

const fs::path& sandboxRoot() { return g_root; }

fs::path programFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path otherFileSystemFolder() {
    struct stat here {};
    if (::stat(g_root.c_str(), &here) != 0) return {};
    for (const char* base : {"/dev/shm", "/var/tmp", "/tmp"}) {
        struct stat there {};
        if (::stat(base, &there) == 0 && S_ISDIR(there.st_mode) && there.st_dev != here.st_dev &&
            ::access(base, W_OK) == 0) {
            return base;
        }
    }
    return {};
}

}  // namespace orbtest

namespace orbtest {
namespace {

int runInSandbox() {
    prepareSandbox();
    const int rc = RUN_ALL_TESTS();
    if (std::getenv("ORB_KEEP_TEST_DIR") == nullptr) {
        std::error_code ec;
        // Tests may leave read-only folders behind; make them removable first.
        for (auto it = fs::recursive_directory_iterator(g_root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(g_root, ec);
    }
    return rc;
}

// gtest's filter: positive patterns, then after '-' negative ones, each list
// separated by ':', '*' and '?' as wildcards; an empty positive list is '*'.
bool matchesAny(std::string_view patterns, const std::string& name) {
    while (true) {
        const size_t end = patterns.find(':');
        const std::string pattern(patterns.substr(0, end));
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
        if (end == std::string_view::npos) return false;
        patterns.remove_prefix(end + 1);
    }
}

bool selected(const std::string& filter, const std::string& name) {
    const size_t dash = filter.find('-');
    const std::string_view positive = std::string_view(filter).substr(0, dash);
    const std::string_view negative =
        dash == std::string::npos ? std::string_view() : std::string_view(filter).substr(dash + 1);
    return (positive.empty() || matchesAny(positive, name)) && !matchesAny(negative, name);
}

std::vector<std::string> selectedTests() {
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool alsoDisabled = GTEST_FLAG_GET(also_run_disabled_tests);
    std::vector<std::string> names;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(j);
            const std::string name = std::string(suite.name()) + "." + test.name();
            const bool disabled = std::string_view(suite.name()).starts_with("DISABLED_") ||
                                  std::string_view(test.name()).starts_with("DISABLED_");
            if ((alsoDisabled || !disabled) && selected(filter, name)) names.push_back(name);
        }
    }
    return names;
}

constexpr int kSkipped = 77;  // a child's exit code: its one test was skipped

// Runs one test in a forked child and waits for it at most `limit`; returns
// what to report: empty when it passed, "skipped", or why it failed.
std::string runAlone(const std::string& name, std::chrono::milliseconds limit, const sigset_t& before) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (child == 0) {
        // Its own process group, so that a time-out also ends what it started;
        // ended with this process if that is ended from outside.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        GTEST_FLAG_SET(filter, name);
        const int rc = runInSandbox();
        std::fflush(nullptr);
        const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
        std::exit(rc == 0 && all.skipped_test_count() > 0 && all.successful_test_count() == 0 ? kSkipped : rc);
    }
    ::setpgid(child, child);  // also here: no race with the kill below
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "timed out after " + std::to_string(limit.count()) + " ms";
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::sigtimedwait(&chld, nullptr, &wait);
    }
    // What the test left running in its group ends with it.
    ::kill(-child, SIGKILL);
    if (WIFSIGNALED(status)) return std::string("ended by signal ") + ::strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) == kSkipped) return "skipped";
    if (WEXITSTATUS(status) != 0) return "failed (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
    return {};
}

int runEachAlone(std::chrono::milliseconds limit) {
    const std::vector<std::string> names = selectedTests();
    if (names.empty()) {
        std::printf("No test matches the filter \"%s\".\n", GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    // SIGCHLD stays blocked here so that the waits above see each child end.
    sigset_t chld, before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &before);
    std::vector<std::string> failed;
    int skipped = 0;
    for (const std::string& name : names) {
        const auto start = std::chrono::steady_clock::now();
        const std::string outcome = runAlone(name, limit, before);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (outcome.empty()) {
            std::printf("[       OK ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        } else if (outcome == "skipped") {
            ++skipped;
            std::printf("[ SKIPPED  ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        } else {
            failed.push_back(name);
            std::printf("[  FAILED  ] %s: %s (%lld ms)\n", name.c_str(), outcome.c_str(), static_cast<long long>(ms));
        }
        std::fflush(stdout);
    }
    std::printf("[==========] %zu tests, each in its own process: %zu passed, %d skipped, %zu failed.\n", names.size(),
                names.size() - failed.size() - skipped, skipped, failed.size());
    for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    if (!failed.empty()) return 1;
    return static_cast<size_t>(skipped) == names.size() ? kSkipped : 0;
}

// Takes --orb_each_test_alone=<seconds> out of the arguments: each test's time
// limit, 0 when absent (60 s when not a positive number).
std::chrono::milliseconds eachAloneLimit(int& argc, char** argv) {
    constexpr std::string_view flag = "--orb_each_test_alone=";
    std::chrono::milliseconds limit{0};
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(flag)) {
            const double seconds = std::atof(argv[i] + flag.size());
            limit = std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(seconds * 1000) : 60000);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    return limit;
}

}  // namespace
}  // namespace orbtest

int main(int argc, char** argv) {
    const std::chrono::milliseconds eachAlone = orbtest::eachAloneLimit(argc, argv);
    // Each test's process prints only what fails; the runner reports the rest.
    if (eachAlone.count() > 0) GTEST_FLAG_SET(brief, true);
    ::testing::InitGoogleTest(&argc, argv);
    if (eachAlone.count() > 0 && !GTEST_FLAG_GET(list_tests)) return orbtest::runEachAlone(eachAlone);
    return orbtest::runInSandbox();
}
