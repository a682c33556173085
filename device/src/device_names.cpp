/*
 * Decides whether a Bonjour name stands for a device: candidate names are built from its name,
 * location and description, then compared exactly. matchesBonjourName relies on bonjourNames,
 * which puts the name read by bonjourNameOfDescription first. The functions keep no state between
 * calls, so their order is free.
 */
#include "device_names.h"

#include <algorithm>

using imagecapture::ICDevice;

namespace lorrow {
namespace {

// Starting rfind at position 0 limits the match to the beginning, so the rest of s is not
// searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool isScannerWithDriver(const ICDevice& device) {
    return (device.type() & imagecapture::kDeviceTypeScanner) != 0 && !device.modulePath().empty();
}

std::vector<std::shared_ptr<ICDevice>> sortedDevices(const std::vector<std::shared_ptr<ICDevice>>& devices) {
    // Transport is tested before the driver path, so a USB device lands in the first group
    // wherever its driver lies. Within a group the input order is kept.
    std::vector<std::shared_ptr<ICDevice>> groups[4];
    for (const auto& d : devices) {
        if (d->transportType() == imagecapture::kTransportTypeUSB) {
            groups[0].push_back(d);
        } else if (startsWith(d->modulePath(), "/System/Library/Image Capture/Devices/")) {
            groups[1].push_back(d);
        } else if (startsWith(d->modulePath(), "/Library/Image Capture/Devices/")) {
            groups[2].push_back(d);
        } else {
            groups[3].push_back(d);
        }
    }
    std::vector<std::shared_ptr<ICDevice>> out;
    for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

// "bonjourServiceName : Lab 2" yields "Lab 2"; without a colon after the key the result is
// nullopt.
std::optional<std::string> bonjourNameOfDescription(const ICDevice& device) {
    const std::string text = device.description();
    const std::string key = "bonjourServiceName";
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + key.size();
    const auto eol = text.find('\n', from);
    std::string rest = trim(text.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    return trim(rest.substr(1));
}

// The result is never empty, but it can hold the device's name twice.
std::vector<std::string> bonjourNames(const ICDevice& device) {
    std::vector<std::string> names;
    const std::string& name = device.name();
    const std::string& location = device.locationDescription();
    names.push_back(name);
    if (!location.empty()) {
        if (startsWith(location, name)) {
            names.push_back(location);
        } else if (endsWith(name, location)) {
            names.push_back(name);
        } else {
            // Name "X200" with location "Lab" adds "X200Lab", "X200 Lab", "X200 _Lab" and "Lab".
            names.push_back(name + location);
            names.push_back(name + " " + location);
            names.push_back(name + " _" + location);
            names.push_back(location);
        }
    } else {
        names.push_back(name);
    }
    if (auto ud = bonjourNameOfDescription(device)) {
        auto it = std::find(names.begin(), names.end(), *ud);
        if (it != names.end()) names.erase(it);
        names.insert(names.begin(), *ud);
    }
    return names;
}

bool matchesBonjourName(const std::string& name, const ICDevice& device) {
    // Any transport other than TCP/IP takes this path; the suffix is the one decideMakerScanner
    // gives to local devices.
    if (device.transportType() != imagecapture::kTransportTypeTCPIP) return device.name() + " USB" == name;
    const auto names = bonjourNames(device);
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace lorrow
