/*
 * Carries a Kelvo_ICANWSelect to the agent process inside an open-application Apple event, and
 * unpacks it again from a received event. Both directions use the keyAEPropData parameter, so they
 * must change together. sentCount reports successful sends only.
 */
#include "lorrow/ica_apple_event.h"

#include <atomic>

#include "appleevents/transport.h"
#include "foundation/process.h"

namespace {
std::atomic<int> g_sent{0};
}

bool Kelvo_ICAAppleEvent::sendAppleEventWithNWSelect(const Kelvo_ICANWSelect& select) {
    namespace ae = appleevents;
    const std::string agent = foundation::kAgentBundleId;
    // Without a running agent nothing is sent.
    if (!ae::isRunning(agent)) return false;
    ae::AppleEvent event;
    event.eventClass = ae::kCoreEventClass;
    event.eventID = ae::kAEOpenApplication;
    event.target = ae::Descriptor::bundleID(agent);
    event.returnID = ae::kAutoGenerateReturnID;
    event.transactionID = ae::kAnyTransactionID;
    event.setParamDescriptor(select.appleEventDescriptorRepresentation(), ae::keyAEPropData);
    // Starting at -1 makes a reply that send leaves unset count as a failure.
    int reply = -1;
    if (!ae::send(agent, event, &reply) || reply != 0) return false;
    ++g_sent;
    return true;
}

std::optional<Kelvo_ICANWSelect> Kelvo_ICAAppleEvent::analyzeAppleEventDescriptor(
    const appleevents::AppleEvent& event) {
    const appleevents::Descriptor* prdt = event.paramDescriptorForKeyword(appleevents::keyAEPropData);
    if (prdt == nullptr || !prdt->isList()) return std::nullopt;
    return Kelvo_ICANWSelect::initWithAppleEventDescriptor(*prdt);
}

int Kelvo_ICAAppleEvent::sentCount() { return g_sent.load(); }
