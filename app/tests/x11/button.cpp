// x11-button: presses a scanner's button for the running orbellina, as the
// agent does when its poller reads a press: the button record of the scanner
// (named as the device list names it, "<model> USB") with the event's bytes,
// byte 19 choosing the push page, handed over by the agent's own launcher.
// 0 when the running program took it, 1 otherwise.
//
//   x11-button SCANNER PAGE-BYTE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/button_event.h"
#include "dispatch/clock.h"
#include "lorrow/button_info.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x11-button SCANNER PAGE-BYTE\n");
        return 2;
    }
    const std::string scanner = argv[1];
    std::vector<std::uint8_t> event(20, 0);
    event[19] = static_cast<std::uint8_t>(std::atoi(argv[2]));
    const std::string model =
        scanner.size() > 4 && scanner.ends_with(" USB") ? scanner.substr(0, scanner.size() - 4) : scanner;
    const auto record = KELVAGENT_ButtonInfo::initWithAppName(
        KELVOAGENT_MPPS_VAL_APP_NAME, KELVOAGENT_MPPS_VAL_CONNECTION_USB, model, std::move(event),
        KELVOAGENT_MPPS_VAL_FILEID, "1.0", scanner, agent::eventTimeString(dispatch::wallNow()));
    const auto outcome = agent::ApplicationLauncher().launch(record);
    if (outcome != appleevents::LaunchOutcome::Delivered) {
        std::fprintf(stderr, "x11-button: the press was not delivered to the running orbellina\n");
        return 1;
    }
    return 0;
}
