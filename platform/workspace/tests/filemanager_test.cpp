// ShowItems over a private session bus to a stand-in file manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "orbtest/paths.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace {

// Rereads the file every 10 ms, up to 500 times, about 5 seconds. On timeout it returns what is
// there, so callers must check the count.
std::vector<std::string> waitForLines(const fs::path& file, std::size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
        out.clear();
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        if (out.size() >= n) break;
        ::usleep(10000);
    }
    return out;
}

// With stdoutFd set, the child's output goes to a pipe whose read end the caller has to close.
pid_t start(const std::vector<std::string>& argv, int* stdoutFd = nullptr) {
    int fds[2] = {-1, -1};
    if (stdoutFd != nullptr && ::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (stdoutFd != nullptr) ::dup2(fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (stdoutFd != nullptr) {
        ::close(fds[1]);
        *stdoutFd = fds[0];
    }
    return pid;
}

void stop(pid_t pid) {
    // A failed start gives -1, and kill(-1) would signal every process the user may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Order matters: the bus address must be in the environment before Qt first opens the session bus
// in this process, and before the stub inherits it.
TEST(FileManagerBus, ShowItemsReachesTheFileManager) {
    int out = -1;
    const pid_t bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &out);
    ASSERT_GT(bus, 0);
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const fs::path log = fs::temp_directory_path() / "fm.log";
    const pid_t fm = start({ORB_FILEMANAGER_STUB, log.string()});
    const auto ready = waitForLines(log, 1);
    // The stub logs "ready" once it owns the bus name; calling earlier could take the xdg-open
    // fallback.
    ASSERT_EQ(ready, std::vector<std::string>{"ready"});
    EXPECT_TRUE(workspace::makeDesktop()->revealFiles({"/p/a b.jpg", "/q/c.jpg"}));
    const auto lines = waitForLines(log, 2);
    stop(fm);
    stop(bus);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ShowItems file:///p/a%20b.jpg file:///q/c.jpg");
}

}  // namespace
