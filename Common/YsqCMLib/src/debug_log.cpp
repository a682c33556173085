/*
 * Formats wide-string messages and sends them either to a log file or to the system log.
 * DebugLogInitialize chooses the file and stores its path in one process-wide state;
 * DebugLogMessageOut then opens, appends to and closes that file for each line, holding the
 * state's mutex throughout. While no path is set, its lines are dropped and still count as
 * success. DebugLogStringOut uses neither path nor mutex and works without initialisation.
 * Exceptions in the initialising and output calls become a return value of 0.
 */
#include "debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/paths.h"
#include "foundation/system.h"
#include "wide_format.h"

namespace {

constexpr const char* kDefaultName = "Orbelle.txt";
// A line, line feed included, never exceeds this many bytes.
constexpr std::size_t kLineLimit = 1023;

struct LogState {
    std::mutex mutex;
    std::optional<std::string> path;
};

// Never destroyed: writers on other threads may still run while the process
// ends, and Terminate must not pull the mutex from under them.
LogState& logState() {
    static LogState* state = new LogState;
    return *state;
}

// The name must stay a single entry of the log folder, so separators and ".." are refused, even
// inside a name such as "a..b". An embedded NUL would end the path early once it is passed as a C
// string.
bool acceptableName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Makes the missing folders of path, each 0700.
void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        // Parents come before children as partial grows, and an existing entry is no error. Any
        // other failure ends the walk unreported; the later open then fails and the line is
        // dropped.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Exceptions are turned into false here so that the callers always reach their va_end.
bool formatMessage(const foundation::WString* format, va_list args, std::string& out) noexcept {
    if (format == nullptr) return false;
    try {
        foundation::WString text;
        if (!tamsin::formatWide(*format, args, text)) return false;
        out = text.toUtf8();
        return true;
    } catch (...) {
        return false;
    }
}

// write may take only part of the bytes, so the loop goes on from done. An interrupted call is
// repeated; any other error gives up the rest of the line.
void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int DebugLogInitialize(const foundation::WString* name, int keep) {
    try {
        LogState& state = logState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // The old path goes first, so a failed initialisation leaves file logging off instead of
        // writing on to the earlier file.
        state.path.reset();
        const std::string leaf = name != nullptr ? name->toUtf8() : kDefaultName;
        if (!acceptableName(leaf)) return 0;
        const std::filesystem::path folder = foundation::Paths::sharedUsersFolder();
        makeFolders(folder);
        const std::string path = (folder / leaf).string();
        // keep counts only for a name given by the caller; the default file is never removed here.
        if (name != nullptr && keep == 0) ::unlink(path.c_str());
        state.path = path;
        return 1;
    } catch (...) {
        return 0;
    }
}

int DebugLogTerminate(void) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path.reset();
    return 1;
}

int DebugLogMessageOut(const foundation::WString* format, ...) {
    try {
        std::string line;
        va_list args;
        va_start(args, format);
        const bool formatted = formatMessage(format, args, line);
        va_end(args);
        if (!formatted) return 0;
        line += '\n';
        line.resize(foundation::utf8::cutLength(line, kLineLimit));

        LogState& state = logState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.path) return 1;
        // O_APPEND puts each write at the current end of the file, also when another process
        // writes to it. O_NOFOLLOW makes the open fail if the last path component is a symbolic
        // link. The mode applies only when the file is created.
        const int fd = ::open(state.path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        writeAll(fd, line);
        ::close(fd);
        return 1;
    } catch (...) {
        return 0;
    }
}

int DebugLogStringOut(const foundation::WString* format, ...) {
    try {
        std::string message;
        va_list args;
        va_start(args, format);
        const bool formatted = formatMessage(format, args, message);
        va_end(args);
        if (!formatted) return 0;
        foundation::systemLogDebug(message);
        return 1;
    } catch (...) {
        return 0;
    }
}
