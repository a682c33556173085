/*
 * Builds a selection of network scanners and stores it again. Entries of the connected-devices
 * list that qualify become fresh records, which then take over the choices read from the selector
 * plist. Saving writes that same plist, so a later build picks the choices up. Saving updates the
 * selection first, then writes it, and sends it last.
 */
#include "network_selection.h"

#include "lorrow/ica_apple_event.h"
#include "lorrow/ica_utility.h"

using foundation::Error;
using foundation::Value;

namespace lorrow {

std::shared_ptr<Kelvo_ICANWSelect> networkSelection(const std::optional<Value::Array>& devicePlist) {
    auto select = std::make_shared<Kelvo_ICANWSelect>();
    std::vector<std::shared_ptr<Kelvo_ICADevice>> devices;
    if (devicePlist) {
        for (const auto& e : *devicePlist) {
            const Value* caps = e.find("capabilities");
            const Value* cr = caps != nullptr ? caps->find("cr") : nullptr;
            const Value* push = caps != nullptr ? caps->find("push") : nullptr;
            // A "cr" that gives no integer also drops the entry, because an empty optional differs
            // from 0. With cr 0 and push 1 an entry stays; with cr 1 and push 1 it goes.
            if (cr == nullptr || cr->asInteger() != 0 || push == nullptr || push->asInteger().value_or(0) == 0)
                continue;
            auto d = std::make_shared<Kelvo_ICADevice>();
            if (const Value* m = e.find("modelName"); m != nullptr && m->asString() != nullptr) {
                // The Bonjour name comes from the model name and is the key for matching saved
                // choices below.
                d->modelName = d->bonjourName = *m->asString();
            }
            if (const Value* i = e.find("interface"); i != nullptr) d->interface = i->asInteger().value_or(-1);
            if (const Value* u = caps->find("UUIDString"); u != nullptr && u->asString() != nullptr)
                d->uuid = *u->asString();
            devices.push_back(d);
        }
    }
    // The copied vector shares its records with devices, so choices filled in below show in select
    // too.
    select->nwDevices = devices;
    // The user's saved choices carry over by Bonjour name (the last saved one wins).
    if (const auto saved = Kelvo_ICANWSelect::initWithContentsOfURL(Kelvo_ICAUtility::nwSelectorPlistURL())) {
        select->nwAllPush = saved->nwAllPush;
        for (const auto& d : devices) {
            for (const auto& s : saved->nwDevices.value_or(std::vector<std::shared_ptr<Kelvo_ICADevice>>{})) {
                // Unnamed saved entries are skipped first, since two empty names would compare
                // equal.
                if (!s->bonjourName || s->bonjourName != d->bonjourName) continue;
                d->nwConnect = s->nwConnect;
                d->nwPull = s->nwPull;
                d->nwPush = s->nwPush;
                d->nwPushLatest = s->nwPushLatest;
            }
        }
    }
    return select;
}

bool saveNetworkSelection(Kelvo_ICANWSelect* select, Error* error) {
    if (select == nullptr) return false;
    Kelvo_ICAUtility::updateNWPushLatest(*select);
    Kelvo_ICAUtility::updateNWPush(*select);
    Kelvo_ICAUtility::updateNWPull(*select);
    // The file is written whether or not the agent runs to take the selection.
    // A selection that could not be saved is not sent: the agent would hold
    // choices that the next start reads back differently.
    const auto url = Kelvo_ICAUtility::nwSelectorPlistURL();
    const bool written = !url.empty() && select->writeToURL(url);
    const bool sent = written && Kelvo_ICAAppleEvent::sendAppleEventWithNWSelect(*select);
    // When only the send failed, the file already holds the new choices.
    if (!written || !sent) {
        if (error != nullptr) *error = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_SEND_FAILED);
        return false;
    }
    // An error already set on entry makes the result false even after a successful save and send.
    return error == nullptr || !error->isSet();
}

}  // namespace lorrow
