// A process that takes a cross-process lock for tests.
//
//   orb_lockholder hold <folder> <name> [timeout-ms]
//       Takes the lock, prints "held <pid>" and holds it until a line
//       "release" or the end of stdin arrives; then unlocks and prints
//       "released". Prints "failed <code>" and exits 1 when not taken.
//   orb_lockholder count <folder> <name> <counter-file> <times>
//       <times> times: takes the lock, adds 1 to the decimal number in the
//       counter file (missing = 0), unlocks. Exits 1 when a lock fails.
//   orb_lockholder race <folder> <name> <marker-file>
//       For each line "go": one try (ComLock(100)); when taken, makes the
//       marker file (O_EXCL), holds for 3 ms, removes it and unlocks. Prints
//       "took", "no", or "two" when the marker was there: another holder.
//
// Its pauses follow the process clock, so ORBELLINA_CLOCK_SCALE speeds them up;
// its calendar stays the real one (see RealCalendar).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cmlock_class.h"
#include "dispatch/clock.h"

namespace {

// The lock judges a lock file's age by the calendar, which all the processes
// of a test must share. A scaled clock's calendar starts at each process's
// first use and runs ahead of the real one by the scale: at ten, two racers
// started a second apart read calendars nine seconds apart, and a lock file
// another one made a moment ago, its PID file not yet written, can look older
// than the grace a missing PID file gets and be broken under its holder. So
// only the pauses follow the environment's clock.
class RealCalendar final : public dispatch::Clock {
  public:
    explicit RealCalendar(std::shared_ptr<dispatch::Clock> pauses) : pauses_(std::move(pauses)) {}
    dispatch::SteadyTime now() const override { return pauses_->now(); }
    dispatch::WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepUntil(dispatch::SteadyTime deadline) override { pauses_->sleepUntil(deadline); }
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             dispatch::SteadyTime deadline) override {
        return pauses_->waitUntil(cv, lock, deadline);
    }

  private:
    std::shared_ptr<dispatch::Clock> pauses_;
};

using foundation::WString;

constexpr unsigned int kCountTimeoutMs = 600000;

int usage() {
    std::fprintf(stderr,
                 "usage: orb_lockholder hold <folder> <name> [timeout-ms]\n"
                 "       orb_lockholder count <folder> <name> <counter-file> <times>\n"
                 "       orb_lockholder race <folder> <name> <marker-file>\n");
    return 2;
}

ICMLOCK_CLASS* makeLock(const char* folder, const char* name) {
    const WString f = WString::fromUtf8Lossless(folder);
    const WString n = WString::fromUtf8Lossless(name);
    ICMLOCK_CLASS* lock = nullptr;
    if (NEW_CMLOCK_CLASS(&lock, &f, &n) != CM_OK) return nullptr;
    return lock;
}

int hold(ICMLOCK_CLASS* lock, unsigned int timeoutMs) {
    const unsigned int rc = lock->ComLock(timeoutMs);
    if (rc != CM_OK) {
        std::printf("failed %X\n", rc);
        std::fflush(stdout);
        return 1;
    }
    std::printf("held %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "release") {
    }
    lock->ComUnLock();
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
}

// Reads and rewrites the counter; only ever called under the lock.
bool addOne(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    const long value = n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
    const std::string text = std::to_string(value + 1);
    const bool ok = n >= 0 && ::ftruncate(fd, 0) == 0 &&
                    ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

int count(ICMLOCK_CLASS* lock, const char* counterPath, long times) {
    for (long i = 0; i < times; ++i) {
        const unsigned int rc = lock->ComLock(kCountTimeoutMs);
        if (rc != CM_OK) {
            std::fprintf(stderr, "orb_lockholder: lock failed with %X\n", rc);
            return 1;
        }
        const bool ok = addOne(counterPath);
        lock->ComUnLock();
        if (!ok) {
            std::perror("orb_lockholder: counter");
            return 1;
        }
    }
    return 0;
}

int race(ICMLOCK_CLASS* lock, const char* marker) {
    std::string line;
    while (std::getline(std::cin, line) && line == "go") {
        const char* result = "no";
        if (lock->ComLock(100) == CM_OK) {
            const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                result = "two";
            } else {
                ::close(fd);
                ::usleep(3000);
                ::unlink(marker);
                result = "took";
            }
            lock->ComUnLock();
        }
        std::printf("%s\n", result);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const dispatch::ScopedClock calendar(std::make_shared<RealCalendar>(dispatch::clockFromEnvironment()));
    const std::string mode = argv[1];
    ICMLOCK_CLASS* lock = makeLock(argv[2], argv[3]);
    if (lock == nullptr) return 2;
    int rc = 2;
    if (mode == "hold" && argc <= 5) {
        rc = hold(lock, argc == 5 ? static_cast<unsigned int>(std::strtoul(argv[4], nullptr, 10)) : 10000u);
    } else if (mode == "race" && argc == 5) {
        rc = race(lock, argv[4]);
    } else if (mode == "count" && argc == 6) {
        rc = count(lock, argv[4], std::strtol(argv[5], nullptr, 10));
    } else {
        rc = usage();
    }
    DELETE_CMLOCK_CLASS(&lock);
    return rc;
}
