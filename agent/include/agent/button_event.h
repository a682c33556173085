// What a poller needs to turn a button press into a launch of the
// application: the names it registers and reports under, the record's texts,
// the application's program and the launch itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appleevents/launch.h"
#include "dispatch/clock.h"
#include "lorrow/button_info.h"

namespace agent {

inline constexpr const char* kAgentBundleId = "com.vessa.orbellina.Brisklet";

// The computer's name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
std::string systemComputerName();
// The user's login name from the password database; null when it has none.
std::optional<std::string> systemUserName();
// PRETTY_HOSTNAME of a machine-info text (shell-style assignment, quotes and
// backslash escapes removed); empty when missing.
std::string prettyHostName(const std::string& machineInfo);

// The model name after its first "Vessa ", or the whole name.
std::string deviceNameFromModel(const std::string& model);
// "yyyyMMddHHmmss" of a wall time in the local time zone.
std::string eventTimeString(dispatch::WallTime t);

// "AppInfo" -> "Orbelle" -> "AppPath" of the utility-settings list; null when
// the file, the dictionaries or the text are missing.
std::optional<std::filesystem::path> orbelleAppPath();
// The application's program: AppPath when set, else <prefix>/bin/orbellina.
std::filesystem::path applicationProgram();

// How a record reaches the application. The real one delivers to the running
// application or starts it (appleevents::launchWithEvent); tests record.
class Launcher {
  public:
    virtual ~Launcher();
    virtual appleevents::LaunchOutcome launch(const KELVAGENT_ButtonInfo& record) = 0;
};

class ApplicationLauncher final : public Launcher {
  public:
    appleevents::LaunchOutcome launch(const KELVAGENT_ButtonInfo& record) override;
};

// The agent's container: Paths::container(kAgentBundleId), and in it the
// selection copy and the event-file folder.
std::filesystem::path agentContainer();
std::filesystem::path agentSelectionFile();
std::filesystem::path eventFileFolder();

}  // namespace agent
