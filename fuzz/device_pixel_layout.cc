// The alpha and colour rewrites of a page handed over as file data, on
// arbitrary bytes: never a crash, and never a partial file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "lorrow/ica_pixel_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = [] {
        char t[] = "/tmp/fuzz_pixel_layout_XXXXXX";
        const char* d = ::mkdtemp(t);
        imaging::SetByteBudget(std::uint64_t{64} << 20);
        return std::filesystem::path(d != nullptr ? d : "/tmp");
    }();
    const auto file = folder / "page.tiff";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    makeSimpleRGB(file.c_str());
    makeColorSyncURL(file.c_str());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path() != file) __builtin_trap();  // a temporary left behind
    }
    return 0;
}
