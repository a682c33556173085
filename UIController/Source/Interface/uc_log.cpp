/*
 * Writes the text of an unexpected exception to the debug log, converting both format and text to
 * WString objects first.
 */
#include "Header/uc_log.h"

#include <string>

#include "debug_log.h"
#include "foundation/wstring.h"

namespace fennick {

void LogUnexpected(std::string_view what) {
    const foundation::WString format = foundation::WString::fromUtf8Lossless("Fennick: unexpected exception: %@");
    const foundation::WString text = foundation::WString::fromUtf8Lossless(std::string(what));
    DebugLogMessageOut(&format, &text);
}

}  // namespace fennick
