// Internal helpers shared by the dispatch sources; not part of the interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "dispatch/target.h"

namespace dispatch::detail {

// Calls fn after every swap of the process's clock, so that waits running on the
// old clock wake up and re-read it. Returns an id for removeClockListener, which
// returns only when no call of that listener runs.
int addClockListener(std::function<void()> fn);
void removeClockListener(int id);

// What the calling thread is doing.
struct ThreadContext {
    // Serial queues this thread runs a task of, or that wait for it through a
    // chain of sync calls: syncing onto one of them could never finish.
    std::vector<const TaskTarget*> held;
    // The target whose task runs now.
    TaskTarget* current = nullptr;
    // The thread's own run loop.
    std::shared_ptr<RunLoop> loop;

    ~ThreadContext();
};
ThreadContext& threadContext();

// The meeting point of a sync call and the task it sent.
struct SyncState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::weak_ptr<RunLoop> waiter;  // the caller's loop, turned while it waits

    void finish(std::exception_ptr e);
};

// A queued task.
struct Item {
    Task fn;
    std::shared_ptr<SyncState> sync;  // set for a sync task
    std::vector<const TaskTarget*> held;
};

// Runs an item as a task of target; `holds` adds target to the held chain (a
// serial queue). Exceptions of posted tasks are reported on stderr.
void runItem(Item& item, TaskTarget* target, bool holds);
// Discards an item that will never run: a sync caller gets StoppedError.
void dropItem(Item& item, const char* why);
// Sends fn through `enqueue` as a sync item and waits for it; throws
// StoppedError when enqueue refuses it.
void syncThrough(const Task& fn, const std::function<bool(Item&&)>& enqueue);
// Reports an exception that left a task or a timer.
void reportException(const char* where, std::exception_ptr e);

// A timer scheduled on a run loop. Queue timers live on an internal loop
// thread and post their callback when due.
struct TimerState : std::enable_shared_from_this<TimerState> {
    Task fn;
    Duration interval{0};                // zero: fires once
    std::shared_ptr<TaskTarget> postTo;  // set: post fn there when due
    std::weak_ptr<RunLoop> host;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
    std::mutex fnMutex;  // guards fn: a call runs a copy, cancel() releases it
    // Guarded by the host loop's mutex.
    bool scheduled = false;
    std::pair<SteadyTime, std::uint64_t> key{};
};

// Runs a due timer's call on its host loop's thread (or posts it to its queue).
void fireTimer(RunLoop& host, const std::shared_ptr<TimerState>& t);

// Access to a run loop's internals from the other sources.
struct LoopState;
struct LoopAccess {
    static LoopState& state(RunLoop& loop) { return *loop.s_; }
    static std::shared_ptr<RunLoop> make() { return std::shared_ptr<RunLoop>(new RunLoop); }
    // Schedules a timer on the loop; false when the loop is stopped.
    static bool schedule(RunLoop& loop, const std::shared_ptr<TimerState>& t, SteadyTime deadline);
    static void unschedule(RunLoop& loop, TimerState& t);
    // Wakes a thread turning the loop so that it re-checks what it waits for.
    static void poke(RunLoop& loop);
    // Turns the loop (on its own thread) until pred() holds.
    static void turnUntil(RunLoop& loop, const std::function<bool()>& pred);
};

// Executor jobs.
void submit(Priority p, std::function<void()> job);

// The loop thread on which queue timers wait.
std::shared_ptr<RunLoop> timerLoop();

// t + d, saturating at the end of time.
inline SteadyTime addSaturating(SteadyTime t, Duration d) {
    if (d <= Duration::zero()) return t;
    return d > SteadyTime::max() - t ? SteadyTime::max() : t + d;
}

}  // namespace dispatch::detail
