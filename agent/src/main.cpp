// brisklet: the button-event agent, a windowless login item. It watches the
// scanners chosen for push scanning and starts the application (or hands the
// event to the running one) when a scanner's scan button is pressed.
//
// It ends on the quit event, SIGTERM or SIGINT. A second start while one runs
// exits 0 at once.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent/agent_app.h"
#include "agent/log.h"
#include "bonjour/bonjour.h"
#include "dispatch/runloop.h"
#include "foundation/process.h"
#include "foundation/program_info.h"
#include "lorrow/maker_usb_ids.h"

#ifndef ORB_VERSION
#define ORB_VERSION "0"
#endif

namespace {

constexpr const char* kUsage =
    "usage: brisklet\n"
    "       brisklet --help | --version\n"
    "\n"
    "Orbellina's button agent, a windowless login item: it watches the scanners chosen for push\n"
    "scanning and, when a scanner's scan button is pressed, starts orbellina with the button event\n"
    "or hands the event to the running one. It is switched on and off with push scanning in\n"
    "Orbellina's preferences, or with `devicectl agent on|off`. It ends on SIGTERM, SIGINT or the\n"
    "quit event; a second start while one runs ends at once with 0.\n"
    "  -h, --help   prints this help and ends\n"
    "  --version    prints the version and ends\n";

}  // namespace

int main(int argc, char** argv) {
    // Nothing starts for these: no socket, no poller.
    if (const std::optional<int> code = foundation::answerInfoRequest(argc, argv, "brisklet", kUsage)) return *code;
    // Before any thread starts, so that every thread inherits the mask and the
    // signal thread alone takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    foundation::setBundleIdentifier(agent::kAgentBundleId);
    agent::AgentOptions options;
    options.version = ORB_VERSION;
    options.bonjourBackend = bonjour::backendFromEnvironment();
    options.usbContext = usb::contextFromEnvironment();
    const MakerUSBIDs ids = MakerUSBIDs::load(MakerUSBIDs::defaultFile());
    if (!ids.loaded) agent::log("the maker's USB ids cannot be read; USB scanners are not watched");
    options.usbVendorID = static_cast<std::uint16_t>(ids.vendorID);
    options.launcher = std::make_shared<agent::ApplicationLauncher>();

    agent::KELVAGENT_AppDelegate app(std::move(options));
    foundation::Error error;
    if (!app.applicationWillFinishLaunching(&error)) {
        if (error.domain == appleevents::kTransportErrorDomain && error.code == appleevents::kErrAlreadyRunning) {
            agent::log("another agent runs; exiting");
            return 0;
        }
        agent::log("cannot listen for events: {}", error.message);
        return 1;
    }
    app.setQuitHandler([] { dispatch::stopMain(); });
    std::thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            agent::log("signal {}: quitting", sig);
            dispatch::stopMain();
        }
    }).detach();
    app.applicationDidFinishLaunching();
    dispatch::runMain();
    app.applicationWillTerminate();
    // Threads left past the deadline must not hold the exit up, nor run while
    // static objects are destroyed.
    std::fflush(nullptr);
    std::_Exit(0);
}
