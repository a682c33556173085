/*
 * Fills optional error outputs and keeps the first non-zero error code reported, using atomic
 * access to a plain integer field.
 */
#include "foundation/error.h"

#include <atomic>
#include <cstdio>

namespace foundation {

void setError(Error* out, std::string domain, long code, std::string message) {
    if (out == nullptr) return;
    out->domain = std::move(domain);
    out->code = code;
    out->message = std::move(message);
}

CodeError::CodeError(std::uint32_t code) : code_(code) { std::snprintf(what_, sizeof what_, "error 0x%X", code); }

// Zero stands for no error, so the exchange succeeds just once until reset(): after keep(5),
// keep(7) returns 5 and changes nothing.
std::uint32_t FirstError::keep(std::uint32_t code) noexcept {
    std::atomic_ref<std::uint32_t> slot(code_);
    std::uint32_t expected = 0;
    if (code != 0 && slot.compare_exchange_strong(expected, code)) return code;
    return slot.load();
}

std::uint32_t FirstError::get() const noexcept {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(code_)).load();
}

void FirstError::reset() noexcept { std::atomic_ref<std::uint32_t>(code_).store(0); }

}  // namespace foundation
