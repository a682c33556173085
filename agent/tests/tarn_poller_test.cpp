// The notify (Tarn) poller against the simulated network scanner on loopback,
// on a sped-up clock.
#include "agent/tarn_poller.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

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

struct TarnFixture {
    dispatch::ScopedClock scoped;
    std::unique_ptr<simnet::SimNetScanner> scanner;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::mutex m;
    std::string computer = "lab-pc";

    explicit TarnFixture(simnet::Scenario scenario = {}, std::shared_ptr<dispatch::Clock> clock = {})
        : scoped(clock ? clock : std::make_shared<dispatch::ScaledClock>(50)) {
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
    // Every notify frame's command and stamp note, in arrival order.
    std::vector<std::pair<int, std::string>> notifyFrames() const { return commands(); }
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

// Whether the loopback scanner's thread sleeps, that is, has no frame in
// hand: it logs a frame as it takes it, and the clock must not move past a
// frame the load keeps it from taking yet.
bool scannerAsleep() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return true;
    bool asleep = true;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != "simnetscanner") continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'S') asleep = false;
    }
    ::closedir(dir);
    return asleep;
}

// Drives a manual clock: whenever a thread waits on it, it moves on by 50 ms;
// while the poller works (a connection, a write, the plug-in's own short
// real-time read wait) it stands still. So the clock's time of each notify
// frame and launch shows the poller's waits alone, to a step (nor does it
// move while the scanner has a frame in hand). With a scanner
// that answers, the wrapper's read pauses come only from the machine's load
// (the answer missed the real-time wait): the steps spent in them are left out
// of the times unless the test counts them.
class ClockPump {
  public:
    struct Frame {
        int command;
        double seconds;
    };

    enum class ReadPauses { LeftOut, Counted };

    ClockPump(std::shared_ptr<dispatch::ManualClock> clock, TarnFixture& f, ReadPauses pauses = ReadPauses::LeftOut)
        : clock_(std::move(clock)),
          f_(f),
          start_(clock_->now()),
          countPauses_(pauses == ReadPauses::Counted),
          thread_([this] { run(); }) {}
    ~ClockPump() { stop(); }

    std::vector<Frame> stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
            note();
        }
        return frames();
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lock(m_);
        return frames_;
    }
    std::vector<double> launchTimes() const {
        std::lock_guard<std::mutex> lock(m_);
        return launches_;
    }
    // The clock's time since the start, less the steps spent in read pauses.
    double seconds() const { return std::chrono::duration<double>(clock_->now() - start_ - paused_.load()).count(); }
    void release() { hold_ = false; }
    // Holds the clock at least `after` seconds past the last frame, with the
    // poller blocked in a wait of its own (a stop's moment), not in a read
    // pause. False when the poller was found elsewhere (the clock is released
    // again).
    bool holdInWaitAfterLastFrame(double after) {
        const auto last = frames().back();
        if (!eventually([&] { return seconds() >= last.seconds + after; })) return false;
        hold_ = true;
        const bool blocked = clock_->waitUntilBlocked(1);
        bool pausing;
        {
            std::lock_guard<std::mutex> lock(m_);  // no step under way
            pausing = inPauseLocked();
        }
        if (blocked && !pausing && frames().back().seconds == last.seconds) return true;
        hold_ = false;
        return false;
    }

  private:
    // Whether the poller sleeps in a read pause now: sleeps on this clock are
    // the wrapper's pauses (the poller's own waits are condition waits), and
    // one that is seen for the first time began at the present time, since
    // only the pump moves the clock.
    bool inPauseLocked() {
        const std::vector<dispatch::Duration> sleeps = clock_->sleeps();
        if (sleeps.size() > sleepsSeen_) {
            sleepsSeen_ = sleeps.size();
            pauseEnd_ = clock_->now() + sleeps.back();
        }
        return clock_->now() < pauseEnd_;
    }
    void note() {
        const auto log = f_.scanner->log();
        const std::size_t launches = f_.launcher->count();
        std::lock_guard<std::mutex> lock(m_);
        for (; seen_ < log.size(); ++seen_) {
            const auto& e = log[seen_];
            if (e.port == "notify" && e.bytes.size() >= 2) {
                frames_.push_back({e.bytes[0] << 8 | e.bytes[1], seconds()});
            }
        }
        while (launches_.size() < launches) launches_.push_back(seconds());
    }
    void run() {
        while (!done_) {
            note();
            {
                std::lock_guard<std::mutex> lock(m_);
                if (!hold_ && clock_->blockedCount() >= 1 && scannerAsleep()) {
                    if (inPauseLocked() && !countPauses_) paused_ = paused_.load() + kStep;
                    clock_->advance(kStep);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<dispatch::ManualClock> clock_;
    TarnFixture& f_;
    dispatch::SteadyTime start_;
    const bool countPauses_;
    mutable std::mutex m_;
    std::vector<Frame> frames_;
    std::vector<double> launches_;
    std::size_t seen_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> hold_{false};
    static constexpr dispatch::Duration kStep = std::chrono::milliseconds(50);
    std::atomic<dispatch::Duration> paused_{dispatch::Duration::zero()};
    std::size_t sleepsSeen_ = 0;     // guarded by m_
    dispatch::SteadyTime pauseEnd_;  // guarded by m_
    std::thread thread_;
};

}  // namespace

TEST(TarnPoller, RegistersPollsAndLaunchesOnAnEventThenCancelsOnStop) {
    simnet::Scenario s;
    s.pollingReplies = {{0, {}, std::nullopt}, {0x8000, eventBytes(36), std::nullopt}, {2, {}, std::nullopt}};
    auto clock = std::make_shared<dispatch::ManualClock>();
    TarnFixture f(s, clock);
    auto p = f.poller();
    ClockPump pump(clock, f);
    ASSERT_TRUE(p->detatchPollingThread());
    // Register, two Pollings 4 s apart; the event's launch opens the next
    // cycle at once; status 2 asks again at once; then 4 s between Pollings.
    ASSERT_TRUE(eventually([&] { return pump.frames().size() >= 6; }));
    const auto frames = pump.frames();
    const std::vector<int> commands = {1, 2, 2, 2, 2, 2};
    const std::vector<double> at = {0, 4, 8, 12, 12, 16};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(frames[i].command, commands[i]) << i;
        EXPECT_NEAR(frames[i].seconds - frames[0].seconds, at[i], 0.5) << i;
    }
    ASSERT_EQ(f.launcher->count(), 1u);
    EXPECT_NEAR(pump.launchTimes()[0] - frames[0].seconds, 8, 0.5);
    const auto r = f.launcher->records()[0];
    const auto bytes = eventBytes(36);
    EXPECT_EQ(*r.eventData, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()));
    EXPECT_EQ((*r.eventData)[19], 3);
    EXPECT_EQ(r.bonjourName, "Vessa ZA540 lab");
    EXPECT_EQ(r.deviceName, "ZA540");
    EXPECT_EQ(r.fileID, "VessaKw_PushScan");
    EXPECT_EQ(p->notifyState(), 2);
    EXPECT_EQ(p->stamp(), 0x5A3B0001u);

    // A stop in the 4 s wait after status 0: the wait ends without the clock
    // moving and the registration is cancelled.
    bool inWait = false;
    for (int tries = 0; tries < 5 && !inWait; ++tries) {
        const std::size_t n = pump.frames().size();
        ASSERT_TRUE(eventually([&] { return pump.frames().size() > n; }));
        inWait = pump.holdInWaitAfterLastFrame(1.0);
    }
    ASSERT_TRUE(inWait);
    const double stopAt = pump.seconds();
    p->requestStop();
    ASSERT_TRUE(eventually([&] { return f.countOf(4) == 1; }));
    EXPECT_EQ(pump.seconds(), stopAt);
    pump.release();
    EXPECT_TRUE(p->deletePollingThread());
    EXPECT_EQ(pump.stop().back().command, 4);
    for (const auto& fr : f.notifyFrames()) {
        if (fr.first != 1) {
            EXPECT_EQ(fr.second, "stamp-ok") << fr.first;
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
    TarnFixture f;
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

TEST(TarnPoller, ASilentScannerIsRegisteredAgainAfterTheFailureWaitAndAStopThereSendsNoCancel) {
    simnet::Scenario s;
    s.silent = true;
    auto clock = std::make_shared<dispatch::ManualClock>();
    TarnFixture f(s, clock);
    auto p = f.poller();
    ClockPump pump(clock, f, ClockPump::ReadPauses::Counted);
    ASSERT_TRUE(p->detatchPollingThread());
    // One write per exchange; the reply never comes: the wrapper's not-ready
    // schedule (10.11 s), the 20 s wait, then Register again.
    ASSERT_TRUE(eventually([&] { return pump.frames().size() >= 2; }));
    const auto frames = pump.frames();
    EXPECT_EQ(frames[0].command, 1);
    EXPECT_EQ(frames[1].command, 1);
    EXPECT_NEAR(frames[1].seconds - frames[0].seconds, 30.15, 0.5);
    EXPECT_EQ(p->notifyState(), 1);

    // In the next failure wait (after the read's pauses), a stop ends the
    // wait without the clock moving, and sends no Cancel.
    ASSERT_TRUE(pump.holdInWaitAfterLastFrame(12.0));
    p->requestStop();
    EXPECT_TRUE(eventually([&] { return p->threadStatus() == 2; }));
    pump.release();
    EXPECT_TRUE(p->deletePollingThread());
    EXPECT_EQ(pump.stop().size(), 2u);
    EXPECT_EQ(f.countOf(4), 0u);
}

TEST(TarnPoller, StatusStopEndsThePollerAndAnOversizeLengthIsClamped) {
    simnet::Scenario s;
    s.pollingReplies = {{0x8000, eventBytes(128, 9), 4000u}, {2, {}, std::nullopt}, {0x100, {}, std::nullopt}};
    TarnFixture f(s);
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
