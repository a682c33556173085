// Fuzzes what a KwNP device sends back: the datagram's header, then its
// payload as a notify reply, a device-id reply and a number reply. Nothing
// may read outside the datagram, and the notify reply's lengths stay within it.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "kwnp/kwnp.h"

namespace kwnp = agent::kwnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto header = kwnp::decodeHeader(data, size);
    // Also the bare payload, so that the payload decoders see every input.
    const uint8_t* payload = header ? data + kwnp::kHeaderSize : data;
    const size_t n = header ? size - kwnp::kHeaderSize : size;
    if (header && header->length != n) std::abort();
    if (const auto r = kwnp::decodeNotifyReply(payload, n)) {
        if (r->interruptData.size() > kwnp::kInterruptDataMax) std::abort();
        if (r->interruptData.size() + r->appInfo.size() + 12 > n) std::abort();
        if (kwnp::acknowledgedEventSize(*r) > kwnp::kAcknowledgeDataMax) std::abort();
    }
    if (const auto id = kwnp::decodeDeviceIdReply(payload, n); id && id->size() + 2 > n) std::abort();
    (void)kwnp::decodeNumberReply(payload, n);
    return 0;
}
