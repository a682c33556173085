// Fuzzes the button-event record's decoder: descriptor bytes (the 'prdt'
// list as an application receives it) into a record. A complete record must
// encode to a list that decodes to the same record.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "appleevents/codec.h"
#include "lorrow/button_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto d = appleevents::decodeDescriptor(data, size);
    if (!d) return 0;
    const KELVAGENT_ButtonInfo info = KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(*d);
    if (!info.isComplete()) {
        if (!(info == KELVAGENT_ButtonInfo{})) std::abort();
        return 0;
    }
    const auto again = KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(info.appleEventDescriptorRepresentation());
    if (!(again == info)) std::abort();
    (void)info.dictionaryRepresentation();
    return 0;
}
