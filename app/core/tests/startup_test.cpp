#include "core/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "appleevents/transport.h"
#include "core/interface.h"
#include "core/locks.h"
#include "core/model_bridge.h"
#include "coretest/start_fixture.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "orbtest/paths.h"

namespace {

using core::kFirstStartToken;
using core::kSecondStartToken;

// A function that runs until the test lets it end.
struct Held {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    coretest::FakeScanDriver::FunctionScript script(int answer) {
        return [this, answer](coretest::FakeScanDriver&, ui::Window*, int, int) {
            entered.set_value();
            released.wait();
            return answer;
        };
    }
};

// Polls `done` in 5 ms steps for up to 20 s of real time.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class StartupTest : public ::testing::Test {
  protected:
    coretest::StartFixture f_;
};

TEST_F(StartupTest, FirstStartWithoutOptionsRunsTheMainWindowUnderItsLocks) {
    f_.driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    f_.app->StartOrbelleMain(kFirstStartToken);
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3300});
    EXPECT_TRUE(f_.app->SlotInitialized(kFirstStartToken));
    EXPECT_TRUE(f_.app->SlotLocksHeld(kFirstStartToken));
    EXPECT_EQ(f_.driver->bindings(), 1);
    // The main window is the fake's, which registers no window: the start
    // asks to quit, as a start without a window of its own does.
    EXPECT_EQ(f_.quits, 1);
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Now);
    f_.app->WillTerminate();
    EXPECT_FALSE(f_.app->SlotInitialized(kFirstStartToken));
    EXPECT_FALSE(f_.app->SlotLocksHeld(kFirstStartToken));
    EXPECT_EQ(f_.driver->bindings(), 0);
}

TEST_F(StartupTest, FinishedFunctionOfTheFirstStartEndsItsSlot) {
    f_.app->SetArguments({"-o=photo"});
    f_.app->StartOrbelleMain(kFirstStartToken);
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3302});
    EXPECT_FALSE(f_.app->SlotInitialized(kFirstStartToken));
    EXPECT_FALSE(f_.app->SlotLocksHeld(kFirstStartToken));
    EXPECT_EQ(f_.model.liveHandles(), 0);
}

// Settings another program holds cannot be read: the start says so once and
// ends before any function, and the end saves nothing over them.
TEST(StartupSettingsTest, SettingsHeldByAnotherProgramEndTheStartWithOneNotice) {
    for (const uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        coretest::StartFixture f;
        f.model.failUpdate(kind, 0xDCA03);
        f.app->SetArguments({"-o=photo"});
        f.app->StartOrbelleMain(kFirstStartToken);
        EXPECT_TRUE(f.driver->executed().empty());
        const auto shown = f.core.boxes->shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].code, 0xDCA03u);
        EXPECT_NE(shown[0].text.find("in use by another program"), std::string::npos) << shown[0].text;
        EXPECT_EQ(shown[0].text.find("held by"), std::string::npos) << "no lock file names a holder";
        EXPECT_EQ(f.model.callsOf("Update").size(), kind + 1) << "no further update waits for the lock";
        f.app->WillTerminate();
        EXPECT_EQ(f.model.liveHandles(), 0);
        EXPECT_EQ(f.core.boxes->shown().size(), 1u);
    }
}

// The notice names the running program the settings lock's PID file names
// (here this test itself).
TEST(StartupSettingsTest, TheSettingsNoticeNamesTheProgramHoldingThem) {
    const std::filesystem::path pref = foundation::Paths::preferencesFolder();
    std::filesystem::create_directories(pref);
    const std::filesystem::path lock = pref / ".LOCK_VessaOrbelleUserSetting";
    const std::filesystem::path pid = pref / ".PID_VessaOrbelleUserSetting";
    std::ofstream(lock).flush();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const char bytes[4] = {static_cast<char>(self), static_cast<char>(self >> 8), static_cast<char>(self >> 16),
                           static_cast<char>(self >> 24)};
    std::ofstream(pid, std::ios::binary).write(bytes, sizeof bytes);
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);

    coretest::StartFixture f;
    f.model.failUpdate(0, 0xDCA03);
    f.app->SetArguments({"-o=photo"});
    f.app->StartOrbelleMain(kFirstStartToken);
    const auto shown = f.core.boxes->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("in use by another program"), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find("held by " + program + " (process " + std::to_string(self) + ")"), std::string::npos)
        << shown[0].text;
    f.app->WillTerminate();
    std::filesystem::remove(lock);
    std::filesystem::remove(pid);
}

// Settings files the model kept aside as damaged are told once, by their
// copies, and the start goes on.
TEST(StartupSettingsTest, KeptCopiesOfDamagedSettingsFilesAreToldOnce) {
    coretest::StartFixture f;
    f.model.setValue(0x207FFFF, 2);
    f.model.setString(0x2070001, "/prefs/UIDEV.DAT.damaged-20261214-070000");
    f.model.setString(0x2070002, "/prefs/UIVSP.DAT.damaged-20261214-070000");
    f.app->SetArguments({"-o=photo"});
    f.app->StartOrbelleMain(kFirstStartToken);
    EXPECT_EQ(f.driver->executed(), std::vector<int>{3302});
    const auto shown = f.core.boxes->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].code, 0xECA04u);
    EXPECT_NE(shown[0].text.find("were reset"), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find("/prefs/UIDEV.DAT.damaged-20261214-070000\n/prefs/UIVSP.DAT.damaged-20261214-070000"),
              std::string::npos)
        << shown[0].text;
    EXPECT_EQ(f.model.storedValue(0x207FFFF), 0u) << "the list is emptied once told";
}

TEST_F(StartupTest, RefusedSecondStartLeavesTheRunningOneUsable) {
    // A push scan (654321) runs and keeps its slot.
    f_.driver->onFunction(3302, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    f_.app->HandleAppleEvent(coretest::ArgumentsEvent({"-o=photo"}));
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    ASSERT_TRUE(f_.app->SlotInitialized(kSecondStartToken));
    const int handles = f_.model.liveHandles();

    // Another start of that slot is refused before it touches anything.
    f_.app->StartOrbelleMain(kSecondStartToken);
    EXPECT_TRUE(f_.app->SlotInitialized(kSecondStartToken));
    EXPECT_TRUE(f_.app->SlotLocksHeld(kSecondStartToken));
    EXPECT_EQ(f_.model.liveHandles(), handles);
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3302});
    EXPECT_EQ(f_.driver->bindings(), 1);
    // The running start's context still answers.
    f_.model.setValue(0x10003, 7);
    EXPECT_EQ(core::m_UIControll.GetValue(kSecondStartToken, 0x10003), 7);
}

TEST_F(StartupTest, TwoQuickReopensStartOnce) {
    Held held;
    f_.driver->onFunction(3300, held.script(core::kExecStillRunning));
    EXPECT_TRUE(f_.app->ShouldHandleReopen(std::nullopt));
    EXPECT_FALSE(f_.app->ShouldHandleReopen(std::nullopt));
    held.entered.get_future().wait();
    EXPECT_FALSE(f_.app->ShouldHandleReopen(std::nullopt));
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
    held.release.set_value();
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3300});
}

// Requests arriving while a later start runs are not lost: one waits and
// starts when that start ends, before the windowless program could quit.
TEST(StartupWaitingTest, ARequestArrivingDuringAStartRunsWhenItEnds) {
    using Request = std::function<void(core::AppDelegate&)>;
    const Request reopen = [](core::AppDelegate& a) { a.ShouldHandleReopen(std::nullopt); };
    const Request document = [](core::AppDelegate& a) {
        a.HandleAppleEvent(coretest::ArgumentsEvent({"-o=document"}));
    };
    const Request button = [](core::AppDelegate& a) {
        a.RecieveButtonInfo(coretest::ButtonRecord("scanner-a", coretest::PushEventBytes(0)));
    };
    struct Case {
        const char* name;
        std::vector<Request> during;
        std::vector<int> executed;
    };
    const Case cases[] = {
        {"reopen", {reopen}, {3302, 3300}},
        {"options", {document}, {3302, 3303}},
        {"button", {button}, {3302, 3308}},
        {"options replace a reopen", {reopen, document}, {3302, 3303}},
        {"a reopen does not replace options", {document, reopen}, {3302, 3303}},
        {"the newer request", {document, button}, {3302, 3308}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::StartFixture f;
        f.driver->setDevices({"scanner-a"});
        std::promise<void> entered;
        std::promise<void> release;
        // A scan of a later start, which ends its own slot as the scan road does.
        f.driver->onFunction(3302, [&](coretest::FakeScanDriver&, ui::Window*, int, int token) {
            entered.set_value();
            release.get_future().wait();
            core::EndOrbelle(token);
            return core::kExecFinished;
        });
        f.app->HandleAppleEvent(coretest::ArgumentsEvent({"-o=photo"}));
        entered.get_future().wait();
        for (const Request& r : c.during) r(*f.app);
        EXPECT_TRUE(f.app->RequestWaiting());
        EXPECT_EQ(f.app->ShouldTerminate(), core::TerminateReply::Cancel);
        release.set_value();
        ASSERT_TRUE(f.app->WaitIdle(std::chrono::seconds(10)));
        EXPECT_EQ(f.driver->executed(), c.executed);
        EXPECT_FALSE(f.app->RequestWaiting());
        // Only the last start, ending without a window, asks to quit (just
        // after it ends).
        for (int i = 0; i < 2000 && f.quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(f.quits, 1);
    }
}

TEST_F(StartupTest, ReopenUsesNoCommandLineOptions) {
    f_.app->SetArguments({"-o=photo"});
    f_.app->ShouldHandleReopen(std::nullopt);
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3300});
}

// A device list whose refresh runs until the test lets it end; the refresh
// then finds one device. The handler of added devices is kept for the test.
class HeldBrowser final : public core::DeviceBrowserPort {
  public:
    std::vector<std::string> ConnectedDevices() override {
        std::lock_guard<std::mutex> lock(m);
        return devices;
    }
    void RefreshList(const std::string&) override {
        entered.set_value();
        // Bounded: a start that never lets it end fails the test, not the run.
        released.wait_for(std::chrono::seconds(20));
        std::lock_guard<std::mutex> lock(m);
        devices = {"Found"};
    }
    void SetDeviceAddedHandler(std::function<void()> h) override {
        std::lock_guard<std::mutex> lock(m);
        added = std::move(h);
    }
    std::function<void()> handler() {
        std::lock_guard<std::mutex> lock(m);
        return added;
    }
    std::map<std::string, std::string> FindingsMarks() override {
        std::lock_guard<std::mutex> lock(m);
        return marks;
    }
    std::mutex m;
    std::vector<std::string> devices;
    std::map<std::string, std::string> marks;
    std::function<void()> added;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

int CountOf(const std::vector<coretest::DriverCall>& calls, const std::string& name) {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == name; }));
}

// The main window opens while the empty list is refreshed beside it, and gets
// the devices the refresh found; a function started at launch needs its
// scanner first and waits for the refresh under a progress window.
TEST(StartupRefreshTest, AnEmptyListIsRefreshedBesideTheMainWindowAndBeforeAFunction) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int function;
        bool windowFirst;
    };
    const Case cases[] = {
        {"the main window", {}, 3300, true},
        {"a function's page", {"-o=photo"}, 3302, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::StartFixture f;
        auto browser = std::make_shared<HeldBrowser>();
        core::SetDeviceBrowserPort(browser);
        f.driver->onFunction(c.function, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
        f.app->SetArguments(c.arguments);
        auto start = std::async(std::launch::async, [&] { f.app->StartOrbelleMain(kFirstStartToken); });
        ASSERT_EQ(browser->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        if (c.windowFirst) {
            ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(f.driver->executed(), std::vector<int>{c.function});
            EXPECT_TRUE(core::DeviceRefreshBeside());
            EXPECT_EQ(CountOf(f.driver->calls(), "InitializeDeviceInfomation"), 0);
        } else {
            EXPECT_EQ(start.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
            EXPECT_TRUE(f.driver->executed().empty());
            EXPECT_FALSE(core::DeviceRefreshBeside());
        }
        browser->release.set_value();
        ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_TRUE(WaitFor([&] { return !core::DeviceRefreshBeside(); }));
        EXPECT_EQ(f.driver->executed(), std::vector<int>{c.function});
        if (c.windowFirst) {
            // The found device is registered, and its settings read, as at a
            // start once the refresh has ended.
            const auto kinds = [&] {
                std::vector<int> k;
                for (const auto& call : f.model.callsOf("Update")) k.push_back(call.value);
                return k;
            };
            ASSERT_TRUE(WaitFor([&] { return kinds().size() == 3; }));
            EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 1}));
            EXPECT_EQ(CountOf(f.driver->calls(), "InitializeDeviceInfomation"), 1);
            EXPECT_EQ(CountOf(f.driver->calls(), "UpdateDeviceInfomation"), 0);
        } else {
            EXPECT_EQ(CountOf(f.driver->calls(), "InitializeDeviceInfomation"), 1);
        }
        // The progress window only where the start waited.
        if (!c.windowFirst) {
            ASSERT_TRUE(WaitFor([&] { return !f.dialogs.records().empty(); }));
        }
        std::vector<int> progress;
        for (const coretest::DialogRecord& r : f.dialogs.records()) progress.push_back(r.dialogId);
        EXPECT_EQ(progress, c.windowFirst ? std::vector<int>{} : std::vector<int>{core::kDlgProgress});
        std::vector<int> flags;
        for (const coretest::DriverCall& call : f.driver->calls()) {
            if (call.name == "SetUpdateDeviceFlg") flags.push_back(call.functionID);
        }
        // A scan asked for meanwhile waits for the list.
        EXPECT_EQ(flags, (std::vector<int>{1, 0}));
        f.app->WillTerminate();
        core::SetDeviceBrowserPort(nullptr);
    }
}

// Scanners registered before are shown at once (no refresh). The device
// layer reports devices again and again: only a new one is registered, after
// the registered ones, and only it lays the main window out again; the
// current scanner stays the current one. While a box is open over the main
// window the list waits, and the box is never laid out.
TEST(StartupRefreshTest, OnlyANewDeviceIsRegisteredAndLaysOutTheMainWindowOnly) {
    coretest::StartFixture f;
    auto browser = std::make_shared<HeldBrowser>();
    browser->devices = {"Vessa A"};
    browser->release.set_value();
    core::SetDeviceBrowserPort(browser);
    f.driver->setDevices({"Vessa B", "Vessa A"});
    f.driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    std::atomic<int> mainLayouts{0}, boxLayouts{0};
    core::OpenWindow main;
    main.dialogId = core::kDlgMainWindow;
    main.relayout = [&] { ++mainLayouts; };
    core::WindowRegistry::shared().add(main);
    f.app->StartOrbelleMain(kFirstStartToken);
    EXPECT_EQ(f.driver->executed(), std::vector<int>{3300});
    EXPECT_EQ(CountOf(f.driver->calls(), "InitializeDeviceInfomation"), 1);
    EXPECT_EQ(browser->entered.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto& model = core::m_UIControll;
    const int token = kFirstStartToken;
    ASSERT_EQ(model.GetString(token, 0x2000002), "Vessa B");
    model.SetValue(token, 0x2000000, 0x2000002);  // the person chose B
    const std::function<void()> added = browser->handler();
    ASSERT_TRUE(added);
    // The model's slot of a device, -1 when it has none.
    const auto slotOf = [&](const std::string& name) {
        for (int slot = 0; slot < 8; ++slot) {
            if (model.GetString(token, 0x2000001 + slot) == name) return slot;
        }
        return -1;
    };

    // The same devices reported again; then a new one that sorts first.
    int queries = f.driver->scanQueries();
    added();
    ASSERT_TRUE(WaitFor([&] { return f.driver->scanQueries() > queries; }));  // the look began
    {
        std::lock_guard<std::mutex> lock(browser->m);
        browser->devices = {"Vessa A", "Vessa 0"};
    }
    f.driver->setDevices({"Vessa B", "Vessa A", "Vessa 0"});
    added();
    ASSERT_TRUE(WaitFor([&] { return slotOf("Vessa 0") >= 0 && mainLayouts.load() >= 1; }));
    f.main->sync([] {});
    EXPECT_EQ(mainLayouts.load(), 1) << "laid out again for the devices it had";
    EXPECT_EQ(model.GetValue(token, 0x2000000), 0x2000002);
    EXPECT_EQ(model.GetString(token, 0x2000002), "Vessa B") << "the current scanner changed";
    EXPECT_EQ(slotOf("Vessa 0"), 2);

    {
        // A box over the main window: the list waits until it has closed.
        auto clock = std::make_shared<dispatch::ManualClock>();
        dispatch::ScopedClock scoped(clock);
        core::OpenWindow box;
        box.dialogId = 8100;
        box.relayout = [&] { ++boxLayouts; };
        const int boxId = core::WindowRegistry::shared().add(box);
        {
            std::lock_guard<std::mutex> lock(browser->m);
            browser->devices = {"Vessa A", "Vessa 0", "Vessa C"};
        }
        f.driver->setDevices({"Vessa B", "Vessa A", "Vessa 0", "Vessa C"});
        queries = f.driver->scanQueries();
        added();
        // Looked at again each second of the clock, and left alone.
        ASSERT_TRUE(WaitFor([&] {
            clock->advance(std::chrono::seconds(1));
            return f.driver->scanQueries() >= queries + 3;
        }));
        EXPECT_EQ(slotOf("Vessa C"), -1);
        core::WindowRegistry::shared().remove(boxId);
        ASSERT_TRUE(WaitFor([&] {
            clock->advance(std::chrono::seconds(1));
            return mainLayouts.load() == 2;
        }));
    }
    f.main->sync([] {});
    EXPECT_EQ(boxLayouts.load(), 0);
    EXPECT_EQ(slotOf("Vessa C"), 3);
    EXPECT_EQ(model.GetValue(token, 0x2000000), 0x2000002);
    f.app->WillTerminate();
    core::SetDeviceBrowserPort(nullptr);
}

// The engine's calls of a registration end on the main thread: while a new
// device is registered the main thread stays free to end the start, and a
// quit asked meanwhile follows the registration.
TEST(StartupRefreshTest, RegisteringANewDeviceHoldsNothingTheMainThreadNeeds) {
    coretest::StartFixture f;
    auto browser = std::make_shared<HeldBrowser>();
    browser->devices = {"Vessa A"};
    browser->release.set_value();
    core::SetDeviceBrowserPort(browser);
    f.driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    f.app->StartOrbelleMain(kFirstStartToken);
    std::promise<void> entered, mainBusy, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> mainAnswered{false};
    std::atomic<core::TerminateReply> quit{core::TerminateReply::Now};
    f.driver->onAddDevices([&] {
        quit = f.app->ShouldTerminate();
        entered.set_value();
        released.wait();
        // As the engine's Terminate does: a task on the main thread, waited for.
        auto done = std::make_shared<std::promise<void>>();
        f.main->post([done] { done->set_value(); });
        mainAnswered = done->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    {
        std::lock_guard<std::mutex> lock(browser->m);
        browser->devices = {"Vessa A", "Vessa B"};
    }
    f.driver->setDevices({"Vessa A", "Vessa B"});
    browser->handler()();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(quit.load(), core::TerminateReply::Cancel) << "a quit did not wait for the registration";
    // The main thread ends the start meanwhile.
    f.main->post([&] {
        mainBusy.set_value();
        f.app->EndOrbelle(kFirstStartToken);
    });
    ASSERT_EQ(mainBusy.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return mainAnswered.load() || !f.app->SlotInitialized(kFirstStartToken); }));
    ASSERT_TRUE(WaitFor([&] { return mainAnswered.load(); })) << "the main thread waited for the registration";
    EXPECT_FALSE(f.app->SlotInitialized(kFirstStartToken));
    EXPECT_TRUE(WaitFor([&] { return f.quits.load() >= 1; }))
        << "the quit asked meanwhile was lost: " << f.quits.load();
    f.driver->onAddDevices(nullptr);
    core::SetDeviceBrowserPort(nullptr);
}

// The connected-devices list with one scanner, its "cr" finding when given.
void WriteConnectedList(const std::string& model, std::optional<int> cr) {
    const std::filesystem::path list =
        foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    std::filesystem::create_directories(list.parent_path());
    foundation::Value caps{foundation::Value::Dictionary{}};
    if (cr) caps.set("cr", *cr);
    foundation::Value entry{foundation::Value::Dictionary{}};
    entry.set("modelName", model);
    entry.set("capabilities", caps);
    ASSERT_TRUE(foundation::plist::writeFile(list, foundation::Value(foundation::Value::Array{entry})));
}

// A first start shows the main window and registers the scanner when the look
// ends, before its test scan has ended. Once the findings are stored the
// scanner is registered again in its slot (its table follows "cr") and the
// model updated once for a device change, which keeps what was set; the main
// window alone is laid out again. A report that changes nothing does nothing,
// and a scan under way holds the update until it ends.
TEST(StartupRefreshTest, FindingsStoredAfterTheLookRegisterTheScannerAgainOnce) {
    coretest::StartFixture f;
    WriteConnectedList("Found", std::nullopt);
    auto browser = std::make_shared<HeldBrowser>();
    browser->marks = {{"Found", "cr - push -"}};
    core::SetDeviceBrowserPort(browser);
    f.driver->setDevices({"Found"});
    f.driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    std::atomic<int> mainLayouts{0};
    core::OpenWindow main;
    main.dialogId = core::kDlgMainWindow;
    main.relayout = [&] { ++mainLayouts; };
    core::WindowRegistry::shared().add(main);
    const int token = kFirstStartToken;
    auto& model = core::m_UIControll;
    const auto updates = [&] {
        std::vector<int> k;
        for (const auto& call : f.model.callsOf("Update")) k.push_back(call.value);
        return k;
    };
    const auto table = [&] { return std::filesystem::path(model.GetString(token, 0x2030001)).filename().string(); };
    // Runs the device handler and waits until its look has ended: looks run
    // one after another, so a second one beginning ends the first.
    const auto report = [&] {
        for (int i = 0; i < 2; ++i) {
            const int queries = f.driver->scanQueries();
            browser->handler()();
            if (!WaitFor([&] { return f.driver->scanQueries() > queries; })) return false;
        }
        return true;
    };

    f.app->StartOrbelleMain(token);
    ASSERT_EQ(browser->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    browser->release.set_value();
    ASSERT_TRUE(WaitFor([&] { return updates().size() == 3 && mainLayouts.load() == 1; }));
    EXPECT_EQ(table(), "VsxUIL01.TBL");
    model.SetValue(token, 0x2000000, 0x2000001);

    ASSERT_TRUE(report());
    EXPECT_EQ(updates(), (std::vector<int>{0, 1, 1})) << "updated without a change";

    {
        auto clock = std::make_shared<dispatch::ManualClock>();
        dispatch::ScopedClock scoped(clock);
        f.driver->setScanning(true);
        WriteConnectedList("Found", 0);
        {
            std::lock_guard<std::mutex> lock(browser->m);
            browser->marks["Found"] = "cr 0 push 124";
        }
        const int queries = f.driver->scanQueries();
        browser->handler()();
        ASSERT_TRUE(WaitFor([&] {
            clock->advance(std::chrono::seconds(1));
            return f.driver->scanQueries() >= queries + 3;
        }));
        EXPECT_EQ(updates().size(), 3u) << "the devices changed under a scan";
        f.driver->setScanning(false);
        ASSERT_TRUE(WaitFor([&] {
            clock->advance(std::chrono::seconds(1));
            return updates().size() == 4 && mainLayouts.load() == 2;
        })) << updates().size();
    }
    EXPECT_EQ(updates(), (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(table(), "VsxUIL02.TBL");
    EXPECT_EQ(model.GetString(token, 0x2000001), "Found");
    EXPECT_EQ(model.GetValue(token, 0x2000000), 0x2000001);
    EXPECT_EQ(CountOf(f.driver->calls(), "InitializeDeviceInfomation"), 1);
    EXPECT_EQ(CountOf(f.driver->calls(), "UpdateDeviceInfomation"), 0);
    EXPECT_EQ(CountOf(f.driver->calls(), "AddNewDevices"), 0);

    ASSERT_TRUE(report());
    f.main->sync([] {});
    EXPECT_EQ(updates().size(), 4u) << "updated again for the same findings";
    EXPECT_EQ(mainLayouts.load(), 2);
    f.app->WillTerminate();
    core::SetDeviceBrowserPort(nullptr);
}

TEST_F(StartupTest, FirstTokenAfterASecondStartDoesNothing) {
    f_.app->StartOrbelleMain(kSecondStartToken);
    const std::size_t calls = f_.model.calls().size();
    const std::size_t driverCalls = f_.driver->calls().size();
    f_.app->StartOrbelleMain(kFirstStartToken);
    EXPECT_EQ(f_.model.calls().size(), calls);
    EXPECT_EQ(f_.driver->calls().size(), driverCalls);
    EXPECT_FALSE(f_.app->SlotInitialized(kFirstStartToken));
}

TEST_F(StartupTest, FailedStepEndsTheSecondStartAndQuitsWithoutWindows) {
    f_.driver->failDeviceInfo(true);
    f_.app->StartOrbelleMain(kSecondStartToken);
    EXPECT_TRUE(f_.driver->executed().empty());
    EXPECT_FALSE(f_.app->SlotInitialized(kSecondStartToken));
    EXPECT_EQ(f_.driver->bindings(), 0);
    EXPECT_GE(f_.quits, 1);
}

TEST_F(StartupTest, CancelPageAtLaunchQuitsBeforeAnyStart) {
    appleevents::AppleEvent launch =
        buttonLaunchEvent(coretest::ButtonRecord("scanner-a", coretest::PushEventBytes(6)));
    EXPECT_FALSE(f_.app->DidFinishLaunching(launch));
    EXPECT_FALSE(f_.app->StartPending());
    EXPECT_TRUE(f_.model.calls().empty());
    EXPECT_TRUE(f_.driver->calls().empty());
}

TEST_F(StartupTest, ButtonEventAtLaunchRunsAPushScanForItsDevice) {
    f_.driver->setDevices({"scanner-b"});
    appleevents::AppleEvent launch =
        buttonLaunchEvent(coretest::ButtonRecord("scanner-b", coretest::PushEventBytes(2)));
    f_.app->SetArguments({"-o=photo", "-d=Other"});
    EXPECT_TRUE(f_.app->DidFinishLaunching(launch));
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(core::m_pageID.load(), 3316u);
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3308});
    EXPECT_EQ(f_.model.storedString(0x2040001), "scanner-b");
    ASSERT_EQ(f_.model.callsOf("SetPushScan").size(), 1u);
}

TEST_F(StartupTest, QuitWaitsForScansStartsAndWindows) {
    f_.driver->setScanning(true);
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
    f_.driver->setScanning(false);
    f_.driver->setImageSaving(true);
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
    f_.driver->setImageSaving(false);

    // A window that does not agree keeps the application.
    const int id = core::WindowRegistry::shared().add(
        {core::WindowKind::MainDialog, 3300, nullptr, nullptr, [] { return false; }});
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
    core::WindowRegistry::shared().remove(id);
    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Now);
}

// A quit asked while a function finishes its work (the main window open)
// is carried out when the function has ended; one asked during the scan
// itself is refused and not remembered.
TEST_F(StartupTest, AQuitWhileAFunctionFinishesFollowsItsEnd) {
    const int mainWindow =
        core::WindowRegistry::shared().add({core::WindowKind::MainDialog, 3300, nullptr, nullptr, nullptr});
    f_.quits = 0;
    // During the scan first (refused, not remembered), then while the
    // function finishes (remembered): one quit in all, after the second.
    f_.driver->setDevices({"scanner-a"});
    for (const bool scanning : {true, false}) {
        Held held;
        // A function that ends its own slot, as the scan road does.
        f_.driver->onFunction(3302, [&held](coretest::FakeScanDriver&, ui::Window*, int, int token) {
            held.entered.set_value();
            held.released.wait();
            core::EndOrbelle(token);
            return core::kExecFinished;
        });
        f_.app->HandleAppleEvent(coretest::ArgumentsEvent({"-o=photo"}));
        held.entered.get_future().wait();
        f_.driver->setScanning(scanning);
        EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
        f_.driver->setScanning(false);
        if (scanning) {
            held.release.set_value();
            ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
            continue;
        }
        EXPECT_EQ(f_.quits.load(), 0) << "the quit came before the function ended";
        held.release.set_value();
        ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
        EXPECT_TRUE(WaitFor([&] { return f_.quits.load() >= 1; }));
    }
    EXPECT_EQ(f_.quits.load(), 1);
    core::WindowRegistry::shared().remove(mainWindow);
}

TEST_F(StartupTest, TheLastWindowClosingAsksToQuit) {
    auto& windows = core::WindowRegistry::shared();
    auto window = [](int dialogId) {
        core::OpenWindow w;
        w.dialogId = dialogId;
        return w;
    };
    const int main = windows.add(window(3300));
    const int about = windows.add(window(8100));
    windows.remove(main);
    EXPECT_EQ(f_.quits, 0) << "the About box is still open";
    windows.remove(about);
    EXPECT_EQ(f_.quits, 1);
    windows.remove(about);  // gone already: nothing more
    EXPECT_EQ(f_.quits, 1);
}

TEST_F(StartupTest, AReopenBringsTheOpenWindowsToTheFrontAlsoWhileBusy) {
    std::vector<int> raised;
    for (int dialogId : {3300, 8100}) {
        core::OpenWindow w;
        w.dialogId = dialogId;
        w.raise = [&raised, dialogId] { raised.push_back(dialogId); };
        core::WindowRegistry::shared().add(std::move(w));
    }
    f_.driver->onFunction(3300, [](auto&, ui::Window*, int, int) { return core::kExecStillRunning; });
    for (const bool scanning : {true, false}) {
        SCOPED_TRACE(scanning);
        raised.clear();
        f_.driver->setScanning(scanning);
        EXPECT_EQ(f_.app->ShouldHandleReopen(std::nullopt), !scanning);
        EXPECT_EQ(raised, (std::vector<int>{3300, 8100}));
        f_.app->DropWaitingRequest();
        ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    }
}

TEST_F(StartupTest, QuitWithTheStitchWindowOpenWaitsForTheScan) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    auto stitch = core::MakeDlgImageMerge();
    ASSERT_TRUE(stitch);
    stitch->setCtrlID(core::kDlgStitch);
    // Closing the window as a cancel hands its pieces to the scan road, which
    // then runs for a while.
    auto driver = f_.driver.driver;
    stitch->setFunction([driver](ui::Window*, int) { driver->setScanning(true); });
    stitch->DoModal(nullptr, core::kShowModeless);
    stitch.reset();

    EXPECT_EQ(f_.app->ShouldTerminate(), core::TerminateReply::Cancel);
    EXPECT_FALSE(f_.ports.stitches().front().open);
    // The last window closing asked to quit at once; the program refuses
    // that while the scan runs.
    const int closed = f_.quits.load();
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock->waitUntilBlocked(1));
    EXPECT_EQ(f_.quits, closed);
    driver->setScanning(false);
    clock->advance(std::chrono::seconds(1));
    for (int i = 0; i < 2000 && f_.quits == closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f_.quits, closed + 1);
}

}  // namespace

namespace {

// The path of the program answering on the agent's socket.
std::string runningAgent() {
    appleevents::Peer peer;
    if (!appleevents::isRunning(foundation::kAgentBundleId, &peer)) return {};
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec).string();
}

class AgentPathTest : public ::testing::Test {
  protected:
    void TearDown() override {
        loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, false);
        for (int i = 0; i < 200 && loginitem::isRunning(foundation::kAgentBundleId); ++i) ::usleep(20000);
        loginitem::setAgentProgram({});
    }
};

TEST_F(AgentPathTest, AgentOfAnotherPathIsRestartedFromOurs) {
    // No agent: nothing is written.
    std::filesystem::remove(loginitem::autostartFile(foundation::kAgentBundleId));
    loginitem::setAgentProgram(ORB_AGENTSTUB);
    core::CheckAgentPath();
    EXPECT_FALSE(std::filesystem::exists(loginitem::autostartFile(foundation::kAgentBundleId)));

    // An agent of another path runs (a copy of the stand-in).
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "elsewhere";
    const std::filesystem::path other = root / "bin" / "agentstub";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(ORB_AGENTSTUB, other, std::filesystem::copy_options::overwrite_existing);
    // Its libraries, where it looks for them.
    std::error_code ec;
    std::filesystem::create_directory_symlink(std::filesystem::path(ORB_AGENTSTUB).parent_path().parent_path() / "lib",
                                              root / "lib", ec);
    loginitem::setAgentProgram(other);
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, true));
    for (int i = 0; i < 500 && runningAgent().empty(); ++i) ::usleep(20000);
    ASSERT_EQ(runningAgent(), other.string());

    loginitem::setAgentProgram(ORB_AGENTSTUB);
    core::CheckAgentPath();
    EXPECT_EQ(runningAgent(), std::filesystem::weakly_canonical(ORB_AGENTSTUB).string());
    // Ours is left alone.
    appleevents::Peer before;
    ASSERT_TRUE(appleevents::isRunning(foundation::kAgentBundleId, &before));
    core::CheckAgentPath();
    appleevents::Peer after;
    ASSERT_TRUE(appleevents::isRunning(foundation::kAgentBundleId, &after));
    EXPECT_EQ(before.pid, after.pid);
}

}  // namespace
