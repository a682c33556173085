// kwnpresponder: the tests' small KwNP device as a program (for a network
// namespace of a test's own). It answers on --bind:--port until SIGTERM or
// until the --watch-pid process is gone, and writes its port to the
// --ready-file once it listens. SIGUSR1 makes it stop answering (a device
// switched off while its network stays).
//   kwnpresponder --ip A.B.C.D [--bind ADDR (0.0.0.0)] [--port N (8612)] [--mac xx:xx:xx:xx:xx:xx]
//                 [--device-id TEXT] [--service-attribute N] [--ready-file F] [--watch-pid PID]
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kwnpresponder/responder.h"

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: kwnpresponder --ip A.B.C.D [--bind ADDR] [--port N] [--mac xx:xx:xx:xx:xx:xx]\n"
        "                     [--device-id TEXT] [--service-attribute N] [--ready-file F] [--watch-pid PID]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kwnptest::Config config;
    config.bindAddress = "0.0.0.0";
    config.port = 8612;
    std::string ready;
    long watch = 0;
    bool haveIp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--ip") {
            in_addr addr{};
            if (::inet_pton(AF_INET, v.c_str(), &addr) != 1) return usage();
            config.announcedIPv4 = ntohl(addr.s_addr);
            haveIp = true;
        } else if (a == "--bind") {
            config.bindAddress = v;
        } else if (a == "--port") {
            config.port = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--mac") {
            unsigned b[6];
            if (std::sscanf(v.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
                return usage();
            for (int k = 0; k < 6; ++k) config.mac[k] = static_cast<std::uint8_t>(b[k]);
        } else if (a == "--device-id") {
            config.deviceId = v;
        } else if (a == "--service-attribute") {
            config.serviceAttribute = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--ready-file") {
            ready = v;
        } else if (a == "--watch-pid") {
            watch = std::strtol(v.c_str(), nullptr, 10);
        } else {
            return usage();
        }
    }
    if (!haveIp) return usage();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // before the responder's thread starts
    std::string why;
    auto responder = kwnptest::Responder::start(config, &why);
    if (!responder) {
        std::fprintf(stderr, "kwnpresponder: %s\n", why.c_str());
        return 1;
    }
    if (!ready.empty()) {
        const std::string partial = ready + ".part";
        std::ofstream(partial) << responder->port() << "\n";
        std::rename(partial.c_str(), ready.c_str());
    }
    for (;;) {
        const timespec step{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (sig == SIGUSR1) responder->setSilent(true);
        if (watch > 0 && ::kill(static_cast<pid_t>(watch), 0) != 0 && errno == ESRCH) break;
    }
    return 0;
}
