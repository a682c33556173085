// The application delegate: the life of the program process. It runs a start
// on the high-priority global queue for the first launch, a reopen, an
// open-application event and a button callback; keeps the two start slots
// (123456 and 654321) with their locks; refuses to quit while a scan or a
// start runs; and ends the program through one door, requestQuit().
//
// Entries marked "main" run on the main queue; the rest from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appleevents/descriptor.h"
#include "dispatch/clock.h"
#include "dispatch/target.h"
#include "dispatch/timer.h"
#include "foundation/plist.h"
#include "orbellina/start_steps.h"

namespace orbellina {

inline constexpr int kFirstToken = 123456;
inline constexpr int kLaterToken = 654321;
// How long an interrupted program keeps asking to quit before it gives up.
inline constexpr std::chrono::seconds kInterruptLimit{300};
// The exit code of a quit after SIGINT or SIGTERM.
inline constexpr int kInterruptExitCode = 130;

struct DelegateHooks {
    std::shared_ptr<dispatch::TaskTarget> mainQueue;  // where "main" entries run
    std::shared_ptr<dispatch::TaskTarget> worker;     // where starts run
    // Ends the event loop with an exit code (called once, on the main queue).
    std::function<void(int exitCode)> exitLoop;
    // Prints a line for a person (stderr by default).
    std::function<void(const std::string&)> say;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    AppDelegate(std::shared_ptr<StartSteps> steps, DelegateHooks hooks);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // main. The launch: a launching event whose button page is the cancel
    // page quits before any start; otherwise the page is kept and the first
    // start (123456) begins; the agent check runs on a worker.
    void didFinishLaunching(StartInput launch);

    // main. Starts on the worker unless a start is pending or running; false
    // when refused.
    bool startOrbelle(int token, StartInput input);
    // main. A reopen ('rapp'): a later start unless a scan, a start or a
    // device refresh runs.
    void reopen(const appleevents::AppleEvent& event);
    // main. An open-application event ('oapp') of a running program: to the
    // open next-page question while a scan runs, else a later start.
    void openEvent(const appleevents::AppleEvent& event);
    // main. The device layer's button callback: a later start with the
    // record, or, while a scan or a start runs, one pending record retried
    // every second of the clock (a newer record replaces it).
    void receiveButtonInfo(foundation::Value info);

    // Ends a start's slot: only the start that initialised it (see
    // startOrbelle); a second call does nothing.
    void endOrbelle(int token);

    // Any thread: asks to quit on the main queue. Refused while a scan or a
    // start runs, while a window refuses to close and while images are being
    // saved; with the stitch window open it waits for the scan, then quits.
    void requestQuit();
    // main: the same, answering whether the program is ending now.
    bool shouldTerminate();
    // Any thread: SIGINT or SIGTERM. Cancels a running scan and asks to quit
    // again every second of the clock; after kInterruptLimit the program ends
    // with exit code 1 and a message.
    void interrupted();

    bool startPending() const { return startPending_.load(); }
    bool interruptedBySignal() const { return interrupted_.load(); }
    bool terminating() const { return terminated_.load(); }
    // The program gave up waiting for a quit after an interrupt.
    bool gaveUp() const { return gaveUp_.load(); }
    // The exit code the loop ended with (when terminating()).
    int exitCode() const { return exitCode_.load(); }
    // Overrides the exit code of a normal quit (unattended runs).
    void setQuitExitCode(std::function<int()> code);

  private:
    struct Slot {
        bool reserved = false;     // a start of this slot is under way
        bool initialised = false;  // the model and driver are bound for it
        std::unique_ptr<LockHold> locks;
    };
    void startMain(int token, StartInput input);
    void afterStart();
    void interruptTick();
    void terminateNow(int code);
    int quitExitCode();
    void retryButton();
    void post(std::function<void(AppDelegate&)> fn);
    void say(const std::string& line) const;

    std::shared_ptr<StartSteps> steps_;
    DelegateHooks hooks_;
    std::recursive_mutex slotMutex_;  // endOrbelle is synchronised on the delegate
    Slot slots_[2];
    std::atomic<bool> startPending_{false};
    std::atomic<bool> terminateCancel_{false};
    std::atomic<bool> reopened_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> gaveUp_{false};
    std::atomic<int> exitCode_{0};
    std::function<int()> quitCode_;
    // main only
    std::optional<foundation::Value> pendingButton_;
    dispatch::Timer buttonTimer_;
    dispatch::Timer interruptTimer_;
    dispatch::SteadyTime interruptDeadline_{};
    bool stitchWaiting_ = false;
};

}  // namespace orbellina
