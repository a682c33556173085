/*
 * Ties a process id to the kernel's start time for that process, so that a reused id is not
 * mistaken for the process that had it before. markOwner stores the pair as text in a folder, and
 * ownerIsGone reads it back and checks it against kill() and /proc. The bundle identifier is
 * separate shared state, read and replaced under its own mutex.
 */
#include "foundation/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/atomic_file.h"

namespace foundation {
namespace {

std::mutex g_idMutex;
std::string g_bundleId;

// The state letter of /proc/<pid>/stat: the field after the command name,
// which is in parentheses and may itself hold spaces and parentheses.
std::string statText(pid_t pid) {
    // A process that does not exist leaves the stream unopened and the text empty, which the
    // callers treat as unreadable.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

char processState(pid_t pid) {
    const std::string s = statText(pid);
    const std::size_t close = s.rfind(')');
    // Searching from the right skips parentheses inside the name: in "7 (a) b) S 1" the last ')'
    // is at 7 and the state at 9.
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
    // Signal 0 delivers nothing and just tests the id; EPERM means that the process exists but may
    // not be signalled.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended and only waits to be reaped; 'X' is a process being
    // torn down. An unreadable state leaves the answer of kill().
    const char state = processState(pid);
    return state != 'Z' && state != 'X';
}

unsigned long long processStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    const std::string s = statText(pid);
    const std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // After the command: state (field 3) ... starttime (field 22).
    std::istringstream fields(s.substr(close + 1));
    std::string field;
    // Twenty reads, each overwriting the last, leave field 22 in `field`.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return 0;
    }
    unsigned long long start = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
    return ec == std::errc() && end == field.data() + field.size() ? start : 0;
}

ProcessOwner currentOwner() {
    static const ProcessOwner self{::getpid(), processStartTime(::getpid())};
    // A forked child is another process.
    if (self.pid == ::getpid()) return self;
    // The child inherits the parent's cached pair, so its own is read afresh on each call.
    return ProcessOwner{::getpid(), processStartTime(::getpid())};
}

bool isAlive(const ProcessOwner& owner) {
    if (!isAlive(owner.pid)) return false;
    // Start time 0 means unknown, so the id alone decides.
    if (owner.start == 0) return true;
    const unsigned long long now = processStartTime(owner.pid);
    // An unreadable start time leaves the answer of the id.
    return now == 0 || now == owner.start;
}

std::string ownerText(const ProcessOwner& owner) {
    return std::to_string(owner.pid) + " " + std::to_string(owner.start);
}

std::optional<ProcessOwner> parseOwner(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    long long pid = 0;
    unsigned long long start = 0;
    const char* b = text.data();
    const auto p = std::from_chars(b, b + space, pid);
    const auto q = std::from_chars(b + space + 1, b + text.size(), start);
    // Both numbers must fill their part exactly: "12 345" parses, "12  345" and "12 345x" do not.
    // The upper bound keeps the cast to pid_t in range.
    if (p.ec != std::errc() || p.ptr != b + space || q.ec != std::errc() || q.ptr != b + text.size() || pid <= 0 ||
        pid > 0x3fffffff) {
        return std::nullopt;
    }
    return ProcessOwner{static_cast<pid_t>(pid), start};
}

bool markOwner(const std::filesystem::path& folder, Error* error) {
    return writeFileAtomically(folder / kOwnerFileName, ownerText(currentOwner()) + "\n", error);
}

std::optional<ProcessOwner> folderOwner(const std::filesystem::path& folder) {
    std::string text;
    if (!readFile(folder / kOwnerFileName, text, 64)) return std::nullopt;
    return parseOwner(text);
}

bool ownerIsGone(const std::filesystem::path& folder) {
    const std::optional<ProcessOwner> owner = folderOwner(folder);
    // A missing or malformed owner file gives false, so an unknown owner does not count as gone.
    return owner && !isAlive(*owner);
}

void runWithOneRecognitionThread(char** argv) {
    // The variable also marks the second run: after execv the program finds it set and returns
    // here, which prevents an endless restart.
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
}

}  // namespace foundation
