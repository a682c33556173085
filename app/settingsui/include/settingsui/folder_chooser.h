// The folder chooser of the folder buttons: a folders-only file dialog opened
// window-modally on the control's window, one per request, answering once on
// the GUI thread with (1, path) or (2, "") — also when the window it belongs
// to closes first.
#pragma once

#include <QFileDialog>

#include "settingsui/seams.h"

namespace settingsui {

class Kelvo_SelectFolderObject final : public FolderChooser {
  public:
    void SelectFolder(QWidget* parent, const std::string& startFolder,
                      std::function<void(int code, const std::string& path)> completion) override;
    // The folder the dialog starts in: the given one, else its nearest
    // existing parent, else the home folder.
    static QString startingFolder(const std::string& path);
    // The open dialog of a window (tests), or null.
    static QFileDialog* dialogOf(QWidget* window);
};

}  // namespace settingsui
