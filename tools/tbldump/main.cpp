// tbldump: prints a table file, a source that compiles back to it, or the answer
// of a query, all through the real reader.
//   tbldump FILE
//   tbldump FILE --toml
//   tbldump FILE --query value|string CATEGORY [SLOT=VALUE...]
//   tbldump FILE --query binary ID [SLOT=VALUE...]
//   tbldump FILE --query main|format
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/block.h"
#include "quillet/kwvs.h"
#include "quillet/quillet.h"
#include "quillet/tree.h"
#include "quillet/writer.h"
#include "tblc/compiler.h"

namespace {

namespace fs = std::filesystem;
using quillet::TableHeader;
using Bytes = std::vector<uint8_t>;
using Keys = std::array<uint8_t, 4>;

// The output limit given to the tree decoder in readLevel.
constexpr int64_t kLzwCap = quillet::kLzwOutputCap;
// This is 25400. It serves both as the length of the result buffers in query and as the capacity
// passed with them, so the two cannot drift apart.
constexpr int kMostResults = 127 * 200;  // listed tables x rows per listed table

// Returns exit code 2 so that callers can write "return usage()". A wrong command line thus
// differs from code 1, which stands for a file or query that failed. The --help path ignores the
// value and exits with 0.
int usage() {
    std::fprintf(stderr,
                 "usage: tbldump FILE\n"
                 "       tbldump FILE --toml\n"
                 "       tbldump FILE --query value|string CATEGORY [SLOT=VALUE...]\n"
                 "       tbldump FILE --query binary ID [SLOT=VALUE...]\n"
                 "       tbldump FILE --query main|format\n");
    return 2;
}

const char* errorName(int code) {
    switch (code) {
        case CS_ERR_CONSISTENCY:
            return "table 1000 cannot be read";
        case CS_ERR_INCONSISTENT:
            return "table 1000's element 0 is above 0";
        case CS_ERR_SLOT:
            return "condition slot outside 0-299";
        case CS_ERR_MAIN:
            return "main tables missing, empty or too large";
        case CS_ERR_OPEN:
            return "the file cannot be opened";
        case CS_ERR_NO_INDEX_ROW:
            return "no index row matches";
        case CS_ERR_INDEX:
            return "the index table cannot be read";
        case CS_ERR_VALUE_TABLE:
            return "a value table cannot be read";
        case CS_ERR_STRING_TABLE:
            return "a string table cannot be read";
        case CS_ERR_FORMAT:
            return "no format type";
        case CS_ERR_STATUS:
            return "negative format type or nonzero status word";
        default:
            return "error";
    }
}

// A TOML basic string, or (with `lenient`) a readable rendering of bytes that are
// not UTF-8. Null when the text cannot be written as TOML.
std::optional<std::string> quote(const std::string& s, bool lenient) {
    // The text is judged as a whole. One bad byte in lenient mode makes each byte from 0x80 up
    // appear as an escape, even those that form a valid sequence elsewhere in the string.
    const bool utf8 = tblc::validUtf8(s);
    if (!utf8 && !lenient) return std::nullopt;
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<uint8_t>(ch);
        char buf[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80 && !utf8) {
            // Reached in lenient mode only, since strict mode has returned by now. A lone byte
            // 0xE9 shows as \xe9. This is for reading, not for a source.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Reads a fixed-width text field: up to the first zero byte, or all n bytes when the field is full
// and has no terminator.
std::string textOf(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// In a source the wildcard is the quoted string "*", while other keys are plain numbers. The plain
// dump writes its own unquoted star instead.
std::string keyText(int32_t k) { return k == quillet::kWildcard ? "\"*\"" : std::to_string(k); }

// ---- the file ----

struct Block {
    int32_t tag = 0, id = 0, offset = 0;
    int32_t size = 0;  // or the status of a failed load
    // Empty when the load failed. Test this before using size as a length, because size then holds
    // a status.
    Bytes raw;
};

// The file in two views: its plain bytes, for the header and the final comparison, and the blocks
// as the reader loads them. After loadFile nothing changes the lists, so pointers to their blocks
// stay valid as long as this object does.
struct TableFile {
    Bytes bytes;
    int32_t listOffset[2] = {0, 0};
    // The entry count when the list was read, a negative code when it was not.
    int32_t listStatus[2] = {0, 0};
    std::vector<Block> lists[2];  // tag 8, tag 12
    std::set<int32_t> treeIds;    // blocks that hold trees

    // Searches the first list only, and the first block with the id wins.
    const Block* find(int32_t id) const {
        for (const Block& b : lists[0]) {
            if (b.id == id) return &b;
        }
        return nullptr;
    }
};

// False means only that the file could not be opened. An unreadable list or block is recorded in
// its status and the result is still true, so that dump can show what is left and TomlWriter can
// say what is wrong.
bool loadFile(const std::string& path, TableFile& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    for (int l = 0; l < 2; ++l) {
        const int32_t tag = l == 0 ? quillet::kMainTag : quillet::kSecondTag;
        // The tag is also the position in the header at which the offset of its list stands. In a
        // file too short to hold that word the offset stays 0.
        if (out.bytes.size() >= static_cast<size_t>(tag) + 4) out.listOffset[l] = quillet::readLe32(&out.bytes[tag]);
        int32_t status = 0;
        KwVSTagEntry* list = KwVSLoadTagListOfTable(f, tag, &status);
        out.listStatus[l] = status;
        // The status doubles as the entry count, so a negative one makes the loop run zero times.
        for (int32_t i = 0; list != nullptr && i < status; ++i) {
            Block b{list[i].tag, list[i].tableId, list[i].offset, 0, {}};
            // The loader writes the length into b.size, or a status if it fails. The block is
            // copied into raw so that the reader's buffer can be released at once.
            uint8_t* raw = KwVSLoadTablePTRByIndex(f, b.offset, &b.size);
            if (raw != nullptr) b.raw.assign(raw, raw + b.size);
            KwVSFreeTablePTR(raw);
            // Failed blocks are kept too, so the dump lists them and the source writer refuses the
            // file instead of dropping them.
            out.lists[l].push_back(std::move(b));
        }
        KwVSFreeTagList(list);
    }
    std::fclose(f);

    // Trees: every block of the second list, every block the binary index names, and
    // blocks of the main list that start with a tree's magic and are no table.
    for (const Block& b : out.lists[1]) out.treeIds.insert(b.id);
    for (const Block& b : out.lists[0]) {
        quillet::Table t;
        // The magic alone does not decide: a block that the table reader accepts stays a table
        // even if it starts with the same four bytes.
        if (b.raw.size() >= 4 && quillet::readLe32(b.raw.data()) == quillet::kTreeMagic &&
            t.adopt(b.raw.data(), b.size, false) != 0) {
            out.treeIds.insert(b.id);
        }
    }
    if (const Block* index = out.find(CS_TABLE_BINARY_INDEX)) {
        quillet::Table t;
        // The index is used only if it reads as an integer table with at least two elements per
        // row, since the loop below takes elements 0 and 1.
        if (!index->raw.empty() && t.adopt(index->raw.data(), index->size, false) == 0 &&
            quillet::isInteger(t.header().elementType) && t.header().elementsPerRow >= 2) {
            const TableHeader& h = t.header();
            const uint8_t* row = h.rows;
            // A whole table has no key words and is not laid out by rowStride, so for that mode
            // the loop does not run.
            for (int r = 0; r < h.rowCount && h.mode != quillet::kModeWhole; ++r, row += h.rowStride) {
                const uint8_t* data = row + 4 * h.keyCount;
                // Data follows the keys, four bytes each: with two keys it starts at row + 8. A
                // row of 81 and 2500 marks block 2500 as a tree; rows with another first element
                // name none.
                if (quillet::integerElement(data, h.elementType, 0) == 81) {
                    out.treeIds.insert(quillet::integerElement(data, h.elementType, 1));
                }
            }
        }
    }
    return true;
}

// These names also go into the source that --toml writes, so they must remain the words tblc
// understands.
const char* modeName(int mode) {
    switch (mode) {
        case quillet::kModeChain:
            return "chain";
        case quillet::kModeWhole:
            return "whole";
        case quillet::kModeFirst:
            return "first";
        default:
            return "all";
    }
}

// Written into sources as well, except "none": TomlWriter refuses a table whose type has no name
// here.
const char* typeName(int type) {
    switch (type) {
        case quillet::kInt8:
            return "int8";
        case quillet::kInt16:
            return "int16";
        case quillet::kInt32:
            return "int32";
        case quillet::kText:
            return "text";
        case quillet::kRecord:
            return "record";
        default:
            return "none";
    }
}

// Each row of a loaded table: its key words (none in a whole table) and data.
template <class F>
void eachRow(const TableHeader& h, F&& f) {
    // Two layouts are walked. In a whole table the rows lie copyLength apart and hold data only;
    // in other modes they lie rowStride apart and start with keyCount words of four bytes. The
    // data pointer leads into the table, so a callback must not keep it longer than the table
    // lives.
    const uint8_t* p = h.rows;
    for (int r = 0; r < h.rowCount; ++r) {
        std::vector<int32_t> keys;
        if (h.mode != quillet::kModeWhole) {
            for (int j = 0; j < h.keyCount; ++j) keys.push_back(quillet::readLe32(p + 4 * j));
        }
        f(keys, h.mode == quillet::kModeWhole ? p : p + 4 * h.keyCount);
        p += h.mode == quillet::kModeWhole ? h.copyLength : h.rowStride;
    }
}

std::string dataText(const TableHeader& h, const uint8_t* d, bool lenient) {
    std::string out;
    // Chain mode is tested before the element type, because the data of a chain row is the id of
    // the next table whatever type the header gives.
    if (h.mode == quillet::kModeChain && h.copyLength >= 4) return "-> " + std::to_string(quillet::readLe32(d));
    if (quillet::isInteger(h.elementType)) {
        for (int e = 0; e < h.elementsPerRow; ++e) {
            out += (e ? " " : "") + std::to_string(quillet::integerElement(d, h.elementType, e));
        }
    } else if (h.elementType == quillet::kText) {
        // Text elements are fields of 256 bytes. The dereference relies on lenient being true, as
        // dump passes it: in strict mode quote returns null for text that is not UTF-8.
        for (int e = 0; e < h.elementsPerRow; ++e) out += (e ? " " : "") + *quote(textOf(d + 256 * e, 256), lenient);
    } else if (h.elementType == quillet::kRecord) {
        // A record is a 4-byte key, 256 bytes of text and a 4-byte flag, which puts the text at 4
        // and the flag at 260.
        out = std::to_string(quillet::readLe32(d)) + " " + *quote(textOf(d + 4, 256), lenient) + " " +
              std::to_string(quillet::readLe32(d + 260));
    }
    return out;
}

// ---- trees, level by level ----

struct TreeLevel {
    // As stored in the block, before decoding.
    uint32_t flags = 0;
    std::optional<Keys> keys;  // of a scrambled payload
    // The descriptor decides which other fields are filled: an array has width and data, a byte
    // string only data, a subtree only sub. An entry of another kind has none of them but keeps
    // its place in the list.
    struct Item {
        // Zero or above, it is an array: bits 26 to 29 hold the element width less one, bits 0 to
        // 25 the element count. Below zero, the top byte is the kind of entry and, for a byte
        // string, the low 24 bits are its length.
        int32_t descriptor = 0;
        int width = 0;
        Bytes data;
        std::unique_ptr<TreeLevel> sub;
    };
    std::vector<Item> items;
};

std::unique_ptr<TreeLevel> readLevel(const uint8_t* raw, int64_t length) {
    // Null means that the tree is refused. The check comes first because the header words are read
    // below without further tests.
    if (length < quillet::kTreeHeaderSize) return nullptr;
    // Lets unique_ptr hand the decoded buffer back to the library that made it, on each way out of
    // the function.
    struct Free {
        void operator()(uint8_t* p) const { KwVSDisposePTR(p); }
    };
    std::unique_ptr<uint8_t, Free> plain(quillet::plainTreeLevel(raw, length, kLzwCap));
    if (!plain) return nullptr;
    auto level = std::make_unique<TreeLevel>();
    // Flags and keys come from raw, the stored form, since they tell how the level was packed and
    // a source has to state that. The entries come from the decoded copy.
    level->flags = static_cast<uint32_t>(quillet::readLe32(raw + 12));
    if (level->flags & quillet::kTreeScrambled) {
        Keys k;
        // The keys are worked out from the part after the 16-byte header; the word at offset 4 is
        // the length of the level with its header.
        quillet::blockKeys(raw + 16, quillet::readLe32(raw + 4) - 16, k.data());
        level->keys = k;
    }
    const uint8_t* p = plain.get();
    const int32_t count = quillet::readLe32(p + 8);
    for (int32_t i = 0; i < count; ++i) {
        TreeLevel::Item item;
        // The directory starts at 16 with eight bytes per entry, a descriptor and then an offset
        // from the start of the level. Entry 2 has its descriptor at 32 and its offset at 36.
        item.descriptor = quillet::readLe32(p + 16 + 8 * i);
        const uint8_t* data = p + quillet::readLe32(p + 20 + 8 * i);
        const auto top = static_cast<uint32_t>(item.descriptor) >> 24;
        if (item.descriptor >= 0) {
            // For descriptor 0x0C000005 the shift gives 3, so the width is 4; the count is 5, and
            // 20 bytes are copied.
            item.width = ((item.descriptor >> 26) & 0xF) + 1;
            item.data.assign(data, data + int64_t{item.width} * (item.descriptor & 0x3FFFFFF));
        } else if (top == quillet::kEntryByteString) {
            item.data.assign(data, data + (item.descriptor & 0xFFFFFF));
        } else if (top == quillet::kEntrySubTree) {
            // A subtree is a level in stored form with its own header, length and flags, so it
            // goes through the same decoding again.
            item.sub = readLevel(data, quillet::readLe32(data + 4));
            // One unreadable subtree refuses the whole tree, so a level that is returned has a sub
            // for each subtree entry. printLevel and levelToml dereference it without a test.
            if (!item.sub) return nullptr;
        }
        level->items.push_back(std::move(item));
    }
    return level;
}

// Each word is added with a space in front, and the first space is cut off at the end. With no
// flag set the caller's own word is returned.
std::string flagsText(uint32_t flags, const char* none) {
    std::string out;
    if (flags & quillet::kTreeScrambled) out += " scramble";
    if (flags & quillet::kTreeLzw) out += " lzw";
    if (flags & quillet::kTreeDelta) out += " delta";
    return out.empty() ? none : out.substr(1);
}

// Array elements as unsigned numbers (8-byte ones signed); null for other widths.
std::optional<std::vector<std::string>> arrayValues(const TreeLevel::Item& item) {
    if (item.width > 8) return std::nullopt;
    std::vector<std::string> out;
    for (size_t at = 0; at + item.width <= item.data.size(); at += item.width) {
        uint64_t v = 0;
        // Elements are little-endian: bytes 34 12 (hex) with width 2 give 0x1234, printed as 4660.
        // The cast must come before the shift, as a byte shifted as int could not reach the upper
        // half of v.
        for (int b = 0; b < item.width; ++b) v |= static_cast<uint64_t>(item.data[at + b]) << (8 * b);
        // TOML integers are signed 64-bit, so eight bytes of FF are written as -1 and not as a
        // number beyond that range.
        out.push_back(item.width == 8 ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v));
    }
    return out;
}

void printLevel(std::ostream& o, const TreeLevel& level, const std::string& indent) {
    for (const TreeLevel::Item& item : level.items) {
        const auto top = static_cast<uint32_t>(item.descriptor) >> 24;
        if (item.descriptor >= 0) {
            o << indent << "array w" << item.width << " [";
            if (auto values = arrayValues(item)) {
                for (size_t i = 0; i < values->size(); ++i) o << (i ? " " : "") << (*values)[i];
            } else {
                // Elements wider than 8 bytes do not fit a number, so their bytes are printed one
                // by one.
                for (size_t i = 0; i < item.data.size(); ++i) o << (i ? " " : "") << int(item.data[i]);
            }
            o << "]\n";
        } else if (top == quillet::kEntryByteString) {
            o << indent << "bytes " << *quote(std::string(item.data.begin(), item.data.end()), true) << "\n";
        } else if (top == quillet::kEntrySubTree) {
            o << indent << "tree, flags " << flagsText(item.sub->flags, "none") << "\n";
            // Two more spaces of indent for each level down.
            printLevel(o, *item.sub, indent + "  ");
        } else {
            o << indent << "empty\n";
        }
    }
}

// ---- plain dump ----

int dump(const std::string& path, const TableFile& file) {
    // The report is gathered in memory and printed in one go at the end. Blocks that cannot be
    // read are noted in it and skipped, and the exit code is still 0.
    std::ostringstream o;
    const Bytes& b = file.bytes;
    o << path << ": " << b.size() << " bytes\n";
    // The header is four words of four bytes: the magic, the version and the offsets of the two
    // lists.
    if (b.size() >= 16) {
        o << "header: \"" << std::string(b.begin(), b.begin() + 4) << "\" version " << quillet::readLe32(&b[4])
          << ", list of tag 8 at " << file.listOffset[0] << ", list of tag 12 at " << file.listOffset[1] << "\n";
    }
    for (int l = 0; l < 2; ++l) {
        o << "\nlist of tag " << (l == 0 ? 8 : 12) << ": ";
        if (file.listStatus[l] < 0) {
            o << "unreadable (" << file.listStatus[l] << ")\n";
            continue;
        }
        o << file.lists[l].size() << " entries\n";
        for (const Block& e : file.lists[l]) {
            o << "  tag " << e.tag << "  id " << e.id << "  offset " << e.offset << "  size " << e.size << "\n";
        }
    }
    for (int l = 0; l < 2; ++l) {
        for (const Block& e : file.lists[l]) {
            o << "\n";
            // Here size is the status of the failed load, hence the brackets.
            if (e.raw.empty()) {
                o << "block " << e.id << ": unreadable (" << e.size << ")\n";
                continue;
            }
            if (file.treeIds.count(e.id) || l == 1) {
                const auto level = readLevel(e.raw.data(), e.size);
                o << "tree " << e.id << " (tag " << e.tag << "): " << e.size << " bytes";
                if (!level) {
                    o << ", refused by the reader\n";
                    continue;
                }
                o << ", flags " << flagsText(level->flags, "none") << "\n";
                printLevel(o, *level, "  ");
                continue;
            }
            Keys k;
            // The keys are worked out before the table is decoded, so they are shown even for a
            // table that the reader then refuses.
            quillet::blockKeys(e.raw.data(), e.size, k.data());
            quillet::Table t;
            const int rc = t.adopt(e.raw.data(), e.size, false);
            char keys[32];
            std::snprintf(keys, sizeof keys, "%02x %02x %02x %02x", k[0], k[1], k[2], k[3]);
            o << "table " << e.id << ": " << e.size << " bytes, keys " << keys;
            if (rc != 0) {
                o << ", refused by the reader (" << rc << ")\n";
                continue;
            }
            const TableHeader& h = t.header();
            o << ", mode " << modeName(h.mode) << " (" << h.mode << "), status " << h.status << ", key slots [";
            for (int j = 0; j < h.keyCount; ++j) o << (j ? " " : "") << h.map[j];
            o << "], type " << typeName(h.elementType) << " (" << h.elementType << ") x " << h.elementsPerRow << ", "
              << "rows " << h.rowCount;
            if (h.mode == quillet::kModeWhole) o << ", data " << h.dataLength << " bytes";
            o << "\n";
            eachRow(h, [&](const std::vector<int32_t>& rowKeys, const uint8_t* data) {
                o << "  ";
                if (h.keyCount > 0 && h.mode != quillet::kModeWhole) {
                    o << "[";
                    for (size_t j = 0; j < rowKeys.size(); ++j) {
                        o << (j ? " " : "") << (rowKeys[j] == quillet::kWildcard ? "*" : std::to_string(rowKeys[j]));
                    }
                    o << "] ";
                }
                o << dataText(h, data, true) << "\n";
            });
        }
    }
    std::fputs(o.str().c_str(), stdout);
    return 0;
}

// ---- the source form ----

class TomlWriter {
  public:
    // Keeps a reference, and trees_ points into the same object, so the TableFile must outlive the
    // writer.
    explicit TomlWriter(const TableFile& f) : f_(f) {}

    // The source, or the reason it cannot be written.
    bool write(std::string& out) {
        if (f_.listStatus[0] < 0 || f_.listStatus[1] < 0) return fail("a tag list is unreadable");
        for (int l = 0; l < 2; ++l) {
            for (const Block& b : f_.lists[l]) {
                // A source must account for each block, so a single unreadable one ends the
                // attempt; dump would only note it.
                if (b.raw.empty()) return fail("block " + std::to_string(b.id) + " is unreadable");
                // Trees are set aside and decoded at the end. Tables are decoded now, because the
                // sections below look them up by id, in an order of their own.
                if (f_.treeIds.count(b.id) || l == 1) {
                    trees_.push_back(&b);
                } else if (!load(b)) {
                    return false;
                }
            }
        }
        // The order is fixed for format: it is a key at the root of the document, and in TOML such
        // keys must stand before the first [section]. Each step appends to o_, and the first to
        // fail ends the chain.
        if (!format() || !main() || !categories() || !tables() || !treesAndBinaries()) return false;
        // The clear setting holds for the whole source, so a mixture cannot be expressed. The test
        // has to wait until the trees are written, since levelToml notes the keys of scrambled
        // levels as well.
        if (sawId_ && sawClear_) return fail("some blocks are scrambled with keys 0 and others are not");
        out = "# Written by tbldump; tblc compiles it back to the same bytes.\n";
        // Also a root key, so it goes in front of the text collected in o_.
        if (sawClear_) out += "clear = true\n";
        out += o_.str();
        return true;
    }
    const std::string& error() const { return error_; }

  private:
    // Returns false so that a check can store its reason and leave in one statement.
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // Sorts the keys of a block into three kinds: all zero, the ones tblc derives from the block's
    // id, or others. The marks are never cleared, so they describe all blocks seen so far. Callers
    // test sawOther_ right after the call, while they still know which block caused it.
    void noteKeys(const Keys& k, int32_t id) {
        if (k == Keys{0, 0, 0, 0}) {
            sawClear_ = true;
        } else if (k == quillet::writer::keysForId(id)) {
            sawId_ = true;
        } else {
            sawOther_ = true;
        }
    }

    bool load(const Block& b) {
        Keys k;
        quillet::blockKeys(b.raw.data(), b.size, k.data());
        noteKeys(k, b.id);
        if (sawOther_) return fail("block " + std::to_string(b.id) + " is scrambled with keys tblc does not use");
        auto t = std::make_unique<quillet::Table>();
        if (t->adopt(b.raw.data(), b.size, false) != 0) {
            return fail("block " + std::to_string(b.id) + " is refused by the reader");
        }
        tables_[b.id] = std::move(t);
        return true;
    }

    // Null when the file has no such table. The main tables and the indexes may be absent;
    // format() alone treats that as an error.
    const TableHeader* header(int32_t id) {
        auto it = tables_.find(id);
        return it == tables_.end() ? nullptr : &it->second->header();
    }

    bool format() {
        const TableHeader* h = header(CS_TABLE_FORMAT);
        // The number can be written back only if the table has exactly the expected shape: a whole
        // table with one row of two 32-bit values, the first being 0. A row of 0 and 3 becomes
        // "format = 3".
        if (h == nullptr || h->mode != quillet::kModeWhole || h->elementType != quillet::kInt32 ||
            h->elementsPerRow != 2 || h->rowCount != 1 || quillet::readLe32(h->rows) != 0) {
            return fail("table 1000 is not a format table as tblc writes it");
        }
        o_ << "format = " << quillet::readLe32(h->rows + 4) << "\n";
        return true;
    }

    bool main() {
        const TableHeader* s = header(CS_TABLE_MAIN_STRINGS);
        const TableHeader* v = header(CS_TABLE_MAIN_VALUES);
        // With neither table present, no [main] section is written at all.
        if (s == nullptr && v == nullptr) return true;
        o_ << "\n[main]\n";
        if (s != nullptr) {
            if (s->elementType != quillet::kRecord) return fail("table 1001 does not hold records");
            o_ << "strings = [\n";
            // The callback cannot stop eachRow, so a bad text is remembered here and reported
            // after the walk. The empty text put in its place never gets out, as the failure
            // discards the output.
            bool ok = true;
            eachRow(*s, [&](const std::vector<int32_t>&, const uint8_t* d) {
                auto text = quote(textOf(d + 4, 256), false);
                ok = ok && text;
                o_ << "    { key = " << quillet::readLe32(d) << ", text = " << text.value_or("")
                   << ", flag = " << quillet::readLe32(d + 260) << " },\n";
            });
            if (!ok) return fail("table 1001 holds text that is not UTF-8");
            o_ << "]\n";
        }
        if (v != nullptr) {
            o_ << "values = [\n";
            // Three integers of any of the integer widths are accepted; integers() widens them
            // when it reads them.
            if (!quillet::isInteger(v->elementType) || v->elementsPerRow != 3) {
                return fail("table 1002 does not hold value triples");
            }
            eachRow(*v, [&](const std::vector<int32_t>&, const uint8_t* d) {
                o_ << "    " << list(integers(*v, d)) << ",\n";
            });
            o_ << "]\n";
        }
        return true;
    }

    static std::vector<std::string> integers(const TableHeader& h, const uint8_t* d) {
        std::vector<std::string> out;
        for (int e = 0; e < h.elementsPerRow; ++e) {
            out.push_back(std::to_string(quillet::integerElement(d, h.elementType, e)));
        }
        return out;
    }

    // The items must already be in TOML form, since they are joined as they are. No items give
    // "[]".
    static std::string list(const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
        return out + "]";
    }

    bool categories() {
        for (int32_t index : {CS_TABLE_INDEX_VALUES, CS_TABLE_INDEX_STRINGS}) {
            const TableHeader* h = header(index);
            if (h == nullptr) continue;
            // The single key must be slot 1, because its value is written below as the category's
            // id.
            if (h->keyCount != 1 || h->map[0] != 1 || h->elementType != quillet::kInt32) {
                return fail("table " + std::to_string(index) + " is not an index as tblc writes it");
            }
            eachRow(*h, [&](const std::vector<int32_t>& keys, const uint8_t* d) {
                std::vector<std::string> ids;
                // Rows have a fixed width, so a shorter list of tables is filled up with zeros and
                // the first zero ends it. A row 2001 2002 0 0 gives tables = [2001, 2002].
                for (int e = 0; e < h->elementsPerRow && quillet::readLe32(d + 4 * e) != 0; ++e) {
                    ids.push_back(std::to_string(quillet::readLe32(d + 4 * e)));
                }
                o_ << "\n[[category]]\nid = " << keys[0] << "\nkind = \""
                   << (index == CS_TABLE_INDEX_VALUES ? "value" : "string") << "\"\ntables = " << list(ids) << "\n";
            });
        }
        return true;
    }

    bool tables() {
        // The map is ordered by id, so the tables come out in ascending order whatever their order
        // in the file.
        for (auto& [id, table] : tables_) {
            // The format, main and index tables are skipped: the other sections describe them, and
            // tblc builds them again from there.
            if (id >= CS_TABLE_FORMAT && id <= CS_TABLE_BINARY_INDEX) continue;
            const TableHeader& h = table->header();
            if (h.elementType != quillet::kInt8 && h.elementType != quillet::kInt16 &&
                h.elementType != quillet::kInt32 && h.elementType != quillet::kText &&
                h.elementType != quillet::kRecord) {
                return fail("table " + std::to_string(id) + " has element type " + std::to_string(h.elementType));
            }
            o_ << "\n[[table]]\nid = " << id << "\nmode = \"" << modeName(h.mode) << "\"\n";
            if (h.keyCount > 0) {
                std::vector<std::string> keys;
                for (int j = 0; j < h.keyCount; ++j) keys.push_back(std::to_string(h.map[j]));
                o_ << "keys = " << list(keys) << "\n";
            }
            // A chain row holds the id of the next table, not typed data, so no type is written.
            if (h.mode != quillet::kModeChain) o_ << "type = \"" << typeName(h.elementType) << "\"\n";
            o_ << "rows = [\n";
            bool ok = true;
            eachRow(h, [&](const std::vector<int32_t>& keys, const uint8_t* d) {
                o_ << "    {";
                // Empty for whole tables and for tables without key slots; the row then has no
                // "when".
                if (!keys.empty()) {
                    std::vector<std::string> when;
                    for (int32_t k : keys) when.push_back(keyText(k));
                    o_ << " when = " << list(when) << ",";
                }
                if (h.mode == quillet::kModeChain) {
                    o_ << " next = " << quillet::readLe32(d);
                } else if (quillet::isInteger(h.elementType)) {
                    o_ << " data = " << list(integers(h, d));
                } else {
                    const bool record = h.elementType == quillet::kRecord;
                    auto text = quote(textOf(record ? d + 4 : d, 256), false);
                    ok = ok && text;
                    if (record) o_ << " key = " << quillet::readLe32(d) << ",";
                    o_ << " text = " << text.value_or("");
                    if (record) o_ << ", flag = " << quillet::readLe32(d + 260);
                }
                o_ << " },\n";
            });
            if (!ok) return fail("table " + std::to_string(id) + " holds text that is not UTF-8");
            o_ << "]\n";
        }
        return true;
    }

    // A level's flags ("lzw = true, ...") and its entries as inline tables.
    bool levelToml(const TreeLevel& level, int32_t id, std::vector<std::string>& flags,
                   std::vector<std::string>& entries) {
        // Set only for a scrambled level. Subtrees are checked against the id of the outermost
        // tree, which the recursion passes down unchanged.
        if (level.keys) {
            noteKeys(*level.keys, id);
            if (sawOther_) return fail("tree " + std::to_string(id) + " is scrambled with keys tblc does not use");
        }
        for (const TreeLevel::Item& item : level.items) {
            const auto top = static_cast<uint32_t>(item.descriptor) >> 24;
            if (item.descriptor >= 0) {
                auto values = arrayValues(item);
                // No numeric form exists for elements wider than 8 bytes, so such a tree cannot
                // become a source, though dump still prints it.
                if (!values) {
                    return fail("tree " + std::to_string(id) + " holds an array of width " +
                                std::to_string(item.width));
                }
                entries.push_back("{ array = " + list(*values) + ", width = " + std::to_string(item.width) + " }");
            } else if (top == quillet::kEntryByteString) {
                // Plain ASCII is written as a string, other content as a list of byte values. An
                // empty byte string counts as printable, because all_of is true for an empty
                // range, and becomes "".
                const bool printable =
                    std::all_of(item.data.begin(), item.data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
                std::vector<std::string> bytes;
                for (uint8_t c : item.data) bytes.push_back(std::to_string(c));
                entries.push_back(
                    "{ bytes = " +
                    (printable ? *quote(std::string(item.data.begin(), item.data.end()), false) : list(bytes)) + " }");
            } else if (top == quillet::kEntrySubTree) {
                std::vector<std::string> subFlags, subEntries;
                // The flags of a subtree stay apart from its entries, because here they are joined
                // into an inline table, as in { tree = { lzw = true, entries = [...] } }, while
                // the outermost tree gives each flag its own line.
                if (!levelToml(*item.sub, id, subFlags, subEntries)) return false;
                std::string sub;
                for (const std::string& f : subFlags) sub += f + ", ";
                entries.push_back("{ tree = { " + sub + "entries = " + list(subEntries) + " } }");
            } else {
                entries.push_back("{ empty = true }");
            }
        }
        if (level.flags & quillet::kTreeScrambled) flags.push_back("scramble = true");
        if (level.flags & quillet::kTreeLzw) flags.push_back("lzw = true");
        if (level.flags & quillet::kTreeDelta) flags.push_back("delta = true");
        return true;
    }

    bool treesAndBinaries() {
        for (const Block* b : trees_) {
            const auto level = readLevel(b->raw.data(), b->size);
            if (!level) return fail("tree " + std::to_string(b->id) + " is refused by the reader");
            std::vector<std::string> flags, entries;
            if (!levelToml(*level, b->id, flags, entries)) return false;
            // The tag tells which of the two lists the tree belongs to, so tblc can put it back
            // there.
            o_ << "\n[[tree]]\nid = " << b->id << "\nunder = " << b->tag << "\n";
            for (const std::string& f : flags) o_ << f << "\n";
            o_ << "entries = [\n";
            for (const std::string& e : entries) o_ << "    " << e << ",\n";
            o_ << "]\n";
        }
        const TableHeader* h = header(CS_TABLE_BINARY_INDEX);
        if (h == nullptr) return true;
        // Slot 1 must come first, as its value is the binary's id, and the number of rows must be
        // even, as the rows are read in pairs.
        if (h->keyCount < 1 || h->map[0] != 1 || h->elementType != quillet::kInt32 || h->rowCount % 2 != 0) {
            return fail("table 1005 is not a binary index as tblc writes it");
        }
        std::vector<std::pair<std::vector<int32_t>, std::array<int32_t, 2>>> rows;
        // Collected first, because each [[binary]] needs two neighbouring rows and eachRow hands
        // out one at a time.
        eachRow(*h, [&](const std::vector<int32_t>& keys, const uint8_t* d) {
            rows.push_back({keys, {quillet::readLe32(d), quillet::readLe32(d + 4)}});
        });
        for (size_t i = 0; i + 1 < rows.size(); i += 2) {
            // A pair has equal keys, a first row that starts with 80 and a second that starts with
            // 81. The 80 row's other element is not written; if tblc would make a different one,
            // the byte comparison in toml() stops the output.
            if (rows[i].first != rows[i + 1].first || rows[i].second[0] != 80 || rows[i + 1].second[0] != 81) {
                return fail("table 1005 is not a binary index as tblc writes it");
            }
            o_ << "\n[[binary]]\nid = " << rows[i].first[0] << "\n";
            std::vector<std::string> when;
            // Starts at 1, since key 0 has been written as the id. Wildcards are left out: a slot
            // without a condition means the same. With slots 1 and 46, the row 500 and 3 gives id
            // = 500 and when = { 46 = 3 }.
            for (int j = 1; j < h->keyCount; ++j) {
                if (rows[i].first[j] != quillet::kWildcard) {
                    when.push_back(std::to_string(h->map[j]) + " = " + std::to_string(rows[i].first[j]));
                }
            }
            if (!when.empty()) {
                std::string w = list(when);
                // Takes the joining of list() and swaps its brackets for braces, which makes an
                // inline table.
                o_ << "when = { " << w.substr(1, w.size() - 2) << " }\n";
            }
            o_ << "tree = " << rows[i + 1].second[1] << "\n";
        }
        return true;
    }

    const TableFile& f_;
    std::ostringstream o_;
    std::string error_;
    std::map<int32_t, std::unique_ptr<quillet::Table>> tables_;
    // Not owned; the blocks belong to f_.
    std::vector<const Block*> trees_;
    // Set by noteKeys. The first two may not both be set at the end, and the third ends the
    // writing at once.
    bool sawId_ = false, sawClear_ = false, sawOther_ = false;
};

// Nothing goes to stdout until the source has been compiled and matched with the file, so output
// sent to a file is either a faithful source or empty.
int toml(const std::string& path, const TableFile& file) {
    TomlWriter w(file);
    std::string source;
    if (!w.write(source)) {
        std::fprintf(stderr, "tbldump: %s cannot be written as a source: %s\n", path.c_str(), w.error().c_str());
        return 1;
    }
    // What is printed must compile back to the same bytes.
    const tblc::Result r = tblc::compile({tblc::Source{path + " (as a source)", source}});
    // If the source compiles but the bytes differ, there are no diagnostics, and the loop below
    // prints nothing after the message.
    if (!r.ok() || r.bytes != file.bytes) {
        std::fprintf(stderr, "tbldump: %s is not laid out as tblc writes it; the source would not compile back to it\n",
                     path.c_str());
        for (const tblc::Diagnostic& d : r.errors) std::fprintf(stderr, "  %s\n", d.text().c_str());
        return 1;
    }
    std::fputs(source.c_str(), stdout);
    return 0;
}

// ---- queries ----

// A whole decimal number within 32 bits.
bool integer(const std::string& s, int32_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // The number must use up the whole string, so "12x" is refused, and so is 2147483648, one
    // above the 32-bit range.
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// SLOT=VALUE arguments.
bool conditions(int argc, char** argv, int from, std::vector<tagCSCommonV>& out) {
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        // Splits at the first equals sign: "46=4160" is slot 46 with value 4160. An empty side, as
        // in "=5", is refused because integer() does not take an empty string.
        const size_t eq = a.find('=');
        tagCSCommonV c{0, 0, 0};
        if (eq == std::string::npos || !integer(a.substr(0, eq), c.slot) || !integer(a.substr(eq + 1), c.value)) {
            return false;
        }
        out.push_back(c);
    }
    return true;
}

std::string describe(const std::vector<tagCSCommonV>& conds) {
    // A space stands before each pair, so the result can be put straight after the name of the
    // query, as in "value 3024 46=4160".
    std::string out;
    for (const tagCSCommonV& c : conds) out += " " + std::to_string(c.slot) + "=" + std::to_string(c.value);
    return out;
}

// Printed on stdout like other query answers, while the exit code 1 marks the failure.
int failed(const std::string& what, int rc) {
    std::printf("%s: error %d (%s)\n", what.c_str(), rc, errorName(rc));
    return 1;
}

int query(const std::string& path, int argc, char** argv, int at) {
    // The reader's calls take the file name and its folder separately. They open the file
    // themselves, which is why main does not load it for a query.
    const fs::path p(path);
    const std::string name = p.filename().string();
    const std::string folder = p.parent_path().string();
    if (at >= argc) return usage();
    const std::string kind = argv[at];
    if (kind == "format") {
        const int rc = CSGetTableFormatType(name.c_str(), folder.c_str());
        // Only results from CS_ERR_STATUS up to CS_ERR_CONSISTENCY are taken as error codes;
        // another result is printed as the format type.
        if (rc < 0 && rc <= CS_ERR_CONSISTENCY && rc >= CS_ERR_STATUS) return failed("format", rc);
        std::printf("format: %d\n", rc);
        return 0;
    }
    if (kind == "main") {
        // The counts come back as int16_t, so 32767 entries are the most that they can report.
        std::vector<tagResultS> strings(32767);
        std::vector<tagCSCommonV> values(32767);
        int16_t ns = 0, nv = 0;
        const int rc =
            CSGetMainInfo(name.c_str(), folder.c_str(), strings.data(), values.data(), &ns, &nv, 32767, 32767);
        if (rc != 0) return failed("main", rc);
        std::printf("main: %d strings, %d values\n", ns, nv);
        for (int i = 0; i < ns; ++i) {
            std::printf("  %d %s %d\n", strings[i].key, quote(strings[i].text, true)->c_str(), strings[i].flag);
        }
        for (int i = 0; i < nv; ++i) std::printf("  %d %d %d\n", values[i].slot, values[i].value, values[i].third);
        return 0;
    }
    // The remaining kinds need an id after the kind; the conditions start one argument further on.
    if (at + 1 >= argc) return usage();
    int32_t id = 0;
    std::vector<tagCSCommonV> conds;
    if (!integer(argv[at + 1], id) || !conditions(argc, argv, at + 2, conds)) return usage();
    const std::string what = kind + " " + std::to_string(id) + describe(conds);
    const auto n = static_cast<int16_t>(conds.size());
    if (kind == "value") {
        std::vector<tagCSCommonV> r(kMostResults);
        const int rc = CSGetCategoryInfoV(name.c_str(), folder.c_str(), id, conds.data(), r.data(), n, kMostResults);
        // Below zero is an error code. Zero rows is a normal answer and exits with 0.
        if (rc < 0) return failed(what, rc);
        std::printf("%s: %d rows\n", what.c_str(), rc);
        for (int i = 0; i < rc; ++i) std::printf("  %d %d %d\n", r[i].slot, r[i].value, r[i].third);
        return 0;
    }
    if (kind == "string") {
        std::vector<tagResultS> r(kMostResults);
        const int rc = CSGetCategoryInfoS(name.c_str(), folder.c_str(), id, conds.data(), r.data(), n, kMostResults);
        if (rc < 0) return failed(what, rc);
        std::printf("%s: %d rows\n", what.c_str(), rc);
        for (int i = 0; i < rc; ++i) std::printf("  %d %s %d\n", r[i].key, quote(r[i].text, true)->c_str(), r[i].flag);
        return 0;
    }
    if (kind == "binary") {
        void* tree = CSGetTable(name.c_str(), folder.c_str(), id, conds.data(), n);
        if (tree == nullptr) {
            std::printf("%s: none\n", what.c_str());
            return 1;
        }
        const auto* t = static_cast<const uint8_t*>(tree);
        // The word at offset 4 of the returned tree is its length, the same field that readLevel
        // uses for subtrees. If the level is refused, the size is printed without entries.
        const auto level = readLevel(t, quillet::readLe32(t + 4));
        std::ostringstream o;
        if (level) printLevel(o, *level, "  ");
        std::printf("%s: %d bytes\n%s", what.c_str(), quillet::readLe32(t + 4), o.str().c_str());
        // Freed after the last read of t in the line above. The level holds its own copies and
        // does not depend on it.
        CSFreeTable(tree);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string path = argv[1];
    if (path == "-h" || path == "--help") {
        usage();
        return 0;
    }
    // Handled before loadFile, so a query goes through the reader's public calls alone.
    if (argc >= 3 && std::string(argv[2]) == "--query") return query(path, argc, argv, 3);
    TableFile file;
    // The file is loaded before the remaining arguments are looked at, so an unreadable file is
    // reported ahead of an unknown option.
    if (!loadFile(path, file)) {
        std::fprintf(stderr, "tbldump: %s cannot be read\n", path.c_str());
        return 1;
    }
    // The exact argument counts send surplus arguments to usage() instead of ignoring them.
    if (argc == 2) return dump(path, file);
    if (argc == 3 && std::string(argv[2]) == "--toml") return toml(path, file);
    return usage();
}
