// KwNP: the codec (headers, notify, discovery and device-id replies), and one
// transfer against a responder on loopback UDP.
#include "kwnp/kwnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "dispatch/clock.h"

namespace kwnp = agent::kwnp;

namespace {

// Each try's reply window in the transfer tests.
constexpr auto kWindow = std::chrono::seconds(3);

// Answers each request datagram with what the script makes of it (nothing
// for an empty answer list). Given a manual clock, it moves the clock to the
// end of the window of a request it keeps silent about once it has nothing
// more to read: the transfer's window ends because no answer came, never
// because a thread was slow. (The transfer takes its window before the send,
// so the window never reaches past that point.)
class Responder {
  public:
    using Script = std::function<std::vector<std::vector<std::uint8_t>>(int count, const kwnp::Header& request)>;
    // The socket is bound before the thread starts, so port() is valid once the constructor
    // returns. A datagram sent before the loop's first poll waits in the socket's queue.
    explicit Responder(Script script, std::shared_ptr<dispatch::ManualClock> clock = nullptr)
        : script_(std::move(script)), clock_(std::move(clock)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname
        // then reads back which it was. Tests that run side by side therefore cannot collide on a
        // fixed port.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since the loop uses the descriptor, the script and the clock from its
        // first pass.
        thread_ = std::thread([this] { loop(); });
    }
    // The join comes before the close, so the loop never polls a descriptor that is already
    // closed. The loop looks at done_ at least after every 10 ms poll, which keeps the wait short.
    ~Responder() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Counts the datagrams whose header decoded, answered or not. It is atomic because the test
    // thread reads it while the loop's thread adds to it.
    int requests() const { return count_; }

  private:
    void loop() {
        // Large enough for any UDP datagram, so none is cut before its header's length is checked
        // against its size.
        std::vector<std::uint8_t> buf(65536);
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout serves two ends: the loop notices done_, and an empty poll is the
            // sign that nothing more is waiting to be read.
            if (::poll(&p, 1, 10) <= 0) {
                // Runs only after a request that got no answer. Once the clock stands at
                // windowEnd_ the condition is false, so one silent request moves the clock once,
                // however many empty polls follow.
                if (clock_ && silent_ && clock_->now() < windowEnd_) clock_->advance(windowEnd_ - clock_->now());
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const auto h = kwnp::decodeHeader(buf.data(), static_cast<std::size_t>(n));
            if (!h) continue;
            // The count goes up before the script runs, so the first request is number 1 and
            // requests() already includes a request when its answer arrives.
            const auto answers = script_(++count_, *h);
            silent_ = answers.empty();
            if (clock_) windowEnd_ = clock_->now() + kWindow;
            for (const auto& answer : answers) {
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    Script script_;
    std::shared_ptr<dispatch::ManualClock> clock_;
    // Only the responder's thread reads and writes these.
    bool silent_ = false;
    dispatch::SteadyTime windowEnd_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> count_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Starts from the request's own header, so code and sequence match what the transfer waits for;
// only type and error change. Callers spoil one part of the result when they need a reply that
// must be ignored.
std::vector<std::uint8_t> replyTo(const kwnp::Header& request, std::vector<std::uint8_t> payload,
                                  std::uint16_t error = 0) {
    kwnp::Header h = request;
    h.type = kwnp::kReply;
    h.error = error;
    return kwnp::encodePacket(h, payload);
}

}  // namespace

TEST(KwnpCodec, HeaderAndPayloadLayouts) {
    kwnp::Header h;
    h.code = kwnp::kDeviceId;
    // Two different bytes show the order on the wire: 0x0102 must appear as 1, 2 at offsets 8 and
    // 9, high byte first.
    h.sequence = 0x0102;
    const auto packet = kwnp::encodePacket(h, {0, 0, 0, 0});
    EXPECT_EQ(packet,
              (std::vector<std::uint8_t>{'K', 'W', 'N', 'P', 0x02, 0x30, 0, 0, 1, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    // Set only now: the packet above already carries 4 in bytes 12 to 15, taken from the payload's
    // size. The decoded header has that length, so the expected one needs it to compare equal.
    h.length = 4;
    EXPECT_EQ(kwnp::decodeHeader(packet.data(), packet.size()), h);
    auto longer = packet;
    longer.push_back(0);
    EXPECT_FALSE(kwnp::decodeHeader(longer.data(), longer.size()));  // length does not match the size
    // One byte short of the 16-byte header.
    EXPECT_FALSE(kwnp::decodeHeader(packet.data(), 15));
    auto wrongMagic = packet;
    wrongMagic[0] = 'X';
    EXPECT_FALSE(kwnp::decodeHeader(wrongMagic.data(), wrongMagic.size()));

    kwnp::NotifyRequest r;
    r.subCommand = kwnp::kPolling;
    r.stamp = 0x11223344;
    r.dateTime = "20250102030405";
    const auto polling = kwnp::encodeNotifyPayload(r);
    // The offsets below add up to this size: 20 bytes from offset 76 end at 96, the count 16 ends
    // in byte 99, and 16 bytes from offset 100 end at 116. The 14 digits of the date fill the
    // start of that last area.
    ASSERT_EQ(polling.size(), 116u);
    EXPECT_EQ(polling[1], 2);
    // The stamp is written high byte first, so 0x11 of 0x11223344 comes at offset 4.
    EXPECT_EQ(polling[4], 0x11);
    EXPECT_EQ(polling[75], 20);
    EXPECT_EQ(polling[99], 16);
    EXPECT_EQ(std::string(polling.begin() + 100, polling.begin() + 114), "20250102030405");
    r.subCommand = kwnp::kEventAcknowledge;
    r.eventHead = {9, 8, 7, 6};
    const auto ack = kwnp::encodeNotifyPayload(r);
    ASSERT_EQ(ack.size(), 100u);
    // The event head starts at offset 76, right after the part both sub-commands share. The
    // optional size argument sets how much room the event gets: 16 makes the payload 80 bytes, 20
    // fewer than the default.
    EXPECT_EQ(ack[76], 9);
    EXPECT_EQ(kwnp::encodeNotifyPayload(r, 16).size(), 80u);
}

TEST(KwnpCodec, RepliesAreCheckedAgainstTheirDatagram) {
    // status 0x8000, stamp 7, N = 4000 with only 40 bytes present.
    std::vector<std::uint8_t> p = {0, 0, 0x80, 0, 0, 0, 0, 7, 0, 0, 0x0F, 0xA0};
    // The claimed 4000 is 0x0FA0 in bytes 8 to 11. The data starts at offset 12, and the decoder
    // must stop at the 40 bytes that are there instead of trusting the claim.
    p.resize(p.size() + 40, 0x55);
    const auto r = kwnp::decodeNotifyReply(p.data(), p.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0x8000);
    EXPECT_EQ(r->stamp, 7u);
    EXPECT_EQ(r->interruptData.size(), 40u);
    EXPECT_TRUE(r->appInfo.empty());
    EXPECT_EQ(kwnp::acknowledgedEventSize(*r), 36u);
    // N = 200 present in full: clamped to the 128-byte area; the info after it is read.
    std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 200};
    // The clamp limits what is kept, not where reading goes on: the info's length is found at 12 +
    // 200 = 212. Going on from 12 + 128 would take filler bytes of value 1 for a length.
    q.resize(q.size() + 200, 1);
    for (std::uint8_t b : {0, 0, 0, 10}) q.push_back(b);
    q.resize(q.size() + 3, 2);
    const auto s = kwnp::decodeNotifyReply(q.data(), q.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->interruptData.size(), 128u);
    EXPECT_EQ(s->appInfo.size(), 3u);  // claimed 10, 3 present
    // The fixed part, status, stamp and N, is 12 bytes, so 11 cannot hold it.
    EXPECT_FALSE(kwnp::decodeNotifyReply(q.data(), 11));

    // The leading two-byte length counts itself: 9 is 2 plus the 7 characters of the text.
    const std::vector<std::uint8_t> id = {0, 9, 'M', 'D', 'L', ':', 'Z', 'A', '1'};
    EXPECT_EQ(kwnp::decodeDeviceIdReply(id.data(), id.size()), "MDL:ZA1");
    EXPECT_FALSE(kwnp::decodeDeviceIdReply(id.data(), 8));  // the length runs past the payload
    EXPECT_FALSE(kwnp::decodeDeviceIdReply(id.data(), 1));
    // Four bytes, high byte first: 0, 0, 1, 0 is 256. With one byte fewer there is no number at
    // all, not a smaller one.
    const std::vector<std::uint8_t> number = {0, 0, 1, 0};
    EXPECT_EQ(kwnp::decodeNumberReply(number.data(), number.size()), 256u);
    EXPECT_FALSE(kwnp::decodeNumberReply(number.data(), 3));
}

TEST(KwnpTransfer, RetriesIgnoresWhatDoesNotMatchAndPassesErrorsUp) {
    // Responders and transfers share this manual clock, so the three-second windows pass without
    // three seconds of waiting.
    const auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    // Answers the third request only, after a reply of the wrong sequence and
    // one whose length field is wrong.
    Responder third(
        [](int count, const kwnp::Header& h) -> std::vector<std::vector<std::uint8_t>> {
            // An empty list makes the responder move the clock to the window's end, and the
            // transfer sends again. Two silent rounds and one answered give the three requests
            // expected below.
            if (count < 3) return {};
            kwnp::Header other = h;
            other.sequence = static_cast<std::uint16_t>(h.sequence + 1);
            // Byte 15 is the low byte of the length field. Saying 9 over a 4-byte payload makes
            // the header fail to decode.
            auto badLength = replyTo(h, {1, 2, 3, 4});
            badLength[15] = 9;
            // The two replies to be ignored go first, and each has a payload of its own. Had
            // either been taken, the number decoded below would not be 42.
            return {replyTo(other, {9, 9, 9, 9}), badLength, replyTo(h, {0, 0, 0, 42})};
        },
        clock);
    kwnp::Transfer t("127.0.0.1", third.port());
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(t.exchange(kwnp::kVersionInfo, {}, &reply, kWindow), 0);
    EXPECT_EQ(third.requests(), 3);
    EXPECT_EQ(kwnp::decodeNumberReply(reply.data(), reply.size()), 42u);

    // A notify is tried once.
    Responder silent([](int, const kwnp::Header&) { return std::vector<std::vector<std::uint8_t>>{}; }, clock);
    kwnp::Transfer n("127.0.0.1", silent.port());
    EXPECT_EQ(n.exchange(kwnp::kNotify, kwnp::encodeNotifyPayload({}), &reply, kWindow), kwnp::Transfer::kNoReply);
    // A second try would have reached the same responder and raised this to 2.
    EXPECT_EQ(silent.requests(), 1);

    Responder failing(
        [](int, const kwnp::Header& h) { return std::vector<std::vector<std::uint8_t>>{replyTo(h, {}, 0x12)}; });
    kwnp::Transfer e("127.0.0.1", failing.port());
    // The error field of a matching reply comes back as the result of exchange, where 0 stands for
    // success.
    EXPECT_EQ(e.exchange(kwnp::kDeviceId, {0, 0, 0, 0}, &reply), 0x12);
    EXPECT_EQ(kwnp::Transfer("not an address").exchange(kwnp::kDeviceId, {}, &reply), kwnp::Transfer::kBadAddress);
}

// A discovery reply counts only as the answer to this search's request, from
// the very device it names, inside the interface's sub-network.
TEST(KwnpCodec, DiscoveryRepliesCountOnlyFromTheDeviceTheyName) {
    const std::uint32_t device = 0x0A4D0002;   // 10.77.0.2
    const std::uint32_t address = 0x0A4D0001;  // the interface: 10.77.0.1/24
    const std::uint32_t netmask = 0xFFFFFF00;
    // The defaults build the one acceptable reply, so each case below changes only the argument it
    // is about. Sequence 7 is the number passed as the search's own in the loop.
    const auto reply = [](std::uint32_t named, std::uint16_t hardware = 1, std::uint16_t sequence = 7,
                          std::uint8_t type = kwnp::kReply, std::uint16_t error = 0, std::uint8_t macLength = 6) {
        std::vector<std::uint8_t> p = {
            std::uint8_t(hardware >> 8), std::uint8_t(hardware), 0x08, 0x00, macLength, 4, 0x02, 0x77, 0, 0, 0, 0x02};
        // The address goes out high byte first: 0x0A4D0002 becomes 10, 77, 0, 2.
        for (int i = 3; i >= 0; --i) p.push_back(std::uint8_t(named >> (8 * i)));
        kwnp::Header h;
        h.type = type;
        h.code = kwnp::kNetworkInfo;
        h.sequence = sequence;
        h.error = error;
        return kwnp::encodePacket(h, p);
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::uint32_t source;
        bool taken;
    };
    // The header still claims the full 16-byte payload while only 15 bytes follow it.
    std::vector<std::uint8_t> cut = reply(device);
    cut.pop_back();
    const std::vector<Case> cases = {
        {"the device's own reply", reply(device), device, true},
        {"another request's reply", reply(device, 1, 8), device, false},
        {"a request, not a reply", reply(device, 1, 7, kwnp::kRequest), device, false},
        {"an error reply", reply(device, 1, 7, kwnp::kReply, 3), device, false},
        {"not Ethernet", reply(device, 6), device, false},
        {"a 4-byte hardware address", reply(device, 1, 7, kwnp::kReply, 0, 4), device, false},
        {"names another address", reply(0x0A4D0003), device, false},
        {"outside the sub-network", reply(0x0A4E0002), 0x0A4E0002, false},
        {"cut short", cut, device, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info =
            kwnp::acceptDiscoveryReply(c.datagram.data(), c.datagram.size(), 7, c.source, address, netmask);
        ASSERT_EQ(info.has_value(), c.taken);
        if (!info) continue;
        EXPECT_EQ(kwnp::ipv4Text(info->ipv4), "10.77.0.2");
        EXPECT_EQ(kwnp::macText(info->mac), "02.77.00.00.00.02");
    }
}

TEST(KwnpCodec, DeviceIdsGiveModelMakerAndServiceFlags) {
    struct Case {
        std::string id;
        kwnp::DeviceIdFields fields;
        bool serviceAttribute;
    };
    // The expected fields are model, maker and services. The short keys MDL and MFG win over the
    // long ones in either order, blanks around a key are dropped, an empty MDL gives way to MODEL,
    // and an entry without a colon is skipped. The service attribute goes with "KWNPe"; plain
    // "KWNP" does not bring it.
    const Case cases[] = {
        {"MFG:Vessa;CMD:ESC;MDL:ZA900;SOJ:KWNPe,IPP;", {"ZA900", "Vessa", "KWNPe,IPP"}, true},
        {"MANUFACTURER:Vessa;MODEL:ZA900;", {"ZA900", "Vessa", ""}, false},
        {"MODEL:long;MDL:short;MFG:a;MANUFACTURER:b", {"short", "a", ""}, false},
        {" MDL :ZA1; SOJ:KWNP;", {"ZA1", "", "KWNP"}, false},
        {"MDL:;MODEL:ZA2;no colon;", {"ZA2", "", ""}, false},
        {"", {"", "", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kwnp::parseDeviceId(c.id), c.fields);
        EXPECT_EQ(kwnp::answersServiceAttribute(kwnp::parseDeviceId(c.id)), c.serviceAttribute);
    }
    // The top bit alone decides: with all the lower 31 bits set the answer is still true, and with
    // only bit 31 set it turns false.
    EXPECT_TRUE(kwnp::noPushFromServiceAttribute(0));
    EXPECT_TRUE(kwnp::noPushFromServiceAttribute(0x7FFFFFFF));
    EXPECT_FALSE(kwnp::noPushFromServiceAttribute(0x80000000));
}
