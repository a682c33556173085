// simnetscanner: the simulated network scanner as a program, for end-to-end
// runs. Prints "ports <command> <notify>" (also to --ready-file) once it
// listens, and runs until SIGTERM or SIGINT, or until --watch-pid is gone.
//
//   simnetscanner [--command-port N] [--notify-port N] [--log FILE]
//                 [--button-type N] [--register-status N] [--no-notify]
//                 [--mode-shift ok|ng|malformed|deep|empty] [--ready-file FILE]
//                 [--watch-pid PID] [--press-after-polls N] [--event-hex HEX]
//
// The scan button: the Polling after --press-after-polls N Pollings, and the
// one after each SIGUSR1, answers 0x8000 with the --event-hex bytes (32 zero
// bytes by default).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "simnetscanner/sim_net_scanner.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: simnetscanner [--command-port N] [--notify-port N] [--log FILE] [--button-type N]\n"
                 "       [--register-status N] [--no-notify] [--mode-shift ok|ng|malformed|deep|empty]\n"
                 "       [--ready-file FILE] [--watch-pid PID] [--press-after-polls N] [--event-hex HEX]\n");
    return 2;
}

bool number(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool hexBytes(const char* s, std::vector<std::uint8_t>* out) {
    const std::string text = s;
    if (text.size() % 2 != 0 || text.size() > 256) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string two = text.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (end != two.c_str() + 2) return false;
        out->push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    simnet::Scenario scenario;
    long commandPort = 0, notifyPort = 0, watchPid = 0, v = 0;
    std::string logFile, readyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--no-notify") {
            scenario.listenNotify = false;
            continue;
        }
        if (next == nullptr) return usage();
        ++i;
        if (a == "--command-port" && number(next, 0, 65535, &commandPort)) continue;
        if (a == "--notify-port" && number(next, 0, 65535, &notifyPort)) continue;
        if (a == "--watch-pid" && number(next, 1, 1 << 30, &watchPid)) continue;
        if (a == "--log") {
            logFile = next;
            continue;
        }
        if (a == "--ready-file") {
            readyFile = next;
            continue;
        }
        if (a == "--button-type" && number(next, 0, 255, &v)) {
            scenario.buttonType = static_cast<std::uint8_t>(v);
            continue;
        }
        if (a == "--press-after-polls" && number(next, 1, 1 << 30, &v)) {
            scenario.pressAfterPolls = static_cast<int>(v);
            continue;
        }
        if (a == "--event-hex" && hexBytes(next, &scenario.pressData)) continue;
        if (a == "--register-status" && number(next, 0, 65535, &v)) {
            scenario.registerStatus = static_cast<std::uint16_t>(v);
            continue;
        }
        if (a == "--mode-shift") {
            const std::string m = next;
            if (m == "ok")
                scenario.modeShift = simnet::ModeShiftReply::Ok;
            else if (m == "ng")
                scenario.modeShift = simnet::ModeShiftReply::Ng;
            else if (m == "malformed")
                scenario.modeShift = simnet::ModeShiftReply::Malformed;
            else if (m == "deep")
                scenario.modeShift = simnet::ModeShiftReply::Deep;
            else if (m == "empty")
                scenario.modeShift = simnet::ModeShiftReply::Empty;
            else
                return usage();
            continue;
        }
        return usage();
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // before the server thread starts, so it inherits the mask

    std::string why;
    auto scanner =
        simnet::SimNetScanner::start(scenario, static_cast<int>(commandPort), static_cast<int>(notifyPort), &why);
    if (!scanner) {
        std::fprintf(stderr, "simnetscanner: %s\n", why.c_str());
        return 1;
    }
    if (!logFile.empty()) scanner->setLogFile(logFile);
    std::printf("ports %d %d\n", scanner->commandPort(), scanner->notifyPort());
    std::fflush(stdout);
    if (!readyFile.empty()) {
        const std::string tmp = readyFile + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "ports %d %d\n", scanner->commandPort(), scanner->notifyPort());
            std::fclose(f);
            std::rename(tmp.c_str(), readyFile.c_str());
        }
    }
    for (;;) {
        // Waits in the kernel for a signal; looks at the watched process in between.
        const timespec step{0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (sig == SIGUSR1) {
            scanner->press(scenario.pressData.empty() ? std::vector<std::uint8_t>(32, 0) : scenario.pressData);
        }
        if (watchPid != 0 && ::kill(static_cast<pid_t>(watchPid), 0) != 0 && errno == ESRCH) break;
    }
    scanner->stop();
    return 0;
}
