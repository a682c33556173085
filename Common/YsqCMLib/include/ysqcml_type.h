// Basic types, the export macro and the result codes of the common library.
#pragma once

#include <cstdint>

#define YSQCML_EXPORT __attribute__((visibility("default")))
#define YSQCML_API extern "C" YSQCML_EXPORT

// Result codes: module byte 0x0D, kind in bits 8-15, detail in bits 0-7.
enum : std::uint32_t {
    CM_OK = 0,
    CMERR_PLATFORM_OBJECT = 0xDCA00,  // a platform object could not be made
    CMERR_BAD_ARGUMENT = 0xDCA01,     // null pointer, value out of range, non-null out pointer
    CMERR_PLATFORM_CALL = 0xDCA02,    // the platform call failed
    CMERR_LOCK_TIMEOUT = 0xDCA03,     // the cross-process lock was not obtained in time
    CMERR_NO_MEMORY = 0xD9801,        // an allocation failed
    CMERR_NO_OBJECT = 0xD9802,        // the object holds no string or no open file
    CMERR_FILE_NOT_FOUND = 0xDC901,   // opening a missing file for reading or update
    CMERR_NO_SUCH_FILE = 0xD7200,     // no such file (copy), or an empty string
    CMERR_DISK_FULL = 0xDE900,        // no space left on the volume
    CMERR_NOTHING_READ = 0xDF300,     // end of data
    CMERR_ACCESS_DENIED = 0xDF400,    // access denied
};
