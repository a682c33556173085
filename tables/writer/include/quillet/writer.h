// Writer of table files: block layout, scrambling, the LZW encoder and block trees.
// It writes whatever it is given (no checks), so tests can also build broken files;
// the table compiler checks its sources before it calls this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::writer {

using Bytes = std::vector<uint8_t>;
using Keys = std::array<uint8_t, 4>;  // K0-K3

void putLe32(Bytes& out, int32_t v);
void putLe16(Bytes& out, int16_t v);
void setLe32(uint8_t* p, int32_t v);

// Keys derived from a table id, so that builds are byte-identical.
Keys keysForId(int32_t id);

// Scrambles a plain block in place (its last 4 bytes become the trailer), so that
// the reader's descrambling with keys `k` restores the other bytes.
void scrambleBlock(Bytes& block, Keys k);

// Element data of one row.
Bytes integerData(int type, const std::vector<int32_t>& values);     // type 1, 2 or 4
Bytes textData(std::string_view text);                               // 256 bytes
Bytes recordData(int32_t key, std::string_view text, int32_t flag);  // 264 bytes

struct Row {
    std::vector<int32_t> keys;
    Bytes data;  // element data, unpadded
};

struct TableSpec {
    int16_t mode = 3;
    int16_t status = 0;
    int16_t elementsPerRow = 3;
    int16_t elementType = 4;
    std::vector<int32_t> map;  // key slots, one per key column
    std::vector<Row> rows;
    // Overrides that make broken blocks: the stored key count, row count, first
    // map word, and extra bytes appended before the trailer.
    std::optional<int> keyCount;
    std::optional<int> rowCount;
    std::optional<int32_t> firstMapWord;
    Bytes extra;
};

// The plain block: 80-byte header, rows (data padded to 4 bytes), 4 trailer bytes.
// A whole table (mode 1) holds its rows' data packed, its length in the first map word.
Bytes layoutBlock(const TableSpec& table);

struct FileEntry {
    int32_t tag = 8;  // 8 main list, 12 second list
    int32_t id = 0;
    Bytes block;  // stored as is (scramble it first)
};

// "KWTB", version 1, the two list offsets at 8 and 12, the lists, then the blocks.
Bytes layoutFile(const std::vector<FileEntry>& entries);

// LZW code stream as the reader (and TIFF) decodes it: starts with 256, ends with 257.
Bytes lzwEncode(const Bytes& input);

// Block trees.
constexpr int32_t kTreeMagic = 0x50178516;
constexpr uint32_t kTreeScrambled = 1u << 31;
constexpr uint32_t kTreeLzw = 1u << 30;
constexpr uint32_t kTreeDelta = 1u << 29;

struct TreeEntry {
    enum Kind { Array, ByteString, SubTree, Empty } kind = Array;
    int width = 1;  // array element size, 1-16
    Bytes data;     // array elements (little-endian) or byte string or the sub-tree's bytes
};

int32_t arrayDescriptor(int width, int64_t count);

// A plain tree: header, entries, the data of each entry at 8-byte aligned offsets.
Bytes layoutTree(const std::vector<TreeEntry>& entries, uint32_t flags = 0);

// Applies the stages to a plain tree: delta coding, LZW compression, scrambling
// (with `keys`), in the reverse order of the reader.
Bytes encodeTree(const std::vector<TreeEntry>& entries, uint32_t flags, Keys keys);

}  // namespace quillet::writer
