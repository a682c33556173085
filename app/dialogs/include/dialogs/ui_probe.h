// The UI probe: with ORBELLINA_UI_PROBE=<file> set, the application appends
// one JSON line to that file for every window shown or closed, and for every
// change a window reports through kProbeStateProperty or a new title
// ("updated"): the event, the dialog id (0 for a window that has none, such
// as a message box), the Qt class and the C++ type, the title, the X window
// id, each control (id, type, enabled, text, rectangle in screen pixels; a
// list's rows with their text and rectangle), the menu bar's menus (title
// and rectangle), the toolbars' buttons ("tools": text, checked, enabled,
// rectangle) and, when the window says so, whether a click's work
// still runs ("busy"); a window without controls (a message box) lists its
// texts and its buttons and labels that have a name of their own ("named":
// name -> text, enabled, rectangle). A menu that opens is a line of its own (class "QMenu") with its items
// (tag, text, enabled, rectangle). With ORBELLINA_UI_PROBE_SHOTS=<folder> it
// also saves each shown window there as "<n>-<dialog id>.png". Scripted runs
// (the X11 tests) read it to find what to click; nothing else reads these
// variables.
#pragma once

#include <string>

class QObject;
class QWidget;

namespace dialogs {

// Dynamic properties a window sets for the probe: a counter bumped when the
// window changed (a line "updated" follows), whether a click's work runs and
// whether the window's scanner list is still being looked for.
inline constexpr char kProbeStateProperty[] = "orbProbeState";
inline constexpr char kProbeBusyProperty[] = "orbProbeBusy";
inline constexpr char kProbeLookingProperty[] = "orbProbeLooking";

// Installs the probe on the application when ORBELLINA_UI_PROBE is set
// (GUI thread, after the QApplication exists); false when it is not set.
bool InstallUiProbe();
// Installs it writing to `file` and, when `shots` is not empty, pictures
// into that folder. Deleting the returned object removes it.
QObject* InstallUiProbe(const std::string& file, const std::string& shots);

// The probe's line for a window (tests).
std::string UiProbeLine(const char* event, QWidget* window);

}  // namespace dialogs
