/*
 * Runs shell commands and captures what they print, stdout and stderr together, with helpers that
 * quote a path for such a command and list a folder's names in a stable order.
 */
#include "imagefixtures/tools.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace imagefixtures {

ToolResult RunTool(const std::string& command) {
    ToolResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit code, so -1 stands for that.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            // A single-quoted string has no escapes, so the quote is closed, an escaped one added
            // and the string reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::vector<std::string> ListFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives its entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace imagefixtures
