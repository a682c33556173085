// The table compiler and tbldump: refused sources with their messages, what the
// compiled files answer through the reader, deterministic output, and the dump
// that compiles back to the same bytes.
#include "tblc/compiler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "quillet/quillet.h"

namespace {

using tblc::Source;

// "format = 1" is line 1 of every source below; the case's text starts on line 2.
Source src(const std::string& name, const std::string& body) { return Source{name, "format = 1\n" + body}; }

// Joins the messages of one result, one on a line, so that a search can find the expected part in
// whichever message holds it. A result without errors gives an empty string.
std::string errorsOf(const tblc::Result& r) {
    std::string out;
    for (const tblc::Diagnostic& d : r.errors) out += d.text() + "\n";
    return out;
}

// Gives n copies with the separator still at the end, so callers either add a last item, as in 16
// copies of "5," and a "5" for 17 keys, or rely on TOML accepting a trailing comma in an array.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kValueTable = "[[table]]\nname = \"t\"\nkeys = [5]\nrows = [{ when = [1], data = [1, 2, 3] }]\n";

// compile() takes the sources from memory. Each case looks for one part of the joined messages, so
// further messages would not fail it. Expected texts that start with a file name also fix the
// line, so adding a line to a source can mean changing the number too. Two chain rows count as
// ambiguous when some slot values match both: [1, "*"] and ["*", 2] both match slot 5 = 1 with
// slot 6 = 2.
TEST(CompilerRefuses, BadSources) {
    // A chain of 33 tables, each leading to the next.
    std::string deepChain;
    for (int i = 0; i < 33; ++i) {
        deepChain += "[[table]]\nid = " + std::to_string(3000 + i) +
                     "\nmode = \"chain\"\nkeys = [5]\nrows = [{ when = "
                     "[\"*\"], next = " +
                     std::to_string(3001 + i) + " }]\n";
    }
    // The end of the chain has to exist, or the source would also break the rule that a next table
    // is defined.
    deepChain += "[[table]]\nid = 3033\nrows = []\n";
    // Three slots of 100 distinct values each: 101^3 condition sets.
    std::string wideRows;
    // The compiler tries the values named by the keys plus one case for any other value, so 100
    // rows give 101 choices a slot. 101 * 101 * 101 = 1030301 is just over the limit of 1000000,
    // which 100 choices a slot would reach but not pass.
    for (int i = 0; i < 100; ++i) {
        wideRows += "{ when = [" + std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(i) +
                    "], data = [0, 0, 0] },";
    }
    std::string manyValues;
    // One value more than the 32767 rows that a table may have; each value in items becomes a row.
    for (int i = 0; i < 32768; ++i) manyValues += "0,";

    // The category cases are checked per condition set. With rows keyed [1] and ["*"], slot 5 = 1
    // matches both, which exceeds capacity = 1, while another value matches the wildcard row alone
    // and so misses rows = 2. In the end mark case slot 2 = 2 picks the list whose last value is 2
    // and not 3691. The chain leaf of 201 values has no key columns, so its message speaks of
    // every condition set.
    const struct {
        const char* name;
        std::vector<Source> sources;
        std::string expected;  // part of the messages
    } cases[] = {
        {"TOML syntax", {src("a.toml", "[[table]\n")}, "a.toml:2: "},
        {"text that is not UTF-8",
         {src("a.toml", "[[table]]\nname = \"t\"\ntype = \"text\"\nrows = [{ text = \"\xff\" }]\n")},
         "a.toml:5: "},
        {"unknown top-level key", {src("a.toml", "colour = 1\n")}, "a.toml:2: unknown key 'colour'"},
        {"unknown table key",
         {src("a.toml", kValueTable + "colour = 1\n")},
         "a.toml:6: table 't': unknown key 'colour'"},
        {"unknown row key",
         {src("a.toml", "[[table]]\nname = \"t\"\nrows = [{ data = [1, 2, 3], colour = 1 }]\n")},
         "a.toml:4: table 't': unknown key 'colour'"},
        {"no format", {Source{"a.toml", "[slots]\nx = 1\n"}}, "a.toml:1: no 'format'"},
        {"a negative format", {Source{"a.toml", "format = -1\n"}}, "a.toml:1: format -1 is outside 0 to 2147483647"},
        {"formats that differ", {src("a.toml", ""), Source{"b.toml", "format = 2\n"}}, "b.toml:1: format 2 differs"},
        {"a slot name given two numbers",
         {src("a.toml", "[slots]\nx = 5\n"), Source{"b.toml", "[slots]\nx = 6\n"}},
         "b.toml:2: [slots]: 'x' is 6 here but 5 earlier"},
        {"a table without name or id", {src("a.toml", "[[table]]\nrows = []\n")}, "a table needs a name or an id"},
        {"duplicate ids",
         {src("a.toml", "[[table]]\nname = \"a\"\nid = 2500\n[[table]]\nname = \"b\"\nid = 2500\n")},
         "a.toml:5: table 'b': id 2500 is already used at a.toml:2"},
        {"a reserved id", {src("a.toml", "[[table]]\nid = 1003\n")}, "table 1003: id 1003 is reserved"},
        {"id 0", {src("a.toml", "[[table]]\nid = 0\n")}, "table 0: ids are 1 or more"},
        {"17 key columns",
         {src("a.toml", "[[table]]\nname = \"t\"\nkeys = [" + repeat("5,", 16) + "5]\n")},
         "a.toml:4: table 't': 17 key columns are more than 16"},
        {"slot 300", {src("a.toml", "[[table]]\nname = \"t\"\nkeys = [300]\n")}, "slot 300 is outside 0-299"},
        {"unknown slot name", {src("a.toml", "[[table]]\nname = \"t\"\nkeys = [\"nope\"]\n")}, "unknown slot 'nope'"},
        {"a literal wildcard key",
         {src("a.toml", "[[table]]\nname = \"t\"\nkeys = [5]\nrows = [{ when = [-32768], data = [1, 2, 3] }]\n")},
         "a.toml:5: table 't': key -32768 is the wildcard: write \"*\""},
        {"a when of the wrong length",
         {src("a.toml", "[[table]]\nname = \"t\"\nkeys = [5, 6]\nrows = [{ when = [1], data = [1, 2, 3] }]\n")},
         "'when' has 1 keys, the table has 2"},
        {"an int8 value out of range",
         {src("a.toml", "[[table]]\nname = \"t\"\ntype = \"int8\"\nrows = [{ data = [1, 200, 3] }]\n")},
         "a.toml:5: table 't': int8 value 200 is outside -128 to 127"},
        {"an int16 value out of range",
         {src("a.toml", "[[table]]\nname = \"t\"\ntype = \"int16\"\nrows = [{ data = [1, -40000, 3] }]\n")},
         "int16 value -40000 is outside -32768 to 32767"},
        {"an int32 value out of range",
         {src("a.toml", "[[table]]\nname = \"t\"\nrows = [{ data = [1, 2147483648, 3] }]\n")},
         "value 2147483648 is outside"},
        {"a value row of 2 elements",
         {src("a.toml", "[[table]]\nname = \"t\"\nrows = [{ data = [1, 2] }]\n")},
         "a value row has 3 elements, not 2"},
        {"text over 255 bytes",
         {src("a.toml",
              "[[table]]\nname = \"t\"\ntype = \"text\"\nrows = [{ text = \"" + std::string(256, 'x') + "\" }]\n")},
         "text of 256 bytes is over 255 bytes"},
        {"text with a NUL",
         {src("a.toml", "[[table]]\nname = \"t\"\ntype = \"record\"\nrows = [{ text = \"a\\u0000b\" }]\n")},
         "text contains a NUL character"},
        {"more than 32767 rows",
         {src("a.toml", "[[table]]\nname = \"t\"\nitems = { slot = 46, values = [" + manyValues + "] }\n")},
         "32768 rows are more than 32767"},
        {"an unknown name",
         {src("a.toml", "[[table]]\nname = \"t\"\nrows = [{ data = [1, \"nope\", 3] }]\n")},
         "unknown name 'nope'"},
        {"a default that is not listed",
         {src("a.toml", "[[table]]\nname = \"t\"\nitems = { slot = 46, values = [1, 2], default = 3 }\n")},
         "the default is not one of the values"},
        {"a whole table with keys",
         {src("a.toml", "[[table]]\nname = \"t\"\nmode = \"whole\"\nkeys = [5]\n")},
         "a whole table has no key columns"},
        {"a chain of texts",
         {src("a.toml", "[[table]]\nname = \"t\"\nmode = \"chain\"\ntype = \"text\"\n")},
         "leave out 'type'"},
        {"a fallback table without a wildcard row",
         {src("a.toml",
              "[[table]]\nname = \"t\"\nmode = \"first\"\nfallback = true\nkeys = [5]\n"
              "rows = [{ when = [\"*\"], data = [1, 2, 3] }, { when = [1], data = [1, 2, 3] }]\n")},
         "a.toml:2: table 't': a fallback table's last row must have \"*\" for every key"},
        {"fallback outside mode first",
         {src("a.toml", "[[table]]\nname = \"t\"\nfallback = true\n")},
         "'fallback' is for tables of mode \"first\""},
        {"a category of the other kind",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\ntables = [\"t\"]\n"
              "[[table]]\nname = \"t\"\ntype = \"text\"\nrows = [{ text = \"x\" }]\n")},
         "a.toml:2: category 3022 (value): lists table 't', a table of strings"},
        {"a chain to the other kind",
         {src("a.toml",
              "[[category]]\nid = 3100\nkind = \"string\"\ntables = [\"c\"]\n"
              "[[table]]\nname = \"c\"\nmode = \"chain\"\nkeys = [5]\nrows = [{ when = [1], next = \"t\" }]\n" +
                  kValueTable)},
         "category 3100 (string): lists table 'c', which leads to table 't', a table of values"},
        {"a missing listed table",
         {src("a.toml", "[[category]]\nid = 3022\nkind = \"value\"\ntables = [\"t\", \"u\"]\n" + kValueTable)},
         "a.toml:5: category 3022 (value): listed table 'u' is not defined"},
        {"128 listed tables",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\ntables = [" + repeat("\"t\",", 128) + "]\n" + kValueTable)},
         "128 listed tables are more than 127"},
        {"a category without kind",
         {src("a.toml", "[[category]]\nid = 3022\ntables = []\n")},
         "a category needs kind = \"value\" or \"string\""},
        {"more than the capacity",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\ncapacity = 1\ntables = [\"t\"]\n"
              "[[table]]\nname = \"t\"\nkeys = [5]\n"
              "rows = [{ when = [1], data = [1, 2, 3] }, { when = [\"*\"], data = [4, 5, 6] }]\n")},
         "a.toml:2: category 3022 (value): gives 2 rows, more than its capacity 1, when slot 5 = 1"},
        {"a missed exact count",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\nrows = 2\ntables = [\"t\"]\n"
              "[[table]]\nname = \"t\"\nkeys = [5]\n"
              "rows = [{ when = [1], data = [1, 2, 3] }, { when = [\"*\"], data = [4, 5, 6] }]\n")},
         "gives 1 rows, not 2, when slot 5 = any other value"},
        {"a missing end mark",
         {src("a.toml",
              "[[category]]\nid = 3024\nkind = \"value\"\nends_with = 3691\ntables = [\"t\"]\n"
              "[[table]]\nname = \"t\"\nkeys = [2]\n"
              "items = [{ slot = 46, values = [1, 3691], when = [1] }, { slot = 46, values = [2], when = [2] }]\n")},
         "its last value is 2, not the end mark 3691, when slot 2 = 2"},
        {"a chain leaf of more than 200 rows",
         {src("a.toml",
              "[[category]]\nid = 3024\nkind = \"value\"\ntables = [\"c\"]\n"
              "[[table]]\nname = \"c\"\nmode = \"chain\"\nrows = [{ next = \"t\" }]\n"
              "[[table]]\nname = \"t\"\nitems = { slot = 46, values = [" +
                  repeat("1,", 201) + "] }\n")},
         "table 'c': gives 201 rows for every condition set, more than the 200 one listed table may give; a "
         "chain's table cannot be split"},
        {"an ambiguous chain",
         {src("a.toml",
              "[[table]]\nname = \"c\"\nmode = \"chain\"\nkeys = [5, 6]\n"
              "rows = [\n{ when = [1, \"*\"], next = \"t\" },\n{ when = [\"*\", 2], next = \"t\" },\n]\n" +
                  kValueTable)},
         "a.toml:8: table 'c': ambiguous chain: this row and the row at a.toml:7 can match the same conditions"},
        {"a chain row without next",
         {src("a.toml", "[[table]]\nname = \"c\"\nmode = \"chain\"\nrows = [{ when = [] }]\n")},
         "a chain row needs 'next'"},
        {"a chain to a missing table",
         {src("a.toml", "[[table]]\nname = \"c\"\nmode = \"chain\"\nrows = [{ next = \"nope\" }]\n")},
         "next table 'nope' is not defined"},
        {"a cyclic chain",
         {src("a.toml",
              "[[table]]\nname = \"a\"\nmode = \"chain\"\nrows = [{ next = \"b\" }]\n"
              "[[table]]\nname = \"b\"\nmode = \"chain\"\nrows = [{ next = \"a\" }]\n")},
         "cyclic chain: table 'a' -> table 'b' -> table 'a'"},
        {"a chain 33 deep", {src("a.toml", deepChain)}, "chains run 33 tables deep, more than 32"},
        {"too many condition sets",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\ntables = [\"t\"]\n"
              "[[table]]\nname = \"t\"\nkeys = [5, 6, 7]\nrows = [" +
                  wideRows + "]\n")},
         "its tables are too large to check (over 1000000 condition sets); split them"},
        {"a table defined twice",
         {src("a.toml", kValueTable), Source{"b.toml", kValueTable}},
         "b.toml:1: table 't': defined again (first at a.toml:2); say replace = true to replace it"},
        {"a category defined twice",
         {src("a.toml",
              "[[category]]\nid = 3022\nkind = \"value\"\ntables = []\n"
              "[[category]]\nid = 3022\nkind = \"value\"\ntables = []\n")},
         "a.toml:6: category 3022 (value): defined again"},
        {"replace without a first definition",
         {src("a.toml", "[[table]]\nname = \"t\"\nreplace = true\n")},
         "replace = true, but there is no earlier definition"},
        {"an array too wide",
         {src("a.toml", "[[tree]]\nname = \"x\"\nentries = [{ array = [1], width = 9 }]\n")},
         "a.toml:4: tree 'x': width 9 is outside 1 to 8"},
        {"an array value too large for its width",
         {src("a.toml", "[[tree]]\nname = \"x\"\nentries = [{ array = [256], width = 1 }]\n")},
         "array value 256 is outside -128 to 255"},
        {"delta over 8-byte elements",
         {src("a.toml", "[[tree]]\nname = \"x\"\ndelta = true\nentries = [{ array = [1], width = 8 }]\n")},
         "a delta-coded tree holds arrays of 1, 2 or 4-byte elements only"},
        {"an entry of two kinds",
         {src("a.toml", "[[tree]]\nname = \"x\"\nentries = [{ array = [1], bytes = \"a\" }]\n")},
         "an entry holds exactly one of 'array', 'bytes', 'tree' or 'empty'"},
        {"sub-trees 17 deep",
         {src("a.toml", "[[tree]]\nname = \"x\"\nentries = [" + repeat("{ tree = { entries = [", 17) +
                            repeat("] } }", 17) + "]\n")},
         "sub-trees nest deeper than 16"},
        {"a tree under another tag",
         {src("a.toml", "[[tree]]\nname = \"x\"\nunder = 10\n")},
         "a tree is listed under 8 or 12"},
        {"a binary of a missing tree",
         {src("a.toml", "[[binary]]\nid = 1\ntree = \"nope\"\n")},
         "a.toml:4: binary 1: tree 'nope' is not defined"},
        {"two binaries that can match together",
         {src("a.toml",
              "[[tree]]\nname = \"x\"\n[[binary]]\nid = 1\ntree = \"x\"\n"
              "[[binary]]\nid = 1\nwhen = { 5 = 2 }\ntree = \"x\"\n")},
         "a.toml:7: binary 1: can match the same conditions as the binary at a.toml:4"},
        {"a binary conditioned on slot 1",
         {src("a.toml", "[[tree]]\nname = \"x\"\n[[binary]]\nid = 1\nwhen = { 1 = 2 }\ntree = \"x\"\n")},
         "slot 1 holds the binary's id"},
    };
    for (const auto& c : cases) {
        const tblc::Result r = tblc::compile(c.sources);
        EXPECT_FALSE(r.ok()) << c.name;
        // A refused result must carry no bytes at all, so a caller has no half-built file to write
        // out.
        EXPECT_TRUE(r.bytes.empty()) << c.name;
        EXPECT_NE(errorsOf(r).find(c.expected), std::string::npos)
            << c.name << "\n  expected: " << c.expected << "\n  got: " << errorsOf(r);
    }
}

// ---- compiled sources through the reader ----

class Compiled : public ::testing::Test {
  protected:
    // Compiles the sources into the sandbox; returns the folder.
    std::string write(const std::vector<Source>& sources, const char* name = "t.TBL") {
        const tblc::Result r = tblc::compile(sources);
        // A failure here prints the messages but goes on, since ASSERT_TRUE cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(r.ok()) << errorsOf(r);
        const std::filesystem::path folder = orbtest::sandboxRoot() / "compiled";
        std::filesystem::create_directories(folder);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the reader opens it. Opening it this way also empties an earlier file of
        // the same name. Binary mode keeps the bytes unchanged.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
        return folder.string();
    }
    // Asks the public reader function for one category and keeps the value field of each row. A
    // negative result comes back as a list with that single code, so a failed query shows up as a
    // mismatch in the caller's comparison.
    std::vector<int32_t> valuesOf(const std::string& folder, int category, std::vector<tagCSCommonV> conditions) {
        // The size must agree with the 1024 passed as the last argument, which tells the reader
        // how many rows fit.
        std::vector<tagCSCommonV> out(1024);
        const int rc = CSGetCategoryInfoV("t.TBL", folder.c_str(), category, conditions.data(), out.data(),
                                          static_cast<int16_t>(conditions.size()), 1024);
        if (rc < 0) return {rc};
        std::vector<int32_t> v;
        for (int i = 0; i < rc; ++i) v.push_back(out[i].value);
        return v;
    }
};

// 450 values are more than the 200 rows one listed table may give, so the compiler has to spread
// long over several tables and keep them between head and tail. The expected list is -1, then 0 to
// 449, then -2: 1 + 450 + 1 = 452 rows, which is what capacity and rows demand.
TEST_F(Compiled, ALongListIsSplitIntoListedTablesInOrder) {
    std::string values;
    for (int i = 0; i < 450; ++i) values += std::to_string(i) + ",";
    const std::string folder = write({src("a.toml",
                                          "[[category]]\nid = 3027\nkind = \"value\"\ncapacity = 452\nrows = 452\n"
                                          "tables = [\"head\", \"long\", \"tail\"]\n"
                                          "[[table]]\nname = \"head\"\nrows = [{ data = [0, -1, 0] }]\n"
                                          "[[table]]\nname = \"long\"\nitems = { slot = 46, values = [" +
                                              values +
                                              "] }\n"
                                              "[[table]]\nname = \"tail\"\nrows = [{ data = [0, -2, 0] }]\n"
                                              "[[category]]\nid = 3028\nkind = \"value\"\ncapacity = 2\n"
                                              "tables = [\"tail\", \"head\"]\n")});
    const std::vector<int32_t> got = valuesOf(folder, 3027, {});
    std::vector<int32_t> expected = {-1};
    for (int i = 0; i < 450; ++i) expected.push_back(i);
    expected.push_back(-2);
    EXPECT_EQ(got, expected);
    // Category 3028 lists the same two tables the other way round, so the order comes from the
    // listing and not from where the tables are defined.
    EXPECT_EQ(valuesOf(folder, 3028, {}), (std::vector<int32_t>{-2, -1}));
}

// The overlay has no format line of its own and uses the slot name control from the common source.
// Category 3022 names table a, so it picks up the replaced rows without being defined again: with
// slot 5 = 7 both new rows match and give 3 and 4, where the old table would have given 1.
TEST_F(Compiled, LaterSourcesAddAndReplace) {
    const Source common =
        src("common.toml",
            "[slots]\ncontrol = 5\n"
            "[[category]]\nid = 3022\nkind = \"value\"\ntables = [\"a\"]\n"
            "[[table]]\nname = \"a\"\nkeys = [\"control\"]\nrows = [{ when = [\"*\"], data = [0, 1, 0] }]\n");
    const Source overlay = Source{"overlay.toml",
                                  "[[category]]\nid = 3023\nkind = \"value\"\ntables = [\"b\"]\n"
                                  "[[table]]\nname = \"b\"\nrows = [{ data = [0, 2, 0] }]\n"
                                  "[[table]]\nname = \"a\"\nreplace = true\nkeys = [\"control\"]\n"
                                  "rows = [{ when = [7], data = [0, 3, 0] }, { when = [\"*\"], data = [0, 4, 0] }]\n"};
    // common has to come first, because replace = true is refused when there is no earlier
    // definition.
    const std::string folder = write({common, overlay});
    EXPECT_EQ(valuesOf(folder, 3022, {{5, 7, 0}}), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(valuesOf(folder, 3023, {}), (std::vector<int32_t>{2}));
}

TEST_F(Compiled, IdsAreKeptOrAllocatedAroundThem) {
    // Named tables get ids from 2000 in the order of their names, around given ones.
    const std::string folder = write({src("a.toml",
                                          "[[category]]\nid = 3022\nkind = \"value\"\ntables = [\"b\", \"a\", 2000]\n"
                                          "[[table]]\nname = \"b\"\nrows = [{ data = [0, 2, 0] }]\n"
                                          "[[table]]\nname = \"a\"\nrows = [{ data = [0, 1, 0] }]\n"
                                          "[[table]]\nid = 2000\nrows = [{ data = [0, 0, 0] }]\n"
                                          "[[category]]\nid = 3023\nkind = \"value\"\ntables = [2001, 2002]\n")});
    EXPECT_EQ(valuesOf(folder, 3022, {}), (std::vector<int32_t>{2, 1, 0}));
    // b is written first, but a comes first by name and 2000 is taken, so a becomes 2001 and b
    // becomes 2002. Listing those ids gives a's value 1 and then b's 2.
    EXPECT_EQ(valuesOf(folder, 3023, {}), (std::vector<int32_t>{1, 2}));
}

// ---- the programs ----

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    // The shell runs the command, so its words are split at spaces, and 2>&1 puts error messages
    // into the same text as normal output.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the program to end and gives its wait status, so it must follow the loop
    // that reads the output to its end.
    const int rc = pclose(p);
    // A program that was ended by a signal has no exit code and is reported as -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Reads the whole file as it is. A file that cannot be opened gives an empty list, not an error,
// so a caller that compares two files needs another check that they exist.
std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kTblc = QUILLET_TBLC;
const std::string kTbldump = QUILLET_TBLDUMP;
const std::string kFixture = std::string(QUILLET_FIXTURE_DIR) + "/mini.TBL";

// Nothing that changes from run to run, such as the output name or the time, may get into the
// compiled file.
TEST(CompilerPrograms, OutputIsDeterministic) {
    const std::string dir = (orbtest::sandboxRoot() / "out").string();
    std::filesystem::create_directories(dir);
    int status = -1;
    run(kTblc + " -o " + dir + "/one.TBL " + QUILLET_FIXTURE_SOURCE, &status);
    EXPECT_EQ(status, 0);
    run(kTblc + " -o " + dir + "/two.TBL " + QUILLET_FIXTURE_SOURCE, &status);
    EXPECT_EQ(status, 0);
    const std::vector<char> one = bytesOf(dir + "/one.TBL");
    // Two missing files would compare equal as empty lists, so one is checked first.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, bytesOf(dir + "/two.TBL"));
    // The stored mini.TBL has to match what the compiler makes of the fixture source, so a change
    // to either the source or the output format means renewing it.
    EXPECT_EQ(one, bytesOf(kFixture));
}

TEST(CompilerPrograms, TheDumpedSourceCompilesBackToTheSameBytes) {
    const std::string dir = (orbtest::sandboxRoot() / "dump").string();
    std::filesystem::create_directories(dir);
    // An overlay adds a tree under the main tag that no binary names.
    std::ofstream(dir + "/overlay.toml") << "[[tree]]\nname = \"loose\"\nunder = 8\nentries = [{ bytes = \"x\" }]\n";
    // The second pass builds a.TBL with --clear, but the compile of the dump gets no such flag.
    // For equal bytes the dump itself must carry whatever --clear changed.
    for (const std::string& flags : {std::string(), std::string("--clear ")}) {
        SCOPED_TRACE(flags);
        int status = -1;
        run(kTblc + " " + flags + "-o " + dir + "/a.TBL " + QUILLET_FIXTURE_SOURCE + " " + dir + "/overlay.toml",
            &status);
        ASSERT_EQ(status, 0);
        // run() also catches the error stream, so a warning from tbldump would end up in dump.toml
        // and go to the compiler with it. The file closes at the end of the statement, before tblc
        // reads it.
        std::ofstream(dir + "/dump.toml") << run(kTbldump + " " + dir + "/a.TBL --toml", &status);
        ASSERT_EQ(status, 0);
        const std::string out = run(kTblc + " -o " + dir + "/b.TBL " + dir + "/dump.toml", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(bytesOf(dir + "/a.TBL"), bytesOf(dir + "/b.TBL"));
    }
}

// Compares the complete output, so a change in spacing or in an error text fails the test.
// Conditions are written slot=value after the category. An answered query exits with 0, and one
// that ends in a reader error prints its code and text and exits with 1.
TEST(CompilerPrograms, TbldumpPrintsAQuerysAnswer) {
    const struct {
        std::string args;
        // Non-ASCII text is given as UTF-8 bytes. The literal in the string query is broken after
        // \xa9 because a hex escape takes in every hex digit that follows, and the next letter is
        // an f.
        std::string expected;
        int status;
    } cases[] = {
        {"--query value 3022 5=3572",
         "value 3022 5=3572: 6 rows\n  10 3400 0\n  11 3401 0\n  12 -32768 0\n  13 32767 0\n  14 -1 0\n"
         "  0 4020 0\n",
         0},
        {"--query string 3100 6=1",
         "string 3100 6=1: 3 rows\n  0 \"@Viewer\" 9002\n  1 \"Fernhollow\" 9000\n  0 \"Pr\xc3\xa9"
         "f\xc3\xa9rences\" 1\n",
         0},
        {"--query value 4000", "value 4000: error -2009 (no index row matches)\n", 1},
        {"--query value 3022 300=1", "value 3022 300=1: error -2004 (condition slot outside 0-299)\n", 1},
        {"--query format", "format: 1\n", 0},
        {"--query binary 7", "binary 7: 56 bytes\n  array w4 [0 1 1 1 1 1 1 1]\n", 0},
    };
    for (const auto& c : cases) {
        int status = -1;
        // run() sets status as a side effect, so the output check has to come before the status
        // check.
        EXPECT_EQ(run(kTbldump + " " + kFixture + " " + c.args, &status), c.expected) << c.args;
        EXPECT_EQ(status, c.status) << c.args;
    }
}

TEST(CompilerPrograms, TblcReportsErrorsAndWritesNothing) {
    const std::string dir = (orbtest::sandboxRoot() / "bad").string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/bad.toml") << "format = 1\n[[table]]\nname = \"t\"\nkeys = [300]\n";
    int status = -1;
    const std::string out = run(kTblc + " -o " + dir + "/bad.TBL " + dir + "/bad.toml", &status);
    EXPECT_EQ(status, 1);
    // The whole output is compared, so the one bad slot must give one message and nothing else.
    EXPECT_EQ(out, dir + "/bad.toml:4: table 't': slot 300 is outside 0-299\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.TBL"));
    // No temporary file may stay behind next to the output either.
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.TBL.tmp"));
    // A source file that does not exist gives the same exit code as a refused one.
    run(kTblc + " -o " + dir + "/x.TBL " + dir + "/missing.toml", &status);
    EXPECT_EQ(status, 1);
}

TEST(CompilerPrograms, TbldumpShowsEveryTableAndTree) {
    int status = -1;
    const std::string out = run(kTbldump + " " + kFixture, &status);
    EXPECT_EQ(status, 0);
    // These are samples and not the complete dump, so other parts of the output may change. The
    // first chain row is cut after the arrow, which keeps the test independent of the next table's
    // id. In the int8 table two rows of three one-byte elements take 2 * 3 = 6 bytes, with no
    // padding between them.
    for (const char* part : {
             "header: \"KWTB\" version 1, list of tag 8 at 16",
             "table 1000: 92 bytes",
             "mode chain (0), status 0, key slots [5], type int32 (4) x 1, rows 2\n  [3572] -> ",
             "mode first (2), status 0, key slots [3 5], type int32 (4) x 3, rows 3\n  [8114 3572] 0 4021 0\n",
             "type int8 (1) x 3, rows 2, data 6 bytes\n  1 -2 3\n  4 5 -128\n",
             "flags scramble lzw delta\n  array w2 [5 1 1]\n  tree, flags scramble lzw\n    bytes \"deep\"\n    "
             "empty\n",
         }) {
        EXPECT_NE(out.find(part), std::string::npos) << part;
    }
}

}  // namespace
