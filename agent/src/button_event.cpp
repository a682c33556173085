/*
 * Supplies what a button event needs to reach the application: the computer and user names, the
 * device name, the time text, the program's path and the launch itself. Most lookups have a
 * fallback or an empty result in place of an error: the computer name falls back to the host name,
 * the program path to the install prefix. launch picks the program afresh for each event, so a
 * changed setting works without a restart. The container paths at the end are the defaults the
 * application delegate uses.
 */
#include "agent/button_event.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "agent/log.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/plist.h"

namespace agent {

namespace fs = std::filesystem;

Launcher::~Launcher() = default;

// Reads the shell-like KEY=value text of machine-info and unquotes the first line that starts with
// the key, even if its value is empty. For example PRETTY_HOSTNAME="Lab \"2\"" gives Lab "2".
// Without such a line the result is empty.
std::string prettyHostName(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Moved on before the continue below, or a line without the key would be read forever.
        // After a last line without a newline it passes the size and ends the loop.
        at = end + 1;
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        std::string out;
        char quote = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
                // As in a shell, a backslash takes the next character literally, except inside
                // single quotes. A backslash that ends the value has nothing to escape and is
                // kept.
                out += value[++i];
            } else {
                out += c;
            }
        }
        return out;
    }
    return {};
}

std::string systemComputerName() {
    std::string info;
    if (foundation::readFile("/etc/machine-info", info, 64 * 1024)) {
        if (std::string pretty = prettyHostName(info); !pretty.empty()) return pretty;
    }
    char host[256] = {};
    // One byte less than the buffer is offered; the array starts zeroed, so even a cut-off name
    // stays terminated.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

// The strings in pw point into buf, so the name is copied out before buf goes away. An entry too
// large for the buffer counts as no name.
std::optional<std::string> systemUserName() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr || *result->pw_name == '\0') {
        return std::nullopt;
    }
    return std::string(result->pw_name);
}

// Cuts everything up to and including the first occurrence of the prefix, wherever it stands, so
// text in front of it goes too. A model without the prefix comes back whole.
std::string deviceNameFromModel(const std::string& model) {
    const std::string prefix = "Vessa ";
    const std::size_t at = model.find(prefix);
    return at == std::string::npos ? model : model.substr(at + prefix.size());
}

// Local time in 14 digits without a zone: 09:07:02 on 5 March 2024 gives 20240305090702.
std::string eventTimeString(dispatch::WallTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// A missing file, a missing level of the nested settings or an empty path all give nullopt.
// Whether a program exists at the path is not checked here.
std::optional<fs::path> orbelleAppPath() {
    const fs::path file = foundation::Paths::installerVessaFolder() / "Orbellina" / "KelvUtilitySetting.plist";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const auto root = foundation::plist::readFile(file);
    const foundation::Value* info = root ? root->find("AppInfo") : nullptr;
    const foundation::Value* orbelle = info != nullptr ? info->find("Orbelle") : nullptr;
    const foundation::Value* path = orbelle != nullptr ? orbelle->find("AppPath") : nullptr;
    if (path == nullptr || path->asString() == nullptr || path->asString()->empty()) return std::nullopt;
    return fs::path(*path->asString());
}

fs::path applicationProgram() {
    if (auto p = orbelleAppPath()) return *p;
    return foundation::Paths::installPrefix() / "bin" / "orbellina";
}

// pid has a meaning for Spawned and error for Failed, so they are logged in those cases alone. A
// failure is returned as well as logged.
appleevents::LaunchOutcome ApplicationLauncher::launch(const KELVAGENT_ButtonInfo& record) {
    const fs::path program = applicationProgram();
    foundation::Error error;
    pid_t pid = 0;
    const auto outcome =
        appleevents::launchWithEvent(kButtonEventTargetBundleId, program, buttonLaunchEvent(record), &pid, &error);
    switch (outcome) {
        case appleevents::LaunchOutcome::Delivered:
            log("launch delivered to the running application ({})", record.bonjourName.value_or(""));
            break;
        case appleevents::LaunchOutcome::Spawned:
            log("launch spawned {} as pid {} ({})", program.string(), pid, record.bonjourName.value_or(""));
            break;
        case appleevents::LaunchOutcome::Failed:
            log("launch failed: {} ({})", error.message, record.bonjourName.value_or(""));
            break;
    }
    return outcome;
}

fs::path agentContainer() { return foundation::Paths::container(kAgentBundleId); }
fs::path agentSelectionFile() { return agentContainer() / "Brisklet.plist"; }
fs::path eventFileFolder() { return agentContainer() / "PushEventData"; }

}  // namespace agent
