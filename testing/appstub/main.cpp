// appstub: a stand-in for the application, for tests of the button agent. It
// listens on the application's socket and logs every button event it gets:
// the one of its --launch-event file ("launch") and those delivered while it
// runs ("delivered"). When another instance already answers, it forwards its
// launch event there and exits 0, as the application does.
//
//   appstub [--launch-event=FILE]
//
// Environment: ORBELLINA_APPSTUB_LOG names the log file, one line per event:
//   <kind>\t<pid>\t<AppName>\t<Connection>\t<DeviceName>\t<EventData
//   hex>\t<FileID>\t<Version>\t<BonjourName>\t<EventTime>
// or "<kind>\t<pid>\tincomplete" for an event without the eight items, and
// "forwarded\t<pid>", "start\t<pid>", "exit\t<pid>". It ends on a quit event,
// SIGTERM or SIGINT, or after ORBELLINA_APPSTUB_EXIT_AFTER seconds of the
// process clock (default 120), so that a test never leaves one behind.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appleevents/launch.h"
#include "appleevents/transport.h"
#include "dispatch/clock.h"
#include "lorrow/button_info.h"

namespace ae = appleevents;

namespace {

std::mutex g_logMutex;
std::mutex g_quitMutex;
std::condition_variable g_quitCv;
bool g_quit = false;
// Events delivered before the launch event is logged wait for it: the press
// that started the program comes first, as in the application.
std::mutex g_launchMutex;
std::condition_variable g_launchCv;
bool g_launchTaken = false;

void launchTaken() {
    std::lock_guard<std::mutex> lock(g_launchMutex);
    g_launchTaken = true;
    g_launchCv.notify_all();
}

void awaitLaunchTaken() {
    std::unique_lock<std::mutex> lock(g_launchMutex);
    g_launchCv.wait(lock, [] { return g_launchTaken; });
}

void logLine(const std::string& line) {
    const char* file = std::getenv("ORBELLINA_APPSTUB_LOG");
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "appstub: %s\n", line.c_str());
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string describe(const char* kind, const ae::AppleEvent& e) {
    const ae::Descriptor* prdt = e.paramDescriptorForKeyword(ae::keyAEPropData);
    const KELVAGENT_ButtonInfo info =
        prdt != nullptr ? KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(*prdt) : KELVAGENT_ButtonInfo{};
    if (!info.isComplete()) return fmt::format("{}\t{}\tincomplete", kind, ::getpid());
    std::string hex;
    for (const auto b : *info.eventData) hex += fmt::format("{:02x}", b);
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", kind, ::getpid(), *info.appName, *info.connection,
                       *info.deviceName, hex, *info.fileID, *info.version, *info.bonjourName, *info.eventTime);
}

void requestQuit() {
    std::lock_guard<std::mutex> lock(g_quitMutex);
    g_quit = true;
    g_quitCv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<ae::AppleEvent> launchEvent;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(ae::kLaunchEventOption, 0) == 0) {
            foundation::Error error;
            launchEvent = ae::takeLaunchEventFile(a.substr(std::string(ae::kLaunchEventOption).size()), &error);
            if (!launchEvent) logLine(fmt::format("refused\t{}\t{}", ::getpid(), error.message));
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so that all inherit it

    foundation::Error error;
    auto receiver = ae::Receiver::listen(
        kButtonEventTargetBundleId,
        [](const ae::AppleEvent& e, const ae::Peer&) {
            if (e.eventClass == ae::kCoreEventClass && e.eventID == ae::kAEQuitApplication) {
                requestQuit();
                return 0;
            }
            if (e.eventClass != ae::kCoreEventClass || e.eventID != ae::kAEOpenApplication) return -1708;
            awaitLaunchTaken();
            logLine(describe("delivered", e));
            return 0;
        },
        &error);
    if (!receiver) {
        if (error.domain == ae::kTransportErrorDomain && error.code == ae::kErrAlreadyRunning && launchEvent) {
            int reply = -1;
            ae::Peer peer;
            if (ae::send(kButtonEventTargetBundleId, *launchEvent, &reply, &peer) && reply == 0) {
                logLine(fmt::format("forwarded\t{}\t{}", ::getpid(), peer.pid));
                return 0;
            }
        }
        logLine(fmt::format("failed\t{}\t{}", ::getpid(), error.message));
        return 1;
    }
    logLine(fmt::format("start\t{}", ::getpid()));
    if (launchEvent) logLine(describe("launch", *launchEvent));
    launchTaken();

    double limit = 120;
    if (const char* s = std::getenv("ORBELLINA_APPSTUB_EXIT_AFTER"); s != nullptr && std::atof(s) > 0)
        limit = std::atof(s);
    const auto deadline =
        dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(limit));
    std::thread signals([&set] {
        int sig = 0;
        sigwait(&set, &sig);
        requestQuit();
    });
    {
        std::unique_lock<std::mutex> lock(g_quitMutex);
        dispatch::waitUntil(g_quitCv, lock, deadline, [] { return g_quit; });
    }
    receiver->stop();
    logLine(fmt::format("exit\t{}", ::getpid()));
    // Ends the signal thread, whatever woke us.
    ::kill(::getpid(), SIGTERM);
    signals.join();
    return 0;
}
