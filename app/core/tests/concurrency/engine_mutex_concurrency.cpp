#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/engine_table.h"

namespace {

// The engine mutex is taken by the worker that initialises the engine and
// given back by the main thread that terminates it; a second operation waits
// for it in between.
TEST(EngineMutexConcurrency, ReleasedByAnotherThreadLetsTheNextOperationIn) {
    core::EngineMutex m;
    std::promise<void> taken;
    std::thread first([&] {
        m.lock();
        taken.set_value();
    });
    taken.get_future().wait();
    first.join();
    EXPECT_TRUE(m.IsHeld());
    EXPECT_FALSE(m.try_lock());

    std::atomic<bool> entered{false};
    std::thread second([&] {
        m.lock();
        entered = true;
        m.unlock();
    });
    // The second operation cannot be in while the first holds the engine.
    std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    m.unlock();  // from this thread, not the one that locked
    second.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(m.IsHeld());
}

}  // namespace
