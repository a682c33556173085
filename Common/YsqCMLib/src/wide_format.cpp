/*
 * Turns a printf-like UTF-16 format and a va_list into UTF-16 text. The parser walks the format
 * once from left to right, gathers each specification into a Spec, takes the matching arguments in
 * the same order and appends to one result string. Numbers and pointers are left to snprintf
 * through a specification rebuilt in ASCII, while text conversions are cut and padded here. A
 * failure anywhere ends the walk with false, and the caller's string is replaced only after the
 * whole format has succeeded.
 */
#include "wide_format.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsin {

namespace {

using foundation::WString;

// The parser accepts a length before any conversion, but not every conversion looks at it: %p, %C,
// %S and %@ ignore it, %c and %s react only to L, and the floating-point ones only to BigL.
enum class Length { None, HH, H, L, LL, J, Z, T, BigL };

// One parsed specification. The '-' flag is kept out of flags because a negative '*' width also
// sets it, and because appendPadded needs it without searching a string.
struct Spec {
    std::string flags;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    bool leftAlign = false;
    Length length = Length::None;
    char16_t conversion = 0;
};

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal number at units[i]; false when it overflows int.
bool readNumber(const std::u16string& units, std::size_t& i, int& value) {
    // v is at most INT_MAX before each step, so v * 10 + 9 still fits in long long and the
    // overflow is seen before the cast. With no digit at i the result is 0 and true; on overflow
    // value keeps what it had.
    long long v = 0;
    while (i < units.size() && isDigit(units[i])) {
        v = v * 10 + (units[i] - u'0');
        if (v > INT_MAX) return false;
        ++i;
    }
    value = static_cast<int>(v);
    return true;
}

// Appends a UTF-8 piece; false when it is not valid UTF-8.
bool appendUtf8(std::u16string& out, std::string_view bytes) {
    // The conversion is finished before out is touched, so invalid bytes append nothing.
    auto w = WString::fromUtf8(bytes);
    if (!w) return false;
    out += w->units();
    return true;
}

// Pads `piece` (already cut to its precision) to the width, in UTF-16 units.
void appendPadded(std::u16string& out, std::u16string_view piece, const Spec& spec) {
    std::size_t pad = 0;
    // Testing for a positive width first keeps -1 (none) from turning into a huge unsigned number
    // in the cast. Width 5 with a piece of 2 units gives 3 spaces. The padding is spaces even if
    // the '0' flag was given, since flags are not consulted here.
    if (spec.width > 0 && static_cast<std::size_t>(spec.width) > piece.size()) pad = spec.width - piece.size();
    if (!spec.leftAlign) out.append(pad, u' ');
    out += piece;
    if (spec.leftAlign) out.append(pad, u' ');
}

// The first `count` units of text, never ending inside a surrogate pair.
std::u16string_view unitPrefix(std::u16string_view text, int precision) {
    // A negative precision means no cut and has to be caught before the cast to an unsigned type.
    if (precision < 0 || static_cast<std::size_t>(precision) >= text.size()) return text;
    std::size_t n = precision;
    // If the last unit kept is a high surrogate, its partner would be cut off, so it is dropped
    // too. For "a" followed by U+1F600 (3 units) precision 2 gives just "a".
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

// Appends one code point as UTF-16; false for surrogates and values above U+10FFFF.
bool appendCodePoint(std::u16string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
        // The remaining 20 bits are split into two halves of 10. For U+1F600 the rest is 0xF600,
        // whose halves 0x3D and 0x200 give the units 0xD83D and 0xDE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
    return true;
}

// Formats one value with the narrow rules through a spec rebuilt as ASCII.
template <class T>
bool appendNumber(std::u16string& out, const Spec& spec, const char* lengthText, T value) {
    // The type T has to be the one that lengthText and the conversion announce, because snprintf
    // reads the value by the text alone; formatUnits pairs them. "%-08.3ld" is rebuilt as
    // "%0-8.3ld".
    std::string f = "%" + spec.flags;
    if (spec.leftAlign) f += '-';
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += lengthText;
    f += static_cast<char>(spec.conversion);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first call only measures. Its count leaves out the terminating zero, hence the extra
    // byte in buf, which the resize below removes again.
    int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n < 0) return false;
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    if (std::snprintf(buf.data(), buf.size(), f.c_str(), value) != n) return false;
#pragma GCC diagnostic pop
    buf.resize(n);
    // Flags such as the apostrophe let the locale put its own separators into the text, so the
    // bytes are checked as UTF-8 and not simply widened.
    return appendUtf8(out, buf);
}

// On false, out may already hold the text made so far, so the caller has to discard it. Arguments
// are consumed from args as the walk goes on.
bool formatUnits(const std::u16string& fmt, va_list args, std::u16string& out) {
    std::size_t i = 0;
    while (i < fmt.size()) {
        char16_t c = fmt[i];
        // Ordinary text is copied unit by unit; a surrogate pair passes unchanged because neither
        // half can equal '%'.
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) return false;  // dangling '%'
        // Only two adjacent percent signs count as an escape. "%5%" goes on to the conversion
        // switch and is refused there.
        if (fmt[i] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        // Positional arguments ("%1$d") cannot be taken from a va_list safely.
        {
            // Looks ahead with its own index, so that in "%08d" the digits are still there for the
            // flag and width steps.
            std::size_t j = i;
            while (j < fmt.size() && isDigit(fmt[j])) ++j;
            if (j > i && j < fmt.size() && fmt[j] == u'$') return false;
        }
        Spec spec;
        // Flags may come in any order, and a repeated one is kept once. A leading '0' is taken
        // here, so "%08d" gives the flag '0' and the width 8.
        for (; i < fmt.size(); ++i) {
            char16_t f = fmt[i];
            if (f == u'-') {
                spec.leftAlign = true;
            } else if (f == u'+' || f == u' ' || f == u'#' || f == u'0' || f == u'\'') {
                if (spec.flags.find(static_cast<char>(f)) == std::string::npos) spec.flags += static_cast<char>(f);
            } else {
                break;
            }
        }
        if (i < fmt.size() && fmt[i] == u'*') {
            // The arguments are taken in the order width, precision, value, as in C. A width of -6
            // means 6 with left alignment; INT_MIN is refused because its negation does not fit in
            // int.
            int w = va_arg(args, int);
            if (w < 0) {
                if (w == INT_MIN) return false;
                spec.leftAlign = true;
                w = -w;
            }
            spec.width = w;
            ++i;
        } else if (i < fmt.size() && isDigit(fmt[i])) {
            if (!readNumber(fmt, i, spec.width)) return false;
        }
        if (i < fmt.size() && fmt[i] == u'.') {
            ++i;
            if (i < fmt.size() && fmt[i] == u'*') {
                int p = va_arg(args, int);
                // A negative precision from the arguments counts as none given, as in printf.
                spec.precision = p < 0 ? -1 : p;
                ++i;
            } else {
                // A dot without digits means precision 0, so "%.f" prints no decimals.
                spec.precision = 0;
                if (!readNumber(fmt, i, spec.precision)) return false;
            }
        }
        // An unrecognised character is not consumed here; it becomes the conversion and is judged
        // by the switch below.
        if (i < fmt.size()) {
            switch (fmt[i]) {
                case u'h':
                    ++i;
                    if (i < fmt.size() && fmt[i] == u'h') {
                        spec.length = Length::HH;
                        ++i;
                    } else {
                        spec.length = Length::H;
                    }
                    break;
                case u'l':
                    ++i;
                    if (i < fmt.size() && fmt[i] == u'l') {
                        spec.length = Length::LL;
                        ++i;
                    } else {
                        spec.length = Length::L;
                    }
                    break;
                case u'q':
                    spec.length = Length::LL;
                    ++i;
                    break;
                case u'j':
                    spec.length = Length::J;
                    ++i;
                    break;
                case u'z':
                    spec.length = Length::Z;
                    ++i;
                    break;
                case u't':
                    spec.length = Length::T;
                    ++i;
                    break;
                case u'L':
                    spec.length = Length::BigL;
                    ++i;
                    break;
                default:
                    break;
            }
        }
        // The format ended inside a specification, as in "%5" or "%l".
        if (i >= fmt.size()) return false;
        spec.conversion = fmt[i++];
        const Length len = spec.length;
        switch (spec.conversion) {
            case u'd':
            case u'i': {
                bool ok = false;
                switch (len) {
                    case Length::None:
                        ok = appendNumber(out, spec, "", va_arg(args, int));
                        break;
                    case Length::HH:
                        // A char or short reaches a variadic function as int, so int is what must
                        // be taken. snprintf narrows it again because of "hh": 300 prints as 44.
                        ok = appendNumber(out, spec, "hh", va_arg(args, int));
                        break;
                    case Length::H:
                        ok = appendNumber(out, spec, "h", va_arg(args, int));
                        break;
                    case Length::L:
                        ok = appendNumber(out, spec, "l", va_arg(args, long));
                        break;
                    case Length::LL:
                        ok = appendNumber(out, spec, "ll", va_arg(args, long long));
                        break;
                    case Length::J:
                        ok = appendNumber(out, spec, "j", va_arg(args, intmax_t));
                        break;
                    case Length::Z:
                        ok = appendNumber(out, spec, "z", va_arg(args, ssize_t));
                        break;
                    case Length::T:
                        ok = appendNumber(out, spec, "t", va_arg(args, ptrdiff_t));
                        break;
                    case Length::BigL:
                        return false;
                }
                if (!ok) return false;
                break;
            }
            case u'o':
            case u'u':
            case u'x':
            case u'X': {
                bool ok = false;
                switch (len) {
                    case Length::None:
                        ok = appendNumber(out, spec, "", va_arg(args, unsigned));
                        break;
                    case Length::HH:
                        ok = appendNumber(out, spec, "hh", va_arg(args, unsigned));
                        break;
                    case Length::H:
                        ok = appendNumber(out, spec, "h", va_arg(args, unsigned));
                        break;
                    case Length::L:
                        ok = appendNumber(out, spec, "l", va_arg(args, unsigned long));
                        break;
                    case Length::LL:
                        ok = appendNumber(out, spec, "ll", va_arg(args, unsigned long long));
                        break;
                    case Length::J:
                        ok = appendNumber(out, spec, "j", va_arg(args, uintmax_t));
                        break;
                    case Length::Z:
                        ok = appendNumber(out, spec, "z", va_arg(args, size_t));
                        break;
                    case Length::T:
                        ok = appendNumber(out, spec, "t", va_arg(args, ptrdiff_t));
                        break;
                    case Length::BigL:
                        return false;
                }
                if (!ok) return false;
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A': {
                // A float argument arrives as double, so one read serves both. Lengths other than
                // L are ignored, which makes %lf the same as %f.
                bool ok = len == Length::BigL ? appendNumber(out, spec, "L", va_arg(args, long double))
                                              : appendNumber(out, spec, "", va_arg(args, double));
                if (!ok) return false;
                break;
            }
            case u'p':
                if (!appendNumber(out, spec, "", va_arg(args, void*))) return false;
                break;
            case u'c': {
                std::u16string piece;
                if (len == Length::L) {
                    // The wide character is taken as a whole code point and may become two units;
                    // a surrogate value makes the call fail.
                    if (!appendCodePoint(piece, static_cast<std::uint32_t>(va_arg(args, wint_t)))) return false;
                } else {
                    char ch = static_cast<char>(va_arg(args, int));
                    // A single byte is valid UTF-8 only below 0x80, so a char outside ASCII makes
                    // the whole call fail.
                    if (!appendUtf8(piece, std::string_view(&ch, 1))) return false;
                }
                appendPadded(out, piece, spec);
                break;
            }
            case u'C': {
                // The unit is not checked, so two %C in a row can supply the halves of a surrogate
                // pair.
                char16_t unit = static_cast<char16_t>(va_arg(args, int));
                appendPadded(out, std::u16string_view(&unit, 1), spec);
                break;
            }
            case u's': {
                std::u16string piece;
                if (len == Length::L) {
                    const wchar_t* ws = va_arg(args, const wchar_t*);
                    if (ws == nullptr) {
                        piece = u"(null)";
                    } else {
                        // Each wchar_t is taken as one code point. The string is converted up to
                        // its terminating zero even when a precision is given, since the precision
                        // counts UTF-16 units and is applied afterwards.
                        for (; *ws != 0; ++ws) {
                            if (!appendCodePoint(piece, static_cast<std::uint32_t>(*ws))) return false;
                        }
                    }
                    appendPadded(out, unitPrefix(piece, spec.precision), spec);
                    break;
                }
                const char* s = va_arg(args, const char*);
                std::string_view bytes = s != nullptr ? std::string_view(s) : std::string_view("(null)");
                // Here the precision counts UTF-8 bytes, while the width counts UTF-16 units. A
                // two-byte character with precision 1 is left out entirely. The cut comes before
                // the conversion, so bytes behind it are not checked as UTF-8.
                if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < bytes.size())
                    bytes = bytes.substr(0, foundation::utf8::cutLength(bytes, spec.precision));
                if (!appendUtf8(piece, bytes)) return false;
                appendPadded(out, piece, spec);
                break;
            }
            case u'S': {
                const char16_t* s = va_arg(args, const char16_t*);
                std::u16string_view view = s != nullptr ? std::u16string_view(s) : std::u16string_view(u"(null)");
                appendPadded(out, unitPrefix(view, spec.precision), spec);
                break;
            }
            case u'@': {
                const WString* w = va_arg(args, const WString*);
                // The length comes from the string object and not from a terminator, so a zero
                // unit inside the text does not end it.
                std::u16string_view view = w != nullptr ? std::u16string_view(w->units()) : u"(null)";
                appendPadded(out, unitPrefix(view, spec.precision), spec);
                break;
            }
            default:  // %n and anything unknown
                // Without a known conversion the type of its argument is unknown too, so the
                // arguments after it could not be found either.
                return false;
        }
    }
    return true;
}

}  // namespace

bool formatWide(const foundation::WString& format, va_list args, foundation::WString& out) {
    try {
        std::u16string result;
        va_list copy;
        // Working on a copy leaves the caller's args where they were, so the same list can be
        // formatted again.
        va_copy(copy, args);
        bool ok = formatUnits(format.units(), copy, result);
        va_end(copy);
        if (!ok) return false;
        // The text was built apart from out, so out may be the format itself or a string printed
        // by %@.
        out.units() = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        // Reached when the text would grow beyond what a string can hold.
        return false;
    }
}

bool formatWide(const char* format, va_list args, foundation::WString& out) {
    // Has to come first, as the conversion below reads the text up to its terminating zero.
    if (format == nullptr) return false;
    try {
        // This conversion allocates outside the try block of the other overload, which is why this
        // one catches bad_alloc itself.
        auto f = foundation::WString::fromUtf8(format);
        if (!f) return false;
        return formatWide(*f, args, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tamsin
