/*
 * Exercises udp::Socket over the real network stack, using the loopback for traffic so that no
 * other host is needed. The cases cover how peer addresses are parsed, a request with its answer,
 * and a bind that the system refuses.
 */
#include "udp/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7f000001;

TEST(UdpTest, PeersAreNamedByTheirAddressText) {
    struct Case {
        const char* address;
        udp::Socket::Open open;
    };
    // Only numeric addresses pass: inet_pton resolves no host names, takes no port suffix and
    // rejects a part above 255. Nothing is sent, so the addresses need not be reachable.
    for (const Case& c : std::vector<Case>{{"127.0.0.1", udp::Socket::Open::Ok},
                                           {"::1", udp::Socket::Open::Ok},
                                           {"fe80::1", udp::Socket::Open::Ok},
                                           {"", udp::Socket::Open::BadAddress},
                                           {"printer.local", udp::Socket::Open::BadAddress},
                                           {"127.0.0.1:9", udp::Socket::Open::BadAddress},
                                           {"256.1.1.1", udp::Socket::Open::BadAddress}}) {
        udp::Socket s;
        EXPECT_EQ(udp::Socket::toPeer(c.address, 9, &s), c.open) << c.address;
        // A failed toPeer leaves s as it was, still without a descriptor.
        EXPECT_EQ(s.valid(), c.open == udp::Socket::Open::Ok) << c.address;
    }
}

// A request to a peer and its answer back to the sender's address and port,
// cut to the buffer; nothing waiting gives nothing within the step.
TEST(UdpTest, ADatagramGoesToItsPeerAndTheAnswerComesBack) {
    udp::Socket server;
    std::string why;
    // The server is bound first because the system picks its port, which the client needs as its
    // peer.
    ASSERT_TRUE(udp::Socket::broadcastFrom(kLoopback, &server, &why)) << why;
    ASSERT_NE(server.localPort(), 0);
    udp::Socket client;
    ASSERT_EQ(udp::Socket::toPeer("127.0.0.1", server.localPort(), &client), udp::Socket::Open::Ok);
    std::vector<std::uint8_t> buffer(64);
    EXPECT_FALSE(server.receive(buffer, 0ms).has_value());

    ASSERT_TRUE(client.send({1, 2, 3}));
    const auto request = server.receive(buffer, 2000ms);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->size, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 3), (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_EQ(request->fromIPv4, kLoopback);

    // The client was never bound explicitly; its send above gave it the local port used here.
    ASSERT_TRUE(server.sendTo(*request->fromIPv4, client.localPort(), std::vector<std::uint8_t>(100, 7), &why)) << why;
    std::vector<std::uint8_t> small(10);
    const auto answer = client.receive(small, 2000ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size, 10u) << "a datagram is cut to the buffer";
    EXPECT_EQ(small, std::vector<std::uint8_t>(10, 7));
}

TEST(UdpTest, AnAddressThatIsNotOursCannotBeBound) {
    udp::Socket s;
    std::string why;
    EXPECT_FALSE(udp::Socket::broadcastFrom(0xc0000201, &s, &why));  // 192.0.2.1, a documentation address
    EXPECT_FALSE(s.valid());
    EXPECT_FALSE(why.empty());
    // The failed bind left no descriptor, so sendTo fails before any system call.
    EXPECT_FALSE(s.sendTo(kLoopback, 9, {1}, &why));
}

}  // namespace
