// Narrow (UTF-8 buffer) and wide (WString) string helpers.
#include <cstdio>
#include <cstring>
#include <limits>

#include "com_internal.h"
#include "wide_format.h"
#include "ysqcml_func.h"

using foundation::WString;

namespace tamsin {

// Each vsnprintf pass runs on its own copy of args, because a pass uses up the list it is given;
// args itself stays unread for the caller. The first pass only measures, the second fills a buffer
// of exactly that length. out is replaced only on success, so a failure leaves its earlier text in
// place.
unsigned int formatNarrow(std::string& out, std::size_t maxBytes, const char* format, va_list args) {
    va_list probe;
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed < 0) return CMERR_PLATFORM_CALL;
    // The extra byte takes the terminator vsnprintf writes: "abc" measures 3 and needs 4. The
    // resize below drops it again.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    va_list again;
    va_copy(again, args);
    const int written = std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // The lengths differ when text behind an argument changed between the two passes; such a
    // result is refused, not used half filled.
    if (written != needed) return CMERR_PLATFORM_CALL;
    text.resize(foundation::utf8::cutLength(std::string_view(text.data(), static_cast<std::size_t>(needed)), maxBytes));
    out = std::move(text);
    return CM_OK;
}

// size must be at least 1, since size - 1 would wrap at 0; the callers here check or ensure that.
// With size 4 and the four bytes of "abé", three would fit but would split the é, so n is 2 and
// dest becomes "ab". memmove allows text to overlap dest.
void copyBounded(char* dest, std::size_t size, std::string_view text) {
    const std::size_t n = foundation::utf8::cutLength(text, size - 1);
    std::memmove(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace tamsin

namespace {

using tamsin::guarded;

// The first `limit` bytes of a C string at most (plus one more when there is
// one, so that a cut can see whether the character at the limit continues).
std::string_view headOf(const char* text, std::size_t limit) {
    // Adding 1 to the largest size_t would wrap to 0 and give an empty view, hence the special
    // case. For limit 3 and "abé" the view has 4 bytes, which shows the later cut that byte 3 is
    // only half a character.
    const std::size_t probe = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    return std::string_view(text, ::strnlen(text, probe));
}

// strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 for callers that
// compare with exact values.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Clamps instead of truncating: a plain cast would turn a length of 2^32 into 0.
unsigned int toU32(std::size_t n) {
    return n > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                        : static_cast<unsigned int>(n);
}

// Per-thread state of ComStrTok.
thread_local char* t_tokenState = nullptr;

}  // namespace

// ---- Narrow strings ----------------------------------------------------------

unsigned int ComVsprintf(char* buffer, unsigned int size, const char* format, va_list args) {
    if (buffer == nullptr || format == nullptr || size == 0) return CMERR_BAD_ARGUMENT;
    // The first attempt must use a copy, since args is needed again when the text turns out too
    // long.
    va_list direct;
    va_copy(direct, args);
    const int n = std::vsnprintf(buffer, size, format, direct);
    va_end(direct);
    if (n < 0) {
        buffer[0] = '\0';
        return CMERR_PLATFORM_CALL;
    }
    // n leaves out the terminator, so n equal to size is already too long: a buffer of 8 takes n =
    // 7 as it stands, while n = 8 goes on to the cut. n is not negative here, so the cast keeps
    // its value.
    if (static_cast<unsigned int>(n) < size) return CM_OK;
    // Cut: format the whole text again and keep whole characters only.
    return guarded([&]() -> unsigned int {
        std::string text;
        // The limit of size - 1 leaves room for the terminator, so copyBounded below has nothing
        // more to cut.
        const unsigned int rc = tamsin::formatNarrow(text, size - 1, format, args);
        if (rc != CM_OK) {
            buffer[0] = '\0';
            return rc;
        }
        tamsin::copyBounded(buffer, size, text);
        return CM_OK;
    });
}

unsigned int ComSprintf(char* buffer, unsigned int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const unsigned int rc = ComVsprintf(buffer, size, format, args);
    va_end(args);
    return rc;
}

// A source that is too long is cut, and the result is still CM_OK; the caller gets no sign of the
// loss. With size 1 the result is the empty string.
unsigned int ComStrcpy(char* dest, unsigned int size, const char* source) {
    if (dest == nullptr || source == nullptr || size == 0) return CMERR_BAD_ARGUMENT;
    tamsin::copyBounded(dest, size, headOf(source, size - 1));
    return CM_OK;
}

unsigned int ComStrncpy(char* dest, unsigned int size, const char* source, unsigned int count) {
    if (dest == nullptr || source == nullptr) return CMERR_BAD_ARGUMENT;
    // Unlike ComStrcpy, a buffer too small for count bytes and a terminator is refused and left
    // untouched: count 4 needs size 5. The sum is made in 64 bits because a count of 0xFFFFFFFF
    // would otherwise wrap to 0 and pass.
    if (static_cast<unsigned long long>(count) + 1 > size) return CMERR_BAD_ARGUMENT;
    // The bound handed on is count + 1, not size, so at most count bytes are copied however large
    // the buffer is.
    tamsin::copyBounded(dest, static_cast<std::size_t>(count) + 1, headOf(source, count));
    return CM_OK;
}

// size is that of the whole buffer, not of the space left. With size 8 and "hello" in dest, used
// is 5 and room is 3: at most two bytes are added, then the terminator. A longer source is cut and
// still gives CM_OK.
unsigned int ComStrcat(char* dest, unsigned int size, const char* source) {
    if (dest == nullptr || source == nullptr || size == 0) return CMERR_BAD_ARGUMENT;
    const std::size_t used = ::strnlen(dest, size);
    if (used == size) return CMERR_BAD_ARGUMENT;  // not terminated within its size
    const std::size_t room = size - used;
    tamsin::copyBounded(dest + used, room, headOf(source, room - 1));
    return CM_OK;
}

// The result is cleared before the texts are checked, so a null text leaves 0, the same as equal
// texts; only the return code tells them apart.
unsigned int ComStrcmp(const char* left, const char* right, int* result) {
    if (result == nullptr) return CMERR_BAD_ARGUMENT;
    *result = 0;
    if (left == nullptr || right == nullptr) return CMERR_BAD_ARGUMENT;
    *result = sign(std::strcmp(left, right));
    return CM_OK;
}

// A length equal to maximum means that no terminator was found in that many bytes. Nothing beyond
// them is read, so text need not be terminated.
unsigned int ComStrlen(const char* text, unsigned int maximum, unsigned int* length) {
    if (text == nullptr || length == nullptr) return CMERR_BAD_ARGUMENT;
    *length = static_cast<unsigned int>(::strnlen(text, maximum));
    return CM_OK;
}

unsigned int ComStrTok(char* text, const char* delimiters, char** /*context*/, char** token) {
    // The context argument is ignored; the position is kept in t_tokenState, so one thread can
    // split only one text at a time. A non-null text starts a new scan and null goes on with the
    // last. strtok_r writes terminators into the text, and the end shows as a null token with
    // CM_OK.
    if (delimiters == nullptr || token == nullptr) return CMERR_BAD_ARGUMENT;
    *token = ::strtok_r(text, delimiters, &t_tokenState);
    return CM_OK;
}

unsigned int ComMemcpy(void* dest, unsigned int size, const void* source, unsigned int count) {
    // This comes before the pointer checks so that an empty copy succeeds even with null pointers.
    if (count == 0) return CM_OK;
    if (dest == nullptr || source == nullptr || count > size) return CMERR_BAD_ARGUMENT;
    std::memmove(dest, source, count);
    return CM_OK;
}

// ---- Wide strings --------------------------------------------------------------

unsigned int ComWSprintf(WString* dest, unsigned int /*size*/, const WString* format, ...) {
    if (dest == nullptr || format == nullptr) return CMERR_BAD_ARGUMENT;
    va_list args;
    va_start(args, format);
    const bool ok = tamsin::formatWide(*format, args, *dest);
    va_end(args);
    // Any failure of formatWide is reported as CMERR_NO_MEMORY, whatever its cause.
    return ok ? CM_OK : CMERR_NO_MEMORY;
}

unsigned int ComWStrcpy(WString* dest, unsigned int /*size*/, const WString* source) {
    if (dest == nullptr || source == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        dest->assign(*source);
        return CM_OK;
    });
}

unsigned int ComWStrncpy(WString* dest, unsigned int /*size*/, const WString* source, unsigned int count) {
    if (dest == nullptr || source == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        *dest = source->prefix(count);
        return CM_OK;
    });
}

unsigned int ComWStrcat(WString* dest, unsigned int /*size*/, const WString* source) {
    if (dest == nullptr || source == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        dest->append(*source);
        return CM_OK;
    });
}

unsigned int ComWStrlen(const WString* text, unsigned int /*ignored*/, unsigned int* length) {
    if (text == nullptr || length == nullptr) return CMERR_BAD_ARGUMENT;
    *length = toU32(text->length());
    return CM_OK;
}

unsigned int ComWStrcmp(const WString* left, const WString* right, int* result) {
    if (result == nullptr) return CMERR_BAD_ARGUMENT;
    *result = 0;
    if (left == nullptr || right == nullptr) return CMERR_BAD_ARGUMENT;
    *result = left->compare(*right);
    return CM_OK;
}

// The output is inverted: 0 means found and 1 means not found. It is also 0 after a bad argument,
// so the return code must be read first.
unsigned int ComWStrStr(const WString* text, const WString* sub, int mode, int* notFound) {
    if (notFound == nullptr) return CMERR_BAD_ARGUMENT;
    *notFound = 0;
    if (text == nullptr || sub == nullptr || (mode != 0 && mode != 1)) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        *notFound = text->find(*sub, mode == 1) == WString::npos ? 1 : 0;
        return CM_OK;
    });
}

// Inverted like ComWStrStr: 0 is a match and 1 is none, and a bad argument leaves 0 as well.
unsigned int ComWStrMacth(const WString* text, const WString* pattern, int* noMatch) {
    if (noMatch == nullptr) return CMERR_BAD_ARGUMENT;
    *noMatch = 0;
    if (text == nullptr || pattern == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        *noMatch = text->matchesLike(*pattern) ? 0 : 1;
        return CM_OK;
    });
}

unsigned int ComWAddSlash(WString* text, unsigned int /*size*/) {
    if (text == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        // The test makes repeated calls harmless: "a" becomes "a/" and then stays so. An empty
        // text becomes "/".
        if (!text->endsWith(u"/")) text->append(std::u16string_view(u"/"));
        return CM_OK;
    });
}

unsigned int ComWcharToMchar(char* dest, unsigned int size, const WString* source) {
    if (dest == nullptr || source == nullptr || size == 0) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        // A temporary from toUtf8 lives until the end of this statement, so the view that
        // copyBounded reads stays valid during the copy. Text too long for dest is cut without an
        // error.
        tamsin::copyBounded(dest, size, source->toUtf8());
        return CM_OK;
    });
}

unsigned int ComMcharToWchar(WString* dest, unsigned int /*ignored*/, const char* source) {
    if (dest == nullptr || source == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        auto text = WString::fromUtf8(source);
        // dest is assigned only after the conversion succeeded, so it keeps its old text on this
        // path.
        if (!text) return CMERR_NO_MEMORY;
        *dest = std::move(*text);
        return CM_OK;
    });
}
