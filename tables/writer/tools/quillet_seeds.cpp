// Writes small seed inputs for the table fuzz targets with the writer:
//   quillet_seeds <corpus folder> [compiled fixture]
// fills <folder>/fuzz_tables_{block,file,tree,lzw}/ (the input layouts are
// described at the top of each fuzz target). With the compiled test fixture it
// also adds the fixture whole, its table blocks, its trees and their code streams.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillet/block.h"
#include "quillet/kwvs.h"
#include "quillet/tree.h"
#include "quillet/writer.h"

namespace fs = std::filesystem;
using namespace quillet::writer;

namespace {

constexpr int32_t W = -32768;  // wildcard key

// Creates the folder on each call, so callers need no set-up, and replaces a file of the same
// name.
void save(const fs::path& dir, const std::string& name, const Bytes& b) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// `type` sets only the bytes per value and must agree with the element type given to spec, which
// nothing compares.
Row row(std::vector<int32_t> keys, std::vector<int32_t> values, int type = 4) {
    return Row{std::move(keys), integerData(type, values)};
}

// `type` and `elements` go into the header as given and are not derived from the rows, so each
// caller has to keep them in step with its row data.
TableSpec spec(int16_t mode, std::vector<int32_t> map, std::vector<Row> rows, int16_t type = 4, int16_t elements = 3) {
    TableSpec t;
    t.mode = mode;
    t.map = std::move(map);
    t.rows = std::move(rows);
    t.elementType = type;
    t.elementsPerRow = elements;
    return t;
}

Bytes scrambled(const TableSpec& t, int32_t id) {
    Bytes b = layoutBlock(t);
    scrambleBlock(b, keysForId(id));
    return b;
}

// Mode 1 packs the two 4-byte rows together, so the first map word becomes 8.
TableSpec formatTable() { return spec(1, {}, {Row{{}, integerData(4, {0})}, Row{{}, integerData(4, {1})}}, 4, 1); }

// Covers all four entry kinds. The falling values 5, 1, 1 make delta coding wrap, and the four
// sevens become 7, 0, 0, 0. The child is compressed but not scrambled, so its keys have no effect.
std::vector<TreeEntry> treeEntries() {
    const Bytes child = encodeTree({{TreeEntry::Array, 2, integerData(2, {1, 2, 3})}}, kTreeLzw, keysForId(1));
    return {
        {TreeEntry::Array, 2, integerData(2, {5, 1, 1})},
        {TreeEntry::ByteString, 1, {'a', 'b', 'c', 'a', 'b', 'c'}},
        {TreeEntry::Empty, 1, {}},
        {TreeEntry::SubTree, 1, child},
        {TreeEntry::Array, 4, integerData(4, {7, 7, 7, 7})},
    };
}

// A small file that answers every query: format, main tables, both indexes,
// value and string tables in every mode, a chain, and the binary index.
Bytes sampleFile() {
    std::vector<FileEntry> e;
    // The id is both the list entry's id and the source of the block's keys.
    auto add = [&](int32_t id, const TableSpec& t) { e.push_back({8, id, scrambled(t, id)}); };
    add(1000, formatTable());
    add(1001, spec(3, {}, {Row{{}, recordData(1, "main", 9000)}}, 264, 1));
    add(1002, spec(3, {}, {row({}, {1, 2, 3})}));
    // Rows here and in 1004 hold the ids of tables added below: 3022 has 2000 and 2001, 3023 has
    // 2002, 3100 has 2100 and 3101 has 2101. The queries in main use these numbers, so change them
    // together.
    add(1003, spec(3, {1}, {row({3022}, {2000, 2001, 0}), row({3023}, {2002, 0, 0})}, 4, 3));
    add(1004, spec(3, {1}, {row({3100}, {2100, 0, 0}), row({3101}, {2101, 0, 0})}, 4, 3));
    add(1005, spec(3, {1}, {row({7}, {80, 12, 0}), row({7}, {81, 3000, 0})}));
    add(2000, spec(3, {5}, {row({3572}, {0, 3424, 0}), row({W}, {0, 3400, 0})}));
    add(2001, spec(2, {5, 6}, {row({1, W}, {9000, 1, 2}, 2), row({W, W}, {9002, 3, 4}, 2)}, 2));
    // Table 2002 holds ids instead of data: 2003 in the row for 3572 and 2000 in the wildcard row.
    add(2002, spec(0, {5}, {row({3572}, {2003}), row({W}, {2000})}, 4, 1));
    add(2003, spec(1, {}, {row({}, {1, 2, 3}, 1), row({}, {4, 5, 6}, 1)}, 1));
    add(2100, spec(3, {5}, {Row{{W}, recordData(4, "@Viewer", 9002)}}, 264, 1));
    add(2101, spec(3, {}, {Row{{}, textData("text row")}}, 256, 1));
    // encodeTree has already scrambled this tree, so it skips `add` and goes straight into the
    // second list, under the id 3000 that table 1005 holds.
    e.push_back({12, 3000, encodeTree(treeEntries(), kTreeScrambled | kTreeLzw | kTreeDelta, keysForId(3000))});
    return layoutFile(e);
}

// Builds a fixed 32-byte prefix: 12 bytes of fields, three conditions of 6 bytes each, and 2 zero
// bytes. The file under test follows directly.
Bytes filePrefix(int32_t category, int32_t tableId, uint8_t valueCap, uint8_t stringCap,
                 std::vector<std::pair<int16_t, int32_t>> conditions) {
    Bytes p;
    putLe32(p, category);
    putLe32(p, tableId);
    p.push_back(valueCap);
    p.push_back(stringCap);
    // Stored before the list is resized to three, so it counts the real conditions and not the
    // zero fillers. A fourth condition would be counted here but cut below.
    p.push_back(static_cast<uint8_t>(conditions.size()));
    p.push_back(0);
    conditions.resize(3, {0, 0});
    for (auto [slot, value] : conditions) {
        putLe16(p, slot);
        putLe32(p, value);
    }
    p.resize(32, 0);
    return p;
}

// Unlike filePrefix, this prefix varies in length: 2 bytes plus 6 per condition, so 8 bytes for
// one and 14 for two. Bit 0 of the first byte marks a plain block, bit 1 a string query.
Bytes blockPrefix(bool plain, bool strings, std::vector<std::pair<int16_t, int32_t>> conditions) {
    Bytes p = {static_cast<uint8_t>((plain ? 1 : 0) | (strings ? 2 : 0)), static_cast<uint8_t>(conditions.size())};
    for (auto [slot, value] : conditions) {
        putLe16(p, slot);
        putLe32(p, value);
    }
    return p;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seeds from a compiled table file: the whole file under a few queries, each
// table block, each tree, and the code stream of each tree compressed but not
// scrambled.
bool fixtureSeeds(const fs::path& root, const std::string& path) {
    // The file is read whole for the query seeds and opened again as a FILE, which the KwVS calls
    // below take.
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FILE* f = std::fopen(path.c_str(), "rb");
    if (file.empty() || f == nullptr) return false;
    const struct {
        const char* name;
        int32_t category, binary;
        std::vector<std::pair<int16_t, int32_t>> conditions;
    } queries[] = {
        {"fixture_chain", 3022, 3, {{5, 3572}}}, {"fixture_chain_two_links", 3022, 8, {{5, 3572}, {6, 1}}},
        {"fixture_list", 3024, 1, {}},           {"fixture_wide", 3026, 2, {{2, 1}, {14, 14}}},
        {"fixture_strings", 3100, 4, {{6, 1}}},
    };
    for (const auto& q : queries) {
        save(root / "fuzz_tables_file", q.name, concat(filePrefix(q.category, q.binary, 16, 4, q.conditions), file));
    }
    // The two tags are those of the main list and the second list.
    for (int32_t tag : {8, 12}) {
        int32_t count = 0;
        KwVSTagEntry* list = KwVSLoadTagListOfTable(f, tag, &count);
        for (int32_t i = 0; list != nullptr && i < count; ++i) {
            int32_t size = 0;
            uint8_t* raw = KwVSLoadTablePTRByIndex(f, list[i].offset, &size);
            if (raw == nullptr) continue;
            // Copied so that the loaded memory can be freed at once, ahead of the several ways out
            // of this loop body.
            const Bytes block(raw, raw + size);
            KwVSFreeTablePTR(raw);
            const std::string id = std::to_string(list[i].tableId);
            // The magic number decides what counts as a tree, not the list it came from. The size
            // test comes first, as the flags are read at offset 12.
            if (size >= 16 && quillet::readLe32(block.data()) == quillet::kTreeMagic) {
                save(root / "fuzz_tables_tree", "fixture_" + id, block);
                const auto flags = static_cast<uint32_t>(quillet::readLe32(block.data() + 12));
                // Only without scrambling do the bytes after the 16-byte header form a bare code
                // stream.
                if ((flags & kTreeLzw) && !(flags & kTreeScrambled)) {
                    save(root / "fuzz_tables_lzw", "fixture_" + id, Bytes(block.begin() + 16, block.end()));
                }
                continue;
            }
            quillet::Table t;
            // A block that adopt does not accept is still saved below, just with the strings bit
            // clear.
            const bool strings = t.adopt(block.data(), size, false) == 0 && !quillet::isInteger(t.header().elementType);
            save(root / "fuzz_tables_block", "fixture_" + id, concat(blockPrefix(false, strings, {{5, 3572}}), block));
        }
        KwVSFreeTagList(list);
    }
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2, an unreadable fixture with 1. The fixture comes last, so the
    // built-in seeds are already written when it fails.
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: quillet_seeds <corpus folder> [compiled fixture]\n");
        return 2;
    }
    const fs::path root = argv[1];

    const fs::path block = root / "fuzz_tables_block";
    const struct {
        const char* name;
        TableSpec table;
        bool strings;
    } blocks[] = {
        {"all_int32", spec(3, {5}, {row({3572}, {1, 2, 3}), row({W}, {4, 5, 6})}), false},
        {"first_int16", spec(2, {5, 6}, {row({1, W}, {-1, 1, -32768}, 2), row({W, W}, {7, 8, 9}, 2)}, 2), false},
        {"whole_int8", spec(1, {}, {row({}, {1, 2, 3}, 1), row({}, {4, 5, 6}, 1)}, 1), false},
        {"chain", spec(0, {5}, {row({3572}, {2003}), row({W}, {2000})}, 4, 1), false},
        {"records", spec(3, {5}, {Row{{W}, recordData(4, "@Viewer", 9002)}}, 264, 1), true},
        {"texts", spec(3, {}, {Row{{}, textData("text row")}}, 256, 1), true},
    };
    // Saves each table twice, scrambled and plain, with the plain bit to match. The condition 5 =
    // 3572 names a row of all_int32 and chain, while 5 = 1 leaves those two only their wildcard
    // row.
    for (const auto& b : blocks) {
        save(block, std::string(b.name) + "_scrambled",
             concat(blockPrefix(false, b.strings, {{5, 3572}}), scrambled(b.table, 2000)));
        save(block, std::string(b.name) + "_plain",
             concat(blockPrefix(true, b.strings, {{5, 1}, {6, 2}}), layoutBlock(b.table)));
    }

    const fs::path file = root / "fuzz_tables_file";
    const Bytes sample = sampleFile();
    save(file, "values", concat(filePrefix(3022, 7, 13, 4, {{5, 3572}}), sample));
    // Table 2002 has no row for 5 = 1, which leaves its wildcard row and the id 2000.
    save(file, "chain", concat(filePrefix(3023, 7, 13, 4, {{5, 1}, {6, 2}}), sample));
    save(file, "strings", concat(filePrefix(3100, 7, 4, 13, {{5, 3}}), sample));
    save(file, "texts_short", concat(filePrefix(3101, 7, 1, 1, {}), sample));

    const fs::path tree = root / "fuzz_tables_tree";
    const uint32_t flagSets[] = {0, kTreeScrambled, kTreeLzw, kTreeDelta, kTreeScrambled | kTreeLzw | kTreeDelta};
    for (uint32_t flags : flagSets) {
        // The three flags are the top bits, so the shift gives the distinct names 0, 4, 2, 1 and
        // 7. A flag below bit 29 would be shifted out, and two seeds could share a name.
        save(tree, "tree_" + std::to_string(flags >> 29), encodeTree(treeEntries(), flags, keysForId(3000)));
    }

    const fs::path lzw = root / "fuzz_tables_lzw";
    // The 600 equal bytes become codes for runs of 1, 2, 3 and so on up to 34, then one of 5. Each
    // growing run uses the entry made just before it, which a decoder has not finished when it
    // meets the code.
    const std::string texts[] = {"ABABABABAB", "the quick brown fox jumps over the lazy dog, the quick brown fox",
                                 std::string(600, 'a')};
    int n = 0;
    for (const std::string& t : texts) save(lzw, "stream_" + std::to_string(n++), lzwEncode(Bytes(t.begin(), t.end())));
    // Compresses the whole plain tree with its header, whereas encodeTree compresses only what
    // follows byte 16.
    save(lzw, "tree_payload", lzwEncode(layoutTree(treeEntries())));

    if (argc == 3 && !fixtureSeeds(root, argv[2])) {
        std::fprintf(stderr, "quillet_seeds: %s cannot be read\n", argv[2]);
        return 1;
    }
    return 0;
}
