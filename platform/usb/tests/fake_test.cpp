/*
 * Checks the fake USB backend through its public calls, with devices built in code, read from
 * plist text and assembled from plist values. The tests rely on order: replies and packets are
 * used up by the reads, and the log is checked by position. The interrupt timing runs on a manual
 * clock, which makes elapsed times exact.
 */
#include "usb/fake.h"

#include <gtest/gtest.h>

namespace {

// A device with bulk in 0x81, bulk out 0x02 and interrupt in 0x83. Its two bulk replies, 3 and 64
// bytes long, are taken in that order, and the 29-character ID gives a 31-byte answer.
usb::FakeDevice scanner() {
    usb::FakeDevice d;
    d.info.idVendor = 0xFFF0;
    d.info.idProduct = 0x0210;
    d.info.bInterfaceProtocol = 255;
    d.info.endpoints = {
        {0x81, usb::TransferType::Bulk}, {0x02, usb::TransferType::Bulk}, {0x83, usb::TransferType::Interrupt}};
    d.info.bNumEndpoints = 3;
    d.deviceIdReply = usb::FakeContext::deviceIdAnswer("MFG:Vessa;MDL:ZA210;UID:5a3b;");
    d.bulkReplies = {{1, 2, 3}, std::vector<std::uint8_t>(64, 7)};
    return d;
}

}  // namespace

TEST(UsbFake, TransfersFollowTheScriptAndUnplugEndsThem) {
    auto ctx = std::make_shared<usb::FakeContext>();
    const std::size_t index = ctx->add(scanner());
    const auto list = ctx->interfaces();
    ASSERT_EQ(list.size(), 1u);
    int error = 0;
    auto itf = ctx->open(list[0], &error);
    ASSERT_TRUE(itf) << error;

    std::uint8_t buf[4096];
    const int n = itf->control(0xC1, 0, 0, 0, buf, sizeof buf, 10000);
    ASSERT_EQ(n, 31);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 31);
    // The refused request is logged like the first one, which puts the bulk write below at
    // position 2 of the log.
    EXPECT_EQ(itf->control(0x80, 6, 0, 0, buf, sizeof buf, 100), usb::kErrPipe);

    std::uint8_t cmd[4] = {9, 8, 7, 6};
    EXPECT_EQ(itf->bulk(0x02, cmd, 4, 60000), 4);
    EXPECT_EQ(itf->bulk(0x81, buf, sizeof buf, 60000), 3);
    EXPECT_EQ(itf->bulk(0x81, buf, 10, 60000), usb::kErrOverflow);  // 64 bytes do not fit in 10
    // The overflowing read has used up the 64-byte reply, so the queue is empty. The 60 s are not
    // waited for: a bulk read without a reply times out at once.
    EXPECT_EQ(itf->bulk(0x81, buf, sizeof buf, 60000), usb::kErrTimeout);
    EXPECT_EQ(itf->bulk(0x05, buf, sizeof buf, 60000), usb::kErrPipe);  // no such endpoint
    // Nothing is scripted for this endpoint, so the read waits out its 100 ms on the process
    // clock.
    EXPECT_EQ(itf->interrupt(0x83, buf, 8, 100), usb::kErrTimeout);

    const auto t = ctx->transfers();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[2].kind, "bulk-out");
    EXPECT_EQ(t[2].data, (std::vector<std::uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(t[2].timeoutMs, 60000u);

    // The interface opened earlier stays usable as an object, but its transfers now fail. list[0]
    // was taken before the unplug, so the open further down tests a stale entry.
    ctx->unplug(index);
    EXPECT_EQ(itf->bulk(0x02, cmd, 4, 100), usb::kErrNoDevice);
    EXPECT_TRUE(ctx->interfaces().empty());
    EXPECT_FALSE(ctx->open(list[0], &error));
    EXPECT_EQ(error, usb::kErrNoDevice);
}

TEST(UsbFake, LoadsTheSimulatorConfigurationsUsbSections) {
    // The first two endpoints leave out the type and get bulk, and the missing protocol becomes
    // 255. The addresses 129, 2 and 131 are 0x81, 0x02 and 0x83.
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>devices</key><array>
      <dict><key>usb</key><dict><key>interfaces</key><array><dict>
        <key>idVendor</key><integer>65520</integer><key>idProduct</key><integer>1344</integer>
        <key>endpoints</key><array>
          <dict><key>address</key><integer>129</integer></dict>
          <dict><key>address</key><integer>2</integer></dict>
          <dict><key>address</key><integer>131</integer><key>type</key><string>interrupt</string></dict></array>
        <key>deviceId</key><string>MFG:Vessa;UID:ab;</string>
        <key>bulkReplies</key><array><string>OK</string><data>AQI=</data></array>
      </dict></array></dict></dict></array></dict></plist>)";
    auto ctx = std::make_shared<usb::FakeContext>();
    std::string why;
    ASSERT_TRUE(ctx->load(*foundation::plist::parse(xml), &why)) << why;
    const auto list = ctx->interfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].idProduct, 1344);
    EXPECT_EQ(list[0].bInterfaceProtocol, 255);
    EXPECT_EQ(list[0].bNumEndpoints, 3);
    EXPECT_EQ(list[0].endpoints[2].type, usb::TransferType::Interrupt);
    auto itf = ctx->open(list[0], nullptr);
    std::uint8_t buf[16];
    // The string and the data element come back in file order, two bytes each; the second byte
    // checked below belongs to the data element.
    EXPECT_EQ(itf->bulk(0x81, buf, 16, 10), 2);
    EXPECT_EQ(itf->bulk(0x81, buf, 16, 10), 2);
    EXPECT_EQ(buf[1], 2);

    // 70000 is above 0xFFFF, the largest idVendor accepted, so the load is refused instead of
    // cutting the number to 16 bits.
    const char* bad = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>devices</key><array>
      <dict><key>usb</key><dict><key>interfaces</key><array><dict><key>idVendor</key><integer>70000</integer>
      </dict></array></dict></dict></array></dict></plist>)";
    EXPECT_FALSE(std::make_shared<usb::FakeContext>()->load(*foundation::plist::parse(bad), &why));
}

TEST(UsbFake, InterruptPacketsComeOnceAtTheirTimeAndReadsTimeOutOnTheClock) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Installed before add, because add stamps the device with the current time and packet times
    // count from that stamp.
    dispatch::ScopedClock scoped(clock);
    clock->setAutoAdvance(true);
    auto ctx = std::make_shared<usb::FakeContext>();
    const std::size_t index = ctx->add(scanner());
    ctx->addInterrupt(index, std::chrono::seconds(2), {0, 0, 0, 0, 1});
    int error = 0;
    auto itf = ctx->open(ctx->interfaces()[0], &error);
    ASSERT_TRUE(itf);
    std::uint8_t buf[256];
    const auto start = dispatch::now();
    // The window ends at 0.3 s, before the packet at 2 s, so the wait stops at the deadline and
    // the packet stays queued.
    EXPECT_EQ(itf->interrupt(0x83, buf, sizeof buf, 300), usb::kErrTimeout);
    EXPECT_EQ(dispatch::now() - start, std::chrono::milliseconds(300));
    // A read whose window reaches the packet's time returns it then.
    EXPECT_EQ(itf->interrupt(0x83, buf, sizeof buf, 5000), 5);
    // The second read began at 0.3 s and could have run to 5.3 s, but it returned at the packet's
    // time.
    EXPECT_EQ(dispatch::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(buf[4], 1);
    EXPECT_EQ(itf->interrupt(0x83, buf, sizeof buf, 300), usb::kErrTimeout);

    // Affects later opens only; itf stays open.
    ctx->setOpenError(index, usb::kErrBusy);
    EXPECT_FALSE(ctx->open(ctx->interfaces()[0], &error));
    EXPECT_EQ(error, usb::kErrBusy);
}

TEST(UsbFake, ConfigurationCarriesInterruptsAndBusy) {
    foundation::Value packet{foundation::Value::Dictionary{}};
    packet.set("after", 1.5);
    // Ten hex digits, five bytes. A string is accepted here in place of plist data.
    packet.set("data", "0000000001");
    foundation::Value itf{foundation::Value::Dictionary{}};
    itf.set("idVendor", 0xFFF0);
    itf.set("busy", true);
    itf.set("interrupts", foundation::Value::Array{packet});
    foundation::Value usbSection{foundation::Value::Dictionary{}};
    usbSection.set("interfaces", foundation::Value::Array{itf});
    foundation::Value dev{foundation::Value::Dictionary{}};
    dev.set("usb", usbSection);
    foundation::Value root{foundation::Value::Dictionary{}};
    root.set("devices", foundation::Value::Array{dev});
    // A context on the stack is enough, since the busy error returns before open needs a
    // shared_ptr to the context.
    usb::FakeContext ctx;
    std::string why;
    ASSERT_TRUE(ctx.load(root, &why)) << why;
    int error = 0;
    EXPECT_FALSE(ctx.open(ctx.interfaces()[0], &error));
    EXPECT_EQ(error, usb::kErrBusy);

    // Three characters cannot form whole bytes, so the odd length alone makes the load fail,
    // before the x is looked at.
    packet.set("data", "00x");
    itf.set("interrupts", foundation::Value::Array{packet});
    usbSection.set("interfaces", foundation::Value::Array{itf});
    dev.set("usb", usbSection);
    root.set("devices", foundation::Value::Array{dev});
    usb::FakeContext bad;
    EXPECT_FALSE(bad.load(root, &why));
}
