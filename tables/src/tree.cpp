// Block trees: the LZW decoder, the stages that make a tree plain (descrambling,
// expansion, delta decoding, sub-trees) and the binary-table fetch. Trees come from
// the file, so every size, offset and length is checked before it is used.
#include "quillet/tree.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "query_internal.h"
#include "quillet/block.h"
#include "quillet/kwvs.h"

namespace quillet {
namespace {

// ---- LZW ----

constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstFreeCode = 258;
constexpr int kMinCodeWidth = 9;
constexpr int kMaxCodeWidth = 12;
// 4096 is the number of codes that kMaxCodeWidth, 12 bits, can express.
constexpr uint32_t kDictionarySize = 4096;
// Enough for the longest string: entries 258 to 4095 give at most 3838 suffix bytes, plus one
// literal byte.
constexpr int kStackSize = 4096;

// An entry stands for the string of its `prefix` code followed by its `suffix` byte. Only indexes
// from kFirstFreeCode on are used; `stack` holds one string while it is spelled backwards.
struct LzwState {
    uint16_t prefix[kDictionarySize];
    uint8_t suffix[kDictionarySize];
    uint8_t stack[kStackSize];
};

// The growing output: starts at 1 KiB and doubles, never past the cap.
class Output {
  public:
    explicit Output(int64_t cap) : cap_(cap) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { free(data_); }

    // Room for `n` more bytes, or null when the cap or the memory runs out.
    uint8_t* reserve(int64_t n) {
        // The length grows at once, so the caller must fill all `n` bytes. The pointer holds only
        // until the next call, since realloc may move the buffer.
        const int64_t needed = length_ + n;
        if (needed > cap_) return nullptr;
        if (needed > capacity_) {
            // If 1500 bytes are needed with a capacity of 1024, the buffer grows to 2048. Under a
            // cap of 1800 it grows to 1800, which still suffices because `needed` was checked
            // against the cap first.
            int64_t grown = capacity_ > 0 ? capacity_ : 1024;
            while (grown < needed) grown *= 2;
            if (grown > cap_) grown = cap_;
            auto* p = static_cast<uint8_t*>(realloc(data_, static_cast<size_t>(grown)));
            // realloc leaves the old buffer alone when it fails, so data_ still owns it and the
            // destructor frees it.
            if (p == nullptr) return nullptr;
            data_ = p;
            capacity_ = grown;
        }
        uint8_t* at = data_ + length_;
        length_ = needed;
        return at;
    }

    // Hands the bytes over (never null for an empty output).
    uint8_t* release(int64_t* length) {
        if (data_ == nullptr) data_ = static_cast<uint8_t*>(KwVSNewPTR(1));
        uint8_t* p = data_;
        if (p != nullptr) *length = length_;
        // Ownership has passed to the caller, so the destructor must find nothing to free.
        data_ = nullptr;
        capacity_ = length_ = 0;
        return p;
    }

  private:
    int64_t cap_;
    uint8_t* data_ = nullptr;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
};

// Reads codes of 9 to 12 bits, highest bit first, and builds the dictionary while it writes. False
// means a code that cannot occur at that point, or no room in `out`; bytes already written stay
// there for the caller to drop.
bool decodeStream(const uint8_t* in, int64_t length, LzwState* st, Output& out) {
    uint32_t acc = 0;
    int bits = 0;
    int64_t pos = 0;
    int width = kMinCodeWidth;
    uint32_t next = kFirstFreeCode;
    int64_t prev = -1;  // none after a start or a clear
    for (;;) {
        while (bits < width) {
            // Fewer bits than a whole code may remain here; they are dropped as padding.
            if (pos >= length) return true;  // the input's end also ends the stream
            acc = acc << 8 | in[pos++];
            bits += 8;
        }
        bits -= width;
        // With bytes 0x80 0x40 and a width of 9, acc is 0x8040 and 7 bits are left over, so the
        // code is 0x8040 >> 7 = 256, a clear. The mask on the next line keeps the 7 unread bits
        // for the next code.
        const uint32_t code = acc >> bits & ((1u << width) - 1);
        acc &= (1u << bits) - 1;

        if (code == kClearCode) {
            width = kMinCodeWidth;
            next = kFirstFreeCode;
            prev = -1;
            continue;
        }
        if (code == kEndCode) return true;
        // The first code has no previous string to extend, so it must be a plain byte and adds no
        // dictionary entry.
        if (prev < 0) {
            if (code > 255) return false;
            uint8_t* dst = out.reserve(1);
            if (dst == nullptr) return false;
            *dst = static_cast<uint8_t>(code);
            prev = code;
            continue;
        }
        // Rejects codes not yet defined and keeps the writes to prefix[next] and suffix[next] in
        // range. Once the dictionary is full only a clear or end code is accepted, and those were
        // handled above.
        if (code > next || next >= kDictionarySize) return false;

        // Spell the string backwards; a code equal to the next free one is the
        // previous string plus its own first byte.
        const bool pending = code == next;
        // For example, 65 followed by 258 while `next` is 258: the previous string is "A", so the
        // output is "AA" and entry 258 becomes (65, 'A').
        uint32_t c = pending ? static_cast<uint32_t>(prev) : code;
        int sp = 0;
        // The walk ends because every prefix is smaller than the index of its entry: `prev` is
        // always below `next` when an entry is stored.
        while (c >= kFirstFreeCode) {
            if (sp >= kStackSize) return false;
            st->stack[sp++] = st->suffix[c];
            c = st->prefix[c];
        }
        if (sp >= kStackSize) return false;
        st->stack[sp++] = static_cast<uint8_t>(c);
        const uint8_t first = st->stack[sp - 1];

        uint8_t* dst = out.reserve(sp + (pending ? 1 : 0));
        if (dst == nullptr) return false;
        for (int i = 0; i < sp; ++i) dst[i] = st->stack[sp - 1 - i];
        if (pending) dst[sp] = first;

        st->prefix[next] = static_cast<uint16_t>(prev);
        st->suffix[next] = first;
        ++next;
        // The width grows one code early: it becomes 10 when `next` reaches 511, not 512, then 11
        // at 1023 and 12 at 2047. The encoder must switch at the same points, or every later code
        // is misread.
        if (next >= (1u << width) - 1 && width < kMaxCodeWidth) ++width;
        prev = code;
    }
}

// ---- Trees ----

// An owned buffer of KwVSNewPTR memory.
struct Owned {
    uint8_t* p = nullptr;
    int64_t n = 0;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { KwVSDisposePTR(p); }
    // The old buffer is freed first, so its bytes are lost even when the new allocation fails. The
    // new bytes are zero, which rebuild relies on for its padding.
    bool allocate(int64_t size) {
        KwVSDisposePTR(p);
        p = static_cast<uint8_t*>(KwVSNewPTR(size));
        n = p ? size : 0;
        return p != nullptr;
    }
    // Moves the buffer without copying and leaves `other` empty, so exactly one of the two frees
    // it.
    void take(Owned& other) {
        KwVSDisposePTR(p);
        p = other.p;
        n = other.n;
        other.p = nullptr;
        other.n = 0;
    }
    uint8_t* release() {
        uint8_t* r = p;
        p = nullptr;
        n = 0;
        return r;
    }
};

enum EntryKind : uint8_t { kArrayEntry, kBytesEntry, kSubTreeEntry, kEmptyEntry };

struct Entry {
    int32_t descriptor;
    EntryKind kind;
    int width;       // element size of arrays, 1 for byte strings
    int64_t count;   // elements
    int64_t offset;  // from the start of the tree
    int64_t length;  // data bytes; a sub-tree's total size
    Owned moved;     // a sub-tree that changed size on its way to plain
};

// Rounds up to a multiple of 8: 13 gives 16, while 16 and 0 stay as they are.
int64_t pad8(int64_t n) { return (n + 7) / 8 * 8; }

bool parseDescriptor(int32_t descriptor, Entry* e) {
    e->descriptor = descriptor;
    if (descriptor >= 0) {
        if (descriptor & (1 << 30)) return false;
        e->kind = kArrayEntry;
        // Bits 26 to 29 hold the width less one and the low 26 bits the count. 0x0C000005 gives
        // width 4 and count 5, so 20 bytes. The product is taken in 64 bits because `count` is an
        // int64_t.
        e->width = ((descriptor >> 26) & 0xF) + 1;
        e->count = descriptor & 0x3FFFFFF;
        e->length = e->width * e->count;
        return true;
    }
    const auto d = static_cast<uint32_t>(descriptor);
    switch (d >> 24) {
        case kEntryByteString:
            e->kind = kBytesEntry;
            e->width = 1;
            e->count = e->length = d & 0xFFFFFF;
            return true;
        case kEntrySubTree:
            // The descriptor does not hold the size of a sub-tree; decodeEntries reads it from the
            // sub-tree's own header.
            e->kind = kSubTreeEntry;
            return true;
        case kEntryEmpty:
            e->kind = kEmptyEntry;
            e->length = 0;
            return true;
        default:
            return false;
    }
}

int compareOffsets(const void* a, const void* b) {
    const Entry* x = *static_cast<const Entry* const*>(a);
    const Entry* y = *static_cast<const Entry* const*>(b);
    // Compared, not subtracted: a 64-bit difference might not fit the int result.
    return x->offset < y->offset ? -1 : (x->offset > y->offset ? 1 : 0);
}

// True when no two entries' data share a byte, so decoding one entry never
// changes another and a rebuilt tree is no larger than its parts.
bool disjoint(Entry* entries, int64_t count) {
    if (count < 2) return true;
    // Pointers are sorted instead of the entries, which must keep their order for the later steps.
    // Running out of memory counts as not disjoint, so the tree is refused.
    auto** order = static_cast<Entry**>(KwVSNewPTR(count * static_cast<int64_t>(sizeof(Entry*))));
    if (order == nullptr) return false;
    int64_t used = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (entries[i].kind != kEmptyEntry && entries[i].length > 0) order[used++] = &entries[i];
    }
    qsort(order, static_cast<size_t>(used), sizeof(Entry*), compareOffsets);
    bool ok = true;
    // After sorting, comparing neighbours is enough. Data may touch: 40 to 48 followed by 48 to 56
    // passes.
    for (int64_t i = 1; i < used && ok; ++i) ok = order[i - 1]->offset + order[i - 1]->length <= order[i]->offset;
    KwVSDisposePTR(order);
    return ok;
}

// Replaces each element by the sum of it and all before, wrapping at its width.
void runningSums(uint8_t* data, int width, int64_t count) {
    // Bytes are put together by hand as little-endian, so the host's order does not matter. One
    // 32-bit sum serves widths 1, 2 and 4, as only its low bytes are stored: single bytes 250 and
    // 10 become 250 and 4. A greater width would shift too far, so callers must refuse it first.
    uint32_t sum = 0;
    for (int64_t i = 0; i < count; ++i, data += width) {
        uint32_t v = 0;
        for (int b = 0; b < width; ++b) v |= static_cast<uint32_t>(data[b]) << (8 * b);
        sum += v;
        for (int b = 0; b < width; ++b) data[b] = static_cast<uint8_t>(sum >> (8 * b));
    }
}

void setLe32(uint8_t* p, int64_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Array of `count` zeroed entries (null when count is 0 or memory runs out).
struct Entries {
    Entry* e = nullptr;
    int64_t count = 0;
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() {
        // The entries were built by placement new in raw memory, so their destructors, which free
        // `moved`, must be called by hand.
        for (int64_t i = 0; i < count; ++i) e[i].~Entry();
        KwVSDisposePTR(e);
    }
    bool allocate(int64_t n) {
        if (n == 0) return true;
        e = static_cast<Entry*>(KwVSNewPTR(n * static_cast<int64_t>(sizeof(Entry))));
        if (e == nullptr) return false;
        for (int64_t i = 0; i < n; ++i) new (&e[i]) Entry();
        count = n;
        return true;
    }
};

// Lays the tree out anew: entries in order, data at 8-byte aligned offsets, moved
// sub-trees in place of their old bytes.
bool rebuild(Owned& tree, Entries& entries) {
    const int64_t dataStart = kTreeHeaderSize + 8 * entries.count;
    int64_t total = dataStart;
    for (int64_t i = 0; i < entries.count; ++i) total += pad8(entries.e[i].length);
    // The header and the entry slots store sizes and offsets as signed 32-bit values.
    if (total > INT32_MAX) return false;
    Owned out;
    if (!out.allocate(total)) return false;
    memcpy(out.p, tree.p, kTreeHeaderSize);
    setLe32(out.p + 4, total);
    int64_t at = dataStart;
    for (int64_t i = 0; i < entries.count; ++i) {
        Entry& e = entries.e[i];
        uint8_t* slot = out.p + kTreeHeaderSize + 8 * i;
        setLe32(slot, e.descriptor);
        setLe32(slot + 4, at);
        // An empty entry gets the offset of the next data but takes no room.
        if (e.kind == kEmptyEntry) continue;
        // Unmoved data is still read from the old tree, so `tree` may take over the new buffer
        // only after the loop.
        memcpy(out.p + at, e.moved.p ? e.moved.p : tree.p + e.offset, static_cast<size_t>(e.length));
        e.offset = at;
        at += pad8(e.length);
    }
    tree.take(out);
    return true;
}

// Declared ahead because decodeEntries and makePlain call each other, one level deeper each time.
bool makePlain(const uint8_t* src, int64_t avail, int depth, int64_t* budget, bool subTrees, Owned& tree);

// Checks the entries of a tree whose payload is already expanded, delta-decodes
// them and, when `subTrees`, makes each sub-tree plain.
bool decodeEntries(Owned& tree, uint32_t flags, int depth, int64_t* budget, bool subTrees) {
    const int64_t n = tree.n;
    const int64_t count = readLe32(tree.p + 8);
    // Proves that all entry slots lie inside the tree before one is read; dividing avoids
    // multiplying an unchecked count.
    if (count < 0 || count > (n - kTreeHeaderSize) / 8) return false;
    const int64_t dataStart = kTreeHeaderSize + 8 * count;
    Entries entries;
    if (!entries.allocate(count)) return false;
    bool hasSubTrees = false;
    for (int64_t i = 0; i < count; ++i) {
        Entry& e = entries.e[i];
        const uint8_t* slot = tree.p + kTreeHeaderSize + 8 * i;
        if (!parseDescriptor(readLe32(slot), &e)) return false;
        e.offset = readLe32(slot + 4);
        if (e.kind == kEmptyEntry) continue;
        // Data may not start inside the header or the entry slots. An offset equal to `n` is
        // allowed, but then only a length of 0 passes the check below.
        if (e.offset < dataStart || e.offset > n) return false;
        if (e.kind == kSubTreeEntry) {
            // The sub-tree's header must fit before its size field can be read.
            if (n - e.offset < kTreeHeaderSize) return false;
            e.length = readLe32(tree.p + e.offset + 4);
            if (e.length < kTreeHeaderSize) return false;
            hasSubTrees = true;
        }
        if (e.length > n - e.offset) return false;
    }
    if (!disjoint(entries.e, count)) return false;

    // Sub-trees are left out: their own flags tell whether their entries are delta-coded. Disjoint
    // data ensures that no byte is summed twice.
    if (flags & kTreeDelta) {
        for (int64_t i = 0; i < count; ++i) {
            Entry& e = entries.e[i];
            if (e.kind != kArrayEntry && e.kind != kBytesEntry) continue;
            if (e.width != 1 && e.width != 2 && e.width != 4) return false;
            runningSums(tree.p + e.offset, e.width, e.count);
        }
    }

    if (!hasSubTrees || !subTrees) return true;
    // Bounds the recursion. A tree at the greatest depth is still valid if it has no sub-trees.
    if (depth >= kMaxTreeDepth) return false;
    bool moved = false;
    for (int64_t i = 0; i < count; ++i) {
        Entry& e = entries.e[i];
        if (e.kind != kSubTreeEntry) continue;
        Owned child;
        if (!makePlain(tree.p + e.offset, e.length, depth + 1, budget, true, child)) return false;
        // A child of unchanged size goes back in place and no offset changes. One that changed
        // size, as LZW data may, is kept in `moved` with its new length until rebuild lays out the
        // whole tree.
        if (child.n == e.length) {
            memcpy(tree.p + e.offset, child.p, static_cast<size_t>(child.n));
        } else {
            e.length = child.n;
            e.moved.take(child);
            moved = true;
        }
    }
    return !moved || rebuild(tree, entries);
}

// Copies the tree at `src` (at most `avail` bytes) into `tree` and makes it plain.
bool makePlain(const uint8_t* src, int64_t avail, int depth, int64_t* budget, bool subTrees, Owned& tree) {
    if (avail < kTreeHeaderSize || readLe32(src) != kTreeMagic) return false;
    const int64_t total = readLe32(src + 4);
    uint32_t flags = static_cast<uint32_t>(readLe32(src + 12));
    // Bytes after `total` are ignored, since a block may be longer than its tree.
    if (total < kTreeHeaderSize || total % 8 != 0 || total > avail) return false;
    if (flags & ~(kTreeScrambled | kTreeLzw | kTreeDelta)) return false;
    if (!tree.allocate(total)) return false;
    // All work is done on a copy. For a sub-tree `src` points into the parent's buffer, which must
    // stay intact until the child is finished.
    memcpy(tree.p, src, static_cast<size_t>(total));

    // The stages must run in this order: the descrambled payload is the LZW input, and the entry
    // slots can be read only after expansion.
    if (flags & kTreeScrambled) {
        if (!descrambleBlock(tree.p + kTreeHeaderSize, total - kTreeHeaderSize)) return false;
        flags &= ~kTreeScrambled;
    }
    if (flags & kTreeLzw) {
        int64_t expanded = 0;
        // The budget is shared by the whole tree: what each expansion produces is taken off, so
        // nested sub-trees together cannot pass the cap.
        uint8_t* payload = lzwDecode(tree.p + kTreeHeaderSize, tree.n - kTreeHeaderSize, *budget, &expanded);
        if (payload == nullptr) return false;
        *budget -= expanded;
        Owned grown;
        const bool ok =
            expanded % 8 == 0 && expanded <= INT32_MAX - kTreeHeaderSize && grown.allocate(kTreeHeaderSize + expanded);
        if (ok) {
            memcpy(grown.p, tree.p, kTreeHeaderSize);
            memcpy(grown.p + kTreeHeaderSize, payload, static_cast<size_t>(expanded));
        }
        // The payload has been copied or is refused, so it is freed on both paths.
        KwVSDisposePTR(payload);
        if (!ok) return false;
        tree.take(grown);
        flags &= ~kTreeLzw;
    }
    if (!decodeEntries(tree, flags, depth, budget, subTrees)) return false;
    // The header still holds the stored size and flags. Writing the final size and clearing the
    // flags keeps a later reader from decoding the tree a second time.
    setLe32(tree.p + 4, tree.n);
    setLe32(tree.p + 12, 0);
    return true;
}

}  // namespace

uint8_t* lzwDecode(const uint8_t* input, int64_t length, int64_t cap, int64_t* outLength) {
    int64_t ignored = 0;
    if (outLength == nullptr) outLength = &ignored;
    *outLength = 0;
    if ((input == nullptr && length != 0) || length < 0 || cap < 0) return nullptr;
    auto* st = static_cast<LzwState*>(KwVSNewPTR(sizeof(LzwState)));
    if (st == nullptr) return nullptr;
    Output out(cap);
    // On failure the partial output is freed when `out` goes out of scope, and *outLength stays 0.
    const bool ok = decodeStream(input, length, st, out);
    KwVSDisposePTR(st);
    return ok ? out.release(outLength) : nullptr;
}

namespace {

uint8_t* plain(const uint8_t* tree, int64_t length, int64_t lzwCap, bool subTrees) {
    if (tree == nullptr || length < 0) return nullptr;
    // A negative cap becomes 0, so an LZW payload that yields even one byte fails.
    int64_t budget = lzwCap < 0 ? 0 : lzwCap;
    Owned out;
    if (!makePlain(tree, length, 0, &budget, subTrees, out)) return nullptr;
    return out.release();
}

}  // namespace

uint8_t* plainTree(const uint8_t* tree, int64_t length, int64_t lzwCap) { return plain(tree, length, lzwCap, true); }

uint8_t* plainTreeLevel(const uint8_t* tree, int64_t length, int64_t lzwCap) {
    // Sub-trees are bounds-checked but keep their stored bytes and flags; only the top level is
    // decoded.
    return plain(tree, length, lzwCap, false);
}

void* getTable(const char* name, const char* folder, int tableId, const tagCSCommonV* conditions,
               int16_t conditionCount, int64_t lzwCap) {
    int32_t slots[kSlotCount];
    if (!fillQuerySlots(slots, tableId, conditions, conditionCount)) return nullptr;
    OpenFile f(KwVSOpenFile(folder, name, 0));
    int32_t type = 0;
    if (f.file == nullptr || consistencyCheck(f.file) != 0 || formatType(f.file, &type) != 0 || type < 0) {
        return nullptr;
    }

    // The binary-table index names the tag list and the block: rows (80, tag) and
    // (81, block id), nothing else.
    Table index;
    if (index.loadLeaf(f.file, kMainTag, CS_TABLE_BINARY_INDEX, slots) != 0) return nullptr;
    const TableHeader& h = index.header();
    // The callback reads elements 0 and 1 of each row, so both must exist.
    if (h.status != 0 || !isInteger(h.elementType) || h.elementsPerRow < 2) return nullptr;
    int32_t tag = 0;
    int32_t block = 0;
    bool haveTag = false;
    bool haveBlock = false;
    const int64_t rows = readRows(index, slots, [&](const uint8_t* data) {
        const int32_t what = integerElement(data, h.elementType, 0);
        const int32_t value = integerElement(data, h.elementType, 1);
        // The two rows may come in either order. A repeated or different key stops the reading,
        // and the call returns null.
        if (what == 80 && !haveTag) {
            tag = value;
            haveTag = true;
        } else if (what == 81 && !haveBlock) {
            block = value;
            haveBlock = true;
        } else {
            return false;
        }
        return true;
    });
    if (rows != 2 || !haveTag || !haveBlock || tag == 0) return nullptr;

    int32_t size = 0;
    // For rows (80, 64) and (81, 7), the word at byte 64 of the file leads to the tag list, in
    // which the entry with tag 64 and table id 7 gives the block.
    uint8_t* bytes = KwVSLoadTablePTR(f.file, tag, block, &size);
    if (bytes == nullptr) return nullptr;
    uint8_t* tree = plainTree(bytes, size, lzwCap);
    // plainTree works on its own copy, so the raw block is freed whether or not a tree came out.
    KwVSFreeTablePTR(bytes);
    return tree;
}

}  // namespace quillet

extern "C" {

void* CSGetTable(const char* name, const char* folder, int tableId, const tagCSCommonV* conditions,
                 int16_t conditionCount) {
    return quillet::getTable(name, folder, tableId, conditions, conditionCount, quillet::kLzwOutputCap);
}

// The tree is a single block from KwVSNewPTR with its sub-trees inside, so one call frees
// everything; null is accepted.
void CSFreeTable(void* tree) { KwVSDisposePTR(tree); }

}  // extern "C"
