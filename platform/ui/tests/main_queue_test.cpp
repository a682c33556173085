// The main queue bound to Qt's event loop: tasks from any thread and timers on
// the process clock run on the GUI thread as Qt turns its loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"
#include "uitest/qt_app.h"

namespace {

TEST(MainQueue, TasksQueuedBeforeAndAfterTheBindingRunOnTheGuiThread) {
    std::atomic<int> early{0};
    // Queued before Qt exists: it waits for the binding.
    dispatch::mainLoop()->post([&] { early = QThread::currentThread() == qApp->thread() ? 1 : 2; });
    uitest::app();
    ASSERT_TRUE(uitest::pumpUntil([&] { return early != 0; }));
    EXPECT_EQ(early, 1);

    std::atomic<int> late{0};
    std::thread poster([&] { dispatch::mainLoop()->post([&] { late = ui::isMainThread() ? 1 : 2; }); });
    poster.join();
    ASSERT_TRUE(uitest::pumpUntil([&] { return late != 0; }));
    EXPECT_EQ(late, 1);
}

TEST(MainQueue, AWorkerGetsItsAnswerFromTheMainThread) {
    uitest::app();
    std::atomic<bool> done{false};
    bool onMain = false;
    int answer = 0;
    std::thread worker([&] {
        answer = ui::onMainThread([&] {
            onMain = ui::isMainThread();
            return 42;
        });
        done = true;
    });
    EXPECT_TRUE(uitest::pumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(answer, 42);
    // On the main thread itself it runs at once.
    EXPECT_EQ(ui::onMainThread([] { return 7; }), 7);
}

TEST(MainQueue, TimersFireWhenTheProcessClockReachesThem) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    uitest::app();
    std::atomic<int> fired{0};
    auto timer = dispatch::after(std::chrono::seconds(30), dispatch::mainLoop(), [&] { ++fired; });
    // Qt turns, the clock does not move: nothing fires.
    uitest::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(fired, 0);
    clock->advance(std::chrono::seconds(30));
    EXPECT_TRUE(uitest::pumpUntil([&] { return fired.load() == 1; }, 5000));
}

TEST(MainQueue, ASecondThreadCannotTakeTheMainQueue) {
    uitest::app();
    bool bound = true;
    std::thread other([&] { bound = ui::qt::bindMainQueue(); });
    other.join();
    EXPECT_FALSE(bound);
    // The binding of the GUI thread still works.
    std::atomic<bool> ran{false};
    std::thread poster([&] { dispatch::mainLoop()->post([&] { ran = true; }); });
    poster.join();
    EXPECT_TRUE(uitest::pumpUntil([&] { return ran.load(); }));
}

}  // namespace
