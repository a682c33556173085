// The button-event record: what the agent hands the application when a
// scanner's scan button was pressed, in its Apple-event list form (one list
// holding one list of the eight items; the event bytes as type 'KAgt', the
// rest as 'utf8' text) and its dictionary form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "foundation/plist.h"

#ifndef LORROW_EXPORT
#define LORROW_EXPORT __attribute__((visibility("default")))
#endif

inline constexpr const char* KELVOAGENT_MPPS_KEY_APP_NAME = "AppName";
inline constexpr const char* KELVOAGENT_MPPS_KEY_CONNECTION = "Connection";
inline constexpr const char* KELVOAGENT_MPPS_KEY_DEVICE_NAME = "DeviceName";
inline constexpr const char* KELVOAGENT_MPPS_KEY_EVENTDATA = "EventData";
inline constexpr const char* KELVOAGENT_MPPS_KEY_FILEID = "FileID";
inline constexpr const char* KELVOAGENT_MPPS_KEY_VERSION = "Version";
inline constexpr const char* KELVOAGENT_MPPS_KEY_BONJOUR_NAME = "BonjourName";
inline constexpr const char* KELVOAGENT_MPPS_KEY_EVENTTIME = "EventTime";

inline constexpr const char* KELVOAGENT_MPPS_VAL_APP_NAME = "Vessa Orbelle";
inline constexpr const char* KELVOAGENT_MPPS_VAL_CONNECTION_LAN = "Network";
inline constexpr const char* KELVOAGENT_MPPS_VAL_CONNECTION_USB = "USB";
inline constexpr const char* KELVOAGENT_MPPS_VAL_FILEID = "VessaKw_PushScan";

// The descriptor type of the event bytes.
inline constexpr appleevents::FourCharCode typeKelvAgentEventData = appleevents::fourCC("KAgt");
// The application the agent starts with the record.
inline constexpr const char* kButtonEventTargetBundleId = "com.vessa.orbellina";

class LORROW_EXPORT KELVAGENT_ButtonInfo {
  public:
    // Null until set; a record is complete when all eight are set.
    std::optional<std::string> appName;
    std::optional<std::string> connection;
    std::optional<std::string> deviceName;
    std::optional<std::vector<std::uint8_t>> eventData;
    std::optional<std::string> fileID;
    std::optional<std::string> version;
    std::optional<std::string> bonjourName;
    std::optional<std::string> eventTime;

    static KELVAGENT_ButtonInfo initWithAppName(std::string appName, std::string connection, std::string deviceName,
                                                std::vector<std::uint8_t> eventData, std::string fileID,
                                                std::string version, std::string bonjourName, std::string eventTime);
    // The list form; a list without the inner list, or with an item missing
    // or of another type, gives a record with no item set.
    static KELVAGENT_ButtonInfo initWithAppleEventDescriptor(const appleevents::Descriptor& list);

    bool isComplete() const;
    // A list holding one list: the eight items when complete, else empty.
    appleevents::Descriptor appleEventDescriptorRepresentation() const;
    // The eight keys (only the set ones).
    foundation::Value dictionaryRepresentation() const;
    bool operator==(const KELVAGENT_ButtonInfo&) const = default;
};

// The open-application event that carries a record: 'aevt'/'oapp' to
// kButtonEventTargetBundleId with 'prdt' = the list form.
LORROW_EXPORT appleevents::AppleEvent buttonLaunchEvent(const KELVAGENT_ButtonInfo& info);
