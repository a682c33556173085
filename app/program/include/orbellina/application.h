// The program's side of the application's life, around the core's delegate
// (core::AppDelegate, which runs the starts): the one door to quit, SIGINT and
// SIGTERM, the exit code, and the entries from outside (the launch, a reopen,
// an open-application event, the device layer's button callback), each taken
// on the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "core/startup.h"
#include "dispatch/clock.h"
#include "dispatch/target.h"
#include "dispatch/timer.h"
#include "lorrow/button_info.h"

namespace orbellina {

// How long an interrupted program keeps asking to quit before it gives up.
inline constexpr std::chrono::seconds kInterruptLimit{300};
// The exit code of a quit after SIGINT or SIGTERM.
inline constexpr int kInterruptExitCode = 130;

struct ApplicationHooks {
    std::shared_ptr<dispatch::TaskTarget> mainQueue;
    // Ends the event loop with an exit code (once, on the main queue).
    std::function<void(int exitCode)> exitLoop;
    // A line for a person (stderr by default).
    std::function<void(const std::string&)> say;
    // Ends the process at once with an exit code, whatever the event loop
    // is doing (the give-up after an interrupt: a window may hold the loop);
    // without it the give-up ends the loop.
    std::function<void(int exitCode)> abandon;
};

class Application : public std::enable_shared_from_this<Application> {
  public:
    Application(std::shared_ptr<core::AppDelegate> delegate, ApplicationHooks hooks);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Installs this application as the core's ways to ask for a quit.
    void installQuitHook();

    // main. The launch: the first start, or an immediate quit when the
    // launching event is a button record of the cancel page. checkAgent: the
    // running agent is checked to be ours (never in unattended runs).
    void launch(std::vector<std::string> arguments, std::optional<appleevents::AppleEvent> event,
                bool checkAgent = true);
    // main. 'rapp', 'oapp' and the button callback.
    void reopen(const appleevents::AppleEvent& event);
    void openEvent(const appleevents::AppleEvent& event);
    void buttonInfo(const KELVAGENT_ButtonInfo& record);

    // Any thread: asks to quit on the main queue (refused while a scan or a
    // start runs, a window refuses or images are being saved).
    void requestQuit();
    // Any thread: the same, for a program left without windows; nothing
    // happens when a window is open by the time the request is taken.
    void requestQuitWithoutWindows();
    // main: the same, answering whether the program is ending now.
    bool shouldTerminate();
    // Any thread: SIGINT or SIGTERM. Cancels a running scan and asks to quit
    // again every second of the clock; after kInterruptLimit the program ends
    // with exit code 1 and a message, its cross-process locks released.
    void interrupted();
    // Any thread: the desktop session ends (the toolkit was asked to quit).
    // The same as an interrupt, but a quit then ends with its own exit code.
    void sessionEnded();

    // Computes the exit code of a normal quit (unattended runs report there).
    void setQuitExitCode(std::function<int()> code);
    bool terminating() const { return terminated_.load(); }
    bool gaveUp() const { return gaveUp_.load(); }
    int exitCode() const { return exitCode_.load(); }
    bool interruptedBySignal() const { return signalled_.load(); }
    const std::shared_ptr<core::AppDelegate>& delegate() const { return delegate_; }

  private:
    void post(std::function<void(Application&)> fn);
    void terminateNow(int code);
    int quitExitCode();
    void stop(bool bySignal);
    void interruptTick();
    void say(const std::string& line) const;

    std::shared_ptr<core::AppDelegate> delegate_;
    ApplicationHooks hooks_;
    std::function<int()> quitCode_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> gaveUp_{false};
    std::atomic<bool> interrupted_{false};  // by a signal or the session's end
    std::atomic<bool> signalled_{false};
    std::atomic<int> exitCode_{0};
    // main only
    dispatch::Timer interruptTimer_;
    dispatch::SteadyTime interruptDeadline_{};
};

}  // namespace orbellina
