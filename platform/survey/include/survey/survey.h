// Loads the survey plug-in module and hands it a usage text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace survey {

enum class Result {
    Delivered,     // the plug-in took the contents
    NotSupported,  // the plug-in answered NO to isSupported: nothing to do
    Missing,       // no module, or a symbol missing
    Unsafe,        // the module or a folder above it could be changed by someone else
    Refused,       // the plug-in answered NO to the contents
};

// Success for the caller: delivered, or not wanted by the plug-in.
inline bool succeeded(Result r) { return r == Result::Delivered || r == Result::NotSupported; }

// True when `module` lies below `trustRoot`, is a regular file (not a link)
// owned by this user or root and not writable by group or others, and every
// folder from trustRoot down to the module's folder is a real folder owned by
// this user or root and not writable by group or others. Links are never
// followed below trustRoot. *why says what failed.
bool isSafeToLoad(const std::filesystem::path& trustRoot, const std::filesystem::path& module,
                  std::string* why = nullptr);

// Checks the module, loads it (RTLD_NOW | RTLD_LOCAL), asks isSupported(0) and,
// when supported, passes the contents with name and option. The module is
// unloaded before returning. Nothing is loaded unless isSafeToLoad holds, and
// what is loaded is the file that was checked: the module is opened once, by a
// walk from trustRoot, and loaded through that descriptor.
Result handOver(const std::filesystem::path& trustRoot, const std::filesystem::path& module, std::string_view contents,
                const std::string& name, int option);

}  // namespace survey
