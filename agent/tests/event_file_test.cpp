// The event-file poller: one file is one launch; names from the network and
// links never reach outside the folder; a stop ends every wait at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "agent/poller.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "support.h"

using namespace agenttest;
namespace fs = std::filesystem;

namespace {

struct EventFileFixture {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    fs::path folder = foundation::Paths::container("com.vessa.orbellina.Brisklet") / "PushEventData";
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();

    EventFileFixture() { fs::create_directories(folder); }
    std::shared_ptr<agent::File_Polling> poller(const std::string& name) {
        agent::PollerEnvironment env;
        env.launcher = launcher;
        env.eventFolder = folder;
        auto p = std::make_shared<agent::File_Polling>(env);
        p->setPollingInfo(name, "", "Vessa ZA540", "uuid-1");
        p->setEventSize(32);
        p->setBundleVersion("1.2.3");
        return p;
    }
    static void write(const fs::path& p, std::size_t n, std::uint8_t fill) {
        std::ofstream(p, std::ios::binary) << std::string(n, static_cast<char>(fill));
    }
    // Lets the poller's thread reach its next wait, then moves the clock on.
    void step(double seconds) {
        ASSERT_TRUE(clock->waitUntilBlocked(1));
        clock->advance(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
    }
};

}  // namespace

TEST(EventFilePoller, OneFileIsOneLaunchAndAShortOneLeavesNoStaleBytes) {
    EventFileFixture f;
    f.write(f.folder / "Vessa ZA540 lab.bin", 40, 0xAB);
    auto p = f.poller("Vessa ZA540 lab");
    ASSERT_TRUE(p->detatchPollingThread());
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 1; }));
    EXPECT_FALSE(fs::exists(f.folder / "Vessa ZA540 lab.bin"));
    auto r = f.launcher->records()[0];
    EXPECT_EQ(*r.eventData, std::vector<std::uint8_t>(32, 0xAB));
    EXPECT_EQ(r.deviceName, "ZA540");
    EXPECT_EQ(r.bonjourName, "Vessa ZA540 lab");
    EXPECT_EQ(r.connection, "Network");
    EXPECT_EQ(r.version, "1.2.3");
    EXPECT_EQ(r.eventTime->size(), 14u);

    // A 10-byte file after a full one: its 10 bytes and 22 zeros.
    f.write(f.folder / "Vessa ZA540 lab.bin", 10, 0x11);
    f.step(2.0);  // the wait after the launch
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 2; }));
    std::vector<std::uint8_t> expected(32, 0);
    std::fill(expected.begin(), expected.begin() + 10, 0x11);
    EXPECT_EQ(*f.launcher->records()[1].eventData, expected);

    // A failed launch does not end the poller.
    f.launcher->setOutcome(appleevents::LaunchOutcome::Failed);
    f.write(f.folder / "Vessa ZA540 lab.bin", 1, 1);
    f.step(2.0);
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 3; }));
    f.write(f.folder / "Vessa ZA540 lab.bin", 1, 2);
    f.step(2.0);
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 4; }));
    EXPECT_EQ(p->threadStatus(), 1);

    // A stop in the middle of a wait returns without the clock moving.
    ASSERT_TRUE(f.clock->waitUntilBlocked(1));
    const auto before = dispatch::now();
    EXPECT_TRUE(p->deletePollingThread());
    EXPECT_EQ(dispatch::now(), before);
}

TEST(EventFilePoller, NamesAndLinksThatLeadOutsideReadAndDeleteNothing) {
    EventFileFixture f;
    const fs::path outside = f.folder.parent_path();
    EventFileFixture::write(outside / "x.bin", 32, 1);
    fs::create_directories(f.folder / "a");
    EventFileFixture::write(f.folder / "a" / "b.bin", 32, 2);
    EventFileFixture::write(f.folder / ".hidden.bin", 32, 3);
    for (const std::string& name : std::vector<std::string>{"../x", "a/b", ".hidden", "", std::string(260, 'n')}) {
        auto p = f.poller(name);
        ASSERT_TRUE(p->detatchPollingThread());
        // It refuses the name and ends by itself.
        EXPECT_TRUE(eventually([&] { return p->threadStatus() == 2; })) << name;
        p->deletePollingThread();
    }
    EXPECT_TRUE(fs::exists(outside / "x.bin"));
    EXPECT_TRUE(fs::exists(f.folder / "a" / "b.bin"));
    EXPECT_TRUE(fs::exists(f.folder / ".hidden.bin"));

    // A linked event file: neither the link nor its target is touched.
    fs::create_symlink(outside / "x.bin", f.folder / "L.bin");
    // A linked folder: the poller of a folder that is a link reads nothing.
    const fs::path realEvents = outside / "real-events";
    fs::create_directories(realEvents);
    EventFileFixture::write(realEvents / "M.bin", 32, 4);
    auto linked = f.poller("L");
    ASSERT_TRUE(linked->detatchPollingThread());
    agent::PollerEnvironment env;
    env.launcher = f.launcher;
    env.eventFolder = outside / "linked-events";
    fs::create_directory_symlink(realEvents, env.eventFolder);
    auto viaLink = std::make_shared<agent::File_Polling>(env);
    viaLink->setPollingInfo("M", "", "M", "");
    ASSERT_TRUE(viaLink->detatchPollingThread());
    ASSERT_TRUE(f.clock->waitUntilBlocked(2));
    f.clock->advance(std::chrono::milliseconds(1300));
    ASSERT_TRUE(f.clock->waitUntilBlocked(2));
    EXPECT_EQ(f.launcher->count(), 0u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.folder / "L.bin")));
    EXPECT_TRUE(fs::exists(outside / "x.bin"));
    EXPECT_TRUE(fs::exists(realEvents / "M.bin"));
    EXPECT_FALSE(agent::File_Polling::usableFolder(env.eventFolder));
    EXPECT_TRUE(agent::File_Polling::usableFolder(f.folder));
    linked->deletePollingThread();
    viaLink->deletePollingThread();
}

// A folder or a FIFO under an event file's name is said once, not at every
// look of the poller (the log has no size bound), and skipped; once it is
// gone, an event file there is taken as usual.
TEST(EventFilePoller, AnEntryThatIsNoPlainFileIsLoggedOnceAndSkipped) {
    EventFileFixture f;
    const fs::path log = f.folder.parent_path() / "agent.log";
    ::setenv("ORBELLINA_AGENT_LOG", log.c_str(), 1);
    ASSERT_EQ(::mkfifo((f.folder / "F.bin").c_str(), 0600), 0);
    fs::create_directory(f.folder / "D.bin");
    auto fifo = f.poller("F");
    auto folder = f.poller("D");
    ASSERT_TRUE(fifo->detatchPollingThread());
    ASSERT_TRUE(folder->detatchPollingThread());
    for (int look = 0; look < 5; ++look) {
        ASSERT_TRUE(f.clock->waitUntilBlocked(2));
        f.clock->advance(std::chrono::milliseconds(1300));
    }
    ASSERT_TRUE(f.clock->waitUntilBlocked(2));
    auto said = [&log](const std::string& name) {
        std::ifstream in(log);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            lines += line.find(name + " is not a plain file") != std::string::npos ? 1 : 0;
        }
        return lines;
    };
    EXPECT_EQ(said("F.bin"), 1);
    EXPECT_EQ(said("D.bin"), 1);
    EXPECT_EQ(f.launcher->count(), 0u);
    EXPECT_TRUE(fs::exists(f.folder / "D.bin"));

    fs::remove(f.folder / "F.bin");
    EventFileFixture::write(f.folder / "F.bin", 32, 7);
    f.clock->advance(std::chrono::milliseconds(1300));
    ASSERT_TRUE(eventually([&] { return f.launcher->count() == 1; }));
    EXPECT_FALSE(fs::exists(f.folder / "F.bin"));
    ::unsetenv("ORBELLINA_AGENT_LOG");
    fifo->deletePollingThread();
    folder->deletePollingThread();
}
