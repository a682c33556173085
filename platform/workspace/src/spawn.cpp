// Starting programs detached (double fork, own session) and running helpers
// for their output, without waiting on anything but the process clock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dispatch/clock.h"
#include "workspace/workspace.h"

namespace workspace {

namespace {

constexpr auto kLimit = std::chrono::seconds(5);
constexpr int kProgramFailed = 3;  // the middle process's answer: the program ended with a failure

std::vector<char*> cArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads fd until EOF or the deadline of the process clock.
bool readUntilEof(int fd, std::string* out, std::size_t cap) {
    const dispatch::SteadyTime deadline = dispatch::now() + kLimit;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
            if (n > 0 && out != nullptr && out->size() < cap)
                out->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), cap - out->size()));
            continue;
        }
        if (dispatch::now() >= deadline) return false;
    }
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv, std::string* error) {
    return spawnWatched(argv, std::chrono::milliseconds(0), error);
}

bool spawnWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch, std::string* error) {
    if (argv.empty() || argv.front().empty()) {
        if (error) *error = "no program";
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    std::vector<char*> args = cArgv(argv);
    const pid_t child = ::fork();
    if (child < 0) {
        if (error) *error = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        // The middle process: a new session, then the program's own process,
        // so that the program is nobody's child here and never a zombie.
        ::close(fds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(1);
        if (grandchild > 0) {
            // Only calls safe after a fork: the program's end within the
            // watch becomes this process's answer. The wait is on the
            // program's process descriptor, so no clock is read here.
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
            if (pidfd >= 0 && watch.count() > 0) {
                pollfd p{pidfd, POLLIN, 0};
                while (::poll(&p, 1, static_cast<int>(watch.count())) < 0 && errno == EINTR) {
                }
            }
            int st = 0;
            if (::waitpid(grandchild, &st, WNOHANG) == grandchild)
                ::_exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : kProgramFailed);
            ::_exit(0);
        }
        ::signal(SIGPIPE, SIG_DFL);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            if (devnull > STDERR_FILENO) ::close(devnull);
        }
        ::execvp(args[0], args.data());
        const int e = errno;
        (void)!::write(fds[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string reply;
    const bool eof = readUntilEof(fds[0], &reply, sizeof(int));
    ::close(fds[0]);
    if (reply.size() == sizeof(int)) {
        int e = 0;
        std::memcpy(&e, reply.data(), sizeof e);
        if (error) *error = argv.front() + ": " + std::strerror(e);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kProgramFailed) {
        if (error) *error = argv.front() + " failed";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "could not start " + argv.front();
        return false;
    }
    // No answer within the limit: the program is taken as started.
    (void)eof;
    return true;
}

std::optional<std::string> runForOutput(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args = cArgv(argv);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const bool complete = readUntilEof(out[0], &text, 64 * 1024);
    ::close(out[0]);
    if (!complete) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace workspace
