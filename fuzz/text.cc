// Fuzzes the text helpers on arbitrary bytes: the UTF-8 check against the
// conversion, the round trip through UTF-16, cuts of UTF-8 and UTF-16 text,
// the bounded copies of the common library, the "LIKE" matcher against a plain
// dynamic-programming matcher, and the substring search.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "foundation/wstring.h"
#include "ysqcml_func.h"

namespace {

using foundation::WString;
namespace utf8 = foundation::utf8;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text's characters: a surrogate pair is one, any other unit one.
std::vector<char32_t> characters(const std::u16string& units) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) {
            out.push_back(0x10000 + ((char32_t{units[i]} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(units[i]);
        }
    }
    return out;
}

// Whole-text match, '*' any run, '?' one character, by dynamic programming.
bool likeReference(const std::u16string& text, const std::u16string& pattern) {
    const auto t = characters(text);
    const auto p = characters(pattern);
    // match[j]: the first i characters of t against the first j of p.
    std::vector<char> match(p.size() + 1, 0);
    match[0] = 1;
    for (std::size_t j = 1; j <= p.size(); ++j) match[j] = match[j - 1] && p[j - 1] == U'*';
    for (std::size_t i = 1; i <= t.size(); ++i) {
        std::vector<char> next(p.size() + 1, 0);
        for (std::size_t j = 1; j <= p.size(); ++j) {
            if (p[j - 1] == U'*') {
                next[j] = next[j - 1] || match[j];
            } else {
                next[j] = match[j - 1] && (p[j - 1] == U'?' || p[j - 1] == t[i - 1]);
            }
        }
        match.swap(next);
    }
    return match[p.size()] != 0;
}

void checkUtf8(const std::string& bytes, std::size_t cut) {
    const auto wide = WString::fromUtf8(bytes);
    const bool valid = utf8::isValid(bytes);
    check(valid == wide.has_value());
    check(valid == utf8::utf16Length(bytes).has_value());
    if (!valid) return;
    check(wide->toUtf8() == bytes);
    check(*utf8::utf16Length(bytes) == wide->length());

    // A cut keeps as much as fits and never splits a character.
    const std::size_t n = utf8::cutLength(bytes, cut);
    check(n <= cut && n <= bytes.size());
    check(cut >= bytes.size() ? n == bytes.size() : cut - n <= 3);
    check(utf8::isValid(std::string_view(bytes).substr(0, n)));

    // The common library's bounded copies: terminated, within the size, whole characters.
    const unsigned int size = static_cast<unsigned int>(cut % 64) + 1;
    std::vector<char> buffer(size + 8, '\x7F');
    check(ComStrcpy(buffer.data(), size, bytes.c_str()) == 0);
    const std::string copied(buffer.data());
    check(copied.size() < size && utf8::isValid(copied) && bytes.compare(0, copied.size(), copied) == 0);
    check(buffer[size] == '\x7F');
    check(ComWcharToMchar(buffer.data(), size, &*wide) == 0);
    check(std::string(buffer.data()) == copied);
    check(ComSprintf(buffer.data(), size, "%s", bytes.c_str()) == 0);
    check(std::string(buffer.data()) == copied);
    check(buffer[size] == '\x7F');
    if (size >= 2) {
        const unsigned int count = size - 1;
        check(ComStrncpy(buffer.data(), size, bytes.c_str(), count) == 0);
        check(std::string(buffer.data()) == copied);
        check(ComStrncpy(buffer.data(), size, bytes.c_str(), size) != 0);  // count + 1 > size
    }
}

void checkUtf16(const std::u16string& units, const std::u16string& other, std::size_t count) {
    const WString text(units);
    const WString pattern(other);

    const WString head = text.prefix(count);
    check(head.length() <= count && units.compare(0, head.length(), head.units()) == 0);
    if (count < units.size()) {
        const bool splitPair = count > 0 && isHigh(units[count - 1]) && isLow(units[count]);
        check(head.length() == (splitPair ? count - 1 : count));
    } else {
        check(head.length() == units.size());
    }

    const std::size_t at = text.find(pattern);
    check(at == (other.empty() ? WString::npos : units.find(other)));
    (void)text.find(pattern, true);  // unpaired surrogates: no crash is all that is asked

    const int order = text.compare(pattern);
    const int expected = units.compare(other);
    check(order == (expected < 0 ? -1 : expected > 0 ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::string pattern = in.ConsumeRandomLengthString(48);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    if (bytes.find('\0') != std::string::npos) return 0;  // C strings below

    checkUtf8(bytes, cut);
    checkUtf8(pattern, cut);

    const auto text = WString::fromUtf8(bytes);
    const auto like = WString::fromUtf8(pattern);
    if (text && like) {
        check(text->matchesLike(*like) == likeReference(text->units(), like->units()));
        // Ignoring case finds at least what the literal search finds.
        const std::size_t at = text->find(*like);
        if (at != WString::npos) check(text->find(*like, true) <= at);
    }

    // UTF-16 text straight from the bytes, unpaired surrogates included.
    std::u16string units, other;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    for (std::size_t i = 0; i + 1 < pattern.size(); i += 2) {
        other.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(pattern[i]) | static_cast<uint8_t>(pattern[i + 1]) << 8));
    }
    checkUtf16(units, other, cut);
    const WString wide(units);
    const auto back = WString::fromUtf8(wide.toUtf8());  // unpaired surrogates become U+FFFD
    check(back.has_value() && back->length() == units.size());
    return 0;
}
