// x11-quit: asks the running orbellina to quit (the quit event), again while
// it refuses (a start still runs), until it has gone: 0 then, 1 after 60 s.
#include <chrono>
#include <cstdio>
#include <thread>

#include "appleevents/codec.h"
#include "appleevents/transport.h"
#include "foundation/process.h"

int main() {
    namespace ae = appleevents;
    ae::AppleEvent quit;
    quit.eventClass = ae::kCoreEventClass;
    quit.eventID = ae::kAEQuitApplication;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (!ae::isRunning(foundation::kAppBundleId)) return 0;
        ae::send(foundation::kAppBundleId, quit);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "x11-quit: orbellina still runs after 60 s\n");
    return 1;
}
