#include "foundation/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/atomic_file.h"

namespace foundation {
namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path; unset, empty and relative
// values count as unset. Read at each call: tests change the environment.
fs::path absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    return fs::path(v);
}

fs::path xdgOr(const char* name, const char* fallbackBelowHome) {
    fs::path p = absoluteEnv(name);
    return p.empty() ? Paths::home() / fallbackBelowHome : p;
}

void posixError(Error* error, int err, const std::string& what, const fs::path& p) {
    setError(error, kPosixErrorDomain, err, what + " " + p.string() + ": " + std::strerror(err));
}

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Splits "a/b/c" (or "a:b:c") into its non-empty components.
std::vector<std::string> components(std::string_view s, char separator = '/') {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(separator, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) parts.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

fs::path join(fs::path base, const std::vector<std::string>& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) base /= parts[i];
    return base;
}

}  // namespace

fs::path Paths::home() {
    fs::path h = absoluteEnv("HOME");
    if (!h.empty()) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

fs::path Paths::userPreferences() { return xdgOr("XDG_CONFIG_HOME", ".config"); }

fs::path Paths::preferencesFolder() { return userPreferences() / "Vessa" / "Orbellina"; }

fs::path Paths::userApplicationSupport() { return xdgOr("XDG_DATA_HOME", ".local/share"); }

fs::path Paths::container(std::string_view identifier) { return userApplicationSupport() / identifier; }

fs::path Paths::installerVessaFolder() {
    const char* v = std::getenv("XDG_CONFIG_DIRS");
    std::vector<fs::path> dirs;
    for (const std::string& entry : components(v != nullptr ? v : "", ':')) {
        if (entry[0] == '/') dirs.emplace_back(entry);  // relative entries are ignored
    }
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    for (const fs::path& dir : dirs) {
        if (isDirectory(dir / "Vessa")) return dir / "Vessa";
    }
    return userPreferences() / "Vessa";
}

fs::path Paths::picturesFolder() { return xdgOr("XDG_PICTURES_DIR", "Pictures"); }

fs::path Paths::sharedUsersFolder() { return xdgOr("XDG_STATE_HOME", ".local/state") / "Vessa"; }

fs::path Paths::installPrefix() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path().parent_path();
}

fs::path Paths::resourcesFolder() {
    const fs::path prefix = installPrefix();
    return prefix.empty() ? prefix : prefix / "share" / "orbellina";
}

fs::path Paths::pluginsFolder() {
    const fs::path prefix = installPrefix();
    return prefix.empty() ? prefix : prefix / "lib" / "orbellina";
}

fs::path Paths::tessdataFolder() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    if (prefix != nullptr && prefix[0] == '/') return fs::path(prefix);
    return "/usr/share/tesseract-ocr/5/tessdata";
}

fs::path Paths::userLibraryPath(std::string_view relative) {
    std::vector<std::string> parts = components(relative);
    // Accept the full spelling "~/Library/…" as well as "Library/…" and "…".
    std::size_t at = 0;
    if (at < parts.size() && parts[at] == "~") ++at;
    if (!relative.empty() && relative[0] == '/' && at == 0) return {};  // not below the user's Library
    if (at < parts.size() && parts[at] == "Library") ++at;
    for (std::size_t i = at; i < parts.size(); ++i) {
        if (parts[i] == ".." || parts[i] == "." || parts[i] == "~") return {};  // stays inside its folder
    }
    if (at == parts.size()) return home() / "Library";
    const std::string& root = parts[at];
    if (root == "Preferences") return join(userPreferences(), parts, at + 1);
    if (root == "Application Support") return join(userApplicationSupport(), parts, at + 1);
    // "Group Containers/<id>/…" → the container <id>.
    if (root == "Group Containers" && at + 1 < parts.size()) return join(container(parts[at + 1]), parts, at + 2);
    // "Containers/<id>/Data/…" → the container <id>; the "Data" level has no
    // counterpart here.
    if (root == "Containers" && at + 1 < parts.size()) {
        std::size_t from = at + 2;
        if (from < parts.size() && parts[from] == "Data") ++from;
        return join(container(parts[at + 1]), parts, from);
    }
    return join(home() / "Library", parts, at);
}

fs::path Paths::privateTempFolder(Error* error) {
    fs::path folder;
    const fs::path runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        folder = runtime / "orbellina";
    } else {
        fs::path tmp = absoluteEnv("TMPDIR");
        if (tmp.empty()) tmp = "/tmp";
        folder = tmp / ("orbellina-" + std::to_string(::geteuid()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        posixError(error, errno, "cannot create the temporary folder", folder);
        return {};
    }
    // Whatever stands there now, opened without following a link, must be a
    // folder of ours; only then is its mode made private.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            posixError(error, ELOOP, "refusing the temporary folder, it is a symbolic link:", folder);
        } else if (err == ENOTDIR) {
            posixError(error, ENOTDIR, "refusing the temporary folder, it is not a folder:", folder);
        } else {
            posixError(error, err, "cannot open the temporary folder", folder);
        }
        return {};
    }
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        posixError(error, err, "cannot examine the temporary folder", folder);
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        posixError(error, err, "refusing the temporary folder, it is not a folder:", folder);
    } else if (st.st_uid != ::geteuid()) {
        err = EPERM;
        posixError(error, err, "refusing the temporary folder, it belongs to another user:", folder);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        err = errno;
        posixError(error, err, "cannot make the temporary folder private", folder);
    }
    ::close(fd);
    return err == 0 ? folder : fs::path();
}

fs::path Paths::makeWorkFolder(std::string_view prefix, Error* error) {
    if (prefix.find('/') != std::string_view::npos || prefix == "." || prefix == "..") {
        setError(error, kPosixErrorDomain, EINVAL, "invalid work folder name: " + std::string(prefix));
        return {};
    }
    const fs::path parent = privateTempFolder(error);
    if (parent.empty()) return {};
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        posixError(error, errno, "cannot create a work folder in", parent);
        return {};
    }
    return fs::path(tmpl);
}

}  // namespace foundation
