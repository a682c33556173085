// agentstub: a stand-in for the button agent Brisklet, for tests. It listens
// on the agent's socket; an open-application event with a 'prdt' selection is
// decoded as the agent would and written to its container as "Brisklet.plist";
// a quit event ends it, as does SIGTERM.
//
// Environment: ORBELLINA_AGENTSTUB_LOG names a file that gets one line per
// event ("start <pid>", "oapp <devices>", "quit", "exit");
// ORBELLINA_AGENTSTUB_WATCH_PID ends it when that process is gone;
// ORBELLINA_AGENTSTUB_REFUSE_QUIT=1 answers quit with an error and stays.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "appleevents/transport.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "lorrow/nw_records.h"

namespace {

std::mutex g_logMutex;

void logLine(const std::string& line) {
    const char* file = std::getenv("ORBELLINA_AGENTSTUB_LOG");
    if (file == nullptr || *file == '\0') return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (std::FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

int handle(const appleevents::AppleEvent& e) {
    namespace ae = appleevents;
    if (e.eventClass != ae::kCoreEventClass) return -1708;  // not handled
    if (e.eventID == ae::kAEQuitApplication) {
        const char* refuse = std::getenv("ORBELLINA_AGENTSTUB_REFUSE_QUIT");
        if (refuse != nullptr && std::string(refuse) == "1") {
            logLine("quit refused");
            return -128;
        }
        logLine("quit");
        ::kill(::getpid(), SIGTERM);
        return 0;
    }
    if (e.eventID != ae::kAEOpenApplication) return -1708;
    const ae::Descriptor* prdt = e.paramDescriptorForKeyword(ae::keyAEPropData);
    if (prdt == nullptr || !prdt->isList()) {
        logLine("oapp ignored");
        return 0;
    }
    const Kelvo_ICANWSelect select = Kelvo_ICANWSelect::initWithAppleEventDescriptor(*prdt);
    const auto file = foundation::Paths::container(foundation::kAgentBundleId) / "Brisklet.plist";
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const bool written = select.writeToURL(file);
    logLine("oapp " + std::to_string(select.nwDevices ? select.nwDevices->size() : 0) + (written ? "" : " unwritten"));
    return 0;
}

}  // namespace

int main() {
    foundation::setBundleIdentifier(foundation::kAgentBundleId);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // before the receiver's thread starts

    foundation::Error error;
    auto receiver = appleevents::Receiver::listen(
        foundation::kAgentBundleId,
        [](const appleevents::AppleEvent& e, const appleevents::Peer&) { return handle(e); }, &error);
    if (!receiver) {
        std::fprintf(stderr, "agentstub: %s\n", error.message.c_str());
        logLine("failed " + error.message);
        return 1;
    }
    logLine("start " + std::to_string(::getpid()));
    long watch = 0;
    if (const char* w = std::getenv("ORBELLINA_AGENTSTUB_WATCH_PID")) watch = std::strtol(w, nullptr, 10);
    for (;;) {
        // Waits in the kernel for a signal, looking at the watched process in between.
        const timespec step{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (watch > 0 && ::kill(static_cast<pid_t>(watch), 0) != 0 && errno == ESRCH) break;
    }
    receiver->stop();
    logLine("exit");
    return 0;
}
