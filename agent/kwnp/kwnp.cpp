/*
 * Builds and reads KWNP datagrams and runs one request and reply exchange over UDP.
 * Transfer::exchange frames a payload with encodePacket, sends it and uses decodeHeader to pick
 * out the matching reply, whose payload the caller then hands to the decoder for that request.
 * Discovery replies take a separate path through acceptDiscoveryReply, which checks header and
 * payload together. The decoders keep no state and return null for input too short for their fixed
 * fields; only Transfer carries something from call to call, its sequence number.
 */
#include "kwnp/kwnp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "udp/udp.h"

namespace agent::kwnp {

namespace {

void putU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void putU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // The highest byte goes first: 0x01020304 is written as 01 02 03 04.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}
std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t getU32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift, because a plain promotion to int would
    // push a first byte of 0x80 or more into the sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::vector<std::uint8_t> encodePacket(Header h, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {'K', 'W', 'N', 'P', h.type, h.code};
    // The length always comes from the payload, so whatever the caller left in h.length is
    // overwritten. The fields written here add up to 16 bytes, in the order decodeHeader reads
    // them.
    h.length = static_cast<std::uint32_t>(payload.size());
    putU16(out, h.error);
    putU16(out, h.sequence);
    putU16(out, h.link);
    putU32(out, h.length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Header> decodeHeader(const std::uint8_t* d, std::size_t size) {
    if (d == nullptr || size < kHeaderSize || std::memcmp(d, "KWNP", 4) != 0) return std::nullopt;
    Header h;
    h.type = d[4];
    h.code = d[5];
    h.error = getU16(d + 6);
    h.sequence = getU16(d + 8);
    h.link = getU16(d + 10);
    h.length = getU32(d + 12);
    // One datagram must hold exactly one packet, so both a cut-off payload and trailing bytes are
    // refused. The sum is taken in 64 bits so that a length near 0xFFFFFFFF cannot wrap round and
    // match a small size.
    if (std::uint64_t(h.length) + kHeaderSize != size) return std::nullopt;
    return h;
}

std::vector<std::uint8_t> encodeNotifyPayload(const NotifyRequest& r, int eventSize) {
    std::vector<std::uint8_t> out;
    putU16(out, r.subCommand);
    putU16(out, 0);
    putU32(out, r.stamp);
    out.insert(out.end(), r.name.begin(), r.name.end());
    if (eventSize != 32) {
        // The older layout: 80 bytes, the acknowledge's bytes at its end.
        putU32(out, 4);
        // This layout sends eventHead for every subcommand, whereas the 32-byte one below fills it
        // in for an acknowledge only and sends zeros otherwise.
        out.insert(out.end(), r.eventHead.begin(), r.eventHead.end());
        return out;
    }
    putU32(out, 20);
    std::array<std::uint8_t, 20> ack{};
    if (r.subCommand == kEventAcknowledge) std::copy(r.eventHead.begin(), r.eventHead.end(), ack.begin());
    out.insert(out.end(), ack.begin(), ack.end());
    // The date-time field's length: 16 with the field in Polling, else 0 and no field.
    putU32(out, r.subCommand == kPolling ? 16 : 0);
    if (r.subCommand == kPolling) {
        std::array<std::uint8_t, 16> when{};
        // At most 15 characters are copied into the zeroed 16 bytes, so the field keeps a zero at
        // its end even when the text is longer.
        std::memcpy(when.data(), r.dateTime.data(), std::min<std::size_t>(r.dateTime.size(), 15));
        out.insert(out.end(), when.begin(), when.end());
    }
    return out;
}

std::optional<NotifyReply> decodeNotifyReply(const std::uint8_t* p, std::size_t size) {
    if (p == nullptr || size < 12) return std::nullopt;
    NotifyReply r;
    r.status = getU16(p + 2);
    r.stamp = getU32(p + 4);
    r.declaredLength = getU32(p + 8);
    std::size_t at = 12;
    // Never past the datagram, never over the interrupt-data area.
    const std::size_t n = std::min<std::size_t>({r.declaredLength, size - at, kInterruptDataMax});
    r.interruptData.assign(p + at, p + at + n);
    // A declared length beyond the datagram still yields a reply with the bytes that did arrive.
    // Returning here also keeps the offset below from passing the end, which would make size - at
    // wrap.
    if (r.declaredLength > size - at) return r;  // the rest does not hold the application info
    // The step uses the declared length, not the capped n, because the application info follows
    // all the interrupt data sent. With 40 bytes and a declared length of 10, its length field is
    // at 22 and up to 14 bytes follow at 26.
    at += r.declaredLength;
    if (size - at < 4) return r;
    const std::uint32_t infoLength = getU32(p + at);
    at += 4;
    const std::size_t m = std::min<std::size_t>(infoLength, size - at);
    r.appInfo.assign(p + at, p + at + m);
    return r;
}

std::uint32_t acknowledgedEventSize(const NotifyReply& reply) {
    // This counts what the scanner declared, not what interruptData holds.
    return std::min<std::uint32_t>(reply.declaredLength, kAcknowledgeDataMax);
}

std::optional<std::string> decodeDeviceIdReply(const std::uint8_t* p, std::size_t size) {
    if (p == nullptr || size < 2) return std::nullopt;
    const std::size_t length = getU16(p);
    // The length counts its own two bytes, so 00 05 followed by "abc" gives "abc" and a length of
    // 2 gives an empty text. Bytes after the declared length are ignored.
    if (length < 2 || length > size) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p) + 2, length - 2);
}

std::optional<std::uint32_t> decodeNumberReply(const std::uint8_t* p, std::size_t size) {
    if (p == nullptr || size < 4) return std::nullopt;
    return getU32(p);
}

std::optional<NetworkInfo> decodeNetworkInfoReply(const std::uint8_t* p, std::size_t size) {
    if (p == nullptr || size < 16) return std::nullopt;
    if (getU16(p) != 1 || getU16(p + 2) != 0x0800 || p[4] != 6 || p[5] != 4) return std::nullopt;
    NetworkInfo info;
    std::copy(p + 6, p + 12, info.mac.begin());
    info.ipv4 = getU32(p + 12);
    return info;
}

std::optional<NetworkInfo> acceptDiscoveryReply(const std::uint8_t* d, std::size_t size, std::uint16_t sequence,
                                                std::uint32_t source, std::uint32_t address, std::uint32_t netmask) {
    const auto h = decodeHeader(d, size);
    if (!h || h->type != kReply || h->code != kNetworkInfo || h->sequence != sequence || h->link != 0 ||
        h->error != 0) {
        return std::nullopt;
    }
    // decodeHeader has already shown that size is at least kHeaderSize, so this subtraction cannot
    // wrap.
    auto info = decodeNetworkInfoReply(d + kHeaderSize, size - kHeaderSize);
    // The address inside the reply must be the one it was sent from and lie in the subnet of
    // `address`. With a netmask of 0xFFFFFF00 only the last byte may differ.
    if (!info || info->ipv4 != source || (info->ipv4 & netmask) != (address & netmask)) return std::nullopt;
    return info;
}

std::string macText(const std::array<std::uint8_t, 6>& mac) {
    // Six pairs of digits, five dots and the closing zero take exactly 18 bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02x.%02x.%02x.%02x.%02x.%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string ipv4Text(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

DeviceIdFields parseDeviceId(const std::string& id) {
    // The first value of each key; keys are compared without blanks around them.
    std::string mdl, model, mfg, manufacturer, soj;
    for (std::size_t at = 0; at < id.size();) {
        std::size_t end = id.find(';', at);
        if (end == std::string::npos) end = id.size();
        const std::string item = id.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string key = item.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        // For a key of blanks only, the line above has emptied it; npos + 1 is then 0, and erasing
        // from 0 is valid on an empty string.
        key.erase(key.find_last_not_of(' ') + 1);
        std::string* slot = key == "MDL"            ? &mdl
                            : key == "MODEL"        ? &model
                            : key == "MFG"          ? &mfg
                            : key == "MANUFACTURER" ? &manufacturer
                            : key == "SOJ"          ? &soj
                                                    : nullptr;
        // An empty value leaves the slot open, so "MDL:;MDL:K1;" gives "K1". Blanks around the
        // value are kept, unlike those around the key.
        if (slot != nullptr && slot->empty()) *slot = item.substr(colon + 1);
    }
    // MDL wins over MODEL, and MFG over MANUFACTURER, wherever they stand in the id.
    return {!mdl.empty() ? mdl : model, !mfg.empty() ? mfg : manufacturer, soj};
}

bool answersServiceAttribute(const DeviceIdFields& fields) { return fields.soj.find("KWNPe") != std::string::npos; }

// The test is on the top bit: 0 gives true and 0x80000000 gives false.
bool noPushFromServiceAttribute(std::uint32_t value) { return static_cast<std::int32_t>(value) >= 0; }

Transfer::Transfer(std::string address, std::uint16_t port, std::function<bool()> stop)
    : address_(std::move(address)), port_(port), stop_(std::move(stop)) {}

// Returns kOk, a local failure code or the scanner's own nonzero error field. `reply` may be null
// and is written only on success. A stop ends the wait early and gives kNoReply, just as silence
// does.
int Transfer::exchange(std::uint8_t code, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>* reply,
                       dispatch::Duration window) {
    udp::Socket socket;
    switch (udp::Socket::toPeer(address_, port_, &socket)) {
        case udp::Socket::Open::Ok:
            break;
        case udp::Socket::Open::BadAddress:
            return kBadAddress;
        case udp::Socket::Open::Failed:
            return kSocketFailed;
    }
    Header h;
    h.type = kRequest;
    h.code = code;
    // The number is taken once per exchange, not per try, so a late answer to the first send still
    // counts during a later try, while one left from an earlier exchange does not match.
    h.sequence = ++sequence_;
    const auto packet = encodePacket(h, payload);
    // A notify request is sent once; other codes get up to three tries, each with its own full
    // window, so silence can last three windows.
    const int tries = code == kNotify ? 1 : 3;
    std::vector<std::uint8_t> buf(kMaxDatagram);
    int result = kNoReply;
    for (int attempt = 0; attempt < tries && result == kNoReply && !(stop_ && stop_()); ++attempt) {
        // The try's window is taken before its send, so that no reply can
        // come before the window it belongs to.
        const auto deadline = dispatch::now() + window;
        // A failed send uses up its try without waiting for the window.
        if (!socket.send(packet)) continue;
        while (result == kNoReply && dispatch::now() < deadline) {
            if (stop_ && stop_()) break;
            // Short steps, so that the window follows the process clock.
            const auto received = socket.receive(buf, std::chrono::milliseconds(10));
            if (!received) continue;
            const std::size_t n = received->size;
            const auto got = decodeHeader(buf.data(), n);
            if (!got) continue;
            // A reply to another request, or no reply at all, is ignored;
            // only then does the error field count.
            if (got->type != kReply || got->code != code || got->sequence != h.sequence || got->link != h.link) {
                continue;
            }
            if (got->error != 0) {
                // An error from the scanner is a final answer: it ends the tries as well as this
                // wait.
                result = got->error;
                break;
            }
            if (reply != nullptr)
                reply->assign(buf.begin() + kHeaderSize, buf.begin() + static_cast<std::ptrdiff_t>(n));
            result = kOk;
        }
    }
    return result;
}

}  // namespace agent::kwnp
