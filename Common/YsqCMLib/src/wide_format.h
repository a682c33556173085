// Formatting of wide (UTF-16) text: printf rules plus %@ for a
// `const foundation::WString*`. Used by ComWSprintf, CMSTR_CLASS::ComWSprintf
// and the debug log.
#pragma once

#include <cstdarg>

#include "foundation/wstring.h"

namespace tamsin {

// Formats `format` with the values in args into out (replaced only on success).
// Supported: flags "-+ #0'", width and precision (also '*'), the length
// modifiers hh h l ll q j z t L, the conversions d i o u x X c s p e E f F g G
// a A and %%, %@ (a const WString*; null prints "(null)"), %C (a UTF-16 unit)
// and %S (a zero-terminated char16_t string). %s takes UTF-8 text; precisions
// and widths of %s, %@ and %S never split a character. Refused (false): %n,
// positional arguments, unknown conversions, a dangling '%', and %s text that
// is not valid UTF-8.
bool formatWide(const foundation::WString& format, va_list args, foundation::WString& out);

// The same for a narrow (UTF-8) format; false when format is not valid UTF-8.
bool formatWide(const char* format, va_list args, foundation::WString& out);

}  // namespace tamsin
