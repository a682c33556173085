// The scan engine on its doubles: a scripted device facade, a recording save
// module and a clock that moves only when every engine thread waits. The test
// thread plays the application: it polls every 100 ms of clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orbtest/fake_device_facade.h"
#include "orbtest/fake_save_module.h"
#include "orbtest/sim_clock.h"
#include "pardew/bindings.h"
#include "pardew/scan_module.h"

namespace pardewtest {

namespace fs = std::filesystem;

// Settings of a scan, owned by the test.
class Settings {
  public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ISM_SCAN_PARAM* operator->() const { return p_; }
    ISM_SCAN_PARAM* get() const { return p_; }

  private:
    ISM_SCAN_PARAM* p_ = nullptr;
};

// A string object holding a path, owned by the test.
class Text {
  public:
    explicit Text(const std::string& utf8);
    ~Text();
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const ICMSTR_CLASS* get() const { return p_; }

  private:
    ICMSTR_CLASS* p_ = nullptr;
};

struct EndResult {
    unsigned char ok = 0;
    unsigned int nextIndex = 0;
    unsigned int outFormat = 0;
    unsigned int documentKind = 0;
    unsigned int reserved = 0xFFFFFFFF;
};

// n plain pages.
std::vector<orbtest::FakePage> Pages(int n);

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Binds a new fake device with this script (before Prepare).
    orbtest::FakeDeviceFacade& UseDevice(orbtest::FakeDeviceScript script);
    orbtest::FakeDeviceFacade& Device() { return *device_; }
    orbtest::FakeSaveModule& Save() { return *save_; }
    orbtest::SimClock& Clock() { return *clock_; }

    // The test's parent folder, inside the private temporary folder.
    const fs::path& Parent() const { return parent_; }
    // The session work folder made by Prepare.
    fs::path WorkFolder() const;
    // Initialise the engine and make its work folder below Parent().
    void Prepare();
    // Prepare and SCM_StartScan with settings_; the start's result.
    unsigned char Start();
    // Starts a scan of `pages` plain pages whose request for page `at` waits
    // (a pause that a cancel ends, or a hang that it does not), and waits
    // until the device waits there. `adjust` changes the script first.
    ::testing::AssertionResult StartWaitingAt(int pages, int at, bool hang = false,
                                              const std::function<void(orbtest::FakeDeviceScript&)>& adjust = {});
    // Polls every 100 ms of clock until done (or an hour of clock passed);
    // the last record.
    SM_ProgressInfo_struct PollUntilDone(bool reportFailure = false);
    // Lets the engine run until every thread waits for `d` of clock.
    void Idle(dispatch::Duration d);
    EndResult End();
    std::uint32_t Slot() const;
    // Output path of page `index` with this suffix, as the engine names it.
    fs::path Output(unsigned int index, const char* extension) const;
    // Files directly in a folder, sorted by name.
    static std::vector<std::string> Names(const fs::path& folder);

    Settings settings_;

  private:
    std::shared_ptr<orbtest::SimClock> clock_;
    std::unique_ptr<dispatch::ScopedClock> scopedClock_;
    std::unique_ptr<orbtest::SimClock::Observer> observer_;
    std::unique_ptr<orbtest::FakeSaveModule> save_;
    std::shared_ptr<orbtest::FakeDeviceFacade> device_;
    fs::path parent_;
};

}  // namespace pardewtest
