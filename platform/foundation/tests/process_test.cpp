#include "foundation/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace foundation {
namespace {

TEST(ProcessTest, LivenessOfAForkedChildThroughItsLife) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Runs until the parent closes the pipe.
        ::close(pipeFds[1]);
        char c;
        while (::read(pipeFds[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(pipeFds[0]);
    EXPECT_TRUE(isAlive(child));

    ::close(pipeFds[1]);
    // Wait for the exit but leave the child unreaped: a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(isAlive(child)) << "a zombie counts as gone";

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(isAlive(child)) << "reaped";
}

TEST(ProcessTest, FixedPids) {
    struct Case {
        pid_t pid;
        bool alive;
    };
    const Case cases[] = {
        {::getpid(), true},   {1, true},    // init: alive even when kill() answers EPERM
        {0, false},           {-1, false},  // kill(-1, 0) would ask about every process
        {-::getpid(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAlive(c.pid), c.alive) << c.pid;
}

TEST(ProcessTest, BundleIdentifierIsSharedSafelyBetweenThreads) {
    EXPECT_EQ(bundleIdentifier(), "") << "tools and tests have none";
    std::vector<std::thread> threads;
    for (const char* id : {kAppBundleId, kAgentBundleId}) {
        threads.emplace_back([id] {
            for (int i = 0; i < 500; ++i) {
                setBundleIdentifier(id);
                const std::string seen = bundleIdentifier();
                ASSERT_TRUE(seen == kAppBundleId || seen == kAgentBundleId) << seen;
            }
        });
    }
    for (auto& t : threads) t.join();
    setBundleIdentifier("");
    EXPECT_EQ(bundleIdentifier(), "");
}

// A lock or work folder names its process by id and start time: a process
// that got the id of an ended one later is not its owner.
TEST(ProcessTest, OwnersByIdAndStartTime) {
    const ProcessOwner self = currentOwner();
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_NE(self.start, 0u);
    EXPECT_TRUE(isAlive(self));
    EXPECT_FALSE(isAlive(ProcessOwner{self.pid, self.start + 1})) << "the id reused";
    EXPECT_FALSE(isAlive(ProcessOwner{1, processStartTime(1) + 12345})) << "pid 1 with another start";
    EXPECT_TRUE(isAlive(ProcessOwner{1, processStartTime(1)}));

    const std::optional<ProcessOwner> back = parseOwner(ownerText(self) + "\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, self.pid);
    EXPECT_EQ(back->start, self.start);
    for (const char* bad : {"", "12", "x 1", "12 x", "-4 1", "0 5", "12 5 6", "99999999999 1"}) {
        EXPECT_FALSE(parseOwner(bad)) << bad;
    }
}

}  // namespace
}  // namespace foundation
