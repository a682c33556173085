// What modules above the platform ask of the operating system beyond files:
// the free space of a file system, the system log, and symbols of a library
// the process has loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/export.h"

namespace foundation {

// Bytes an unprivileged user may still write on the file system that holds
// the path; nullopt when the file system cannot be asked.
FOUNDATION_EXPORT std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);

// One message to the system log, user facility, debug priority. The message
// is sent as it stands, never read as a format.
FOUNDATION_EXPORT void systemLogDebug(std::string_view message);

// A library handle of the process (from the dynamic loader): closes it, true
// when the loader did; the address of one of its symbols, null when absent.
FOUNDATION_EXPORT bool closeLibrary(void* handle);
FOUNDATION_EXPORT void* librarySymbol(void* handle, const char* name);

}  // namespace foundation
