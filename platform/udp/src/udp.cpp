/*
 * Wraps IPv4 and IPv6 datagram sockets and lists the IPv4 interfaces fit for broadcasts. A Socket
 * owns its descriptor, with -1 for none, and is made ready by toPeer, which stores the peer's
 * address for send, or by broadcastFrom, which binds a local address and leaves the target to
 * sendTo. Neither connects the socket, so receive takes datagrams from any sender. Addresses and
 * ports cross the interface in host order and are swapped just around the system calls.
 */
#include "udp/udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace udp {

namespace {

// Asks the kernel for the interface's hardware address type. Copying at most IFNAMSIZ - 1
// characters into the zeroed struct keeps the name terminated.
bool ethernetLike(int fd, const char* name) {
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(fd, SIOCGIFHWADDR, &r) == 0 && r.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

}  // namespace

// An interface with several IPv4 addresses gives one entry for each, since getifaddrs lists
// addresses rather than interfaces. On failure the list is empty.
std::vector<Interface> broadcastInterfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may report an interface without an address, so the pointers are tested before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
        if (fd < 0 || !ethernetLike(fd, i->ifa_name)) continue;
        Interface k;
        k.name = i->ifa_name;
        k.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        k.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back(k);
    }
    if (fd >= 0) ::close(fd);
    ::freeifaddrs(list);
    return out;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), peer_(std::move(other.peer_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        peer_ = std::move(other.peer_);
    }
    return *this;
}

Socket::Open Socket::toPeer(const std::string& address, std::uint16_t port, Socket* out) {
    sockaddr_storage to{};
    socklen_t toLength = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        toLength = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        toLength = sizeof *v6;
        family = AF_INET6;
    } else {
        return Open::BadAddress;
    }
    // Built in a local so that an early return leaves *out untouched and the destructor closes
    // whatever was opened.
    Socket s;
    s.fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) return Open::Failed;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&to);
    // Only the bytes of the real address type are kept, because send passes peer_.size() as the
    // address length: 16 for IPv4 and 28 for IPv6 on Linux.
    s.peer_.assign(bytes, bytes + toLength);
    *out = std::move(s);
    return Open::Ok;
}

bool Socket::broadcastFrom(std::uint32_t local, Socket* out, std::string* error) {
    Socket s;
    s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) {
        if (error != nullptr) *error = std::strerror(errno);
        return false;
    }
    // Without SO_BROADCAST Linux refuses a send to a broadcast address with EACCES.
    const int yes = 1;
    ::setsockopt(s.fd_, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
    // The port stays 0, so bind picks a free one, which localPort then reports.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(local);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (error != nullptr) *error = std::strerror(errno);
        return false;
    }
    *out = std::move(s);
    return true;
}

std::uint16_t Socket::localPort() const {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
    if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
    return 0;
}

// False on a socket from broadcastFrom, which has no stored peer. An empty datagram that is sent
// counts as success.
bool Socket::send(const std::vector<std::uint8_t>& data) {
    if (fd_ < 0 || peer_.empty()) return false;
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()),
                    static_cast<socklen_t>(peer_.size())) >= 0;
}

bool Socket::sendTo(std::uint32_t ipv4, std::uint16_t port, const std::vector<std::uint8_t>& data, std::string* error) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    if (fd_ >= 0 && ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        return true;
    }
    // The descriptor is tested first because errno says nothing about a sendto that was skipped.
    if (error != nullptr) *error = fd_ < 0 ? "no socket" : std::strerror(errno);
    return false;
}

std::optional<Received> Socket::receive(std::vector<std::uint8_t>& buffer, std::chrono::milliseconds step) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A step of 0 only looks, while a negative one would make poll wait without limit. A timeout
    // and an error both give none.
    if (::poll(&p, 1, static_cast<int>(step.count())) <= 0) return std::nullopt;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // An empty datagram also gives none, so a Received has a size of at least 1. The buffer is not
    // resized: bytes past size are left from before.
    if (n <= 0) return std::nullopt;
    Received r;
    r.size = static_cast<std::size_t>(n);
    if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        r.fromIPv4 = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
    }
    return r;
}

}  // namespace udp
