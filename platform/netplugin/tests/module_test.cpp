#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "netplugin/plugin.h"
#include "netplugin/vsxmpu2_abi.h"
#include "simnetscanner/sim_net_scanner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Module {
    std::shared_ptr<netplugin::PlugIn> plugin;
    void* instance = nullptr;
    const VSXMPU2Interface* t = nullptr;

    Module() {
        foundation::Error error;
        plugin = netplugin::PlugIn::create(netplugin::defaultPluginPath(), &error);
        EXPECT_TRUE(plugin) << error.message;
        if (!plugin) return;
        instance = plugin->createInstance(*netplugin::parseUUID(VSXMPU2_FACTORY_UUID),
                                          *netplugin::parseUUID(VSXMPU2_TYPE_UUID));
        if (instance != nullptr) t = static_cast<VSXMPU2Instance*>(instance)->vtbl;
    }
    ~Module() {
        if (t != nullptr) t->Release(instance);
    }
};

VSXMPU2Handle openPort(const VSXMPU2Interface* t, const char* address, const char* url) {
    const VSXMPU2Handle h = t->Open();
    EXPECT_NE(h, 0);
    EXPECT_EQ(t->SetIF(h, 1), 0);
    EXPECT_EQ(t->SetIP(h, address), 0);
    EXPECT_EQ(t->SetUrl(h, url), 0);
    return h;
}

// Reads until a whole reply came or the read answered something other than
// "not ready" `limit` times in a row.
int readReply(const VSXMPU2Interface* t, VSXMPU2Handle h, Bytes* out, std::uint32_t chunk = 4096) {
    out->clear();
    for (int tries = 0; tries < 500;) {
        Bytes buf(chunk);
        std::uint32_t len = chunk;
        std::int32_t more = 0;
        const int rc = t->Read(h, buf.data(), &len, &more);
        if (rc == VSXMPU2_NOT_READY) {
            ++tries;
            continue;
        }
        if (rc != 0) return rc;
        out->insert(out->end(), buf.begin(), buf.begin() + len);
        if (more == 0) return 0;
    }
    return VSXMPU2_NOT_READY;
}

// A loopback port that takes one connection into its queue and no more, and
// never accepts or reads: a further connect hears nothing back, and what is
// sent on the first soon fills its small buffers.
struct StalledPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    StalledPort() {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 0) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~StalledPort() { ::close(fd); }
};

}  // namespace

TEST(Vsxmpu2Module, InstancesOnlyForItsFactoryTypeAndInterface) {
    Module m;
    ASSERT_NE(m.t, nullptr);
    const auto factory = *netplugin::parseUUID(VSXMPU2_FACTORY_UUID);
    const auto type = *netplugin::parseUUID(VSXMPU2_TYPE_UUID);
    const auto iface = *netplugin::parseUUID(VSXMPU2_INTERFACE_UUID);
    EXPECT_EQ(m.plugin->createInstance(type, factory), nullptr);
    EXPECT_EQ(m.plugin->createInstance(factory, iface), nullptr);
    void* out = &m;
    EXPECT_NE(m.t->QueryInterface(m.instance, factory.data(), &out), 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(m.t->QueryInterface(m.instance, iface.data(), &out), 0);
    EXPECT_EQ(out, m.instance);
    m.t->Release(out);
}

TEST(Vsxmpu2Module, CommandExchangeOverIPv4AndIPv6WithChunkedReads) {
    simnet::Scenario sc;
    sc.buttonType = 130;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    Module m;
    ASSERT_NE(m.t, nullptr);
    const Bytes status = {0xF3, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    for (const char* address : {"127.0.0.1", "::1", "::1%1"}) {
        SCOPED_TRACE(address);
        const VSXMPU2Handle h = openPort(m.t, address, VSXMPU2_URL_COMMAND);
        ASSERT_EQ(m.t->Write(h, status.data(), static_cast<std::uint32_t>(status.size()), 0), 0);
        Bytes reply;
        ASSERT_EQ(readReply(m.t, h, &reply, 5), 0);  // 32 bytes in pieces of 5 with the more flag
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[0], 0x06);
        EXPECT_EQ(reply[17], 130);
        EXPECT_EQ(m.t->Close(h), 0);
    }
    const auto log = scanner->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].bytes, status);
}

TEST(Vsxmpu2Module, ErrorCodesOfTheWireTable) {
    simnet::Scenario sc;
    sc.listenNotify = false;
    sc.busyCommand = true;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    Module m;
    ASSERT_NE(m.t, nullptr);
    const Bytes req(116, 0);
    const auto n = static_cast<std::uint32_t>(req.size());

    // Refused: nothing listens on the notify port.
    VSXMPU2Handle h = openPort(m.t, "127.0.0.1", VSXMPU2_URL_NOTIFY);
    EXPECT_EQ(m.t->Write(h, req.data(), n, 0), VSXMPU2_REFUSED);
    m.t->Close(h);

    // Busy: the command port answers with an empty frame.
    h = openPort(m.t, "127.0.0.1", VSXMPU2_URL_COMMAND);
    ASSERT_EQ(m.t->Write(h, req.data(), n, 0), 0);
    Bytes reply;
    EXPECT_EQ(readReply(m.t, h, &reply), VSXMPU2_BUSY);

    // Nothing came: "not ready" at once, also before any write.
    Bytes buf(8);
    std::uint32_t len = 8;
    std::int32_t more = 0;
    EXPECT_EQ(m.t->Read(h, buf.data(), &len, &more), VSXMPU2_NOT_READY);
    // A frame over the limit is never sent.
    const Bytes huge(VSXMPU2_MAX_FRAME + 1, 0);
    EXPECT_EQ(m.t->Write(h, huge.data(), static_cast<std::uint32_t>(huge.size()), 0), VSXMPU2_RESET);
    m.t->Close(h);

    // Unknown and closed handles, and ports without address or path.
    EXPECT_EQ(m.t->Write(h, req.data(), n, 0), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->Read(h, buf.data(), &len, &more), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->Close(h), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->SetIF(12345, 1), VSXMPU2_NO_PORT);
    h = m.t->Open();
    EXPECT_EQ(m.t->Write(h, req.data(), n, 0), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->SetIP(h, "127.0.0.1"), 0);
    EXPECT_EQ(m.t->SetUrl(h, nullptr), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->SetUrl(h, "/vessa/zuv/other"), VSXMPU2_NO_PORT);
    EXPECT_EQ(m.t->Write(h, req.data(), n, 0), VSXMPU2_NO_PORT);
    for (const char* bad : {"", "999.1.1.1", "::1%", "fe80::1%no-such-if0", "host.example"}) {
        EXPECT_EQ(m.t->SetIP(h, bad), VSXMPU2_UNREACHABLE) << bad;
    }
    m.t->Close(h);
}

TEST(Vsxmpu2Module, ThePortsVariableIsReadAtEachSetUrl) {
    simnet::Scenario sc;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    Module m;
    ASSERT_NE(m.t, nullptr);
    for (const char* bad : {"1", "0,5", "70000,1", "x,y", "12,13,14"}) {
        ::setenv(VSXMPU2_PORTS_ENV, bad, 1);
        // Falls back to the defaults, where nothing of ours listens.
        const VSXMPU2Handle h = openPort(m.t, "127.0.0.1", VSXMPU2_URL_COMMAND);
        const Bytes b(4, 0);
        EXPECT_NE(m.t->Write(h, b.data(), 4, 0), 0) << bad;
        m.t->Close(h);
    }
    EXPECT_TRUE(scanner->log().empty());
}

TEST(Vsxmpu2Module, TimeOutsAndInterruptionsOfTheWireTable) {
    StalledPort stalled;
    ASSERT_NE(stalled.port, 0);
    const std::string ports = std::to_string(stalled.port) + "," + std::to_string(stalled.port);
    ::setenv(VSXMPU2_PORTS_ENV, ports.c_str(), 1);
    Module m;
    ASSERT_NE(m.t, nullptr);
    const Bytes frame(VSXMPU2_MAX_FRAME, 0x5A);
    const auto n = static_cast<std::uint32_t>(frame.size());

    // Send time-out: the first connection is queued, and nothing reads what it sends.
    const VSXMPU2Handle sender = openPort(m.t, "127.0.0.1", VSXMPU2_URL_COMMAND);
    ASSERT_EQ(m.t->SetTimeout(sender, 2, 0), 0);
    int rc = 0;
    int frames = 0;
    for (; frames < 1000 && rc == 0; ++frames) rc = m.t->Write(sender, frame.data(), n, 0);
    EXPECT_EQ(rc, VSXMPU2_SEND_TIMEOUT) << "after " << frames << " frames";

    // Connect time-out: the queue is full, so the port never answers a connect.
    const VSXMPU2Handle late = openPort(m.t, "127.0.0.1", VSXMPU2_URL_NOTIFY);
    ASSERT_EQ(m.t->SetTimeout(late, 1, 0), 0);
    EXPECT_EQ(m.t->Write(late, frame.data(), 16, 0), VSXMPU2_UNREACHABLE);

    // Interrupted: a signal ends the wait for the connect long before its bound.
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the wait must see EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
    ASSERT_EQ(m.t->SetTimeout(late, 1, 60000), 0);
    std::atomic<bool> done{false};
    std::atomic<int> interrupted{0};
    std::thread writer([&] {
        interrupted = m.t->Write(late, frame.data(), 16, 0);
        done = true;
    });
    // Signals that come before the wait begins are lost; one soon comes during it.
    while (!done.load()) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(interrupted.load(), VSXMPU2_INTERRUPTED);
    m.t->Close(late);
    m.t->Close(sender);
    ::unsetenv(VSXMPU2_PORTS_ENV);
}
