// Fuzzes what the KwNP device search takes from devices: the input's first 6
// bytes are the sequence of the search's request and the address the reply
// came from, the rest is the datagram. It is read as a discovery reply on the
// interface 10.77.0.1/24 and, when its header holds, its payload as a device
// id whose fields the search keeps. What is taken must name the address it
// came from, inside the sub-network, and every field must be text of the id.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "kwnp/kwnp.h"

namespace kwnp = agent::kwnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint16_t sequence = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint32_t source = uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
    const uint8_t* datagram = data + 6;
    const size_t n = size - 6;
    constexpr uint32_t kAddress = 0x0A4D0001, kNetmask = 0xFFFFFF00;
    if (const auto info = kwnp::acceptDiscoveryReply(datagram, n, sequence, source, kAddress, kNetmask)) {
        if (info->ipv4 != source || (info->ipv4 & kNetmask) != (kAddress & kNetmask)) std::abort();
        if (kwnp::macText(info->mac).size() != 17) std::abort();
        if (kwnp::ipv4Text(info->ipv4).size() > 15) std::abort();
    }
    const auto header = kwnp::decodeHeader(datagram, n);
    const uint8_t* payload = header ? datagram + kwnp::kHeaderSize : datagram;
    const size_t length = header ? n - kwnp::kHeaderSize : n;
    if (const auto id = kwnp::decodeDeviceIdReply(payload, length)) {
        const kwnp::DeviceIdFields fields = kwnp::parseDeviceId(*id);
        for (const std::string* f : {&fields.product, &fields.manufacturer, &fields.soj}) {
            if (!f->empty() && id->find(*f) == std::string::npos) std::abort();
        }
        (void)kwnp::answersServiceAttribute(fields);
    }
    if (const auto value = kwnp::decodeNumberReply(payload, length)) (void)kwnp::noPushFromServiceAttribute(*value);
    return 0;
}
