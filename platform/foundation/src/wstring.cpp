#include "foundation/wstring.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace foundation {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at bytes[pos]; returns its length, or 0 when the
// bytes there are not a valid sequence (overlong, surrogate, above U+10FFFF,
// truncated or a stray continuation byte).
std::size_t decodeOne(std::string_view bytes, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = b0 & 0x07;
    } else {
        return 0;  // continuation byte, 0xC0/0xC1 (always overlong) or 0xF5..0xFF
    }
    if (bytes.size() - pos < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        if (!isContinuation(b)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// One character of UTF-16 text: a code point (an unpaired surrogate stands for
// itself) and where its units start.
struct Char {
    char32_t cp;
    std::size_t offset;
};

std::vector<Char> characters(const std::u16string& units) {
    std::vector<Char> out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            out.push_back({0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00), i});
            ++i;
        } else {
            out.push_back({u, i});
        }
    }
    return out;
}

// The C.UTF-8 locale, made once; its tables do not depend on the user's locale.
locale_t cUtf8Locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

char32_t foldCase(char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return cp;  // a lone surrogate is not a character
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const locale_t loc = cUtf8Locale();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

// Does `text` starting at `at` match the '*'-free pattern piece `seg` ('?' is any
// one character)?
bool segmentAt(const std::vector<Char>& text, std::size_t at, const std::vector<char32_t>& seg) {
    for (std::size_t k = 0; k < seg.size(); ++k) {
        if (seg[k] != U'?' && seg[k] != text[at + k].cp) return false;
    }
    return true;
}

}  // namespace

std::optional<WString> WString::fromUtf8(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t cp;
        const std::size_t n = decodeOne(utf8, pos, cp);
        if (n == 0) return std::nullopt;
        appendUtf16(units, cp);
        pos += n;
    }
    return WString(std::move(units));
}

WString WString::fromUtf8Lossless(std::string_view utf8) {
    auto w = fromUtf8(utf8);
    return w ? std::move(*w) : WString();
}

std::string WString::toUtf8() const {
    std::string out;
    out.reserve(units_.size());
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const char16_t u = units_[i];
        if (isHighSurrogate(u) && i + 1 < units_.size() && isLowSurrogate(units_[i + 1])) {
            appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units_[i + 1]) - 0xDC00));
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

WString WString::prefix(std::size_t count) const {
    if (count >= units_.size()) return *this;
    if (count > 0 && isHighSurrogate(units_[count - 1]) && isLowSurrogate(units_[count])) --count;
    return WString(units_.substr(0, count));
}

bool WString::matchesLike(const WString& pattern) const {
    const std::vector<Char> text = characters(units_);
    // Split the pattern at '*' into literal pieces ('?' stays inside them).
    std::vector<std::vector<char32_t>> pieces(1);
    for (const Char& c : characters(pattern.units_)) {
        if (c.cp == U'*') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c.cp);
        }
    }
    if (pieces.size() == 1) {
        return text.size() == pieces[0].size() && segmentAt(text, 0, pieces[0]);
    }
    // With at least one '*': the first piece is anchored at the start, the last at
    // the end, and each middle piece taken at its leftmost place; taking the
    // leftmost place never loses a match, so no backtracking is needed.
    const auto& first = pieces.front();
    const auto& last = pieces.back();
    if (first.size() + last.size() > text.size()) return false;
    if (!segmentAt(text, 0, first)) return false;
    const std::size_t end = text.size() - last.size();  // where the last piece must start
    if (!segmentAt(text, end, last)) return false;
    std::size_t pos = first.size();
    for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
        const auto& seg = pieces[p];
        if (seg.empty()) continue;
        bool found = false;
        for (; pos + seg.size() <= end; ++pos) {
            if (segmentAt(text, pos, seg)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
        pos += seg.size();
    }
    return true;
}

std::size_t WString::find(const WString& needle, bool ignoreCase) const {
    // An empty needle is never found, as with the platform's substring search.
    if (needle.empty() || needle.length() > length()) return npos;
    if (!ignoreCase) return units_.find(needle.units_);
    std::vector<Char> text = characters(units_);
    std::vector<Char> want = characters(needle.units_);
    for (auto& c : text) c.cp = foldCase(c.cp);
    for (auto& c : want) c.cp = foldCase(c.cp);
    if (want.size() > text.size()) return npos;
    const auto it = std::search(text.begin(), text.end(), want.begin(), want.end(),
                                [](const Char& a, const Char& b) { return a.cp == b.cp; });
    return it == text.end() ? npos : it->offset;
}

int WString::compare(const WString& other) const {
    const int c = units_.compare(other.units_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool WString::endsWith(std::u16string_view suffix) const {
    return units_.size() >= suffix.size() &&
           std::u16string_view(units_).substr(units_.size() - suffix.size()) == suffix;
}

namespace utf8 {

bool isValid(std::string_view bytes) { return utf16Length(bytes).has_value(); }

std::size_t cutLength(std::string_view bytes, std::size_t maxBytes) {
    if (maxBytes >= bytes.size()) return bytes.size();
    if (!isContinuation(static_cast<unsigned char>(bytes[maxBytes]))) return maxBytes;
    // Back up to the lead byte of the sequence that crosses the cut (at most 3 bytes).
    std::size_t lead = maxBytes;
    for (int k = 0; k < 3 && lead > 0 && isContinuation(static_cast<unsigned char>(bytes[lead])); ++k) --lead;
    const auto b = static_cast<unsigned char>(bytes[lead]);
    std::size_t len = 0;
    if (b >= 0xC0 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
        len = 4;
    }
    // Stray continuation bytes (no lead, or a lead whose sequence ends before the
    // cut) belong to no character: cut where asked.
    return (len != 0 && lead + len > maxBytes) ? lead : maxBytes;
}

std::optional<std::size_t> utf16Length(std::string_view bytes) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp;
        const std::size_t n = decodeOne(bytes, pos, cp);
        if (n == 0) return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
        pos += n;
    }
    return units;
}

}  // namespace utf8

}  // namespace foundation
