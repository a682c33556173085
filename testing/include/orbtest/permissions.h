// Checks of permission bits that hold for every user: root passes them all, so
// as root the check runs in a child process that has dropped to nobody.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "orbtest/sandbox.h"

namespace orbtest {

// Runs `check` where permission bits apply: directly for a user other than
// root, else in a forked child that has become nobody (the sandbox is opened to
// it). Answers the check's result, a bit a failure; 255 when the child could
// not run it. The check must not rely on threads of the test process.
inline int wherePermissionsApply(const std::function<int()>& check) {
    if (::geteuid() != 0) return check();
    ::chmod(sandboxRoot().c_str(), 0755);  // mkdtemp made it 0700
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped ? check() : 255);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
}

}  // namespace orbtest
