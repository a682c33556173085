// The push check over the network (the plug-in against the loopback scanner)
// and over USB (scripted devices), on the manual clock.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bonjour/sim_directory.h"
#include "dispatch/clock.h"
#include "imagecapture/device_thread.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/push_support.h"
#include "simnetscanner/sim_net_scanner.h"
#include "usb/fake.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs Kelvo_PushSupport from the question "is push available" to the answer it gives, over
// loopback sockets and over scripted USB devices. Each path sends the mode shift command, then
// reads the status, and a nonzero button type there settles the answer. With button type 0, the
// network path tries a registration on the notify port, while the USB path decides by product.
// Waits run on a manual clock that advances by itself, so tests can check exact durations without
// spending them.
constexpr const char* kName = "Vessa ZA900 lab";

// Supplies only a name and a UUID. The session calls do nothing and the message completion is
// never called, so a push check that waited for an answer through this object would get none.
class UsbScanner : public imagecapture::ICDevice {
  public:
    explicit UsbScanner(std::string uuid) : ICDevice(info(std::move(uuid))) {}
    // Static because the constructor calls it to build the argument of the base class, before the
    // object exists.
    static imagecapture::DeviceInfo info(std::string uuid) {
        imagecapture::DeviceInfo i;
        i.name = "Vessa ZA540";
        i.UUIDString = std::move(uuid);
        return i;
    }
    bool hasOpenSession() const override { return false; }
    void requestOpenSession() override {}
    void requestCloseSession() override {}
    void requestEjectOrDisconnect() override {}
    void requestSendMessage(std::uint32_t, std::vector<std::uint8_t>, std::size_t, MessageCompletion) override {}
};

// A Bonjour device whose service resolved to the loopback addresses.
std::shared_ptr<Kelvo_ICABonjourDevice> loopbackDevice() {
    auto dir = std::make_shared<bonjour::SimDirectory>();
    bonjour::SimServiceSpec spec;
    spec.name = kName;
    spec.type = "_uscan._tcp.";
    spec.addresses = {*bonjour::parseAddress("127.0.0.1"), *bonjour::parseAddress("::1%1")};
    dir->add(spec);
    auto d = std::make_shared<Kelvo_ICABonjourDevice>();
    d->model = d->bonjourName = kName;
    d->netService = std::make_shared<bonjour::NetService>(dir, imagecapture::deviceLoop(), kName, spec.type, "local.");
    d->netService->resolveWithTimeout(5.0);
    // Resolving is carried out on the device loop. Each empty sync waits for the work queued
    // before it, and repeating it leaves room for work that queues more work.
    for (int i = 0; i < 3; ++i) imagecapture::deviceLoop()->sync([] {});
    return d;
}

// The order of the members matters: the manual clock is installed before the device is resolved
// and the push check built, and is taken away after both are gone. The push check's callback holds
// this, so a Net must stay where it was made.
struct Net {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::unique_ptr<simnet::SimNetScanner> scanner;
    std::shared_ptr<Kelvo_ICABonjourDevice> device = loopbackDevice();
    Kelvo_PushSupport push{[this] { return std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>>{device}; }, nullptr};

    explicit Net(const simnet::Scenario& sc) {
        clock->setAutoAdvance(true);
        scanner = simnet::SimNetScanner::start(sc);
        scanner->usePorts();
    }
    // Lists the ports in the order of the scanner's log. A message of 116 bytes also gets its
    // second byte as a number, so a register shows as "notify1" and a cancel as "notify4".
    std::vector<std::string> ports() const {
        std::vector<std::string> out;
        for (const auto& e : scanner->log())
            out.push_back(e.port + (e.bytes.size() == 116 ? std::to_string(e.bytes[1]) : ""));
        return out;
    }
};

}  // namespace

TEST(PushCheck, StatusZeroAndAnAcceptedRegistrationGiveOneAfterRegisterTwoSecondsAndCancel) {
    simnet::Scenario sc;
    sc.stamp = 0x11223344;
    Net n(sc);
    int type = -1;
    ASSERT_TRUE(n.push.isAvailablePush(kName, nullptr, &type));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(n.ports(), (std::vector<std::string>{"command", "command", "notify1", "notify4"}));
    const auto log = n.scanner->log();
    // The fourth message is the cancel, and it must carry the scanner's stamp in bytes 4 to 7,
    // highest byte first.
    EXPECT_EQ(Bytes(log[3].bytes.begin() + 4, log[3].bytes.begin() + 8), (Bytes{0x11, 0x22, 0x33, 0x44}));
    const auto sleeps = n.clock->sleeps();
    // One sleep of exactly two seconds is expected; sleeps of other lengths may occur beside it.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), dispatch::Duration(2s)), 1);
}

TEST(PushCheck, RegisterAndCancelCarryTheUserTwoBlanksAndTheComputersName) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    utsname host{};
    ASSERT_EQ(::uname(&host), 0);
    const std::string name = std::string(pw->pw_name) + "  " + host.nodename;
    // The expected bytes are made by widening each char, which matches UTF-16 only for ASCII.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        GTEST_SKIP() << "the names here are not ASCII";
    }
    // UTF-16 big-endian, cut at 64 bytes, zero-padded.
    Bytes expected(64, 0);
    // The high byte of each pair stays 0 and the character goes to the odd index: the first to
    // byte 1, the 32nd to byte 63, and later ones are cut.
    for (std::size_t i = 0; i < name.size() && 2 * i + 1 < expected.size(); ++i) expected[2 * i + 1] = name[i];

    Net n(simnet::Scenario{});
    int type = -1;
    ASSERT_TRUE(n.push.isAvailablePush(kName, nullptr, &type));
    // Has to stop the test when it fails, because the loop below indexes entries 2 and 3 of the
    // log.
    ASSERT_EQ(n.ports(), (std::vector<std::string>{"command", "command", "notify1", "notify4"}));
    const auto log = n.scanner->log();
    for (std::size_t i : {2, 3}) {
        EXPECT_EQ(Bytes(log[i].bytes.begin() + 8, log[i].bytes.begin() + 72), expected) << name << " " << n.ports()[i];
    }
}

TEST(PushCheck, TheScannersButtonByteDecidesWithoutRegistering) {
    // None of these types is 0, so each is passed on as it came and the notify port sees no
    // message.
    const std::pair<std::uint8_t, int> table[] = {{130, 130}, {129, 129}, {255, 255}, {1, 1}};
    for (const auto& [byte, expect] : table) {
        simnet::Scenario sc;
        sc.buttonType = byte;
        Net n(sc);
        int type = -1;
        ASSERT_TRUE(n.push.isAvailablePushNetwork(kName, 0, &type)) << int(byte);
        EXPECT_EQ(type, expect);
        EXPECT_EQ(n.ports(), (std::vector<std::string>{"command", "command"}));
    }
    simnet::Scenario seven;
    seven.buttonType = 7;
    Net n(seven);
    int type = -1;
    // Asks one address directly. The unlisted byte 7 is reported as 0, and the call still
    // succeeds, because 0 is an answer and not a failure.
    ASSERT_TRUE(n.push.GetPushScanOperation("::1%1", &type));
    EXPECT_EQ(type, 0);
}

TEST(PushCheck, AModeShiftReplyThatIsNotOkGivesNoAnswer) {
    for (auto kind : {simnet::ModeShiftReply::Ng, simnet::ModeShiftReply::Malformed, simnet::ModeShiftReply::Deep,
                      simnet::ModeShiftReply::Empty}) {
        simnet::Scenario sc;
        sc.modeShift = kind;
        Net n(sc);
        int type = -1;
        EXPECT_FALSE(n.push.isAvailablePushNetwork(kName, 0, &type)) << static_cast<int>(kind);
        // The first command is the mode shift, so a single entry shows that the check stopped
        // there.
        EXPECT_EQ(n.ports(), (std::vector<std::string>{"command"}));  // no status command after it
    }
}

TEST(PushCheck, ARefusedNotifyPortMeansPushIsNotSupported) {
    simnet::Scenario sc;
    sc.listenNotify = false;
    Net n(sc);
    int type = -1;
    ASSERT_TRUE(n.push.isAvailablePushNetwork(kName, 1, &type));
    // A refused connection counts as an answer: the call returns true with type 255, unlike a bad
    // mode shift reply, which returns false.
    EXPECT_EQ(type, 255);
}

TEST(PushCheck, NothingReachableGivesNoJustAfterTwentyTwoSeconds) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    Kelvo_PushSupport push([] { return std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>>{}; },
                           std::make_shared<usb::FakeContext>());
    UsbScanner usb("5A3B");
    const auto start = clock->now();
    int type = -1;
    EXPECT_FALSE(push.isAvailablePush(kName, &usb, &type));
    // Exact equality is possible because this clock moves with the waits made on it and not with
    // real time.
    EXPECT_EQ(clock->now() - start, 23s);
}

TEST(PushCheck, UsbDevicesAnswerThroughTheirVendorInterface) {
    auto okReply = [] {
        std::string t = simnet::SimNetScanner::modeShiftReplyText(simnet::ModeShiftReply::Ok);
        Bytes b(t.begin(), t.end());
        b.push_back(0);
        b.push_back(0);
        return b;
    };
    // Builds a 32-byte status that passes the header check, with 0x06 in both leading bytes, and
    // puts the button type in byte 17.
    auto status = [](std::uint8_t button) {
        Bytes b(32, 0);
        b[0] = b[1] = 0x06;
        b[17] = button;
        return b;
    };
    auto device = [&](std::uint16_t product, const char* deviceId, std::uint8_t button) {
        usb::FakeDevice d;
        d.info.idVendor = static_cast<std::uint16_t>(makerUSBIDs().vendorID);
        d.info.idProduct = product;
        d.info.bInterfaceProtocol = 255;
        // Bit 7 of an endpoint address marks the direction towards the host, so these are bulk in,
        // bulk out and interrupt in.
        d.info.endpoints = {
            {0x81, usb::TransferType::Bulk}, {0x02, usb::TransferType::Bulk}, {0x83, usb::TransferType::Interrupt}};
        d.info.bNumEndpoints = 3;
        if (deviceId != nullptr) d.deviceIdReply = usb::FakeContext::deviceIdAnswer(deviceId);
        // The replies are listed in the order of the commands: mode shift first, then status.
        d.bulkReplies = {okReply(), status(button)};
        return d;
    };
    struct Case {
        const char* name;
        std::vector<usb::FakeDevice> devices;
        bool answers;
        int type;
    };
    auto noOut = device(1344, "MFG:Vessa;UID:5a3b-0540;", 0);
    noOut.info.endpoints[1] = {0x84, usb::TransferType::Interrupt};  // no bulk pipe out
    auto foreign = device(1344, "MFG:Tavrin;UID:FFFF;", 0);
    foreign.info.idVendor = 0x1234;
    // With button type 0 the product decides: 1344 gives 1 and 1345 gives 255. A nonzero type wins
    // over the product, so 1345 with 129 gives 129. A device whose UID differs is passed over and
    // the next one is asked. The UID is compared in upper case, so "5a3b-0540" still matches.
    const Case cases[] = {
        {"listed product, UID in other case", {device(1344, "MFG:Vessa;UID:5a3b-0540;", 0)}, true, 1},
        {"unlisted product", {device(1345, "MFG:Vessa;UID:5A3B-0540;", 0)}, true, 255},
        {"button type from the scanner", {device(1345, "UID:5A3B-0540", 129)}, true, 129},
        {"no UID field", {device(1344, "MFG:Vessa;MDL:ZA540;", 0)}, false, -1},
        {"another scanner first", {device(1344, "UID:OTHER;", 0), device(1344, "UID:5A3B-0540;", 130)}, true, 130},
        {"no device id", {device(1344, nullptr, 0)}, false, -1},
        {"a missing pipe", {noOut}, false, -1},
        {"another maker", {foreign}, false, -1},
    };
    for (const auto& c : cases) {
        auto ctx = std::make_shared<usb::FakeContext>();
        for (const auto& d : c.devices) ctx->add(d);
        Kelvo_PushSupport push({}, ctx);
        UsbScanner scanner("5A3B-0540");
        // Starts at -1 so that the rows without an answer can show that a false return leaves the
        // type untouched.
        int type = -1;
        EXPECT_EQ(push.isAvailablePushUSB(&scanner, &type), c.answers) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        // Applies to refused devices too: whatever transfers they caused must have carried the
        // limit for their kind.
        for (const auto& t : ctx->transfers()) {
            const unsigned bound =
                t.kind == "control" ? Kelvo_PushSupport::kDeviceIdTimeoutMs : Kelvo_PushSupport::kBulkTimeoutMs;
            EXPECT_EQ(t.timeoutMs, bound) << c.name << " " << t.kind;
        }
    }
}
