// The UI probe: with ORBELLINA_UI_PROBE=<file> set, the application appends
// one JSON line to that file for every window shown or closed: the dialog id
// (0 for a window that has none, such as a message box), the title, the X
// window id, and each control (id, type, enabled, text, rectangle in screen
// pixels); a window without controls (a message box) lists its texts. With ORBELLINA_UI_PROBE_SHOTS=<folder> it also saves each shown
// window there as "<n>-<dialog id>.png". Scripted runs (the X11 test) read
// it to find what to click; nothing else reads these variables.
#pragma once

#include <string>

class QObject;
class QWidget;

namespace dialogs {

// Installs the probe on the application when ORBELLINA_UI_PROBE is set
// (GUI thread, after the QApplication exists); false when it is not set.
bool InstallUiProbe();
// Installs it writing to `file` and, when `shots` is not empty, pictures
// into that folder. Deleting the returned object removes it.
QObject* InstallUiProbe(const std::string& file, const std::string& shots);

// The probe's line for a window (tests).
std::string UiProbeLine(const char* event, QWidget* window);

}  // namespace dialogs
