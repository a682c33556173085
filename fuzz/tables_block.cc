// Fuzzes one table block: descrambling, the header checks, the keyed lookup under
// fuzzed condition slots and the conversion of rows into results.
//
// Input: byte 0 bit 0 set for a block already plain, bit 1 for string results;
// byte 1 the number of conditions (mod 9); then per condition int16 slot and
// int32 value, little-endian; the rest is the block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quillet/block.h"
#include "quillet/quillet.h"

namespace {

constexpr int kResultCapacity = 4;

int32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return bytes == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool plain = data[0] & 1;
    const bool strings = data[0] & 2;
    const int conditionCount = data[1] % 9;
    size_t at = 2;
    quillet::Condition conditions[8];
    for (int i = 0; i < conditionCount; ++i, at += 6) {
        if (at + 6 > size) return 0;
        conditions[i] = {le(data + at, 2), le(data + at + 2, 4), 0};
    }
    const uint8_t* block = data + at;
    const int64_t length = static_cast<int64_t>(size - at);

    // The descrambling alone accepts any length and refuses the bad ones.
    uint8_t* copy = static_cast<uint8_t*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    memcpy(copy, block, static_cast<size_t>(length));
    const bool descrambled = quillet::descrambleBlock(copy, length);
    if (descrambled != (length >= 4 && length % 4 == 0)) __builtin_trap();
    free(copy);

    quillet::Table table;
    if (table.adopt(block, length, plain) != 0) return 0;
    int32_t slots[quillet::kSlotCount];
    if (!quillet::fillSlots(slots, 3022, conditions, conditionCount)) return 0;

    const quillet::TableHeader& h = table.header();
    const uint8_t* end = table.bytes() + table.length() - quillet::kTrailerSize;
    const bool convertible = quillet::convertible(h, strings);
    void* results =
        strings ? malloc(kResultCapacity * sizeof(tagResultS)) : malloc(kResultCapacity * sizeof(tagCSCommonV));
    int count = 0;
    quillet::readRows(table, slots, [&](const uint8_t* row) {
        // Every row handed out lies inside the block.
        if (row < h.rows || row + h.copyLength > end) __builtin_trap();
        if (convertible && count < kResultCapacity) quillet::convertRow(h, row, strings, results, count++);
        return true;
    });
    if (strings) {
        for (int i = 0; i < count; ++i) {
            if (static_cast<tagResultS*>(results)[i].text[255] != '\0') __builtin_trap();
        }
    }
    free(results);
    return 0;
}
