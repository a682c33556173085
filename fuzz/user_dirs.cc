// Fuzzes the reader of the user's folder names (user-dirs.dirs): any bytes
// give a folder below home or an absolute one, never a relative path.
#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/paths.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path home = "/home/fuzz";
    for (const char* name : {"PICTURES", "DOCUMENTS", "DESKTOP"}) {
        const std::optional<std::filesystem::path> folder = foundation::Paths::userDirFromText(text, name, home);
        if (!folder) continue;
        check(folder->is_absolute());
        const std::string s = folder->string();
        check(s.find('\0') == std::string::npos);
        check(s.find('\n') == std::string::npos);
    }
    return 0;
}
