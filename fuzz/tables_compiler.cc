// Fuzzes the table compiler on any source text. What it accepts must compile the
// same way twice and be read by the reader without a failure of its own making.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "quillet/quillet.h"
#include "tblc/compiler.h"

namespace {
char g_folder[PATH_MAX];
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    snprintf(g_folder, sizeof g_folder, "%s/tblc-fuzz-XXXXXX", base && *base == '/' ? base : "/tmp");
    if (mkdtemp(g_folder) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<tblc::Source> sources = {{"fuzz.toml", std::string(reinterpret_cast<const char*>(data), size)}};
    const tblc::Result r = tblc::compile(sources);
    if (!r.ok()) {
        if (!r.bytes.empty()) __builtin_trap();
        return 0;
    }
    if (tblc::compile(sources).bytes != r.bytes) __builtin_trap();

    const std::string path = std::string(g_folder) + "/fuzz.TBL";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(r.bytes.data(), 1, r.bytes.size(), f);
    fclose(f);
    // The format table is always there and consistent.
    const int format = CSGetTableFormatType("fuzz.TBL", g_folder);
    if (format == CS_ERR_OPEN || format == CS_ERR_CONSISTENCY) __builtin_trap();
    static tagResultS strings[32767];
    static tagCSCommonV values[32767];
    int16_t ns = 0, nv = 0;
    const int rc = CSGetMainInfo("fuzz.TBL", g_folder, strings, values, &ns, &nv, 32767, 32767);
    if (rc != 0 && rc != CS_ERR_MAIN) __builtin_trap();
    return 0;
}
