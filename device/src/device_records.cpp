#include "lorrow/ica_device_records.h"

#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"

using foundation::Value;

void Kelvo_ICADevice::setInterfaceWithICDevice(const imagecapture::ICDevice& device) {
    interface = device.transportType() == imagecapture::kTransportTypeTCPIP ? 1 : 0;
}

std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICAConnect::GetAllDevices() {
    return Kelvo_ICABrowse::sharedInstance().GetICDevices();
}

std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICAConnect::GetVessaDevices() {
    const auto devices = Kelvo_ICABrowse::sharedInstance().GetVessaDevices_for_ICABrowse();
    if (devices.empty()) return std::nullopt;
    std::vector<std::shared_ptr<Kelvo_ICADevice>> out;
    for (const auto& d : devices) {
        auto rec = Kelvo_ICAUtility::createYsqDevice(*d);
        if (!rec) continue;
        bool seen = false;
        for (const auto& o : out) {
            seen = seen || (o->modelName == rec->modelName && o->bonjourName == rec->bonjourName &&
                            o->interface == rec->interface);
        }
        if (!seen) out.push_back(std::move(rec));
    }
    return out;
}
