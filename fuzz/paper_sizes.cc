// Fuzzes the paper-size helpers with arbitrary bytes as the connected-devices
// list. Whatever the list holds, the scan-area globals stay finite and positive,
// and a paper-size list built from them holds at most 100 ids, each one of the
// source's or an added 4274 or 4275, and nothing is written past its end.
//
// Input: the list's bytes, then (read from the end) the index of the entry
// whose model is looked up, the number of source ids and the ids.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/plist.h"
#include "paper_size.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::filesystem::path g_list;

bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The list lives in a private folder of this run, never the user's own.
    char folder[] = "/tmp/fuzz_paper_sizes-XXXXXX";
    if (::mkdtemp(folder) == nullptr) abort();
    ::setenv("HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
    g_list = foundation::Paths::preferencesFolder() / "KelvConnectDevicesV3.plist";
    std::filesystem::create_directories(g_list.parent_path());
    static std::string g_folder = folder;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t pick = in.ConsumeIntegral<uint8_t>();
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, kPaperSizeListLength + 1);
    std::vector<unsigned int> source(kPaperSizeListLength + 1, 0);
    for (unsigned i = 0; i < count; ++i) source[i] = in.ConsumeIntegralInRange<unsigned>(4240, 4280);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    std::ofstream(g_list, std::ios::binary | std::ios::trunc) << bytes;

    // The model of the picked entry when there is one, else a name nobody has.
    std::string model = "no such model";
    if (const auto list = foundation::plist::parse(bytes); list && list->asArray() && !list->asArray()->empty()) {
        const auto& entries = *list->asArray();
        const foundation::Value* name = entries[pick % entries.size()].find("modelName");
        if (name != nullptr && name->asString() != nullptr) model = *name->asString();
    }
    const auto wide = foundation::WString::fromUtf8(model);
    if (wide) (void)getFlatbedSize(&*wide);

    for (double v : {flatbed_width, flatbed_height, flatbed_width_pixel, flatbed_height_pixel,
                     flatbed_native_resolution, adf_width_pixel, adf_height_pixel, adf_native_resolution}) {
        check(finitePositive(v));
    }

    std::vector<unsigned int> result(kPaperSizeListLength + 1, 0);
    result.back() = 0xDEAD;
    check(updatePaperSizeList(source.data(), result.data()) == 0);
    check(result.back() == 0xDEAD);
    const auto sourceEnd = source.begin() + std::min<unsigned>(count, kPaperSizeListLength);
    for (unsigned i = 0; i < kPaperSizeListLength && result[i] != 0; ++i) {
        check(result[i] == 4274 || result[i] == 4275 || std::find(source.begin(), sourceEnd, result[i]) != sourceEnd);
    }
    for (int id = 4240; id <= 4280; ++id) check(isSupportSize(id) == 0 || isSupportSize(id) == 1);
    return 0;
}
