// What one start of the application does, step by step, as the delegate calls
// it: the program binds these to the core (settings model, scan driver, option
// analysis, locks, push intake); tests bind recording fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "foundation/plist.h"

namespace orbellina {

// How a start was asked for.
struct StartInput {
    // The current event: the launching event, the reopen event or the
    // open-application event that asked for the start.
    std::optional<appleevents::AppleEvent> event;
    // Command-line arguments (without the program and our own "--" options);
    // empty for every start after the first, so that a reopen never replays
    // the first launch's options.
    std::vector<std::string> arguments;
    // The button-event record of the device layer's callback, when it asked.
    std::optional<foundation::Value> buttonInfo;
};

// The cross-process locks one start holds; destroying it releases and deletes
// them.
class LockHold {
  public:
    virtual ~LockHold();
};

class StartSteps {
  public:
    virtual ~StartSteps();

    // Binds the scan driver and the settings model and initialises the model
    // for the token; false (having undone its own work) when that fails.
    virtual bool initialize(int token) = 0;
    // Undoes initialize: releases the driver, terminates the model (which
    // saves its files) and releases the bridge.
    virtual void terminate(int token) = 0;
    // System facts, the option and event analysis, the device refresh and
    // registration; false ends the start (maintenance or registration done,
    // or a step failed).
    virtual bool prepare(int token, const StartInput& input) = 0;
    // The cross-process locks of the chosen function; null when the start is
    // refused (the busy message, if any, was shown).
    virtual std::unique_ptr<LockHold> takeLocks(int token) = 0;
    // Runs the chosen function; answers the driver's result (kFunctionFinished
    // when it has finished).
    virtual int run(int token) = 0;

    // The driver's last error after the function ran (0: none).
    virtual std::uint32_t lastError() = 0;
    virtual bool isScanning() = 0;
    virtual bool isImageSaving() = 0;
    virtual void cancelScan() = 0;
    // A device-list refresh is under way.
    virtual bool refreshRunning() = 0;

    // Push intake. The page of the button record an event carries (0 when
    // its data names none); nullopt when the event has no record with data.
    virtual std::optional<int> pushPage(const appleevents::AppleEvent& event) = 0;
    // Keeps the push page for the scan road.
    virtual void setPushPage(int page) = 0;
    // An event that arrived while a scan runs: true when an open next-page
    // question took it.
    virtual bool executePushEvent(const appleevents::AppleEvent& event) = 0;

    // Checks that the running button agent is our own (bounded; on a worker).
    virtual void checkAgent() = 0;
};

inline constexpr int kFunctionFinished = 2;
inline constexpr int kCancelPage = 3334;

}  // namespace orbellina
