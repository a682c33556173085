// Table blocks: descrambling, the table header and keyed row lookup. Used by the
// queries, and exported for the tests, the fuzz targets and tbldump.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quillet/export.h"

namespace quillet {

constexpr int kSlotCount = 300;
constexpr int kMaxKeyColumns = 16;
constexpr int kHeaderSize = 80;
constexpr int kTrailerSize = 4;
constexpr int32_t kWildcard = -32768;
constexpr int kMaxChainDepth = 32;
constexpr int32_t kMainTag = 8;
constexpr int32_t kSecondTag = 12;

enum Mode : int16_t { kModeChain = 0, kModeWhole = 1, kModeFirst = 2, kModeAll = 3 };
enum ElementType : int16_t { kInt8 = 1, kInt16 = 2, kInt32 = 4, kText = 256, kRecord = 264 };

inline int32_t readLe32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t readLe16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

// Descrambles a block of `length` bytes in place; the last 4 bytes are the trailer
// and are rewritten with the check word. False for a length below 4 or not a
// multiple of 4.
QUILLET_EXPORT bool descrambleBlock(uint8_t* block, int64_t length);

// The keys K0-K3 that a scrambled block was made with, found from the column sums
// of its words and its trailer. False for a length the descrambling refuses.
QUILLET_EXPORT bool blockKeys(const uint8_t* block, int64_t length, uint8_t keys[4]);

// The check word over `words` 4-byte words (seed 0).
QUILLET_EXPORT uint32_t checkWord(const uint8_t* data, int64_t words);

// The header of a descrambled block, checked against the block's length.
struct TableHeader {
    int16_t mode = 0;
    int16_t status = 0;
    int16_t keyCount = 0;
    int16_t elementsPerRow = 0;
    int16_t elementType = 0;
    int16_t rowCount = 0;
    int16_t field12 = 0;
    int16_t field14 = 0;
    int32_t map[kMaxKeyColumns] = {};
    int64_t dataLength = 0;  // bytes of element data the table gives (whole table: map[0])
    int64_t copyLength = 0;  // bytes of element data copied per row
    int64_t rowStride = 0;   // bytes one row occupies, keys included
    const uint8_t* rows = nullptr;
};

// Reads and checks the header of a descrambled block: length at least 84, 0-16 key
// columns, map entries within the slots, rows within the block. False otherwise.
QUILLET_EXPORT bool parseHeader(const uint8_t* block, int64_t length, TableHeader* header);

// Calls `onMatch(row data)` for every row that matches the 300 condition slots, in
// order; stops after the first match when `firstOnly`. Returns the match count.
template <class F>
int64_t forEachMatch(const TableHeader& h, const int32_t* slots, bool firstOnly, F&& onMatch) {
    int64_t count = 0;
    const uint8_t* row = h.rows;
    for (int r = 0; r < h.rowCount; ++r, row += h.rowStride) {
        bool match = true;
        for (int j = 0; j < h.keyCount && match; ++j) {
            const int32_t key = readLe32(row + 4 * j);
            match = key == kWildcard || key == slots[h.map[j]];
        }
        if (!match) continue;
        ++count;
        if (!onMatch(row + 4 * h.keyCount)) return -1;
        if (firstOnly) break;
    }
    return count;
}

// A loaded, descrambled table block.
class QUILLET_EXPORT Table {
  public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();
    void reset();

    // Loads table `id` from the tag list of `tag` and descrambles it. 0 or -2007/-2010.
    int load(FILE* file, int32_t tag, int32_t id);
    // Takes a copy of bytes already read (scrambled unless `plain`).
    int adopt(const uint8_t* bytes, int64_t length, bool plain);

    // Loads table `id` and, when slots are given, follows chain tables under them
    // to the leaf table (at most 32 links). 0, or -2007, -2008, -2010.
    int loadLeaf(FILE* file, int32_t tag, int32_t id, const int32_t* slots);

    const TableHeader& header() const { return header_; }
    const uint8_t* bytes() const { return bytes_; }
    int64_t length() const { return length_; }

  private:
    uint8_t* bytes_ = nullptr;
    int64_t length_ = 0;
    TableHeader header_;
};

// Result of reading a leaf table's rows: the element data of each row in order.
// `visit(rowData)` is called for each resulting row; false from it stops with
// failure. Whole tables give their packed rows. Returns the row count or -1.
template <class F>
int64_t readRows(const Table& t, const int32_t* slots, F&& visit) {
    const TableHeader& h = t.header();
    if (h.mode == kModeWhole) {
        const uint8_t* p = h.rows;
        for (int r = 0; r < h.rowCount; ++r, p += h.copyLength) {
            if (!visit(p)) return -1;
        }
        return h.rowCount;
    }
    return forEachMatch(h, slots, h.mode == kModeFirst, visit);
}

// Fills 300 slots: all -1, slot 1 `category`, then the conditions in order. False
// when a condition's slot is outside 0-299.
struct Condition {
    int32_t slot, value, third;
};
QUILLET_EXPORT bool fillSlots(int32_t* slots, int32_t category, const Condition* conditions, int count);

// Sign-extends element `i` of a row of `type`-byte integers.
inline int32_t integerElement(const uint8_t* data, int type, int i) {
    switch (type) {
        case kInt8:
            return static_cast<int8_t>(data[i]);
        case kInt16:
            return readLe16(data + 2 * i);
        default:
            return readLe32(data + 4 * i);
    }
}

inline bool isInteger(int type) { return type == kInt8 || type == kInt16 || type == kInt32; }

// True when the rows of a table with this header convert into results of the kind
// asked for: three integers per row for values, one text or record for strings.
QUILLET_EXPORT bool convertible(const TableHeader& h, bool strings);

// Converts one row's element data into result `index` of `results` (tagResultS
// for strings, else tagCSCommonV). The text always ends with a 0 byte.
QUILLET_EXPORT void convertRow(const TableHeader& h, const uint8_t* data, bool strings, void* results, int index);

}  // namespace quillet
