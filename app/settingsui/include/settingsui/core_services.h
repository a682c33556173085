// The control engine's services bound to the application core, as the program
// installs them: the settings model through the core's bridge, the core's
// texts, lengths, paths, manuals and message boxes, the scan-engine driver
// m_ScanModule, the core's device-list refresh, the folder chooser and the
// custom list controls. The dialog port is the dialog windows' own
// (dialogs::InstallDialogWindows adds it).
#pragma once

namespace settingsui {

// Installs them, keeping an installed dialog port. GUI thread.
void InstallCoreServices();

}  // namespace settingsui
