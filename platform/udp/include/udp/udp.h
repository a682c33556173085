// UDP datagrams: a socket that talks to one peer named by its address text
// (IPv4 or IPv6), a broadcast socket on a local IPv4 address, and the IPv4
// interfaces a broadcast can leave by. IPv4 addresses are numbers in host
// order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace udp {

// An interface that is up, can broadcast, is not the loopback and carries
// Ethernet-like hardware addresses, with its IPv4 address.
struct Interface {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
};
std::vector<Interface> broadcastInterfaces();

struct Received {
    std::size_t size = 0;
    std::optional<std::uint32_t> fromIPv4;  // none when the sender is no IPv4 address
};

class Socket {
  public:
    enum class Open { Ok, BadAddress, Failed };

    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A socket whose send() goes to the peer (an IPv4 or IPv6 address as text)
    // and that takes datagrams from anyone.
    static Open toPeer(const std::string& address, std::uint16_t port, Socket* out);
    // A socket bound to the local IPv4 address that may send broadcasts;
    // false with the system's reason in *error.
    static bool broadcastFrom(std::uint32_t local, Socket* out, std::string* error);

    bool valid() const { return fd_ >= 0; }
    // The local port, once the socket is bound or has sent; 0 before.
    std::uint16_t localPort() const;
    // To the peer of toPeer().
    bool send(const std::vector<std::uint8_t>& data);
    // To an IPv4 address; false with the system's reason in *error.
    bool sendTo(std::uint32_t ipv4, std::uint16_t port, const std::vector<std::uint8_t>& data, std::string* error);
    // One datagram into buffer (cut to its size), when one comes within the
    // step. The step is real time and short: callers repeat it while their own
    // window on the process clock lasts.
    std::optional<Received> receive(std::vector<std::uint8_t>& buffer, std::chrono::milliseconds step);

  private:
    int fd_ = -1;
    std::vector<std::uint8_t> peer_;  // the peer's socket address
};

}  // namespace udp
