#include "foundation/process.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace foundation {
namespace {

std::mutex g_idMutex;
std::string g_bundleId;

// The state letter of /proc/<pid>/stat: the field after the command name,
// which is in parentheses and may itself hold spaces and parentheses.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const std::size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return '?';
    return s[close + 2];
}

}  // namespace

void setBundleIdentifier(std::string id) {
    std::lock_guard<std::mutex> lock(g_idMutex);
    g_bundleId = std::move(id);
}

std::string bundleIdentifier() {
    std::lock_guard<std::mutex> lock(g_idMutex);
    return g_bundleId;
}

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended and only waits to be reaped; 'X' is a process being
    // torn down. An unreadable state leaves the answer of kill().
    const char state = processState(pid);
    return state != 'Z' && state != 'X';
}

}  // namespace foundation
