// Fuzzes making a block tree plain (LZW output capped at 16 MiB), whole and one
// level at a time. A plain tree must come back unchanged when made plain again,
// and a tree that can be made plain can be made plain at its top level.
#include <stdint.h>
#include <string.h>

#include "quillet/block.h"
#include "quillet/kwvs.h"
#include "quillet/tree.h"

namespace {
constexpr int64_t kCap = int64_t{16} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* level = quillet::plainTreeLevel(data, static_cast<int64_t>(size), kCap);
    if (level != nullptr && quillet::readLe32(level + 12) != 0) __builtin_trap();
    uint8_t* plain = quillet::plainTree(data, static_cast<int64_t>(size), kCap);
    if (plain != nullptr && level == nullptr) __builtin_trap();
    KwVSDisposePTR(level);
    if (plain == nullptr) return 0;
    const int32_t total = quillet::readLe32(plain + 4);
    if (total < quillet::kTreeHeaderSize || quillet::readLe32(plain + 12) != 0) __builtin_trap();
    uint8_t* again = quillet::plainTree(plain, total, kCap);
    if (again == nullptr || memcmp(again, plain, static_cast<size_t>(total)) != 0) __builtin_trap();
    KwVSDisposePTR(again);
    KwVSDisposePTR(plain);
    return 0;
}
