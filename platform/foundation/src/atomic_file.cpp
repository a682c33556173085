/*
 * Replaces whole files so that a path shows either its old content or the complete new one, reads
 * files under a size limit, and renames a file out of the way. An AtomicFile fills a temporary
 * file beside the target through write() or the stream from file(), and commit() then sets the
 * mode, syncs and renames it over the target. A failure before the rename leaves the target
 * untouched, removes the temporary and makes later writes and commits fail. Without a commit, the
 * destructor discards the temporary. A process-wide hook can make individual steps fail.
 */
#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace foundation {
namespace fs = std::filesystem;

namespace {

// The longest file name most Linux file systems accept.
constexpr std::size_t kNameMax = 255;

// Guards g_hook; g_hasHook lets writers skip the lock while no hook is set.
std::mutex g_hookMutex;
AtomicFileFaultHook g_hook;
std::atomic<bool> g_hasHook{false};

// Returns the errno value to fail with, or 0 to run the real step. The hook runs with the mutex
// held, so it must not set a hook or write through AtomicFile itself.
int injectedFault(AtomicFileStep step, const fs::path& target) {
    if (!g_hasHook.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_hook ? g_hook(step, target) : 0;
}

void setPosixError(Error* out, int err, const std::string& what, const fs::path& p) {
    setError(out, kPosixErrorDomain, err, what + " " + p.string() + ": " + std::strerror(err));
}

// The process's file-creation mask, read without changing it (umask(2) would
// race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal text after a tab, which stoul skips: "0022" gives 18, that is 022.
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    }
    // Used when the status file cannot be read or has no such line.
    return 022;
}

// ".<name>.XXXXXX", the name shortened (at a UTF-8 character boundary) so that
// the temporary name stays within the file system's limit.
std::string tempTemplate(const std::string& name) {
    // The two dots and six X take 8 bytes, leaving 247 for the name: 1 + 247 + 7 is 255.
    const std::size_t room = kNameMax - std::strlen("..XXXXXX");
    // name[cut] is the first byte dropped. If a two-byte character fills bytes 246 and 247,
    // name[247] is a continuation byte, so the cut moves back to 246 and drops the whole
    // character.
    std::size_t cut = std::min(name.size(), room);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return "." + name.substr(0, cut) + ".XXXXXX";
}

}  // namespace

void setAtomicFileFaultHook(AtomicFileFaultHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
    // Stored after the hook itself, with release order to pair with the acquire load in
    // injectedFault(). An empty hook turns the flag off again.
    g_hasHook.store(static_cast<bool>(g_hook), std::memory_order_release);
}

struct AtomicFile::Impl {
    fs::path target;
    fs::path temp;
    Sync sync = Sync::Full;
    int fd = -1;
    std::FILE* stream = nullptr;
    bool tempExists = false;  // the temporary name is still on disk
    bool failed = false;
    bool committed = false;
    Error error;

    // Records the first failure and removes the temporary; the descriptor stays
    // open (a library may still hold it) until the object ends.
    bool fail(int err, const char* what, const fs::path& p) {
        // Later failures are often consequences of the first, so they do not overwrite it.
        if (!error.isSet()) setPosixError(&error, err, what, p);
        failed = true;
        removeTemp();
        return false;
    }
    void removeTemp() {
        if (tempExists) ::unlink(temp.c_str());
        // Cleared so that a second call never unlinks a name this object no longer owns.
        tempExists = false;
    }
    // The stream owns a duplicate descriptor, so closing it leaves fd open and both need closing.
    void closeAll() {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Gate for file(), write() and commit(). It reports EBADF only when no earlier error is
    // recorded, so the original cause survives repeated calls.
    bool usable() {
        if (failed || committed || fd < 0) {
            if (!error.isSet()) setPosixError(&error, EBADF, committed ? "already committed" : "not open", target);
            return false;
        }
        return true;
    }
};

AtomicFile::AtomicFile(fs::path target, Sync sync) : impl_(new Impl) {
    impl_->target = std::move(target);
    impl_->sync = sync;
    const std::string name = impl_->target.filename().string();
    // A path ending in "/" has an empty file name and is refused here too.
    if (name.empty() || name == "." || name == "..") {
        impl_->fail(EISDIR, "cannot write", impl_->target);
        return;
    }
    fs::path folder = impl_->target.parent_path();
    // The temporary must share the target's folder because rename() cannot cross file systems. A
    // target without a folder part uses the current directory.
    std::string tmpl = (folder.empty() ? fs::path(tempTemplate(name)) : folder / tempTemplate(name)).string();
    // mkostemp replaces the X characters inside tmpl, so tmpl holds the real name afterwards.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        impl_->fail(errno, "cannot create a temporary file for", impl_->target);
        return;
    }
    impl_->fd = fd;
    impl_->temp = tmpl;
    impl_->tempExists = true;
}

AtomicFile::~AtomicFile() {
    impl_->closeAll();
    impl_->removeTemp();
    delete impl_;
}

// Also false after a successful commit, which gives up the descriptor.
bool AtomicFile::ok() const { return impl_->fd >= 0 && !impl_->failed; }
const Error& AtomicFile::error() const { return impl_->error; }
int AtomicFile::fd() const { return impl_->fd; }
const fs::path& AtomicFile::tempPath() const { return impl_->temp; }
const fs::path& AtomicFile::target() const { return impl_->target; }

std::FILE* AtomicFile::file() {
    if (impl_->stream != nullptr) return impl_->stream;
    if (!impl_->usable()) return nullptr;
    // A duplicate descriptor, so that fd() stays valid; both share one offset.
    const int dup = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        impl_->fail(errno, "cannot open a stream on", impl_->temp);
        return nullptr;
    }
    impl_->stream = ::fdopen(dup, "wb");
    if (impl_->stream == nullptr) {
        // Saved first, because close() may change errno.
        const int err = errno;
        ::close(dup);
        impl_->fail(err, "cannot open a stream on", impl_->temp);
    }
    return impl_->stream;
}

bool AtomicFile::write(std::string_view bytes) {
    if (!impl_->usable()) return false;
    // Bytes already buffered in the stream go first.
    if (impl_->stream != nullptr && std::fflush(impl_->stream) != 0)
        return impl_->fail(errno, "cannot write", impl_->target);
    while (!bytes.empty()) {
        // Asked before each write call, so a hook can also fail a file that is partly written.
        if (const int err = injectedFault(AtomicFileStep::Write, impl_->target)) {
            return impl_->fail(err, "cannot write", impl_->target);
        }
        const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return impl_->fail(errno, "cannot write", impl_->target);
        }
        // Treated as a full disk; otherwise the loop would repeat without progress.
        if (n == 0) return impl_->fail(ENOSPC, "cannot write", impl_->target);
        // A write may be partial: with 10 bytes given and 4 taken, the next round sends the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AtomicFile::commit() {
    Impl& d = *impl_;
    if (!d.usable()) return false;
    if (d.stream != nullptr) {
        int err = injectedFault(AtomicFileStep::Flush, d.target);
        // ferror() catches a stream write that failed earlier, whose errno may be gone by now; EIO
        // then stands in.
        if (err == 0 && (std::fflush(d.stream) != 0 || std::ferror(d.stream))) err = errno != 0 ? errno : EIO;
        // Closed even after an error, and its result counts, since closing can report a failed
        // write as well.
        const int closed = std::fclose(d.stream);
        d.stream = nullptr;
        if (err == 0 && closed != 0) err = errno;
        if (err != 0) return d.fail(err, "cannot write", d.target);
    }
    // A replaced file keeps its mode; a new one gets the usual 0666 less the umask.
    struct stat st {};
    // mkostemp creates the file as 0600, so the mode must be set explicitly. With a umask of 022,
    // a new file gets 0644.
    const mode_t mode = ::stat(d.target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    if (::fchmod(d.fd, mode) != 0) return d.fail(errno, "cannot set the mode of", d.temp);
    if (d.sync == Sync::Full) {
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // target's name on incomplete data.
        int err = injectedFault(AtomicFileStep::Sync, d.target);
        if (err == 0 && ::fsync(d.fd) != 0) err = errno;
        if (err != 0) return d.fail(err, "cannot write", d.target);
    }
    int err = injectedFault(AtomicFileStep::Rename, d.target);
    if (err == 0 && ::rename(d.temp.c_str(), d.target.c_str()) != 0) err = errno;
    if (err != 0) return d.fail(err, "cannot replace", d.target);
    // The temporary name is gone after the rename, so the destructor must not unlink it.
    d.tempExists = false;
    d.committed = true;
    ::close(d.fd);
    d.fd = -1;
    if (d.sync == Sync::Full) {
        // Make the rename itself durable. File systems that cannot sync a
        // folder answer EINVAL; there is nothing more to do on them.
        const fs::path folder = d.target.parent_path().empty() ? fs::path(".") : d.target.parent_path();
        int serr = injectedFault(AtomicFileStep::SyncFolder, d.target);
        if (serr == 0) {
            const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) {
                serr = errno;
            } else {
                if (::fsync(dfd) != 0 && errno != EINVAL && errno != EROFS) serr = errno;
                ::close(dfd);
            }
        }
        if (serr != 0) {
            // Does not go through fail(): the target is already replaced. A false result here
            // means the new content is in place but may not survive a crash.
            setPosixError(&d.error, serr, "cannot sync the folder of", d.target);
            return false;
        }
    }
    return true;
}

bool writeFileAtomically(const fs::path& path, std::string_view bytes, Error* error) {
    AtomicFile file(path, AtomicFile::Sync::Full);
    // When write() fails, commit() is skipped and the file's first error is passed on.
    if (file.write(bytes) && file.commit()) return true;
    if (error != nullptr) *error = file.error();
    return false;
}

bool readFile(const fs::path& path, std::string& out, std::size_t maxBytes, Error* error) {
    // On every failure out is left empty, never holding partial content.
    out.clear();
    // Opened without waiting: a FIFO put in a file's place would otherwise hold
    // the reader until somebody writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setPosixError(error, errno, "cannot open", path);
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer concerns the very file
    // being read. Directories need the test because a read-only open accepts them.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // If fstat() itself failed, st is still zeroed, no type matches, and errno is used.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? EINVAL : errno;
        ::close(fd);
        setPosixError(error, err, "cannot read", path);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        setPosixError(error, EFBIG, "too large to read", path);
        return false;
    }
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    // Read to the end, never past maxBytes: the file may grow, and files such
    // as those in /proc report no size.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            out.clear();
            setPosixError(error, err, "cannot read", path);
            return false;
        }
        if (n == 0) break;
        // out never grows past maxBytes, so the subtraction cannot wrap. With a limit of 100 and
        // 60 bytes held, a read of 50 exceeds the 40 left and is refused.
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
            ::close(fd);
            out.clear();
            setPosixError(error, EFBIG, "too large to read", path);
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

constexpr std::string_view kAsideMark = ".damaged-";

// Renames without replacing: false with EEXIST when `to` exists.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step, so no other process can create `to` in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a check just before the rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        // Set by hand so that keepAside() sees the same code from both ways of renaming.
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::optional<fs::path> keepAside(const fs::path& path, std::chrono::system_clock::time_point when, Error* error) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    char stamp[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0) {
        setPosixError(error, EINVAL, "cannot name a copy of", path);
        return std::nullopt;
    }
    const std::string base = path.string() + std::string(kAsideMark) + stamp;
    // The first try uses the bare time stamp; later ones append "-2" up to "-100", for files set
    // aside within the same second.
    for (int n = 1; n <= 100; ++n) {
        const fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (renameNoReplace(path, aside)) return aside;
        // Only a taken name is worth another try; other errors would recur with the next name.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            setPosixError(error, errno, "cannot keep aside", path);
            return std::nullopt;
        }
    }
    setPosixError(error, EEXIST, "cannot keep aside", path);
    return std::nullopt;
}

// Matches the mark anywhere in the name, so numbered copies count too.
bool isKeptAside(std::string_view name) { return name.find(kAsideMark) != std::string_view::npos; }

}  // namespace foundation
