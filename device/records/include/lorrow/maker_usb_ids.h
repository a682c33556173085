// The maker's USB ids (share/orbellina/device/MakerUSBIDs.plist): its vendor
// id and the product ids that are not scanners. The device layer and the
// button agent read the table through this one parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#ifndef LORROW_EXPORT
#define LORROW_EXPORT __attribute__((visibility("default")))
#endif

struct LORROW_EXPORT MakerUSBIDs {
    std::uint32_t vendorID = 0;
    std::vector<std::uint32_t> excludedProductIDs;
    bool loaded = false;
    // A missing or malformed table (no vendor id in 1..0xFFFF) gives loaded = false.
    static MakerUSBIDs load(const std::filesystem::path& file);
    // The table of the resources folder.
    static std::filesystem::path defaultFile();
};
