// Fuzzes whole table files through every query, with result arrays exactly as
// large as the capacities passed, and the binary-table fetch (LZW output capped
// at 16 MiB).
//
// Input: a 32-byte prefix, then the file. Prefix, little-endian: int32 category,
// int32 binary table id, byte value capacity, byte string capacity, byte condition
// count (mod 4), one unused byte, then 3 conditions of int16 slot and int32 value,
// two unused bytes.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quillet/kwvs.h"
#include "quillet/quillet.h"
#include "quillet/tree.h"

namespace {

constexpr size_t kPrefix = 32;
constexpr int64_t kCap = int64_t{16} << 20;
constexpr char kName[] = "fuzz.TBL";
char g_folder[PATH_MAX];

int32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return bytes == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

void checkCount(int rc, int capacity) {
    if (rc > capacity) __builtin_trap();
}

void checkTexts(const tagResultS* r, int count) {
    for (int i = 0; i < count; ++i) {
        if (r[i].text[255] != '\0') __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    snprintf(g_folder, sizeof g_folder, "%s/quillet-fuzz-XXXXXX", base && *base == '/' ? base : "/tmp");
    if (mkdtemp(g_folder) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix) return 0;
    const int32_t category = le(data, 4);
    const int32_t tableId = le(data + 4, 4);
    const int valueCapacity = data[8];
    const int stringCapacity = data[9];
    const int16_t conditionCount = data[10] % 4;
    tagCSCommonV conditions[3];
    for (int i = 0; i < 3; ++i) conditions[i] = {le(data + 12 + 6 * i, 2), le(data + 14 + 6 * i, 4), 0};

    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", g_folder, kName);
    FILE* f = fopen(path, "wb");
    if (f == nullptr) abort();
    fwrite(data + kPrefix, 1, size - kPrefix, f);
    fclose(f);

    // Exactly as many results as the capacities say, so any overrun is caught.
    auto* values = static_cast<tagCSCommonV*>(malloc(sizeof(tagCSCommonV) * (valueCapacity ? valueCapacity : 1)));
    auto* strings = static_cast<tagResultS*>(malloc(sizeof(tagResultS) * (stringCapacity ? stringCapacity : 1)));

    CSGetTableFormatType(kName, g_folder);

    int16_t nStrings = -1, nValues = -1;
    int rc = CSGetMainInfo(kName, g_folder, stringCapacity ? strings : nullptr, valueCapacity ? values : nullptr,
                           &nStrings, &nValues, stringCapacity, valueCapacity);
    if (rc != 0 && (nStrings != 0 || nValues != 0)) __builtin_trap();
    checkCount(nStrings, stringCapacity);
    checkCount(nValues, valueCapacity);
    checkTexts(strings, nStrings);

    rc = CSGetCategoryInfoV(kName, g_folder, category, conditions, values, conditionCount, valueCapacity);
    checkCount(rc, valueCapacity);
    rc = CSGetCategoryInfoS(kName, g_folder, category, conditions, strings, conditionCount, stringCapacity);
    checkCount(rc, stringCapacity);
    checkTexts(strings, rc);

    void* tree = quillet::getTable(kName, g_folder, tableId, conditions, conditionCount, kCap);
    CSFreeTable(tree);

    free(values);
    free(strings);
    return 0;
}
