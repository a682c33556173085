// Helpers shared by the sources of the common library (not exported).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

namespace tamsin {

// Runs fn and keeps exceptions inside the library: allocation failures become
// CMERR_NO_MEMORY, anything else derived from std::exception CMERR_PLATFORM_CALL.
// Thread cancellation (a forced unwind, not a std::exception) passes through.
template <class F>
unsigned int guarded(F&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return CMERR_NO_MEMORY;
    } catch (const std::length_error&) {
        return CMERR_NO_MEMORY;
    } catch (const std::exception&) {
        return CMERR_PLATFORM_CALL;
    }
}

// Formats with the narrow printf rules into out, cut to at most maxBytes bytes
// without splitting a UTF-8 character. CMERR_PLATFORM_CALL when formatting fails.
unsigned int formatNarrow(std::string& out, std::size_t maxBytes, const char* format, va_list args);

// Copies text into dest (size bytes, size > 0), cut at a character boundary to
// at most size - 1 bytes, and terminates it.
void copyBounded(char* dest, std::size_t size, std::string_view text);

// A wide path as a file-system path (UTF-8 bytes).
std::filesystem::path toPath(const foundation::WString& path);
foundation::WString fromPath(const std::filesystem::path& path);

// The result code for an errno value of a file operation: ENOENT
// CMERR_NO_SUCH_FILE, EACCES/EPERM/EROFS CMERR_ACCESS_DENIED, ENOSPC/EDQUOT
// CMERR_DISK_FULL, ENOMEM CMERR_NO_MEMORY, anything else CMERR_PLATFORM_CALL.
unsigned int codeForErrno(int err);

// Writes all bytes to fd, retrying short writes and interruptions; 0 or the
// errno value of the failure (ENOSPC when the device takes nothing).
int writeAll(int fd, const void* data, std::size_t count);

}  // namespace tamsin
