// The engine's error model: unsigned codes with the module byte 0x0B, thrown
// inside the engine by PARDEW_CHECK and caught at the exported boundary, where
// the first one is kept.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <new>

#include "foundation/error.h"

namespace pardew {

inline constexpr std::uint32_t PARDEW_ERROR_BASE = 0xB0000;

// The engine's own codes.
inline constexpr std::uint32_t PARDEW_ERR_PATH_LENGTH = 0xB7900;     // a path is too long
inline constexpr std::uint32_t PARDEW_ERR_FOLDER_ACCESS = 0xBF400;   // parent folder missing or not writable
inline constexpr std::uint32_t PARDEW_ERR_NO_DEVICE = 0xBCA00;       // the device layer refused without an error
inline constexpr std::uint32_t PARDEW_ERR_FAILED = 0xBCA01;          // a bound passed, or a call failed without a code
inline constexpr std::uint32_t PARDEW_ERR_NOT_READY = 0xBCA04;       // no settings or no work folder
inline constexpr std::uint32_t PARDEW_ERR_UNSUPPORTED = 0xBCA0F;     // output format or resolution not supported
inline constexpr std::uint32_t PARDEW_ERR_DRIVER = 0xB0C00;          // the driver reported an error, or a bad page
inline constexpr std::uint32_t PARDEW_ERR_CANCELLED = 0xB0D00;       // the driver reported the scan cancelled
inline constexpr std::uint32_t PARDEW_ERR_PAGE_LIMIT = 0xB1B00;      // 1,000 scanned pages
inline constexpr std::uint32_t PARDEW_ERR_PAGE_LIMIT_PDF = 0xB1C00;  // the same, for a multi-page PDF

// Turns a step's result into a thrown code: 0 passes; a code without a module
// byte (bits 16-23 all zero) gets the engine's.
inline void PARDEW_CHECK(std::uint32_t code) {
    if (code == 0) return;
    if ((code & 0xFF0000u) == 0) code |= PARDEW_ERROR_BASE;
    throw foundation::CodeError(code);
}

// Runs body and returns the code it raised, 0 when none.
template <class F>
std::uint32_t CatchCode(F&& body) {
    try {
        body();
        return 0;
    } catch (const foundation::CodeError& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return 0xB9800;
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (...) {
        return PARDEW_ERR_FAILED;
    }
}

}  // namespace pardew
