// Writing a checked model as a table file through the shared writer. Every list
// is ordered by id, and block keys derive from table ids, so equal sources give
// equal bytes.
#include <algorithm>
#include <set>

#include "model.h"
#include "quillet/writer.h"

namespace tblc {
namespace {

namespace w = quillet::writer;

constexpr int32_t kWildcardKey = kWildcard;

w::Keys keysFor(int32_t id, bool clear) { return clear ? w::Keys{0, 0, 0, 0} : w::keysForId(id); }

std::vector<int32_t> keyWords(const TableRow& r) {
    std::vector<int32_t> out;
    for (const Key& k : r.when) out.push_back(k.wildcard ? kWildcardKey : k.value);
    return out;
}

w::TableSpec specOf(const Table& t) {
    w::TableSpec s;
    s.mode = static_cast<int16_t>(t.mode);
    s.elementType = static_cast<int16_t>(t.type);
    // A chain row holds one element, the next id; integer rows hold three; text and record rows
    // count as one.
    s.elementsPerRow = t.mode == Mode::Chain ? 1 : (isInteger(t.type) ? 3 : 1);
    s.map.assign(t.keys.begin(), t.keys.end());
    for (const TableRow& r : t.rows) {
        // A Whole table gives its rows whatever the slots hold, so they go out without key words.
        w::Row row{t.mode == Mode::Whole ? std::vector<int32_t>{} : keyWords(r), {}};
        if (t.mode == Mode::Chain) {
            row.data = w::integerData(4, {r.nextId});
        } else if (isInteger(t.type)) {
            row.data = w::integerData(static_cast<int>(t.type), r.data);
        } else if (t.type == Type::Text) {
            row.data = w::textData(r.text);
        } else {
            row.data = w::recordData(r.key, r.text, r.flag);
        }
        s.rows.push_back(std::move(row));
    }
    return s;
}

// Rows of one table share a width, so the longest list sets it and shorter ones are padded with 0:
// lists of 1 and 3 tables give rows of 3, the first ending in 0, 0. Starting at 1 keeps a column
// even when no category is of this kind.
w::TableSpec indexOf(const Model& m, bool strings) {
    std::vector<const Category*> cats;
    size_t width = 1;
    for (const Category& c : m.categories) {
        if (c.strings != strings) continue;
        cats.push_back(&c);
        width = std::max(width, c.listed.size());
    }
    std::stable_sort(cats.begin(), cats.end(), [](const Category* a, const Category* b) { return a->id < b->id; });
    w::TableSpec s;
    s.mode = static_cast<int16_t>(Mode::All);
    s.elementType = static_cast<int16_t>(Type::Int32);
    s.elementsPerRow = static_cast<int16_t>(width);
    s.map = {1};
    for (const Category* c : cats) {
        std::vector<int32_t> ids = c->listed;
        ids.resize(width, 0);
        s.rows.push_back(w::Row{{c->id}, w::integerData(4, ids)});
    }
    return s;
}

// Table 1005: for each binary the rows (80, tag, 0) and (81, block id, 0), keyed
// on slot 1 and the slots of every binary's extra conditions.
w::TableSpec binaryIndexOf(const Model& m) {
    // Each row needs a key for every slot that any binary uses, with a wildcard where its own
    // binary sets no condition. If one asks for slot 5 = 2 and another for slot 6 = 3, the map is
    // 1, 5, 6 and their keys end in (2, *) and (*, 3). Map and keys both follow the ascending
    // order of this set, which keeps the columns aligned.
    std::set<int> extra;
    for (const Binary& b : m.binaries) {
        for (const auto& [slot, value] : b.when) extra.insert(slot);
    }
    std::vector<const Binary*> bins;
    for (const Binary& b : m.binaries) bins.push_back(&b);
    std::stable_sort(bins.begin(), bins.end(), [](const Binary* a, const Binary* b) { return a->id < b->id; });
    w::TableSpec s;
    s.mode = static_cast<int16_t>(Mode::All);
    s.elementType = static_cast<int16_t>(Type::Int32);
    s.elementsPerRow = 3;
    s.map = {1};
    s.map.insert(s.map.end(), extra.begin(), extra.end());
    for (const Binary* b : bins) {
        std::vector<int32_t> keys = {b->id};
        for (int slot : extra) {
            auto it = b->when.find(slot);
            keys.push_back(it == b->when.end() ? kWildcardKey : it->second);
        }
        s.rows.push_back(w::Row{keys, w::integerData(4, {80, b->under, 0})});
        s.rows.push_back(w::Row{keys, w::integerData(4, {81, b->treeId, 0})});
    }
    return s;
}

// Works from the leaves up: a subtree is encoded to bytes with the same keys before it becomes an
// entry of its parent. Each node passes its own flags, so a subtree may be packed differently from
// its parent.
w::Bytes encodeNode(const TreeNode& node, const w::Keys& keys) {
    std::vector<w::TreeEntry> entries;
    for (const TreeItem& item : node.entries) {
        w::TreeEntry e;
        switch (item.kind) {
            case TreeItem::Array:
                e.kind = w::TreeEntry::Array;
                e.width = item.width;
                for (int64_t v : item.values) {
                    for (int b = 0; b < item.width; ++b) {
                        // Low byte first: 258 at width 2 gives 2, 1, and -1 gives 255, 255. The
                        // cast to unsigned keeps the shift independent of the sign, and bits above
                        // the width are dropped.
                        e.data.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b)));
                    }
                }
                break;
            case TreeItem::Bytes:
                e.kind = w::TreeEntry::ByteString;
                e.data = item.bytes;
                break;
            case TreeItem::SubTree:
                e.kind = w::TreeEntry::SubTree;
                e.data = encodeNode(*item.sub, keys);
                break;
            case TreeItem::Empty:
                e.kind = w::TreeEntry::Empty;
                break;
        }
        entries.push_back(std::move(e));
    }
    const uint32_t flags =
        (node.scramble ? w::kTreeScrambled : 0) | (node.lzw ? w::kTreeLzw : 0) | (node.delta ? w::kTreeDelta : 0);
    return w::encodeTree(entries, flags, keys);
}

}  // namespace

// Needs a model that passed checkModel(): m.format is read without a test, and next, listed and
// tree ids are taken as resolved.
std::vector<uint8_t> emitFile(const Model& m, bool clear) {
    struct Block {
        int32_t tag, id;
        w::Bytes bytes;
    };
    std::vector<Block> blocks;
    auto table = [&](int32_t id, const w::TableSpec& spec) {
        w::Bytes b = w::layoutBlock(spec);
        w::scrambleBlock(b, keysFor(id, clear));
        blocks.push_back(Block{8, id, std::move(b)});
    };

    w::TableSpec format;
    format.mode = static_cast<int16_t>(Mode::Whole);
    format.elementType = static_cast<int16_t>(Type::Int32);
    format.elementsPerRow = 2;
    format.rows = {w::Row{{}, w::integerData(4, {0, *m.format})}};
    table(1000, format);
    if (m.main && m.main->strings) {
        // Putting the main strings into a temporary Table lets specOf() lay them out like any
        // other; it has no keys, so its rows carry no conditions.
        Table t;
        t.type = Type::Record;
        for (const MainString& s : *m.main->strings) {
            TableRow r;
            r.key = s.key;
            r.text = s.text;
            r.flag = s.flag;
            t.rows.push_back(std::move(r));
        }
        table(1001, specOf(t));
    }
    if (m.main && m.main->values) {
        Table t;
        for (const std::vector<int32_t>& v : *m.main->values) {
            TableRow r;
            r.data = v;
            t.rows.push_back(std::move(r));
        }
        table(1002, specOf(t));
    }
    // Both index tables are written even when no category of their kind exists, unlike 1001, 1002
    // and 1005, which depend on content.
    table(1003, indexOf(m, false));
    table(1004, indexOf(m, true));
    if (!m.binaries.empty()) table(1005, binaryIndexOf(m));
    for (const Table& t : m.tables) table(t.id, specOf(t));
    // Trees go out under their own tag rather than the tables' 8. Their keys are passed into the
    // encoding, where table blocks are scrambled after layout.
    for (const Tree& t : m.trees) blocks.push_back(Block{t.under, t.id, encodeNode(t.root, keysFor(t.id, clear))});

    // Ids are unique here, since assignIds() rejects duplicates and keeps 1000-1005 free, so this
    // unstable sort still has just one outcome.
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.id < b.id; });
    std::vector<w::FileEntry> entries;
    for (Block& b : blocks) entries.push_back(w::FileEntry{b.tag, b.id, std::move(b.bytes)});
    return w::layoutFile(entries);
}

}  // namespace tblc
