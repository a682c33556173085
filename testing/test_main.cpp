// Shared main of every test program: runs the tests inside a fresh temporary
// folder so that no test reads or writes the user's real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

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
    { std::FILE* f = std::fopen((saneConfig / "dll.conf").c_str(), "w"); if (f != nullptr) std::fclose(f); }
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

int main(int argc, char** argv) {
    orbtest::prepareSandbox();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (std::getenv("ORB_KEEP_TEST_DIR") == nullptr) {
        std::error_code ec;
        // Tests may leave read-only folders behind; make them removable first.
        for (auto it = fs::recursive_directory_iterator(orbtest::g_root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(orbtest::g_root, ec);
    }
    return rc;
}
