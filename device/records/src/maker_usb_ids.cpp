/*
 * Reads a USB vendor ID and a list of excluded product IDs from a property list. The result counts
 * as loaded once a usable vendor ID was found.
 */
#include "lorrow/maker_usb_ids.h"

#include "foundation/paths.h"
#include "foundation/plist.h"

MakerUSBIDs MakerUSBIDs::load(const std::filesystem::path& file) {
    MakerUSBIDs ids;
    const auto root = foundation::plist::readFile(file);
    const foundation::Value* vendor = root ? root->find("vendorID") : nullptr;
    // A vendor ID of 0 is refused, while 0 passes as a product ID below.
    if (vendor == nullptr || !vendor->asInteger() || *vendor->asInteger() <= 0 || *vendor->asInteger() > 0xFFFF) {
        return ids;
    }
    ids.vendorID = static_cast<std::uint32_t>(*vendor->asInteger());
    if (const foundation::Value* list = root->find("excludedProductIDs");
        list != nullptr && list->asArray() != nullptr) {
        for (const auto& v : *list->asArray()) {
            // An unusable entry is dropped alone; the rest still count.
            if (v.asInteger() && *v.asInteger() >= 0 && *v.asInteger() <= 0xFFFF) {
                ids.excludedProductIDs.push_back(static_cast<std::uint32_t>(*v.asInteger()));
            }
        }
    }
    ids.loaded = true;
    return ids;
}

std::filesystem::path MakerUSBIDs::defaultFile() {
    return foundation::Paths::resourcesFolder() / "device" / "MakerUSBIDs.plist";
}
