// Failure codes of the settings model. Inside the model a failure is thrown as
// foundation::CodeError and caught at the exported boundary, which keeps it as
// the handle's last error.
#pragma once

#include <cstdint>

#include "foundation/error.h"

namespace fennick {

inline constexpr uint32_t kErrNoString = 0xE9801;        // out of memory, a string could not be made, invalid UTF-8
inline constexpr uint32_t kErrIndex = 0xE9802;           // element index beyond a list's length
inline constexpr uint32_t kErrRecordSteps = 0xECA00;     // scan, save and conversion records not available
inline constexpr uint32_t kErrBadArgument = 0xECA01;     // bad argument, file in the wrong mode
inline constexpr uint32_t kErrTable = 0xECA03;           // a table query failed or gave the wrong row count
inline constexpr uint32_t kErrRecordLayout = 0xECA04;    // a settings record breaks the file layout
inline constexpr uint32_t kErrNoMemoryHandle = 0xD9801;  // out of memory at the exported layer
inline constexpr uint32_t kErrNoWrapper = 0xD9802;       // the handle has no wrapper
// Codes of the common library that the model passes on.
inline constexpr uint32_t kErrLockTimeout = 0xDCA03;
inline constexpr uint32_t kErrPlatformCall = 0xDCA02;
inline constexpr uint32_t kErrDiskFull = 0xDE900;
inline constexpr uint32_t kErrEndOfData = 0xDF300;
inline constexpr uint32_t kErrAccessDenied = 0xDF400;

[[noreturn]] inline void Throw(uint32_t code) { throw foundation::CodeError(code); }

}  // namespace fennick
