/*
 * Works out where the user's folders, the program's resources and its private work folders lie.
 * Base folders come from environment variables that hold absolute paths, or else from defaults,
 * many of them below home. Plain lookups build a path without making anything on disk. The
 * runtime, work and temporary folders go through privateFolder(), which creates and checks them
 * level by level, and on failure gives an empty path and fills the optional error.
 */
#include "foundation/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

// Takes the errno value as an argument, because putting the text together may change errno.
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
    // For "a//b" the second pass has start and end both at 2 and adds nothing. The third sets end
    // to 4, adds "b" and moves start to 5, past the size, which ends the loop.
    while (start <= s.size()) {
        std::size_t end = s.find(separator, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) parts.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

fs::path join(fs::path base, const std::vector<std::string>& parts, std::size_t from) {
    // from may equal parts.size(), and base then comes back unchanged.
    for (std::size_t i = from; i < parts.size(); ++i) base /= parts[i];
    return base;
}

}  // namespace

fs::path Paths::home() {
    fs::path h = absoluteEnv("HOME");
    if (!h.empty()) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, and the fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        // pw_dir points into the local buffer, so the text has to be copied into a path before
        // returning.
        return fs::path(found->pw_dir);
    }
    // Even without a usable account entry the result is absolute, so paths built on it do not
    // depend on the working directory.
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
        // Indexing is valid because components() never returns an empty string.
        if (entry[0] == '/') dirs.emplace_back(entry);  // relative entries are ignored
    }
    // Reached when the variable is unset, empty or holds relative entries alone.
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    // The first listed folder that has the subfolder wins. If none has it, the user's own path is
    // returned whether or not it exists.
    for (const fs::path& dir : dirs) {
        if (isDirectory(dir / "Vessa")) return dir / "Vessa";
    }
    return userPreferences() / "Vessa";
}

// Goes through all lines and overwrites found at each valid one, so the last valid assignment
// wins, as it would in a shell. A malformed line is skipped and leaves an earlier result in place.
std::optional<fs::path> Paths::userDirFromText(std::string_view text, std::string_view name, const fs::path& home) {
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<fs::path> found;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // Moves past the line before it is examined, since each continue below would otherwise
        // meet the same line again without end.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const auto skipBlanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        };
        skipBlanks();
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        skipBlanks();
        // Also turns away longer names: in XDG_DESKTOP_DIRS the key matches as a prefix, but an S
        // stands where the equals sign must be.
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        skipBlanks();
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);
        // "$HOME" then "/" or the closing quote; otherwise an absolute path.
        bool relative = false;
        if (line.substr(0, 5) == "$HOME") {
            line.remove_prefix(5);
            if (!line.empty() && line.front() == '/') {
                line.remove_prefix(1);
            } else if (line.empty() || line.front() != '"') {
                // Text such as $HOMEWORK/x names a different variable, and no variable but $HOME
                // is expanded.
                continue;
            }
            relative = true;
        } else if (line.empty() || line.front() != '/') {
            continue;
        }
        // The value as the shell reads it between double quotes: a backslash
        // before $ ` " or \ stands for that character and stays otherwise;
        // the value ends at the first unescaped quote.
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                closed = true;
                break;
            }
            const bool escape = c == '\\' && i + 1 < line.size() &&
                                std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos;
            // Steps over the backslash and takes the next character as it is, so an escaped quote
            // joins the value and does not end it.
            if (escape) c = line[++i];
            value += c;
        }
        // A value without its closing quote is dropped whole, and a NUL byte would cut the path
        // short in system calls.
        if (!closed || value.find('\0') != std::string::npos) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (relative) {
            // Below home, however many slashes follow "$HOME".
            const std::size_t start = value.find_first_not_of('/');
            // Leading slashes must go, because appending an absolute path would replace home.
            // "$HOME//a/" leaves "/a/" as the value, then "/a" after trimming, and ends as home/a.
            // "$HOME" and "$HOME/" both give home itself.
            found = start == std::string::npos ? home : home / value.substr(start);
        } else {
            found = fs::path(value);
        }
    }
    return found;
}

namespace {

// One of the user's own folders: user-dirs.dirs, the environment, the default.
fs::path userFolder(std::string_view name, const char* fallbackBelowHome) {
    const fs::path home = Paths::home();
    std::string text;
    // A user-dirs.dirs file is a few hundred bytes; a larger one is not read.
    if (readFile(Paths::userPreferences() / "user-dirs.dirs", text, 64 * 1024)) {
        // An entry in the file takes precedence over the environment variable of the same name.
        if (std::optional<fs::path> folder = Paths::userDirFromText(text, name, home)) return *folder;
    }
    const fs::path fromEnvironment = absoluteEnv(("XDG_" + std::string(name) + "_DIR").c_str());
    return fromEnvironment.empty() ? home / fallbackBelowHome : fromEnvironment;
}

}  // namespace

fs::path Paths::picturesFolder() { return userFolder("PICTURES", "Pictures"); }

fs::path Paths::documentsFolder() { return userFolder("DOCUMENTS", "Documents"); }

fs::path Paths::desktopFolder() { return userFolder("DESKTOP", "Desktop"); }

fs::path Paths::sharedUsersFolder() { return xdgOr("XDG_STATE_HOME", ".local/state") / "Vessa"; }

fs::path Paths::installPrefix() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    // Drops the program name and then the folder that holds it, so /usr/bin/app gives /usr.
    return exe.parent_path().parent_path();
}

fs::path Paths::resourcesFolder() {
    const fs::path prefix = installPrefix();
    // An empty prefix is passed on as empty, since appending to it would give a path relative to
    // the working directory.
    return prefix.empty() ? prefix : prefix / "share" / "orbellina";
}

fs::path Paths::pluginsFolder() {
    const fs::path prefix = installPrefix();
    return prefix.empty() ? prefix : prefix / "lib" / "orbellina";
}

std::vector<fs::path> Paths::applicationsFolders() {
    // The user's own folder stands first, ahead of the system folders in their listed order.
    std::vector<fs::path> out{userApplicationSupport() / "applications"};
    const char* v = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = v != nullptr && *v != '\0' ? v : "/usr/local/share:/usr/share";
    for (const std::string& entry : components(dirs, ':')) {
        if (entry[0] == '/') out.push_back(fs::path(entry) / "applications");  // relative entries are ignored
    }
    return out;
}

fs::path Paths::tessdataFolder() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    if (prefix != nullptr && prefix[0] == '/') return fs::path(prefix);
    return "/usr/share/tesseract-ocr/5/tessdata";
}

// Translates a path in the user's Library to its place here. "~/Library/Preferences/a.plist"
// splits into four parts, at moves past the first two, "Preferences" picks the preferences folder,
// and the rest is appended to give a.plist inside it. An empty result means the path was refused.
fs::path Paths::userLibraryPath(std::string_view relative) {
    std::vector<std::string> parts = components(relative);
    // Accept the full spelling "~/Library/…" as well as "Library/…" and "…".
    std::size_t at = 0;
    if (at < parts.size() && parts[at] == "~") ++at;
    if (!relative.empty() && relative[0] == '/' && at == 0) return {};  // not below the user's Library
    if (at < parts.size() && parts[at] == "Library") ++at;
    for (std::size_t i = at; i < parts.size(); ++i) {
        // Whole components are compared, so "a..b" is accepted while "x/../y" is refused. The test
        // comes before the mapping, so it covers container identifiers too.
        if (parts[i] == ".." || parts[i] == "." || parts[i] == "~") return {};  // stays inside its folder
    }
    // Empty text, "~" and "~/Library" all end here, with no component left to map.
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
        // "Containers/abc/Data/Documents" and "Containers/abc/Documents" therefore both lead to
        // Documents in the container abc.
        if (from < parts.size() && parts[from] == "Data") ++from;
        return join(container(parts[at + 1]), parts, from);
    }
    // Other roots keep their name, as the join starts at the root itself: "Caches/x" becomes
    // Library/Caches/x below home.
    return join(home() / "Library", parts, at);
}

namespace {

// Opens (making it 0700 when missing) the folder `name` inside the open folder
// `parentFd`, never through a link, and checks that it is a folder of ours with
// mode 0700. Returns its descriptor, or -1 with *error set.
int openPrivateFolderAt(int parentFd, const char* name, const fs::path& shown, Error* error) {
    // An entry that already exists is no error yet, whatever its kind; the open and the checks
    // below decide whether it can be used.
    if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) {
        posixError(error, errno, "cannot create the private folder", shown);
        return -1;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept because the fstatat below may overwrite errno. That call just chooses the message:
        // the open has already failed, and the folder is refused in each case.
        const int err = errno;
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            posixError(error, ELOOP, "refusing the private folder, it is a symbolic link:", shown);
        } else if (err == ENOTDIR) {
            posixError(error, ENOTDIR, "refusing the private folder, it is not a folder:", shown);
        } else {
            posixError(error, err, "cannot open the private folder", shown);
        }
        return -1;
    }
    // The checks look at the open descriptor and not at the name, so they concern the very folder
    // that is handed back, even if the name is replaced meanwhile. The mode test includes the
    // setuid, setgid and sticky bits, so 02700 is also put back to 0700.
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        posixError(error, err, "cannot examine the private folder", shown);
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        posixError(error, err, "refusing the private folder, it is not a folder:", shown);
    } else if (st.st_uid != ::geteuid()) {
        err = EPERM;
        posixError(error, err, "refusing the private folder, it belongs to another user:", shown);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        err = errno;
        posixError(error, err, "cannot make the private folder private", shown);
    }
    if (err != 0) {
        ::close(fd);
        return -1;
    }
    // The descriptor now belongs to the caller, who has to close it.
    return fd;
}

// base/names[0]/names[1]/…, each level made private and checked as above;
// base itself is the user's configured folder, followed as it stands and made
// when missing if makeBase.
fs::path privateFolder(const fs::path& base, std::initializer_list<const char*> names, bool makeBase, Error* error) {
    std::error_code ec;
    // The result is not tested here: if base is still missing, the open below fails and reports
    // why.
    if (makeBase) fs::create_directories(base, ec);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        posixError(error, errno, "cannot open the folder", base);
        return {};
    }
    fs::path folder = base;
    for (const char* name : names) {
        folder /= name;
        // Looks the name up inside the level just opened, so replacing a parent folder by its path
        // does not redirect the walk. The parent's descriptor is closed right after, before the
        // result is tested, so a failure leaves none open.
        const int next = openPrivateFolderAt(fd, name, folder, error);
        ::close(fd);
        if (next < 0) return {};
        fd = next;
    }
    ::close(fd);
    return folder;
}

}  // namespace

fs::path Paths::runtimeFolder(Error* error) {
    const fs::path runtime = absoluteEnv("XDG_RUNTIME_DIR");
    // The base is not created in either case here: a missing runtime or temporary folder is
    // reported as an error.
    if (!runtime.empty()) return privateFolder(runtime, {"orbellina"}, false, error);
    fs::path tmp = absoluteEnv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    // The user id keeps users apart in a shared temporary folder: id 1000 gets orbellina-1000.
    const std::string name = "orbellina-" + std::to_string(::geteuid());
    return privateFolder(tmp, {name.c_str()}, false, error);
}

fs::path Paths::workFolder(Error* error) {
    // The cache folder may not exist yet, so it is made when missing. Both levels below it are
    // held to mode 0700.
    return privateFolder(xdgOr("XDG_CACHE_HOME", ".cache"), {"orbellina", "work"}, true, error);
}

fs::path Paths::privateTempFolder(Error* error) {
    return privateFolder(xdgOr("XDG_CACHE_HOME", ".cache"), {"orbellina", "tmp"}, true, error);
}

fs::path Paths::makeWorkFolder(std::string_view prefix, Error* error) {
    // The prefix has to stay a single component, since a slash would place the new folder
    // somewhere other than directly in the work folder. An empty prefix is accepted and leaves a
    // name of six generated characters.
    if (prefix.find('/') != std::string_view::npos || prefix == "." || prefix == "..") {
        setError(error, kPosixErrorDomain, EINVAL, "invalid work folder name: " + std::string(prefix));
        return {};
    }
    const fs::path parent = workFolder(error);
    // workFolder() has already filled the error.
    if (parent.empty()) return {};
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the generated characters over the six X in place, which is why tmpl is a
    // modifiable string, and creates the folder with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        posixError(error, errno, "cannot create a work folder in", parent);
        return {};
    }
    return fs::path(tmpl);
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20. The cast lets names with such bytes through while control characters are still
        // refused.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace foundation
