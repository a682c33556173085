/*
 * Converts a button-event record between its fields, the nested Apple-event list and a dictionary,
 * and wraps the list form in the event that launches the application. Position alone identifies an
 * item in the list, so the encoder and the decoder must keep the same order, which is also the
 * parameter order of initWithAppName. Decoding is all or nothing: it ends either in
 * initWithAppName with eight values or in a blank record.
 */
#include "lorrow/button_info.h"

namespace ae = appleevents;

KELVAGENT_ButtonInfo KELVAGENT_ButtonInfo::initWithAppName(std::string appName, std::string connection,
                                                           std::string deviceName, std::vector<std::uint8_t> eventData,
                                                           std::string fileID, std::string version,
                                                           std::string bonjourName, std::string eventTime) {
    KELVAGENT_ButtonInfo r;
    r.appName = std::move(appName);
    r.connection = std::move(connection);
    r.deviceName = std::move(deviceName);
    r.eventData = std::move(eventData);
    r.fileID = std::move(fileID);
    r.version = std::move(version);
    r.bonjourName = std::move(bonjourName);
    r.eventTime = std::move(eventTime);
    return r;
}

KELVAGENT_ButtonInfo KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(const ae::Descriptor& list) {
    const ae::Descriptor* inner = list.isList() ? list.descriptorAtIndex(1) : nullptr;
    // An incomplete record is encoded with an empty inner list, so it stops here with 0 items and
    // comes back blank. Items after the eighth are ignored.
    if (inner == nullptr || !inner->isList() || inner->numberOfItems() < 8) return {};
    std::optional<std::string> texts[8];
    for (long i = 1; i <= 8; ++i) {
        // Indexes count from 1, and item 4 holds the event bytes, checked after the loop; texts[3]
        // therefore stays null and must not be dereferenced.
        if (i == 4) continue;
        const ae::Descriptor* d = inner->descriptorAtIndex(i);
        if (d == nullptr || d->descriptorType() != ae::typeUTF8Text) return {};
        texts[i - 1] = d->stringValue();
        // The dereferences in the final call rely on this check.
        if (!texts[i - 1]) return {};
    }
    const ae::Descriptor* data = inner->descriptorAtIndex(4);
    if (data == nullptr || data->descriptorType() != typeKelvAgentEventData) return {};
    return initWithAppName(*texts[0], *texts[1], *texts[2], data->data(), *texts[4], *texts[5], *texts[6], *texts[7]);
}

bool KELVAGENT_ButtonInfo::isComplete() const {
    // Tests presence, not content: an empty string or empty event data still counts as set.
    return appName && connection && deviceName && eventData && fileID && version && bonjourName && eventTime;
}

ae::Descriptor KELVAGENT_ButtonInfo::appleEventDescriptorRepresentation() const {
    ae::Descriptor outer = ae::Descriptor::list();
    ae::Descriptor inner = ae::Descriptor::list();
    if (isComplete()) {
        inner.insertDescriptor(ae::Descriptor::utf8(*appName));
        inner.insertDescriptor(ae::Descriptor::utf8(*connection));
        inner.insertDescriptor(ae::Descriptor::utf8(*deviceName));
        inner.insertDescriptor(ae::Descriptor::bytes(typeKelvAgentEventData, *eventData));
        inner.insertDescriptor(ae::Descriptor::utf8(*fileID));
        inner.insertDescriptor(ae::Descriptor::utf8(*version));
        inner.insertDescriptor(ae::Descriptor::utf8(*bonjourName));
        inner.insertDescriptor(ae::Descriptor::utf8(*eventTime));
    }
    // Inserted even when empty, so the outer list has one item in either case.
    outer.insertDescriptor(std::move(inner));
    return outer;
}

foundation::Value KELVAGENT_ButtonInfo::dictionaryRepresentation() const {
    foundation::Value d{foundation::Value::Dictionary{}};
    auto put = [&d](const char* key, const std::optional<std::string>& v) {
        // Unlike the list form, a partial record keeps its set items here, because keys rather
        // than positions identify them.
        if (v) d.set(key, *v);
    };
    put(KELVOAGENT_MPPS_KEY_APP_NAME, appName);
    put(KELVOAGENT_MPPS_KEY_CONNECTION, connection);
    put(KELVOAGENT_MPPS_KEY_DEVICE_NAME, deviceName);
    if (eventData) d.set(KELVOAGENT_MPPS_KEY_EVENTDATA, foundation::Value::Data(*eventData));
    put(KELVOAGENT_MPPS_KEY_FILEID, fileID);
    put(KELVOAGENT_MPPS_KEY_VERSION, version);
    put(KELVOAGENT_MPPS_KEY_BONJOUR_NAME, bonjourName);
    put(KELVOAGENT_MPPS_KEY_EVENTTIME, eventTime);
    return d;
}

ae::AppleEvent buttonLaunchEvent(const KELVAGENT_ButtonInfo& info) {
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    e.target = ae::Descriptor::bundleID(kButtonEventTargetBundleId);
    e.returnID = ae::kAutoGenerateReturnID;
    e.transactionID = ae::kAnyTransactionID;
    // Completeness is not checked: an incomplete record still yields an event, carrying an empty
    // inner list.
    e.setParamDescriptor(info.appleEventDescriptorRepresentation(), ae::keyAEPropData);
    return e;
}
