// Block descrambling, the checked header and keyed row lookup.
#include <gtest/gtest.h>

#include <random>

#include "quillet/quillet.h"
#include "table_files.h"

namespace {

using namespace tabletest;
using quillet::Table;
using quillet::writer::Keys;

const Keys kKeys = {0x12, 0x34, 0x56, 0x78};

// Both directions work in place on b. descrambleBlock is given no keys, so what it needs to undo
// the scrambling has to come from the block itself. The last four bytes are a trailer and not
// payload, so the round trip compares 8 of the 12 bytes in the first case and 4 of the 8 in the
// second.
TEST(BlockScramble, KnownBlocksScrambleAndDescramble) {
    struct Case {
        // An empty descrambled means that the case checks the payload after the round trip but not
        // the trailer.
        Bytes plain, scrambled, descrambled;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0},
         {0x79, 0xf3, 0xe0, 0xc3, 0x8a, 0x18, 0x3a, 0x72, 0x11, 0x01, 0x5d, 0x62},
         {}},
        {{0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0},
         {0x39, 0xb3, 0xa0, 0x83, 0x2b, 0xb7, 0xe5, 0xd8},
         // The trailer is rewritten with the check word of seed 0.
         {0x41, 0x42, 0x43, 0x44, 0x12, 0xf4, 0x78, 0xfd}},
    };
    for (const Case& c : cases) {
        Bytes b = c.plain;
        quillet::writer::scrambleBlock(b, kKeys);
        EXPECT_EQ(b, c.scrambled);
        ASSERT_TRUE(quillet::descrambleBlock(b.data(), static_cast<int64_t>(b.size())));
        EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.end() - 4, b.begin()));
        if (!c.descrambled.empty()) {
            EXPECT_EQ(b, c.descrambled);
        }
    }
}

TEST(BlockScramble, LengthsNotAMultipleOfFourFail) {
    uint8_t buf[8] = {};
    // Length 0 is refused although it is a multiple of four, because a block holds at least its
    // four-byte trailer.
    for (int64_t length : {0, 1, 2, 3, 6, 7}) EXPECT_FALSE(quillet::descrambleBlock(buf, length)) << length;
    EXPECT_FALSE(quillet::descrambleBlock(nullptr, 8));
    EXPECT_TRUE(quillet::descrambleBlock(buf, 4));  // a trailer alone
}

TEST(BlockScramble, RandomBlocksRoundTrip) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        // The remainder is 0 to 1022, so lengths run from 8 to 4096 in steps of four: 8 + 4 * 1022
        // = 4096. The shortest block still has four payload bytes beside its trailer.
        const size_t length = 8 + 4 * (rng() % 1023);
        Bytes plain(length);
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        // Braces fix the order of the four rng() calls from left to right, which keeps the
        // sequence repeatable under the fixed seed.
        const Keys k = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                        static_cast<uint8_t>(rng())};
        Bytes b = plain;
        quillet::writer::scrambleBlock(b, k);
        ASSERT_TRUE(quillet::descrambleBlock(b.data(), static_cast<int64_t>(length)));
        ASSERT_TRUE(std::equal(plain.begin(), plain.end() - 4, b.begin())) << "length " << length;
    }
}

// Row lookup on one table under slot values.
struct LookupCase {
    const char* name;
    TableSpec table;
    std::vector<std::pair<int, int32_t>> conditions;
    std::vector<int32_t> firstElements;  // the first element of each resulting row
};

// fillSlots turns a case's conditions into slot values, and readRows compares a row's keys with
// the slots that the table names. A slot without a condition is matched by the wildcard and by -1.
// With slots 5 = 7 and 6 = 9, the keys {7, 8} fail on the second column while {7, 9} and {W, 9}
// match, which gives 2 and 3.
TEST(BlockLookup, KeysSelectRows) {
    const int32_t W = quillet::kWildcard;
    // The first argument of table() is the mode: 2 stops after the first matching row, while 3 and
    // 9 give the matching rows in table order.
    const LookupCase cases[] = {
        {"wildcard matches an unset slot", table(3, {5}, {row({W}, {1, 0, 0})}), {}, {1}},
        {"key -1 matches an unset slot", table(3, {5}, {row({-1}, {1, 0, 0}), row({7}, {2, 0, 0})}), {}, {1}},
        {"key must equal the slot", table(3, {5}, {row({-1}, {1, 0, 0}), row({7}, {2, 0, 0})}), {{5, 7}}, {2}},
        {"all key columns must match",
         table(3, {5, 6}, {row({7, 8}, {1, 0, 0}), row({7, 9}, {2, 0, 0}), row({W, 9}, {3, 0, 0})}),
         {{5, 7}, {6, 9}},
         {2, 3}},
        {"no key columns match every row", table(3, {}, {row({}, {1, 0, 0}), row({}, {2, 0, 0})}), {}, {1, 2}},
        {"mode first gives one row",
         table(2, {5}, {row({7}, {1, 0, 0}), row({W}, {2, 0, 0}), row({7}, {3, 0, 0})}),
         {{5, 7}},
         {1}},
        {"mode all gives every match",
         table(3, {5}, {row({7}, {1, 0, 0}), row({W}, {2, 0, 0}), row({7}, {3, 0, 0})}),
         {{5, 7}},
         {1, 2, 3}},
        {"other modes give every match", table(9, {5}, {row({7}, {1, 0, 0}), row({W}, {2, 0, 0})}), {{5, 7}}, {1, 2}},
        {"whole table ignores the slots", table(1, {}, {row({}, {4, 0, 0}), row({}, {5, 0, 0})}), {{5, 7}}, {4, 5}},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        Bytes b = scrambled(c.table, 77);
        // false goes with scrambled bytes; BrokenBlocksAreRefused passes true for a plain block
        // straight from layoutBlock.
        ASSERT_EQ(t.adopt(b.data(), static_cast<int64_t>(b.size()), false), 0);
        int32_t slots[quillet::kSlotCount];
        std::vector<quillet::Condition> conds;
        for (auto [slot, value] : c.conditions) conds.push_back({slot, value, 0});
        ASSERT_TRUE(quillet::fillSlots(slots, 3022, conds.data(), static_cast<int>(conds.size())));
        std::vector<int32_t> got;
        quillet::readRows(t, slots, [&](const uint8_t* data) {
            got.push_back(quillet::integerElement(data, t.header().elementType, 0));
            return true;
        });
        EXPECT_EQ(got, c.firstElements);
    }
}

// Types 1, 2 and 4 store elements of that many bytes. The stored 16-bit 0x8000 must come back as
// -32768 and the 8-bit 0x80 as -128, not as 32768 and 128.
TEST(BlockLookup, NarrowElementsAreSignExtended) {
    const struct {
        int16_t type;
        std::vector<int32_t> stored, expected;
    } cases[] = {
        {2, {0xFFFF, 0x0001, 0x8000}, {-1, 1, -32768}},
        {1, {0xFF, 0x7F, 0x80}, {-1, 127, -128}},
        {4, {-5, 0x7FFFFFFF, 0}, {-5, 0x7FFFFFFF, 0}},
    };
    for (const auto& c : cases) {
        Table t;
        Bytes b = scrambled(table(3, {}, {row({}, c.stored, c.type), row({}, c.stored, c.type)}, c.type), 5);
        ASSERT_EQ(t.adopt(b.data(), static_cast<int64_t>(b.size()), false), 0);
        // The second row sits after the first one's padding.
        std::vector<int32_t> got;
        int32_t slots[quillet::kSlotCount];
        quillet::fillSlots(slots, 0, nullptr, 0);
        quillet::readRows(t, slots, [&](const uint8_t* data) {
            // Clearing got for each row leaves the second row's elements after the walk, so a
            // wrong step from row to row shows up in the comparison.
            got.clear();
            for (int e = 0; e < 3; ++e) got.push_back(quillet::integerElement(data, c.type, e));
            return true;
        });
        EXPECT_EQ(got, c.expected) << "type " << c.type;
    }
}

TEST(BlockLookup, ChainsLeadToOneLeaf) {
    const int32_t W = quillet::kWildcard;
    const std::string folder =
        FileBuilder()
            .add(2000,
                 chain({5}, {link({1}, 2001), link({2}, 2002), link({3}, 2001), link({3}, 2002), link({4}, 2003)}))
            .add(2001, chain({6}, {link({W}, 2002)}))
            .add(2002, table(3, {}, {row({}, {42, 0, 0})}))
            .add(2003, chain({5}, {link({W}, 2004)}))
            .add(2004, chain({5}, {link({W}, 2003)}))
            .write("chain.TBL");
    // With slot 5 = 1, table 2000 leads to 2001, whose wildcard key accepts the unset slot 6 and
    // leads to 2002. With slot 5 = 4, tables 2003 and 2004 lead to each other without reaching a
    // leaf.
    const struct {
        int32_t slot5;
        int expected;
    } cases[] = {
        {1, 0},                 // two links
        {2, 0},                 // one link
        {3, CS_ERR_CHAIN},      // two rows match
        {9, CS_ERR_CHAIN},      // no row matches
        {4, CS_ERR_NOT_FOUND},  // a cycle ends at the depth limit
    };
    File f(folder + "/chain.TBL");
    for (const auto& c : cases) {
        int32_t slots[quillet::kSlotCount];
        quillet::Condition cond{5, c.slot5, 0};
        quillet::fillSlots(slots, 0, &cond, 1);
        Table t;
        const int rc = t.loadLeaf(f.f, 8, 2000, slots);
        EXPECT_EQ(rc, c.expected) << "slot 5 = " << c.slot5;
        if (rc == 0) {
            // Table 2002 is the one table of mode 3 in the file. Its row has no keys, so the row
            // data starts right at rows and 42 is its first element.
            EXPECT_EQ(t.header().mode, 3);
            EXPECT_EQ(quillet::readLe32(t.header().rows), 42);
        }
    }
    // Without conditions a chain table is read as a leaf.
    Table t;
    EXPECT_EQ(t.loadLeaf(f.f, 8, 2000, nullptr), 0);
    EXPECT_EQ(t.header().mode, quillet::kModeChain);
}

TEST(BlockHeader, BrokenBlocksAreRefused) {
    // The layout still holds one row, so a count of 2 claims data that is not there.
    auto withRows = [](int rows) {
        TableSpec t = table(3, {5}, {row({1}, {1, 2, 3})});
        t.rowCount = rows;
        return t;
    };
    auto withKeys = [](int keys) {
        TableSpec t = table(3, {5}, {row({1}, {1, 2, 3})});
        t.keyCount = keys;
        return t;
    };
    TableSpec slot500 = table(3, {500}, {row({1}, {1, 2, 3})});
    TableSpec slotNegative = table(3, {-1}, {row({1}, {1, 2, 3})});
    // For a whole table the first map word is the length of the data in bytes, here far beyond the
    // end of the block.
    TableSpec wholePastEnd = formatTable();
    wholePastEnd.firstMapWord = 1000;
    TableSpec wholeShort = formatTable();
    wholeShort.firstMapWord = 4;  // two rows of 4 bytes do not fit in 4
    const struct {
        const char* name;
        TableSpec spec;
    } cases[] = {
        {"row count past the block", withRows(2)},
        {"negative row count", withRows(-1)},
        {"17 key columns", withKeys(17)},
        {"negative key count", withKeys(-2)},
        {"map entry 500", slot500},
        {"negative map entry", slotNegative},
        {"whole data past the block", wholePastEnd},
        {"whole rows past the data length", wholeShort},
    };
    for (const auto& c : cases) {
        Table t;
        Bytes b = scrambled(c.spec, 9);
        EXPECT_NE(t.adopt(b.data(), static_cast<int64_t>(b.size()), false), 0) << c.name;
    }
    // A block shorter than a header, and every truncation of a good block.
    Bytes good = quillet::writer::layoutBlock(table(3, {5}, {row({1}, {1, 2, 3}), row({2}, {4, 5, 6})}));
    // Steps of four keep n a multiple of four, so the refusal must come from the missing content
    // and not from an odd length.
    for (size_t n = 0; n < good.size(); n += 4) {
        Table t;
        EXPECT_NE(t.adopt(good.data(), static_cast<int64_t>(n), true), 0) << n;
    }
    Table t;
    EXPECT_EQ(t.adopt(good.data(), static_cast<int64_t>(good.size()), true), 0);
}

}  // namespace
