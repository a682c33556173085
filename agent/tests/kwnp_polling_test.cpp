// The KwNP notify poller against the tests' KwNP device on loopback, on a
// manual clock: a pump moves the clock on whenever the poller waits (never
// during an exchange), and the device moves it past the reply window of a
// request it leaves unanswered.
#include "kwnp/kwnp_polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kwnpresponder/responder.h"
#include "support.h"

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Holds until `done` is true, in real time, at most 20 s.
template <class F>
bool pollerSoon(F done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::array<std::uint8_t, 32> eventBytes(std::uint8_t page) {
    std::array<std::uint8_t, 32> e{};
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(0x40 + i);
    e[19] = page;  // byte 19 names the push-scan page
    return e;
}

struct KwnpPollerFixture {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::unique_ptr<kwnptest::Responder> scanner;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::shared_ptr<agent::KELVAGENT_KwNP_Polling> poller;
    std::mutex m;
    std::string computer = "lab-pc";
    std::atomic<bool> pumping{true};
    std::thread pump;

    KwnpPollerFixture() {
        scanner = kwnptest::Responder::start({});
        if (!scanner) throw std::runtime_error("no KwNP device");
        // A request left unanswered: its reply window (3 s) passes.
        scanner->setIgnoredHook([c = clock] { c->advance(4s); });
        agent::PollerEnvironment env;
        env.launcher = launcher;
        env.addresses = [](agent::AddressRequest& r) {
            r.flag = true;
            r.ip = "127.0.0.1";
        };
        env.userName = [] { return std::optional<std::string>("tester"); };
        env.computerName = [this] {
            std::lock_guard<std::mutex> lock(m);
            return computer;
        };
        poller = std::make_shared<agent::KELVAGENT_KwNP_Polling>(env);
        poller->setPollingInfo("Vessa ZA900 lab", "", "Vessa ZA900", "");
        poller->setEventSize(32);
        poller->setBundleVersion("2.0");
        poller->setPort(scanner->port());
    }
    ~KwnpPollerFixture() { stop(); }

    void start() {
        // Every wait of the poller ends at once, whatever its length; the
        // clock never moves while it exchanges datagrams.
        pump = std::thread([this] {
            while (pumping) {
                if (poller->inWait() && clock->waitUntilBlocked(1, 5ms) && pumping)
                    clock->advance(60s);
                else
                    std::this_thread::sleep_for(100us);
            }
        });
        ASSERT_TRUE(poller->detatchPollingThread());
    }
    // Stops the pump first: the stop's Cancel then has its whole reply window.
    void stop() {
        pumping = false;
        if (pump.joinable()) pump.join();
        poller->requestStop();
        ASSERT_TRUE(pollerSoon([&] { return poller->threadStatus() == agent::KELVAGENT_Network_Polling::kEnded; }));
        poller->deletePollingThread();
    }
    std::vector<std::uint16_t> commands() const { return scanner->notifySubCommands(); }
    // What the poller did so far, for a failure's message.
    std::string trace() const {
        std::string t = "commands:";
        for (auto c : commands()) t += " " + std::to_string(c);
        t += "; waits:";
        for (double w : poller->waits()) t += " " + std::to_string(int(w));
        return t + "; state " + std::to_string(poller->state());
    }
    std::size_t countOf(std::uint16_t command) const {
        std::size_t n = 0;
        for (auto c : commands()) n += c == command;
        return n;
    }
    std::vector<kwnptest::Request> notifies(std::uint16_t command) const {
        std::vector<kwnptest::Request> out;
        for (const auto& r : scanner->log()) {
            if (r.code == 0x32 && r.subCommand == command) out.push_back(r);
        }
        return out;
    }
};

}  // namespace

TEST(KwnpPoller, RegistersPollsAcknowledgesAnEventLaunchesItAndCancelsAtTheEnd) {
    KwnpPollerFixture f;
    f.start();
    ASSERT_TRUE(pollerSoon([&] { return f.countOf(2) >= 2; })) << f.trace();
    f.scanner->pressButton({0x11, 0x22, 0x33, 0x44}, eventBytes(2));
    ASSERT_TRUE(pollerSoon([&] { return f.launcher->count() == 1; }));
    // Back to polling after the launch.
    const std::size_t polls = f.countOf(2);
    ASSERT_TRUE(pollerSoon([&] { return f.countOf(2) > polls; }));
    f.stop();

    const std::vector<std::uint16_t> commands = f.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(std::vector<std::uint16_t>(commands.begin(), commands.begin() + 3),
              (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(commands.back(), 4) << "no Cancel at the end";
    // The stamp of the registration goes with every Polling and the Cancel;
    // each Polling carries the date and time (116 bytes), the rest 100.
    EXPECT_EQ(f.notifies(1).front().stamp, 0u) << "Register carries no stamp";
    for (const auto& p : f.notifies(2)) {
        EXPECT_EQ(p.stamp, 0x1001u);
        EXPECT_EQ(p.payload.size(), 116u);
    }
    EXPECT_EQ(f.notifies(4).back().stamp, 0x1001u);
    EXPECT_EQ(f.notifies(1).front().payload.size(), 100u);
    // The registration name: the user and the computer, UTF-16 big-endian.
    const std::vector<std::uint8_t> name = f.notifies(1).front().payload;
    EXPECT_EQ(name[8], 0);
    EXPECT_EQ(name[9], 't');
    // One acknowledge, right after the Polling that brought the event,
    // carrying the event's first 4 bytes.
    const auto acks = f.notifies(5);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(acks[0].payload.begin() + 76, acks[0].payload.begin() + 80),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // The record carries the event bytes the acknowledge counted (36 less the header).
    const auto records = f.launcher->records();
    ASSERT_EQ(records.size(), 1u);
    const auto e = eventBytes(2);
    EXPECT_EQ(records[0].eventData, std::vector<std::uint8_t>(e.begin(), e.end()));
    EXPECT_EQ(records[0].bonjourName, "Vessa ZA900 lab");
    EXPECT_EQ(records[0].connection, KELVOAGENT_MPPS_VAL_CONNECTION_LAN);
    // Registered, and after the launch: 4 s each; nothing else made it wait longer.
    const std::vector<double> waits = f.poller->waits();
    ASSERT_GE(waits.size(), 2u);
    for (double w : waits) EXPECT_EQ(w, 4.0);
}

// What each answer to a Polling leads to: the wait the poller takes after it
// and the command it sends next.
TEST(KwnpPoller, EachPollingAnswerHasItsWaitAndItsNextCommand) {
    struct Case {
        const char* what;
        std::optional<std::uint16_t> status;  // none: no answer
        double wait;                          // after the Polling; 0: none
        std::vector<std::uint16_t> next;      // the commands after the Polling
    };
    const Case cases[] = {
        {"not registered", 1, 4, {0, 1}}, {"busy", 3, 10, {2}},
        {"update wanted", 2, 4, {3, 2}},  {"no answer", std::nullopt, 20, {0, 1}},
        {"stop watching", 0x100, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KwnpPollerFixture f;
        if (c.status)
            f.scanner->scriptStatus(2, *c.status);
        else
            f.scanner->dropNext(0x32, 1, 2);
        f.start();
        if (c.next.empty()) {
            // The scanner asked not to be watched: the poller ends by itself, without a Cancel.
            ASSERT_TRUE(
                pollerSoon([&] { return f.poller->threadStatus() == agent::KELVAGENT_Network_Polling::kEnded; }));
        } else {
            ASSERT_TRUE(pollerSoon([&] { return f.commands().size() >= 3 + c.next.size(); }));
        }
        f.stop();
        const std::vector<std::uint16_t> commands = f.commands();
        ASSERT_GE(commands.size(), 3u + c.next.size());
        EXPECT_EQ(std::vector<std::uint16_t>(commands.begin(), commands.begin() + 3),
                  (std::vector<std::uint16_t>{0, 1, 2}));
        EXPECT_EQ(std::vector<std::uint16_t>(commands.begin() + 3, commands.begin() + 3 + c.next.size()), c.next);
        if (c.next.empty()) {
            EXPECT_EQ(commands.size(), 3u) << "a command after the scanner said stop";
        }
        const std::vector<double> waits = f.poller->waits();
        ASSERT_GE(waits.size(), 1u);
        EXPECT_EQ(waits[0], 4.0);  // registered
        if (c.wait > 0) {
            ASSERT_GE(waits.size(), 2u);
            EXPECT_EQ(waits[1], c.wait);
        } else {
            EXPECT_EQ(waits.size(), 1u);
        }
    }
}

// A new computer name while registered: the old registration is cancelled,
// the Polling in hand still goes out with the old stamp, and the poller
// registers again under the new name.
TEST(KwnpPoller, ANewComputerNameCancelsTheRegistrationAndRegistersAgain) {
    KwnpPollerFixture f;
    f.start();
    ASSERT_TRUE(pollerSoon([&] { return f.countOf(2) >= 1; }));
    {
        std::lock_guard<std::mutex> lock(f.m);
        f.computer = "new-pc";
    }
    ASSERT_TRUE(pollerSoon([&] { return f.countOf(1) >= 2; }));
    f.stop();
    const std::vector<std::uint16_t> commands = f.commands();
    const auto cancel = std::find(commands.begin(), commands.end(), 4);
    ASSERT_NE(cancel, commands.end());
    ASSERT_GE(commands.end() - cancel, 4);
    EXPECT_EQ(std::vector<std::uint16_t>(cancel, cancel + 4), (std::vector<std::uint16_t>{4, 2, 0, 1}));
    const auto cancels = f.notifies(4);
    const auto registers = f.notifies(1);
    EXPECT_EQ(cancels.front().stamp, 0x1001u);
    // Inquire after the Cancel: the Polling with the old stamp was refused.
    const auto name = [](const kwnptest::Request& r) {
        return std::vector<std::uint8_t>(r.payload.begin() + 8, r.payload.begin() + 72);
    };
    EXPECT_NE(name(registers[0]), name(registers[1]));
    const auto second = name(registers[1]);
    std::string text;
    for (std::size_t i = 1; i < second.size(); i += 2) text += static_cast<char>(second[i]);
    EXPECT_NE(text.find("new-pc"), std::string::npos) << text;
}
