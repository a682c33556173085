/*
 * Thin wrappers over free space, syslog and dynamic library calls.
 */
#include "foundation/system.h"

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include <string>

namespace foundation {

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Blocks open to unprivileged users, widened to 64 bits before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void systemLogDebug(std::string_view message) {
    // A string_view need not end in a zero byte, which "%s" requires.
    const std::string text(message);
    ::syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

bool closeLibrary(void* handle) { return handle != nullptr && ::dlclose(handle) == 0; }

void* librarySymbol(void* handle, const char* name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle, name);
}

}  // namespace foundation
