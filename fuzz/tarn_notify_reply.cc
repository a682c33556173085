// Fuzzes the notify reply a network scanner sends the agent's poller and the
// device layer: the 272-byte record, whose two lengths must come out clamped,
// and the event bytes the poller copies from it.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lorrow/tarn_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto r = decodeTarnNotifyResponse(data, size);
    if (!r) {
        if (size == kTarnNotifyResponseSize) std::abort();
        return 0;
    }
    if (r->interruptLength > kTarnNotifyDataMax || r->appInfoLength > kTarnNotifyDataMax) std::abort();
    uint8_t event[36] = {};
    std::memcpy(event, r->interruptData, std::min<size_t>(r->interruptLength, sizeof event));
    return 0;
}
