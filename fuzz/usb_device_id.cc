// Fuzzes the splitter of a USB scanner's device-id reply: the length field
// and the "UID:" item. Nothing may read outside the reply.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "agent/device_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = agent::deviceIdText(data, size);
    if (!text) return 0;
    if (text->size() + 2 > size) std::abort();
    if (const auto uid = agent::deviceIdUID(*text); uid && uid->size() + 4 > text->size()) std::abort();
    return 0;
}
