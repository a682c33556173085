// The main thread and workers call one model context at once; the bridge
// serialises them (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/model_bridge.h"
#include "coretest/recording_hosts.h"
#include "modelfake/model_fake.h"

namespace {

// Two threads read a string and two send UI actions, all with token 0, so all four compete for the
// same context.
TEST(BridgeConcurrency, CallsOnOneContextNeverOverlap) {
    coretest::CoreFixture fx;
    auto& fake = modelfake::FakeModel::instance();
    ASSERT_TRUE(core::m_UIControll.Initialize(0));
    fake.setString(0x20004, "YSQ_Scan");
    // Each call yields inside the model, so an unserialised bridge overlaps at once.
    fake.setInsideCall([] { std::this_thread::yield(); });
    // Holds the threads back until all exist; otherwise an early one could finish its 300 calls
    // before the last one starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; go must be shared.
        threads.emplace_back([t, &go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    EXPECT_EQ(core::m_UIControll.GetString(0, 0x20004), "YSQ_Scan");
                } else {
                    core::m_UIControll.SetUIAction(0, 1, 3601, i);
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(fake.overlaps(), 0);
    // Two threads of 300 calls each: a lost or doubled call would change the 600.
    EXPECT_EQ(fake.callsOf("GetString").size(), 600u);
    EXPECT_EQ(fake.callsOf("SetUIAction").size(), 600u);
}

// Each thread keeps to its own token. The first Initialize gives handle 1 and the second handle 2.
TEST(BridgeConcurrency, TwoContextsRunSideBySide) {
    coretest::CoreFixture fx;
    auto& fake = modelfake::FakeModel::instance();
    ASSERT_TRUE(core::m_UIControll.Initialize(0));
    ASSERT_TRUE(core::m_UIControll.Initialize(654321));
    std::thread a([] {
        for (int i = 0; i < 200; ++i) core::m_UIControll.SetValue(0, 0x10017, i);
    });
    std::thread b([] {
        for (int i = 0; i < 200; ++i) core::m_UIControll.GetValue(654321, 0x10017);
    });
    a.join();
    b.join();
    EXPECT_EQ(fake.overlaps(), 0);
    // A call sent to the other thread's context would carry the wrong handle here.
    for (const auto& c : fake.callsOf("GetValue")) EXPECT_EQ(c.handle, 2);
    for (const auto& c : fake.callsOf("SetValue")) EXPECT_EQ(c.handle, 1);
}

}  // namespace
