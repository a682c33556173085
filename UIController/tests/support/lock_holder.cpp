/*
 * Runs orb_lockholder as a child process and talks to it in lines over two pipes, one to its
 * standard input and one from its standard output. The constructor starts it, held() reads its
 * first answer, release() sends a request and waits for the reply, and the destructor kills what
 * still runs.
 */
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orbtest/sandbox.h"

extern char** environ;

namespace fennick::test {

LockHolder::LockHolder(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 onto 0
    // and 1 lose that flag and stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = (orbtest::programFolder() / "orb_lockholder").string();
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    // These pointers refer into strings, which must not change until the spawn call is done.
    std::vector<char*> argv;
    for (std::string& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
}

LockHolder::~LockHolder() {
    // Waiting after the kill reaps the child, so the process is gone when the destructor returns.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(toChild_);
    ::close(fromChild_);
}

std::string LockHolder::readLine() {
    std::string line;
    char c = 0;
    // Reading single bytes leaves anything after the newline in the pipe for the next call. End of
    // file or an error also ends the line.
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// Blocks until a line arrives and uses it up, so call it once per expected answer.
bool LockHolder::held() { return pid_ > 0 && readLine() == "held " + std::to_string(pid_); }

void LockHolder::release() {
    const char text[] = "release\n";
    // The size less one leaves out the terminating zero, so 8 bytes are sent.
    if (::write(toChild_, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1)) {
        readLine();
    }
}

}  // namespace fennick::test
