// The device records that the application, the scan engine and the agent
// share: a network device choice, the network selection with its stored and
// Apple-event forms, a connected-devices entry, and the models the maker's
// drivers support.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "foundation/plist.h"

#ifndef LORROW_EXPORT
#define LORROW_EXPORT __attribute__((visibility("default")))
#endif

namespace imagecapture {
class ICDevice;
}

// One scanner as the user configured it for network scanning (interface: 0
// USB, 1 KwNP, 2 Tarn, -1 unset). For a network device modelName holds the
// Bonjour service name, as bonjourName does.
class LORROW_EXPORT Kelvo_ICADevice {
  public:
    using Date = std::chrono::system_clock::time_point;

    std::optional<std::string> modelName;
    std::optional<std::string> bonjourName;
    bool nwConnect = false;
    bool nwPull = false;
    bool nwPush = false;
    std::optional<Date> nwPushLatest;
    std::int64_t interface = -1;
    std::optional<std::string> uuid;
    std::int32_t usbLocationID = 0;

    bool isUSB() const { return interface == 0; }
    bool isKwNP() const { return interface == 1; }
    bool isTarn() const { return interface == 2; }
    bool isLAN() const { return isKwNP() || isTarn(); }
    // 1 for a device on the TCP/IP transport, else 0.
    void setInterfaceWithICDevice(const imagecapture::ICDevice& device);

    // Null gives the defaults; missing keys give null, NO or 0 (a missing
    // "interface" reads as USB).
    static Kelvo_ICADevice initWithDictionary(const foundation::Value* dict);
    // The nine-item device descriptor; nullopt when any item is missing or of
    // the wrong type, or the date text is neither empty nor a date.
    static std::optional<Kelvo_ICADevice> initWithAppleEventDescriptor(const appleevents::Descriptor& d);
    foundation::Value dictionaryRepresentation() const;
    // A list holding the nine-item list (a null push date as empty text), or
    // an empty item list when a name or the uuid is null.
    appleevents::Descriptor appleEventDescriptorRepresentation() const;

    // Stamps the push date now (process clock) when push is on and was
    // switched on (no previous record, push off before, or pull off before and on now).
    bool updateNWPushLatest(const Kelvo_ICADevice* previous);

    // "yyyy-MM-dd'T'HH:mm:ssZZZ" in the local time zone; nullopt for text of
    // any other shape or an impossible date.
    static std::optional<Date> convertDateFromString(const std::optional<std::string>& text);
    static std::optional<std::string> convertStringFromDate(const std::optional<Date>& date);

    // Newest push date first, devices without a date last: -1, 0 or 1 as this
    // one sorts before, with or after `other`.
    int compareByDate(const Kelvo_ICADevice& other) const;
    std::string description() const;
};

// The whole network choice.
class LORROW_EXPORT Kelvo_ICANWSelect {
  public:
    bool nwAllPush = true;
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> nwDevices;

    static Kelvo_ICANWSelect initWithDictionary(const foundation::Value* dict);
    // Nullopt when the file cannot be read as a dictionary.
    static std::optional<Kelvo_ICANWSelect> initWithContentsOfURL(const std::filesystem::path& url);
    // The 'prdt' list of the network-selection event. Without the inner list,
    // the flag or the device list: no flag (NO) and no devices. Devices whose
    // nine items are incomplete are skipped.
    static Kelvo_ICANWSelect initWithAppleEventDescriptor(const appleevents::Descriptor& prdt);

    foundation::Value dictionaryRepresentation() const;
    appleevents::Descriptor appleEventDescriptorRepresentation() const;
    // Atomic write of the dictionary form; whether it was written.
    bool writeToURL(const std::filesystem::path& url) const;

    // Takes over push dates from the stored list (by Bonjour name); the last
    // device's answer, NO for an empty list.
    bool updateNWPushLatest(const Kelvo_ICANWSelect& stored);
    // Pull is exclusive per model: YES when another device's pull was switched off.
    bool updateNWPull(const Kelvo_ICANWSelect& stored);
    std::string description() const;
};

// One connected-devices entry, identified by (modelName, interface).
class LORROW_EXPORT Kelvo_ConnectDevice {
  public:
    std::optional<std::string> modelName;
    std::int64_t interface = -1;
    std::optional<foundation::PlistDate> connectLatest;
    std::optional<foundation::Value> capabilities;

    static Kelvo_ConnectDevice initWithModelName(std::string modelName, std::int64_t interface,
                                                 foundation::PlistDate connectLatest, foundation::Value capabilities);
    // Null for a null (or non-dictionary) value.
    static std::optional<Kelvo_ConnectDevice> initWithDictionary(const foundation::Value* dict);
    // All four values, the capabilities a dictionary: only such entries are written.
    bool isComplete() const;
    foundation::Value dictionaryRepresentation() const;
};

// A model the maker's drivers support.
struct LORROW_EXPORT Kelvo_ICASupportDevice {
    std::string modelName;
    std::uint64_t lld_year = 0;
    std::optional<foundation::Value> vsxmpu;
    bool operator==(const Kelvo_ICASupportDevice&) const = default;
};

class LORROW_EXPORT Kelvo_ICASupport {
  public:
    static Kelvo_ICASupport& sharedInstance();
    // Every model may use the notify protocol.
    bool isEnableTarnScan(const std::string& model) const;
    // The supported models of the drivers folder, read once.
    const std::vector<Kelvo_ICASupportDevice>& arrayOrbelleSupportDevices();
    // The folder holding the "Vessa ZuvScanner*" drivers: "Image Capture/Devices" in the resources.
    static std::filesystem::path driversFolder();
    // Reads every "Vessa ZuvScanner*" folder (any case) of a drivers folder:
    // the models of its "Contents/Resources/VessaDevice.plist" whose "KelvSDL"
    // has both "Orbelle" and "LLD_YEAR".
    static std::vector<Kelvo_ICASupportDevice> readSupportDevices(const std::filesystem::path& folder);

  private:
    Kelvo_ICASupport() = default;
    std::once_flag once_;
    std::vector<Kelvo_ICASupportDevice> devices_;
};
