// What every run loop and queue shares: the thread's context, running queued
// tasks, and the sync hand-shake.
#include <cstdio>
#include <typeinfo>

#include "internal.h"

namespace dispatch {

StoppedError::~StoppedError() = default;
DeadlockError::~DeadlockError() = default;
TaskTarget::~TaskTarget() = default;

TaskTarget* currentTarget() { return detail::threadContext().current; }

namespace detail {

ThreadContext& threadContext() {
    thread_local ThreadContext context;
    return context;
}

void reportException(const char* where, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "dispatch: %s threw %s: %s\n", where, typeid(x).name(), x.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: %s threw a non-standard exception\n", where);
    }
}

void SyncState::finish(std::exception_ptr e) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> g(m);
        if (done) return;
        done = true;
        error = std::move(e);
        loop = waiter.lock();
        cv.notify_all();
    }
    if (loop) LoopAccess::poke(*loop);
}

void runItem(Item& item, TaskTarget* target, bool holds) {
    ThreadContext& c = threadContext();
    std::vector<const TaskTarget*> savedHeld = std::move(c.held);
    TaskTarget* savedCurrent = c.current;
    c.held = std::move(item.held);
    if (holds) c.held.push_back(target);
    c.current = target;
    try {
        item.fn();
    } catch (...) {
        reportException("a posted task", std::current_exception());
    }
    c.held = std::move(savedHeld);
    c.current = savedCurrent;
}

void dropItem(Item& item, const char* why) {
    if (item.sync) item.sync->finish(std::make_exception_ptr(StoppedError(why)));
}

void syncThrough(const Task& fn, const std::function<bool(Item&&)>& enqueue) {
    auto state = std::make_shared<SyncState>();
    std::shared_ptr<RunLoop> own = RunLoop::current();
    state->waiter = own;
    Item item;
    item.sync = state;
    item.held = threadContext().held;
    // The caller waits until the task has run or was dropped, so fn outlives
    // every use of it.
    item.fn = [&fn, state] {
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        state->finish(std::move(error));
    };
    if (!enqueue(std::move(item))) throw StoppedError("sync onto a run loop or queue that has stopped");
    if (own) {
        LoopAccess::turnUntil(*own, [&state] {
            std::lock_guard<std::mutex> g(state->m);
            return state->done;
        });
    } else {
        // Unbounded: the task runs or is dropped (the target stopping drops it),
        // and either ends this wait.
        std::unique_lock<std::mutex> lk(state->m);
        state->cv.wait(lk, [&state] { return state->done; });
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> g(state->m);
        error = state->error;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace dispatch
