// The notify (Tarn) poller against the simulated network scanner on loopback,
// on a sped-up clock.
#include <gtest/gtest.h>

#include "agent/tarn_poller.h"
#include "simnetscanner/sim_net_scanner.h"
#include "support.h"

using namespace agenttest;

namespace {

std::vector<std::uint8_t> eventBytes(std::size_t n, std::uint8_t byte19 = 3) {
    std::vector<std::uint8_t> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i + 1);
    if (n > 23) d[23] = byte19;  // byte 19 of the event bytes, after the 4-byte header
    return d;
}

struct Fixture {
    dispatch::ScopedClock scoped{std::make_shared<dispatch::ScaledClock>(50)};
    std::unique_ptr<simnet::SimNetScanner> scanner;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::mutex m;
    std::string computer = "lab-pc";

    explicit Fixture(simnet::Scenario scenario = {}) {
        std::string why;
        scanner = simnet::SimNetScanner::start(scenario, 0, 0, &why);
        if (!scanner) throw std::runtime_error(why);
        scanner->usePorts();
    }
    std::shared_ptr<agent::KELVAGENT_Tarn_Polling> poller() {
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
        auto p = std::make_shared<agent::KELVAGENT_Tarn_Polling>(env);
        p->setPollingInfo("Vessa ZA540 lab", "", "Vessa ZA540", "");
        p->setEventSize(32);
        p->setBundleVersion("2.0");
        return p;
    }
    // The notify commands the scanner got, with their stamp notes.
    std::vector<std::pair<int, std::string>> commands() const {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& e : scanner->log()) {
            if (e.port == "notify" && e.bytes.size() >= 2) out.emplace_back(e.bytes[0] << 8 | e.bytes[1], e.note);
        }
        return out;
    }
    std::size_t countOf(int command) const {
        std::size_t n = 0;
        for (const auto& c : commands()) n += c.first == command;
        return n;
    }
    std::vector<std::uint8_t> nameOfRegister(std::size_t which) const {
        std::size_t seen = 0;
        for (const auto& e : scanner->log()) {
            if (e.port == "notify" && e.bytes.size() == 116 && e.bytes[1] == 1 && seen++ == which) {
                return {e.bytes.begin() + 8, e.bytes.begin() + 72};
            }
        }
        return {};
    }
};

}  // namespace

TEST(TarnPoller, RegistersPollsAndLaunchesOnAnEventThenCancelsOnStop) {
    simnet::Scenario s;
    s.pollingReplies = {{0, {}, std::nullopt}, {0x8000, eventBytes(36), std::nullopt}};
    Fixture f(s);
    auto p = f.poller();
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 1; }));
    const auto r = f.launcher->records()[0];
    const auto bytes = eventBytes(36);
    EXPECT_EQ(*r.eventData, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()));
    EXPECT_EQ((*r.eventData)[19], 3);
    EXPECT_EQ(r.bonjourName, "Vessa ZA540 lab");
    EXPECT_EQ(r.deviceName, "ZA540");
    EXPECT_EQ(r.fileID, "VessaKw_PushScan");
    EXPECT_TRUE(eventually([&] { return p->notifyState() == 2 && f.countOf(2) >= 3; }));
    EXPECT_EQ(p->stamp(), 0x5A3B0001u);
    EXPECT_TRUE(p->deletePollingThread());
    const auto cmds = f.commands();
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds.front().first, 1);
    EXPECT_EQ(cmds.back().first, 4);
    for (const auto& [cmd, note] : cmds) {
        if (cmd != 1) {
            EXPECT_EQ(note, "stamp-ok") << cmd;
        }
    }
    // The registration name: "tester  lab-pc" in UTF-16 big-endian.
    const auto name = f.nameOfRegister(0);
    ASSERT_EQ(name.size(), 64u);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(name[1], 't');
    EXPECT_EQ(name[17], 'l');
}

TEST(TarnPoller, ANameChangeCancelsPollsOnceWithTheOldStampThenRegistersTheNewName) {
    Fixture f;
    auto p = f.poller();
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.countOf(2) >= 1; }));
    {
        std::lock_guard<std::mutex> lock(f.m);
        f.computer = "renamed-pc";
    }
    ASSERT_TRUE(eventually([&] { return f.countOf(1) >= 2; }));
    EXPECT_TRUE(p->deletePollingThread());
    const auto cmds = f.commands();
    // Register, Polling..., Cancel, one Polling (old stamp), Register with the new name.
    std::size_t cancel = 0;
    while (cancel < cmds.size() && cmds[cancel].first != 4) ++cancel;
    ASSERT_LT(cancel + 2, cmds.size());
    EXPECT_EQ(cmds[cancel].second, "stamp-ok");
    EXPECT_EQ(cmds[cancel + 1], std::make_pair(2, std::string("stamp-ok")));
    EXPECT_EQ(cmds[cancel + 2].first, 1);
    const auto second = f.nameOfRegister(1);
    EXPECT_EQ(second[17], 'r');
}

TEST(TarnPoller, AStopAfterAFailureSendsNoCancel) {
    Fixture f;
    auto p = f.poller();
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.countOf(2) >= 1; }));
    // The scanner falls silent: the next exchange fails and the poller waits 20 s.
    simnet::Scenario silent;
    silent.silent = true;
    f.scanner->setScenario(silent);
    const std::size_t before = f.commands().size();
    ASSERT_TRUE(eventually([&] { return f.commands().size() == before + 1; }));
    ASSERT_TRUE(eventually([&] { return p->notifyState() == 1; }));
    EXPECT_TRUE(p->deletePollingThread());
    EXPECT_EQ(f.countOf(4), 0u);
}

TEST(TarnPoller, ASilentScannerIsRegisteredAgainAfterTheFailureWait) {
    simnet::Scenario s;
    s.silent = true;
    Fixture f(s);
    auto p = f.poller();
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.countOf(1) >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(f.commands().size(), f.countOf(1));
    EXPECT_TRUE(p->deletePollingThread());
    EXPECT_EQ(f.countOf(4), 0u);
}

TEST(TarnPoller, StatusStopEndsThePollerAndAnOversizeLengthIsClamped) {
    simnet::Scenario s;
    s.pollingReplies = {{0x8000, eventBytes(128, 9), 4000u}, {2, {}, std::nullopt}, {0x100, {}, std::nullopt}};
    Fixture f(s);
    auto p = f.poller();
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return p->threadStatus() == 2; }, std::chrono::seconds(20)));
    ASSERT_EQ(f.launcher->count(), 1u);
    const auto bytes = eventBytes(128, 9);
    EXPECT_EQ(*f.launcher->records()[0].eventData, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 36));
    // Status 2 went straight on to the next Polling, which said stop: no Cancel.
    EXPECT_EQ(f.countOf(2), 3u);
    EXPECT_EQ(f.countOf(4), 0u);
    EXPECT_TRUE(p->deletePollingThread());
}
