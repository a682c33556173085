// The device records that cross into the scan engine, the application and the
// agent: a network device choice, the network selection, a connected-devices
// entry, the browser's device lists and the supported-model list. The list
// files and the agent hand-over that use them are completed separately; the
// parts below are what scanning needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"

// One scanner as the user configured it (interface: 0 USB, 1 KwNP, 2 Tarn, -1 unset).
class LORROW_EXPORT Kelvo_ICADevice {
  public:
    std::optional<std::string> modelName;
    std::optional<std::string> bonjourName;
    bool nwConnect = false;
    bool nwPull = false;
    bool nwPush = false;
    std::optional<std::chrono::system_clock::time_point> nwPushLatest;
    std::int64_t interface = -1;
    std::optional<std::string> uuid;
    std::int32_t usbLocationID = 0;

    bool isUSB() const { return interface == 0; }
    bool isKwNP() const { return interface == 1; }
    bool isTarn() const { return interface == 2; }
    bool isLAN() const { return isKwNP() || isTarn(); }
    // 1 for a device on the TCP/IP transport, else 0.
    void setInterfaceWithICDevice(const imagecapture::ICDevice& device);
    // Newest push date first; devices without a date last. -1, 0 or 1 as
    // this one sorts before, with or after `other`.
    int compareByDate(const Kelvo_ICADevice& other) const;
};

// The whole network choice.
class LORROW_EXPORT Kelvo_ICANWSelect {
  public:
    bool nwAllPush = true;
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> nwDevices;
};

// One connected-devices entry.
class LORROW_EXPORT Kelvo_ConnectDevice {
  public:
    std::optional<std::string> modelName;
    std::int64_t interface = -1;
    std::optional<foundation::PlistDate> connectLatest;
    std::optional<foundation::Value> capabilities;

    // Null for a null (or non-dictionary) value.
    static std::optional<Kelvo_ConnectDevice> initWithDictionary(const foundation::Value* dict);
    foundation::Value dictionaryRepresentation() const;
};

// The browser's device lists as device records.
class LORROW_EXPORT Kelvo_ICAConnect {
  public:
    // A copy of the browser's device records, or nullopt when it has none.
    static std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetAllDevices();
    // The maker's devices the browser lists, each once, in browser order;
    // nullopt when the browser lists none.
    static std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetVessaDevices();
};

// The models the maker's drivers support.
class LORROW_EXPORT Kelvo_ICASupport {
  public:
    static Kelvo_ICASupport& sharedInstance();
    // Every model may use the notify protocol.
    bool isEnableTarnScan(const std::string& model) const;
};
