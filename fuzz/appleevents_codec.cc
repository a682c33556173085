// Fuzzes the Apple-event decoder on arbitrary bytes, as an event and as a bare
// descriptor. Whatever it accepts must encode again to the very same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "appleevents/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ae = appleevents;
    if (const auto e = ae::decodeEvent(data, size)) {
        const auto again = ae::encodeEvent(*e);
        if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
    }
    if (const auto d = ae::decodeDescriptor(data, size)) {
        const auto again = ae::encodeDescriptor(*d);
        if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
    }
    return 0;
}
