// The one builder of system paths. Folders follow the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/export.h"

namespace foundation {

class FOUNDATION_EXPORT Paths {
  public:
    using path = std::filesystem::path;

    static path home();  // $HOME, else the password database's entry
    // The user's "Library/Preferences": $XDG_CONFIG_HOME, default ~/.config.
    static path userPreferences();
    // The application's preferences folder: userPreferences()/Vessa/Orbellina.
    static path preferencesFolder();
    // The user's "Library/Application Support": $XDG_DATA_HOME, default ~/.local/share.
    static path userApplicationSupport();
    // A container (group or agent) named by its identifier: userApplicationSupport()/<id>.
    static path container(std::string_view identifier);
    // The installer's "/Library/Application Support/Vessa/": the first
    // $XDG_CONFIG_DIRS entry (default /etc/xdg) holding Vessa/, else
    // userPreferences()/Vessa/.
    static path installerVessaFolder();
    // The user's own folders as the desktop names them: XDG_<NAME>_DIR of
    // userPreferences()/user-dirs.dirs (the file xdg-user-dirs keeps, in the
    // user's language), else the absolute $XDG_<NAME>_DIR of the environment,
    // else the English default below home(). Pictures: ~/Pictures.
    static path picturesFolder();
    // Documents: ~/Documents.
    static path documentsFolder();
    // Desktop: ~/Desktop.
    static path desktopFolder();
    // The folder XDG_<name>_DIR ("PICTURES", "DOCUMENTS", …) of the text of a
    // user-dirs.dirs file: the last valid line of that name, either
    // "$HOME/<relative>" or "/<absolute>" in double quotes with backslash
    // escapes; "$HOME" alone is home. nullopt when no valid line names it.
    static std::optional<path> userDirFromText(std::string_view text, std::string_view name, const path& home);
    // "/Users/Shared": $XDG_STATE_HOME/Vessa (default ~/.local/state/Vessa).
    static path sharedUsersFolder();
    // <prefix>/share/orbellina and <prefix>/lib/orbellina, prefix = parent of the
    // folder of the running executable.
    static path installPrefix();
    static path resourcesFolder();
    static path pluginsFolder();
    // The folders of the applications' desktop entries, first choice first:
    // userApplicationSupport()/applications, then "applications" in each
    // absolute $XDG_DATA_DIRS entry (default /usr/local/share:/usr/share).
    static std::vector<path> applicationsFolders();
    // The system's OCR language data: $TESSDATA_PREFIX when absolute, else
    // /usr/share/tesseract-ocr/5/tessdata.
    static path tessdataFolder();
    // Maps a design path below the user's Library ("Preferences/Vessa/Orbellina/x",
    // "Application Support/x") to its folder; other roots stay below home()/Library.
    static path userLibraryPath(std::string_view relative);

    // The runtime folder, for sockets and small markers only (it is often a
    // RAM disk): $XDG_RUNTIME_DIR/orbellina, else ${TMPDIR:-/tmp}/orbellina-<uid>.
    // The private work folder, for page files, scan work folders and conversion
    // files: $XDG_CACHE_HOME/orbellina/work, default ~/.cache/orbellina/work.
    // Both are made 0700 without following links and checked (a link, a
    // non-folder or another owner's folder is refused). They return an empty
    // path and set *error on failure.
    static path runtimeFolder(Error* error = nullptr);
    static path workFolder(Error* error = nullptr);
    // The user's private temporary folder, what the system's temporary
    // directory is to a program of one user: $XDG_CACHE_HOME/orbellina/tmp,
    // default ~/.cache/orbellina/tmp, made and checked as the work folder.
    static path privateTempFolder(Error* error = nullptr);
    // A new folder (mkdtemp) inside the private work folder.
    static path makeWorkFolder(std::string_view prefix, Error* error = nullptr);
};

// A name that can only name one entry of a folder: not empty, not "." or
// "..", no "/" and no control character.
FOUNDATION_EXPORT bool isPlainFileName(std::string_view name);

}  // namespace foundation
