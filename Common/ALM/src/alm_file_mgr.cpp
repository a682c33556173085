#include "ostrel/alm_file_mgr.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "dispatch/clock.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The clock's present time as the file times to set (access and modification).
void clockTimes(struct timespec (&times)[2]) {
    const auto since = dispatch::wallNow().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    times[0].tv_sec = static_cast<time_t>(seconds.count());
    times[0].tv_nsec = static_cast<long>(nanos.count());
    times[1] = times[0];
}

bool touch(const fs::path& path) {
    struct timespec times[2];
    clockTimes(times);
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool ALMFileMgrBase::isEnabledFile(const fs::path& path, int kind) const {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return kind != 0 || S_ISDIR(st.st_mode);
}

bool ALMFileMgrBase::createDirectory(const fs::path& given, int /*kind*/) const {
    if (given.empty()) return false;
    fs::path path = given;
    if (!given.native().ends_with('/')) path.replace_extension();
    if (path.empty()) return false;
    if (isEnabledFile(path, 0)) return true;

    // The missing folders, outermost first.
    std::vector<fs::path> missing;
    for (fs::path p = path.lexically_normal(); !p.empty(); p = p.parent_path()) {
        if (p.filename().empty()) {  // a trailing "/"
            if (p == p.parent_path()) break;
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
        // The mode exactly, whatever the umask; a folder made meanwhile by
        // someone else keeps its own.
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid == ::geteuid() && ::chmod(it->c_str(), kFolderMode) != 0) return false;
        touch(*it);
    }
    return isEnabledFile(path, 0);
}

bool ALMFileMgrBase::changeFilePermissions(const fs::path& path) const {
    if (path.empty()) return false;
    // Set on the opened file, which must be a regular file reached without a
    // link: a link put in place of the file cannot turn the change onto
    // another one, and a FIFO does not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    struct timespec times[2];
    clockTimes(times);
    const bool set =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, kFileMode) == 0 && ::futimens(fd, times) == 0;
    ::close(fd);
    return set;
}

std::optional<std::string> ALMFileMgrBase::getTempVolumeName(const std::string& path) const {
    static constexpr std::string_view kVolumes = "/Volumes";
    if (path.size() < kVolumes.size() || ::strncasecmp(path.c_str(), kVolumes.data(), kVolumes.size()) != 0) {
        return std::nullopt;
    }
    // Components as the path splits them: "/", then each name.
    int index = 0;
    for (const fs::path& part : fs::path(path)) {
        if (part.empty()) continue;  // the empty name after a trailing "/"
        if (index++ == 2) return part.string() + "/";
    }
    return std::nullopt;
}

}  // namespace ostrel
