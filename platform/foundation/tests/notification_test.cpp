/*
 * Exercises a notification centre that matches posts to observers by name and sender, and calls
 * them on the posting thread or on a run loop or queue named at registration. Where no loop or
 * queue is named, the results can be read as soon as post returns; otherwise the tests first run
 * an empty sync there, which waits for the calls queued before it. The removal tests pin the
 * strictest rule: once removeObserver has returned on another thread, the callback is not running
 * and does not start again.
 */
#include "foundation/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/queue.h"
#include "dispatch/runloop.h"

namespace foundation {
namespace {

using Calls = std::vector<std::string>;

TEST(NotificationCenterTest, ObserversRunInRegistrationOrderOnThePostingThread) {
    NotificationCenter center;
    Calls calls;
    std::vector<std::thread::id> threads;
    // who is captured by value because the returned callback outlives this call of record; the two
    // vectors belong to the test and are shared by reference.
    auto record = [&](const char* who) {
        return [&calls, &threads, who](const Notification& n) {
            calls.push_back(std::string(who) + ":" + n.name);
            threads.push_back(std::this_thread::get_id());
        };
    };
    center.addObserver("ready", nullptr, record("b"));
    // An empty name matches each post, so this observer takes its registered place between b and a
    // for "ready" and runs alone for "other".
    center.addObserver("", nullptr, record("any"));
    center.addObserver("ready", nullptr, record("a"));
    center.post("ready");
    center.post("other");
    EXPECT_EQ(calls, (Calls{"b:ready", "any:ready", "a:ready", "any:other"}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(NotificationCenterTest, NameAndSenderFilter) {
    int senderA = 0, senderB = 0;
    const struct Case {
        const char* what;
        const char* name;
        const void* object;
        const char* postName;
        const void* postObject;
        bool called;
    } cases[] = {
        {"same name, any sender", "n", nullptr, "n", &senderA, true},
        {"same name, no sender", "n", nullptr, "n", nullptr, true},
        {"other name", "n", nullptr, "m", nullptr, false},
        {"name is not a prefix", "n", nullptr, "nn", nullptr, false},
        {"same sender", "n", &senderA, "n", &senderA, true},
        {"other sender", "n", &senderA, "n", &senderB, false},
        {"sender wanted, none given", "n", &senderA, "n", nullptr, false},
        {"any name from one sender", "", &senderB, "x", &senderB, true},
        {"any name, other sender", "", &senderB, "x", &senderA, false},
    };
    for (const auto& c : cases) {
        NotificationCenter center;
        int calls = 0;
        // Starts at an address that no case posts, so a post without a sender passes only if the
        // callback really stored null.
        const void* seen = &calls;
        center.addObserver(c.name, c.object, [&](const Notification& n) {
            ++calls;
            seen = n.object;
        });
        center.post(c.postName, c.postObject);
        EXPECT_EQ(calls, c.called ? 1 : 0) << c.what;
        if (c.called) {
            EXPECT_EQ(seen, c.postObject) << c.what;
        }
    }
}

TEST(NotificationCenterTest, RemovalDuringDelivery) {
    NotificationCenter center;
    Calls calls;
    // The first callback reads both tokens by reference: neither has its value until the
    // addObserver call that returns it is done.
    NotificationCenter::Token self = 0, later = 0;
    self = center.addObserver("n", nullptr, [&](const Notification&) {
        calls.push_back("self");
        center.removeObserver(self);   // from inside its own callback: must not wait for itself
        center.removeObserver(later);  // a later observer of this very post
    });
    center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("kept"); });
    later = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("later"); });
    center.post("n");
    center.post("n");
    // The first post runs self, which removes itself and later, so later is skipped although it
    // was registered when the post began; kept still runs. The second post finds only kept.
    EXPECT_EQ(calls, (Calls{"self", "kept", "kept"}));
    center.removeObserver(later);  // twice, and unknown tokens, are no-ops
    center.removeObserver(12345);
}

TEST(NotificationCenterTest, ObserversNamingALoopOrQueueRunThere) {
    NotificationCenter center;
    dispatch::RunLoopThread device("device");
    auto queue = dispatch::SerialQueue::create("notes");
    std::vector<std::string> order;  // touched only on the loop thread
    std::atomic<bool> onLoop{false}, onQueue{false};
    std::atomic<std::int64_t> queuedValue{0};

    center.addObserver(
        "n", nullptr,
        [&](const Notification& n) {
            // Both observers dereference their lookup unchecked, so each post to "n" in this test
            // has to carry k as a string and v as an integer.
            onLoop = device.loop()->isCurrent();
            order.push_back(*n.userInfo.find("k")->asString());
        },
        device.loop());
    center.addObserver(
        "n", nullptr,
        [&](const Notification& n) {
            onQueue = queue->isCurrent();
            queuedValue = *n.userInfo.find("v")->asInteger();
        },
        queue);

    Value info;
    info.set("k", "first");
    info.set("v", 7);
    center.post("n", nullptr, info);
    // The same object is changed right after the first post, perhaps before the loop has run it.
    // The loop can record "first" only if the delivery holds the value as it was when posted.
    info.set("k", "second");
    center.post("n", nullptr, info);
    device.sync([] {});  // the posts above have run once these return
    queue->sync([] {});
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(queuedValue, 7);
    EXPECT_EQ(device.sync([&] { return order; }), (std::vector<std::string>{"first", "second"}));

    // A stopped loop drops the call; the poster is not affected.
    device.stop();
    center.post("n", nullptr, info);
    EXPECT_EQ(order.size(), 2u);
    // The queue's observer still gets that post; it must have run before the
    // variables it writes go out of scope.
    queue->sync([] {});
}

TEST(NotificationCenterTest, RemovalWaitsForACallOnAnotherThread) {
    NotificationCenter center;
    auto queue = dispatch::SerialQueue::create("slow observer");
    // entered reports that the callback is running, and release holds it there until the remover
    // thread has been created. A promise can be set only once, so a second run of the callback
    // would throw at entered.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> removed{false};
    std::atomic<bool> removedWhileRunning{false};
    std::atomic<int> calls{0};

    const auto token = center.addObserver(
        "n", nullptr,
        [&](const Notification&) {
            ++calls;
            entered.set_value();
            released.wait();
            // The remover started before this point; it must still be waiting.
            for (int i = 0; i < 20000; ++i) {
                // Had removal returned while the callback was still in this loop, removed would
                // turn true during the 20000 yields and be noticed here.
                if (removed) removedWhileRunning = true;
                std::this_thread::yield();
            }
        },
        queue);
    center.post("n");
    entered.get_future().wait();

    std::thread remover([&] {
        center.removeObserver(token);
        removed = true;
    });
    release.set_value();
    remover.join();
    EXPECT_FALSE(removedWhileRunning);

    // Nothing runs once removal has returned, not even a call queued before it.
    center.post("n");
    queue->sync([] {});
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, NoCallStartsAfterRemovalReturnsWhilePostersRun) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    const auto token = center.addObserver("n", nullptr, [&](const Notification&) { ++calls; });
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            while (!stop) center.post("n");
        });
    }
    while (calls < 1000) std::this_thread::yield();
    // At least 1000 calls have been made by now, so the removal meets posters that are already
    // delivering.
    center.removeObserver(token);
    // Taken after removal has returned. The posters go on posting through the next 1000 yields, so
    // a call that starts late would push the count above this value.
    const int atRemoval = calls;
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    stop = true;
    for (auto& t : posters) t.join();
    EXPECT_EQ(calls, atRemoval);
}

TEST(NotificationCenterTest, AThrowingObserverReachesThePosterAndStaysRegistered) {
    NotificationCenter center;
    int after = 0;
    const auto thrower =
        center.addObserver("n", nullptr, [](const Notification&) { throw std::runtime_error("observer failed"); });
    center.addObserver("n", nullptr, [&](const Notification&) { ++after; });
    // The exception leaves through post and cuts the delivery short: the second observer is not
    // reached, so after is still 0.
    EXPECT_THROW(center.post("n"), std::runtime_error);
    EXPECT_EQ(after, 0);
    // The failed call no longer counts as running: removal from another thread returns.
    std::thread([&] { center.removeObserver(thrower); }).join();
    center.post("n");
    EXPECT_EQ(after, 1);
}

TEST(NotificationCenterTest, DefaultCenterIsOneForTheProcess) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int calls = 0;
    // The default centre outlives this test while the callback refers to a local variable, so the
    // observer has to be removed before the test returns.
    const auto token = NotificationCenter::defaultCenter().addObserver("YsqICA_progress_close", nullptr,
                                                                       [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("YsqICA_progress_close");
    NotificationCenter::defaultCenter().removeObserver(token);
    NotificationCenter::defaultCenter().post("YsqICA_progress_close");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace foundation

TEST(ObserverGuardTest, RemovesItsObserverWhenGoneOrMovedOver) {
    foundation::NotificationCenter centre;
    int calls = 0;
    {
        foundation::ObserverGuard g(
            centre, centre.addObserver("n", nullptr, [&](const foundation::Notification&) { ++calls; }));
        centre.post("n");
        foundation::ObserverGuard other;
        other = std::move(g);  // the registration moves; g's destruction must not end it
        centre.post("n");
    }
    // Locals are destroyed in reverse order, so other ends the registration first and the
    // moved-from g has nothing left to remove. The two posts inside the block give 2; this one
    // adds nothing.
    centre.post("n");
    EXPECT_EQ(calls, 2);
}
