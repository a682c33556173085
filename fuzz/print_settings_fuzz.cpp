// The stored print settings' reader on arbitrary bytes: anything it accepts
// writes back and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "print/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto s = print::ParsePrintSettings(bytes)) {
        auto again = print::ParsePrintSettings(print::SerializePrintSettings(*s));
        if (!again || !(*again == *s)) std::abort();
    }
    return 0;
}
