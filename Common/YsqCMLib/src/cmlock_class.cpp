// The cross-process lock on ".LOCK_<name>" and ".PID_<name>".
//
// Taking: the lock file is created with O_CREAT|O_EXCL (never through a link),
// its mtime set to the lock date; then the holder's pid is written to the PID
// file and synced; only when the lock file is still the one created is the lock
// taken. A PID file thus always names a holder that owns (or owned) the lock
// file, and a lock file without a valid PID file is younger than a crash
// between the two steps can explain only for a short while.
//
// The PID file's first 4 bytes name the holder's pid; the 8 after them its
// start time (/proc/<pid>/stat), so that a process that got the pid of a dead
// holder later is not taken for it. A PID file of 4 bytes is judged by the pid.
//
// Breaking: a stale lock is removed only while it is still the file judged
// (device, inode, mtime, ctime) and its PID file still says what it said when judged;
// a live holder that writes its pid in between keeps its lock. The check and the
// removal run under a flock on the folder, as does a release's, so that no lock
// file is ever removed but the one checked: two breakers never both hold.
//
// Every file is opened without following links and without blocking, and only
// a regular file is used: a FIFO planted in the folder cannot stall a taker,
// and anything but a regular file at either name (a FIFO, a folder) is removed.
//
// A lock file dated ahead of the clock (which was set back since) has no age
// to judge by: without a valid PID file it is stale once its date lies more
// than the missing-PID grace either side of now.
#include "cmlock_class.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/clock.h"
#include "foundation/process.h"

namespace {

constexpr unsigned int kAttemptMs = 100;
constexpr unsigned int kWaitForever = 0xFFFFFFFFu;
constexpr int kDefaultBreakIntervalMs = 24 * 60 * 60 * 1000;
// A lock file may lack its PID file only for the moment between the two writes;
// one older than this without a valid PID file belongs to a holder that died
// in that moment.
constexpr std::int64_t kMissingPidGraceMs = 10 * 1000;

std::mutex g_hookMutex;
std::function<void(tamsin::LockStep, const std::string&)> g_hook;

void runHook(tamsin::LockStep step, const std::string& lockPath) {
    std::function<void(tamsin::LockStep, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) hook(step, lockPath);
}

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Identity of a lock file. Inode numbers are reused at once and a lock date may
// repeat, so the change time (set by the kernel at creation) joins them.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st) { return {st.st_dev, st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)}; }

std::optional<FileId> lstatId(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return idOf(st);
}

std::int64_t wallNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(dispatch::wallNow().time_since_epoch()).count();
}

// The holder a PID file names: its first 4 bytes as a little-endian int32,
// and the start time in the 8 bytes after them when present. None when the
// file is missing, is not a regular file, holds fewer bytes, or names no
// process (pid <= 0).
struct PidRecord {
    pid_t pid = 0;
    std::optional<std::uint64_t> start;
    bool operator==(const PidRecord&) const = default;
};

// Opens a regular file without following a link and without blocking.
int openRegular(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<PidRecord> readPid(const std::string& path) {
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < 4) return std::nullopt;
    const std::uint32_t raw = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24;
    const auto pid = static_cast<std::int32_t>(raw);
    if (pid <= 0) return std::nullopt;
    PidRecord record{static_cast<pid_t>(pid), std::nullopt};
    if (got == sizeof bytes) {
        std::uint64_t start = 0;
        for (int i = 11; i >= 4; --i) start = start << 8 | bytes[i];
        record.start = start;
    }
    return record;
}

// True while the named process runs: the pid lives and, when the record has
// a start time, with that start time.
bool holderAlive(const PidRecord& record) {
    return foundation::isAlive(foundation::ProcessOwner{record.pid, record.start.value_or(0)});
}

// Writes this process's pid and start time at offset 0 without truncating,
// and syncs them.
bool writePid(const std::string& path) {
    const int fd = openRegular(path, O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    const foundation::ProcessOwner self = foundation::currentOwner();
    const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(self.pid));
    unsigned char bytes[12];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(raw >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<unsigned char>(std::uint64_t{self.start} >> (8 * i));
    std::size_t put = 0;
    bool ok = true;
    while (ok && put < sizeof bytes) {
        const ssize_t n = ::pwrite(fd, bytes + put, sizeof bytes - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            put += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Removes what is at path: a file, or a folder with everything in it (a folder
// is never a lock or PID file). True when nothing is left there.
bool removeEntry(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

// A flock on the folder, held while a lock file is checked and removed.
class FolderGuard {
  public:
    FolderGuard(const std::string& folder, bool wait) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) return;
        int rc;
        while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

bool validName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

class CMLOCK_CLASS final : public ICMLOCK_CLASS {
  public:
    CMLOCK_CLASS(const foundation::WString& folder, const foundation::WString& name) {
        folder_ = folder.toUtf8();
        name_ = name.toUtf8();
        std::string base = folder_;
        if (base.empty() || base.back() != '/') base += '/';
        lockPath_ = base + ".LOCK_" + name_;
        pidPath_ = base + ".PID_" + name_;
        struct stat st {};
        usable_ = validName(name_) && folder_.find('\0') == std::string::npos && ::stat(folder_.c_str(), &st) == 0 &&
                  S_ISDIR(st.st_mode);
    }

    void SetBreakInterval(int milliseconds) override { breakIntervalMs_ = milliseconds; }
    int GetBreakInterval() override { return breakIntervalMs_; }

    unsigned int ComLock(unsigned int timeoutMs) override {
        try {
            return lock(timeoutMs);
        } catch (const std::bad_alloc&) {
            return CMERR_NO_MEMORY;
        } catch (...) {
            return CMERR_PLATFORM_OBJECT;
        }
    }

    void ComUnLock() override {
        if (!held_) return;
        held_ = false;
        try {
            release(ours_);
        } catch (...) {
        }
    }

  private:
    unsigned int lock(unsigned int timeoutMs) {
        if (!usable_) return CMERR_PLATFORM_OBJECT;
        if (writableByOthers()) return CMERR_ACCESS_DENIED;
        const unsigned int allowed = timeoutMs / kAttemptMs;
        if (allowed == 0) return CMERR_LOCK_TIMEOUT;
        unsigned int count = 0;
        for (;;) {
            if (attempt()) return CM_OK;
            dispatch::sleepFor(std::chrono::milliseconds(kAttemptMs));
            ++count;
            if (timeoutMs == kWaitForever) count = 1;
            if (count >= allowed) return CMERR_LOCK_TIMEOUT;
        }
    }

    // A folder of another user, or one everybody can write in, could hold
    // lock files planted by others: it is refused.
    bool writableByOthers() const {
        struct stat st {};
        if (::stat(folder_.c_str(), &st) != 0) return false;  // the tries fail on their own
        return st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0;
    }

    // One try; when the lock is held, judges it and breaks it when stale.
    bool attempt() {
        if (tryTake()) return true;
        const std::optional<FileId> judged = lstatId(lockPath_);
        if (!judged) return false;  // freed or unreadable meanwhile: the next try decides
        const std::optional<PidRecord> pid = readPid(pidPath_);
        const std::int64_t ageMs = (wallNowNs() - judged->mtimeNs) / 1'000'000;

        // Only a regular file is ever a lock: anything else planted there is stale.
        struct stat st {};
        bool stale = ageMs > breakIntervalMs_ || (::lstat(lockPath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
        if (!stale) {
            if (pid) {
                // Our own pid means this process holds it (the lock is not
                // re-entrant): wait like anybody else.
                if (pid->pid == ::getpid() || holderAlive(*pid)) return false;
                stale = true;
            } else {
                // Either side of now: a date ahead of the clock tells no age.
                stale = ageMs > kMissingPidGraceMs || ageMs < -kMissingPidGraceMs;
            }
        }
        if (!stale) return false;

        const bool pidDead = pid && pid->pid != ::getpid() && !holderAlive(*pid);
        if (!breakLock(*judged, pid, pidDead)) return false;
        runHook(tamsin::LockStep::BeforeRetry, lockPath_);
        return tryTake();
    }

    // Removes the judged lock unless it changed since it was judged.
    bool breakLock(const FileId& judged, const std::optional<PidRecord>& judgedPid, bool pidDead) {
        runHook(tamsin::LockStep::BeforeBreak, lockPath_);
        // Another breaker at work: the next try judges again.
        const FolderGuard guard(folder_, false);
        if (!guard.held()) return false;
        // A holder that wrote its pid since, or a new lock file, ends the break.
        if (readPid(pidPath_) != judgedPid) return false;
        if (lstatId(lockPath_) != judged) return false;
        // The PID file goes first: once the lock file is gone a new holder may
        // write its own pid there. One that is not a regular file goes too.
        struct stat st {};
        if (pidDead || (::lstat(pidPath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) removeEntry(pidPath_);
        return removeEntry(lockPath_);
    }

    bool tryTake() {
        const int fd = ::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::int64_t nowNs = wallNowNs();
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(nowNs / 1'000'000'000);
        times[0].tv_nsec = static_cast<long>(nowNs % 1'000'000'000);
        times[1] = times[0];
        ::futimens(fd, times);
        struct stat st {};
        const bool statted = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!statted) {
            ::unlink(lockPath_.c_str());
            return false;
        }
        const FileId id = idOf(st);
        // Held only once the PID file names us and nobody broke the lock file
        // while it was being written.
        bool written = writePid(pidPath_);
        // The PID file belongs to the lock file's holder, now us: anything but
        // a regular file there (a FIFO, a folder) goes.
        struct stat pidStat {};
        if (!written && ::lstat(pidPath_.c_str(), &pidStat) == 0 && !S_ISREG(pidStat.st_mode) &&
            removeEntry(pidPath_)) {
            written = writePid(pidPath_);
        }
        if (!written || lstatId(lockPath_) != id) {
            release(id);
            return false;
        }
        held_ = true;
        ours_ = id;
        return true;
    }

    // Removes the PID file when it names this process and the lock file when it
    // is the one identified; a lock file of somebody else keeps both.
    void release(const FileId& id) {
        const FolderGuard guard(folder_, true);
        const std::optional<FileId> current = lstatId(lockPath_);
        if (current && *current != id) return;
        const std::optional<PidRecord> pid = readPid(pidPath_);
        if (pid && pid->pid == ::getpid()) ::unlink(pidPath_.c_str());
        if (current) ::unlink(lockPath_.c_str());
    }

    std::string folder_;
    std::string name_;
    std::string lockPath_;
    std::string pidPath_;
    bool usable_ = false;
    int breakIntervalMs_ = kDefaultBreakIntervalMs;
    bool held_ = false;
    FileId ours_;
};

}  // namespace

unsigned int NEW_CMLOCK_CLASS(ICMLOCK_CLASS** p, const foundation::WString* folder, const foundation::WString* name) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    if (*p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    if (folder == nullptr || name == nullptr) return CMERR_BAD_ARGUMENT;
    try {
        *p = new CMLOCK_CLASS(*folder, *name);
        return CM_OK;
    } catch (...) {
        return CMERR_NO_MEMORY;
    }
}

unsigned int DELETE_CMLOCK_CLASS(ICMLOCK_CLASS** p) {
    if (p == nullptr || *p == nullptr) return CMERR_BAD_ARGUMENT;
    delete *p;
    *p = nullptr;
    return CM_OK;
}

namespace tamsin {

void setLockStepHook(std::function<void(LockStep, const std::string& lockPath)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

std::optional<LockHolder> lockHolder(const std::string& folder, const std::string& name) {
    if (!validName(name)) return std::nullopt;
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    struct stat st {};
    if (::lstat((base + ".LOCK_" + name).c_str(), &st) != 0) return std::nullopt;
    const std::optional<PidRecord> pid = readPid(base + ".PID_" + name);
    if (!pid || !holderAlive(*pid)) return std::nullopt;
    LockHolder holder{pid->pid, {}};
    std::ifstream comm("/proc/" + std::to_string(pid->pid) + "/comm");
    std::getline(comm, holder.program);
    return holder;
}

}  // namespace tamsin
