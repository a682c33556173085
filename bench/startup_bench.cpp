// How soon the program is there for a person. Under one Xvfb server, in a
// fresh home each time (no scanner registered yet):
//   - FirstFrame: from the start of `orbellina` to the main window's first
//     exposed frame (the UI probe's "shown" line of dialog 3300), with the
//     simulated scanners forced (ORBELLINA_SCANNER_BACKEND=sim) and with the
//     default backends on a SANE of sane-backends' test backend and a backend
//     whose every device list takes 3 s (bench/slow_sane_backend). The main
//     window must not wait for SANE: SANE / simulated <= 1.2 (medians of the
//     pairs) under `make bench`; the first frame's own time is printed beside
//     the 1.0 s it should stay under on a quiet machine. The two ways are
//     started in turns, a pair at a time, so that both see the same load.
//   - UnattendedRun: `make run`'s program run (scripts/run-app: one automatic
//     scan of the simulated feeder's three sheets, offscreen, with this
//     machine's SANE) with the simulated scanners' own timing and with
//     scanners that answer at once (sim-config --quick). The difference is the
//     simulated scanners' own time; the run with them must end within it + 2 s,
//     that is the quick run within 2 s, under `make bench`.
// Without Xvfb the first-frame cases are skipped with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_targets.h"
#include "orbtest/paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path& Root() {
    static fs::path root;
    return root;
}

// A child with its own environment (the parent's with `set` applied; an empty
// value unsets), its output to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& set,
            const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : set) replaced = replaced || k == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : set) {
        if (!v.empty()) env.push_back(k + "=" + v);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child: TERM, then KILL after 5 s.
void End(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Ends what still runs from a home the bench made: the program starts the
// button agent in a session of its own, which outlives the program. Only
// processes whose environment names this home are touched; TERM, then KILL
// after 5 s.
void EndLeftovers(const std::string& home) {
    const std::string mark = "ORB_BENCH_HOME=" + home;
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        for (std::string entry; std::getline(in, entry, '\0');) {
            if (entry == mark) {
                found.push_back(pid);
                break;
            }
        }
    }
    for (pid_t pid : found) ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        std::erase_if(found, [](pid_t pid) {
            // Gone, or a zombie waiting for a parent that is not the bench.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t close = line.rfind(')');
            return ::kill(pid, 0) != 0 ||
                   (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
        });
        if (found.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t pid : found) ::kill(pid, SIGKILL);
}

// The Xvfb server of the program, started once; its display, or nullopt.
std::optional<std::string> Display() {
    static const std::optional<std::string> display = []() -> std::optional<std::string> {
        if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return std::nullopt;
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                         "1280x1024x24",  "-nolisten",  "tcp"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return std::nullopt;
        static pid_t server = pid;
        std::atexit([] { End(server); });
        return ":" + number;
    }();
    return display;
}

// A fresh home below Root(): the folders and the variables that point there.
std::vector<std::pair<std::string, std::string>> FreshHome(const std::string& name) {
    static int serial = 0;
    const fs::path home = Root() / (name + "-" + std::to_string(++serial));
    for (const char* sub : {"home", "run", "tmp"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    return {{"HOME", (home / "home").string()},
            {"XDG_CONFIG_HOME", (home / "home/.config").string()},
            {"XDG_DATA_HOME", (home / "home/.local/share").string()},
            {"XDG_CACHE_HOME", (home / "home/.cache").string()},
            {"XDG_STATE_HOME", (home / "home/.local/state").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"TMPDIR", (home / "tmp").string()},
            {"ORB_BENCH_HOME", home.string()}};
}

std::string Value(const std::vector<std::pair<std::string, std::string>>& env, const std::string& key) {
    for (const auto& [k, v] : env) {
        if (k == key) return v;
    }
    return {};
}

// A SANE of the test backend and the slow one, by its dll.conf.
fs::path SaneConfig() {
    const fs::path dir = Root() / "sane";
    fs::create_directories(dir);
    std::ofstream(dir / "dll.conf") << "test\nslowlook\n";
    return dir;
}

// From the start of orbellina to its main window's first frame, in seconds;
// nullopt when it did not show within 60 s. sane: the default backends on the
// test and the slow SANE backends, else the simulated scanners forced. Both
// ways load the slow backend's folder (LD_LIBRARY_PATH), so that they differ
// in the scanners only.
std::optional<double> SecondsToFirstFrame(const std::string& display, bool sane) {
    auto env = FreshHome(sane ? "sane" : "sim");
    const fs::path probe = fs::path(Value(env, "ORB_BENCH_HOME")) / "probe.jsonl";
    env.insert(env.end(), {{"DISPLAY", display},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"WAYLAND_DISPLAY", ""},
                           {"ORBELLINA_UI_PROBE", probe.string()},
                           {"LD_LIBRARY_PATH", ORB_SLOW_SANE_BACKEND_DIR},
                           {"ORBELLINA_SIMSCANNER",
                            std::string(ORB_SOURCE_DIR) + "/resources/simscanner/feeder-three-sheets.plist"}});
    if (sane) {
        env.insert(env.end(), {{"ORBELLINA_SCANNER_BACKEND", ""}, {"SANE_CONFIG_DIR", SaneConfig().string()}});
    } else {
        env.push_back({"ORBELLINA_SCANNER_BACKEND", "sim"});
    }
    const auto start = Clock::now();
    const pid_t pid = Spawn({ORB_ORBELLINA}, env, fs::path(Value(env, "ORB_BENCH_HOME")) / "log");
    bool shown = false;
    while (!shown && Clock::now() - start < std::chrono::seconds(60)) {
        std::ifstream in(probe);
        for (std::string line; !shown && std::getline(in, line);) {
            shown = line.find("\"dialog\":3300,\"event\":\"shown\"") != std::string::npos;
        }
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    End(pid);
    EndLeftovers(Value(env, "ORB_BENCH_HOME"));
    if (!shown) return std::nullopt;
    return seconds;
}

// The first frames of each way, in seconds: [0] simulated, [1] SANE.
std::array<std::vector<double>, 2>& FirstFrames() {
    static std::array<std::vector<double>, 2> times;
    return times;
}

// Each iteration starts the program both ways, in turns (the simulated
// scanners first on every other one), so that the two of a pair see the same
// load on a shared machine; its time is the pair's.
void FirstFrame(benchmark::State& state) {
    const std::optional<std::string> display = Display();
    if (!display) {
        state.SkipWithError("Xvfb is not installed (scripts/install-deps)");
        return;
    }
    std::size_t turn = 0;
    for (auto _ : state) {
        std::array<double, 2> pair{};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t way = (turn + k) % 2;
            const std::optional<double> seconds = SecondsToFirstFrame(*display, way == 1);
            if (!seconds) {
                state.SkipWithError("the main window did not show within 60 s");
                return;
            }
            pair[way] = *seconds;
        }
        ++turn;
        for (std::size_t way = 0; way < 2; ++way) FirstFrames()[way].push_back(pair[way]);
        state.SetIterationTime(pair[0] + pair[1]);
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// range(0): 0 scanners that answer at once, 1 the simulated scanners' own timing.
void UnattendedRun(benchmark::State& state) {
    const bool timed = state.range(0) != 0;
    for (auto _ : state) {
        auto env = FreshHome(timed ? "run" : "quick");
        env.insert(env.end(), {{"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"ORBELLINA_SIMSCANNER", ""},
                               {"ORBELLINA_SCANNER_BACKEND", ""},
                               {"ORBELLINA_RUN_SIM_OPTIONS", timed ? "" : "--quick"}});
        const fs::path build = fs::path(ORB_ORBELLINA).parent_path().parent_path();
        const auto start = Clock::now();
        const pid_t pid = Spawn({"/bin/sh", std::string(ORB_SOURCE_DIR) + "/scripts/run-app", build.string()}, env,
                                fs::path(Value(env, "ORB_BENCH_HOME")) / "log");
        int status = 0;
        const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EndLeftovers(Value(env, "ORB_BENCH_HOME"));
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("make run's program run failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/orb-startup-bench-XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/orb-startup-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr && ::mkdtemp(root) == nullptr) return 1;
    Root() = ::access(pattern.c_str(), F_OK) == 0 ? fs::path(pattern) : fs::path(root);
    // ctest's quick run starts each case once; make bench five pairs of
    // first frames and three runs of each other case.
    const int runs = benchtargets::Strict() ? 3 : 1;
    benchmark::RegisterBenchmark("FirstFrame", FirstFrame)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(benchtargets::Strict() ? 5 : 1);
    benchmark::RegisterBenchmark("UnattendedRun", UnattendedRun)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(runs);
    const auto times = benchtargets::RunAll(&argc, argv);
    const std::string suffix = "/iterations:" + std::to_string(runs) + "/manual_time";
    bool ok = true;
    if (const auto& frames = FirstFrames(); !frames[0].empty() && frames[0].size() == frames[1].size()) {
        for (std::size_t i = 0; i < frames[0].size(); ++i) {
            std::printf("first frame, pair %zu: %.0f ms simulated, %.0f ms SANE, ratio %.2f\n", i + 1,
                        frames[0][i] * 1000, frames[1][i] * 1000, frames[1][i] / frames[0][i]);
        }
        const double sim = Median(frames[0]), sane = Median(frames[1]);
        std::printf(
            "main window's first frame: %.0f ms with the simulated scanners, %.0f ms with SANE (medians; target "
            "1000 ms on a quiet machine)\n",
            sim * 1000, sane * 1000);
        ok = benchtargets::AtMost("first frame, SANE / simulated scanners", sane / sim, 1.2) && ok;
    }
    const auto quick = times.find("UnattendedRun/0" + suffix);
    const auto timed = times.find("UnattendedRun/1" + suffix);
    if (quick != times.end() && timed != times.end()) {
        std::printf(
            "make run's program run: %.2f s; with scanners that answer at once %.2f s; the simulated "
            "scanners' own time %.2f s\n",
            timed->second / 1000, quick->second / 1000, (timed->second - quick->second) / 1000);
        ok = benchtargets::AtMost("make run's program run over the simulated scanners' own time, s",
                                  quick->second / 1000, 2.0) &&
             ok;
    }
    std::error_code ec;
    fs::remove_all(Root(), ec);
    return ok ? 0 : 1;
}
