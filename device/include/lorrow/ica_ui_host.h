// The host of the driver's own scanning panel, and the hand-over of the
// network selection to the agent. Both need a window or the agent, which
// arrive with the driver window and the agent hand-over; until then the panel
// is never shown and nothing is sent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appleevents/descriptor.h"
#include "foundation/error.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/ica_device_records.h"

class LORROW_EXPORT Kelvo_ICAUIOnDelegate {
  public:
    virtual ~Kelvo_ICAUIOnDelegate();
    virtual void uion_windowClosed() = 0;
};

class LORROW_EXPORT Kelvo_ICAUIOn {
  public:
    explicit Kelvo_ICAUIOn(std::string savePath);
    void setDelegate(std::weak_ptr<Kelvo_ICAUIOnDelegate> d);
    // Shows the panel for the device; false when nothing was shown.
    bool displayUIofICA(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void closeWindow(const foundation::Error& error);

  private:
    std::string savePath_;
    std::weak_ptr<Kelvo_ICAUIOnDelegate> delegate_;
};

class LORROW_EXPORT Kelvo_ICAAppleEvent {
  public:
    // Sends the selection to the running agent; false when it was not sent.
    static bool sendAppleEventWithNWSelect(const Kelvo_ICANWSelect& select);
    // The selection of an event's 'prdt' list; nullopt when it is missing or not a list.
    static std::optional<Kelvo_ICANWSelect> analyzeAppleEventDescriptor(const appleevents::AppleEvent& event);
    // How many selections were sent (tests).
    static int sentCount();
};
