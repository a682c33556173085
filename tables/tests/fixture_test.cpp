// The exported queries on the compiled fixture (tests/fixture/mini.toml): the
// answers of every mode and type, the slot rules, a missing file, and capacities
// that are one short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orbtest/paths.h"
#include "quillet/block.h"
#include "quillet/kwvs.h"
#include "quillet/quillet.h"
#include "quillet/tree.h"

namespace {

// Runs the exported queries against one compiled table file and compares whole answers with tables
// of expected rows. The value cases go through a helper that folds a query's rows or its error
// into one comparable list. The string, main-table and binary queries are called directly, because
// their results have other shapes. No state passes between tests: every call names the file and
// folder afresh, so the tests can run in any order. The failure tests use a file name that does
// not exist, or arrays with guard bytes behind them.
constexpr const char* kName = "mini.TBL";
constexpr const char* kFolder = QUILLET_FIXTURE_DIR;

using Conditions = std::vector<tagCSCommonV>;
using Rows = std::vector<std::vector<int32_t>>;

// The value rows, or the error as a single row {error}.
Rows values(int category, const Conditions& conditions, const char* name = kName) {
    // 64 entries are more than any expected answer here holds, so a failure in these cases comes
    // from the query and not from a full array.
    std::vector<tagCSCommonV> out(64);
    const int rc = CSGetCategoryInfoV(name, kFolder, category, conditions.data(), out.data(),
                                      static_cast<int16_t>(conditions.size()), static_cast<int>(out.size()));
    // An error becomes one row of one number. Value rows have three numbers, so the two cannot be
    // confused, and a return of 0 stays an empty list.
    if (rc < 0) return {{rc}};
    Rows rows;
    // The struct that carries a condition also carries a result: here its three fields are just
    // the three numbers of a row.
    for (int i = 0; i < rc; ++i) rows.push_back({out[i].slot, out[i].value, out[i].third});
    return rows;
}

TEST(FixtureQuery, ValueCategories) {
    // The two five-row answers that category 3022 chooses between. The conditions decide which one
    // comes back and which state row follows it.
    const Rows plain = {{10, 3400, 0}, {11, 3401, 0}, {12, -32768, 0}, {13, 32767, 0}, {14, -1, 0}};
    const Rows photo = {{10, 3424, 0}, {11, 3425, 0}, {12, 100000, 0}, {13, -1, 0}, {14, 0, 0}};
    // Takes the rows by value, so plain and photo stay unchanged from one case to the next. The
    // state row goes last because the comparison is ordered.
    auto with = [](Rows rows, std::vector<int32_t> state) {
        rows.push_back(std::move(state));
        return rows;
    };
    // An empty answer and an error are different results. Category 3023 with slot 5 = 3572 matches
    // no row and gives an empty list, while 3022 with slot 5 = 3574 finds no chain row and gives
    // the single row CS_ERR_VALUE_TABLE. Conditions apply in order: {5, 1} followed by {5, 3572}
    // answers as 3572 alone does, with state 4020.
    const struct {
        const char* name;
        int category;
        Conditions conditions;
        Rows expected;
    } cases[] = {
        {"chain through an unset function", 3022, {{5, 3572, 0}}, with(plain, {0, 4020, 0})},
        {"chain of two links", 3022, {{5, 3572, 0}, {6, 1, 0}}, with(photo, {0, 4020, 0})},
        {"chain of one link, fallback state", 3022, {{5, 3573, 0}}, with(plain, {0, 4000, 0})},
        {"first matching state", 3022, {{3, 8114, 0}, {5, 3572, 0}}, with(plain, {0, 4021, 0})},
        {"a later condition on a slot wins", 3022, {{5, 1, 0}, {5, 3572, 0}}, with(plain, {0, 4020, 0})},
        {"slot 1 replaces the category", 9999, {{1, 3022, 0}, {5, 3572, 0}}, with(plain, {0, 4020, 0})},
        {"no chain row matches", 3022, {{5, 3574, 0}}, {{CS_ERR_VALUE_TABLE}}},
        {"listed table matches no row", 3023, {{5, 3572, 0}}, {}},
        {"list shorthand", 3024, {}, {{46, 4320, 9000}, {46, 4321, 9002}, {46, 4322, 9000}, {46, 3691, 9000}}},
        {"whole table of bytes", 3025, {{5, 3572, 0}}, {{1, -2, 3}, {4, 5, -128}}},
        {"twelve keys, two match", 3026, {{2, 1, 0}, {14, 14, 0}}, {{1, 1, 1}, {2, 2, 2}}},
        {"twelve keys, all match",
         3026,
         {{2, 2, 0},
          {3, 3, 0},
          {5, 5, 0},
          {6, 6, 0},
          {7, 7, 0},
          {8, 8, 0},
          {9, 9, 0},
          {10, 10, 0},
          {11, 11, 0},
          {12, 12, 0},
          {13, 13, 0},
          {14, 14, 0}},
         {{2, 2, 2}, {3, 3, 3}}},
        {"no index row", 4000, {}, {{CS_ERR_NO_INDEX_ROW}}},
        {"string category", 3100, {}, {{CS_ERR_NO_INDEX_ROW}}},
        {"slot 300", 3022, {{300, 1, 0}}, {{CS_ERR_SLOT}}},
        {"slot -1", 3022, {{-1, 1, 0}}, {{CS_ERR_SLOT}}},
    };
    for (const auto& c : cases) EXPECT_EQ(values(c.category, c.conditions), c.expected) << c.name;
}

TEST(FixtureQuery, StringCategories) {
    // The accented text is split into two literals because a hex escape takes every hex digit
    // after it: written in one piece, the f after \xa9 would be read as part of the escape.
    const struct {
        const char* name;
        int category;
        Conditions conditions;
        std::vector<std::tuple<int32_t, std::string, int32_t>> expected;
        // Kept apart from the expected rows because an error code has no rows to list.
        int rc;
    } cases[] = {
        {"records, then texts",
         3100,
         {{6, 1, 0}},
         {{0, "@Viewer", 9002},
          {1, "Fernhollow", 9000},
          {0,
           "Pr\xc3\xa9"
           "f\xc3\xa9rences",
           1}},
         3},
        {"wildcard record only",
         3100,
         {{6, 2, 0}},
         {{0, "@Viewer", 9002},
          {0,
           "Pr\xc3\xa9"
           "f\xc3\xa9rences",
           1}},
         2},
        {"category without tables", 3101, {}, {}, 0},
        {"value category", 3022, {}, {}, CS_ERR_NO_INDEX_ROW},
        {"slot 300", 3100, {{300, 0, 0}}, {}, CS_ERR_SLOT},
    };
    for (const auto& c : cases) {
        std::vector<tagResultS> out(8);
        const int rc = CSGetCategoryInfoS(kName, kFolder, c.category, c.conditions.data(), out.data(),
                                          static_cast<int16_t>(c.conditions.size()), 8);
        EXPECT_EQ(rc, c.rc) << c.name;
        // Bounded by both counts: a negative code runs no iteration, and a wrong count is reported
        // above without reading past the expected rows.
        for (int i = 0; i < rc && i < static_cast<int>(c.expected.size()); ++i) {
            EXPECT_EQ(out[i].key, std::get<0>(c.expected[i])) << c.name;
            EXPECT_EQ(std::string(out[i].text), std::get<1>(c.expected[i])) << c.name;
            EXPECT_EQ(out[i].flag, std::get<2>(c.expected[i])) << c.name;
        }
    }
}

TEST(FixtureQuery, FormatAndMainTables) {
    EXPECT_EQ(CSGetTableFormatType(kName, kFolder), 1);
    std::vector<tagResultS> s(2);
    std::vector<tagCSCommonV> v(2);
    // Starting at -1 shows that the call itself stored the counts.
    int16_t ns = -1, nv = -1;
    ASSERT_EQ(CSGetMainInfo(kName, kFolder, s.data(), v.data(), &ns, &nv, 2, 2), 0);
    // The counts are asserted, not just expected, because the lines below read entry 1 of both
    // arrays.
    ASSERT_EQ(ns, 2);
    ASSERT_EQ(nv, 2);
    EXPECT_STREQ(s[0].text, "Orbellina");
    EXPECT_EQ(s[1].key, 2);
    EXPECT_EQ(s[1].flag, 9002);
    EXPECT_EQ(v[1].value, 4080);
    EXPECT_EQ(v[1].third, 4081);
}

// Slot checks come before the file is opened: a missing file still gives -2004.
TEST(FixtureQuery, BadSlotsAreRefusedBeforeTheFileIsRead) {
    // 300 is the first slot above the range and -1 the first below it. 1 << 20 has sixteen zero
    // low bits, so a check made after narrowing to 16 bits would see slot 0 and let it through.
    for (int32_t slot : {300, -1, -32768, 1 << 20}) {
        const tagCSCommonV c = {slot, 1, 0};
        tagCSCommonV v[4];
        tagResultS s[4];
        EXPECT_EQ(CSGetCategoryInfoV("missing.TBL", kFolder, 3022, &c, v, 1, 4), CS_ERR_SLOT) << slot;
        EXPECT_EQ(CSGetCategoryInfoS("missing.TBL", kFolder, 3100, &c, s, 1, 4), CS_ERR_SLOT) << slot;
    }
    // 299 is the highest slot accepted, so the same call now gets as far as opening the file and
    // fails there.
    const tagCSCommonV ok = {299, 1, 0};
    tagCSCommonV v[4];
    EXPECT_EQ(CSGetCategoryInfoV("missing.TBL", kFolder, 3022, &ok, v, 1, 4), CS_ERR_OPEN);
}

TEST(FixtureQuery, AMissingFileGives2006Everywhere) {
    EXPECT_EQ(CSGetTableFormatType("missing.TBL", kFolder), CS_ERR_OPEN);
    tagResultS s[4];
    tagCSCommonV v[4];
    int16_t ns = -1, nv = -1;
    EXPECT_EQ(CSGetMainInfo("missing.TBL", kFolder, s, v, &ns, &nv, 4, 4), CS_ERR_OPEN);
    // A failed call still stores both counts: they go from -1 to 0.
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(nv, 0);
    EXPECT_EQ(CSGetCategoryInfoV("missing.TBL", kFolder, 3022, nullptr, v, 0, 4), CS_ERR_OPEN);
    EXPECT_EQ(CSGetCategoryInfoS("missing.TBL", kFolder, 3100, nullptr, s, 0, 4), CS_ERR_OPEN);
    // This query returns a pointer, so its only sign of failure is null.
    EXPECT_EQ(CSGetTable("missing.TBL", kFolder, 1, nullptr, 0), nullptr);
    // The folder is part of the path.
    EXPECT_EQ(CSGetTableFormatType(kName, "/nonexistent"), CS_ERR_OPEN);
}

// Results are written into arrays of exactly `capacity` entries followed by
// guard entries; a capacity one short fails and leaves the guards alone.
TEST(FixtureQuery, ACapacityOneShortFailsWithTheGuardsIntact) {
    constexpr int kGuards = 4;
    const Conditions conditions = {{5, 3572, 0}};
    const struct {
        const char* name;
        bool strings;
        int category;
        // For 3022 the six are five plain rows and the state row.
        int count;  // what the query gives
        int error;
    } cases[] = {
        {"values", false, 3022, 6, CS_ERR_VALUE_TABLE},
        {"strings", true, 3100, 2, CS_ERR_STRING_TABLE},
    };
    for (const auto& c : cases) {
        // The exact capacity must succeed and one less must fail, 6 and then 5 for the values,
        // which pins the limit from both sides.
        for (int capacity : {c.count, c.count - 1}) {
            SCOPED_TRACE(std::string(c.name) + " capacity " + std::to_string(capacity));
            const size_t size = c.strings ? sizeof(tagResultS) : sizeof(tagCSCommonV);
            // Raw bytes let one buffer serve both entry types, and filling it with 0xA5 makes a
            // stray write visible even inside a single field.
            std::vector<uint8_t> buffer((capacity + kGuards) * size, 0xA5);
            const int rc = c.strings ? CSGetCategoryInfoS(kName, kFolder, c.category, conditions.data(),
                                                          reinterpret_cast<tagResultS*>(buffer.data()), 1, capacity)
                                     : CSGetCategoryInfoV(kName, kFolder, c.category, conditions.data(),
                                                          reinterpret_cast<tagCSCommonV*>(buffer.data()), 1, capacity);
            EXPECT_EQ(rc, capacity == c.count ? c.count : c.error);
            // The guards start right behind the last permitted entry. With capacity 5 that is
            // where the sixth value row would land.
            for (size_t i = capacity * size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
        }
    }

    // The main tables: each capacity one short in turn.
    for (const auto& [strings, values] : {std::pair{2, 2}, std::pair{1, 2}, std::pair{2, 1}}) {
        std::vector<uint8_t> s((strings + kGuards) * sizeof(tagResultS), 0xA5);
        std::vector<uint8_t> v((values + kGuards) * sizeof(tagCSCommonV), 0xA5);
        int16_t ns = -1, nv = -1;
        const int rc = CSGetMainInfo(kName, kFolder, reinterpret_cast<tagResultS*>(s.data()),
                                     reinterpret_cast<tagCSCommonV*>(v.data()), &ns, &nv, strings, values);
        // Only the pair 2/2 fits both tables. With 1/2 the value table would fit, yet both counts
        // must come back 0.
        const bool full = strings == 2 && values == 2;
        EXPECT_EQ(rc, full ? 0 : CS_ERR_MAIN) << strings << "/" << values;
        EXPECT_EQ(ns, full ? 2 : 0);
        EXPECT_EQ(nv, full ? 2 : 0);
        for (size_t i = strings * sizeof(tagResultS); i < s.size(); ++i) ASSERT_EQ(s[i], 0xA5);
        for (size_t i = values * sizeof(tagCSCommonV); i < v.size(); ++i) ASSERT_EQ(v[i], 0xA5);
    }
}

// Every binary of the fixture comes back plain, whatever its flags.
TEST(FixtureQuery, BinaryTablesComeBackPlain) {
    // Table 3 shows that conditions matter here too: three entries with slot 5 = 3572, null
    // without it.
    const struct {
        int id;
        Conditions conditions;
        int entries;  // -1: null
    } cases[] = {
        {1, {}, 5}, {2, {}, 2},  {3, {{5, 3572, 0}}, 3}, {3, {}, -1}, {4, {}, 3}, {5, {}, 2}, {6, {}, 1}, {7, {}, 1},
        {8, {}, 2}, {9, {}, -1},
    };
    for (const auto& c : cases) {
        auto* tree = static_cast<uint8_t*>(
            CSGetTable(kName, kFolder, c.id, c.conditions.data(), static_cast<int16_t>(c.conditions.size())));
        // Null must occur exactly where the case expects it. After this check a null tree is an
        // expected one and is skipped.
        ASSERT_EQ(tree == nullptr, c.entries < 0) << c.id;
        if (tree == nullptr) continue;
        EXPECT_EQ(quillet::readLe32(tree), quillet::kTreeMagic) << c.id;
        EXPECT_EQ(quillet::readLe32(tree + 8), c.entries) << c.id;
        EXPECT_EQ(quillet::readLe32(tree + 12), 0) << c.id;
        // Made plain once more, it does not change.
        const int32_t total = quillet::readLe32(tree + 4);
        uint8_t* again = quillet::plainTree(tree, total, quillet::kLzwOutputCap);
        ASSERT_NE(again, nullptr) << c.id;
        EXPECT_EQ(std::memcmp(again, tree, static_cast<size_t>(total)), 0) << c.id;
        // The second pass returned a block of its own, so both are released, each with its own
        // routine.
        KwVSDisposePTR(again);
        CSFreeTable(tree);
    }
}

}  // namespace
