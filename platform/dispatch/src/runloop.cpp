/*
 * Lets threads hand timers and tasks to a loop whose one owning thread makes the calls. Posting
 * and scheduling put work into a LoopState under its mutex; the owner takes one item at a time in
 * turnOnce(), runs it unlocked, and otherwise sleeps on the condition variable until it is
 * notified or the next deadline comes. The poke counter carries wake-ups that bring no work: a
 * caller reads it before testing its own condition and passes that reading to turnOnce(). A thread
 * must be bound to a loop before it may run it. The main loop may be turned by a MainDriver
 * instead.
 */
#include "dispatch/runloop.h"

#include <pthread.h>

#include <deque>
#include <map>

#include "internal.h"

namespace dispatch {

namespace detail {

using TimerKey = std::pair<SteadyTime, std::uint64_t>;

struct LoopState {
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<Item> tasks;
    std::map<TimerKey, std::shared_ptr<TimerState>> timers;
    // Second half of the key: timers with equal deadlines fire in the order they were scheduled,
    // and no two keys collide.
    std::uint64_t timerSeq = 0;
    std::uint64_t pokes = 0;  // bumped by poke(), quit() and stop()
    bool stopped = false;
    // Ends a single run() and is cleared by it, whereas stopped stays set.
    bool quitRequested = false;
    bool bound = false;  // owner names the loop's thread
    std::thread::id owner;
    std::shared_ptr<MainDriver> driver;  // the main loop's, when a toolkit drives it
    int clockListener = 0;

    bool ownedByCaller() const { return bound && owner == std::this_thread::get_id(); }

    // Takes the first timer due at t, rescheduling a repeating one; lock held.
    std::shared_ptr<TimerState> popDueTimer(SteadyTime t) {
        if (timers.empty() || timers.begin()->first.first > t) return nullptr;
        auto node = timers.extract(timers.begin());
        std::shared_ptr<TimerState> timer = std::move(node.mapped());
        timer->scheduled = false;
        if (timer->interval > Duration::zero() && !timer->cancelled) {
            // The next tick still ahead; ticks missed while the loop was busy are
            // not made up.
            const SteadyTime due = node.key().first;
            const Duration behind = t - due;
            // With an interval of 10 ms, a timer due at 100 and popped at 135 is 35 behind: 35 /
            // 10 + 1 = 4 intervals, so it is next due at 140. Popped exactly on time it moves by
            // one interval.
            const SteadyTime next = addSaturating(due, (behind / timer->interval + 1) * timer->interval);
            timer->key = {next, ++timerSeq};
            timer->scheduled = true;
            timers.emplace(timer->key, timer);
        } else {
            timer->fired = true;
        }
        return timer;
    }

    // Marks every timer cancelled and hands them over, to be released unlocked.
    std::map<TimerKey, std::shared_ptr<TimerState>> takeTimers() {
        std::map<TimerKey, std::shared_ptr<TimerState>> taken;
        taken.swap(timers);
        for (auto& entry : taken) {
            // A later Timer::cancel() then finds nothing to remove in unschedule().
            entry.second->scheduled = false;
            entry.second->cancelled = true;
        }
        return taken;
    }
};

namespace {

enum class Turn { Ran, Woken, Deadline };

void requireOwner(const LoopState& s, const char* what) {
    std::lock_guard<std::mutex> g(s.m);
    if (!s.ownedByCaller()) throw std::logic_error(std::string(what) + " outside the run loop's own thread");
}

std::uint64_t pokesOf(const LoopState& s) {
    std::lock_guard<std::mutex> g(s.m);
    return s.pokes;
}

// Runs one due timer or one queued task; else waits for work, a poke or the
// deadline.
Turn turnOnce(RunLoop& loop, LoopState& s, SteadyTime deadline, std::uint64_t seenPokes) {
    // Held from the clock reading to the wait, so that a post or a poke, which needs the lock too,
    // cannot slip in between unnoticed.
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        // Re-read on every pass: a swapped clock wakes this wait.
        const std::shared_ptr<Clock> clock = clockPtr();
        const SteadyTime t = clock->now();
        if (std::shared_ptr<TimerState> timer = s.popDueTimer(t)) {
            // The call may post to, schedule on or cancel timers of this same loop, and each of
            // those locks m.
            lk.unlock();
            fireTimer(loop, timer);
            return Turn::Ran;
        }
        if (!s.tasks.empty()) {
            Item item = std::move(s.tasks.front());
            s.tasks.pop_front();
            lk.unlock();
            runItem(item, &loop, false);
            return Turn::Ran;
        }
        // Tested after timers and tasks, so ready work goes first. A poke that came after the
        // caller's reading but before this call still counts.
        if (s.pokes != seenPokes) return Turn::Woken;
        // A deadline already past ends the turn only when nothing is ready.
        if (t >= deadline) return Turn::Deadline;
        SteadyTime until = deadline;
        if (!s.timers.empty()) until = std::min(until, s.timers.begin()->first.first);
        clock->waitUntil(s.cv, lk, until);
    }
}

void bindToCaller(RunLoop& loop, LoopState& s) {
    std::lock_guard<std::mutex> g(s.m);
    s.bound = true;
    s.owner = std::this_thread::get_id();
    (void)loop;
}

}  // namespace

ThreadContext::~ThreadContext() {
    if (!loop) return;
    // The thread has ended: nothing will turn its loop again.
    LoopState& s = LoopAccess::state(*loop);
    std::deque<Item> tasks;
    std::map<TimerKey, std::shared_ptr<TimerState>> timers;
    {
        // Setting stopped and emptying the queue in one hold of the lock leaves no gap: a
        // concurrent post() either gets its task in and has it dropped below, or returns false.
        std::lock_guard<std::mutex> g(s.m);
        s.stopped = true;
        s.bound = false;
        ++s.pokes;
        tasks.swap(s.tasks);
        timers = s.takeTimers();
    }
    // A runSync() caller waiting on one of these gets a StoppedError. This runs unlocked because
    // it may poke the loop of that caller.
    for (Item& item : tasks) dropItem(item, "the run loop's thread has ended");
}

// Returns false on a stopped loop, where the timer would never fire; the timer's creator then
// cancels it.
bool LoopAccess::schedule(RunLoop& loop, const std::shared_ptr<TimerState>& t, SteadyTime deadline) {
    LoopState& s = *loop.s_;
    std::shared_ptr<MainDriver> driver;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (s.stopped) return false;
        t->host = loop.weak_from_this();
        t->key = {deadline, ++s.timerSeq};
        t->scheduled = true;
        s.timers.emplace(t->key, t);
        driver = s.driver;
        s.cv.notify_all();
    }
    // Called on a copy and after the unlock, so the driver may call back into the loop and
    // setMainDriver() may replace it meanwhile.
    if (driver) driver->wake();
    return true;
}

void LoopAccess::unschedule(RunLoop& loop, TimerState& t) {
    LoopState& s = *loop.s_;
    std::shared_ptr<TimerState> removed;
    std::lock_guard<std::mutex> g(s.m);
    // A turn has popped the timer or stop() has taken it, so its key names no entry.
    if (!t.scheduled) return;
    auto it = s.timers.find(t.key);
    if (it != s.timers.end()) {
        removed = std::move(it->second);
        s.timers.erase(it);
    }
    t.scheduled = false;
    // `removed` is released after the lock; the caller holds t anyway.
}

void LoopAccess::poke(RunLoop& loop) {
    LoopState& s = *loop.s_;
    std::lock_guard<std::mutex> g(s.m);
    // A notify alone would be lost on a loop that is not waiting yet; the count is still there
    // when it looks.
    ++s.pokes;
    s.cv.notify_all();
}

// Keeps the loop serving its work while its thread waits for pred. Two loops that sync onto each
// other thus run each other's task instead of deadlocking.
void LoopAccess::turnUntil(RunLoop& loop, const std::function<bool()>& pred) {
    LoopState& s = *loop.s_;
    for (;;) {
        // Read before pred(): if the condition comes true just after the test, the poke that
        // follows makes this reading stale and turnOnce() returns instead of sleeping.
        const std::uint64_t seen = pokesOf(s);
        if (pred()) return;
        turnOnce(loop, s, SteadyTime::max(), seen);
    }
}

}  // namespace detail

using detail::LoopState;

// ---------------------------------------------------------------- RunLoop

RunLoop::RunLoop() : s_(std::make_unique<LoopState>()) {
    // The listener holds this raw pointer, so the destructor removes it before s_ is destroyed.
    LoopState* s = s_.get();
    s->clockListener = detail::addClockListener([s] {
        std::lock_guard<std::mutex> g(s->m);
        s->cv.notify_all();
    });
}

RunLoop::~RunLoop() { detail::removeClockListener(s_->clockListener); }

std::shared_ptr<RunLoop> RunLoop::current() { return detail::threadContext().loop; }

// Made on the first call and kept in the thread's context, whose destructor stops the loop when
// the thread ends.
std::shared_ptr<RunLoop> RunLoop::forCurrentThread() {
    detail::ThreadContext& c = detail::threadContext();
    if (!c.loop) {
        std::shared_ptr<RunLoop> loop = detail::LoopAccess::make();
        detail::bindToCaller(*loop, *loop->s_);
        c.loop = std::move(loop);
    }
    return c.loop;
}

// Returns false once the loop has stopped; the task is then discarded without running.
bool RunLoop::post(Task fn) {
    detail::Item item;
    item.fn = std::move(fn);
    std::shared_ptr<MainDriver> driver;
    {
        std::lock_guard<std::mutex> g(s_->m);
        if (s_->stopped) return false;
        s_->tasks.push_back(std::move(item));
        driver = s_->driver;
        s_->cv.notify_all();
    }
    if (driver) driver->wake();
    return true;
}

void RunLoop::runSync(const Task& fn) {
    // On the loop's own thread fn runs at once, ahead of tasks already queued.
    if (isCurrent()) {
        fn();
        return;
    }
    // When the callback returns false, syncThrough() throws StoppedError; otherwise it waits for
    // the task and rethrows what fn threw.
    detail::syncThrough(fn, [this](detail::Item&& item) {
        std::shared_ptr<MainDriver> driver;
        {
            std::lock_guard<std::mutex> g(s_->m);
            if (s_->stopped) return false;
            s_->tasks.push_back(std::move(item));
            driver = s_->driver;
            s_->cv.notify_all();
        }
        if (driver) driver->wake();
        return true;
    });
}

bool RunLoop::isCurrent() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->ownedByCaller();
}

void RunLoop::run() {
    detail::requireOwner(*s_, "RunLoop::run");
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> g(s_->m);
            // Cleared as it is obeyed: a quit() that came before run() ends the next run at once,
            // and with nested runs only the innermost returns.
            if (s_->quitRequested) {
                s_->quitRequested = false;
                return;
            }
            // Tasks may still be queued here; RunLoopThread drains them afterwards.
            if (s_->stopped) return;
            seen = s_->pokes;
        }
        detail::turnOnce(*this, *s_, SteadyTime::max(), seen);
    }
}

void RunLoop::runUntil(SteadyTime deadline) {
    detail::requireOwner(*s_, "RunLoop::runUntil");
    for (;;) {
        const std::uint64_t seen = detail::pokesOf(*s_);
        // A Woken turn just goes round again, so neither quit() nor stop() shortens this wait.
        if (detail::turnOnce(*this, *s_, deadline, seen) == detail::Turn::Deadline) return;
    }
}

void RunLoop::runFor(Duration d) { runUntil(detail::addSaturating(now(), d)); }

// One bounded pass that never waits for work: the due timers, then the queued tasks. Returns the
// deadline of the earliest timer left, or nothing if there is none.
std::optional<SteadyTime> RunLoop::performPending() {
    detail::requireOwner(*s_, "RunLoop::performPending");
    const SteadyTime start = now();
    std::size_t queued;
    {
        std::lock_guard<std::mutex> g(s_->m);
        // Tasks posted by the calls below are beyond this count and stay for a later pass, so a
        // task that reposts itself cannot hold the pass forever.
        queued = s_->tasks.size();
    }
    for (;;) {
        std::unique_lock<std::mutex> lk(s_->m);
        // Measured against the fixed start: a repeating timer moves past it and does not fire
        // again in this pass.
        std::shared_ptr<detail::TimerState> timer = s_->popDueTimer(start);
        lk.unlock();
        if (!timer) break;
        detail::fireTimer(*this, timer);
    }
    for (std::size_t i = 0; i < queued; ++i) {
        std::unique_lock<std::mutex> lk(s_->m);
        // A task that turns the loop itself, as a nested sync does, may have taken the others.
        if (s_->tasks.empty()) break;
        detail::Item item = std::move(s_->tasks.front());
        s_->tasks.pop_front();
        lk.unlock();
        detail::runItem(item, this, false);
    }
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->timers.empty()) return std::nullopt;
    return s_->timers.begin()->first.first;
}

void RunLoop::quit() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->quitRequested = true;
    ++s_->pokes;
    s_->cv.notify_all();
}

// Final: later posts and timers are refused. Queued tasks stay for the owner to run or drop.
void RunLoop::stop() {
    std::map<detail::TimerKey, std::shared_ptr<detail::TimerState>> timers;
    std::lock_guard<std::mutex> g(s_->m);
    s_->stopped = true;
    ++s_->pokes;
    timers = s_->takeTimers();
    s_->cv.notify_all();
    // Declared before the guard: the timers are released after the unlock.
}

bool RunLoop::isStopped() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->stopped;
}

// Counts tasks only, not timers.
std::size_t RunLoop::pendingCount() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->tasks.size();
}

// ---------------------------------------------------------------- RunLoopThread

RunLoopThread::RunLoopThread(std::string name) : name_(std::move(name)), loop_(detail::LoopAccess::make()) {
    // Captures the loop and the name but not `this`, because a detached thread may outlive the
    // object. A quit() only makes the thread enter run() again; after a stop the queue can only
    // shrink, so the final drain ends.
    thread_ = std::thread([loop = loop_, name = name_] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        detail::bindToCaller(*loop, detail::LoopAccess::state(*loop));
        // Lets current() find the loop, and has the context's destructor close it at thread exit.
        detail::threadContext().loop = loop;
        while (!loop->isStopped()) loop->run();
        // Tasks posted before the stop still run.
        while (loop->pendingCount() > 0) loop->performPending();
    });
}

RunLoopThread::~RunLoopThread() { stop(); }

void RunLoopThread::stop() {
    loop_->stop();
    if (!thread_.joinable()) return;
    // Reached when a task on the loop stops its own thread, which cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

// ---------------------------------------------------------------- main loop

namespace {

struct MainState {
    std::mutex m;
    std::shared_ptr<RunLoop> loop;
};

// Never destroyed: other threads may post to the main loop while the process exits.
MainState& mainState() {
    static MainState* p = new MainState;
    return *p;
}

std::shared_ptr<MainDriver> mainDriver(RunLoop& loop) {
    LoopState& s = detail::LoopAccess::state(loop);
    std::lock_guard<std::mutex> g(s.m);
    return s.driver;
}

}  // namespace

MainDriver::~MainDriver() = default;

// Any thread may create the loop and post to it before runMain() binds it.
std::shared_ptr<RunLoop> mainLoop() {
    MainState& m = mainState();
    std::lock_guard<std::mutex> g(m.m);
    if (!m.loop) m.loop = detail::LoopAccess::make();
    return m.loop;
}

void runMain() {
    const std::shared_ptr<RunLoop> loop = mainLoop();
    detail::ThreadContext& c = detail::threadContext();
    if (c.loop && c.loop != loop) throw std::logic_error("runMain: this thread already has a run loop of its own");
    {
        LoopState& s = detail::LoopAccess::state(*loop);
        std::lock_guard<std::mutex> g(s.m);
        // The binding outlasts runMain(), so a second call must come from the same thread.
        if (s.bound && s.owner != std::this_thread::get_id()) {
            throw std::logic_error("runMain: another thread is the main thread");
        }
        s.bound = true;
        s.owner = std::this_thread::get_id();
    }
    c.loop = loop;
    // Chosen once, on entry: a driver set later does not take over a run in progress.
    if (std::shared_ptr<MainDriver> driver = mainDriver(*loop)) {
        driver->run();
    } else {
        loop->run();
    }
}

void stopMain() {
    const std::shared_ptr<RunLoop> loop = mainLoop();
    if (std::shared_ptr<MainDriver> driver = mainDriver(*loop)) {
        driver->quit();
    } else {
        loop->quit();
    }
}

// Call it before runMain(), since stopMain() looks the driver up afresh and must reach the one
// that is running.
void setMainDriver(std::shared_ptr<MainDriver> driver) {
    const std::shared_ptr<RunLoop> loop = mainLoop();
    LoopState& s = detail::LoopAccess::state(*loop);
    // Declared before the guard, so the old driver is released after the unlock.
    std::shared_ptr<MainDriver> previous;
    std::lock_guard<std::mutex> g(s.m);
    previous = std::exchange(s.driver, std::move(driver));
}

// ---------------------------------------------------------------- waitFor

bool waitFor(const std::function<bool()>& pred, Duration timeout, Duration step) {
    // With a loop, its tasks and timers run during the wait and may make pred true; without one
    // the thread just sleeps.
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    if (step <= Duration::zero()) step = std::chrono::milliseconds(1);
    const SteadyTime deadline = detail::addSaturating(now(), timeout);
    for (;;) {
        // Tested before the time, so pred gets one call even with a zero timeout, and a last one
        // after the final slice.
        if (pred()) return true;
        const SteadyTime t = now();
        if (t >= deadline) return false;
        // With a timeout of 25 ms and a step of 10 ms the slices end at about 10, 20 and 25 ms.
        const SteadyTime next = std::min(detail::addSaturating(t, step), deadline);
        if (loop) {
            loop->runUntil(next);
        } else {
            sleepUntil(next);
        }
    }
}

}  // namespace dispatch
