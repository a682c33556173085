// Handing the network selection to the running agent: an open-application
// event whose 'prdt' parameter is the selection, delivered to the agent's
// socket. The agent is never started for it.
#pragma once

#include <optional>

#include "appleevents/descriptor.h"
#include "lorrow/export.h"
#include "lorrow/nw_records.h"

class LORROW_EXPORT Kelvo_ICAAppleEvent {
  public:
    // Sends the selection to the running agent; false when it was not sent.
    static bool sendAppleEventWithNWSelect(const Kelvo_ICANWSelect& select);
    // The selection of an event's 'prdt' list; nullopt when it is missing or not a list.
    static std::optional<Kelvo_ICANWSelect> analyzeAppleEventDescriptor(const appleevents::AppleEvent& event);
    // How many selections were sent (tests).
    static int sentCount();
};
