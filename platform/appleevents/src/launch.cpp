/*
 * Delivers an event to a program, starting the program if nobody answers for it. launchWithEvent
 * first tries the socket; failing that, it stores the encoded event in a file of the runtime
 * folder and spawns the program with an option naming that file. takeLaunchEventFile is the other
 * end: it checks the file, removes it and decodes the event. Both ends must resolve the same
 * runtime folder, or the file is refused.
 */
#include "appleevents/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "appleevents/codec.h"
#include "appleevents/transport.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"

extern char** environ;

namespace appleevents {

namespace fs = std::filesystem;
using foundation::Error;

namespace {

// A write may take only part of the bytes, so the loop carries on from where it stopped. A result
// of zero counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes the bytes to a new file of the folder: a hidden temporary made with
// mkstemp (0600), synced, then renamed to its final name.
fs::path writeEventFile(const fs::path& folder, const std::vector<std::uint8_t>& bytes, Error* error) {
    // mkostemp replaces the X's in this string, so tmp then holds the real name. For example,
    // .launch-event.a1B2c3 later becomes launch-event-a1B2c3.aevt.
    std::string tmp = (folder / ".launch-event.XXXXXX").string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        foundation::setError(error, foundation::kPosixErrorDomain, errno, "cannot create a launch-event file");
        return {};
    }
    const bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno before the failure is reported.
    const int err = errno;
    ::close(fd);
    // The final name keeps the temporary's unique part.
    const fs::path final = folder / ("launch-event-" + tmp.substr(tmp.size() - 6) + ".aevt");
    if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) {
        foundation::setError(error, foundation::kPosixErrorDomain, ok ? errno : err,
                             "cannot write a launch-event file");
        ::unlink(tmp.c_str());
        return {};
    }
    return final;
}

// The regular-file test is needed because access with X_OK also succeeds on a directory that can
// be searched.
bool isExecutableFile(const fs::path& program) {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

LaunchOutcome launchWithEvent(std::string_view bundleId, const fs::path& program, const AppleEvent& event,
                              pid_t* spawnedPid, Error* error) {
    // Cleared first, so the caller sees a pid other than 0 only when the outcome is Spawned.
    if (spawnedPid != nullptr) *spawnedPid = 0;
    Error sendError;
    int reply = 0;
    if (send(bundleId, event, &reply, nullptr, &sendError)) {
        // A nonzero reply means that the program is running and took the message but reported an
        // error, so starting it again is not tried.
        if (reply == 0) return LaunchOutcome::Delivered;
        foundation::setError(error, kTransportErrorDomain, kErrBadReply,
                             "the running program refused the event: " + std::to_string(reply));
        return LaunchOutcome::Failed;
    }
    // Only a program that nobody answers for is started; any other failure
    // (a foreign peer, an event too large) would fail the same way again.
    if (sendError.domain != kTransportErrorDomain || sendError.code != kErrNotRunning) {
        if (error != nullptr) *error = sendError;
        return LaunchOutcome::Failed;
    }
    // Checked before the event file is written, so a missing program leaves no file behind.
    if (!isExecutableFile(program)) {
        foundation::setError(error, kTransportErrorDomain, kErrNoProgram, "no program at " + program.string());
        return LaunchOutcome::Failed;
    }
    std::string why;
    const auto bytes = encodeEvent(event, &why);
    if (!bytes) {
        foundation::setError(error, kTransportErrorDomain, kErrTooLarge, why);
        return LaunchOutcome::Failed;
    }
    const fs::path folder = foundation::Paths::runtimeFolder(error);
    if (folder.empty()) return LaunchOutcome::Failed;
    const fs::path file = writeEventFile(folder, *bytes, error);
    if (file.empty()) return LaunchOutcome::Failed;

    const std::string p = program.string();
    // The option and the path form a single argument. Both strings must stay alive until
    // posix_spawn returns, since argv only points into them.
    const std::string option = std::string(kLaunchEventOption) + file.string();
    char* argv[] = {const_cast<char*>(p.c_str()), const_cast<char*>(option.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session, and no signal mask or dispositions of ours.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and default set above take effect only through these flags. Without them, blocked
    // and ignored signals would stay so in the new program.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, p.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and not through errno. No program will take the
    // file in this case, so it is removed here.
    if (rc != 0) {
        ::unlink(file.c_str());
        foundation::setError(error, foundation::kPosixErrorDomain, rc, "cannot start " + p);
        return LaunchOutcome::Failed;
    }
    // Reaps the program when it ends, so that it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // Blocks until the program ends, which is why it runs on a detached thread holding its own
        // copy of the pid.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (spawnedPid != nullptr) *spawnedPid = pid;
    return LaunchOutcome::Spawned;
}

// Works once per file: after the ownership check the file is deleted, even if its content is then
// refused. Refusals before that point leave it in place.
std::optional<AppleEvent> takeLaunchEventFile(const fs::path& file, Error* error) {
    auto refuse = [error](const std::string& why) -> std::optional<AppleEvent> {
        foundation::setError(error, kTransportErrorDomain, kErrBadEventFile, why);
        return std::nullopt;
    };
    const fs::path folder = foundation::Paths::runtimeFolder(error);
    if (folder.empty()) return std::nullopt;
    const fs::path name = file.filename();
    // The parent is compared as text, so the path must name a direct child of the folder:
    // folder/sub/x and folder/../x are both refused.
    if (!file.is_absolute() || file.parent_path() != folder || name.empty() || name == "." || name == "..") {
        return refuse("the launch-event file is not in " + folder.string());
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return refuse("cannot open " + folder.string());
    // Opened relative to the folder's descriptor, as is the later unlink, so both act in the same
    // folder. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from hanging the
    // open.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ::close(dir);
        return refuse("cannot open the launch-event file: " + std::string(std::strerror(errno)));
    }
    // Asks about the open descriptor and not the path, so the file checked is the one read.
    struct stat st {};
    const bool statOk = ::fstat(fd, &st) == 0;
    if (!statOk || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        ::close(dir);
        return refuse("the launch-event file is not a plain file of this user");
    }
    // Ours: it goes whatever it holds.
    ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    // The descriptor stays readable after the unlink. The size is tested before the buffer is
    // allocated from it.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxMessageBytes) {
        ::close(fd);
        return refuse("the launch-event file is too large");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file before the expected size leaves got short, and the comparison below refuses
        // the event.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (got != bytes.size()) return refuse("the launch-event file changed while it was read");
    std::string why;
    auto event = decodeEvent(bytes.data(), bytes.size(), &why);
    if (!event) return refuse("the launch-event file does not decode: " + why);
    return event;
}

}  // namespace appleevents
