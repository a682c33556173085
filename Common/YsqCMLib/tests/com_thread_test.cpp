/*
 * Exercises the ComPthread and ComSleep wrappers with real threads and, where timing counts, a
 * manual clock, so timeouts are counted and not waited for. Each worker test gets a Worker from
 * start(), which hands the thread its own share of it through a heap-allocated pointer. The worker
 * blocks until the test sets releasePromise and then calls ComPthreadSetLast, after which
 * ComPthreadEndWithTimeout ends it and sets the record pointer to null. The mutex and condition
 * tests need no worker and follow a handle from creation to destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "ysqcml_func.h"

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That call sits in a
// nested #if because a preprocessor without it could not parse the expression.
#define TAMSIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSIN_UNDER_ASAN 1
#endif
#endif

namespace {

// A worker that waits to be released, then finishes through ComPthreadSetLast.
// It shares ownership of its state, since a detached thread may outlive a test.
struct Worker {
    // Filled by ComPthreadCreate. The worker reads it only after its release, which the tests give
    // once start() has returned, so the value is in place by then.
    COM_THREAD_RECORD* record = nullptr;
    std::promise<void> releasePromise;
    // Members are initialised in order of declaration, so each promise has to stand before the
    // future taken from it.
    std::shared_future<void> release = releasePromise.get_future().share();
    std::promise<void> endedPromise;
    std::future<void> ended = endedPromise.get_future();
    std::atomic<bool> pastCancellationPoint{false};

    // For finishingWorker only, and once per worker: cancellableWorker never sets endedPromise, so
    // the wait would not return, and a second set_value throws.
    void releaseAndWaitForEnd() {
        releasePromise.set_value();
        ended.wait();
    }
};

// Takes over the heap-allocated shared_ptr that start() passed as the thread argument. It deletes
// that holder, so it must run exactly once per argument.
std::shared_ptr<Worker> takeWorker(void* argument) {
    auto* holder = static_cast<std::shared_ptr<Worker>*>(argument);
    std::shared_ptr<Worker> w = std::move(*holder);
    delete holder;
    return w;
}

void* finishingWorker(void* argument) {
    std::shared_ptr<Worker> w = takeWorker(argument);
    ComPthreadSetFirst();
    w->release.wait();
    ComPthreadSetLast(w->record);
    // Comes after ComPthreadSetLast, so a test that has waited for it can end the worker even with
    // a timeout of 0.
    w->endedPromise.set_value();
    return nullptr;
}

// Reaches a cancellation point once released; finishes the record on the way
// out, whether it was cancelled or not.
void* cancellableWorker(void* argument) {
    std::shared_ptr<Worker> w = takeWorker(argument);
    ComPthreadSetFirst();
    // Cancelling a thread unwinds its stack here, so this destructor runs on both ways out. It is
    // declared after w and therefore runs while the Worker is still held.
    struct Finish {
        Worker* w;
        ~Finish() { ComPthreadSetLast(w->record); }
    } finish{w.get()};
    w->release.wait();
    ComPthreadTestcancel();
    w->pastCancellationPoint = true;
    return nullptr;
}

std::shared_ptr<Worker> start(void* (*routine)(void*)) {
    auto w = std::make_shared<Worker>();
    // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void.
    EXPECT_EQ(ComPthreadCreate(&w->record, routine, new std::shared_ptr<Worker>(w)), 0u);
    EXPECT_NE(w->record, nullptr);
    return w;
}

// Converts to the clock's own duration type, so that the list can be compared directly with what
// sleeps() returns.
std::vector<dispatch::Duration> pauses(std::initializer_list<std::chrono::milliseconds> list) {
    return std::vector<dispatch::Duration>(list.begin(), list.end());
}

// A pause is taken while the time gone is below the limit. For 120 ms that holds at 0, 50 and 100,
// so three pauses are made and 150 ends the wait.
TEST(WorkerThreads, EndWithTimeoutCountsFiftyMillisecondPauses) {
    struct Case {
        const char* name;
        int timeoutMs;
        std::vector<dispatch::Duration> pauses;
    };
    const Case cases[] = {
        {"zero returns at once", 0, {}},
        {"one step", 50, pauses({50ms})},
        {"120 allows three pauses", 120, pauses({50ms, 50ms, 50ms})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<dispatch::ManualClock>();
        clock->setAutoAdvance(true);
        dispatch::ScopedClock guard(clock);
        auto w = start(finishingWorker);
        COM_THREAD_RECORD* const record = w->record;

        int state = -1;
        EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, c.timeoutMs, &state), 0u);
        // State 2 means the worker was still running when time ran out, and 0 below means it has
        // ended. The return value is 0 in both cases, so callers must look at the state.
        EXPECT_EQ(state, 2);
        EXPECT_EQ(w->record, record);  // kept for a later wait
        EXPECT_EQ(clock->sleeps(), c.pauses);

        // Once the worker has finished, a later call ends it and frees the record.
        w->releaseAndWaitForEnd();
        clock->clearSleeps();
        EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, 0, &state), 0u);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(w->record, nullptr);
        EXPECT_TRUE(clock->sleeps().empty());
    }
}

TEST(WorkerThreads, EndWithoutLimitWaitsUntilTheWorkerFinishes) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock guard(clock);
    auto w = start(finishingWorker);

    // Written only after the call returns, so a value of -1 shows that the waiter is still inside
    // it.
    std::atomic<int> state{-1};
    std::thread waiter([&] {
        int s = -1;
        EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, -1, &s), 0u);
        state = s;
    });
    // Its one-second waits run out again and again without ending it.
    for (int second = 0; second < 3; ++second) {
        // The clock may move only once the waiter is blocked on it, or a step could pass before
        // the wait has begun.
        ASSERT_TRUE(clock->waitUntilBlocked(1));
        clock->advance(1s);
    }
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(state.load(), -1);

    w->releasePromise.set_value();  // the worker's end wakes the waiter
    waiter.join();
    EXPECT_EQ(state.load(), 0);
    EXPECT_EQ(w->record, nullptr);
    // The unlimited wait is woken by the worker and records no sleeps, unlike the 50 ms pauses of
    // a limited one.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST(WorkerThreads, ArgumentsAreChecked) {
    int state = -1;
    COM_THREAD_RECORD* none = nullptr;
    EXPECT_EQ(ComPthreadEndWithTimeout(&none, 0, &state), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadEndWithTimeout(nullptr, 0, &state), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadSetLast(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadCancel(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadCreate(&none, nullptr, nullptr), CMERR_BAD_ARGUMENT);

    // A live worker gives a valid record, so the refusals that follow can only come from the -2 or
    // the null state. The last call shows that they left the worker usable.
    auto w = start(finishingWorker);
    EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, -2, &state), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, 0, nullptr), CMERR_BAD_ARGUMENT);
    w->releaseAndWaitForEnd();
    EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, 0, &state), 0u);
    EXPECT_EQ(state, 0);
}

TEST(WorkerThreads, CancellationActsOnlyAtTheCancellationPoint) {
#ifdef TAMSIN_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer aborts on the forced unwind of a cancelled thread";
#endif
    auto w = start(cancellableWorker);
    // Requested while the worker has cancellation switched off: it runs on
    // until its cancellation point, where it ends.
    EXPECT_EQ(ComPthreadCancel(w->record), 0u);
    // Released only after the cancel request, so the request is already pending when the worker
    // reaches ComPthreadTestcancel.
    w->releasePromise.set_value();
    int state = -1;
    EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, -1, &state), 0u);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(w->pastCancellationPoint.load());
}

TEST(WorkerThreads, TestcancelWithoutARequestCarriesOn) {
    auto w = start(cancellableWorker);
    w->releasePromise.set_value();
    int state = -1;
    EXPECT_EQ(ComPthreadEndWithTimeout(&w->record, -1, &state), 0u);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(w->pastCancellationPoint.load());
}

TEST(Sleeping, SleepsOnTheProcessClock) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock guard(clock);
    const auto before = clock->now();
    EXPECT_EQ(ComSleep(1500), 0u);
    EXPECT_EQ(clock->sleeps(), pauses({1500ms}));
    EXPECT_EQ(clock->now() - before, 1500ms);
}

TEST(MutexHandles, LifeCycleAndChecks) {
    pthread_mutex_t* mutex = nullptr;
    ASSERT_EQ(ComPthreadMutexInit(&mutex), 0u);
    ASSERT_NE(mutex, nullptr);
    pthread_mutex_t* const made = mutex;
    EXPECT_EQ(ComPthreadMutexInit(&mutex), CMERR_BAD_ARGUMENT);  // already holds one
    EXPECT_EQ(mutex, made);

    // It excludes: another thread cannot take it while it is held.
    EXPECT_EQ(ComPthreadMutexLock(&mutex), 0u);
    // Tried from a second thread, because the owner's own trylock would succeed if the mutex were
    // recursive.
    std::thread([&] { EXPECT_NE(pthread_mutex_trylock(mutex), 0); }).join();
    EXPECT_EQ(ComPthreadMutexUnlock(&mutex), 0u);

    EXPECT_EQ(ComPthreadMutexDestroy(&mutex), 0u);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(ComPthreadMutexLock(&mutex), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadMutexUnlock(&mutex), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadMutexDestroy(&mutex), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadMutexInit(nullptr), CMERR_BAD_ARGUMENT);

    pthread_cond_t* cond = nullptr;
    ASSERT_EQ(ComPthreadCondInit(&cond), 0u);
    EXPECT_EQ(ComPthreadCondInit(&cond), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComPthreadCondDestroy(&cond), 0u);
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(ComPthreadCondDestroy(&cond), CMERR_BAD_ARGUMENT);
}

}  // namespace
