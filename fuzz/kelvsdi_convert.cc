// KelvSDI on arbitrary input: any answer but a crash; a non-zero answer leaves
// no file behind, and every page it reports exists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "kelvsdi/kelvsdi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = [] {
        char t[] = "/tmp/fuzz_kelvsdi_XXXXXX";
        const char* d = ::mkdtemp(t);
        KelvSDI::setByteBudget(std::uint64_t{16} << 20);
        return std::filesystem::path(d != nullptr ? d : "/tmp");
    }();
    if (size < 2) return 0;
    static const int kBps[] = {1, 8, 16, 24, 48};
    const int mc3 = data[0] & 3;
    const int bps = kBps[(data[0] >> 2) % 5];
    const unsigned dpi = 25u + (data[1] % 8) * 25u;
    const auto source = folder / "page.jpg";
    if (FILE* f = std::fopen(source.c_str(), "wb")) {
        std::fwrite(data + 2, 1, size - 2, f);
        std::fclose(f);
    }
    std::vector<foundation::Value> results;
    // Bit 6 asks for the paper lift; without it, mode 0, no descreen and no
    // unsharp mask the page is streamed rather than held whole.
    const std::uint32_t docType = (data[1] & 0x40) != 0 ? 4096 : 0;
    const int brightness = (data[1] & 0x08) != 0 ? -160 : 0;
    const int answer = KelvSDI::create()->ConvertJpegToTiff(results, source, mc3, bps, dpi, (data[1] & 0x80) != 0,
                                                            docType, 0, 0x4000, data[1] % 6, brightness);
    std::error_code ec;
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) files += e.path() != source ? 1 : 0;
    if (answer != 0 && files != 0) __builtin_trap();
    if (answer == 0 && files != results.size()) __builtin_trap();
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path() != source) std::filesystem::remove(e.path(), ec);
    }
    return 0;
}
