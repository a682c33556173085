// What the start-up tests share: the fake model, recording message boxes and
// dialogs, the fake driver and window ports, a recorded quit, a device, and
// builders of launching events.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "core/startup.h"
#include "coretest/fake_driver.h"
#include "coretest/recording_hosts.h"
#include "dispatch/queue.h"
#include "lorrow/button_info.h"
#include "modelfake/model_fake.h"

namespace coretest {

// Event bytes of a button press whose byte 19 is `page` (20 bytes).
std::vector<uint8_t> PushEventBytes(uint8_t page);
KELVAGENT_ButtonInfo ButtonRecord(const std::string& bonjourName, std::vector<uint8_t> eventData);
// 'aevt'/'oapp' with 'prdt' = a list of 'utf8' arguments.
appleevents::AppleEvent ArgumentsEvent(const std::vector<std::string>& arguments);

// A device list the test controls; counts its reads and refreshes.
class FakeDeviceBrowser final : public core::DeviceBrowserPort {
  public:
    std::vector<std::string> ConnectedDevices() override {
        ++reads;
        return devices;
    }
    void RefreshList(const std::string& selection) override { refreshes.push_back(selection); }
    std::vector<std::string> devices;
    std::atomic<int> reads{0};
    std::vector<std::string> refreshes;
};

class StartFixture {
  public:
    StartFixture();
    ~StartFixture();

    CoreFixture core;
    RecordingDialogs dialogs;
    RecordingWindowPorts ports;
    FakeDriverScope driver;
    std::atomic<int> quits{0};
    std::shared_ptr<dispatch::SerialQueue> main = dispatch::SerialQueue::create("test-main");
    std::unique_ptr<core::AppDelegate> app;
    modelfake::FakeModel& model = modelfake::FakeModel::instance();
};

}  // namespace coretest
