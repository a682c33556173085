#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
