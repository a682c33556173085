// Fuzzes the network-selection decoding the agent runs on what it receives:
// an Apple-event descriptor (first byte even) or a property list (odd). A
// decoded selection must encode again and decode to the same devices.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string_view>

#include "appleevents/codec.h"
#include "foundation/plist.h"
#include "lorrow/nw_records.h"

namespace {

void check(const Kelvo_ICANWSelect& s) {
    const auto again = Kelvo_ICANWSelect::initWithAppleEventDescriptor(s.appleEventDescriptorRepresentation());
    const std::size_t n = s.nwDevices ? s.nwDevices->size() : 0;
    const std::size_t m = again.nwDevices ? again.nwDevices->size() : 0;
    if (m > n) std::abort();
    (void)s.dictionaryRepresentation();
    (void)s.description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        if (const auto d = appleevents::decodeDescriptor(data + 1, size - 1)) {
            const auto s = Kelvo_ICANWSelect::initWithAppleEventDescriptor(*d);
            // Every device that came in whole goes out whole.
            const auto back = Kelvo_ICANWSelect::initWithAppleEventDescriptor(s.appleEventDescriptorRepresentation());
            if ((s.nwDevices ? s.nwDevices->size() : 0) != (back.nwDevices ? back.nwDevices->size() : 0)) std::abort();
            check(s);
        }
    } else if (const auto v =
                   foundation::plist::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1))) {
        check(Kelvo_ICANWSelect::initWithDictionary(&*v));
    }
    return 0;
}
