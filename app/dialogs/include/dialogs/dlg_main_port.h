// The generic dialog window behind the application core's DlgMain port and
// behind the control engine's dialog seam: the factory the program installs.
#pragma once

#include <memory>

#include "core/dialogs.h"
#include "dialogs/dialog_services.h"
#include "settingsui/seams.h"

namespace dialogs {

// Installs the core's DlgMain factory and the control engine's DialogPort
// (these Qt windows) with the dialog services: by default the driver bound to
// the core's m_ScanModule. Call on the GUI thread once the toolkit runs.
void InstallDialogWindows(DialogServices services = {});
// A window behind the core's port, and the control engine's dialog seam
// (for a program that installs the engine's services itself).
std::unique_ptr<core::DlgMain> MakeDlgMainPort();
std::shared_ptr<settingsui::DialogPort> MakeControlDialogPort();
// Removes the factory (the core then makes no window).
void UninstallDialogWindows();

}  // namespace dialogs
