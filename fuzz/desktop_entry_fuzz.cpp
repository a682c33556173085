// The .desktop reader and the Exec expansion on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A parsed entry's Exec is expanded with file names holding a space and a %d, then with no
    // files; the raw text is expanded even when parsing refuses it.
    if (auto entry = workspace::ParseDesktopEntry(text)) {
        (void)workspace::ExpandExec(entry->exec, {"/tmp/a b.jpg", "/tmp/c%d.tif"});
        (void)workspace::ExpandExec(entry->exec, {});
    }
    (void)workspace::ExpandExec(text, {"/x"});
    return 0;
}
