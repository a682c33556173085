// Global queues on the executor, and serial queues.
#include "dispatch/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "dispatch/runloop.h"
#include "dispatch/semaphore.h"
#include "support.h"

using namespace std::chrono_literals;

namespace dispatch {
namespace {

using testing::eventually;

TEST(GlobalQueueTest, SyncReturnsResultOrRethrowsFromAWorker) {
    for (Priority p : {Priority::High, Priority::Default, Priority::Low, Priority::Background}) {
        std::shared_ptr<Queue> q = globalQueue(p);
        EXPECT_EQ(q->priority(), p);
        EXPECT_EQ(globalQueue(p), q);
        const auto [worker, current] =
            q->sync([&] { return std::make_pair(std::this_thread::get_id(), q->isCurrent()); });
        EXPECT_NE(worker, std::this_thread::get_id());
        EXPECT_TRUE(current);
        EXPECT_FALSE(q->isCurrent());
        EXPECT_THROW(q->sync([] { throw std::out_of_range("x"); }), std::out_of_range);
    }
}

// Each task waits until all have started: they only all start if every one
// gets a thread of its own. Past the limit tasks wait, the most urgent first.
TEST(ExecutorTest, BusyWorkersGrowToTheLimitThenTasksWaitInPriorityOrder) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::unique_ptr<Semaphore>> gates;
    for (int i = 0; i < kMaxWorkers; ++i) gates.push_back(std::make_unique<Semaphore>());
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kMaxWorkers; ++i) {
        Semaphore* gate = gates[i].get();
        globalQueue(Priority(i % 4))->post([&, gate] {
            {
                std::unique_lock<std::mutex> lk(m);
                ++started;
                cv.notify_all();
                cv.wait(lk, [&] { return started == kMaxWorkers; });
            }
            gate->wait();
        });
    }
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return started == kMaxWorkers; })) << started << " started";
    }
    EXPECT_EQ(executorStats().workers, kMaxWorkers);

    std::vector<std::string> order;  // written by one worker at a time, read after
    std::promise<void> allRan;
    globalQueue(Priority::Background)->post([&] {
        order.push_back("background");
        allRan.set_value();
    });
    globalQueue(Priority::Low)->post([&] { order.push_back("low"); });
    globalQueue(Priority::High)->post([&] { order.push_back("high"); });
    globalQueue(Priority::Default)->post([&] { order.push_back("default"); });
    EXPECT_EQ(executorStats().pending, 4u);
    EXPECT_EQ(executorStats().workers, kMaxWorkers);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("busy"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("busy"), warning.rfind("busy")) << "warned more than once: " << warning;

    // One task ends: its worker takes the waiting tasks one after another.
    gates[17]->signal();
    allRan.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"high", "default", "low", "background"}));
    for (auto& g : gates) g->signal();
    EXPECT_TRUE(eventually([] { return executorStats().idle == kMaxWorkers; }));
}

TEST(ExecutorTest, IdleWorkersEndAfterThirtySecondsOfTheClock) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    // Three tasks at once need three workers.
    std::atomic<int> started{0};
    Semaphore gate;
    for (int i = 0; i < 3; ++i) {
        globalQueue()->post([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    EXPECT_EQ(executorStats().workers, 3);
    for (int i = 0; i < 3; ++i) gate.signal();
    ASSERT_TRUE(clock->waitUntilBlocked(3));
    EXPECT_EQ(executorStats().idle, 3);

    clock->advance(kWorkerIdleTime - 1ms);
    EXPECT_EQ(executorStats().workers, 3);
    // Work given to an idle worker restarts its idle time.
    EXPECT_EQ(globalQueue()->sync([] { return 1; }), 1);
    ASSERT_TRUE(clock->waitUntilBlocked(3));
    clock->advance(1ms);
    EXPECT_TRUE(eventually([] { return executorStats().workers == 1; })) << executorStats().workers;
    clock->advance(kWorkerIdleTime);
    EXPECT_TRUE(eventually([] { return executorStats().workers == 0; })) << executorStats().workers;
    EXPECT_EQ(executorStats().idle, 0);
    // And new work starts a new one.
    EXPECT_EQ(globalQueue()->sync([] { return 2; }), 2);
}

// ---------------------------------------------------------------- SerialQueue

TEST(SerialQueueTest, KeepsOrderAndNeverOverlaps) {
    auto q = SerialQueue::create("com.vessa.test.serial", Priority::High);
    EXPECT_EQ(q->label(), "com.vessa.test.serial");
    EXPECT_EQ(q->priority(), Priority::High);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> seen;  // only touched by the queue's tasks
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 300; ++i) {
                q->post([&, p, i] {
                    if (++inside != 1) overlapped = true;
                    seen.push_back(p * 1000 + i);
                    std::this_thread::yield();
                    --inside;
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    const std::size_t total = q->sync([&] { return seen.size(); });
    EXPECT_EQ(total, 1200u);
    EXPECT_FALSE(overlapped);
    std::map<int, int> last;
    for (int v : q->sync([&] { return seen; })) {
        auto [it, fresh] = last.try_emplace(v / 1000, -1);
        EXPECT_GT(v % 1000, it->second) << "producer " << v / 1000;
        it->second = v % 1000;
    }
}

TEST(SerialQueueTest, SyncThatCouldNeverFinishThrows) {
    auto a = SerialQueue::create("a");
    auto b = SerialQueue::create("b");
    RunLoopThread loop("loop");
    // Onto itself.
    EXPECT_THROW(a->sync([&] { a->sync([] {}); }), DeadlockError);
    // Onto a queue waiting for the caller, directly or through a run loop or a
    // global queue.
    EXPECT_THROW(a->sync([&] { b->sync([&] { a->sync([] {}); }); }), DeadlockError);
    EXPECT_THROW(a->sync([&] { loop.sync([&] { a->sync([] {}); }); }), DeadlockError);
    EXPECT_THROW(a->sync([&] { globalQueue()->sync([&] { a->sync([] {}); }); }), DeadlockError);
    // Posting onto itself is fine, and so is sync between queues that do not
    // wait for each other.
    EXPECT_EQ(a->sync([&] { return b->sync([] { return 3; }); }), 3);
    std::promise<int> later;
    a->sync([&] { a->post([&] { later.set_value(4); }); });
    EXPECT_EQ(later.get_future().get(), 4);
    // A queue is held only while the caller waits: afterwards sync works again.
    std::promise<int> fromPost;
    b->post([&] { fromPost.set_value(a->sync([] { return 5; })); });
    EXPECT_EQ(fromPost.get_future().get(), 5);
}

TEST(SerialQueueTest, CurrentTargetNamesTheRunningQueue) {
    auto q = SerialQueue::create("current");
    EXPECT_EQ(currentTarget(), nullptr);
    EXPECT_EQ(q->sync([] { return currentTarget(); }), q.get());
    EXPECT_TRUE(q->sync([&] { return q->isCurrent(); }));
    EXPECT_FALSE(q->isCurrent());
    EXPECT_EQ(q->sync([] { return globalQueue()->sync([] { return currentTarget(); }); }), globalQueue().get());
}

TEST(SerialQueueTest, QueuedTasksKeepTheQueueAlive) {
    std::weak_ptr<SerialQueue> weak;
    std::promise<void> ran;
    Semaphore gate;
    {
        auto q = SerialQueue::create("short-lived");
        weak = q;
        q->post([&] { gate.wait(); });
        q->post([&] { ran.set_value(); });
    }
    EXPECT_FALSE(weak.expired());
    gate.signal();
    ran.get_future().wait();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace dispatch
