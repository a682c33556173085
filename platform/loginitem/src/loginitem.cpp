/*
 * Turns the agent on and off as an autostart desktop entry and, in the same call, as a running
 * process. SMLoginItemSetEnabled builds the whole entry text first, writes it, and then either
 * spawns the program or asks the running one to quit. The file is the lasting state while the
 * socket tells what runs now, so isEnabled and isRunning can disagree, for instance just after a
 * start.
 */
#include "loginitem/loginitem.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "appleevents/transport.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"

extern char** environ;

namespace loginitem {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
fs::path g_program;
constexpr const char* kDomain = "loginitem";

// Exec-line quoting of the desktop-entry format: the argument in double
// quotes with " ` $ and \ escaped, then every \ doubled for the string level.
std::string quoteExec(const std::string& path) {
    // Escaping comes before doubling, since a reader of the entry undoes the string level first
    // and the quoting second. A quote in the path becomes \" and then \\", and a single backslash
    // ends as four.
    std::string q = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    std::string out;
    for (const char c : q) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out;
}

bool startProgram(const fs::path& program, foundation::Error* error) {
    const std::string p = program.string();
    char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the agent outlives the program that enabled it. A
    // broken pipe ends it as it ends any program (the caller ignores it).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, p.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, so rc goes into the
        // error.
        foundation::setError(error, foundation::kPosixErrorDomain, rc, "cannot start " + p);
        return false;
    }
    // Reaps the agent when it ends, so that it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait before the agent has ended, hence the retry on EINTR.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

fs::path autostartFile(std::string_view bundleId) {
    return foundation::Paths::userPreferences() / "autostart" / (std::string(bundleId) + ".desktop");
}

void setAgentProgram(const fs::path& program) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_program = program;
}

fs::path agentProgram() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_program.empty()) return g_program;
    // A relative or empty value is passed over in favour of the installed program.
    if (const char* env = std::getenv(kAgentProgramEnv); env != nullptr && env[0] == '/') return env;
    return foundation::Paths::installPrefix() / "bin" / "brisklet";
}

std::string desktopEntry(std::string_view bundleId, const fs::path& program, bool enabled) {
    for (const unsigned char c : program.string()) {
        if (c < 0x20 || c == 0x7F) return {};
    }
    std::string s = "[Desktop Entry]\nType=Application\nName=Brisklet\n";
    s += "Comment=Watches the scanner buttons for " + std::string(bundleId) + "\n";
    s += "Exec=" + quoteExec(program.string()) + "\n";
    s += "NoDisplay=true\n";
    s += std::string("X-GNOME-Autostart-enabled=") + (enabled ? "true" : "false") + "\n";
    s += std::string("Hidden=") + (enabled ? "false" : "true") + "\n";
    return s;
}

bool isEnabled(std::string_view bundleId) {
    std::string text;
    if (!foundation::readFile(autostartFile(bundleId), text, 64 * 1024)) return false;
    // Both searches include the surrounding newlines, so that only a whole line counts. An entry
    // with neither line counts as enabled.
    return text.find("\nHidden=true\n") == std::string::npos &&
           text.find("\nX-GNOME-Autostart-enabled=false\n") == std::string::npos;
}

bool isRunning(std::string_view bundleId) { return appleevents::isRunning(bundleId); }

bool SMLoginItemSetEnabled(std::string_view bundleId, bool enabled, foundation::Error* error) {
    const fs::path program = agentProgram();
    // The text and the socket path are checked before anything is written, so a refused call
    // leaves an existing entry as it was.
    const std::string entry = desktopEntry(bundleId, program, enabled);
    if (entry.empty() || appleevents::socketPath(bundleId, error).empty()) {
        if (entry.empty()) foundation::setError(error, kDomain, 1, "the program path cannot be written");
        return false;
    }
    const fs::path file = autostartFile(bundleId);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The entry is written before any process is touched. When the start then fails, the call
    // answers false but the entry stays enabled.
    if (!foundation::writeFileAtomically(file, entry, error)) return false;
    if (enabled) {
        if (appleevents::isRunning(bundleId)) return true;
        return startProgram(program, error);
    }
    // Receives the process behind the socket. Its pid is signalled only when positive, since kill
    // takes zero and negative values as process groups, and not when it is this process.
    appleevents::Peer peer;
    if (!appleevents::isRunning(bundleId, &peer)) return true;
    appleevents::AppleEvent quit;
    quit.eventClass = appleevents::kCoreEventClass;
    quit.eventID = appleevents::kAEQuitApplication;
    quit.target = appleevents::Descriptor::bundleID(bundleId);
    int reply = -1;
    if (appleevents::send(bundleId, quit, &reply, &peer) && reply == 0) return true;
    // It did not take the request: end the process that owns the socket.
    if (peer.pid > 0 && peer.pid != ::getpid() && ::kill(peer.pid, SIGTERM) != 0) {
        foundation::setError(error, foundation::kPosixErrorDomain, errno, "cannot stop the agent");
        return false;
    }
    return true;
}

}  // namespace loginitem
