// Errors: a value with domain and code for out-parameters, and the unsigned
// code thrown inside a module and caught at its exported boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/export.h"

namespace foundation {

// Stands for a platform error object: a domain, a code and a readable message.
struct FOUNDATION_EXPORT Error {
    std::string domain;
    long code = 0;
    std::string message;

    bool isSet() const { return !domain.empty() || code != 0; }
    void clear() { *this = Error{}; }
};

// Sets *out when out is not null (the usual `Error*` out-parameter).
FOUNDATION_EXPORT void setError(Error* out, std::string domain, long code, std::string message);

// An unsigned module code thrown inside a module.
class FOUNDATION_EXPORT CodeError : public std::exception {
  public:
    explicit CodeError(std::uint32_t code);
    std::uint32_t code() const noexcept { return code_; }
    const char* what() const noexcept override { return what_; }

  private:
    std::uint32_t code_;
    char what_[32];
};

// Throws CodeError(code) when code is nonzero.
inline void check(std::uint32_t code) {
    if (code != 0) throw CodeError(code);
}

// Keeps the first nonzero code given to it (a module's sticky first error).
// Thread-safe.
class FOUNDATION_EXPORT FirstError {
  public:
    // Stores code if none is stored yet; returns the stored code.
    std::uint32_t keep(std::uint32_t code) noexcept;
    std::uint32_t get() const noexcept;
    void reset() noexcept;

  private:
    alignas(4) std::uint32_t code_ = 0;
};

}  // namespace foundation
