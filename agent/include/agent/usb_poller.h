// The USB button poller: finds the scanner's vendor interface among the
// machine's USB interfaces by the uuid in its device id, then reads its
// interrupt pipe in short timed reads; a packet whose byte 4 is not zero is
// a button event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/device_id.h"
#include "agent/poller.h"
#include "usb/usb.h"

namespace agent {

class KELVAGENT_USB_Polling final : public KELVAGENT_Network_Polling {
  public:
    // Results of one pass.
    enum Pass : int { kEvent = 0, kLost = 1, kBusy = 2, kNoPacket = 3, kNoEvent = 4 };

    KELVAGENT_USB_Polling(PollerEnvironment env, std::shared_ptr<usb::Context> context, std::uint16_t vendorID);
    PollerKind kind() const override { return PollerKind::USB; }

  protected:
    void startPolling() override;

  private:
    // The matching interface, or null.
    std::optional<usb::InterfaceInfo> usb_find();
    int pollingMain(const usb::InterfaceInfo& found);
    int myThreadMain(const usb::InterfaceInfo& found, std::uint8_t interruptIn);

    std::shared_ptr<usb::Context> context_;
    std::uint16_t vendorID_;
};

}  // namespace agent
