// Whether a scanner can push scans, asked over USB or the network: the XML
// mode-shift vendor command and its reply (RiroForScan), the 16-byte status
// command and the check of its reply (mpcmForScan), and the checks of
// Kelvo_PushSupport that the capability probe runs. Every check blocks (the
// process clock's sleeps, USB time-outs) and runs on a worker, never on the
// device thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/ica_maker.h"

class Kelvo_ICABonjourDevice;
namespace usb {
class Context;
}

// Push types.
enum : int {
    kPushTypeNone = 0,
    kPushTypeSupported = 1,
    kPushType129 = 129,
    kPushType130 = 130,
    kPushTypeNotSupported = 255
};

class LORROW_EXPORT RiroForScan {
  public:
    static constexpr std::size_t kResponseBufferSize = 4096;
    // Replies nest at most this deep; deeper ones are refused.
    static constexpr int kMaxDepth = 99;
    enum ElementKind { kUnknown = 0, kContainer = 1, kList = 2, kListEntry = 3, kListValue = 4, kText = 5 };

    RiroForScan();  // the namespaces of the maker's table
    explicit RiroForScan(const MakerNamespaces& ns);

    // The command text and its two NUL bytes.
    const std::vector<std::uint8_t>& getModeShiftCommand() const { return command_; }
    std::size_t getModeShiftCommandSize() const { return command_.size(); }
    // Zeroed whenever it is handed out.
    std::uint8_t* getModeShiftResponseBuffer();
    std::size_t getModeShiftResponseBufferSize() const { return kResponseBufferSize; }
    void setModeShiftResponseSize(std::size_t size);
    // 0 when the reply says VendorCmdResponse, OK, ModeShiftResponse and OK; else -1.
    int checkModeShiftResponse() const;

    // The reply walked into nested dictionaries by the element kinds; false
    // (and an empty dictionary) for empty, malformed, DOCTYPE-bearing or too deep XML.
    static bool analyzeXML(const std::uint8_t* data, std::size_t size, foundation::Value* keepInfo);
    static ElementKind GetElementType(const std::string& qualifiedName);
    // An HTTP reply split into header and content: 0 complete, 1 incomplete,
    // -1 a chunk longer than what remains or a size that does not fit.
    static int analyzeHTTP(const std::uint8_t* data, std::size_t size, std::string* header,
                           std::vector<std::uint8_t>* content);

  private:
    std::vector<std::uint8_t> command_;
    std::array<std::uint8_t, kResponseBufferSize> response_{};
    std::size_t responseSize_ = 0;
};

class LORROW_EXPORT mpcmForScan {
  public:
    static constexpr std::size_t kResponseBufferSize = 4096;
    const std::uint8_t* getScannerStatusCommand();
    std::size_t getScannerStatusCommandSize() const { return 16; }
    std::uint8_t* getScannerStatusResponseBuffer();
    std::size_t getScannerStatusResponseBufferSize() const { return kResponseBufferSize; }
    void setScannerStatusResponseSize(std::size_t size);
    // 0 accepted (06 06 and six zeros), -1 (15 15 and six zeros), -2 (14 14 with
    // bytes 2 and 4-7 zero), else -3.
    int checkScannerStatusResponse() const;
    // Byte 17 when it is 0, 1, 129, 130 or 255; else 0.
    int getButtonType() const;

  private:
    std::uint8_t command_[16] = {};
    std::array<std::uint8_t, kResponseBufferSize> response_{};
    std::size_t responseSize_ = 0;
};

// The UID of an IEEE 1284 device id as the class request answers it (two
// length bytes, then the text), read over the bytes transferred only; upper-cased.
LORROW_EXPORT std::optional<std::string> uuidStringFromDeviceID(const std::uint8_t* data, std::size_t transferred);

class LORROW_EXPORT Kelvo_PushSupport {
  public:
    using BonjourDevices = std::function<std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>>()>;
    // USB bounds: the device-id request (unbounded in the original form) and every bulk transfer.
    static constexpr unsigned kDeviceIdTimeoutMs = 10000;
    static constexpr unsigned kBulkTimeoutMs = 60000;

    Kelvo_PushSupport();  // the Bonjour discovery's devices, the USB context of the environment
    Kelvo_PushSupport(BonjourDevices bonjour, std::shared_ptr<usb::Context> usb);

    // USB, then the network over IPv4, then IPv6, again each second; NO once
    // more than 22 s of the process clock have passed.
    bool isAvailablePush(const std::string& bonjourName, const imagecapture::ICDevice* device, int* pushType);
    bool isAvailablePushNetwork(const std::string& bonjourName, int networkType, int* pushType);
    bool isAvailablePushUSB(const imagecapture::ICDevice* device, int* pushType);

    std::shared_ptr<Kelvo_ICABonjourDevice> bonjourDeviceFromBonjourName(const std::string& name) const;
    // IPv4 dotted, or IPv6 with "%<interface index>"; none without a device or an address of the family.
    std::optional<std::string> ipAddressFromBonjourName(const std::string& name, int networkType) const;
    std::optional<std::string> uuidStringFromBonjourName(const std::string& name) const;
    // The mode shift and the status command through the plug-in.
    bool GetPushScanOperation(const std::string& address, int* pushType);
    // The exchange's code (1 success); the scanner's status in *returnInfo.
    int sendNotifyCommand_Register(const std::string& address, std::uint32_t* stamp, int* returnInfo);
    int sendNotifyCommand_Cancel(const std::string& address, std::uint32_t stamp, int* returnInfo);
    // "<user>  <computer>"; none when either is missing.
    static std::optional<std::string> registerName();
    std::vector<std::uint32_t> pushSupportDevicePlist() const;

  private:
    BonjourDevices bonjour_;
    std::shared_ptr<usb::Context> usb_;
};
