#include "cmlock_class.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/process.h"
#include "orbtest/sandbox.h"

extern char** environ;

namespace fs = std::filesystem;
using foundation::WString;
using namespace std::chrono_literals;

namespace {

constexpr unsigned int kForever = 0xFFFFFFFFu;
constexpr const char* kName = "settings";

// ---------------------------------------------------------------- helpers

struct Lock {
    ICMLOCK_CLASS* p = nullptr;
    explicit Lock(const fs::path& folder, const std::string& name = kName) {
        const WString f = WString::fromUtf8Lossless(folder.string());
        const WString n = WString::fromUtf8Lossless(name);
        EXPECT_EQ(NEW_CMLOCK_CLASS(&p, &f, &n), CM_OK);
    }
    ~Lock() {
        if (p != nullptr) DELETE_CMLOCK_CLASS(&p);
    }
    ICMLOCK_CLASS* operator->() const { return p; }
};

// A manual clock whose sleeps advance it at once, its wall time the real one so
// that ages agree with the lock dates other processes write.
struct TestClock {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scope{clock};
    TestClock() {
        clock->setAutoAdvance(true);
        clock->setWallTime(dispatch::RealClock().wallNow());
    }
    std::size_t pauses() const {
        const std::vector<dispatch::Duration> sleeps = clock->sleeps();
        for (dispatch::Duration d : sleeps) EXPECT_EQ(d, dispatch::Duration(100ms));
        return sleeps.size();
    }
};

fs::path lockFolder() {
    const fs::path folder = orbtest::sandboxRoot() / "locks";
    fs::create_directories(folder);
    return folder;
}

fs::path lockFile(const fs::path& folder, const std::string& name = kName) { return folder / (".LOCK_" + name); }
fs::path pidFile(const fs::path& folder, const std::string& name = kName) { return folder / (".PID_" + name); }

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string pidBytes(std::int32_t pid) {
    const auto raw = static_cast<std::uint32_t>(pid);
    return std::string{static_cast<char>(raw & 0xFF), static_cast<char>((raw >> 8) & 0xFF),
                       static_cast<char>((raw >> 16) & 0xFF), static_cast<char>((raw >> 24) & 0xFF)};
}

// A start time as the PID file holds it after the pid.
std::string startBytes(std::uint64_t start) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((start >> (8 * i)) & 0xFF));
    return out;
}

// The pid the PID file names, when it holds 4 bytes or more.
std::optional<std::int32_t> pidIn(const fs::path& folder) {
    const std::string bytes = readAll(pidFile(folder));
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t raw = 0;
    for (int i = 3; i >= 0; --i) raw = raw << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(raw);
}

// Sets a file's mtime to `age` before the process clock's wall time.
void setAge(const fs::path& path, std::chrono::seconds age) {
    const auto when = dispatch::wallNow() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// A lock file as another process leaves it: `age` old, with PID file bytes
// when given.
void plantLock(const fs::path& folder, std::chrono::seconds age, std::optional<std::string> pid) {
    writeAll(lockFile(folder), "");
    setAge(lockFile(folder), age);
    if (pid) writeAll(pidFile(folder), *pid);
}

struct StatId {
    dev_t dev;
    ino_t ino;
    bool operator==(const StatId&) const = default;
};
StatId statId(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return {st.st_dev, st.st_ino};
}

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// orb_lockholder run as the other process.
class Holder {
  public:
    Holder(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);

        const std::string program = (orbtest::programFolder() / "orb_lockholder").string();
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = extraEnv;
        for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0) << program;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }

    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(toChild_);
        ::close(fromChild_);
    }

    pid_t pid() const { return pid_; }

    // The next line the holder prints ("" at its end).
    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Starts holding: the lock is the holder's once this returns true.
    bool held() { return readLine() == "held " + std::to_string(pid_); }

    void release() {
        const char text[] = "release\n";
        EXPECT_EQ(::write(toChild_, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        EXPECT_EQ(readLine(), "released");
    }

    void kill() { ::kill(pid_, SIGKILL); }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Reaps the holder; its exit code, or -1 when killed.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// ---------------------------------------------------------------- taking and releasing

TEST(CrossProcessLock, TimeoutGivesOneAttemptPer100Ms) {
    struct Case {
        unsigned int timeout;
        bool heldElsewhere;
        unsigned int result;
        std::size_t pauses;
    };
    const Case cases[] = {
        {0, false, CMERR_LOCK_TIMEOUT, 0},  {99, false, CMERR_LOCK_TIMEOUT, 0}, {100, false, CM_OK, 0},
        {100, true, CMERR_LOCK_TIMEOUT, 1}, {300, true, CMERR_LOCK_TIMEOUT, 3}, {399, true, CMERR_LOCK_TIMEOUT, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << (c.heldElsewhere ? " held" : " free"));
        const fs::path folder = lockFolder();
        TestClock clock;
        // Another object of this process holds it: the lock is not re-entrant.
        Lock other(folder);
        if (c.heldElsewhere) {
            ASSERT_EQ(other->ComLock(100), CM_OK);
        }
        clock.clock->clearSleeps();

        Lock lock(folder);
        EXPECT_EQ(lock->ComLock(c.timeout), c.result);
        EXPECT_EQ(clock.pauses(), c.pauses);
        // A timeout under 100 does not even try: no file appears.
        if (c.timeout < 100) {
            EXPECT_FALSE(fs::exists(lockFile(folder)));
        }

        lock->ComUnLock();
        other->ComUnLock();
        EXPECT_FALSE(fs::exists(lockFile(folder)));
        EXPECT_FALSE(fs::exists(pidFile(folder)));
    }
}

TEST(CrossProcessLock, TakingWritesTheLockDateAndThePidWithoutTruncating) {
    const fs::path folder = lockFolder();
    TestClock clock;
    // A longer PID file left behind keeps its tail: only the pid and the start
    // time (12 bytes at offset 0) change.
    writeAll(pidFile(folder), "ABCDEFGHIJKLMN");

    Lock lock(folder);
    ASSERT_EQ(lock->ComLock(100), CM_OK);

    struct stat st {};
    ASSERT_EQ(::lstat(lockFile(folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lockDate = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const auto wall = dispatch::wallNow().time_since_epoch();
    EXPECT_LE(std::chrono::abs(lockDate - wall), 1ms);

    EXPECT_EQ(readAll(pidFile(folder)), pidBytes(::getpid()) + startBytes(foundation::currentOwner().start) + "MN");

    lock->ComUnLock();
    EXPECT_FALSE(fs::exists(lockFile(folder)));
    EXPECT_FALSE(fs::exists(pidFile(folder)));
    // Released locks can be taken again, by this object or another.
    ASSERT_EQ(lock->ComLock(100), CM_OK);
    lock->ComUnLock();
}

TEST(CrossProcessLock, FactoryAndUnusableLocks) {
    const fs::path folder = lockFolder();
    const WString f = WString::fromUtf8Lossless(folder.string());
    const WString n = WString::fromUtf8Lossless(kName);

    ICMLOCK_CLASS* p = reinterpret_cast<ICMLOCK_CLASS*>(0x1);
    EXPECT_EQ(NEW_CMLOCK_CLASS(&p, &f, &n), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(NEW_CMLOCK_CLASS(&p, nullptr, &n), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(NEW_CMLOCK_CLASS(&p, &f, nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(NEW_CMLOCK_CLASS(nullptr, &f, &n), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(DELETE_CMLOCK_CLASS(&p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(DELETE_CMLOCK_CLASS(nullptr), CMERR_BAD_ARGUMENT);

    TestClock clock;
    struct Case {
        fs::path folder;
        std::string name;
    };
    const Case unusable[] = {
        {folder / "missing", kName},       // no such folder
        {folder / ".LOCK_x", kName},       // not a folder
        {folder, "../escape"},             // a name reaching outside the folder
        {folder, std::string("a\0b", 3)},  // a name the file system cannot hold
    };
    writeAll(folder / ".LOCK_x", "");
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.folder.string() + " / " + c.name);
        Lock lock(c.folder, c.name);
        EXPECT_EQ(lock->ComLock(1000), CMERR_PLATFORM_OBJECT);
        EXPECT_EQ(clock.pauses(), 0u);
        lock->ComUnLock();
    }
    EXPECT_FALSE(fs::exists(orbtest::sandboxRoot() / ".LOCK_escape"));

    // A folder given with its slash names the same files.
    Lock slashed(folder.string() + "/");
    ASSERT_EQ(slashed->ComLock(100), CM_OK);
    EXPECT_TRUE(fs::exists(lockFile(folder)));
    slashed->ComUnLock();
    EXPECT_FALSE(fs::exists(lockFile(folder)));
}

TEST(CrossProcessLock, BreakIntervalIsKeptAndDefaultsToADay) {
    const fs::path folder = lockFolder();
    Lock lock(folder);
    EXPECT_EQ(lock->GetBreakInterval(), 86'400'000);
    lock->SetBreakInterval(1500);
    EXPECT_EQ(lock->GetBreakInterval(), 1500);
}

// ---------------------------------------------------------------- stale locks

TEST(CrossProcessLock, StaleLocksAreBrokenAndLiveOnesWaitedFor) {
    const pid_t dead = deadPid();
    struct Case {
        const char* what;
        std::chrono::seconds age;
        std::optional<std::string> pid;
        int breakIntervalMs;
        bool taken;
    };
    const Case cases[] = {
        {"no PID file, 5 s old", 5s, std::nullopt, 0, false},
        {"no PID file, 11 s old", 11s, std::nullopt, 0, true},
        // Dated ahead after the clock was set back: no age to wait for.
        {"no PID file, dated 5 s ahead", -5s, std::nullopt, 0, false},
        {"no PID file, dated 1 h ahead", -1h, std::nullopt, 0, true},
        {"dead pid, dated 1 h ahead", -1h, pidBytes(dead), 0, true},
        {"live pid, dated 1 h ahead", -1h, pidBytes(1), 0, false},
        {"PID file under 4 bytes, 5 s old", 5s, std::string("\x01\x02", 2), 0, false},
        {"PID file under 4 bytes, 11 s old", 11s, std::string("\x01\x02", 2), 0, true},
        {"pid 0, 11 s old", 11s, pidBytes(0), 0, true},
        {"negative pid, 11 s old", 11s, pidBytes(-5), 0, true},
        {"dead pid, fresh", 0s, pidBytes(dead), 0, true},
        {"live pid, fresh", 0s, pidBytes(1), 0, false},
        {"live pid, 23 h old", 23h, pidBytes(1), 0, false},
        {"live pid, 25 h old", 25h, pidBytes(1), 0, true},
        {"own pid, 1 h old", 1h, pidBytes(::getpid()), 0, false},
        {"own pid, 25 h old", 25h, pidBytes(::getpid()), 0, true},
        {"live pid past a shorter break interval", 3s, pidBytes(1), 2000, true},
        // The start time tells a holder from a later process that got its pid.
        {"live pid with its start time", 0s, pidBytes(1) + startBytes(foundation::processStartTime(1)), 0, false},
        {"reused pid: pid 1 with another start time", 0s,
         pidBytes(1) + startBytes(foundation::processStartTime(1) + 1000), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = lockFolder();
        TestClock clock;
        plantLock(folder, c.age, c.pid);
        const StatId planted = statId(lockFile(folder));

        Lock lock(folder);
        if (c.breakIntervalMs != 0) lock->SetBreakInterval(c.breakIntervalMs);
        if (c.taken) {
            // Broken and taken in the first attempt.
            EXPECT_EQ(lock->ComLock(300), CM_OK);
            EXPECT_EQ(clock.pauses(), 0u);
            EXPECT_EQ(pidIn(folder), ::getpid());
            lock->ComUnLock();
            EXPECT_FALSE(fs::exists(lockFile(folder)));
        } else {
            EXPECT_EQ(lock->ComLock(300), CMERR_LOCK_TIMEOUT);
            EXPECT_EQ(clock.pauses(), 3u);
            EXPECT_EQ(statId(lockFile(folder)), planted);
            EXPECT_EQ(readAll(pidFile(folder)), c.pid.value_or(""));
        }
        fs::remove(lockFile(folder));
        fs::remove(pidFile(folder));
    }
}

// Another process acting between the judging of a stale lock and its removal,
// or between the removal and the new try, keeps what it made.
TEST(CrossProcessLock, BreakingGivesWayToAnotherProcessActingMeanwhile) {
    struct Case {
        const char* what;
        std::optional<std::string> plantedPid;
        tamsin::LockStep step;
        void (*act)(const fs::path& folder);
        std::string pidAfterAct;  // what the PID file holds once the other process acted
    };
    const Case cases[] = {
        {"a fresh lock file replaced the judged one", std::nullopt, tamsin::LockStep::BeforeBreak,
         [](const fs::path& folder) {
             fs::remove(lockFile(folder));
             writeAll(lockFile(folder), "");
         },
         ""},
        {"the slow holder wrote its pid", std::nullopt, tamsin::LockStep::BeforeBreak,
         [](const fs::path& folder) { writeAll(pidFile(folder), pidBytes(1)); }, pidBytes(1)},
        {"a new holder replaced the dead one", pidBytes(deadPid()), tamsin::LockStep::BeforeBreak,
         [](const fs::path& folder) {
             fs::remove(lockFile(folder));
             writeAll(lockFile(folder), "");
             writeAll(pidFile(folder), pidBytes(1));
         },
         pidBytes(1)},
        {"another process took the broken lock", pidBytes(deadPid()), tamsin::LockStep::BeforeRetry,
         [](const fs::path& folder) {
             writeAll(lockFile(folder), "");
             writeAll(pidFile(folder), pidBytes(1));
         },
         pidBytes(1)},
        // The dead holder's pid went with its lock: nobody can mistake the new
        // holder, still writing its own, for the dead one.
        {"another process is taking the broken lock", pidBytes(deadPid()), tamsin::LockStep::BeforeRetry,
         [](const fs::path& folder) { writeAll(lockFile(folder), ""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = lockFolder();
        TestClock clock;
        plantLock(folder, 11s, c.plantedPid);

        std::optional<StatId> theirLock;
        std::string theirPid;
        tamsin::setLockStepHook([&](tamsin::LockStep step, const std::string& path) {
            EXPECT_EQ(path, lockFile(folder).string());
            if (step == c.step && !theirLock) {
                c.act(folder);
                theirLock = statId(lockFile(folder));
                theirPid = readAll(pidFile(folder));
            }
        });
        Lock lock(folder);
        EXPECT_EQ(lock->ComLock(100), CMERR_LOCK_TIMEOUT);
        tamsin::setLockStepHook({});
        ASSERT_TRUE(theirLock.has_value());
        EXPECT_EQ(clock.pauses(), 1u);

        // The other process's files stand, and a release by the loser leaves them.
        lock->ComUnLock();
        EXPECT_EQ(statId(lockFile(folder)), *theirLock);
        EXPECT_EQ(theirPid, c.pidAfterAct);
        EXPECT_EQ(readAll(pidFile(folder)), theirPid);
        fs::remove(lockFile(folder));
        fs::remove(pidFile(folder));
    }
}

// ---------------------------------------------------------------- releasing

TEST(CrossProcessLock, UnlockTouchesOnlyALockThisObjectHolds) {
    const fs::path folder = lockFolder();
    TestClock clock;

    // Never taken, or taken and already released: another's files stay.
    Lock lock(folder);
    ASSERT_EQ(lock->ComLock(100), CM_OK);
    lock->ComUnLock();
    plantLock(folder, 0s, pidBytes(1));
    lock->ComUnLock();
    Lock never(folder);
    never->ComUnLock();
    EXPECT_TRUE(fs::exists(lockFile(folder)));
    EXPECT_EQ(pidIn(folder), 1);

    // Taken, then broken by another process (here: replaced by a fresh lock
    // file naming a live pid): the releasing object leaves the new lock alone.
    fs::remove(lockFile(folder));
    fs::remove(pidFile(folder));
    ASSERT_EQ(lock->ComLock(100), CM_OK);
    fs::remove(lockFile(folder));
    plantLock(folder, 0s, pidBytes(1));
    lock->ComUnLock();
    EXPECT_TRUE(fs::exists(lockFile(folder)));
    EXPECT_EQ(pidIn(folder), 1);

    // Taken, then its lock file gone and the PID file naming another process:
    // that PID file is not ours to remove.
    fs::remove(lockFile(folder));
    fs::remove(pidFile(folder));
    ASSERT_EQ(lock->ComLock(100), CM_OK);
    fs::remove(lockFile(folder));
    writeAll(pidFile(folder), pidBytes(1));
    lock->ComUnLock();
    EXPECT_EQ(pidIn(folder), 1);
}

TEST(CrossProcessLock, WaitingWithoutLimitTakesTheLockOnceFreed) {
    const fs::path folder = lockFolder();
    TestClock clock;
    Lock holder(folder);
    ASSERT_EQ(holder->ComLock(100), CM_OK);

    Lock waiter(folder);
    std::atomic<unsigned int> result{1};
    std::thread t([&] { result = waiter->ComLock(kForever); });
    // Far more pauses than any finite count the waiter could have been given
    // by a small timeout; then the holder lets go.
    while (clock.clock->sleeps().size() < 2000) std::this_thread::yield();
    holder->ComUnLock();
    t.join();
    EXPECT_EQ(result.load(), CM_OK);
    EXPECT_EQ(pidIn(folder), ::getpid());
    waiter->ComUnLock();
}

// ---------------------------------------------------------------- with another process

TEST(CrossProcessLock, LiveHolderInAnotherProcessIsWaitedFor) {
    const fs::path folder = lockFolder();
    // The test program has no bundle identifier: the holder's liveness alone decides.
    ASSERT_TRUE(foundation::bundleIdentifier().empty());
    Holder other({"hold", folder.string(), kName});
    ASSERT_TRUE(other.held());
    EXPECT_EQ(pidIn(folder), other.pid());
    // Named, for a message that says who keeps the lock.
    const std::optional<tamsin::LockHolder> holder = tamsin::lockHolder(folder.string(), kName);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, other.pid());
    EXPECT_EQ(holder->program, "orb_lockholder");

    TestClock clock;
    Lock lock(folder);
    EXPECT_EQ(lock->ComLock(300), CMERR_LOCK_TIMEOUT);
    EXPECT_EQ(clock.pauses(), 3u);

    // Neither the failed object nor a fresh one releases the other's lock.
    lock->ComUnLock();
    Lock fresh(folder);
    fresh->ComUnLock();
    EXPECT_TRUE(fs::exists(lockFile(folder)));
    EXPECT_EQ(pidIn(folder), other.pid());

    other.release();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_FALSE(fs::exists(lockFile(folder)));
    EXPECT_FALSE(fs::exists(pidFile(folder)));
    EXPECT_FALSE(tamsin::lockHolder(folder.string(), kName).has_value());
}

// Only a running process a lock file's PID file names is a holder.
TEST(CrossProcessLock, NoHolderIsNamedForALockNobodyRunningHolds) {
    struct Case {
        const char* what;
        bool lockFile;
        std::optional<std::string> pid;
    };
    const std::uint64_t selfStart = foundation::currentOwner().start;
    const Case cases[] = {
        {"no lock file, a live pid", false, pidBytes(::getpid())},
        {"no PID file", true, std::nullopt},
        {"a PID file too short", true, std::string("\x01\x02")},
        {"an ended process", true, pidBytes(deadPid())},
        {"a live pid started at another time (reused)", true, pidBytes(::getpid()) + startBytes(selfStart + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = lockFolder();
        fs::remove(lockFile(folder));
        fs::remove(pidFile(folder));
        if (c.lockFile) writeAll(lockFile(folder), "");
        if (c.pid) writeAll(pidFile(folder), *c.pid);
        EXPECT_FALSE(tamsin::lockHolder(folder.string(), kName).has_value());
    }
    // The same files naming this process as it runs: a holder.
    const fs::path folder = lockFolder();
    writeAll(lockFile(folder), "");
    writeAll(pidFile(folder), pidBytes(::getpid()) + startBytes(selfStart));
    const std::optional<tamsin::LockHolder> self = tamsin::lockHolder(folder.string(), kName);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_FALSE(self->program.empty());
    fs::remove(lockFile(folder));
    fs::remove(pidFile(folder));
}

TEST(CrossProcessLock, KilledHolderIsBrokenAtOnce) {
    const fs::path folder = lockFolder();
    Holder other({"hold", folder.string(), kName});
    ASSERT_TRUE(other.held());
    other.kill();
    other.wait();

    TestClock clock;
    Lock lock(folder);
    EXPECT_EQ(lock->ComLock(300), CM_OK);
    EXPECT_EQ(clock.pauses(), 0u);
    EXPECT_EQ(pidIn(folder), ::getpid());
    lock->ComUnLock();
}

TEST(CrossProcessLock, HolderPastTheBreakIntervalLosesItAndLeavesTheNewLock) {
    const fs::path folder = lockFolder();
    Holder other({"hold", folder.string(), kName});
    ASSERT_TRUE(other.held());

    TestClock clock;
    setAge(lockFile(folder), 24h + 1s);
    Lock lock(folder);
    EXPECT_EQ(lock->ComLock(300), CM_OK);
    EXPECT_EQ(clock.pauses(), 0u);
    const StatId ours = statId(lockFile(folder));

    // The old holder still thinks it holds the lock; its release keeps ours.
    other.release();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(statId(lockFile(folder)), ours);
    EXPECT_EQ(pidIn(folder), ::getpid());
    lock->ComUnLock();
    EXPECT_FALSE(fs::exists(lockFile(folder)));
}

TEST(CrossProcessLock, ProcessesCountingUnderTheLockLoseNoIncrement) {
    const fs::path folder = lockFolder();
    const fs::path counter = folder / "counter";
    std::vector<std::unique_ptr<Holder>> workers;
    for (int i = 0; i < 4; ++i) {
        // Their 100 ms pauses take 10 ms of real time.
        workers.push_back(
            std::make_unique<Holder>(std::vector<std::string>{"count", folder.string(), kName, counter.string(), "200"},
                                     std::vector<std::string>{"ORBELLINA_CLOCK_SCALE=10"}));
    }
    for (auto& w : workers) EXPECT_EQ(w->wait(), 0);
    EXPECT_EQ(readAll(counter), "800");
    EXPECT_FALSE(fs::exists(lockFile(folder)));
    EXPECT_FALSE(fs::exists(pidFile(folder)));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- hostile folders

// A FIFO planted as the PID or the lock file never blocks a taker: the lock
// is taken (nothing but a regular file is a lock), within its time-out.
// Anything but a regular file at the lock or PID file's name is no lock: it
// neither blocks (a FIFO) nor stays in the way (a folder, empty or not).
TEST(CrossProcessLock, WhatIsNoRegularFileInPlaceOfALockOrPidFileIsRemoved) {
    struct Planted {
        const char* what;
        void (*make)(const fs::path&);
    };
    const Planted planted[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a folder with a file",
         [](const fs::path& p) {
             fs::create_directories(p / "inner");
             writeAll(p / "inner" / "file", "x");
         }},
    };
    for (const Planted& plant : planted) {
        for (const bool asPid : {true, false}) {
            SCOPED_TRACE(std::string(plant.what) + (asPid ? " as the PID file" : " as the lock file"));
            const fs::path folder = lockFolder();
            const fs::path path = asPid ? pidFile(folder) : lockFile(folder);
            plant.make(path);
            TestClock clock;
            Lock lock(folder);
            std::future<unsigned int> taken = std::async(std::launch::async, [&] { return lock->ComLock(300); });
            if (taken.wait_for(20s) != std::future_status::ready) {
                ADD_FAILURE() << "blocked on it";
                // A writer lets a blocked open of a FIFO go.
                const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
                taken.wait();
                ::close(fd);
            }
            EXPECT_EQ(taken.get(), CM_OK);
            EXPECT_EQ(clock.pauses(), 0u) << "taken in the first attempt";
            EXPECT_EQ(pidIn(folder), ::getpid());
            struct stat st {};
            ASSERT_EQ(::lstat(lockFile(folder).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            lock->ComUnLock();
            EXPECT_FALSE(fs::exists(lockFile(folder)));
            EXPECT_FALSE(fs::exists(pidFile(folder)));
            fs::remove_all(path);
        }
    }
}

TEST(CrossProcessLock, AFolderOthersCanWriteIsRefused) {
    const fs::path folder = orbtest::sandboxRoot() / "shared-locks";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    TestClock clock;
    Lock lock(folder);
    EXPECT_EQ(lock->ComLock(300), CMERR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(lockFile(folder)));
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(lock->ComLock(300), CM_OK);
    lock->ComUnLock();
}

// 16 processes break one stale lock at once, 200 times: at most one of them
// holds it at any moment.
TEST(CrossProcessLock, ProcessesBreakingOneStaleLockAtOnceNeverBothHoldIt) {
    const fs::path folder = orbtest::sandboxRoot() / "race";
    fs::create_directories(folder);
    const fs::path marker = folder / "holder";
    std::vector<std::unique_ptr<Holder>> racers;
    for (int i = 0; i < 16; ++i) {
        racers.push_back(
            std::make_unique<Holder>(std::vector<std::string>{"race", folder.string(), kName, marker.string()},
                                     std::vector<std::string>{"ORBELLINA_CLOCK_SCALE=10"}));
    }
    const pid_t dead = deadPid();
    int took = 0;
    for (int trial = 0; trial < 200; ++trial) {
        fs::remove(lockFile(folder));
        writeAll(lockFile(folder), "");
        writeAll(pidFile(folder), pidBytes(dead));
        for (auto& r : racers) r->send("go");
        for (auto& r : racers) {
            const std::string result = r->readLine();
            ASSERT_NE(result, "two") << "two holders in trial " << trial;
            ASSERT_TRUE(result == "took" || result == "no") << result;
            took += result == "took";
        }
    }
    EXPECT_GE(took, 200);
}

}  // namespace
