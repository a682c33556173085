// The names an image-capture device goes by: the simple scanner check, the
// order devices are tried in, and the Bonjour names a network device answers
// to (a USB device answers to "<name> USB").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagecapture/device.h"

namespace lorrow {

// A scanner with a driver.
bool isScannerWithDriver(const imagecapture::ICDevice& device);
// USB devices first, then the drivers of the system, of the machine, and the rest.
std::vector<std::shared_ptr<imagecapture::ICDevice>> sortedDevices(
    const std::vector<std::shared_ptr<imagecapture::ICDevice>>& devices);
// The "bonjourServiceName" line of the device's description.
std::optional<std::string> bonjourNameOfDescription(const imagecapture::ICDevice& device);
std::vector<std::string> bonjourNames(const imagecapture::ICDevice& device);
bool matchesBonjourName(const std::string& name, const imagecapture::ICDevice& device);

}  // namespace lorrow
