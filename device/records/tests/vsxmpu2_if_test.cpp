/*
 * Exercises the plug-in loader, the wrapper around the plug-in's function table and the notify
 * exchange built on that wrapper. Some tests load a recording module, which counts calls and gives
 * chosen answers; others run the real module against a simulated scanner and compare the bytes
 * that arrived. The plug-in path is static state of the wrapper, so it has to be set before a
 * wrapper is initialized and put back afterwards. Waiting runs on a manual clock, so the long
 * retry periods take no real time.
 */
#include "lorrow/vsxmpu2_if.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dispatch/clock.h"
#include "lorrow/tarn_notify.h"
#include "netplugin/plugin.h"
#include "orbtest/paths.h"
#include "simnetscanner/sim_net_scanner.h"

using foundation::Value;

namespace {

// The recording module's own counters, reached through the same loaded copy.
struct Recorder {
    // Opening a library that is already loaded gives the same copy with one more reference, so
    // these counters are the ones the wrapper's calls change. Declare the Recorder before the
    // wrapper: it is then destroyed last and keeps the module loaded.
    void* handle = ::dlopen(ORB_RECORDER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    int calls() { return reinterpret_cast<int (*)()>(::dlsym(handle, "recorder_calls"))(); }
    void reset(int readMode, int writeCode = 0) {
        reinterpret_cast<void (*)(int, int)>(::dlsym(handle, "recorder_reset"))(readMode, writeCode);
    }
    ~Recorder() { ::dlclose(handle); }
};

// Points the wrapper at another module for one scope. An empty path brings back the default
// module, so later tests are not left with the recorder.
struct UsePlugin {
    explicit UsePlugin(const std::filesystem::path& p) { CVSXMPU2IF::setPluginPath(p); }
    ~UsePlugin() { CVSXMPU2IF::setPluginPath({}); }
};

Value identity(const std::string& path) {
    Value d{Value::Dictionary{}};
    d.set("Plugin", path);
    d.set("Factory", VSXMPU2_FACTORY_UUID);
    d.set("Interface", VSXMPU2_INTERFACE_UUID);
    d.set("Type", VSXMPU2_TYPE_UUID);
    return d;
}

// The address of a temporary, for calls that take a pointer.
template <class T>
const T* ptr(const T& v) {
    // The temporary lives until the end of the full expression, which covers the call it is passed
    // to; the pointer must not be stored.
    return &v;
}

// The name is always the one for "ann" and "desk", so two requests differ only in command and
// stamp.
tagTarnNotifyCMDRequest request(std::uint16_t command, std::uint32_t stamp) {
    tagTarnNotifyCMDRequest r;
    r.command = command;
    r.stamp = stamp;
    const auto name = tarnRegistrationName("ann", "desk");
    std::copy(name->begin(), name->end(), r.name);
    return r;
}

}  // namespace

TEST(PlugInLoader, FailsCleanlyAndHoldsNothing) {
    const std::string real = netplugin::defaultPluginPath().string();
    const char* other = "00000000-0000-0000-0000-000000000001";
    struct Case {
        const char* name;
        const char* key;
        std::string value;
    };
    // Each case replaces one key of a working identity, so the failure can be traced to that key.
    const Case cases[] = {
        {"missing module", "Plugin", "/nonexistent/vsxmpu2.plugin"},
        {"wrong factory", "Factory", other},
        {"wrong type", "Type", other},
        {"wrong interface", "Interface", other},
        {"factory not a UUID", "Factory", "66ABD596"},
        {"no entry point", "Plugin", ORB_NOENTRY_PLUGIN},
    };
    for (const auto& c : cases) {
        Value dict = identity(real);
        dict.set(c.key, c.value);
        PlugInInfo* info = nullptr;
        // Reading the dictionary succeeds even with a bad path or UUID, because it only copies the
        // strings; the values are judged in load_plugin. After a failed load neither the module
        // nor the interface may remain set.
        ASSERT_EQ(getPluginInfo(&dict, &info), 0) << c.name;
        EXPECT_NE(load_plugin(info), 0) << c.name;
        EXPECT_FALSE(info->plugin) << c.name;
        EXPECT_EQ(info->interface, nullptr) << c.name;
        // The info has to be freed after a failed load as well, and the call also clears the
        // caller's pointer.
        freePluginInfo(&info);
        EXPECT_EQ(info, nullptr);
    }
    // The real identity loads, and a missing key leaves its field null.
    Value dict = identity(real);
    PlugInInfo* info = nullptr;
    ASSERT_EQ(getPluginInfo(&dict, &info), 0);
    EXPECT_EQ(load_plugin(info), 0);
    EXPECT_NE(info->interface, nullptr);
    freePluginInfo(&info);
    Value partial{Value::Dictionary{}};
    partial.set("Plugin", real);
    ASSERT_EQ(getPluginInfo(&partial, &info), 0);
    EXPECT_EQ(info->factoryUUID, nullptr);
    EXPECT_NE(load_plugin(info), 0);
    freePluginInfo(&info);
    // Bounded copies: a value that does not fit its buffer is refused.
    Value huge = identity(std::string(kPlugInInfoStringBytes, 'a'));
    EXPECT_EQ(getPluginInfo(&huge, &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(getPluginInfo(nullptr, &info), -1);
}

TEST(CVSXMPU2IF, CallsWithoutPlugInOrPortNeverReachTheModule) {
    Recorder rec;
    ASSERT_NE(rec.handle, nullptr);
    UsePlugin use(ORB_RECORDER_PLUGIN);
    rec.reset(0);
    CVSXMPU2IF w;
    std::uint8_t buf[8];
    std::uint32_t len = 8;
    std::int32_t flag = 0;
    // Runs every call that needs an open port and collects the results, so the same set can be
    // repeated in each state: before Initialize, loaded without a port, and after closing.
    auto everyCall = [&] {
        return std::vector<std::int32_t>{w.Call_puClose(),
                                         w.Call_puSetIF(),
                                         w.Call_puSetIP("127.0.0.1"),
                                         w.Call_puSetUrl(0),
                                         w.Call_puSetTimeout(0, 5),
                                         w.Call_puSetMasterPortOption(),
                                         w.Call_puSetEventType(),
                                         w.Call_puSetCommandType(),
                                         w.Call_puSetEventBufferSize(64),
                                         w.Call_puWirte(buf, 8, 0),
                                         w.Call_puRead(buf, &len, &flag),
                                         w.Call_puRead_All(buf, &len)};
    };
    EXPECT_EQ(w.Call_puOpen(), -1);
    for (auto rc : everyCall()) EXPECT_EQ(rc, VSXMPU2_NO_PORT);  // before Initialize
    ASSERT_EQ(w.Initialize(), 0);
    for (auto rc : everyCall()) EXPECT_EQ(rc, VSXMPU2_NO_PORT);  // loaded, no port
    EXPECT_EQ(rec.calls(), 0);
    ASSERT_EQ(w.Call_puOpen(), 0);
    // The port is open here, yet a null address is refused inside the wrapper. The count of two
    // below, one open and one close, proves that the module never saw it.
    EXPECT_EQ(w.Call_puSetIP(nullptr), VSXMPU2_NO_PORT);
    EXPECT_EQ(w.Call_puClose(), 0);
    const int afterClose = rec.calls();
    EXPECT_EQ(afterClose, 2);
    for (auto rc : everyCall()) EXPECT_EQ(rc, VSXMPU2_NO_PORT);
    EXPECT_EQ(rec.calls(), afterClose);
    w.Terminate();
}

// With auto-advance, a wait moves the manual clock forward at once. The 10110 ms are therefore the
// exact sum of the pauses between attempts, and a change to the number of tries or to any pause
// shows up here.
TEST(CVSXMPU2IF, ANeverReadyReadIsTriedFourteenTimesOverAboutTenSeconds) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    Recorder rec;
    UsePlugin use(ORB_RECORDER_PLUGIN);
    CVSXMPU2IF w;
    ASSERT_EQ(w.Initialize(), 0);
    ASSERT_EQ(w.Call_puOpen(), 0);
    // Reset after the open, so the 14 counted calls are reads alone.
    rec.reset(0);
    const auto start = clock->now();
    std::uint8_t buf[16];
    std::uint32_t len = sizeof buf;
    std::int32_t flag = 0;
    EXPECT_EQ(w.Call_puRead(buf, &len, &flag), VSXMPU2_NOT_READY);
    EXPECT_EQ(rec.calls(), 14);
    EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(10110));

    // Read_All: more data than the buffer holds, and a module that never progresses.
    rec.reset(1);
    // The module delivers at most eight bytes per read and always announces more, so 20 bytes fill
    // up as 8, 8 and 4 with data still pending. That gives an error rather than a cut result
    // passed off as complete.
    std::uint8_t all[20];
    len = sizeof all;
    EXPECT_EQ(w.Call_puRead_All(all, &len), VSXMPU2_NO_PORT);
    // No bytes but more announced would loop forever; the wrapper has to notice the lack of
    // progress and end with a reset code.
    rec.reset(2);
    len = sizeof all;
    EXPECT_EQ(w.Call_puRead_All(all, &len), VSXMPU2_RESET);
    w.Call_puClose();
    w.Terminate();
}

// The stamp from the register reply is sent back in the cancel request. The second exchange uses
// the IPv6 loopback address, so both address families are covered.
TEST(TarnExchange, RegisterAndCancelBytesReachTheScannerExactly) {
    simnet::Scenario sc;
    sc.stamp = 0xCAFE0042;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    tagTarnNotifyCMDResponse reply;
    ASSERT_EQ(sendTarnNotifyCommand("127.0.0.1", ptr(request(kTarnNotifyRegister, 0)), &reply), 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.stamp, 0xCAFE0042u);
    ASSERT_EQ(sendTarnNotifyCommand("::1", ptr(request(kTarnNotifyCancel, reply.stamp)), &reply), 1);

    const auto log = scanner->log();
    ASSERT_EQ(log.size(), 2u);
    // The expected request is written out by hand instead of with the encoder, so an encoder error
    // cannot hide. Bytes not set here must be zero, the rest of the name field included.
    std::vector<std::uint8_t> reg(116, 0);
    reg[1] = 1;
    const std::uint8_t name[] = {0, 'a', 0, 'n', 0, 'n', 0, ' ', 0, ' ', 0, 'd', 0, 'e', 0, 's', 0, 'k'};
    std::copy(std::begin(name), std::end(name), reg.begin() + 8);
    EXPECT_EQ(log[0].port, "notify");
    EXPECT_EQ(log[0].bytes, reg);
    // Cancel differs from register only in the command byte and the four stamp bytes, high byte
    // first.
    std::vector<std::uint8_t> cancel = reg;
    cancel[1] = 4;
    cancel[4] = 0xCA;
    cancel[5] = 0xFE;
    cancel[6] = 0x00;
    cancel[7] = 0x42;
    EXPECT_EQ(log[1].bytes, cancel);
}

TEST(TarnExchange, AShortReplyIsNoReply) {
    simnet::Scenario sc;
    sc.shortNotifyReply = true;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    tagTarnNotifyCMDResponse reply;
    reply.stamp = 99;
    // The result is -4, the same as for no answer at all, and the caller's reply keeps its 99:
    // nothing is filled in from a partial reply.
    EXPECT_EQ(sendTarnNotifyCommand("127.0.0.1", ptr(request(kTarnNotifyRegister, 0)), &reply), -4);
    EXPECT_EQ(reply.stamp, 99u);
}

TEST(TarnExchange, AScannerThatNeverAnswersIsReadFourteenTimesOverAboutTenSeconds) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    simnet::Scenario sc;
    sc.silent = true;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    // Each address runs through the full retry period, so the time is measured afresh from the
    // clock's current position.
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const auto start = clock->now();
        tagTarnNotifyCMDResponse reply;
        reply.stamp = 99;
        // Every read of the real module answers "not ready"; the pauses between them are on the clock.
        EXPECT_EQ(sendTarnNotifyCommand(address, ptr(request(kTarnNotifyRegister, 0)), &reply), -4);
        EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(10110));
        EXPECT_EQ(reply.stamp, 99u);
    }
    const auto log = scanner->log();
    ASSERT_EQ(log.size(), 2u);  // the request arrived each time
    EXPECT_EQ(log[0].port, "notify");
    EXPECT_EQ(log[0].bytes.size(), kTarnNotifyRequestSize);
}

// The write codes fall into three groups: timeout and busy give -3, no port and refused give -7,
// and reset, interrupted and unreachable give -2.
TEST(TarnExchange, WriteCodesMapToExchangeResults) {
    Recorder rec;
    UsePlugin use(ORB_RECORDER_PLUGIN);
    const std::pair<int, int> table[] = {{VSXMPU2_SEND_TIMEOUT, -3}, {VSXMPU2_BUSY, -3},  {VSXMPU2_NO_PORT, -7},
                                         {VSXMPU2_REFUSED, -7},      {VSXMPU2_RESET, -2}, {VSXMPU2_INTERRUPTED, -2},
                                         {VSXMPU2_UNREACHABLE, -2}};
    for (const auto& [write, result] : table) {
        // The write code stays set in the module until it is changed, so each row sets its own.
        // The read mode plays no part, as the exchange ends at the failed write.
        rec.reset(0, write);
        tagTarnNotifyCMDResponse reply;
        EXPECT_EQ(sendTarnNotifyCommand("127.0.0.1", ptr(request(kTarnNotifyRegister, 0)), &reply), result) << write;
    }
    // And the real module against a scanner whose notify port refuses.
    CVSXMPU2IF::setPluginPath({});
    simnet::Scenario sc;
    sc.listenNotify = false;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    tagTarnNotifyCMDResponse reply;
    EXPECT_EQ(sendTarnNotifyCommand("127.0.0.1", ptr(request(kTarnNotifyRegister, 0)), &reply), -7);
    // A null address gives 0, which is neither the 1 of a completed exchange nor one of the
    // negative failure codes.
    EXPECT_EQ(sendTarnNotifyCommand(nullptr, ptr(request(kTarnNotifyRegister, 0)), &reply), 0);
}
