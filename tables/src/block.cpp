// Table blocks: the self-keyed descrambling, the checked header and the loading of
// tables with chains followed under the condition slots.
#include "quillet/block.h"

#include <string.h>

#include "quillet/kwvs.h"
#include "quillet/quillet.h"

namespace quillet {

namespace {

// Sums each of the four byte columns of `words` 4-byte words (the third column
// through `third`), in 32-bit arithmetic. Separate sums keep the loop free of a
// carried product, so the compiler can vectorise it.
template <class F>
void columnSums(const uint8_t* p, int64_t words, uint32_t sum[4], F&& third) {
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int64_t i = 0; i < words; ++i, p += 4) {
        s0 += p[0];
        s1 += p[1];
        s2 += third(p[2]);
        s3 += p[3];
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
    sum[3] = s3;
}

struct Mod13 {
    uint8_t v[256];
    constexpr Mod13() : v() {
        for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i % 13);
    }
};
constexpr Mod13 kMod13;

}  // namespace

uint32_t checkWord(const uint8_t* data, int64_t words) {
    // The sum over words of w0*23 + w1*249 + (w2 mod 13)*41 + w3*71 + 9, from seed 0,
    // taken column by column (multiplication distributes modulo 2^32).
    uint32_t sum[4];
    columnSums(data, words, sum, [](uint8_t b) { return kMod13.v[b]; });
    return sum[0] * 23u + sum[1] * 249u + sum[2] * 41u + sum[3] * 71u + static_cast<uint32_t>(words) * 9u;
}

bool blockKeys(const uint8_t* block, int64_t length, uint8_t keys[4]) {
    if (block == nullptr || length < 4 || length % 4 != 0) return false;
    const uint8_t* trailer = block + length - 4;
    uint32_t sum[4];
    columnSums(block, (length - 4) / 4, sum, [](uint8_t b) { return b; });
    keys[0] = static_cast<uint8_t>(sum[0]) ^ trailer[0];
    keys[1] = static_cast<uint8_t>(sum[3]) ^ trailer[1];
    keys[2] = static_cast<uint8_t>(sum[1]) ^ trailer[2];
    keys[3] = static_cast<uint8_t>(sum[2]) ^ trailer[3];
    return true;
}

bool descrambleBlock(uint8_t* block, int64_t length) {
    uint8_t k[4];
    if (!blockKeys(block, length, k)) return false;
    uint8_t* trailer = block + length - 4;
    const uint8_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3];
    if (length >= 8) {
        block[0] ^= k3;
        // Each step shifts the word left by one and feeds in bit 30 xor bit 29;
        // byte i is XORed with the word's low 8 bits after step i. A new bit is
        // the xor of the bits fed in 30 and 31 steps before, so eight steps can be
        // taken at once: the next 8 bits are bits 23-30 xor bits 22-29 of the word.
        uint32_t word =
            static_cast<uint32_t>(k2) << 24 | static_cast<uint32_t>(k0) << 16 | static_cast<uint32_t>(k1) << 8 | k3;
        const int64_t last = length - 5;
        int64_t i = 1;
        for (; i + 7 <= last; i += 8) {
            const uint64_t v = static_cast<uint64_t>(word) << 8 | (((word >> 23) ^ (word >> 22)) & 0xFFu);
            for (int j = 0; j < 8; ++j) block[i + j] ^= static_cast<uint8_t>(v >> (7 - j));
            word = static_cast<uint32_t>(v);
        }
        for (; i <= last; ++i) {
            word = word << 1 | (((word >> 30) ^ (word >> 29)) & 1u);
            block[i] ^= static_cast<uint8_t>(word);
        }
    }
    const uint32_t check = checkWord(block, (length - 4) / 4);
    trailer[0] = static_cast<uint8_t>(k0 - (check >> 16));
    trailer[1] = static_cast<uint8_t>(k1 - check);
    trailer[2] = static_cast<uint8_t>(k3 - (check >> 24));
    trailer[3] = static_cast<uint8_t>(k2 - (check >> 8));
    return true;
}

bool parseHeader(const uint8_t* block, int64_t length, TableHeader* header) {
    if (block == nullptr || header == nullptr || length < kHeaderSize + kTrailerSize) return false;
    TableHeader h;
    h.mode = readLe16(block);
    h.status = readLe16(block + 2);
    h.keyCount = readLe16(block + 4);
    h.elementsPerRow = readLe16(block + 6);
    h.elementType = readLe16(block + 8);
    h.rowCount = readLe16(block + 10);
    h.field12 = readLe16(block + 12);
    h.field14 = readLe16(block + 14);
    for (int j = 0; j < kMaxKeyColumns; ++j) h.map[j] = readLe32(block + 16 + 4 * j);
    if (h.keyCount < 0 || h.keyCount > kMaxKeyColumns || h.rowCount < 0 || h.elementsPerRow < 0) return false;

    const int64_t elements = h.elementsPerRow;
    int64_t padded = 0;
    switch (h.elementType) {
        case kInt8:
        case kInt16:
            h.copyLength = h.elementType * elements;
            padded = (h.copyLength + 3) / 4 * 4;
            break;
        case kInt32:
        case kText:
            h.copyLength = h.elementType * elements;
            padded = h.copyLength;
            break;
        case kRecord:
            h.copyLength = padded = kRecord;
            break;
        default:
            h.copyLength = padded = 0;
            break;
    }
    const int64_t room = length - kHeaderSize - kTrailerSize;
    h.rows = block + kHeaderSize;
    if (h.mode == kModeWhole) {
        // The first map word is the length of the packed data that follows.
        h.dataLength = h.map[0];
        if (h.dataLength < 0 || h.dataLength > room || h.rowCount * h.copyLength > h.dataLength) return false;
        h.rowStride = h.copyLength;
    } else {
        for (int j = 0; j < h.keyCount; ++j) {
            if (h.map[j] < 0 || h.map[j] >= kSlotCount) return false;
        }
        h.rowStride = 4 * h.keyCount + padded;
        if (h.rowCount * h.rowStride > room) return false;
        h.dataLength = h.rowCount * h.copyLength;
    }
    *header = h;
    return true;
}

bool fillSlots(int32_t* slots, int32_t category, const Condition* conditions, int count) {
    for (int i = 0; i < kSlotCount; ++i) slots[i] = -1;
    slots[1] = category;
    for (int i = 0; conditions != nullptr && i < count; ++i) {
        if (conditions[i].slot < 0 || conditions[i].slot >= kSlotCount) return false;
        slots[conditions[i].slot] = conditions[i].value;
    }
    return true;
}

bool convertible(const TableHeader& h, bool strings) {
    if (strings) return h.elementType == kRecord || (h.elementType == kText && h.elementsPerRow == 1);
    return isInteger(h.elementType) && h.elementsPerRow == 3;
}

void convertRow(const TableHeader& h, const uint8_t* data, bool strings, void* results, int index) {
    if (!strings) {
        tagCSCommonV* out = static_cast<tagCSCommonV*>(results) + index;
        out->slot = integerElement(data, h.elementType, 0);
        out->value = integerElement(data, h.elementType, 1);
        out->third = integerElement(data, h.elementType, 2);
        return;
    }
    tagResultS* out = static_cast<tagResultS*>(results) + index;
    if (h.elementType == kRecord) {
        out->key = readLe32(data);
        memcpy(out->text, data + 4, sizeof out->text);
        out->flag = readLe32(data + 260);
    } else {
        out->key = 0;
        memcpy(out->text, data, sizeof out->text);
        out->flag = 1;
    }
    // Stored text need not be terminated.
    out->text[sizeof out->text - 1] = '\0';
}

Table::~Table() { reset(); }

void Table::reset() {
    KwVSDisposePTR(bytes_);
    bytes_ = nullptr;
    length_ = 0;
    header_ = TableHeader();
}

int Table::adopt(const uint8_t* bytes, int64_t length, bool plain) {
    reset();
    if (length <= 0) return CS_ERR_NOT_FOUND;
    bytes_ = static_cast<uint8_t*>(KwVSNewPTR(length));
    if (bytes_ == nullptr) return CS_ERR_NOT_FOUND;
    memcpy(bytes_, bytes, static_cast<size_t>(length));
    length_ = length;
    if (!plain && !descrambleBlock(bytes_, length_)) return CS_ERR_BLOCK_LENGTH;
    if (!parseHeader(bytes_, length_, &header_)) return CS_ERR_NOT_FOUND;
    return 0;
}

int Table::load(FILE* file, int32_t tag, int32_t id) {
    reset();
    int32_t size = 0;
    uint8_t* block = KwVSLoadTablePTR(file, tag, id, &size);
    if (block == nullptr) return CS_ERR_NOT_FOUND;
    bytes_ = block;
    length_ = size;
    if (!descrambleBlock(bytes_, length_)) return CS_ERR_BLOCK_LENGTH;
    if (!parseHeader(bytes_, length_, &header_)) return CS_ERR_NOT_FOUND;
    return 0;
}

int Table::loadLeaf(FILE* file, int32_t tag, int32_t id, const int32_t* slots) {
    int rc = load(file, tag, id);
    for (int depth = 0; rc == 0 && slots != nullptr && header_.mode == kModeChain; ++depth) {
        if (depth >= kMaxChainDepth) return CS_ERR_NOT_FOUND;
        const uint8_t* next = nullptr;
        const int64_t matches = forEachMatch(header_, slots, false, [&](const uint8_t* data) {
            next = data;
            return true;
        });
        if (matches != 1) return CS_ERR_CHAIN;
        if (header_.copyLength < 4) return CS_ERR_NOT_FOUND;
        rc = load(file, tag, readLe32(next));
    }
    return rc;
}

}  // namespace quillet
