// The clocks: real, scaled, manual, and the process's clock with its guard.
#include "dispatch/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace std::chrono_literals;

namespace dispatch {
namespace {

// A deadline already past must return at once as a time-out, and each return must leave the caller
// holding the mutex again.
TEST(RealClockTest, WaitEndsByNotifyOrByPastDeadline) {
    RealClock c;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    EXPECT_EQ(c.waitUntil(cv, lk, c.now() - 1s), std::cv_status::timeout);
    EXPECT_TRUE(lk.owns_lock());

    bool flag = false;
    // The test holds m until its wait releases it, so this thread cannot set the flag and notify
    // too early.
    std::thread t([&] {
        std::lock_guard<std::mutex> g(m);
        flag = true;
        cv.notify_all();
    });
    // Far enough that only the notify should end the wait; if that were lost, the assertion fails
    // after 30 s instead of hanging.
    const SteadyTime far = c.now() + 30s;
    while (!flag) ASSERT_NE(c.waitUntil(cv, lk, far), std::cv_status::timeout);
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    t.join();
}

TEST(ScaledClockTest, RefusesFactorsThatAreNotFinitePositive) {
    // NaN needs its own case: a plain test for f <= 0 is false for it.
    for (double f : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(ScaledClock{f}, std::invalid_argument) << f;
    }
}

TEST(ScaledClockTest, SleepsAndWaitsLastTheirClockTime) {
    auto c = std::make_shared<ScaledClock>(2000.0);
    const SteadyTime t0 = c->now();
    const WallTime w0 = c->wallNow();
    c->sleepUntil(t0 + 20s);  // about 10 ms of real time
    EXPECT_GE(c->now() - t0, 20s);
    EXPECT_GE(c->wallNow() - w0, 20s);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    // 30 s at factor 2000 is 15 ms of real time.
    const SteadyTime deadline = c->now() + 30s;
    // Wake-ups without a time-out are allowed and simply wait again.
    while (c->waitUntil(cv, lk, deadline) != std::cv_status::timeout) {
    }
    EXPECT_GE(c->now(), deadline);
}

TEST(ScaledClockTest, FarDeadlinesDoNotOverflow) {
    // At this factor one clock second lasts 1000 real seconds, so the distance to
    // SteadyTime::max() grows a thousandfold on conversion. A result that wrapped round could lie
    // in the past and show up as a time-out.
    ScaledClock c(1e-3);
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::thread t([&] {
        std::lock_guard<std::mutex> g(m);
        flag = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    while (!flag) ASSERT_EQ(c.waitUntil(cv, lk, SteadyTime::max()), std::cv_status::no_timeout);
    lk.unlock();
    t.join();
}

// ---------------------------------------------------------------- ManualClock

TEST(ManualClockTest, MovesOnlyWhenAdvancedAndCarriesWallTime) {
    ManualClock c;
    const SteadyTime t0 = c.now();
    EXPECT_EQ(c.wallNow(), WallTime(1704067200s));
    EXPECT_EQ(c.now(), t0);
    c.advance(90s);
    EXPECT_EQ(c.now() - t0, 90s);
    EXPECT_EQ(c.wallNow(), WallTime(1704067290s));
    c.advance(-5s);  // never backwards
    EXPECT_EQ(c.now() - t0, 90s);
    // Sets the wall time alone: after one more second it reads 1000 + 1 = 1001, while the steady
    // clock stands at 90 + 1 = 91 s from the start.
    c.setWallTime(WallTime(1000s));
    c.advance(1s);
    EXPECT_EQ(c.wallNow(), WallTime(1001s));
    EXPECT_EQ(c.now() - t0, 91s);
}

TEST(ManualClockTest, SleeperWakesOnlyWhenItsDeadlineIsPassed) {
    ManualClock c;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        c.sleepUntil(c.now() + 5s);
        woke = true;
    });
    // The sleeper reads now() for its deadline, so the clock must not move until it is blocked;
    // otherwise the 5 s would count from a later time.
    ASSERT_TRUE(c.waitUntilBlocked(1));
    // One millisecond short of the deadline; the next advance reaches it exactly.
    c.advance(4999ms);
    EXPECT_EQ(c.blockedCount(), 1);
    EXPECT_FALSE(woke);
    c.advance(1ms);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(c.blockedCount(), 0);
    // The log holds the length asked for, not the two advances that made it up.
    EXPECT_EQ(c.sleeps(), std::vector<Duration>{Duration(5s)});
    c.clearSleeps();
    EXPECT_TRUE(c.sleeps().empty());
}

TEST(ManualClockTest, AdvanceWakesExactlyTheWaitsItPasses) {
    auto c = std::make_shared<ManualClock>();
    // dispatch::waitUntil() takes no clock argument; it waits on the process's clock, which this
    // replaces for the test.
    ScopedClock scoped(c);
    std::mutex m;
    std::condition_variable cv;
    const SteadyTime t0 = c->now();
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= 3; ++i) {
        threads.emplace_back([&, i] {
            std::unique_lock<std::mutex> lk(m);
            // The predicate never holds, so only the deadline can end the wait, and the result is
            // false.
            EXPECT_FALSE(dispatch::waitUntil(cv, lk, t0 + i * 1s, [] { return false; }));
            EXPECT_GE(c->now(), t0 + i * 1s);
            ++done;
        });
    }
    ASSERT_TRUE(c->waitUntilBlocked(3));
    // The deadlines lie at 1, 2 and 3 s: this passes the first two and leaves the third blocked.
    c->advance(2s);
    // Joining both before reading done makes the count exact.
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(c->blockedCount(), 1);
    c->advance(1s);
    threads[2].join();
    EXPECT_EQ(done, 3);
}

// A wait that an advance has ended no longer counts as blocked, even before
// its thread has run: a test that moves the clock whenever a thread is blocked
// would otherwise take time from a thread the machine's load holds up. Here
// the waiter cannot leave: the test holds its mutex, which the advance needs.
TEST(ManualClockTest, AWaitTheClockHasEndedNoLongerCountsAsBlocked) {
    auto c = std::make_shared<ManualClock>();
    ScopedClock scoped(c);
    std::mutex m;
    std::condition_variable cv;
    const SteadyTime t0 = c->now();
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        EXPECT_FALSE(dispatch::waitUntil(cv, lk, t0 + 1s, [] { return false; }));
    });
    ASSERT_TRUE(c->waitUntilBlocked(1));
    // Can be taken because the blocked waiter has released m.
    std::unique_lock<std::mutex> hold(m);
    // On a thread of its own, since the advance cannot finish while the test holds m.
    std::thread mover([&] { c->advance(1s); });
    // Measured in real time: the manual clock cannot limit a wait for itself.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (c->blockedCount() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(c->blockedCount(), 0);
    EXPECT_FALSE(c->waitUntilBlocked(1, 10ms));
    // Must come before the joins, as both threads need m to finish.
    hold.unlock();
    mover.join();
    waiter.join();
}

TEST(ManualClockTest, NotifyWakesAWaitWithoutMovingTheClock) {
    auto c = std::make_shared<ManualClock>();
    ScopedClock scoped(c);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    const SteadyTime t0 = c->now();
    std::thread t([&] {
        std::unique_lock<std::mutex> lk(m);
        EXPECT_TRUE(dispatch::waitFor(cv, lk, 1h, [&] { return ready; }));
    });
    // Without this the waiter might find ready already true and never wait at all.
    ASSERT_TRUE(c->waitUntilBlocked(1));
    {
        std::lock_guard<std::mutex> g(m);
        ready = true;
    }
    cv.notify_all();
    t.join();
    // The hour was never used up: the notify alone ended the wait.
    EXPECT_EQ(c->now(), t0);
    EXPECT_EQ(c->blockedCount(), 0);
}

// An advance racing the start of a wait must never be lost: the waiter either
// sees the deadline passed at once or is woken.
TEST(ManualClockTest, AdvanceRacingAWaitIsNeverLost) {
    auto c = std::make_shared<ManualClock>();
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < 300; ++i) {
        // Fixed before the thread starts, so the one advance always reaches it. Read inside the
        // thread, it could lie a second beyond the advance and never come.
        const SteadyTime deadline = c->now() + 1s;
        std::thread t([&] {
            std::unique_lock<std::mutex> lk(m);
            while (c->waitUntil(cv, lk, deadline) != std::cv_status::timeout) {
            }
        });
        // Yielding on odd rounds varies which side tends to get there first.
        if (i % 2) std::this_thread::yield();
        c->advance(1s);
        // A lost advance would show as a hang here.
        t.join();
    }
    EXPECT_EQ(c->blockedCount(), 0);
}

// The waiter's mutex is busy with notifies from other threads while the clock
// advances: the advance and the notifies must not deadlock or lose the wait.
TEST(ManualClockTest, AdvanceAndForeignNotifiesTogether) {
    auto c = std::make_shared<ManualClock>();
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        // Keeps both the mutex and the condition variable busy for all the rounds below.
        while (!stop) {
            std::lock_guard<std::mutex> g(m);
            cv.notify_all();
        }
    });
    for (int i = 0; i < 200; ++i) {
        const SteadyTime deadline = c->now() + 10ms;
        std::thread t([&] {
            std::unique_lock<std::mutex> lk(m);
            // The foreign notifies end many waits early; only a time-out counts as the end.
            while (c->waitUntil(cv, lk, deadline) != std::cv_status::timeout) {
            }
        });
        c->advance(10ms);
        t.join();
    }
    stop = true;
    noise.join();
}

TEST(ManualClockTest, AutoAdvanceTurnsSleepsIntoClockMoves) {
    auto c = std::make_shared<ManualClock>();
    ScopedClock scoped(c);
    c->setAutoAdvance(true);
    const SteadyTime t0 = now();
    // No other thread moves the clock here, so each sleep has to advance it itself. The zero sleep
    // moves nothing but is still logged: 1500 + 0 + 250 = 1750 ms.
    sleepFor(1500ms);
    sleepFor(0ms);
    sleepFor(250ms);
    EXPECT_EQ(now() - t0, 1750ms);
    EXPECT_EQ(c->sleeps(), (std::vector<Duration>{1500ms, 0ms, 250ms}));
    EXPECT_EQ(c->blockedCount(), 0);
}

// ---------------------------------------------------------------- process clock

TEST(ProcessClockTest, EnvironmentPicksTheClock) {
    struct Case {
        const char* value;  // null: unset
        double factor;      // 0: the real clock
    };
    // A factor is taken only from a whole, finite, positive number. Anything else falls back to
    // the real clock, as does a factor of 1, which would change nothing.
    const Case cases[] = {
        {nullptr, 0}, {"1000", 1000}, {"0.5", 0.5}, {"1", 0},   {"", 0},    {"abc", 0},
        {"0", 0},     {"-3", 0},      {"inf", 0},   {"nan", 0}, {"10x", 0},
    };
    // The variable is set before each call and unset at the end, so that no case leaks into later
    // tests.
    for (const Case& k : cases) {
        if (k.value) {
            ::setenv("ORBELLINA_CLOCK_SCALE", k.value, 1);
        } else {
            ::unsetenv("ORBELLINA_CLOCK_SCALE");
        }
        std::shared_ptr<Clock> c = clockFromEnvironment();
        auto* scaled = dynamic_cast<ScaledClock*>(c.get());
        if (k.factor == 0) {
            EXPECT_NE(dynamic_cast<RealClock*>(c.get()), nullptr) << (k.value ? k.value : "(unset)");
        } else {
            ASSERT_NE(scaled, nullptr) << k.value;
            EXPECT_EQ(scaled->factor(), k.factor);
        }
    }
    ::unsetenv("ORBELLINA_CLOCK_SCALE");
}

TEST(ProcessClockTest, ScopedClocksNestAndRestore) {
    Clock* original = &clock();
    auto a = std::make_shared<ManualClock>();
    auto b = std::make_shared<ManualClock>();
    {
        ScopedClock sa(a);
        EXPECT_EQ(&clock(), a.get());
        EXPECT_EQ(clockPtr(), a);
        {
            ScopedClock sb(b);
            EXPECT_EQ(&clock(), b.get());
            // Sets b apart from a, so the next check shows that now() reads the inner clock.
            b->advance(7s);
            EXPECT_EQ(now(), b->now());
        }
        // Ending the inner scope brings back a, not the original clock.
        EXPECT_EQ(&clock(), a.get());
    }
    EXPECT_EQ(&clock(), original);
}

}  // namespace
}  // namespace dispatch
