#include "core/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/model_bridge.h"
#include "coretest/recording_hosts.h"
#include "foundation/paths.h"
#include "support/lock_holder.h"

namespace fs = std::filesystem;

namespace {

TEST(LockTable, CategoryAndLockNameByFunctionAndCaller) {
    struct Case {
        int function;
        const char* caller;
        int category;
        int nameId;
    };
    const Case cases[] = {
        {3300, "", 0, 3300},          {3306, "", 0, 3306},
        {3324, "", 0, 3324},          {3331, "", 0, 3331},
        {3332, "", 0, 3332},  // bit 32 of the mask
        {3631, "", 1, 3631},          {3632, "", 0, 3632},
        {8112, "", 0, 8112},          {8115, "", 0, 8115},
        {8116, "", 1, 8116},          {3301, "", 1, 3301},
        {3299, "", 1, 3299},          {3333, "", 1, 3333},
        {3324, "Fhw_Scan", 0, 93324}, {3324, "Fhw_WorkShop", 0, 83324},
        {3324, "fhw_scan", 0, 3324},  {3302, "Fhw_Scan", 1, 3302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " " << c.caller);
        EXPECT_EQ(core::FunctionCategory(c.function), c.category);
        EXPECT_EQ(core::LockNameId(c.function, c.caller), c.nameId);
    }
    EXPECT_EQ(core::CategoryLockName(1), "com.vessa.driftel.orbellina.mutexByCat1");
    EXPECT_EQ(core::FunctionLockName(93324), "com.vessa.driftel.orbellina.mutexByCtrlID93324");
    EXPECT_EQ(core::ExclusiveLockName(), "com.vessa.driftel.orbellina.Exclusive");
}

// The lock and pid files in the preferences folder.
std::vector<std::string> lockFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(foundation::Paths::preferencesFolder(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".LOCK_", 0) == 0 || n.rfind(".PID_", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class StartLocksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Locks left by the holders of other tests (ended without releasing) go.
        const fs::path folder = foundation::Paths::preferencesFolder();
        fs::create_directories(folder);
        for (const std::string& f : lockFiles()) fs::remove(folder / f);
    }

    // Another process holding a lock of ours.
    std::unique_ptr<fennick::test::LockHolder> hold(const std::string& name) {
        auto h = std::make_unique<fennick::test::LockHolder>(
            std::vector<std::string>{"hold", foundation::Paths::preferencesFolder().string(), name});
        EXPECT_TRUE(h->held()) << name;
        return h;
    }
    size_t busyMessages() const { return fixture_.boxes->shown().size(); }

    coretest::CoreFixture fixture_;
};

TEST_F(StartLocksTest, AnotherProcessScanning) {
    // Process A runs scan function 3301.
    auto cat = hold(core::CategoryLockName(1));
    auto fn = hold(core::FunctionLockName(3301));
    const std::vector<std::string> before = lockFiles();

    struct Case {
        int function;
        core::LockAnswer answer;
        size_t messages;  // busy messages shown so far
    };
    const Case cases[] = {
        {3302, core::LockAnswer::Busy, 1},    // another scan function: busy
        {3301, core::LockAnswer::Silent, 1},  // the same function: silent
        {3300, core::LockAnswer::Busy, 2},    // the main window while A scans: busy
        {3324, core::LockAnswer::Busy, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        core::StartLocks locks;
        EXPECT_EQ(locks.take(core::kFirstStartToken, c.function, ""), c.answer);
        EXPECT_FALSE(locks.held());
        EXPECT_EQ(busyMessages(), c.messages);
        // A refused start leaves no lock or pid file of its own.
        EXPECT_EQ(lockFiles(), before);
    }
    ASSERT_FALSE(fixture_.boxes->shown().empty());
    EXPECT_EQ(fixture_.boxes->shown().front().code, core::kErrBusy);
}

TEST_F(StartLocksTest, ScanAllowedWhileAnotherProcessShowsOnlyItsMainWindow) {
    auto cat = hold(core::CategoryLockName(0));
    auto fn = hold(core::FunctionLockName(3300));
    core::StartLocks locks;
    EXPECT_EQ(locks.take(core::kFirstStartToken, 3302, ""), core::LockAnswer::Taken);
    EXPECT_TRUE(locks.held());
    // A second main window is the same function: refused without a message.
    core::StartLocks window;
    EXPECT_EQ(window.take(core::kFirstStartToken, 3300, ""), core::LockAnswer::Silent);
    locks.release();
    EXPECT_FALSE(locks.held());
    EXPECT_EQ(busyMessages(), 0u);
}

TEST_F(StartLocksTest, BusyMessageShownByOneRefusedStartAtATime) {
    auto cat = hold(core::CategoryLockName(1));
    auto exclusive = hold(core::ExclusiveLockName());
    core::StartLocks locks;
    EXPECT_EQ(locks.take(core::kFirstStartToken, 3302, ""), core::LockAnswer::Busy);
    EXPECT_EQ(busyMessages(), 0u);
}

TEST_F(StartLocksTest, PreferencesOfTheScanCallerUseTheirOwnFunctionLock) {
    // Preferences opened by the main window hold 3324; the scan caller's
    // preferences are another function.
    auto cat = hold(core::CategoryLockName(0));
    auto fn = hold(core::FunctionLockName(3324));
    core::StartLocks plain;
    EXPECT_EQ(plain.take(core::kFirstStartToken, 3324, ""), core::LockAnswer::Silent);
    core::StartLocks scanCaller;
    EXPECT_EQ(scanCaller.take(core::kFirstStartToken, 3324, "Fhw_Scan"), core::LockAnswer::Busy);
    EXPECT_EQ(busyMessages(), 1u);
}

TEST_F(StartLocksTest, FunctionLockRefusedAfterTheCategoryLockReleasesBoth) {
    // The same scan function runs elsewhere but its category lock is free
    // (another start slot of that process ended): refused silently, nothing held.
    auto fn = hold(core::FunctionLockName(3303));
    const std::vector<std::string> before = lockFiles();
    core::StartLocks locks;
    EXPECT_EQ(locks.take(core::kFirstStartToken, 3303, ""), core::LockAnswer::Silent);
    EXPECT_FALSE(locks.held());
    EXPECT_EQ(lockFiles(), before);
    EXPECT_EQ(busyMessages(), 0u);
}

}  // namespace
