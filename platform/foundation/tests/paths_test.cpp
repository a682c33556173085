/*
 * Checks how folder locations follow from the environment, the user-dirs.dirs file and the
 * password database, and how private folders are made or refused. Many tests are tables: a case
 * sets variables, calls Paths at once and compares the answer with an expected path whose
 * placeholders expand fills in for the current sandbox. This works only because Paths reads its
 * sources again at each call. Environment and working folder belong to the whole process, so the
 * cases run one after another on one thread, and EnvGuard puts back the variables it knows.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/atomic_file.h"
#include "orbtest/sandbox.h"

namespace foundation {
namespace {
namespace fs = std::filesystem;

// EnvGuard saves and restores just these names; a variable that is not listed keeps whatever value
// a test gave it.
const char* const kXdgVars[] = {
    "HOME",   "XDG_CONFIG_HOME",  "XDG_DATA_HOME",     "XDG_STATE_HOME",  "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR",
    "TMPDIR", "XDG_PICTURES_DIR", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_CACHE_HOME"};

// Restores every variable Paths reads when the test ends.
class EnvGuard {
  public:
    // Copies each value into a string at once, because the pointer from getenv may stop being
    // valid when the variable is set again. An unset variable is kept as nullopt, so the
    // destructor unsets it instead of leaving it empty.
    EnvGuard() {
        for (const char* name : kXdgVars) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value);
    }
    // nullopt removes the variable, while an empty string sets it to an empty value. The tables
    // below use both, since Paths has to cope with either.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// "$R" stands for the sandbox root, "$PW" for the password database's home.
std::string expand(std::string s) {
    const std::string root = orbtest::sandboxRoot().string();
    // Replaces each occurrence, so lists such as "$R/sys1:$R/sys2" work. The search starts again
    // from the front each time, so the root itself must not contain "$R" or the loop would not
    // end.
    for (std::size_t at; (at = s.find("$R")) != std::string::npos;) s.replace(at, 2, root);
    // "$PW" counts only at the start of the string: with a home of /home/ana, "$PW/.config"
    // becomes "/home/ana/.config". A user without a database entry gets "/".
    if (s.rfind("$PW", 0) == 0) {
        const struct passwd* pw = ::getpwuid(::geteuid());
        s.replace(0, 3, pw ? pw->pw_dir : "/");
    }
    return s;
}

// An installer folder the machine itself may have in the default /etc/xdg.
std::string defaultInstallerOr(const std::string& fallback) {
    std::error_code ec;
    // The overload with an error code gives false when the folder can't be examined, where the
    // other one would throw and end the test.
    return fs::is_directory("/etc/xdg/Vessa", ec) ? "/etc/xdg/Vessa" : fallback;
}

TEST(PathsTest, FoldersFollowSetUnsetAndRelativeXdgValues) {
    EnvGuard guard;
    const fs::path root = orbtest::sandboxRoot();
    fs::create_directories(root / "sys1");
    fs::create_directories(root / "sys2/Vessa");  // only the second system folder holds Vessa/
    // Relative values would resolve against the working folder: make them resolvable there.
    fs::create_directories(root / "rel/Vessa");
    fs::create_directories(root / "state");
    // Kept so that the working folder can be put back after the last case; it is shared by the
    // whole process.
    const fs::path cwd = fs::current_path();
    fs::current_path(root);

    using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    // The env values are expanded while the table is built, the four expected paths only when they
    // are compared. preferences and support are the base folders without Vessa, while installer
    // and shared already include it.
    struct Case {
        const char* label;
        Env env;
        std::string preferences, support, installer, shared;
    };
    const std::optional<std::string> unset;
    // The installer folder is the first absolute system folder that holds Vessa. With
    // "$R/sys1:$R/sys2" sys1 exists but lacks it, so sys2/Vessa is expected. In "rel::$R/sys2" the
    // relative and the empty entry drop out, although rel/Vessa can be reached from the working
    // folder. If no listed folder has it, the user's own preferences folder plus Vessa is the
    // answer. A list with only relative entries behaves like an unset one and leads to /etc/xdg.
    const std::vector<Case> cases = {
        {"all set",
         {{"HOME", expand("$R/home")},
          {"XDG_CONFIG_HOME", expand("$R/cfg")},
          {"XDG_DATA_HOME", expand("$R/data")},
          {"XDG_STATE_HOME", expand("$R/state")},
          {"XDG_CONFIG_DIRS", expand("$R/sys1:$R/sys2")}},
         "$R/cfg",
         "$R/data",
         "$R/sys2/Vessa",
         "$R/state/Vessa"},
        {"all unset",
         {{"HOME", expand("$R/home")},
          {"XDG_CONFIG_HOME", unset},
          {"XDG_DATA_HOME", unset},
          {"XDG_STATE_HOME", unset},
          {"XDG_CONFIG_DIRS", unset}},
         "$R/home/.config",
         "$R/home/.local/share",
         defaultInstallerOr("$R/home/.config/Vessa"),
         "$R/home/.local/state/Vessa"},
        {"relative and empty values count as unset",
         {{"HOME", expand("$R/home")},
          {"XDG_CONFIG_HOME", "rel"},
          {"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", "./state"},
          {"XDG_CONFIG_DIRS", "rel::" + expand("$R/sys2")}},
         "$R/home/.config",
         "$R/home/.local/share",
         "$R/sys2/Vessa",
         "$R/home/.local/state/Vessa"},
        {"no system folder holds Vessa",
         {{"HOME", expand("$R/home")},
          {"XDG_CONFIG_HOME", expand("$R/cfg")},
          {"XDG_DATA_HOME", expand("$R/data")},
          {"XDG_STATE_HOME", expand("$R/state")},
          {"XDG_CONFIG_DIRS", expand("$R/sys1:$R/missing")}},
         "$R/cfg",
         "$R/data",
         "$R/cfg/Vessa",
         "$R/state/Vessa"},
        {"only relative system folders",
         {{"HOME", expand("$R/home")},
          {"XDG_CONFIG_HOME", expand("$R/cfg")},
          {"XDG_DATA_HOME", expand("$R/data")},
          {"XDG_STATE_HOME", expand("$R/state")},
          {"XDG_CONFIG_DIRS", "rel"}},
         "$R/cfg",
         "$R/data",
         defaultInstallerOr("$R/cfg/Vessa"),
         "$R/state/Vessa"},
        {"HOME unset or relative: the password database",
         {{"HOME", "home"},
          {"XDG_CONFIG_HOME", unset},
          {"XDG_DATA_HOME", unset},
          {"XDG_STATE_HOME", unset},
          {"XDG_CONFIG_DIRS", expand("$R/sys1")}},
         "$PW/.config",
         "$PW/.local/share",
         "$PW/.config/Vessa",
         "$PW/.local/state/Vessa"},
    };
    // Cases build on each other: Paths must reread the environment at every call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case sets the same five variables, so no value is left over from the case before.
        for (const auto& [name, value] : c.env) EnvGuard::set(name, value);
        EXPECT_EQ(Paths::userPreferences(), fs::path(expand(c.preferences)));
        EXPECT_EQ(Paths::preferencesFolder(), fs::path(expand(c.preferences)) / "Vessa/Orbellina");
        EXPECT_EQ(Paths::userApplicationSupport(), fs::path(expand(c.support)));
        EXPECT_EQ(Paths::container("com.vessa.orbellina.Brisklet"),
                  fs::path(expand(c.support)) / "com.vessa.orbellina.Brisklet");
        EXPECT_EQ(Paths::installerVessaFolder(), fs::path(expand(c.installer)));
        EXPECT_EQ(Paths::sharedUsersFolder(), fs::path(expand(c.shared)));
    }
    fs::current_path(cwd);
}

// Where application entries are looked for: the user's own first, then the
// system's data folders in their order (each test runs in a process of its own).
TEST(PathsTest, ApplicationsFoldersFollowTheDataFolders) {
    const std::string root = orbtest::sandboxRoot().string();
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    struct Case {
        const char* label;
        std::optional<std::string> dataDirs;
        std::vector<std::string> folders;
    };
    // Unset and empty both lead to /usr/local/share and then /usr/share. From "rel::/opt/c" only
    // /opt/c is left, and the user's own folder stays in front in each case.
    const std::vector<Case> cases = {
        {"set", "/opt/a:/opt/b/", {root + "/data/applications", "/opt/a/applications", "/opt/b/applications"}},
        {"unset",
         std::nullopt,
         {root + "/data/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {"empty", "", {root + "/data/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {"relative and empty entries are skipped", "rel::/opt/c", {root + "/data/applications", "/opt/c/applications"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard::set("XDG_DATA_DIRS", c.dataDirs);
        std::vector<std::string> got;
        // Both sides are normalized as text, so the final slash of "/opt/b/" doesn't matter:
        // "/opt/b//applications" and "/opt/b/applications" compare equal. The folders need not
        // exist.
        for (const fs::path& p : Paths::applicationsFolders()) got.push_back(p.lexically_normal().string());
        std::vector<std::string> want;
        for (const std::string& f : c.folders) want.push_back(fs::path(f).lexically_normal().string());
        EXPECT_EQ(got, want);
    }
}

TEST(PathsTest, PicturesFolderFollowsItsXdgValue) {
    EnvGuard guard;
    EnvGuard::set("HOME", expand("$R/home"));
    const struct {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {expand("$R/photos"), "$R/photos"},
        {std::nullopt, "$R/home/Pictures"},
        {"photos", "$R/home/Pictures"},  // relative: ignored
        {"", "$R/home/Pictures"},
    };
    for (const auto& c : cases) {
        EnvGuard::set("XDG_PICTURES_DIR", c.value);
        // value_or lets the failure message tell an unset variable from one set to an empty
        // string.
        EXPECT_EQ(Paths::picturesFolder(), fs::path(expand(c.expected))) << c.value.value_or("(unset)");
    }
}

TEST(PathsTest, DocumentsFolderFollowsItsXdgValue) {
    EnvGuard guard;
    EnvGuard::set("HOME", expand("$R/home"));
    EnvGuard::set("XDG_DOCUMENTS_DIR", expand("$R/papers"));
    EXPECT_EQ(Paths::documentsFolder(), fs::path(expand("$R/papers")));
    // A relative value is passed over just like an unset one, so both give Documents below HOME.
    EnvGuard::set("XDG_DOCUMENTS_DIR", std::string("papers"));
    EXPECT_EQ(Paths::documentsFolder(), fs::path(expand("$R/home/Documents")));
    EnvGuard::set("XDG_DOCUMENTS_DIR", std::nullopt);
    EXPECT_EQ(Paths::documentsFolder(), fs::path(expand("$R/home/Documents")));
}

// Lines of a user-dirs.dirs file as xdg-user-dirs writes them and as people
// edit them.
TEST(PathsTest, UserDirsLinesGiveTheirFolder) {
    // The home folder is handed in as an argument, so these cases neither depend on the
    // environment nor change it, and need no EnvGuard.
    const fs::path home = "/home/ana";
    const struct {
        const char* text;
        std::optional<std::string> pictures;
    } cases[] = {
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/ana/Bilder"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         "/home/ana/Bilder"},
        {"XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},                              // absolute, no final newline
        {"  XDG_PICTURES_DIR = \"$HOME/Im\\\"ages\"\n", "/home/ana/Im\"ages"},            // blanks; an escaped quote
        {"XDG_PICTURES_DIR=\"$HOME/Fotos \\$1\\\\x\\y\"\n", "/home/ana/Fotos $1\\x\\y"},  // shell escapes
        {"XDG_PICTURES_DIR=\"$HOME/Изображения/\"\n", "/home/ana/Изображения"},           // UTF-8, final slash
        {"XDG_PICTURES_DIR=\"$HOME\"\n", "/home/ana"},                                    // "disabled": home itself
        {"XDG_PICTURES_DIR=\"$HOME//x\"\n", "/home/ana/x"},                               // stays below home
        {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", "/home/ana/b"},  // the last wins
        {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=Bilder\n", "/home/ana/a"},       // an invalid line is skipped
        {"XDG_PICTURES_DIR=\"Bilder\"\n", std::nullopt},                                  // relative: not allowed
        {"XDG_PICTURES_DIR=$HOME/Bilder\n", std::nullopt},                                // unquoted
        {"XDG_PICTURES_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\n", std::nullopt},      // no closing quote
        {"# XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", std::nullopt},  // a comment
        {"XDG_PICTURES_DIRS=\"$HOME/Bilder\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Bilder\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The caller passes only the middle part of the name: "PICTURES" selects the lines for
        // XDG_PICTURES_DIR.
        const std::optional<fs::path> got = Paths::userDirFromText(c.text, "PICTURES", home);
        EXPECT_EQ(got, c.pictures ? std::optional<fs::path>(*c.pictures) : std::nullopt) << c.text;
    }
}

// user-dirs.dirs in the configuration folder comes first, then the
// environment, then the English default.
TEST(PathsTest, UserFoldersComeFromUserDirsThenTheEnvironmentThenTheDefaults) {
    EnvGuard guard;
    EnvGuard::set("HOME", expand("$R/home"));
    EnvGuard::set("XDG_CONFIG_HOME", expand("$R/cfg"));
    EnvGuard::set("XDG_PICTURES_DIR", expand("$R/env-pictures"));
    EnvGuard::set("XDG_DOCUMENTS_DIR", expand("$R/env-documents"));
    EnvGuard::set("XDG_DESKTOP_DIR", std::nullopt);
    // No user-dirs.dirs has been written below $R/cfg yet, so pictures come from the environment,
    // and the desktop, whose variable is unset, falls through to the default below HOME.
    EXPECT_EQ(Paths::picturesFolder(), fs::path(expand("$R/env-pictures")));
    EXPECT_EQ(Paths::desktopFolder(), fs::path(expand("$R/home/Desktop")));

    fs::create_directories(expand("$R/cfg"));
    // The file appears between two calls in one process, so the checks that follow also show that
    // the earlier answers were not kept. It names only desktop and pictures; documents must still
    // go on to the environment and, once that is unset, to the default.
    ASSERT_TRUE(writeFileAtomically(fs::path(expand("$R/cfg/user-dirs.dirs")),
                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"));
    EXPECT_EQ(Paths::picturesFolder(), fs::path(expand("$R/home/Bilder")));
    EXPECT_EQ(Paths::desktopFolder(), fs::path(expand("$R/home/Schreibtisch")));
    EXPECT_EQ(Paths::documentsFolder(), fs::path(expand("$R/env-documents")));  // not in the file
    EnvGuard::set("XDG_DOCUMENTS_DIR", std::nullopt);
    EXPECT_EQ(Paths::documentsFolder(), fs::path(expand("$R/home/Documents")));
}

TEST(PathsTest, UserLibraryPathsMapToTheirFolders) {
    EnvGuard guard;
    EnvGuard::set("HOME", expand("$R/home"));
    EnvGuard::set("XDG_CONFIG_HOME", expand("$R/cfg"));
    EnvGuard::set("XDG_DATA_HOME", expand("$R/data"));
    struct Case {
        const char* relative;
        const char* expected;  // "" = refused
    };
    // A leading "~/Library/" or "Library/" may be left out. Preferences maps to the configuration
    // folder; Application Support, Group Containers and Containers map to the data folder, where
    // Containers also loses the "Data" level after the identifier. Caches stays below Library in
    // HOME. A "." or ".." component or an absolute path is refused as a whole, not shortened to
    // something valid.
    const Case cases[] = {
        {"Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist", "$R/cfg/Vessa/Orbellina/KelvConnectDevicesV3.plist"},
        {"~/Library/Preferences/Vessa", "$R/cfg/Vessa"},
        {"Library/Preferences", "$R/cfg"},
        {"Application Support/Wfd/ALM/", "$R/data/Wfd/ALM"},
        {"Group Containers/Q7MWD4LR8T.Zuv.common/x.plist", "$R/data/Q7MWD4LR8T.Zuv.common/x.plist"},
        {"Containers/com.vessa.orbellina.Brisklet/Data/PushEventData",
         "$R/data/com.vessa.orbellina.Brisklet/PushEventData"},
        {"Caches/Orbellina", "$R/home/Library/Caches/Orbellina"},
        {"Preferences/../../../etc/passwd", ""},
        {"Application Support/./x", ""},
        {"/Library/Application Support/Vessa", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string expected = c.expected[0] ? expand(c.expected) : "";
        EXPECT_EQ(Paths::userLibraryPath(c.relative), fs::path(expected));
    }
}

TEST(PathsTest, ResourcesAndPluginsSitBesideTheProgramFolder) {
    const fs::path prefix = orbtest::programFolder().parent_path();
    EXPECT_EQ(Paths::installPrefix(), prefix);
    EXPECT_EQ(Paths::resourcesFolder(), prefix / "share/orbellina");
    EXPECT_EQ(Paths::pluginsFolder(), prefix / "lib/orbellina");
    // The checks above only compare computed paths; a real file shows that the resources folder is
    // there and filled.
    EXPECT_TRUE(fs::exists(Paths::resourcesFolder() / "README.txt")) << "the build tree mirrors an installed tree";
}

// lstat looks at the entry itself, so a link would show its own mode and not that of its target.
// The mask also keeps the setuid, setgid and sticky bits, so a comparison with 0700 fails if one
// of them is set. If lstat fails, the zeroed struct gives mode 0 along with the recorded failure.
mode_t entryModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

using FolderFn = fs::path (*)(Error*);

TEST(PrivateFolderTest, RuntimeAndWorkFoldersAreMadePrivateWhereTheEnvironmentSays) {
    EnvGuard guard;
    const std::string uid = std::to_string(::geteuid());
    struct Case {
        const char* label;
        FolderFn folder;
        const char* var;
        std::optional<std::string> value;
        std::string expected;
    };
    // The runtime folder falls back to TMPDIR, with the effective user id in its name to keep
    // users apart in a shared folder: id 1000 gives $R/tmp/orbellina-1000. The work and temp
    // folders fall back to .cache below HOME. Relative values count as unset here too.
    const Case cases[] = {
        {"runtime", &Paths::runtimeFolder, "XDG_RUNTIME_DIR", expand("$R/run"), "$R/run/orbellina"},
        {"runtime unset", &Paths::runtimeFolder, "XDG_RUNTIME_DIR", std::nullopt, "$R/tmp/orbellina-" + uid},
        {"runtime relative", &Paths::runtimeFolder, "XDG_RUNTIME_DIR", "run", "$R/tmp/orbellina-" + uid},
        {"work", &Paths::workFolder, "XDG_CACHE_HOME", expand("$R/cache-a"), "$R/cache-a/orbellina/work"},
        {"work unset", &Paths::workFolder, "XDG_CACHE_HOME", std::nullopt, "$R/home-w/.cache/orbellina/work"},
        {"work relative", &Paths::workFolder, "XDG_CACHE_HOME", ".cache", "$R/home-w/.cache/orbellina/work"},
        {"temp", &Paths::privateTempFolder, "XDG_CACHE_HOME", expand("$R/cache-t"), "$R/cache-t/orbellina/tmp"},
        {"temp unset", &Paths::privateTempFolder, "XDG_CACHE_HOME", std::nullopt, "$R/home-w/.cache/orbellina/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // HOME and TMPDIR are set for each case because the expected fallback paths are built from
        // them.
        EnvGuard::set("HOME", expand("$R/home-w"));
        EnvGuard::set("TMPDIR", expand("$R/tmp"));
        EnvGuard::set(c.var, c.value);
        Error error;
        // The test creates neither the folder nor its parents; the call has to make whatever is
        // missing.
        const fs::path folder = c.folder(&error);
        // Fatal on a mismatch, so the chmod below can't change a folder other than the expected
        // one.
        ASSERT_EQ(folder, fs::path(expand(c.expected))) << error.message;
        EXPECT_EQ(entryModeOf(folder), 0700u);
        // A loosened mode is made private again.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        // The second call finds the folder already there and must accept it. It also shows that
        // the error argument may be null.
        EXPECT_EQ(c.folder(nullptr), folder);
        EXPECT_EQ(entryModeOf(folder), 0700u);
    }
    // Page files never go to the runtime folder, which is often a RAM disk.
    EnvGuard::set("XDG_RUNTIME_DIR", expand("$R/run"));
    EnvGuard::set("XDG_CACHE_HOME", expand("$R/cache-a"));
    EXPECT_EQ(Paths::makeWorkFolder("scan-").parent_path(), Paths::workFolder());
}

TEST(PrivateFolderTest, RefusesWhatIsPlantedAtItsPath) {
    EnvGuard guard;
    const fs::path root = orbtest::sandboxRoot() / "planted";
    fs::create_directories(root / "elsewhere");
    ::chmod((root / "elsewhere").c_str(), 0755);
    // err is the errno value that the refusal has to report, and needsRoot marks a plant that an
    // ordinary user can't set up.
    struct Plant {
        const char* label;
        std::function<void(const fs::path&)> plant;
        int err;
        bool needsRoot;
    };
    // A link is refused with ELOOP wherever it leads, even to a proper folder of the same user. A
    // file gives ENOTDIR, and a real folder with the wrong owner gives EPERM.
    const Plant plants[] = {
        {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(root / "elsewhere", p); }, ELOOP,
         false},
        {"dangling link", [&](const fs::path& p) { fs::create_directory_symlink(root / "nowhere", p); }, ELOOP, false},
        {"regular file", [](const fs::path& p) { ASSERT_TRUE(writeFileAtomically(p, "x")); }, ENOTDIR, false},
        {"another owner's folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
             // A failed ASSERT leaves only this lambda, not the test around it.
             ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         },
         EPERM, true},
    };
    // Where the entry is planted: below the runtime root, or at either level of
    // the work folder below the cache root.
    struct Place {
        const char* label;
        const char* var;
        const char* below;
        bool work;
    };
    const Place places[] = {
        {"runtime", "XDG_RUNTIME_DIR", "orbellina", false},
        {"work's parent", "XDG_CACHE_HOME", "orbellina", true},
        {"work", "XDG_CACHE_HOME", "orbellina/work", true},
    };
    int n = 0;
    for (const Place& place : places) {
        for (const Plant& c : plants) {
            SCOPED_TRACE(std::string(place.label) + ": " + c.label);
            if (c.needsRoot && ::geteuid() != 0) {
                std::printf("skipped \"%s\": giving a folder away needs root\n", c.label);
                continue;
            }
            // The running number gives each combination a base of its own, so nothing planted
            // earlier is in the way.
            const fs::path base = root / ("base" + std::to_string(n++));
            const fs::path at = base / place.below;
            // Makes everything above the planted entry. For "orbellina/work" this includes a
            // proper orbellina folder, so only the last level can be the cause of the refusal.
            fs::create_directories(at.parent_path());
            EnvGuard::set(place.var, base.string());
            c.plant(at);
            // Records the planted entry itself, without following a link, which also works when
            // the link leads nowhere. The same fields are compared after the refused calls.
            struct stat before {};
            ASSERT_EQ(::lstat(at.c_str(), &before), 0);

            Error error;
            EXPECT_EQ(place.work ? Paths::workFolder(&error) : Paths::runtimeFolder(&error), fs::path());
            EXPECT_EQ(error.domain, kPosixErrorDomain);
            EXPECT_EQ(error.code, c.err);
            // The message has to contain the path of the entry in the way, so that a reader can
            // find it.
            EXPECT_NE(error.message.find(at.string()), std::string::npos) << error.message;
            // makeWorkFolder puts its folders inside the work folder, so it has to fail with the
            // same code and return an empty path.
            if (place.work) {
                Error workError;
                EXPECT_EQ(Paths::makeWorkFolder("scan", &workError), fs::path());
                EXPECT_EQ(workError.code, c.err);
            }

            // Nothing was changed or written where the planted entry points.
            struct stat after {};
            ASSERT_EQ(::lstat(at.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            // Creating a folder through the dangling link would bring its target into being, so
            // the target must still be missing.
            EXPECT_FALSE(fs::exists(root / "nowhere"));
            // chmod follows links, so tightening the mode through the planted link would turn this
            // folder from 0755 into 0700.
            EXPECT_EQ(entryModeOf(root / "elsewhere"), 0755u);
            EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
            // is_directory follows links, hence the second condition. What remains is the folder
            // of another owner, which must not have received any files.
            if (fs::is_directory(at) && !fs::is_symlink(at)) {
                EXPECT_TRUE(fs::is_empty(at));
            }
        }
    }
}

TEST(PrivateFolderTest, WorkFoldersAreFreshAndPrivate) {
    // The environment is taken as it is here, so the new folders are compared with whatever
    // workFolder returns and not with a fixed path.
    const fs::path parent = Paths::workFolder();
    ASSERT_FALSE(parent.empty());
    const fs::path a = Paths::makeWorkFolder("scan-");
    const fs::path b = Paths::makeWorkFolder("scan-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The same prefix twice must give two folders, so callers can't end up sharing one.
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        EXPECT_EQ(p.parent_path(), parent);
        // rfind with position 0 looks only at the start of the name, so 0 means that the name
        // begins with the prefix.
        EXPECT_EQ(p.filename().string().rfind("scan-", 0), 0u);
        EXPECT_EQ(entryModeOf(p), 0700u);
    }
    // The prefix becomes part of a folder name, so a slash or ".." could lead out of the work
    // folder. Such a prefix is refused with EINVAL and an empty path.
    for (const char* bad : {"../escape", "a/b", ".."}) {
        Error error;
        EXPECT_EQ(Paths::makeWorkFolder(bad, &error), fs::path()) << bad;
        EXPECT_EQ(error.code, EINVAL);
    }
}

}  // namespace
}  // namespace foundation
