// orbscan as a process in tests: a fresh home with the program's environment,
// the running program with its output read line by line, and small helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "foundation/plist.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "outputs.h"
#include "sim_config.h"

extern char** environ;

namespace orbscan {

// A fresh home for one run of the program, and the program's environment.
class Home {
  public:
    explicit Home(const std::string& name) : root_(orbtest::sandboxRoot() / name) {
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        fs::create_directories(root_ / "tmp");
    }
    fs::path home() const { return root_ / "home"; }
    fs::path pictures() const { return home() / "Pictures"; }
    // The private work folder, empty after each run.
    fs::path work() const { return root_ / "cache/orbellina/work"; }
    bool WorkIsClean() const { return fs::is_empty(work()); }
    // Where pages a destination refused, and those of a killed run, are kept.
    fs::path recovered() const { return home() / ".local/share/orbellina/recovered"; }
    // The simulator's device set with a script for the feeder scanner.
    void Script(const foundation::Value& script) {
        EditDevices([&](foundation::Value& d) {
            if (*d.find("name")->asString() == "Vessa ZA120") d.set("script", script);
        });
    }
    // Every simulated scanner answers and scans without delay, and the program
    // runs on the real clock: its time-outs keep their length, where a faster
    // clock leaves a busy machine a fraction of them for the conversion's work.
    void InstantScanners() {
        foundation::Value timing{foundation::Value::Dictionary{}};
        for (const char* step : {"appear", "open", "ready", "warmUp", "close", "select", "message", "pageOverhead"}) {
            timing.set(step, 0.0);
        }
        timing.set("pixelRate", 1e12);
        EditDevices([&](foundation::Value& d) { d.set("timing", timing); });
        extra_ = {"ORBELLINA_SCANNER_BACKEND=sim"};
    }
    std::vector<std::string> Environment() const {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + home().string(),
                                        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                        "TMPDIR=" + (root_ / "tmp").string(),
                                        "TZ=UTC",
                                        "ORBELLINA_USB=sim",
                                        "ORBELLINA_BONJOUR=sim"};
        env.insert(env.end(), extra_.begin(), extra_.end());
        if (!simulator_.empty()) env.push_back("ORBELLINA_SIMSCANNER=" + simulator_.string());
        return env;
    }
    // Replaces the default of only simulated devices on a clock 20 times faster.
    void SetEnvironment(std::vector<std::string> extra) { extra_ = std::move(extra); }
    fs::path root() const { return root_; }

  private:
    // Changes each device of the simulator's device set (the one written
    // before, else the built-in one) and has the program read it.
    template <class F>
    void EditDevices(F&& change) {
        std::string why;
        std::optional<foundation::Value> set = simulator_.empty() ? foundation::plist::parse(*CurrentDeviceSet(&why))
                                                                  : foundation::plist::readFile(simulator_);
        ASSERT_TRUE(set) << why;
        foundation::Value::Array devices = *set->find("devices")->asArray();
        for (foundation::Value& d : devices) change(d);
        set->set("devices", devices);
        simulator_ = root_ / "sim.plist";
        ASSERT_TRUE(foundation::plist::writeFile(simulator_, *set));
    }

    fs::path root_;
    fs::path simulator_;
    std::vector<std::string> extra_ = {"ORBELLINA_SCANNER_BACKEND=sim", "ORBELLINA_CLOCK_SCALE=20"};
};

// The running program with its output read line by line.
class Program {
  public:
    // `prefix`: a program that runs orbscan (setpriv, unshare), with its arguments.
    Program(const Home& home, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv = prefix;
        argv.push_back(ORBSCAN);
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> env = home.Environment();
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(out_);
        ::close(err_);
    }

    // The next line of standard output; empty at its end or after a minute.
    std::string ReadLine() {
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                stdout_ += line + "\n";
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return {};
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Waits for the end (reading what is left); the exit code.
    int Wait() {
        while (!ReadLine().empty()) {
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;)
            stderr_.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Stdout() const { return stdout_; }
    const std::string& Stderr() const { return stderr_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string pending_, stdout_, stderr_;
};

inline std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> Files(const fs::path& folder, std::uint32_t first, std::uint32_t last,
                                      const char* ext) {
    std::vector<std::string> out;
    const std::string stem = DateStem(std::chrono::system_clock::now());
    for (std::uint32_t i = first; i <= last; ++i) out.push_back((folder / OutputName(stem, i, ext)).string());
    return out;
}

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[512];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) ::pclose(p);
    return out;
}

// Runs orbscan as an unprivileged user when the tests run as root, so that a
// folder's mode is obeyed; the home is handed to that user.
inline std::vector<std::string> AsUser(const Home& home) {
    if (::geteuid() != 0) return {};
    ::chmod(orbtest::sandboxRoot().c_str(), 0755);
    Shell("chown -R 65534:65534 '" + home.root().string() + "'");
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

}  // namespace orbscan
