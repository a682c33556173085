/*
 * Builds table data from the innermost layer outwards: small helpers append little-endian fields,
 * the row builders make element bytes, layoutBlock and layoutTree arrange these into plain blocks
 * and trees, and layoutFile wraps finished blocks in two lists. Scrambling a block comes last,
 * because its trailer sums the scrambled bytes and a later edit would make it stale. Trees pass
 * through delta coding, layout, compression and scrambling in that order. Header fields not yet
 * known are written as zero and patched through setLe32. No state outlives a call, so equal input
 * gives equal bytes.
 */
#include "quillet/writer.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace quillet::writer {

void putLe32(Bytes& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void putLe16(Bytes& out, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
}

void setLe32(uint8_t* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Unsigned arithmetic wraps, so a negative id is as good as any other. K0 is the lowest byte of
// the mixed word and K3 the highest.
Keys keysForId(int32_t id) {
    // splitmix32-style mixing of the id.
    uint32_t x = static_cast<uint32_t>(id) * 0x9E3779B9u + 0x7F4A7C15u;
    x = (x ^ (x >> 16)) * 0x85EBCA6Bu;
    x = (x ^ (x >> 13)) * 0xC2B2AE35u;
    x ^= x >> 16;
    return {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 24)};
}

void scrambleBlock(Bytes& block, Keys k) {
    const size_t length = block.size();
    // Any other length leaves the block untouched, so callers must pad first. A block of just 4
    // bytes has no data to sum, and its trailer becomes the four keys themselves.
    if (length < 4 || length % 4 != 0) return;
    if (length >= 8) {
        block[0] ^= k[3];
        uint32_t word = static_cast<uint32_t>(k[2]) << 24 | static_cast<uint32_t>(k[0]) << 16 |
                        static_cast<uint32_t>(k[1]) << 8 | k[3];
        // The key stream is a 32-bit shift register that moves one bit per byte, fed by the XOR of
        // its bits 30 and 29 before the shift. The bound stops at length - 5, the last byte before
        // the trailer.
        for (size_t i = 1; i + 5 <= length; ++i) {
            word = word << 1 | (((word >> 30) ^ (word >> 29)) & 1u);
            block[i] ^= static_cast<uint8_t>(word);
        }
    }
    uint8_t sum[4] = {0, 0, 0, 0};
    // Sums each of the four byte columns modulo 256, trailer excluded. This has to follow the XOR
    // pass, as the sums cover the scrambled bytes.
    for (size_t p = 0; p + 4 < length; p += 4) {
        for (int c = 0; c < 4; ++c) sum[c] = static_cast<uint8_t>(sum[c] + block[p + c]);
    }
    uint8_t* t = block.data() + length - 4;
    // The sums are stored in the column order 0, 3, 1, 2. They can be taken again from the stored
    // bytes, so XORing them with the trailer gives back the keys.
    t[0] = sum[0] ^ k[0];
    t[1] = sum[3] ^ k[1];
    t[2] = sum[1] ^ k[2];
    t[3] = sum[2] ^ k[3];
}

Bytes integerData(int type, const std::vector<int32_t>& values) {
    Bytes out;
    for (int32_t v : values) {
        const auto u = static_cast<uint32_t>(v);
        // Keeps the low `type` bytes of the two's complement value: -32768 as type 2 becomes 00
        // 80, and higher bits are dropped.
        for (int i = 0; i < type; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    return out;
}

Bytes textData(std::string_view text) {
    Bytes out(256, 0);
    // Longer text is cut at 256 bytes, and text that fills all 256 has no zero after it.
    std::memcpy(out.data(), text.data(), std::min<size_t>(text.size(), 256));
    return out;
}

Bytes recordData(int32_t key, std::string_view text, int32_t flag) {
    Bytes out;
    putLe32(out, key);
    Bytes t = textData(text);
    out.insert(out.end(), t.begin(), t.end());
    putLe32(out, flag);
    return out;
}

Bytes layoutBlock(const TableSpec& table) {
    Bytes out;
    // The overrides change only what the header says; the rows written below stay the same.
    const int keyCount = table.keyCount.value_or(static_cast<int>(table.map.size()));
    const int rowCount = table.rowCount.value_or(static_cast<int>(table.rows.size()));
    const bool whole = table.mode == 1;
    Bytes body;
    for (const Row& row : table.rows) {
        if (!whole) {
            for (int32_t k : row.keys) putLe32(body, k);
        }
        body.insert(body.end(), row.data.begin(), row.data.end());
        if (!whole) {
            while (body.size() % 4 != 0) body.push_back(0);
        }
    }
    // Measured before padding, so a whole table of two 3-byte rows records 6 although 8 bytes
    // follow the header.
    const int64_t dataLength = static_cast<int64_t>(body.size());
    while (body.size() % 4 != 0) body.push_back(0);
    // The extra bytes start on a 4-byte boundary and are padded again, because scrambleBlock skips
    // a block whose length is not a multiple of 4.
    body.insert(body.end(), table.extra.begin(), table.extra.end());
    while (body.size() % 4 != 0) body.push_back(0);

    putLe16(out, table.mode);
    putLe16(out, table.status);
    putLe16(out, static_cast<int16_t>(keyCount));
    putLe16(out, table.elementsPerRow);
    putLe16(out, table.elementType);
    putLe16(out, static_cast<int16_t>(rowCount));
    putLe16(out, 0);
    putLe16(out, 0);
    for (int j = 0; j < 16; ++j) {
        int32_t word = j < static_cast<int>(table.map.size()) ? table.map[j] : 0;
        if (whole && j == 0) word = static_cast<int32_t>(dataLength);
        // Comes last so that the override wins over both the key slot and the packed length. The
        // loop writes 16 words whatever the map's size; slots past the sixteenth are dropped.
        if (j == 0 && table.firstMapWord) word = *table.firstMapWord;
        putLe32(out, word);
    }
    out.insert(out.end(), body.begin(), body.end());
    putLe32(out, 0);  // trailer
    return out;
}

Bytes layoutFile(const std::vector<FileEntry>& entries) {
    Bytes out = {'K', 'W', 'T', 'B'};
    putLe32(out, 1);
    putLe32(out, 0);  // offset of the main list, set below
    putLe32(out, 0);  // offset of the second list
    std::vector<const FileEntry*> lists[2];
    // Any tag but 12 lands in the main list, while the entry still stores its own tag.
    for (const FileEntry& e : entries) lists[e.tag == 12 ? 1 : 0].push_back(&e);
    // Lists first, then the blocks in list order.
    size_t listStart[2];
    size_t at = 16;
    for (int l = 0; l < 2; ++l) {
        listStart[l] = at;
        // A list takes a 4-byte count and 12 bytes per entry. With one entry in each, the lists
        // start at 16 and 32, and `at` ends at 48, where the blocks begin.
        at += 4 + 12 * lists[l].size();
    }
    setLe32(out.data() + 8, static_cast<int32_t>(listStart[0]));
    setLe32(out.data() + 12, static_cast<int32_t>(listStart[1]));
    Bytes blocks;
    for (int l = 0; l < 2; ++l) {
        putLe32(out, static_cast<int32_t>(lists[l].size()));
        for (const FileEntry* e : lists[l]) {
            putLe32(out, e->tag);
            putLe32(out, e->id);
            // Taken before the length word is appended, so the offset points at that word and the
            // block itself starts 4 bytes later.
            putLe32(out, static_cast<int32_t>(at + blocks.size()));
            putLe32(blocks, static_cast<int32_t>(e->block.size()));
            blocks.insert(blocks.end(), e->block.begin(), e->block.end());
        }
    }
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

namespace {

// Packs codes with the highest bit first. Fewer than 8 bits wait in acc_ between calls, so flush
// must follow the last code or its tail is lost.
class BitWriter {
  public:
    explicit BitWriter(Bytes& out) : out_(out) {}
    void put(uint32_t code, int width) {
        acc_ = acc_ << width | code;
        bits_ += width;
        while (bits_ >= 8) {
            bits_ -= 8;
            out_.push_back(static_cast<uint8_t>(acc_ >> bits_));
        }
        acc_ &= (1ull << bits_) - 1;
    }
    void flush() {
        if (bits_ > 0) out_.push_back(static_cast<uint8_t>(acc_ << (8 - bits_)));
        bits_ = 0;
        acc_ = 0;
    }

  private:
    Bytes& out_;
    uint64_t acc_ = 0;
    int bits_ = 0;
};

}  // namespace

Bytes lzwEncode(const Bytes& input) {
    // The code assignment and width changes of TIFF's LZW: the width grows once the
    // next free code passes (1 << width) - 1, and the dictionary is cleared when it
    // reaches 4094.
    constexpr uint32_t kClear = 256, kEnd = 257, kFirst = 258, kFull = 4094;
    Bytes out;
    BitWriter bits(out);
    std::unordered_map<uint32_t, uint32_t> dict;
    int width = 9;
    uint32_t next = kFirst;
    bits.put(kClear, width);
    auto added = [&] {
        // Counts the entry and then settles the width for the next code: when `next` reaches 512,
        // codes become 10 bits wide. The clear code still goes out at the old width, before the
        // reset to 9.
        ++next;
        if (next == kFull) {
            bits.put(kClear, width);
            dict.clear();
            next = kFirst;
            width = 9;
        } else if (next > (1u << width) - 1 && width < 12) {
            ++width;
        }
    };
    int64_t ent = -1;
    for (uint8_t c : input) {
        if (ent < 0) {
            ent = c;
            continue;
        }
        // An entry is keyed by its prefix code and the byte that extends it, so strings are never
        // stored. "ABABABABAB" gives 256, 65, 66, 258, 260, 259, 66, 257.
        const uint32_t key = static_cast<uint32_t>(ent) << 8 | c;
        auto it = dict.find(key);
        if (it != dict.end()) {
            ent = it->second;
            continue;
        }
        bits.put(static_cast<uint32_t>(ent), width);
        dict.emplace(key, next);
        ent = c;
        added();
    }
    if (ent >= 0) {
        bits.put(static_cast<uint32_t>(ent), width);
        // No entry is stored here, but the reader counts one for this code too. Without this step
        // the end code could go out at the wrong width.
        added();
    }
    bits.put(kEnd, width);
    bits.flush();
    return out;
}

int32_t arrayDescriptor(int width, int64_t count) {
    // The width less one sits above a 26-bit count: 3 elements of width 2 give 0x04000003. A
    // larger count loses its high bits.
    return static_cast<int32_t>(static_cast<uint32_t>(width - 1) << 26 | static_cast<uint32_t>(count & 0x3FFFFFF));
}

namespace {

int32_t descriptorOf(const TreeEntry& e) {
    switch (e.kind) {
        case TreeEntry::Array:
            return arrayDescriptor(e.width, static_cast<int64_t>(e.data.size()) / e.width);
        case TreeEntry::ByteString:
            return static_cast<int32_t>(0x9A000000u | (static_cast<uint32_t>(e.data.size()) & 0xFFFFFFu));
        case TreeEntry::SubTree:
            return static_cast<int32_t>(0xDC000000u);
        case TreeEntry::Empty:
            return static_cast<int32_t>(0xF8000000u);
    }
    return 0;
}

size_t pad8(size_t n) { return (n + 7) / 8 * 8; }

// Replaces each element by its difference from the one before (wrapping at its width).
void deltaEncode(Bytes& data, int width) {
    const size_t count = data.size() / width;
    // Runs from the last element back, so the one before is still unchanged when it is subtracted.
    // The 16-bit values 5, 1, 1 become 5, 0xFFFC, 0; the first stays as is.
    for (size_t i = count; i-- > 1;) {
        uint32_t cur = 0, prev = 0;
        for (int b = 0; b < width; ++b) {
            cur |= static_cast<uint32_t>(data[i * width + b]) << (8 * b);
            prev |= static_cast<uint32_t>(data[(i - 1) * width + b]) << (8 * b);
        }
        const uint32_t d = cur - prev;
        for (int b = 0; b < width; ++b) data[i * width + b] = static_cast<uint8_t>(d >> (8 * b));
    }
}

}  // namespace

Bytes layoutTree(const std::vector<TreeEntry>& entries, uint32_t flags) {
    Bytes out;
    putLe32(out, kTreeMagic);
    putLe32(out, 0);
    putLe32(out, static_cast<int32_t>(entries.size()));
    putLe32(out, static_cast<int32_t>(flags));
    // Offsets count from the start of the tree. The header and the 8-byte entries end on a
    // multiple of 8, so padding the data to 8 keeps each offset aligned.
    size_t at = 16 + 8 * entries.size();
    Bytes data;
    for (const TreeEntry& e : entries) {
        putLe32(out, descriptorOf(e));
        putLe32(out, static_cast<int32_t>(at + data.size()));
        if (e.kind == TreeEntry::Empty) continue;
        data.insert(data.end(), e.data.begin(), e.data.end());
        data.resize(pad8(data.size()), 0);
    }
    out.insert(out.end(), data.begin(), data.end());
    setLe32(out.data() + 4, static_cast<int32_t>(out.size()));
    return out;
}

Bytes encodeTree(const std::vector<TreeEntry>& entries, uint32_t flags, Keys keys) {
    // Works on a copy, since delta coding changes the element data in place.
    std::vector<TreeEntry> coded = entries;
    if (flags & kTreeDelta) {
        for (TreeEntry& e : coded) {
            if (e.kind == TreeEntry::Array && (e.width == 1 || e.width == 2 || e.width == 4)) {
                deltaEncode(e.data, e.width);
            } else if (e.kind == TreeEntry::ByteString) {
                deltaEncode(e.data, 1);
            }
        }
    }
    Bytes tree = layoutTree(coded, flags);
    // The 16-byte header stays readable, while the entry table is compressed and scrambled with
    // the data. Its offsets therefore refer to the unpacked tree.
    Bytes payload(tree.begin() + 16, tree.end());
    if (flags & kTreeLzw) payload = lzwEncode(payload);
    // Stops 4 short of a multiple of 8 and then adds the trailer: a 9-byte stream grows to 12,
    // then 16.
    if (flags & kTreeScrambled) {
        // Room for the trailer, keeping the payload a multiple of 8.
        while (payload.size() % 8 != 4) payload.push_back(0);
        payload.resize(payload.size() + 4, 0);
        scrambleBlock(payload, keys);
    } else {
        payload.resize(pad8(payload.size()), 0);
    }
    tree.resize(16);
    tree.insert(tree.end(), payload.begin(), payload.end());
    // Replaces the plain size from layoutTree with the stored size, padding and trailer included.
    setLe32(tree.data() + 4, static_cast<int32_t>(tree.size()));
    return tree;
}

}  // namespace quillet::writer
