// UTF-16 text for the wide string functions of the common library, with the
// UTF-8 conversions and cuts every module needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/export.h"

namespace foundation {

// Text held as UTF-16 code units; lengths and indexes count UTF-16 units.
class FOUNDATION_EXPORT WString {
  public:
    WString() = default;
    explicit WString(std::u16string units) : units_(std::move(units)) {}

    // Converts UTF-8; nullopt when the bytes are not valid UTF-8 (overlong forms,
    // surrogates, values above U+10FFFF and truncated sequences are refused).
    static std::optional<WString> fromUtf8(std::string_view utf8);
    // For literals and text known to be valid; invalid input gives an empty string.
    static WString fromUtf8Lossless(std::string_view utf8);

    std::string toUtf8() const;  // unpaired surrogates become U+FFFD
    const std::u16string& units() const { return units_; }
    std::u16string& units() { return units_; }
    std::size_t length() const { return units_.size(); }
    bool empty() const { return units_.empty(); }

    void assign(const WString& other) { units_ = other.units_; }
    void append(const WString& other) { units_ += other.units_; }
    void append(std::u16string_view units) { units_ += units; }
    void clear() { units_.clear(); }

    // The first `count` units (all when shorter), backed up so that a surrogate
    // pair is never split.
    WString prefix(std::size_t count) const;

    // Whole-string match: '*' any run, '?' one character (a surrogate pair is one
    // character), everything else literal, case-sensitive. Linear greedy matching.
    bool matchesLike(const WString& pattern) const;

    // Position of `needle` in units, or npos (an empty needle is never found).
    // ignoreCase maps each character through the C.UTF-8 locale's lower-case
    // table, not the user's locale.
    std::size_t find(const WString& needle, bool ignoreCase = false) const;
    static constexpr std::size_t npos = std::u16string::npos;

    // -1, 0 or 1 by UTF-16 unit order.
    int compare(const WString& other) const;

    bool endsWith(std::u16string_view suffix) const;
    bool operator==(const WString& other) const { return units_ == other.units_; }

  private:
    std::u16string units_;
};

// Helpers on UTF-8 bytes.
namespace utf8 {

FOUNDATION_EXPORT bool isValid(std::string_view bytes);

// The largest length <= maxBytes at which `bytes` can be cut without splitting
// a UTF-8 sequence (cut only backs up over continuation bytes of a sequence that
// would not fit).
FOUNDATION_EXPORT std::size_t cutLength(std::string_view bytes, std::size_t maxBytes);

// Length of the text in UTF-16 units; nullopt when not valid UTF-8.
FOUNDATION_EXPORT std::optional<std::size_t> utf16Length(std::string_view bytes);

}  // namespace utf8

}  // namespace foundation
