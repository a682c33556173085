#include "foundation/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/runloop.h"
#include "dispatch/semaphore.h"

namespace foundation {
namespace {

TEST(NotificationCenter, CallsMatchingObserversInRegistrationOrder) {
    NotificationCenter centre;
    int a = 0, b = 0;
    std::vector<std::string> calls;
    auto t1 = centre.addObserver("N", nullptr, [&](const Notification& n) { calls.push_back("any:" + n.name); });
    auto t2 = centre.addObserver("N", &a, [&](const Notification&) { calls.push_back("a"); });
    auto t3 = centre.addObserver("", nullptr, [&](const Notification& n) { calls.push_back("all:" + n.name); });
    auto t4 = centre.addObserver("Other", nullptr, [&](const Notification&) { calls.push_back("other"); });
    centre.post("N", &b);
    centre.post("N", &a);
    EXPECT_EQ(calls, (std::vector<std::string>{"any:N", "all:N", "any:N", "a", "all:N"}));
    for (auto t : {t1, t2, t3, t4}) centre.removeObserver(t);
    calls.clear();
    centre.post("N", &a);
    EXPECT_TRUE(calls.empty());
}

TEST(NotificationCenter, RemovalInsideACallbackStopsLaterCalls) {
    NotificationCenter centre;
    int calls = 0;
    NotificationCenter::Token token = 0;
    token = centre.addObserver("N", nullptr, [&](const Notification&) {
        ++calls;
        centre.removeObserver(token);
    });
    int later = 0;
    centre.addObserver("N", nullptr, [&](const Notification&) { ++later; });
    centre.post("N");
    centre.post("N");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(later, 2);
}

TEST(NotificationCenter, RemovalWaitsForACallRunningOnAnotherThread) {
    NotificationCenter centre;
    dispatch::Semaphore entered, release;
    std::atomic<bool> finished{false};
    auto token = centre.addObserver("N", nullptr, [&](const Notification&) {
        entered.signal();
        release.wait();
        finished = true;
    });
    std::thread poster([&] { centre.post("N"); });
    entered.wait();
    std::thread remover([&] {
        centre.removeObserver(token);
        EXPECT_TRUE(finished.load());
    });
    release.signal();
    poster.join();
    remover.join();
}

TEST(NotificationCenter, PostsToTheTargetNamedAtRegistration) {
    NotificationCenter centre;
    dispatch::RunLoopThread loop("observer");
    dispatch::Semaphore done;
    std::atomic<bool> onLoop{false};
    centre.addObserver(
        "N", nullptr,
        [&](const Notification& n) {
            onLoop = loop.loop()->isCurrent() && n.userInfo.find("k") != nullptr;
            done.signal();
        },
        loop.loop());
    Value info;
    info.set("k", 1);
    centre.post("N", nullptr, info);
    done.wait();
    EXPECT_TRUE(onLoop.load());
}

}  // namespace
}  // namespace foundation
