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

// The device properties of an entry. The name is vendor + " " + model, the
// scanner's stable identity: SANE names carry transient parts (the USB bus
// address changes at every re-plug), so only a second identical scanner gets
// a suffix, " (2)", " (3)"..., the first free one among namesInUse (the names
// of the devices listed now). The location is the SANE name; the module path
// "sane:<backend>"; the UUID a name-based one of the device's name.
DeviceInfo deviceInfoFor(const SaneDeviceEntry& entry, const std::vector<std::string>& namesInUse);

// "ICTransportTypeTCPIP" for the network backends ("net:", "airscan:",
// "escl:"), names whose second field is "net" and names that carry a network
// address ("ip=", "/net/", "//host"); else "ICTransportTypeUSB".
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
