// How a SANE device appears as an image-capture device: its name, identity,
// transport, USB ids and description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imagecapture/device.h"

namespace imagecapture::sane {

// One entry of sane_get_devices.
struct SaneDeviceEntry {
    std::string name;  // the SANE name, "backend:..."
    std::string vendor;
    std::string model;
    std::string type;
};

// The device properties of entries[index]: the name is vendor + " " + model,
// with " (<SANE name>)" added when an earlier entry has the same vendor and
// model; the location is the SANE name; the module path "sane:<backend>"; the
// UUID a name-based one of the SANE name.
DeviceInfo deviceInfoFor(const std::vector<SaneDeviceEntry>& entries, std::size_t index);

// "ICTransportTypeTCPIP" for "net:", "airscan:" and "escl:" names and names
// whose second field is "net"; else "ICTransportTypeUSB".
std::string transportTypeFor(const std::string& saneName);
// The UUID of a SHA-1 of the name (version 5 and variant bits set), upper
// case, 8-4-4-4-12.
std::string nameBasedUUID(const std::string& saneName);
// The Bonjour instance of an "airscan:e<n>:<instance>" name, else empty.
std::string bonjourInstanceFor(const std::string& saneName);

// A USB device's ids, from "libusb:BBB:DDD" in its name.
struct UsbIds {
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t locationID = 0;  // bus << 24, then the port path in nibbles
};
// Bus and device number of the first "libusb:BBB:DDD" in a name.
bool parseLibusbAddress(const std::string& saneName, unsigned* bus, unsigned* device);
// The ids of the USB device at bus/device as the kernel lists it under
// sysfsRoot ("/sys/bus/usb/devices"); false when it is not there.
bool usbIdsFromSysfs(const std::filesystem::path& sysfsRoot, unsigned bus, unsigned device, UsbIds* ids);

}  // namespace imagecapture::sane
