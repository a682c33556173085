// The preferences window behind the application core's window port: the
// factory the program installs, and the push-scan notice to every open
// preferences window.
#pragma once

namespace settingsui {

// Installs the core's factory of preferences windows (these Qt windows).
void InstallPreferencesWindows();
// A scan starts: every open preferences window ends its editing and saves
// its settings. The windows are reached through their entries in the core's
// window registry (any thread; each runs on the GUI thread).
void PushScanEventToPreferences();

}  // namespace settingsui
