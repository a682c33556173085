// The save module's error model: unsigned codes with the module byte 0x0A in bits
// 16-23, thrown inside the module by SVM_CHECK and caught at the exported boundary,
// where the first one is kept.
#pragma once

#include <cstdint>

#include "foundation/error.h"

namespace quenby {

// Codes of the job controller and the exported functions.
inline constexpr std::uint32_t SVM_ERR_NO_RECORD = 0xACA00;    // no conversion record (reads as a transform type)
inline constexpr std::uint32_t SVM_ERR_RANGE = 0xACA01;        // page index, line range, worker poll, no fitting size
inline constexpr std::uint32_t SVM_ERR_ARGUMENT = 0xACA02;     // null or invalid argument, no mode for a type
inline constexpr std::uint32_t SVM_ERR_MODE = 0xACA03;         // not the kept mode, unsupported layout or format
inline constexpr std::uint32_t SVM_ERR_BUSY = 0xACA04;         // worker running, slot in use, nothing to feed
inline constexpr std::uint32_t SVM_ERR_NULL_PATIMG = 0xACA05;  // null engine image
inline constexpr std::uint32_t SVM_ERR_WORKER_TIMEOUT = 0xACA09;  // worker did not end within 180 s
inline constexpr std::uint32_t SVM_ERR_CANCELLED = 0xA0B0D;       // cancelled by SM_SetCancelFlag
inline constexpr std::uint32_t SVM_ERR_PATH_LENGTH = 0xA7900;     // temporary folder path too long
inline constexpr std::uint32_t SVM_ERR_NOT_WRITABLE = 0xAF400;    // folder not writable
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY = 0xA9800;       // out of memory
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_RAW_OPTION = 0xA981E;
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_OUTPUT_NAME = 0xA9821;
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_TEMP_NAME = 0xA9822;
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_PAGE_RECORD = 0xA9825;
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_FILE_OPTION = 0xA982C;
inline constexpr std::uint32_t SVM_ERR_NO_MEMORY_PAGE_RETRY = 0xA982D;
// Codes of the image writers and readers.
inline constexpr std::uint32_t SVM_ERR_FILE_FORMAT = 0xAF200;  // malformed or unreadable file contents
inline constexpr std::uint32_t SVM_ERR_FILE_AF205 = 0xAF205;
inline constexpr std::uint32_t SVM_ERR_IMAGE_IO = 0xAF207;  // an image source or destination failed
inline constexpr std::uint32_t SVM_ERR_FILE_AF307 = 0xAF307;
inline constexpr std::uint32_t SVM_ERR_NOT_UPRIGHT = 0xA9807;  // an image could not be turned upright
// A Prepare while the object still holds an earlier conversion's records.
inline constexpr std::uint32_t SVM_ERR_PREPARED = 0xACA00;
// The whole JPEG header could not be read while cutting application segments.
inline constexpr std::uint32_t SVM_ERR_FILE_READ = 0xAF205;

// Turns an internal result into a thrown code: 0 passes; a code that already names
// a module (any bit in 0xFF0000, such as the common library's 0x0D codes) is thrown
// unchanged; any other code gets this module's byte.
inline void SVM_CHECK(std::uint32_t code) {
    if (code == 0) return;
    if ((code & 0xFF0000u) != 0) throw foundation::CodeError(code);
    throw foundation::CodeError(code | 0xA0000u);
}

}  // namespace quenby
