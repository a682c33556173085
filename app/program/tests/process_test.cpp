// The program as processes (apphost on the offscreen platform): one instance
// per user, what a second start hands over, racing first starts, the
// launch-event file, and the end on SIGTERM.
#include "foundation/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appleevents/codec.h"
#include "appleevents/launch.h"
#include "appleevents/transport.h"
#include "foundation/paths.h"
#include "lorrow/button_info.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"

extern char** environ;

namespace ae = appleevents;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

fs::path logFile() { return orbtest::sandboxRoot() / "apphost.log"; }

std::vector<std::vector<std::string>> logRows() {
    std::ifstream in(logFile());
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
        rows.push_back(f);
    }
    return rows;
}

// Rows of a kind ("start", "ready", ...).
std::vector<std::vector<std::string>> rowsOf(const std::string& kind) {
    std::vector<std::vector<std::string>> out;
    for (auto& r : logRows())
        if (!r.empty() && r[0] == kind) out.push_back(r);
    return out;
}

class Host {
  public:
    // stdoutFile: where the program's standard output goes (else inherited).
    explicit Host(std::vector<std::string> args, const fs::path& stdoutFile = {}) {
        std::vector<std::string> all{ORB_APPHOST};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stdoutFile.empty())
            posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, ORB_APPHOST, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Host() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code once it has ended (bounded), else -1.
    int wait(std::chrono::milliseconds limit = 30s) {
        if (done_) return code_;
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks the running instance to quit until it has gone (a quit is refused
// while a start runs).
void quitRunning() {
    ae::AppleEvent quit;
    quit.eventClass = ae::kCoreEventClass;
    quit.eventID = ae::kAEQuitApplication;
    eventually([&] {
        ae::send(foundation::kAppBundleId, quit);
        return eventually([] { return !ae::isRunning(foundation::kAppBundleId); }, 200ms);
    });
}

// "run" rows as (pid, token, function).
std::vector<std::array<std::string, 3>> runs() {
    std::vector<std::array<std::string, 3>> out;
    for (const auto& r : rowsOf("run"))
        if (r.size() >= 4) out.push_back({r[1], r[2], r[3]});
    return out;
}

class ProgramProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("ORBELLINA_APPHOST_LOG", logFile().c_str(), 1);
        ::setenv("ORBELLINA_APPHOST_EXIT_AFTER", "60", 1);
        ::setenv("ORBELLINA_WORKSPACE", ("record:" + (orbtest::sandboxRoot() / "workspace.jsonl").string()).c_str(), 1);
    }
    // The first instance, on its main window.
    std::unique_ptr<Host> first() {
        const std::size_t before = runs().size();
        auto host = std::make_unique<Host>(std::vector<std::string>{});
        EXPECT_TRUE(eventually([before] { return runs().size() == before + 1; }));
        return host;
    }
};

TEST_F(ProgramProcess, ASecondStartHandsOverItsArgumentsOrAReopenAndEnds) {
    auto running = first();
    ASSERT_EQ(rowsOf("ready").size(), 1u);
    const std::string pid = std::to_string(running->pid());
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0], (std::array<std::string, 3>{pid, "123456", "3300"}));

    struct Case {
        std::vector<std::string> args;
        std::string function;  // "" when nothing more runs
    };
    const Case cases[] = {
        {{"-o=photo"}, "3302"},
        // A reopen has no options of its own: the main window, which is open
        // already, so its lock refuses the start silently.
        {{}, ""},
        // The refused start left the later start's slot usable. Our own
        // options never travel; the launch options do.
        {{"--launch-event=", "-o=document"}, "3303"},
    };
    // Each hand-over is one later start. A request arriving while the start
    // before it still ends waits for that end, so the cases follow each other
    // as soon as the start ran; its "ended" row closes a case.
    std::size_t ended = 1;  // the first start's
    ASSERT_TRUE(eventually([&] { return rowsOf("ended").size() == ended; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "reopen" : c.args.back());
        const std::size_t before = runs().size();
        Host second(c.args);
        EXPECT_EQ(second.wait(), 0);
        ++ended;
        ASSERT_TRUE(eventually([&] { return rowsOf("ended").size() == ended; }));
        if (c.function.empty()) {
            EXPECT_EQ(runs().size(), before);
            continue;
        }
        ASSERT_EQ(runs().size(), before + 1);
        EXPECT_EQ(runs().back(), (std::array<std::string, 3>{pid, "654321", c.function}));
    }
    EXPECT_EQ(runs().size(), 3u);

    // Options too large to hand over: the start ends, it never runs beside
    // the running instance.
    std::vector<std::string> huge(10, "-l=" + std::string(120 * 1024, 'x'));
    Host tooLarge(huge);
    EXPECT_EQ(tooLarge.wait(), 1);
    EXPECT_EQ(runs().size(), 3u);
    EXPECT_EQ(rowsOf("ready").size(), 1u);
    quitRunning();
    EXPECT_EQ(running->wait(), 0);
}

TEST_F(ProgramProcess, OfTwoRacingFirstStartsOneRunsAndTheOtherHandsOver) {
    Host a({});
    Host b({});
    ASSERT_TRUE(eventually([] { return rowsOf("exit").size() == 1 && rowsOf("ready").size() == 1; }));
    const std::string runner = rowsOf("ready")[0][1];
    Host& other = runner == std::to_string(a.pid()) ? b : a;
    Host& kept = runner == std::to_string(a.pid()) ? a : b;
    EXPECT_EQ(other.wait(), 0) << "it handed over its reopen";
    ASSERT_TRUE(eventually([] { return runs().size() == 1; }));
    EXPECT_EQ(runs()[0], (std::array<std::string, 3>{runner, "123456", "3300"}));
    quitRunning();
    EXPECT_EQ(kept.wait(), 0);
}

TEST_F(ProgramProcess, TheLaunchEventFileIsReadThenDeletedAndABadOneRefused) {
    // Nobody listens: the program is started with the event in a file, and
    // the button record makes it a push scan.
    std::vector<std::uint8_t> data(32, 0);
    data[19] = 1;
    const auto record = KELVAGENT_ButtonInfo::initWithAppName("Vessa Orbelle", "USB", "ZA540", data, "VessaKw_PushScan",
                                                              "1.0", "Vessa ZA540", "20260101000000");
    pid_t pid = 0;
    ASSERT_EQ(ae::launchWithEvent(foundation::kAppBundleId, ORB_APPHOST, buttonLaunchEvent(record), &pid),
              ae::LaunchOutcome::Spawned);
    ASSERT_TRUE(eventually([] { return !rowsOf("exit").empty(); }));
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0][2], "3308");
    const fs::path runtime = foundation::Paths::runtimeFolder();
    for (const auto& e : fs::directory_iterator(runtime))
        EXPECT_EQ(e.path().extension(), ".sock") << "left behind: " << e.path();

    // Refused files: outside the runtime folder, over the codec's limit, and
    // (when the test may give files away) of another owner.
    std::vector<fs::path> refused;
    refused.push_back(orbtest::sandboxRoot() / "event.bin");
    std::ofstream(refused.back()) << "OAE1";
    refused.push_back(runtime / "big.bin");
    std::ofstream(refused.back(), std::ios::binary) << std::string(ae::kMaxMessageBytes + 1, 'x');
    if (::geteuid() == 0) {
        refused.push_back(runtime / "foreign.bin");
        std::ofstream(refused.back()) << "OAE1";
        ASSERT_EQ(::chown(refused.back().c_str(), 65534, 65534), 0);
    }
    for (const fs::path& file : refused) {
        SCOPED_TRACE(file);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const std::size_t before = runs().size();
        Host host({std::string(ae::kLaunchEventOption) + file.string(), "-o=photo"});
        EXPECT_EQ(host.wait(), 0);
        ASSERT_EQ(runs().size(), before + 1);
        EXPECT_EQ(runs().back()[2], "3302") << "the start goes on with its options, without the event";
    }
    EXPECT_TRUE(fs::exists(refused[0])) << "a file outside the runtime folder is not ours to delete";
}

TEST_F(ProgramProcess, SigtermEndsTheProgram) {
    auto running = first();
    ::kill(running->pid(), SIGTERM);
    EXPECT_EQ(running->wait(), 130);
    EXPECT_FALSE(ae::isRunning(foundation::kAppBundleId));
}

TEST_F(ProgramProcess, AnUnattendedRunPrintsWhereItsFilesWentAndSaysHowItEnded) {
    const fs::path out = orbtest::sandboxRoot() / "stdout.txt";
    const fs::path badAnswers = orbtest::sandboxRoot() / "bad.toml";
    std::ofstream(badAnswers) << "[dialogs]\n8124 = 1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* fail;  // ORBELLINA_APPHOST_FAIL
        int code;
        std::vector<std::string> lines;  // beginnings of the lines printed, in order
        bool ran;
    };
    const Case cases[] = {
        {"a document scan",
         {"--unattended", "-o=document"},
         "",
         0,
         {"saved ", "saved ", "handed to the file manager"},
         true},
        {"a failing function", {"--unattended", "-o=document"}, "98A00", 1, {"error 0x98A00: "}, true},
        {"a window-only function", {"--unattended"}, "", 2, {"function 3300 needs a display"}, false},
        {"a bad answers file", {"--unattended", "--answers=" + badAnswers.string(), "-o=document"}, "", 2, {}, false},
        {"answers without --unattended", {"--answers=" + badAnswers.string()}, "", 2, {}, false},
    };
    ::setenv("ORBELLINA_APPHOST_PAGES", "2", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("ORBELLINA_APPHOST_FAIL", c.fail, 1);
        const std::size_t before = runs().size();
        Host host(c.args, out);
        EXPECT_EQ(host.wait(), c.code);
        std::vector<std::string> printed;
        std::stringstream text(readFile(out));
        for (std::string line; std::getline(text, line);) printed.push_back(line);
        ASSERT_EQ(printed.size(), c.lines.size()) << readFile(out);
        for (std::size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i].rfind(c.lines[i], 0), 0u) << printed[i];
        if (c.code == 1) {
            EXPECT_GT(printed[0].size(), std::string(c.lines[0]).size()) << "the message's text follows";
        }
        EXPECT_EQ(runs().size(), before + (c.ran ? 1 : 0));
    }
    ::unsetenv("ORBELLINA_APPHOST_FAIL");
    EXPECT_FALSE(rowsOf("refresh").empty()) << "the first start refreshes the empty device list";
    EXPECT_FALSE(fs::exists(orbtest::sandboxRoot() / "home" / ".config" / "autostart")) << "no autostart entry";

    // An instance runs: the unattended run does not hand over.
    auto running = first();
    Host host({"--unattended", "-o=document"}, out);
    EXPECT_EQ(host.wait(), 3);
    EXPECT_NE(readFile(out).find("another instance"), std::string::npos);
    quitRunning();
    EXPECT_EQ(running->wait(), 0);
}

}  // namespace
