#include "support/test_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace ictest {

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// "pid (name) S ...": the name may hold spaces and parentheses, the state
// follows the last closing one.
bool readThread(pid_t tid, ThreadInfo* out) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    const std::string line(buf, static_cast<std::size_t>(n));
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return false;
    out->tid = tid;
    out->name = line.substr(open + 1, close - open - 1);
    out->state = line[close + 2];
    return true;
}

}  // namespace

std::vector<ThreadInfo> processThreads() {
    std::vector<ThreadInfo> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        ThreadInfo t;
        if (readThread(static_cast<pid_t>(std::atoi(e->d_name)), &t)) out.push_back(std::move(t));
    }
    ::closedir(dir);
    return out;
}

// One wait on the clock, on the waiting thread's stack.
struct TestClock::Waiter {
    pid_t tid = currentThreadId();
    dispatch::SteadyTime deadline;
    std::condition_variable* cv = nullptr;
    std::mutex* mutex = nullptr;
    bool due = false;                  // advanceTo reached its deadline
    bool busy = false;                 // advanceTo is about to notify it
    std::atomic<bool> leaving{false};  // returned from cv.wait
};

TestClock::TestClock() : start_(dispatch::now()), wallStart_(std::chrono::seconds(1704067200)), now_(start_) {}

TestClock::~TestClock() = default;

dispatch::SteadyTime TestClock::now() const {
    std::lock_guard<std::mutex> g(m_);
    return now_;
}

dispatch::WallTime TestClock::wallNow() const {
    std::lock_guard<std::mutex> g(m_);
    return wallStart_ + std::chrono::duration_cast<dispatch::WallTime::duration>(now_ - start_);
}

void TestClock::sleepUntil(dispatch::SteadyTime deadline) {
    // A wait that nothing but the clock ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    while (waitUntil(cv, lock, deadline) != std::cv_status::timeout) {
    }
}

std::cv_status TestClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                    dispatch::SteadyTime deadline) {
    Waiter w;
    w.deadline = deadline;
    w.cv = &cv;
    w.mutex = lock.mutex();
    {
        std::lock_guard<std::mutex> g(m_);
        if (now_ >= deadline) return std::cv_status::timeout;
        waiters_.push_back(&w);
        ++changes_;
        changed_.notify_all();
    }
    cv.wait(lock);
    // Marked before anything that could block, so that a woken thread never
    // looks asleep in its wait.
    w.leaving = true;
    std::unique_lock<std::mutex> g(m_);
    if (w.busy) {
        // advanceTo is about to take our mutex to notify us: let it, and wait
        // until it no longer refers to this waiter.
        lock.unlock();
        changed_.wait(g, [&] { return !w.busy; });
    }
    waiters_.remove(&w);
    ++changes_;
    changed_.notify_all();
    const std::cv_status status = now_ >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
    g.unlock();
    if (!lock.owns_lock()) lock.lock();
    return status;
}

void TestClock::advanceTo(dispatch::SteadyTime t) {
    std::vector<Waiter*> due;
    {
        std::lock_guard<std::mutex> g(m_);
        if (t <= now_) return;
        now_ = t;
        for (Waiter* w : waiters_) {
            if (!w->due && w->deadline <= now_) {
                w->due = true;
                w->busy = true;
                due.push_back(w);
            }
        }
    }
    // Taking the waiter's own mutex before notifying: the waiter is either in
    // cv.wait (and gets the notification) or has not yet let the mutex go.
    for (Waiter* w : due) {
        std::lock_guard<std::mutex> g(*w->mutex);
        w->cv->notify_all();
    }
    std::lock_guard<std::mutex> g(m_);
    for (Waiter* w : due) w->busy = false;
    changed_.notify_all();
}

TestClock::Waits TestClock::waits() const {
    Waits out;
    std::lock_guard<std::mutex> g(m_);
    out.changes = changes_;
    out.now = now_;
    out.waits.reserve(waiters_.size());
    for (const Waiter* w : waiters_) out.waits.push_back({w->tid, w->deadline, w->leaving.load() || w->due});
    return out;
}

std::uint64_t TestClock::changes() const {
    std::lock_guard<std::mutex> g(m_);
    return changes_;
}

dispatch::SteadyTime TestClock::nextDeadline() const {
    std::lock_guard<std::mutex> g(m_);
    dispatch::SteadyTime next = dispatch::SteadyTime::max();
    for (const Waiter* w : waiters_) {
        if (w->deadline > now_) next = std::min(next, w->deadline);
    }
    return next;
}

void TestClock::awaitChange(std::uint64_t seen, std::chrono::microseconds limit) const {
    std::unique_lock<std::mutex> g(m_);
    changed_.wait_for(g, limit, [&] { return changes_ != seen; });
}

}  // namespace ictest
