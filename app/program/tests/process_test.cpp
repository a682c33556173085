// The program as processes (apphost on the offscreen platform): one instance
// per user, what a second start hands over, racing first starts, the
// launch-event file, and the end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "foundation/process.h"
#include "lorrow/button_info.h"
#include "orbellina/command_line.h"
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
    explicit Host(std::vector<std::string> args) {
        std::vector<std::string> all{ORB_APPHOST};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, ORB_APPHOST, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Host() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code once it has ended (bounded), else -1.
    int wait(std::chrono::milliseconds limit = 20s) {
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

void quitRunning() {
    ae::AppleEvent quit;
    quit.eventClass = ae::kCoreEventClass;
    quit.eventID = ae::kAEQuitApplication;
    ae::send(foundation::kAppBundleId, quit);
}

class ProgramProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("ORBELLINA_APPHOST_LOG", logFile().c_str(), 1);
        ::setenv("ORBELLINA_APPHOST_EXIT_AFTER", "60", 1);
        ::setenv("ORBELLINA_APPHOST_STAY", "1", 1);
    }
    // The first instance, up and through its first start.
    std::unique_ptr<Host> first(std::vector<std::string> args = {}) {
        auto host = std::make_unique<Host>(std::move(args));
        EXPECT_TRUE(eventually([] { return rowsOf("start").size() == 1; }));
        return host;
    }
};

TEST_F(ProgramProcess, ASecondStartHandsOverItsArgumentsOrAReopenAndEnds) {
    auto running = first({"-o=document"});
    ASSERT_EQ(rowsOf("ready").size(), 1u);
    EXPECT_EQ(rowsOf("start")[0][2], "123456");
    EXPECT_EQ(rowsOf("start")[0][4], "-o=document");

    struct Case {
        std::vector<std::string> args;
        std::string event;
        std::string words;
    };
    const Case cases[] = {
        {{"-o=photo"}, "oapp", "-o=photo"},
        {{}, "rapp", ""},
        // Our own options never travel; the launch options do, in order.
        {{"--unattendedx", "-o=photo", "-d=A B"}, "oapp", "--unattendedx -o=photo -d=A B"},
    };
    for (const Case& c : cases) {
        const std::size_t before = rowsOf("start").size();
        Host second(c.args);
        EXPECT_EQ(second.wait(), 0);
        ASSERT_TRUE(eventually([&] { return rowsOf("start").size() == before + 1; }));
        const auto row = rowsOf("start").back();
        EXPECT_EQ(row[1], std::to_string(running->pid())) << "the running instance starts";
        EXPECT_EQ(row[2], "654321");
        EXPECT_EQ(row[3], c.event);
        EXPECT_EQ(row.size() > 4 ? row[4] : "", c.words);
        ASSERT_TRUE(eventually([&] { return rowsOf("end").size() == before; })) << "each later start ends its slot";
    }
    EXPECT_EQ(rowsOf("ready").size(), 1u);
    quitRunning();
    EXPECT_EQ(running->wait(), 0);
}

TEST_F(ProgramProcess, OfTwoRacingFirstStartsOneRunsAndTheOtherHandsOver) {
    Host a({});
    Host b({});
    ASSERT_TRUE(eventually([] { return rowsOf("start").size() == 2; }));
    ASSERT_EQ(rowsOf("ready").size(), 1u);
    const std::string runner = rowsOf("ready")[0][1];
    Host& other = runner == std::to_string(a.pid()) ? b : a;
    Host& kept = runner == std::to_string(a.pid()) ? a : b;
    EXPECT_EQ(other.wait(), 0);
    for (const auto& row : rowsOf("start")) EXPECT_EQ(row[1], runner);
    EXPECT_EQ(rowsOf("start")[1][3], "rapp");
    quitRunning();
    EXPECT_EQ(kept.wait(), 0);
}

TEST_F(ProgramProcess, TheLaunchEventFileIsReadThenDeletedAndABadOneRefused) {
    // Nobody listens: the program is started with the event in a file.
    std::vector<std::uint8_t> data(32, 0);
    data[19] = 1;
    const auto record = KELVAGENT_ButtonInfo::initWithAppName("Vessa Orbelle", "USB", "ZA540", data,
                                                              "VessaKw_PushScan", "1.0", "Vessa ZA540", "20260101000000");
    pid_t pid = 0;
    ASSERT_EQ(ae::launchWithEvent(foundation::kAppBundleId, ORB_APPHOST, buttonLaunchEvent(record), &pid),
              ae::LaunchOutcome::Spawned);
    ASSERT_TRUE(eventually([] { return rowsOf("start").size() == 1; }));
    EXPECT_EQ(rowsOf("start")[0][3], "oapp:button");
    const fs::path runtime = foundation::Paths::runtimeFolder();
    for (const auto& e : fs::directory_iterator(runtime))
        EXPECT_EQ(e.path().extension(), ".sock") << "left behind: " << e.path();
    quitRunning();
    ASSERT_TRUE(eventually([] { return !rowsOf("exit").empty(); }));

    // Refused files: outside the runtime folder, and over the codec's limit.
    const fs::path misplaced = orbtest::sandboxRoot() / "event.bin";
    std::ofstream(misplaced) << "OAE1";
    const fs::path oversized = runtime / "big.bin";
    {
        std::ofstream out(oversized, std::ios::binary);
        out << std::string(ae::kMaxMessageBytes + 1, 'x');
    }
    fs::permissions(oversized, fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& file : {misplaced, oversized}) {
        SCOPED_TRACE(file);
        const std::size_t before = rowsOf("start").size();
        Host host({std::string(ae::kLaunchEventOption) + file.string(), "-o=photo"});
        ASSERT_TRUE(eventually([&] { return rowsOf("start").size() == before + 1; }));
        EXPECT_EQ(rowsOf("start").back()[3], "none") << "the start goes on without the event";
        EXPECT_EQ(rowsOf("start").back()[4], "-o=photo");
        quitRunning();
        EXPECT_EQ(host.wait(), 0);
    }
    EXPECT_TRUE(fs::exists(misplaced)) << "a file outside the runtime folder is not ours to delete";
}

TEST_F(ProgramProcess, SigtermEndsTheProgramWithItsSlotsEnded) {
    auto running = first();
    ::kill(running->pid(), SIGTERM);
    EXPECT_EQ(running->wait(), 130);
    EXPECT_EQ(rowsOf("end").size(), 1u) << "the first start's slot ends at quit";
    EXPECT_FALSE(ae::isRunning(foundation::kAppBundleId));
}

}  // namespace
