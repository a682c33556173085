/*
 * Tests the workspace library from its text functions up to the programs it starts. Desktop entry
 * parsing, percent encoding and Exec expansion are checked as plain input and output. The recorder
 * is checked by the lines it leaves in a file or on stdout, including when the environment selects
 * it. The desktop backend runs against shell stubs that a fixture puts first on PATH; they append
 * their arguments to one log, which the tests poll and sort because detached programs finish in no
 * fixed order. The environment is process-wide, so what a test or the fixture sets there is put
 * back afterwards.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet gives an empty vector, since getline fails at once on a stream
// that did not open. The polling below depends on this: the log appears only when the first stub
// writes.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Waits (real time, bounded) until the file has n lines: stubs run detached.
std::vector<std::string> waitForWorkspaceLines(const fs::path& file, std::size_t n) {
    // 500 rounds of 10 ms make about five seconds at most. Lines beyond n that are already there
    // are returned too, so an exact comparison in the caller also catches a surplus.
    for (int i = 0; i < 500; ++i) {
        auto lines = readLines(file);
        if (lines.size() >= n) return lines;
        ::usleep(10000);
    }
    // After the time limit the caller gets what did arrive, and its comparison then shows which
    // lines are missing.
    return readLines(file);
}

TEST(DesktopEntry, ReadsTheApplicationGroup) {
    // The wanted group stands between two others that also have a Name, and a translated Name[de]
    // follows the plain one; none of the three may replace "Photo Viewer".
    const auto e = workspace::ParseDesktopEntry(
        "# comment\n[Other]\nName=Wrong\n[Desktop Entry]\nType=Application\nName=Photo "
        "Viewer\nName[de]=Bildbetrachter\n"
        "Exec=viewer %F\nIcon=viewer\\sicon\nNoDisplay=true\n[Desktop Action new]\nName=New\n");
    // Must be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Photo Viewer");
    EXPECT_EQ(e->exec, "viewer %F");
    // The file text holds the two characters \s, the desktop entry escape for a space.
    EXPECT_EQ(e->icon, "viewer icon");
    EXPECT_TRUE(e->noDisplay);
    EXPECT_FALSE(e->hidden);
    // In order: empty text, a type other than Application, no Exec, no Name, a group header
    // without its closing bracket, and a second [Desktop Entry] group.
    const char* refused[] = {
        "",
        "[Desktop Entry]\nType=Link\nName=x\nExec=y\n",
        "[Desktop Entry]\nType=Application\nName=x\n",
        "[Desktop Entry]\nType=Application\nExec=y\n",
        "[Desktop Entry\nType=Application\nName=x\nExec=y\n",
        "[Desktop Entry]\nType=Application\nName=x\nExec=y\n[Desktop Entry]\nName=z\n",
    };
    for (const char* t : refused) EXPECT_FALSE(workspace::ParseDesktopEntry(t)) << t;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndThoseAskedFor) {
    // keep lists bytes to leave as they are besides the unreserved ones. With "/" a path keeps its
    // separators, while its space still becomes %20.
    struct Case {
        const char* text;
        const char* keep;
        const char* encoded;
    } cases[] = {
        {"AZaz09-_.~", "", "AZaz09-_.~"},
        {"a b&c=d/e?f#g%", "", "a%20b%26c%3Dd%2Fe%3Ff%23g%25"},
        {"/p/a b.jpg", "/", "/p/a%20b.jpg"},
        {"\xc3\xbc\xff", "", "%C3%BC%FF"},  // bytes above ASCII, whatever the locale
        {"", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(workspace::PercentEncode(c.text, c.keep), c.encoded) << c.text;
}

TEST(DesktopEntry, ExecExpansion) {
    // The space in the first path shows that a path stays one argument with %F and is encoded only
    // in the file URLs of %U and %u.
    const std::vector<std::string> files{"/p/a b.jpg", "/p/c.tif"};
    using V = std::vector<std::string>;
    // argv is nullopt where the whole Exec line must be refused, as opposed to expanding to fewer
    // arguments.
    struct Case {
        const char* exec;
        std::optional<V> argv;
    } cases[] = {
        {"viewer %F", V{"viewer", "/p/a b.jpg", "/p/c.tif"}},
        {"viewer %U", V{"viewer", "file:///p/a%20b.jpg", "file:///p/c.tif"}},
        {"viewer %f", V{"viewer", "/p/a b.jpg"}},
        {"viewer --file=%u", V{"viewer", "--file=file:///p/a%20b.jpg"}},
        {"viewer %i %c %k --x %F", V{"viewer", "--x", "/p/a b.jpg", "/p/c.tif"}},
        {"viewer 100%% %d%D%n%N%v%m", V{"viewer", "100%"}},
        {"\"/opt/my app/run\" \"a \\\"q\\\" \\\\ \\$HOME\" %F",
         V{"/opt/my app/run", "a \"q\" \\ $HOME", "/p/a b.jpg", "/p/c.tif"}},
        {"\"%F\" x", V{"%F", "x"}},
        {"viewer \"open", std::nullopt},
        {"viewer \"bad \\n escape\"", std::nullopt},
        {"viewer %z", std::nullopt},
        {"viewer %", std::nullopt},
        {"", std::nullopt},
        {"%F", std::nullopt},
    };
    // %F gives both paths and %f just the first; %i, %c, %k and the codes after 100%% vanish
    // without leaving empty arguments. A quoted %F stays literal. An open quote, an unknown escape
    // or code, a lone % and a line that names no program are refused.
    for (const Case& c : cases) EXPECT_EQ(workspace::ExpandExec(c.exec, files), c.argv) << c.exec;
    // Without files, %f drops out and the argument after it moves up.
    EXPECT_EQ(workspace::ExpandExec("viewer %f --x", {}), (V{"viewer", "--x"}));
}

TEST(Recorder, LinesPerOperation) {
    const fs::path log = fs::temp_directory_path() / "ws.jsonl";
    auto ws = workspace::makeRecorder(log.string());
    EXPECT_TRUE(ws->openFiles({"/p/a.jpg", "/p/b \"c\".jpg"}));
    EXPECT_TRUE(ws->revealFiles({"/p/a.jpg"}));
    EXPECT_TRUE(ws->mailFiles({"/p/a.jpg"}));
    EXPECT_TRUE(ws->openUrl("http://h/x?a=1"));
    EXPECT_TRUE(ws->launch({"/usr/bin/x"}, {"-f"}, {"/p/a.jpg"}));
    // Read without polling: a record has to be in the file when the call returns. The quotes in
    // the second path come back escaped, so that each line stays valid JSON.
    EXPECT_EQ(readLines(log),
              (std::vector<std::string>{
                  R"({"operation":"open","target":"default","args":[],"paths":["/p/a.jpg","/p/b \"c\".jpg"]})",
                  R"({"operation":"reveal","target":"filemanager","args":[],"paths":["/p/a.jpg"]})",
                  R"({"operation":"mail","target":"mailer","args":[],"paths":["/p/a.jpg"]})",
                  R"({"operation":"url","target":"http://h/x?a=1","args":[],"paths":[]})",
                  R"({"operation":"launch","target":"/usr/bin/x","args":["-f"],"paths":["/p/a.jpg"]})",
              }));
    // The stdout form.
    testing::internal::CaptureStdout();
    // The name "-" selects stdout and a plain text form. It is made after the capture starts, so
    // its output lands in the captured text.
    auto out = workspace::makeRecorder("-");
    out->revealFiles({"/p/a.jpg", "/p/b.jpg"});
    out->launch({"/usr/bin/x"}, {"-f"}, {"/p/a.jpg"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "workspace: reveal filemanager /p/a.jpg /p/b.jpg\nworkspace: launch /usr/bin/x -f /p/a.jpg\n");
    // Chosen by the environment.
    ::setenv(workspace::kWorkspaceEnv, ("record:" + log.string()).c_str(), 1);
    // Drops the current shared instance, so that the next shared() call chooses one by the
    // variable just set.
    workspace::setShared(nullptr);
    workspace::shared().openUrl("http://again");
    ::unsetenv(workspace::kWorkspaceEnv);
    // Without this second reset, later users of shared() would go on writing to this log.
    workspace::setShared(nullptr);
    // Five lines from ws and one from the shared recorder: opening the same file again appends and
    // does not truncate.
    EXPECT_EQ(readLines(log).size(), 6u);
}

// The desktop backend against stub programs on PATH that log their arguments.
class DesktopBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = fs::temp_directory_path() / "stubs";
        fs::create_directories(bin_);
        log_ = fs::temp_directory_path() / "stubs.log";
        for (const char* name : {"xdg-open", "xdg-email", "viewer"}) {
            // The log path is fixed when the script is written, but $* is expanded when it runs
            // and joins the arguments with spaces. The append lets several runs share one log.
            stub(name, std::string("echo \"") + name + " $*\" >> '" + log_.string() + "'\n");
        }
        // Answers on stdout and writes nothing to the log, so it does not count in the line totals
        // the tests wait for.
        stub("xdg-mime", "echo mailer.desktop\n");
        // A std::string cannot be built from the null that getenv returns for an unset variable,
        // so unset is stored as empty.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
        // No session bus: ShowItems falls back to opening the folders.
        oldBus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fs::temp_directory_path() / "nobus").string()).c_str(),
                 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // Empty stands for a variable that was unset before SetUp, so it is removed again and not
        // left as an empty value.
        if (oldBus_.empty())
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_.c_str(), 1);
    }
    // Calling it again with the same name replaces the script, which lets a test change a tool's
    // behaviour midway.
    void stub(const std::string& name, const std::string& body) {
        const fs::path p = bin_ / name;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before anything runs it.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::path bin_, log_;
    std::string oldPath_, oldBus_;
};

TEST_F(DesktopBackend, RunsTheXdgTools) {
    auto ws = workspace::makeDesktop();
    EXPECT_TRUE(ws->openFiles({"/p/a.jpg", "/p/b.jpg"}));
    EXPECT_TRUE(ws->mailFiles({"/p/a.jpg", "/p/b.jpg"}));
    EXPECT_TRUE(ws->openUrl("http://h/x"));
    EXPECT_TRUE(ws->revealFiles({"/p/a.jpg", "/p/b.jpg", "/q/c.jpg"}));
    // Two files opened, one mail, one link and two folders make six lines; /p is opened once
    // although two of the revealed files lie in it.
    auto lines = waitForWorkspaceLines(log_, 6);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"xdg-email --attach /p/a.jpg --attach /p/b.jpg", "xdg-open /p",
                                               "xdg-open /p/a.jpg", "xdg-open /p/b.jpg", "xdg-open /q",
                                               "xdg-open http://h/x"}));
    EXPECT_EQ(ws->defaultMailer(), "mailer");
    // The stub now succeeds but prints nothing, which must give an empty name and not the earlier
    // answer.
    stub("xdg-mime", "exit 0\n");
    EXPECT_EQ(ws->defaultMailer(), "");
}

// A link that no program can open (xdg-open finds no browser and fails) is
// not reported as opened.
TEST_F(DesktopBackend, ALinkThatNothingOpensIsAFailure) {
    auto ws = workspace::makeDesktop();
    stub("xdg-open", "echo 'xdg-open: no method available for opening' >&2\nexit 3\n");
    EXPECT_FALSE(ws->openUrl("http://h/x"));
}

TEST_F(DesktopBackend, LaunchesExecutablesAndEntries) {
    auto ws = workspace::makeDesktop();
    // A plain executable gets the given arguments first and the files after them, in one run.
    EXPECT_TRUE(ws->launch({bin_ / "viewer"}, {"-f"}, {"/p/a.jpg"}));
    const fs::path entry = fs::temp_directory_path() / "viewer.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer --one %f\n";
    // %f takes a single file, so two files mean two runs of the entry's program.
    EXPECT_TRUE(ws->launch({entry}, {}, {"/p/a.jpg", "/p/b.jpg"}));
    auto lines = waitForWorkspaceLines(log_, 3);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"viewer --one /p/a.jpg", "viewer --one /p/b.jpg", "viewer -f /p/a.jpg"}));
    // A program that cannot run is reported at once.
    std::string error;
    EXPECT_FALSE(workspace::spawnDetached({"/nonexistent/program"}, &error));
    // This is the system's text for a missing file: the failed start has to come back to the
    // caller although the program would run detached.
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(ws->launch({fs::temp_directory_path() / "missing.desktop"}, {}, {}));
}

TEST_F(DesktopBackend, ApplicationsFromTheDataFolders) {
    // Both variables must be set beforehand, and XDG_DATA_DIRS must name one folder, because its
    // value is used whole as a path.
    const fs::path home = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    const fs::path sys = fs::path(std::getenv("XDG_DATA_DIRS")) / "applications";
    fs::create_directories(home);
    fs::create_directories(sys);
    // The same file name in both folders is one application, and the entry in the home folder wins
    // over the system one.
    std::ofstream(home / "a.desktop") << "[Desktop Entry]\nType=Application\nName=A home\nExec=a\n";
    std::ofstream(sys / "a.desktop") << "[Desktop Entry]\nType=Application\nName=A system\nExec=a\n";
    std::ofstream(sys / "b.desktop") << "[Desktop Entry]\nType=Application\nName=B\nExec=b\nHidden=true\n";
    std::ofstream(sys / "c.desktop") << "[Desktop Entry]\nType=Application\nName=C\nExec=c\n";
    // A file that does not parse is left out and must not spoil the rest of the listing.
    std::ofstream(sys / "d.desktop") << "garbage";
    auto apps = workspace::makeDesktop()->applications();
    std::vector<std::string> names;
    for (const auto& e : apps) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A home", "C"}));
    // The key is the file name without ".desktop". The hidden b is as absent here as the unknown
    // zz.
    EXPECT_EQ(workspace::findApplication("c")->name, "C");
    EXPECT_FALSE(workspace::findApplication("b"));
    EXPECT_FALSE(workspace::findApplication("zz"));
}

}  // namespace
