// The engine lock of one driver used by two operations on two threads: the
// engine's session is initialised by one operation at a time, and neither
// operation's Terminate ends the engine under the other. Also run under TSan.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_table.h"
#include "core/scan_module.h"
#include "coretest/fake_engine.h"
#include "scan_support.h"

namespace scantest {
namespace {

using core::m_ScanModule;

// An engine that logs its sessions and counts how many are open at once.
class EngineLockTest : public DriverTest {
  public:
    void SetUp() override {
        DriverTest::SetUp();
        engine_.Override<&SCM_InitializeScanModule>([this]() -> unsigned char {
            std::lock_guard lock(m_);
            log_.push_back("init " + Who());
            open_ = open_ + 1;
            if (open_ > mostOpen_) mostOpen_ = open_;
            return 1;
        });
        engine_.Override<&SCM_TerminateScanModule>([this]() -> unsigned char {
            std::lock_guard lock(m_);
            log_.push_back("end " + Who());
            open_ = open_ - 1;
            return 1;
        });
        m_ScanModule.LoadModule(engine_.Table());
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(m_);
        return log_;
    }
    // Bounded on another thread's progress, not on time passing.
    static bool Eventually(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }

    static thread_local std::string name;
    static std::string Who() { return name; }

    coretest::FakeEngine engine_;
    std::mutex m_;
    std::vector<std::string> log_;
    int open_ = 0;
    int mostOpen_ = 0;
};

thread_local std::string EngineLockTest::name = "?";

TEST_F(EngineLockTest, ASecondOperationWaitsForTheFirstAndNeitherEndsTheOther) {
    std::promise<void> firstIn;
    std::promise<void> letFirstEnd;
    std::thread first([&] {
        name = "first";
        EXPECT_TRUE(m_ScanModule.Initialize(false, nullptr, 0, kToken));
        firstIn.set_value();
        letFirstEnd.get_future().wait();
        m_ScanModule.Terminate(nullptr, 0, kToken);
    });
    firstIn.get_future().wait();

    // A stray Terminate of an operation that holds nothing (as device
    // registration ends after its own read) leaves the first one's engine.
    std::thread stray([&] {
        name = "stray";
        m_ScanModule.Terminate(nullptr, 0, kToken);
    });
    stray.join();
    EXPECT_EQ(Log(), std::vector<std::string>{"init first"});
    EXPECT_TRUE(core::m_EngineMutex.IsHeld());

    std::atomic<bool> secondIn{false};
    std::thread second([&] {
        name = "second";
        EXPECT_TRUE(m_ScanModule.Initialize(false, nullptr, 0, kToken));
        secondIn = true;
        m_ScanModule.Terminate(nullptr, 0, kToken);
    });
    // The second operation waits for the engine (or, wrongly, is already in).
    ASSERT_TRUE(Eventually([&] { return core::m_EngineMutex.Waiting() == 1 || secondIn.load(); }));
    EXPECT_FALSE(secondIn.load());
    EXPECT_EQ(Log(), std::vector<std::string>{"init first"});

    letFirstEnd.set_value();
    first.join();
    second.join();
    EXPECT_EQ(Log(), (std::vector<std::string>{"init first", "end first", "init second", "end second"}));
    EXPECT_EQ(mostOpen_, 1);
    EXPECT_FALSE(core::m_EngineMutex.IsHeld());
}

// One operation's nested Initialize on its own thread does not wait for
// itself, and its Terminate gives the engine back.
TEST_F(EngineLockTest, ANestedInitializeOnTheSameThreadDoesNotWait) {
    std::thread one([&] {
        name = "one";
        EXPECT_TRUE(m_ScanModule.Initialize(false, nullptr, 0, kToken));
        EXPECT_TRUE(m_ScanModule.Initialize(false, nullptr, 0, kToken));
        m_ScanModule.Terminate(nullptr, 0, kToken);
    });
    one.join();
    EXPECT_FALSE(core::m_EngineMutex.IsHeld());
    EXPECT_EQ(Log(), (std::vector<std::string>{"init one", "init one", "end one"}));
}

}  // namespace
}  // namespace scantest
