// The real orbellina program end to end: unattended one-click runs on the
// simulated scanner's feeder through the real settings model, tables, scan
// engine, save module and hand-off, each in a home of its own. The saved files
// are read with exiftool, pdfinfo and qpdf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appleevents/launch.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "lorrow/button_info.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"

extern char** environ;

namespace ae = appleevents;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// The output of a shell command (a reader of the saved files).
std::string capture(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        if (::pclose(p) != 0) out += "\n<failed>";
    }
    return out;
}

std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A PDF that qpdf finds sound and in which pdfinfo counts `pages` pages.
void ExpectSoundPdf(const fs::path& file, int pages) {
    const std::string info = capture("pdfinfo " + shellQuoted(file));
    EXPECT_TRUE(std::regex_search(info, std::regex("\\nPages:\\s+" + std::to_string(pages) + "\\n"))) << info;
    EXPECT_EQ(capture("qpdf --check " + shellQuoted(file) + " >/dev/null 2>&1; echo $?"), "0\n") << file;
}

// Every file below `folder`, by path relative to it.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) || it->is_socket(ec)) out.push_back(fs::relative(it->path(), folder).string());
    return out;
}

// One user: a home, its XDG folders and its runtime folder.
class Home {
  public:
    explicit Home(const std::string& name) : root_(orbtest::sandboxRoot() / "e2e" / name) {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
    }
    const fs::path& root() const { return root_; }
    fs::path pictures() const { return root_ / "Pictures"; }
    fs::path cache() const { return root_ / ".cache"; }
    fs::path config() const { return root_ / ".config"; }
    fs::path runtime() const { return root_ / "run"; }

  private:
    fs::path root_;
};

// The glass of every simulated unit, in inches: small pages keep runs short.
// The simulated devices answer within hundredths of a second, unless a test
// needs the scanner's own times (a scan that is still running when a signal
// arrives: three seconds of warm-up).
struct Glass {
    double width = 1.5;
    double height = 2.0;
    bool deviceTimes = false;
};

// A simulator configuration of resources/simscanner (or the file an absolute
// path names) with every unit's glass cut to `glass`: the same scanners and
// scripts, small pages.
fs::path SmallPages(const std::string& name, const fs::path& folder, Glass glass) {
    const fs::path source =
        fs::path(name).is_absolute() ? fs::path(name) : fs::path(ORB_SOURCE_DIR) / "resources/simscanner" / name;
    std::string text = readFile(source);
    const std::string width = "<real>" + std::to_string(glass.width) + "</real>";
    const std::string height = "<real>" + std::to_string(glass.height) + "</real>";
    for (const char* size : {"<real>8.5</real>", "<real>14.0</real>", "<real>11.693333333333333</real>"}) {
        const std::string& wanted = std::string(size) == "<real>8.5</real>" ? width : height;
        for (std::size_t at; (at = text.find(size)) != std::string::npos;) text.replace(at, std::strlen(size), wanted);
    }
    if (!glass.deviceTimes) {
        // Every device's dictionary begins with its UUIDString.
        const std::string key = "<key>UUIDString</key>";
        const std::string quick =
            "<key>timing</key><dict><key>appear</key><real>0.02</real><key>open</key><real>0.02</real>"
            "<key>ready</key><real>0.02</real><key>warmUp</key><real>0.05</real><key>close</key><real>0.01</real>"
            "<key>select</key><real>0.01</real><key>message</key><real>0.01</real>"
            "<key>pageOverhead</key><real>0.02</real></dict>";
        for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += quick.size() + key.size())
            text.insert(at, quick);
    }
    const fs::path out = folder / fs::path(name).filename();
    std::ofstream(out) << text;
    return out;
}

// The environment of an unattended run as `home`'s user on a simulator
// configuration of resources/simscanner (with small pages); hand-offs are
// recorded in `workspaceLog`.
std::vector<std::string> RunEnvironment(const Home& home, const std::string& simConfig, Glass glass,
                                        const fs::path& workspaceLog) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("ORBELLINA_", 0) == 0 ||
            v.rfind("OMP_", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
            v.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("HOME=" + home.root().string());
    env.push_back("XDG_CONFIG_HOME=" + home.config().string());
    env.push_back("XDG_CACHE_HOME=" + home.cache().string());
    env.push_back("XDG_DATA_HOME=" + (home.root() / ".local/share").string());
    env.push_back("XDG_RUNTIME_DIR=" + home.runtime().string());
    env.push_back("ORBELLINA_SCANNER_BACKEND=sim");
    env.push_back("ORBELLINA_SIMSCANNER=" + SmallPages(simConfig, home.root(), glass).string());
    env.push_back("ORBELLINA_WORKSPACE=record:" + workspaceLog.string());
    return env;
}

// orbellina --unattended as a child process of `home` on a simulator
// configuration of resources/simscanner (with small pages).
class ProgramRun {
  public:
    ProgramRun(const Home& home, const std::string& simConfig, std::vector<std::string> options, Glass glass = {})
        : home_(home) {
        std::vector<std::string> args{ORB_ORBELLINA, "--unattended"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> env = RunEnvironment(home, simConfig, glass, workspaceLog());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, ORB_ORBELLINA, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramRun() {
        if (pid_ > 0 && code_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code (bounded; -1 when it did not end).
    int wait(std::chrono::seconds limit = 150s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (code_ < 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return code_;
    }
    // Waits (bounded) until the program's log holds `text`.
    bool logged(const std::string& text, std::chrono::seconds limit = 120s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(err()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    pid_t pid() const { return pid_; }
    std::string stdoutText() const { return readFile(out()); }
    std::string stderrText() const { return readFile(err()); }
    std::vector<std::string> saved() const { return linesStartingWith(stdoutText(), "saved "); }
    fs::path workspaceLog() const { return home_.root() / "workspace.jsonl"; }

  private:
    fs::path out() const { return home_.root() / "stdout"; }
    fs::path err() const { return home_.root() / "stderr"; }
    const Home& home_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// What a run leaves: no work folder of a run, no page file, no lock, no
// socket; only the settings and the saved files.
void ExpectNothingLeftBehind(const Home& home) {
    for (const std::string& f : filesBelow(home.cache())) ADD_FAILURE() << "left in the cache: " << f;
    for (const std::string& f : filesBelow(home.runtime())) ADD_FAILURE() << "left in the runtime folder: " << f;
    for (const std::string& f : filesBelow(home.config())) {
        const std::string name = fs::path(f).filename().string();
        EXPECT_EQ(name.find("mutex"), std::string::npos) << "a lock left: " << f;
        EXPECT_EQ(name.find("Exclusive"), std::string::npos) << "a lock left: " << f;
    }
}

std::string dump(const ProgramRun& run) { return "stdout:\n" + run.stdoutText() + "stderr:\n" + run.stderrText(); }

TEST(ProgramEndToEnd, ThreeFeederSheetsBecomeThreeJpegsAndASecondRunNumbersOn) {
    Home home("jpeg");
    std::vector<std::string> all;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "second run");
        ProgramRun run(home, "feeder-three-sheets.plist", {"-o=auto", "-x=jpg"});
        ASSERT_EQ(run.wait(), 0) << dump(run);
        const std::vector<std::string> saved = run.saved();
        ASSERT_EQ(saved.size(), 3u) << dump(run);
        for (const std::string& file : saved) {
            EXPECT_EQ(fs::path(file).parent_path(), home.pictures()) << file;
            EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex(R"(IMG_\d{8}_\d{4}\.jpg)")))
                << file;
            EXPECT_EQ(capture("exiftool -s3 -Make " + shellQuoted(file)), "Vessa\n") << file;
            all.push_back(fs::path(file).filename().string());
        }
        EXPECT_EQ(linesStartingWith(run.stdoutText(), "handed to "), std::vector<std::string>{"the viewer"});
        // The hand-off went to the viewer with the three files.
        const std::string handOff = readFile(run.workspaceLog());
        for (const std::string& file : saved) EXPECT_NE(handOff.find(file), std::string::npos) << handOff;
        ExpectNothingLeftBehind(home);
    }
    // The second run continues the first one's numbers.
    ASSERT_EQ(all.size(), 6u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "_%04zu.jpg", i + 1);
        EXPECT_EQ(all[i].substr(all[i].size() - 9), suffix);
    }
}

TEST(ProgramEndToEnd, AMultiPagePdfHoldsTheThreeSheets) {
    Home home("mpdf");
    ProgramRun run(home, "feeder-three-sheets.plist", {"-o=auto", "-x=mpdf"});
    ASSERT_EQ(run.wait(), 0) << dump(run);
    const std::vector<std::string> saved = run.saved();
    ASSERT_EQ(saved.size(), 1u) << dump(run);
    EXPECT_EQ(fs::path(saved[0]).extension(), ".pdf");
    ExpectSoundPdf(saved[0], 3);
    ExpectNothingLeftBehind(home);
}

// The OCR function with PDF output: one searchable document whose text layer
// holds each sheet's printed lines. Pages wide enough for the sheet's text.
TEST(ProgramEndToEnd, TheOcrFunctionGivesAPdfWhoseTextLayerReadsEverySheet) {
    Home home("ocr");
    ProgramRun run(home, "feeder-three-sheets.plist", {"-o=ocr", "-x=pdf"}, Glass{4.5, 1.2});
    ASSERT_EQ(run.wait(), 0) << dump(run);
    const std::vector<std::string> saved = run.saved();
    ASSERT_EQ(saved.size(), 1u) << dump(run);
    EXPECT_EQ(fs::path(saved[0]).extension(), ".pdf");
    ExpectSoundPdf(saved[0], 3);
    for (int page = 1; page <= 3; ++page) {
        const std::string text = capture("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                         shellQuoted(saved[0]) + " -");
        EXPECT_NE(text.find("SIMULATE"), std::string::npos) << "page " << page << ":\n" << text;
        EXPECT_NE(text.find("SHEET"), std::string::npos) << "page " << page << ":\n" << text;
    }
    ExpectNothingLeftBehind(home);
}

TEST(ProgramEndToEnd, AJamAtPageTwoExitsOneWithTheDevicesTextAndKeepsPageOne) {
    Home home("jam");
    ProgramRun run(home, "feeder-jam-at-page-2.plist", {"-o=auto", "-x=jpg"});
    ASSERT_EQ(run.wait(), 1) << dump(run);
    const std::vector<std::string> errors = linesStartingWith(run.stdoutText(), "error 0x");
    ASSERT_EQ(errors.size(), 1u) << dump(run);
    EXPECT_NE(errors[0].find(": Paper jam."), std::string::npos) << errors[0];
    const std::vector<std::string> saved = run.saved();
    ASSERT_EQ(saved.size(), 1u) << dump(run);
    EXPECT_EQ(capture("exiftool -s3 -Make " + shellQuoted(saved[0])), "Vessa\n");
    ExpectNothingLeftBehind(home);
}

// Page 2 arrives damaged and the device layer cannot take it in: the run ends
// there, page 1 is saved and handed on, and the run says it failed.
TEST(ProgramEndToEnd, ADamagedPageTwoEndsTheRunWithItsCodeAndKeepsPageOne) {
    Home home("damaged");
    ProgramRun run(home, "feeder-damaged-page-2.plist", {"-o=auto", "-x=jpg"});
    ASSERT_EQ(run.wait(), 1) << dump(run);
    const std::vector<std::string> errors = linesStartingWith(run.stdoutText(), "error 0x");
    ASSERT_EQ(errors.size(), 1u) << dump(run);
    EXPECT_EQ(errors[0].rfind("F9300: A scanned page could not be taken in.", 0), 0u) << errors[0];
    const std::vector<std::string> saved = run.saved();
    ASSERT_EQ(saved.size(), 1u) << dump(run);
    EXPECT_EQ(capture("exiftool -s3 -Make " + shellQuoted(saved[0])), "Vessa\n");
    EXPECT_EQ(linesStartingWith(run.stdoutText(), "handed to "), std::vector<std::string>{"the viewer"});
    ExpectNothingLeftBehind(home);
}

// A scanner's button pressed while the program does not run: the launch call
// writes the button event into the runtime folder and starts the program with
// it; the program reads and deletes the file and runs the push function of
// the event's page on that scanner. The launch call starts
// `<program> --launch-event=<file>`: here a script that runs orbellina
// unattended in the user's environment (with `extra` variables).
struct ButtonRun {
    int code = -1;
    std::string out, err;
    std::string dump() const { return "stdout:\n" + out + "stderr:\n" + err; }
};

ButtonRun PressTheScannersButton(const Home& home, std::uint8_t page, const std::vector<std::string>& extra = {}) {
    const fs::path out = home.root() / "stdout", err = home.root() / "stderr", code = home.root() / "code";
    const fs::path script = home.root() / "orbellina-unattended";
    {
        std::ofstream s(script);
        const auto quoted = [](std::string v) {
            for (std::size_t at = 0; (at = v.find('\'', at)) != std::string::npos; at += 4) v.replace(at, 1, "'\\''");
            return "'" + v + "'";
        };
        s << "#!/bin/sh\n";
        std::vector<std::string> env =
            RunEnvironment(home, "feeder-three-sheets.plist", {}, home.root() / "workspace.jsonl");
        env.insert(env.end(), extra.begin(), extra.end());
        for (const std::string& v : env)
            s << "export " << v.substr(0, v.find('=')) << "=" << quoted(v.substr(v.find('=') + 1)) << "\n";
        s << quoted(ORB_ORBELLINA) << " --unattended \"$@\" >" << quoted(out) << " 2>" << quoted(err) << "\n";
        s << "echo $? >" << quoted(code) << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    std::error_code ec;
    fs::remove(code, ec);
    // The launch call writes into this user's runtime folder.
    EXPECT_EQ(::setenv("XDG_RUNTIME_DIR", home.runtime().c_str(), 1), 0);
    std::vector<std::uint8_t> data(20, 0);
    data[19] = page;
    // A USB scanner's record names the scanner as the device list does.
    const auto record = KELVAGENT_ButtonInfo::initWithAppName(
        KELVOAGENT_MPPS_VAL_APP_NAME, KELVOAGENT_MPPS_VAL_CONNECTION_USB, "Vessa ZA540", data,
        KELVOAGENT_MPPS_VAL_FILEID, "1.0", "Vessa ZA540 USB", "20260101120000");
    pid_t pid = 0;
    ButtonRun run;
    if (ae::launchWithEvent(foundation::kAppBundleId, script, buttonLaunchEvent(record), &pid) !=
        ae::LaunchOutcome::Spawned) {
        ADD_FAILURE() << "the program was not started";
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + 150s;
    while (!fs::exists(code) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    // The script writes its code once the program has ended.
    std::this_thread::sleep_for(50ms);
    const std::string text = readFile(code);
    run.code = text.empty() ? -1 : std::atoi(text.c_str());
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// The scanner is known from an earlier run (its push pages with it), as it
// is when its button reaches the program.
void ScanOnceBefore(const Home& home) {
    ProgramRun first(home, "feeder-three-sheets.plist", {"-o=auto", "-x=jpg"});
    ASSERT_EQ(first.wait(), 0) << dump(first);
    std::error_code ec;
    fs::remove_all(home.pictures(), ec);
}

TEST(ProgramEndToEnd, AScannerButtonStartsThePushScanThroughTheLaunchEventFile) {
    Home home("button");
    ScanOnceBefore(home);
    // Byte 19 = 2: the automatic push page, whose output is one PDF.
    const ButtonRun run = PressTheScannersButton(home, 2);
    ASSERT_EQ(run.code, 0) << run.dump();
    EXPECT_NE(run.err.find("progress 3316 ("), std::string::npos) << run.dump();
    const std::vector<std::string> saved = linesStartingWith(run.out, "saved ");
    ASSERT_EQ(saved.size(), 1u) << run.dump();
    EXPECT_EQ(fs::path(saved[0]).parent_path(), home.pictures());
    ExpectSoundPdf(saved[0], 3);
    ExpectNothingLeftBehind(home);
}

// The copy page (byte 19 = 1) prints the scan on the virtual PDF printer and
// deletes it once every page reached the printer; when the job fails the scan
// is kept where the user finds it, the pictures folder, the notice says so,
// and the next target, the file manager, shows it there.
TEST(ProgramEndToEnd, TheCopyButtonPrintsTheScanAndDeletesItOnlyWhenThePrinterTookEveryPage) {
    Home home("copy");
    ScanOnceBefore(home);
    {
        SCOPED_TRACE("printed");
        const fs::path printed = home.root() / "printed";
        const ButtonRun run = PressTheScannersButton(home, 1, {"ORBELLINA_PRINTER=pdf:" + printed.string()});
        ASSERT_EQ(run.code, 0) << run.dump();
        EXPECT_NE(run.err.find("progress 3317 ("), std::string::npos) << run.dump();
        EXPECT_EQ(linesStartingWith(run.out, "handed to "), std::vector<std::string>{"the printer"}) << run.dump();
        const std::vector<std::string> saved = linesStartingWith(run.out, "saved ");
        ASSERT_EQ(saved.size(), 1u) << run.dump();
        EXPECT_FALSE(fs::exists(saved[0])) << "the printed scan is deleted";
        const fs::path job = printed / "ScanToCopy-1.pdf";
        ExpectSoundPdf(job, 1);
        ExpectNothingLeftBehind(home);
    }
    {
        SCOPED_TRACE("the job fails");
        // The printer's folder cannot be made: a file holds its name.
        const fs::path blocked = home.root() / "blocked";
        std::ofstream(blocked) << "a file";
        const ButtonRun run = PressTheScannersButton(home, 1, {"ORBELLINA_PRINTER=pdf:" + (blocked / "out").string()});
        ASSERT_EQ(run.code, 0) << run.dump();
        EXPECT_EQ(linesStartingWith(run.out, "handed to "), std::vector<std::string>{"the file manager"}) << run.dump();
        const std::vector<std::string> saved = linesStartingWith(run.out, "saved ");
        ASSERT_EQ(saved.size(), 1u) << run.dump();
        EXPECT_EQ(capture("exiftool -s3 -Make " + shellQuoted(saved[0])), "Vessa\n") << "the scan is kept";
        EXPECT_EQ(fs::path(saved[0]).parent_path(), home.pictures()) << "not in the private work folder";
        EXPECT_NE(run.err.find("The scan could not be printed. It was kept in " + home.pictures().string() + "."),
                  std::string::npos)
            << run.dump();
        // Nothing else is left.
        ExpectNothingLeftBehind(home);
    }
}

TEST(ProgramEndToEnd, SigintDuringTheScanCancelsItAndExits130) {
    Home home("sigint");
    ProgramRun run(home, "feeder-three-sheets.plist", {"-o=auto", "-x=jpg"}, Glass{.deviceTimes = true});
    // The scan's progress window is open: the scan runs.
    ASSERT_TRUE(run.logged("progress 3301 (Auto Scan) started")) << dump(run);
    // Text recognition's threads are limited for the whole process: the
    // program ran itself again with the limit set (unlimited, recognition is
    // ten times slower on a busy machine).
    std::string environment = readFile("/proc/" + std::to_string(run.pid()) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(("\n" + environment).find("\nOMP_THREAD_LIMIT=1\n"), std::string::npos) << environment;
    ::kill(run.pid(), SIGINT);
    ASSERT_EQ(run.wait(), 130) << dump(run);
    EXPECT_EQ(linesStartingWith(run.stdoutText(), "interrupted"), std::vector<std::string>{": the scan was cancelled"});
    ExpectNothingLeftBehind(home);
}

// With --windows the toolkit's own windows run offscreen: the real progress
// window runs the scan, the other dialogs answer from the script.
TEST(ProgramEndToEnd, WithTheToolkitsWindowsTheProgressWindowRunsTheScan) {
    Home home("windows");
    ProgramRun run(home, "feeder-three-sheets.plist", {"--windows", "-o=auto", "-x=jpg"});
    ASSERT_EQ(run.wait(), 0) << dump(run);
    EXPECT_NE(run.stderrText().find("window 8114 "), std::string::npos) << dump(run);
    // The headless progress host did not run the job.
    EXPECT_EQ(run.stderrText().find("progress 3301 ("), std::string::npos) << dump(run);
    const std::vector<std::string> saved = run.saved();
    ASSERT_EQ(saved.size(), 3u) << dump(run);
    for (const std::string& file : saved)
        EXPECT_EQ(capture("exiftool -s3 -Make " + shellQuoted(file)), "Vessa\n") << file;
    ExpectNothingLeftBehind(home);
}

TEST(ProgramEndToEnd, WithTheToolkitsWindowsSigintCancelsTheScanInTheProgressWindow) {
    Home home("windows-sigint");
    ProgramRun run(home, "feeder-three-sheets.plist", {"--windows", "-o=auto", "-x=jpg"}, Glass{.deviceTimes = true});
    ASSERT_TRUE(run.logged("window 8114 ")) << dump(run);
    ::kill(run.pid(), SIGINT);
    ASSERT_EQ(run.wait(), 130) << dump(run);
    EXPECT_EQ(linesStartingWith(run.stdoutText(), "interrupted"), std::vector<std::string>{": the scan was cancelled"});
    ExpectNothingLeftBehind(home);
}

// The connected-devices list of `home`'s user, by model name: each entry's
// time of writing and capabilities.
struct ListedDevice {
    double written = 0;
    foundation::Value capabilities;
};
std::map<std::string, ListedDevice> ConnectedDevices(const Home& home) {
    std::map<std::string, ListedDevice> out;
    const auto list = foundation::plist::readFile(home.config() / "Vessa/Orbellina/KelvConnectDevicesV3.plist");
    if (!list || !list->asArray()) return out;
    for (const foundation::Value& e : *list->asArray()) {
        const foundation::Value* name = e.find("modelName");
        const foundation::Value* when = e.find("connectLatest");
        const foundation::Value* caps = e.find("capabilities");
        if (name == nullptr || !name->asString() || when == nullptr || !when->asDate() || caps == nullptr) continue;
        out[*name->asString()] = {when->asDate()->seconds, *caps};
    }
    return out;
}

// The simulator configuration of resources/simscanner `config` in which the
// device `name` has the driver `module`, its first unit (the flatbed) the
// native resolution `native` when given; written below `home`.
fs::path WithNewDriver(const Home& home, const std::string& config, const std::string& name, const std::string& module,
                       std::optional<int> native = std::nullopt) {
    std::string text = readFile(fs::path(ORB_SOURCE_DIR) / "resources/simscanner" / config);
    const std::size_t device = text.find("<string>" + name + "</string>");
    EXPECT_NE(device, std::string::npos) << name;
    // A device's keys are sorted: its module path comes before its name, its units after.
    const std::string key = "<key>modulePath</key>";
    const std::size_t at = text.rfind(key, device);
    const std::size_t from = text.find("<string>", at) + 8;
    text.replace(from, text.find("</string>", from) - from, module);
    if (native) {
        const std::size_t unit = text.find("<key>nativeResolution</key>", text.find("<string>" + name + "</string>"));
        const std::size_t value = text.find("<integer>", unit) + 9;
        text.replace(value, text.find("</integer>", value) - value, std::to_string(*native));
    }
    const fs::path out = home.root() / "drivers" / config;
    fs::create_directories(out.parent_path());
    std::ofstream(out) << text;
    return out;
}

// The scanners' records after a first start, and the records of all but
// `changed` unchanged by a later one.
void ExpectOnlyThatRecordWritten(const std::map<std::string, ListedDevice>& before,
                                 const std::map<std::string, ListedDevice>& after, const std::string& changed) {
    ASSERT_EQ(after.count(changed), 1u);
    // Records keep whole seconds: a fast second start may write in the first one's second.
    EXPECT_GE(after.at(changed).written, before.at(changed).written) << changed << " was not probed again";
    EXPECT_FALSE(after.at(changed).capabilities == before.at(changed).capabilities)
        << changed << " was not probed again";
    for (const auto& [model, entry] : before) {
        if (model == changed) continue;
        ASSERT_EQ(after.count(model), 1u) << model;
        EXPECT_EQ(after.at(model).written, entry.written) << model << " was probed again";
    }
}

// The connected-devices list after a first scan, which registers the scanners.
std::map<std::string, ListedDevice> ScannersOfAFirstStart(const Home& home) {
    ProgramRun first(home, "feeder-three-sheets.plist", {"-o=auto", "-x=jpg"});
    EXPECT_EQ(first.wait(), 0) << dump(first);
    return ConnectedDevices(home);
}

// Between two starts the scanner that scans (the ZA120, listed first) gets
// another driver whose flatbed reads at a higher native resolution: the
// second start sees the driver differ from its record, probes that scanner
// again, keeps the other scanners' records and scans.
TEST(ProgramEndToEnd, ASecondStartProbesAgainTheScannerWhoseDriverChangedAndScans) {
    Home home("reprobe");
    const std::map<std::string, ListedDevice> before = ScannersOfAFirstStart(home);
    ASSERT_EQ(before.count("Vessa ZA120 USB"), 1u);
    ASSERT_GE(before.size(), 3u);
    ASSERT_EQ(before.at("Vessa ZA120 USB").capabilities.find("flatbed_native_resolution")->asReal(), 600.0);

    const std::string module = "/Library/Image Capture/Devices/Vessa ZuvScanner2.app";
    ProgramRun second(home, WithNewDriver(home, "feeder-three-sheets.plist", "Vessa ZA120", module, 1200).string(),
                      {"-o=auto", "-x=jpg"});
    ASSERT_EQ(second.wait(), 0) << dump(second);
    EXPECT_EQ(second.saved().size(), 3u) << dump(second);

    const std::map<std::string, ListedDevice> after = ConnectedDevices(home);
    ExpectOnlyThatRecordWritten(before, after, "Vessa ZA120 USB");
    const foundation::Value& probed = after.at("Vessa ZA120 USB").capabilities;
    EXPECT_EQ(*probed.find("modulePath")->asString(), module);
    EXPECT_EQ(probed.find("flatbed_native_resolution")->asReal(), 1200.0);
    ExpectNothingLeftBehind(home);
}

// A scanner whose images were its driver's own (custom-rendered, "cr" 0)
// gets a driver that no longer says so: its new record is kept, and the
// scan does not run on settings made for the old one; the run reports that
// the scanner's capabilities changed.
TEST(ProgramEndToEnd, AScannerWhoseNewDriverNoLongerMatchesItsRecordIsNotScannedWith) {
    Home home("reprobe-changed");
    const std::map<std::string, ListedDevice> before = ScannersOfAFirstStart(home);
    ASSERT_EQ(before.count("Vessa ZA540 USB"), 1u);
    ASSERT_EQ(before.at("Vessa ZA540 USB").capabilities.find("cr")->asInteger(), 0);

    ProgramRun second(home,
                      WithNewDriver(home, "feeder-three-sheets.plist", "Vessa ZA540",
                                    "/Library/Image Capture/Devices/Vessa ZuvScanner2.app")
                          .string(),
                      {"-o=auto", "-x=jpg", "-d=Vessa ZA540 USB"});
    ASSERT_EQ(second.wait(), 1) << dump(second);
    const std::vector<std::string> errors = linesStartingWith(second.stdoutText(), "error 0x");
    ASSERT_EQ(errors.size(), 1u) << dump(second);
    EXPECT_EQ(errors[0].rfind("FEA00: ", 0), 0u) << errors[0];
    EXPECT_TRUE(second.saved().empty()) << dump(second);

    const std::map<std::string, ListedDevice> after = ConnectedDevices(home);
    ExpectOnlyThatRecordWritten(before, after, "Vessa ZA540 USB");
    EXPECT_EQ(after.at("Vessa ZA540 USB").capabilities.find("cr"), nullptr);
    ExpectNothingLeftBehind(home);
}

}  // namespace
