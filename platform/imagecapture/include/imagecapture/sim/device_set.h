// The simulated scanner's device set: which simulated devices exist and how
// they behave. Built in (resources/simscanner/devices.plist, compiled in), or
// replaced by the XML property list that ORBELLINA_SIMSCANNER names.
//
// Root: a dictionary with "devices", an array of device dictionaries. Keys of a
// device (unknown keys are refused; the sections "bonjour", "usb" and
// "network" are kept unread for the network and USB doubles):
//   name (string, required), locationDescription, modulePath, UUIDString,
//   transportType ("ICTransportTypeUSB" | "ICTransportTypeTCPIP"),
//   usbVendorID, usbProductID, usbLocationID (integers 0..0xFFFFFFFF),
//   bonjourServiceName (string), openUnit (unit type the session opens on),
//   warmUp (bool), customRendered (0 or 1: JPEGs carry Exif CustomRendered),
//   variant ("document" | "photo" | "photos3"),
//   sourceTypeFlatbed, sourceTypeFeeder (the automatic source-type value),
//   features (array of {name, type "enumeration"|"boolean", values, current,
//   default, value}), timing (dictionary, below), script (simulator.h),
//   units (array, at least one).
// Keys of a unit: type (0..3), width, height (inches, 0 < x <= 100),
//   nativeResolution (1..19200), resolutions (ascending list), bitDepths
//   (subset of 1, 8, 16), pixelTypes (subset of 0, 1, 2), documentTypes,
//   duplex (bool), sheets (0..1000, feeder load), runEmpty (bool: no refill).
// Keys of timing (seconds, 0..3600): appear, open, ready, warmUp, close,
//   select, message, pageOverhead; pixelRate (pixels per second, > 0).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "imagecapture/sim/script.h"

namespace imagecapture::sim {

struct SimTiming {
    double appear = 0.2;        // devices appear after browsing starts
    double open = 0.3;          // open request to its answer
    double ready = 0.2;         // open answer to ready
    double warmUp = 3.0;        // WarmingUp to WarmUpDone (first scan of a session)
    double close = 0.1;         // close request to its answer
    double select = 0.1;        // unit selection to its answer
    double message = 0.05;      // vendor message to its reply
    double pageOverhead = 0.4;  // per page, plus the pixels at pixelRate
    double pixelRate = 25e6;    // pixels per second
};

struct SimFeature {
    std::string name;
    bool boolean = false;
    std::vector<std::int64_t> values;
    std::int64_t current = 0;
    std::int64_t defaultValue = 0;
    bool value = false;
};

struct SimUnitConfig {
    FunctionalUnitSpec spec;  // without features (the device's are added)
    int sheets = 3;
    bool runEmpty = false;
};

struct SimDeviceConfig {
    DeviceInfo info;
    std::vector<SimUnitConfig> units;
    FunctionalUnitType openUnit = FunctionalUnitType::Flatbed;
    bool warmUp = false;
    std::optional<int> customRendered;
    std::string variant = "document";
    int sourceTypeFlatbed = 1;
    int sourceTypeFeeder = 6;
    std::vector<SimFeature> features;
    SimTiming timing;
    SimScript script;
    foundation::Value extras;  // "bonjour", "usb", "network"
};

struct SimDeviceSet {
    std::vector<SimDeviceConfig> devices;
};

// Checks every value; nullopt with the reason in *why for anything wrong.
std::optional<SimDeviceSet> parseDeviceSet(const foundation::Value& root, std::string* why);
std::optional<SimDeviceSet> parseDeviceSetText(std::string_view bytes, std::string* why);
// The compiled-in set.
SimDeviceSet builtInDeviceSet();
// The set ORBELLINA_SIMSCANNER names, else the built-in one. A file that cannot
// be read or is not valid gives no devices and one line on stderr and through
// the diagnostics handler.
SimDeviceSet deviceSetFromEnvironment();

}  // namespace imagecapture::sim
