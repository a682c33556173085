// The orbellina program: one instance per user, started like a desktop
// application. app/main calls runApplication with the real bindings;
// testing/apphost calls it with a scripted scan driver.
//
// In order: the launch-event file is taken (read and deleted); the program
// listens on its socket, or, when an instance answers there, hands that
// instance its launching event, its arguments ('oapp') or a reopen ('rapp')
// and exits 0 (an unattended run exits 3 instead); the toolkit starts; the
// first start runs on the high-priority global queue while the main thread
// turns the event loop, until the delegate quits.
//
// Unattended (--unattended [--answers=FILE]): the answers are read first (a
// bad file exits 2 before anything starts), QT_QPA_PLATFORM is offscreen
// unless set, the run never hands over (exit 3 when an instance runs),
// dialogs and message boxes answer from the script, the agent is never
// switched, and the run ends printing where its files went.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orbellina/command_line.h"

namespace orbellina {

class Application;
class UnattendedRun;

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadUse = 2;
inline constexpr int kExitOtherInstance = 3;
inline constexpr int kExitInterrupted = 130;

// What the bindings learn of the run before they make its steps.
struct RunContext {
    CommandLine commandLine;
    // Set for an unattended run (its answers read and installed).
    std::shared_ptr<UnattendedRun> unattended;
};

struct Bindings {
    // Installs what the starts use: the scan driver (core::SetScanDriver),
    // the device browser, the windows' factories. False: nothing can start.
    std::function<bool(const RunContext&)> install;
    // Starts the toolkit on the main thread (ui::qt::startApplication); when
    // empty the main queue runs without one. onQuitAsked: the desktop asked
    // the toolkit to quit (the session ends).
    std::function<std::shared_ptr<void>(int& argc, char** argv, std::function<void(bool active)> onActiveChanged,
                                        std::function<void()> onQuitAsked)>
        startToolkit;
    // Called once the program listens, before the first start (hosts).
    std::function<void(const std::shared_ptr<Application>&)> ready;
};

int runApplication(int argc, char** argv, const Bindings& bindings);

}  // namespace orbellina
