// The USB poller on scripted devices: the search by the device id's uuid,
// the timed interrupt reads, busy and lost devices, and a stop during a read.
#include "agent/usb_poller.h"

#include <gtest/gtest.h>

#include "support.h"
#include "usb/fake.h"

using namespace agenttest;
using std::chrono::milliseconds;

namespace {

constexpr std::uint16_t kVendor = 0xFFF0;

// Builds a device with one interrupt endpoint beside two bulk ones; in the addresses the top bit
// marks the direction to the host, so 0x83 can be read and 0x02 written. Tests alter a single
// property of the result to make a device the poller must pass over.
usb::FakeDevice scanner(const std::string& deviceId, std::uint16_t vendor = kVendor) {
    usb::FakeDevice d;
    d.info.idVendor = vendor;
    d.info.idProduct = 0x0210;
    d.info.bInterfaceProtocol = 255;
    d.info.endpoints = {
        {0x81, usb::TransferType::Bulk}, {0x02, usb::TransferType::Bulk}, {0x83, usb::TransferType::Interrupt}};
    d.info.bNumEndpoints = 3;
    d.deviceIdReply = usb::FakeContext::deviceIdAnswer(deviceId);
    return d;
}

// Fills 64 bytes with 0x40 to 0x7F, each value different, so a comparison shows data taken from
// the wrong offset. Byte 4 then decides whether the poller sees an event: 0 means none, while the
// tests launch on 1 and 2.
std::vector<std::uint8_t> packet(std::uint8_t byte4, std::uint8_t byte19 = 0) {
    std::vector<std::uint8_t> p(64, 0);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0x40 + i);
    p[4] = byte4;
    p[19] = byte19;
    return p;
}

// The context and launcher are shared with the poller, so a test can add, block or unplug devices
// and read the results while polling runs.
struct UsbFixture {
    std::shared_ptr<usb::FakeContext> ctx = std::make_shared<usb::FakeContext>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::shared_ptr<agent::KELVAGENT_USB_Polling> poller(const std::string& uuid) {
        agent::PollerEnvironment env;
        env.launcher = launcher;
        auto p = std::make_shared<agent::KELVAGENT_USB_Polling>(env, ctx, kVendor);
        p->setPollingInfo("Vessa ZA210 desk", "", "Vessa ZA210", uuid);
        // Shorter than the 64-byte packets, so the launch record must hold just the first 32
        // bytes.
        p->setEventSize(32);
        p->setBundleVersion("1.0");
        return p;
    }
    std::size_t count(const char* kind) const {
        std::size_t n = 0;
        for (const auto& t : ctx->transfers()) n += t.kind == kind;
        return n;
    }
};

}  // namespace

// The reply starts with a big-endian length that counts its own two bytes. In the last case 5 - 2
// leaves three characters, "A;B", and the trailing x and y are ignored. A length of 2 gives an
// empty text, not nullopt.
TEST(UsbDeviceId, LengthAndUidItemsAreChecked) {
    const auto reply = [](std::initializer_list<std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes); };
    const struct {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> text;
    } cases[] = {
        {reply({}), std::nullopt},
        {reply({0x00}), std::nullopt},                       // one byte
        {reply({0x00, 0x01}), std::nullopt},                 // a length under its own two bytes
        {reply({0x00, 0x08, 'M', 'F', 'G'}), std::nullopt},  // a length past the transfer
        {reply({0x00, 0x02}), std::string()},
        {reply({0x00, 0x05, 'A', ';', 'B', 'x', 'y'}), std::string("A;B")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::deviceIdText(c.bytes.data(), c.bytes.size()), c.text) << c.bytes.size();
    }
    EXPECT_EQ(agent::deviceIdUID("MFG:Vessa;UID:first;UID:second;"), "first");
    EXPECT_EQ(agent::deviceIdUID("MFG:Vessa;MDL:ZA210"), std::nullopt);
    // An item that is present but empty gives an empty string, unlike the missing one above, and
    // needs no closing semicolon.
    EXPECT_EQ(agent::deviceIdUID("UID:"), "");
}

TEST(UsbPoller, FindsItsScannerPastABusyOneAndLaunchesOnlyOnAnEvent) {
    dispatch::ScopedClock scoped(std::make_shared<dispatch::ScaledClock>(100));
    UsbFixture f;
    // The maker's other scanner, held by another program: skipped.
    auto busy = scanner("MFG:Vessa;MDL:ZA100;UID:other;");
    // Added before the wanted scanner, so a search that gave up at the first failed open would
    // never reach it.
    busy.openError = usb::kErrBusy;
    f.ctx->add(busy);
    // Another maker's interface, and one of ours with the wrong protocol.
    f.ctx->add(scanner("UID:abc-def;", 0x1234));
    // Carries the wanted uuid, so only the protocol check rules it out. No decoy has interrupts
    // scripted, so choosing one would leave the launch below waiting until it times out.
    auto wrongProtocol = scanner("UID:abc-def;");
    wrongProtocol.info.bInterfaceProtocol = 1;
    f.ctx->add(wrongProtocol);
    // The poller asks for "abc-DEF", so finding this one shows that the uuid is compared without
    // regard to case.
    const std::size_t ours = f.ctx->add(scanner("MFG:Vessa;MDL:ZA210;UID:ABC-def;"));
    f.ctx->addInterrupt(ours, std::chrono::milliseconds(500), packet(0));
    f.ctx->addInterrupt(ours, std::chrono::seconds(2), packet(1, 7));
    auto p = f.poller("abc-DEF");
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 1; }));
    const auto r = f.launcher->records()[0];
    const auto expected = packet(1, 7);
    EXPECT_EQ(*r.eventData, std::vector<std::uint8_t>(expected.begin(), expected.begin() + 32));
    // Byte 19 of the packet is also byte 19 of the record: USB packets have no header to strip
    // before the event data.
    EXPECT_EQ((*r.eventData)[19], 7);
    EXPECT_EQ(r.connection, "Network");
    EXPECT_EQ(r.deviceName, "ZA210");
    // The packet without an event was read and launched nothing.
    EXPECT_GE(f.count("interrupt-in"), 2u);
    EXPECT_TRUE(p->deletePollingThread());
    for (const auto& t : f.ctx->transfers()) {
        if (t.kind == "interrupt-in") {
            EXPECT_EQ(t.timeoutMs, 300u);
        }
        if (t.kind == "control") {
            EXPECT_EQ(t.data[0], 0xC1);
        }
    }
}

TEST(UsbPoller, OnlyTheFirstUidCountsAndBusyOrUnpluggedScannersAreWaitedFor) {
    dispatch::ScopedClock scoped(std::make_shared<dispatch::ScaledClock>(100));
    UsbFixture f;
    f.ctx->add(scanner("MFG:Vessa;UID:zzz;UID:abc;"));
    auto p = f.poller("abc");
    ASSERT_TRUE(p->detatchPollingThread());
    // Searched again and again, never watched.
    ASSERT_TRUE(eventually([&] { return f.count("control") >= 3; }));
    EXPECT_EQ(f.count("interrupt-in"), 0u);

    // Added while the poller is already searching; a later pass must pick it up without a restart.
    const std::size_t ours = f.ctx->add(scanner("UID:abc;"));
    ASSERT_TRUE(eventually([&] { return f.count("interrupt-in") >= 2; }));
    // Busy: no reads while another program holds it, and the poller goes on.
    f.ctx->setOpenError(ours, usb::kErrBusy);
    const auto readsBefore = f.count("interrupt-in");
    // Sleeps on the scaled clock, the one the poller uses. At 300 ms a read, 5 s would fit about
    // 16 reads if the poller ignored the busy state.
    dispatch::sleepFor(std::chrono::seconds(5));
    // The extra one allows for a read the poller was already about to make when the device turned
    // busy.
    EXPECT_LE(f.count("interrupt-in"), readsBefore + 1);
    f.ctx->setOpenError(ours, 0);
    // Three more goes past that allowance, so it takes fresh reads after the device is freed to
    // get there.
    ASSERT_TRUE(eventually([&] { return f.count("interrupt-in") >= readsBefore + 3; }));

    // Unplugged: back to the search, and a scanner plugged in again is found.
    f.ctx->unplug(ours);
    const std::size_t again = f.ctx->add(scanner("UID:ABC;"));
    // Byte 4 is 2 here, so an event is not tied to the value 1.
    f.ctx->addInterrupt(again, std::chrono::seconds(1), packet(2));
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 1; }));
    // Status 1 is a poller still running; 2, awaited in the next test, is one that has ended.
    // Losing the device must not end it.
    EXPECT_EQ(p->threadStatus(), 1);
    EXPECT_TRUE(p->deletePollingThread());
}

TEST(UsbPoller, AStopDuringAReadEndsWithinTheReadWindow) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    UsbFixture f;
    f.ctx->add(scanner("UID:abc;"));
    auto p = f.poller("abc");
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.count("interrupt-in") == 1; }));
    // The read must be waiting on the clock before time moves. Were the clock advanced first, the
    // read's window would start from the later time and nothing would ever end it.
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    // Asked for before the clock moves, so that the poller finds the stop when its read times out
    // and does not begin another.
    p->requestStop();
    // Exactly one read timeout: the stop may wait for the read under way but for nothing longer.
    clock->advance(milliseconds(300));
    EXPECT_TRUE(eventually([&] { return p->threadStatus() == 2; }));
    // A zero wait is enough because the status has already shown the thread's end.
    EXPECT_TRUE(p->deletePollingThread(milliseconds(0)));
}
