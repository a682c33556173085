#include "lorrow/refresh_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/timer.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kAgent = foundation::kAgentBundleId;

bool tryFlock(int fd, int operation) {
    int rc;
    while ((rc = ::flock(fd, operation | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Takes the cross-process refresh lock without waiting long: -1 when another
// refresh holds it or there is no runtime folder. The file is removed at the
// stop, so the lock taken must be on the file the name still leads to.
int takeRefreshLock() {
    const auto path = RefreshStatus::refreshLockPath();
    if (path.empty()) return -1;
    // A reader holds its shared lock only for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        if (tryFlock(fd, LOCK_EX)) {
            struct stat held {
            }, named{};
            if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                return fd;
            }
            ::close(fd);  // removed by the refresh that just ended: take the new file
            continue;
        }
        ::close(fd);
        dispatch::sleepFor(5ms);
    }
    return -1;
}

// Up to 100 polls 100 ms apart until the agent runs (or no longer runs).
void waitAgent(bool running) {
    for (int i = 0; i < 100 && loginitem::isRunning(kAgent) != running; ++i) dispatch::sleepFor(100ms);
}

}  // namespace

void RefreshStatus::setHooks(Hooks hooks) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    hooks_ = std::move(hooks);
}

std::filesystem::path RefreshStatus::agentMarkerPath() {
    const auto dir = foundation::Paths::runtimeFolder();
    return dir.empty() ? dir : dir / (std::string(kAgent) + ".refresh");
}

bool RefreshStatus::restoreAgentAfterFailedRefresh() {
    const auto marker = agentMarkerPath();
    std::string text;
    if (marker.empty() || !foundation::readFile(marker, text, 64)) return false;
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    // A refresh still under way in a live process keeps its marker.
    if (pid > 0 && pid != ::getpid() && foundation::isAlive(static_cast<pid_t>(pid))) return false;
    loginitem::SMLoginItemSetEnabled(kAgent, true);
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    return true;
}

std::filesystem::path RefreshStatus::refreshLockPath() {
    const auto dir = foundation::Paths::runtimeFolder();
    return dir.empty() ? dir : dir / "device-refresh.lock";
}

bool RefreshStatus::waitRefreshElsewhere(dispatch::Duration longest) const {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (refreshList_ || stopping_) return true;
    }
    const auto path = refreshLockPath();
    if (path.empty()) return true;
    // No file, or a shared lock granted: no refresh runs (a process that dies
    // releases its lock with its descriptors).
    const auto deadline = dispatch::now() + longest;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return true;
        const bool free = tryFlock(fd, LOCK_SH);
        ::close(fd);
        if (free) return true;
        if (dispatch::now() >= deadline) return false;
        dispatch::sleepFor(20ms);
    }
}

void RefreshStatus::releaseRefreshLock() {
    int fd;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        fd = refreshLock_;
        refreshLock_ = -1;
    }
    if (fd < 0) return;
    // Removed while still held, so that no reader waits on a file nobody holds.
    std::error_code ec;
    std::filesystem::remove(refreshLockPath(), ec);
    ::close(fd);
}

void RefreshStatus::StartRefresh() {
    const auto steady = dispatch::now();
    // Taken without waiting: a refresh of another process running at the same
    // time keeps its own lock, and this refresh goes on as before.
    bool locked;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        locked = refreshLock_ >= 0;
    }
    if (!locked) {
        const int fd = takeRefreshLock();
        if (fd >= 0) {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            if (refreshLock_ < 0) {
                refreshLock_ = fd;
            } else {
                ::close(fd);
            }
        }
    }
    Hooks hooks;
    std::uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        agentStopped_ = false;
        stopped_ = false;
        generation = ++generation_;
        hooks = hooks_;
    }
    // A signal left set by an earlier refresh would end the next one's waits at once.
    endSignal_.clear();
    if (loginitem::isRunning(kAgent)) {
        const auto marker = agentMarkerPath();
        if (!marker.empty()) foundation::writeFileAtomically(marker, std::to_string(::getpid()));
        loginitem::SMLoginItemSetEnabled(kAgent, false);
        {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            agentStopped_ = true;
        }
        waitAgent(false);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        startSteady_ = steady;
        if (!refreshList_) {
            found_ = 0;
            pending_ = 0;
            looks_ = 0;
            settleArmed_ = false;
            refreshList_ = true;
            start_ = lastFound_ = dispatch::wallNow();
        }
    }
    if (hooks.startBonjour) hooks.startBonjour();
    auto life = life_;
    std::lock_guard<std::mutex> guard(life->m);
    life->timer.cancel();
    life->timer =
        dispatch::after(kSettleCheck, dispatch::globalQueue(dispatch::Priority::Default), [this, life, generation] {
            {
                std::lock_guard<std::mutex> g(life->m);
                if (life->closing) return;
                ++life->running;
            }
            timedCheck(generation);
        });
}

RefreshStatus::~RefreshStatus() {
    {
        std::unique_lock<std::mutex> guard(life_->m);
        life_->closing = true;
        life_->timer.cancel();
        life_->wake.notify_all();
        life_->done.wait(guard, [this] { return life_->running == 0; });
    }
    releaseRefreshLock();
}

void RefreshStatus::timedCheck(std::uint64_t generation) {
    struct Done {
        std::shared_ptr<Life> life;
        ~Done() {
            std::lock_guard<std::mutex> guard(life->m);
            --life->running;
            life->done.notify_all();
        }
    } done{life_};
    for (;;) {
        bool done = false;
        // One reading of the clock for the check and the next one's time: read
        // twice, a clock that moved between them could put the next check past
        // the longest refresh, where a stopped manual clock never reaches it.
        const auto checkedAt = dispatch::now();
        {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            if (generation != generation_ || stopped_) return;
            const auto elapsed = checkedAt - startSteady_;
            // A clock that went backwards ends the refresh too.
            if (elapsed >= kLongest || elapsed < dispatch::Duration::zero()) {
                done = true;
            } else if (elapsed < kFirstCheck) {
                // Settled: every look done, every probe stopped or listed, and every
                // found device's decision ended (an accepted scanner is in the
                // list before the refresh ends and its first scan starts).
                done = settleArmed_ && looks_ == 0 && pending_ == 0 && found_ == 0 &&
                       (!hooks_.allProbesStopped || hooks_.allProbesStopped());
            } else {
                done = pending_ == 0 && (!hooks_.allProbesStopped || hooks_.allProbesStopped());
            }
        }
        if (done) {
            StopRefresh();
            return;
        }
        // Sleeps outside the refresh's lock, so that stops and waiters are not held up.
        std::unique_lock<std::mutex> guard(life_->m);
        if (dispatch::waitUntil(life_->wake, guard, checkedAt + kSettleCheck, [this] { return life_->closing; })) {
            return;
        }
    }
}

void RefreshStatus::StopRefresh() {
    Hooks hooks;
    bool restart;
    bool listing;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        hooks = hooks_;
        listing = refreshList_;
        refreshList_ = false;
        restart = agentStopped_;
        agentStopped_ = false;
    }
    // Outside the lock: Bonjour stops on the device thread, whose own work
    // (a look ending, a device found) takes the lock.
    if (listing && hooks.stopBonjour) hooks.stopBonjour();
    if (hooks.stopAllProbes) hooks.stopAllProbes();
    if (restart) {
        loginitem::SMLoginItemSetEnabled(kAgent, true);
        waitAgent(true);
        std::error_code ec;
        std::filesystem::remove(agentMarkerPath(), ec);
    }
    releaseRefreshLock();
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        stopping_ = false;
    }
    endSignal_.makeSignal();
    endSignal_.makeSignalBroadcast();
    if (hooks.clearPreviousProbes) {
        dispatch::globalQueue(dispatch::Priority::Background)->post(hooks.clearPreviousProbes);
    }
}

void RefreshStatus::waitRefreshEnd() {
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            // A stop under way (the agent coming back) still counts as the refresh.
            if (!refreshList_ && !stopping_) return;
            ++waitPasses_;
        }
        endSignal_.waitSignal();
    }
}

void RefreshStatus::AddFound() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++found_;
    lastFound_ = dispatch::wallNow();
}

void RefreshStatus::AddPending() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++pending_;
}

void RefreshStatus::DonePending() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (pending_ > 0) --pending_;
}

std::uint64_t RefreshStatus::AddLook() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++looks_;
    return generation_;
}

void RefreshStatus::DoneLook(std::uint64_t refresh) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (refresh == generation_ && looks_ > 0) --looks_;
}

void RefreshStatus::SettleWhenLooked() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (refreshList_) settleArmed_ = true;
}

void RefreshStatus::FinshAddFound() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (found_ > 0) --found_;
}

bool RefreshStatus::CheckCancel() const { return !RefreshList(); }

bool RefreshStatus::RefreshList() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return refreshList_;
}

void RefreshStatus::setRefreshList(bool on) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    refreshList_ = on;
}

dispatch::WallTime RefreshStatus::getRefreshStartTime() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return start_;
}

int RefreshStatus::foundCount() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return found_;
}

std::uint64_t RefreshStatus::waitPasses() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return waitPasses_;
}
