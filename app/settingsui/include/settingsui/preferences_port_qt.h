// The preferences window behind the application core's window port: the
// factory the program installs. A starting scan reaches the open windows
// through their entries in the core's window registry.
#pragma once

namespace settingsui {

// Installs the core's factory of preferences windows (these Qt windows).
void InstallPreferencesWindows();

}  // namespace settingsui
