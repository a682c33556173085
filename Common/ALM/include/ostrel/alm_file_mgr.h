// The usage log's file manager: folders for the counter file and the survey
// log, and the counter file's attributes. An empty path stands for nil.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/export.h"

namespace ostrel {

class OSTREL_EXPORT ALMFileMgrBase {
  public:
    // NO for an empty or missing path. Kind 0: YES only for a folder; any other
    // kind: YES for anything that exists. Links are followed.
    bool isEnabledFile(const std::filesystem::path& path, int kind) const;

    // NO for an empty path. A path that does not end in "/" loses its extension.
    // YES when the folder exists; otherwise it is made with its missing parents,
    // each 0700 (only its owner may reach the counts and the plug-in folder) with
    // the modification time now. The kind does not change the mode.
    bool createDirectory(const std::filesystem::path& path, int kind) const;

    // Mode 0600 and modification time now. Owner and group stay as they are.
    // NO for anything but a regular file; a link is not followed.
    bool changeFilePermissions(const std::filesystem::path& path) const;

    // For a path beginning with "/Volumes" (any case): its third component
    // followed by "/"; otherwise nullopt.
    std::optional<std::string> getTempVolumeName(const std::string& path) const;
};

}  // namespace ostrel
