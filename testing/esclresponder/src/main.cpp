// esclresponder: the small eSCL scanner as a program, for manual checks with
// sane-airscan and scanimage. Prints "port <n>" once it listens on 127.0.0.1
// and serves until SIGTERM or SIGINT.
//
//   esclresponder [--port N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "esclresponder/responder.h"

int main(int argc, char** argv) {
    int port = 0;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
        char* end = nullptr;
        const long v = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || v < 0 || v > 65535) argc = 0;
        port = static_cast<int>(v);
    }
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "usage: esclresponder [--port N]\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // before the server thread starts, so it inherits the mask
    std::string why;
    auto responder = escl::Responder::start({}, port, &why);
    if (!responder) {
        std::fprintf(stderr, "esclresponder: %s\n", why.c_str());
        return 1;
    }
    std::printf("port %d\n", responder->port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    responder->stop();
    return 0;
}
