// Running the independent command-line readers (tiffinfo, tiffdump, djpeg,
// exiftool, pngcheck) that check the files our code writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace imagefixtures {

struct ToolResult {
    int status = -1;     // the exit status; -1 when the command did not exit normally
    std::string output;  // stdout and stderr together
};

// Runs a shell command and collects what it printed.
ToolResult RunTool(const std::string& command);
// The path in single quotes for a shell command.
std::string Quote(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);

}  // namespace imagefixtures
