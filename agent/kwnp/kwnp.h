// KwNP, the maker's datagram protocol on UDP port 8612: the 16-byte header,
// the notify payload and reply, the discovery, device-id and number replies,
// and one request-reply transfer. The device search and the notify poller
// stand on it (kwnp_search.h, kwnp_polling.h); nothing in the agent selects
// this transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"

namespace agent::kwnp {

inline constexpr std::uint16_t kDefaultPort = 8612;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxDatagram = 65507;
inline constexpr std::size_t kInterruptDataMax = 128;
inline constexpr std::size_t kAcknowledgeDataMax = 36;

enum Type : std::uint8_t { kRequest = 0x02, kReply = 0x82 };
enum Code : std::uint8_t {
    kNetworkInfo = 0x01,
    kDeviceId = 0x30,
    kNotify = 0x32,
    kVersionInfo = 0x50,
    kServiceAttribute = 0x52,
};
enum SubCommand : std::uint16_t {
    kInquire = 0,
    kRegister = 1,
    kPolling = 2,
    kUpdate = 3,
    kCancel = 4,
    kEventAcknowledge = 5,
};

struct Header {
    std::uint8_t type = kRequest;
    std::uint8_t code = 0;
    std::uint16_t error = 0;
    std::uint16_t sequence = 0;
    std::uint16_t link = 0;
    std::uint32_t length = 0;  // of the payload
    bool operator==(const Header&) const = default;
};

// Header and payload, big-endian on the wire.
std::vector<std::uint8_t> encodePacket(Header header, const std::vector<std::uint8_t>& payload);
// Null unless the datagram has at least 16 bytes, starts with "KWNP" and its
// payload length plus 16 equals its size.
std::optional<Header> decodeHeader(const std::uint8_t* datagram, std::size_t size);

struct NotifyRequest {
    std::uint16_t subCommand = kInquire;
    std::uint32_t stamp = 0;
    std::array<std::uint8_t, 64> name{};      // registration name, UTF-16 big-endian
    std::array<std::uint8_t, 4> eventHead{};  // acknowledge: the event's first 4 bytes
    std::string dateTime;                     // Polling: "yyyyMMddHHmmss"
};
// The notify payload: 100 bytes (Polling 116) for an event size of 32, the
// older 80-byte layout for any other.
std::vector<std::uint8_t> encodeNotifyPayload(const NotifyRequest& request, int eventSize = 32);

struct NotifyReply {
    std::uint16_t status = 0;
    std::uint32_t stamp = 0;
    std::uint32_t declaredLength = 0;         // N as sent
    std::vector<std::uint8_t> interruptData;  // at most 128 bytes and what the datagram holds
    std::vector<std::uint8_t> appInfo;        // what the datagram holds of it
};
// Null for a payload too short for the fixed fields.
std::optional<NotifyReply> decodeNotifyReply(const std::uint8_t* payload, std::size_t size);
// The event size an acknowledge's reply gives: its N, at most 36.
std::uint32_t acknowledgedEventSize(const NotifyReply& reply);

// The 0x30 reply: a u16 length counting itself, then the text; null when the
// length is under 2 or runs past the payload.
std::optional<std::string> decodeDeviceIdReply(const std::uint8_t* payload, std::size_t size);
// The u32 at the start of a 0x50 or 0x52 reply.
std::optional<std::uint32_t> decodeNumberReply(const std::uint8_t* payload, std::size_t size);

// The 0x01 reply: hardware type 1 (Ethernet), protocol 0x0800 (IPv4),
// address lengths 6 and 4, then the MAC and the IPv4 address.
struct NetworkInfo {
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t ipv4 = 0;  // host order
    bool operator==(const NetworkInfo&) const = default;
};
// Null unless the payload holds those fields with those values.
std::optional<NetworkInfo> decodeNetworkInfoReply(const std::uint8_t* payload, std::size_t size);
// A discovery reply counts when it answers `sequence` (reply type, code
// 0x01, link 0, no error) and its network information names `source`, the
// address it came from (host order), inside the sub-network of the
// interface's `address` and `netmask`. Null otherwise.
std::optional<NetworkInfo> acceptDiscoveryReply(const std::uint8_t* datagram, std::size_t size, std::uint16_t sequence,
                                                std::uint32_t source, std::uint32_t address, std::uint32_t netmask);
// "%02x.%02x.%02x.%02x.%02x.%02x" and "%d.%d.%d.%d".
std::string macText(const std::array<std::uint8_t, 6>& mac);
std::string ipv4Text(std::uint32_t address);

// What the search takes of a device id ("KEY:value;" items): the model from
// "MDL" (else "MODEL"), the maker from "MFG" (else "MANUFACTURER") and the
// "SOJ" value; missing ones are empty.
struct DeviceIdFields {
    std::string product;
    std::string manufacturer;
    std::string soj;
    bool operator==(const DeviceIdFields&) const = default;
};
DeviceIdFields parseDeviceId(const std::string& deviceId);
// Whether the "SOJ" value says the device answers the service attribute.
bool answersServiceAttribute(const DeviceIdFields& fields);
// A service attribute read (a value of 0 or more) marks a device that has no
// network push scan.
bool noPushFromServiceAttribute(std::uint32_t value);

// One request and its matching reply over UDP to an IPv4 or IPv6 address.
// Each try's reply window ends early, with no reply, once `stop` (when set)
// answers true.
class Transfer {
  public:
    // Results beside a nonzero error field of the reply.
    enum : int { kOk = 0, kNoReply = -1, kBadAddress = -2, kSocketFailed = -3 };

    explicit Transfer(std::string address, std::uint16_t port = kDefaultPort, std::function<bool()> stop = {});
    // Sends the request (a notify once, every other request up to 3 times)
    // and waits for the reply about `window` of the process clock per try.
    // A reply counts when its header checks out, its type is the reply type,
    // its code, sequence and link match; such a reply with a nonzero error
    // field ends the transfer with that code. Anything else is ignored.
    int exchange(std::uint8_t code, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>* reply,
                 dispatch::Duration window = std::chrono::seconds(3));

  private:
    std::string address_;
    std::uint16_t port_;
    std::function<bool()> stop_;
    std::uint16_t sequence_ = 0;
};

}  // namespace agent::kwnp

namespace agent {
using KELVAGENT_KwNP_Transfer = kwnp::Transfer;

}  // namespace agent
