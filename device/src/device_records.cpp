#include "lorrow/ica_device_records.h"

#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"

using foundation::Value;

void Kelvo_ICADevice::setInterfaceWithICDevice(const imagecapture::ICDevice& device) {
    interface = device.transportType() == imagecapture::kTransportTypeTCPIP ? 1 : 0;
}

int Kelvo_ICADevice::compareByDate(const Kelvo_ICADevice& other) const {
    if (nwPushLatest && other.nwPushLatest) {
        if (*nwPushLatest > *other.nwPushLatest) return -1;
        if (*nwPushLatest < *other.nwPushLatest) return 1;
        return 0;
    }
    if (other.nwPushLatest) return 1;
    if (nwPushLatest) return -1;
    return 0;
}

std::optional<Kelvo_ConnectDevice> Kelvo_ConnectDevice::initWithDictionary(const Value* dict) {
    if (dict == nullptr || dict->asDictionary() == nullptr) return std::nullopt;
    Kelvo_ConnectDevice d;
    if (const Value* m = dict->find("modelName"); m != nullptr && m->asString() != nullptr) d.modelName = *m->asString();
    if (const Value* i = dict->find("interface"); i != nullptr && i->asInteger()) d.interface = *i->asInteger();
    if (const Value* t = dict->find("connectLatest"); t != nullptr && t->asDate()) d.connectLatest = *t->asDate();
    if (const Value* c = dict->find("capabilities"); c != nullptr && c->asDictionary() != nullptr) d.capabilities = *c;
    return d;
}

Value Kelvo_ConnectDevice::dictionaryRepresentation() const {
    Value d;
    if (modelName) d.set("modelName", *modelName);
    d.set("interface", interface);
    if (connectLatest) d.set("connectLatest", *connectLatest);
    if (capabilities) d.set("capabilities", *capabilities);
    return d;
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

Kelvo_ICASupport& Kelvo_ICASupport::sharedInstance() {
    static Kelvo_ICASupport* s = new Kelvo_ICASupport();
    return *s;
}

bool Kelvo_ICASupport::isEnableTarnScan(const std::string&) const { return true; }
