// The agent as a login item: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/<bundle id>.desktop", started and stopped as
// the entry is enabled and disabled. A program runs when its socket answers
// (platform/appleevents).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace loginitem {

std::filesystem::path autostartFile(std::string_view bundleId);

// The program of the agent: the one set here (tests; process-wide, an empty
// path restores the default), else an absolute ORBELLINA_AGENT_PROGRAM, else
// <prefix>/bin/brisklet.
inline constexpr const char* kAgentProgramEnv = "ORBELLINA_AGENT_PROGRAM";
void setAgentProgram(const std::filesystem::path& program);
std::filesystem::path agentProgram();

// Enabling writes the entry (enabled) and starts the program unless it runs.
// Disabling marks the entry disabled and asks the running program to quit (an
// 'aevt'/'quit' event), sending SIGTERM to the process on the socket when it
// does not acknowledge. Neither waits for the program to be up or gone.
bool SMLoginItemSetEnabled(std::string_view bundleId, bool enabled, foundation::Error* error = nullptr);

// Whether the entry exists and is not disabled.
bool isEnabled(std::string_view bundleId);
// Whether a program of this user answers on the identifier's socket.
bool isRunning(std::string_view bundleId);

// The desktop-entry text for a program (exposed for tests); empty when the
// path cannot be written in an Exec line (a control character).
std::string desktopEntry(std::string_view bundleId, const std::filesystem::path& program, bool enabled);

}  // namespace loginitem
