// Block trees and their LZW expansion: what CSGetTable hands out. Exported for the
// tests, the fuzz targets and tbldump; the queries do not use it.
#pragma once

#include <stdint.h>

#include "quillet/export.h"
#include "quillet/quillet.h"

namespace quillet {

constexpr int32_t kTreeMagic = 0x50178516;
constexpr int kTreeHeaderSize = 16;
constexpr uint32_t kTreeScrambled = 1u << 31;
constexpr uint32_t kTreeLzw = 1u << 30;
constexpr uint32_t kTreeDelta = 1u << 29;
// Sub-trees may nest this deep below the tree handed out.
constexpr int kMaxTreeDepth = 16;
// Most bytes the LZW expansions of one tree may produce in all.
constexpr int64_t kLzwOutputCap = int64_t{1} << 30;

// Entry descriptors with a negative value are told apart by their top byte.
constexpr uint32_t kEntryByteString = 0x9A;
constexpr uint32_t kEntrySubTree = 0xDC;
constexpr uint32_t kEntryEmpty = 0xF8;

// Expands an LZW code stream (9 to 12 bit codes, most significant bit first, 256
// clears, 257 ends; the input's end also ends it). Returns a buffer to free with
// KwVSDisposePTR and its length in *outLength, or null for a broken stream or
// when the output would pass `cap` bytes.
QUILLET_EXPORT uint8_t* lzwDecode(const uint8_t* input, int64_t length, int64_t cap, int64_t* outLength);

// Makes the tree stored in `length` bytes plain: payload descrambled, expanded
// and delta-decoded, sub-trees likewise, flags 0. Every size, offset and length is
// checked. Returns a new buffer (free with KwVSDisposePTR) holding exactly the
// plain tree's total size, or null. `lzwCap` bounds all expansions together.
QUILLET_EXPORT uint8_t* plainTree(const uint8_t* tree, int64_t length, int64_t lzwCap);

// Applies the stages of the tree's own level only: its payload descrambled,
// expanded and delta-decoded, flags 0. Sub-trees are checked to lie within the
// tree but stay as stored (tbldump shows each level's flags this way). Returns a
// new buffer (free with KwVSDisposePTR), or null.
QUILLET_EXPORT uint8_t* plainTreeLevel(const uint8_t* tree, int64_t length, int64_t lzwCap);

// CSGetTable with the bound on LZW output as a parameter.
QUILLET_EXPORT void* getTable(const char* name, const char* folder, int tableId, const tagCSCommonV* conditions,
                              int16_t conditionCount, int64_t lzwCap);

}  // namespace quillet
