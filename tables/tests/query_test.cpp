// The exported queries on small files built with the writer: broken format
// tables, kind mismatches, the working-buffer limits and the failure codes of
// each step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillet/quillet.h"
#include "table_files.h"

namespace {

using namespace tabletest;
using quillet::writer::recordData;
using quillet::writer::textData;

// Writes small table files to disk and checks the count or error code each exported query gives
// for them. The helpers build table specifications, which a file builder stores under ids: 1000
// for the format table, 1001 and 1002 for the main tables, 1003 and 1004 for the value and string
// indexes, and 2000 upwards for the tables an index row lists. A query therefore passes the format
// table, then an index row, then each listed table, and the cases break one of these steps at a
// time. The fixture class writes one file holding many such categories, and its two query helpers
// refill their result arrays on every call.
constexpr int32_t W = quillet::kWildcard;

// An index row of category `category` listing `ids` (padded with 0 to `width`).
Row indexRow(int32_t category, std::vector<int32_t> ids, size_t width) {
    // Rows of one table share a width, so short lists are filled up. The zeros are not taken as
    // table ids: a row listing 2000 and 2001 among 127 places still answers from just those two.
    // Callers keep the list within the width, since resize would also cut a longer one.
    ids.resize(width, 0);
    return row({category}, ids);
}

// The rows are keyed on slot 1, the slot that holds the category, which is why a condition on slot
// 1 can redirect a query. Pass the same width that the rows were padded to.
TableSpec indexTable(std::vector<Row> rows, int16_t width) {
    return table(quillet::kModeAll, {1}, std::move(rows), 4, width);
}

// Without key slots every row matches whatever the conditions are, so a query's count is the
// table's row count. A count of 2 gives {1, "r0", 9000} and {2, "r1", 9000}.
TableSpec recordTable(int count, int32_t firstKey = 1) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) rows.push_back(Row{{}, recordData(firstKey + i, "r" + std::to_string(i), 9000)});
    return table(quillet::kModeAll, {}, std::move(rows), quillet::kRecord, 1);
}

// Also without key slots. A count of 3 gives {0, 1, 9000}, {1, 2, 9000} and {2, 3, 9000}, and a
// count of 0 gives a table that exists but is empty.
TableSpec valueTable(int count) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) rows.push_back(row({}, {i, i + 1, 9000}));
    return table(quillet::kModeAll, {}, std::move(rows));
}

// Everything but the format table is sound, so any failure comes from that table. The categories
// give three rows and the main tables two, which keeps the answers of the queries apart.
std::string withFormat(const TableSpec& format, const char* name) {
    return FileBuilder()
        .add(1000, format)
        .add(1001, recordTable(2))
        .add(1002, valueTable(2))
        .add(1003, indexTable({indexRow(3022, {2000}, 1)}, 1))
        .add(1004, indexTable({indexRow(3100, {2100}, 1)}, 1))
        .add(2000, valueTable(3))
        .add(2100, recordTable(3))
        .write(name);
}

TEST(QueryFormat, BrokenFormatTablesGiveTheirCodes) {
    TableSpec unusable = formatTable();
    unusable.status = 1;
    // Holds element 0 but no element 1, the one that carries the format type.
    TableSpec oneElement = table(quillet::kModeWhole, {}, {row({}, {0})}, 4, 1);
    TableSpec texts = table(quillet::kModeWhole, {}, {Row{{}, textData("0")}}, quillet::kText, 1);
    // The three queries look at different parts of the format table. Element 0 = 1 stops the
    // category and main queries but still lets the type be read, while a nonzero status or a
    // negative type stops the category queries and leaves the main query working. In the last case
    // the type itself equals an error code, so the return value alone cannot tell the two apart.
    const struct {
        const char* name;
        std::optional<TableSpec> format;  // none: table 1000 missing
        int formatType, category, main;
    } cases[] = {
        {"good", formatTable(0, 7), 7, 3, 0},
        {"missing", std::nullopt, CS_ERR_FORMAT, CS_ERR_CONSISTENCY, CS_ERR_CONSISTENCY},
        {"texts", texts, CS_ERR_FORMAT, CS_ERR_CONSISTENCY, CS_ERR_CONSISTENCY},
        {"element 0 above 0", formatTable(1, 1), 1, CS_ERR_INCONSISTENT, CS_ERR_INCONSISTENT},
        {"element 0 below 0", formatTable(-5, 1), 1, 3, 0},
        {"status nonzero", unusable, CS_ERR_STATUS, CS_ERR_STATUS, 0},
        {"one element", oneElement, CS_ERR_FORMAT, CS_ERR_FORMAT, 0},
        {"negative type", formatTable(0, -1), -1, CS_ERR_STATUS, 0},
        {"type equal to an error code", formatTable(0, CS_ERR_FORMAT), CS_ERR_FORMAT, CS_ERR_STATUS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder;
        if (c.format) {
            folder = withFormat(*c.format, "format.TBL");
        } else {
            // This file has no string index and no main tables either, yet the queries that need
            // them must give the consistency code: the format table is checked before they are
            // looked for.
            folder = FileBuilder()
                         .add(1003, indexTable({indexRow(3022, {2000}, 1)}, 1))
                         .add(2000, valueTable(3))
                         .write("format.TBL");
        }
        EXPECT_EQ(CSGetTableFormatType("format.TBL", folder.c_str()), c.formatType);
        tagCSCommonV v[8];
        tagResultS s[8];
        EXPECT_EQ(CSGetCategoryInfoV("format.TBL", folder.c_str(), 3022, nullptr, v, 0, 8), c.category);
        // Category 3100 lists a table of three records just as 3022 lists one of three rows, so
        // one expected number serves both queries.
        EXPECT_EQ(CSGetCategoryInfoS("format.TBL", folder.c_str(), 3100, nullptr, s, 0, 8),
                  c.category == 3 ? 3 : c.category);
        int16_t ns = -1, nv = -1;
        EXPECT_EQ(CSGetMainInfo("format.TBL", folder.c_str(), s, v, &ns, &nv, 8, 8), c.main);
        // Tables 1001 and 1002 have two rows each. On failure both counts are set to 0 instead of
        // keeping their -1.
        EXPECT_EQ(ns, c.main == 0 ? 2 : 0);
        EXPECT_EQ(nv, c.main == 0 ? 2 : 0);
    }
}

// A file whose categories each show one way a listed table can fail.
class CategorySteps : public ::testing::Test {
  protected:
    // Runs before each test of the class and writes the file anew, so no test depends on another.
    void SetUp() override {
        // 127 ids is the longest list a query accepts, and it lets category 3027 fill its row with
        // no padding at all.
        const size_t w = 127;
        std::vector<Row> valueIndex = {
            indexRow(3022, {2000, 2001}, w),
            indexRow(3023, {2002}, w),  // string records
            indexRow(3024, {}, w),      // first id 0
            indexRow(3025, {2010}, w),  // 201 rows
            indexRow(3026, {2011}, w),  // 200 rows
            indexRow(3027, std::vector<int32_t>(127, 2001), w),
            indexRow(3029, {9999}, w),        // first table missing
            indexRow(3030, {2000, 9999}, w),  // second table missing
            indexRow(3031, {2012}, w),        // two elements per row
            indexRow(3032, {2013}, w),        // rows without element data
            indexRow(3033, {2014}, w),        // status nonzero
            indexRow(3034, {2000, 2002}, w),  // second table of the other kind
        };
        std::vector<Row> stringIndex = {
            indexRow(3100, {2002, 2015}, w), indexRow(3101, {2000}, w),  // integers
            indexRow(3102, {9999}, w),                                   // first table missing
            indexRow(3103, {2002, 9999}, w),                             // second table missing
            indexRow(3104, {2016}, w),                                   // 201 records
            indexRow(3105, {2017}, w),                                   // texts of two elements
        };
        // Its one row is valid, so only the status can make the query fail.
        TableSpec unusable = valueTable(1);
        unusable.status = 1;
        // The wildcard text fills its 256 bytes completely and leaves no room for a terminator.
        // With slot 5 = 7 both rows match, which puts an unterminated text directly before a
        // normal one.
        std::vector<Row> texts = {Row{{W}, textData(std::string(256, 'x'))}, Row{{7}, textData("seven")}};
        // Table 2000 gives every matching row: slot 5 = 7 gives {1, 2, 3} and {4, 5, 6}, 9 gives
        // only the wildcard row, and 8 gives {4, 5, 6} and {7, 8, 9}. Table 2001 stops at its
        // first match, so it adds {10, 11, 12} and never {13, 14, 15}.
        folder_ = FileBuilder()
                      .add(1000, formatTable())
                      .add(1003, indexTable(valueIndex, w))
                      .add(1004, indexTable(stringIndex, w))
                      .add(2000, table(quillet::kModeAll, {5},
                                       {row({7}, {1, 2, 3}), row({W}, {4, 5, 6}), row({8}, {7, 8, 9})}))
                      .add(2001, table(quillet::kModeFirst, {6}, {row({W}, {10, 11, 12}), row({W}, {13, 14, 15})}))
                      .add(2002, table(quillet::kModeAll, {},
                                       {Row{{}, recordData(4, "@Viewer", 9002)}, Row{{}, recordData(5, "b", 9000)}},
                                       quillet::kRecord, 1))
                      .add(2010, valueTable(201))
                      .add(2011, valueTable(200))
                      .add(2012, table(quillet::kModeAll, {}, {row({}, {1, 2})}, 4, 2))
                      .add(2013, table(quillet::kModeAll, {}, {row({}, {1, 2, 3})}, 8, 3))
                      .add(2014, unusable)
                      .add(2015, table(quillet::kModeAll, {5}, texts, quillet::kText, 1))
                      .add(2016, recordTable(201))
                      .add(2017, table(quillet::kModeAll, {}, {Row{{}, Bytes(512, 'y')}}, quillet::kText, 2))
                      .write("steps.TBL");
    }

    int values(int category, std::vector<tagCSCommonV> conditions = {}) {
        // Refilled on each call, so rows from an earlier query cannot pass for new ones, and -7
        // marks entries the query did not write. The 300 entries exceed the 200 rows a query can
        // work with, so the failure at 201 rows is the query's own limit and not the caller's
        // capacity.
        results_.assign(300, tagCSCommonV{-7, -7, -7});
        return CSGetCategoryInfoV("steps.TBL", folder_.c_str(), category, conditions.data(), results_.data(),
                                  static_cast<int16_t>(conditions.size()), 300);
    }
    int strings(int category, std::vector<tagCSCommonV> conditions = {}) {
        strings_.assign(300, tagResultS{});
        return CSGetCategoryInfoS("steps.TBL", folder_.c_str(), category, conditions.data(), strings_.data(),
                                  static_cast<int16_t>(conditions.size()), 300);
    }

    // Set by SetUp and used by both query helpers. The two arrays below hold the entries of the
    // latest call only.
    std::string folder_;
    std::vector<tagCSCommonV> results_;
    std::vector<tagResultS> strings_;
};

TEST_F(CategorySteps, ValueQueries) {
    // Counts add up over the listed tables: slot 5 = 7 gives two rows from 2000 and one from 2001,
    // while 9 gives one from each. Category 3027 lists 2001 127 times and gets one row each time.
    // Rows without element data give 0, but rows of two elements are an error, because a value row
    // needs three.
    const struct {
        const char* name;
        int category;
        std::vector<tagCSCommonV> conditions;
        int expected;
    } cases[] = {
        {"two listed tables", 3022, {{5, 7, 0}}, 3},
        {"other slot value", 3022, {{5, 9, 0}}, 2},
        {"unknown category", 3999, {}, CS_ERR_NO_INDEX_ROW},
        {"slot 1 names the category", 3999, {{1, 3022, 0}, {5, 8, 0}}, 3},
        {"string table", 3023, {}, CS_ERR_VALUE_TABLE},
        {"index row starting with 0", 3024, {}, 0},
        {"201 rows", 3025, {}, CS_ERR_VALUE_TABLE},
        {"200 rows", 3026, {}, 200},
        {"127 listed tables", 3027, {}, 127},
        {"first table missing", 3029, {}, CS_ERR_VALUE_TABLE},
        {"second table missing", 3030, {}, CS_ERR_VALUE_TABLE},
        {"two elements per row", 3031, {}, CS_ERR_VALUE_TABLE},
        {"no element data", 3032, {}, 0},
        {"status nonzero", 3033, {}, CS_ERR_VALUE_TABLE},
        {"second table of strings", 3034, {}, CS_ERR_VALUE_TABLE},
    };
    for (const auto& c : cases) EXPECT_EQ(values(c.category, c.conditions), c.expected) << c.name;

    ASSERT_EQ(values(3022, {{5, 8, 0}}), 3);
    // Rows follow the order of the listed tables and, within a table, the stored order, so the
    // wildcard row comes before the exact match for 8.
    const int32_t expected[3][3] = {{4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results_[i].slot, expected[i][0]);
        EXPECT_EQ(results_[i].value, expected[i][1]);
        EXPECT_EQ(results_[i].third, expected[i][2]);
    }
    // The first entry behind the three returned rows still has its marker.
    EXPECT_EQ(results_[3].slot, -7);
}

TEST_F(CategorySteps, StringQueries) {
    // The first case gives 4: two records from table 2002 and two texts from 2015. Value category
    // 3022 has no row in the string index, so it is unknown here instead of being a table of the
    // wrong kind.
    const struct {
        const char* name;
        int category;
        std::vector<tagCSCommonV> conditions;
        int expected;
    } cases[] = {
        {"records and texts", 3100, {{5, 7, 0}}, 4},
        {"integer table", 3101, {}, CS_ERR_STRING_TABLE},
        // The first listed table's header is read before the kind is known.
        {"first table missing", 3102, {}, CS_ERR_VALUE_TABLE},
        {"second table missing", 3103, {}, CS_ERR_STRING_TABLE},
        {"201 records", 3104, {}, CS_ERR_STRING_TABLE},
        {"texts of two elements", 3105, {}, CS_ERR_STRING_TABLE},
        {"value category", 3022, {}, CS_ERR_NO_INDEX_ROW},
    };
    for (const auto& c : cases) EXPECT_EQ(strings(c.category, c.conditions), c.expected) << c.name;

    ASSERT_EQ(strings(3100, {{5, 7, 0}}), 4);
    // Records bring their own key and flag. Texts have neither, so they come back with key 0 and
    // flag 1.
    const struct {
        int32_t key;
        std::string text;
        int32_t flag;
    } expected[] = {{4, "@Viewer", 9002}, {5, "b", 9000}, {0, std::string(255, 'x'), 1}, {0, "seven", 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(strings_[i].key, expected[i].key);
        // Text stored without a terminator ends at byte 255.
        EXPECT_EQ(std::string(strings_[i].text), expected[i].text);
        EXPECT_EQ(strings_[i].flag, expected[i].flag);
    }
}

TEST(QueryLimits, TheIdListHoldsAt127Tables) {
    // The index row is exactly as wide as its list, and the listed table has one row, so 127 ids
    // give 127 rows. With 128 the index step itself fails. The 200 result entries would hold
    // either answer.
    for (int count : {127, 128}) {
        const std::string folder = FileBuilder()
                                       .add(1000, formatTable())
                                       .add(1003, indexTable({indexRow(3022, std::vector<int32_t>(count, 2000), count)},
                                                             static_cast<int16_t>(count)))
                                       .add(2000, valueTable(1))
                                       .write("ids.TBL");
        std::vector<tagCSCommonV> out(200);
        EXPECT_EQ(CSGetCategoryInfoV("ids.TBL", folder.c_str(), 3022, nullptr, out.data(), 0, 200),
                  count == 127 ? 127 : CS_ERR_INDEX);
    }
}

TEST(QueryMain, MissingEmptyOrTooLargeMainTablesGive2005) {
    // Has a row and differs from a good table only in its status.
    TableSpec unusable = recordTable(1);
    unusable.status = 1;
    const struct {
        const char* name;
        // An empty optional leaves the table out of the file, which is a different case from a
        // table with zero rows. Both must give the same code.
        std::optional<TableSpec> strings, values;
        int stringCapacity, valueCapacity;
        int expected;
    } cases[] = {
        {"good", recordTable(3), valueTable(2), 3, 2, 0},
        {"no string table", std::nullopt, valueTable(2), 3, 2, CS_ERR_MAIN},
        {"no value table", recordTable(3), std::nullopt, 3, 2, CS_ERR_MAIN},
        {"empty string table", recordTable(0), valueTable(2), 3, 2, CS_ERR_MAIN},
        {"empty value table", recordTable(3), valueTable(0), 3, 2, CS_ERR_MAIN},
        {"string capacity one short", recordTable(3), valueTable(2), 2, 2, CS_ERR_MAIN},
        {"value capacity one short", recordTable(3), valueTable(2), 3, 1, CS_ERR_MAIN},
        {"unusable string table", unusable, valueTable(2), 3, 2, CS_ERR_MAIN},
        {"16-bit values", recordTable(3), table(quillet::kModeAll, {}, {row({}, {1, 2, 3}, 2)}, 2), 3, 2, CS_ERR_MAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileBuilder b;
        b.add(1000, formatTable());
        if (c.strings) b.add(1001, *c.strings);
        if (c.values) b.add(1002, *c.values);
        const std::string folder = b.write("main.TBL");
        // Four entries are more than any capacity passed below, so the entry just past the
        // capacity exists and can be inspected.
        std::vector<tagResultS> s(4);
        std::vector<tagCSCommonV> v(4, tagCSCommonV{-7, -7, -7});
        int16_t ns = -1, nv = -1;
        EXPECT_EQ(
            CSGetMainInfo("main.TBL", folder.c_str(), s.data(), v.data(), &ns, &nv, c.stringCapacity, c.valueCapacity),
            c.expected);
        // The tables differ in size, 3 and 2, so swapped counts would show. A failure on either
        // side sets both to 0.
        EXPECT_EQ(ns, c.expected == 0 ? 3 : 0);
        EXPECT_EQ(nv, c.expected == 0 ? 2 : 0);
        // Nothing past the capacity.
        EXPECT_EQ(v[c.valueCapacity].slot, -7);
    }
}

}  // namespace
