// The program's command line and the single-instance rules: our own "--"
// options are taken out before the launch options are read, and a second
// start hands what it was started with to the running instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"

namespace orbellina {

inline constexpr const char* kUnattendedOption = "--unattended";
inline constexpr const char* kAnswersOption = "--answers=";
inline constexpr const char* kWindowsOption = "--windows";
inline constexpr appleevents::FourCharCode kAEReopenApplication = appleevents::fourCC("rapp");

struct CommandLine {
    std::string program;                 // argv[0]
    std::vector<std::string> arguments;  // the launch options, in order
    std::optional<std::string> launchEventFile;
    bool unattended = false;
    std::optional<std::string> answersFile;
    // An unattended run shows the toolkit's windows (offscreen) and answers
    // them from its script.
    bool windows = false;
};

// Splits argv: "--launch-event=FILE", "--unattended", "--answers=FILE" and
// "--windows" are
// ours (a later one of a kind replaces an earlier); everything else is a
// launch option and stays in order.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help: our own options and the launch options, briefly.
// main answers --help, -h and --version (foundation/program_info.h) before
// anything else, so none of them reaches the launch options.
const char* Usage();

// What a second start sends to the running instance: its launching event
// when it has one; else 'aevt'/'oapp' with 'prdt' = a list of its arguments
// as 'utf8' items, when it has arguments; else 'aevt'/'rapp'.
appleevents::AppleEvent forwardedEvent(const std::optional<appleevents::AppleEvent>& launchEvent,
                                       const std::vector<std::string>& arguments);

}  // namespace orbellina
