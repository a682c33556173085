// Scripted USB devices for tests (ORBELLINA_USB=sim). Fed from the "usb"
// sections of the simulator configuration (ORBELLINA_SIMSCANNER) when first
// made:
//
//   "usb": {"interfaces": [{"idVendor", "idProduct", "interfaceNumber",
//           "protocol", "configurationValue", "endpoints": [{"address",
//           "type": "bulk" | "interrupt"}], "deviceId": text,
//           "bulkReplies": [text or data], "busy": bool,
//           "interrupts": [{"after": seconds, "data": data or hex text}]}]}
//
// The device id answers the class request 0xC1/0 with its two-byte big-endian
// length in front, as a printer-class device does. Each bulk read takes the
// next reply; with none left it times out. An interrupt packet is due
// "after" seconds of the process clock from loading (or from add()); the
// first interrupt read at or after that time returns it, once; a read with
// no packet due waits its time-out on the process clock, ending early when a
// packet falls due. "busy" makes every open fail with kErrBusy.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/plist.h"
#include "usb/usb.h"

namespace usb {

struct FakeInterrupt {
    dispatch::Duration after{0};  // from add()
    std::vector<std::uint8_t> data;
};

struct FakeDevice {
    InterfaceInfo info;
    std::optional<std::vector<std::uint8_t>> deviceIdReply;  // the whole control answer; none: the request stalls
    std::deque<std::vector<std::uint8_t>> bulkReplies;
    std::deque<FakeInterrupt> interrupts;  // in order of time
    int openError = 0;                     // open fails with this when not 0
    bool unplugged = false;
    dispatch::SteadyTime added{};  // set by add()
};

// What a fake interface was asked.
struct FakeTransfer {
    std::string kind;  // "control", "bulk-out", "bulk-in", "interrupt"
    std::uint8_t endpoint = 0;
    std::vector<std::uint8_t> data;
    unsigned timeoutMs = 0;
};

class FakeContext : public Context, public std::enable_shared_from_this<FakeContext> {
  public:
    static std::shared_ptr<FakeContext> shared();

    // Returns the device's index.
    std::size_t add(FakeDevice device);
    void unplug(std::size_t index);
    // Opens of the device fail with this from now on (0: they succeed).
    void setOpenError(std::size_t index, int error);
    // Queues an interrupt packet due `after` from now.
    void addInterrupt(std::size_t index, dispatch::Duration after, std::vector<std::uint8_t> data);
    void clear();
    std::vector<FakeTransfer> transfers() const;
    // "<2-byte length><text>" as the device-id request answers.
    static std::vector<std::uint8_t> deviceIdAnswer(const std::string& text);
    bool load(const foundation::Value& root, std::string* why);

    std::vector<InterfaceInfo> interfaces() override;
    std::unique_ptr<Interface> open(const InterfaceInfo& info, int* error) override;

  private:
    class FakeInterface;
    mutable std::mutex m_;
    std::vector<FakeDevice> devices_;
    std::vector<FakeTransfer> transfers_;
};

}  // namespace usb
