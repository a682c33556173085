// The maker's tables of the device layer (share/orbellina/device/): the model
// filter of Bonjour model strings, the USB ids, the namespace URIs of the XML
// vendor commands and the push-capable USB product ids. A table that is missing
// or malformed leaves its values empty (the filter then accepts nothing) and
// says so once in the debug log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lorrow/export.h"
#include "lorrow/maker_usb_ids.h"

struct LORROW_EXPORT MakerModelFilter {
    std::string maker;
    std::vector<std::string> series;  // "ZA", ...: "<maker> <series><number>"
    std::string hyphenSeries;         // "ZX-": "<maker> ZX-<number>" when no series matched
    std::string scannerLine;          // "<line> ..."
    std::string compactLine;          // "<line> <number>"
    bool loaded = false;

    static MakerModelFilter load(const std::filesystem::path& file);
    // Leading blanks are skipped, and blanks before a number; prefixes are literal.
    bool accepts(const std::string& model) const;
};

struct LORROW_EXPORT MakerNamespaces {
    std::string riro;
    std::string vvsx;
    bool loaded = false;
    static MakerNamespaces load(const std::filesystem::path& file);
};

// The tables of the resources folder, read once.
LORROW_EXPORT const MakerModelFilter& makerModelFilter();
LORROW_EXPORT const MakerUSBIDs& makerUSBIDs();
LORROW_EXPORT const MakerNamespaces& makerNamespaces();
// The push-capable product ids (KelvPSupportDevices.plist), read at each call.
LORROW_EXPORT std::vector<std::uint32_t> pushSupportProductIDs(const std::filesystem::path& file);
