// The UIID vocabulary and the value store.
#include <gtest/gtest.h>

#include "Class/UC_Dat.h"
#include "Class/UC_UIIDInfo.h"
#include "UIController.h"
#include "foundation/error.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using test::CodeOf;

TEST(UIID, DecodesKindsKeysAndFiles) {
    struct Case {
        uint32_t uiid;
        UIID_TYPE type;
        uint32_t key;
        bool array;
    };
    // The low 16 bits of an array id choose the role: 0 is the array itself, 0xFFFF its count,
    // other values here an element. The key is the id with those bits cleared, so 0x1020003 and
    // 0x102FFFF share the key 0x1020000, while a scalar such as 0x10002 is its own key.
    const Case cases[] = {
        {0x10002, UIID_TYPE_VALUE, 0x10002, false},
        {0x20001, UIID_TYPE_STRING, 0x20001, false},
        {0x1020003, UIID_TYPE_VALUE_ELEMENT, 0x1020000, true},
        {0x2030001, UIID_TYPE_STRING_ELEMENT, 0x2030000, true},
        {0x203FFFF, UIID_TYPE_STRING_COUNT, 0x2030000, true},
        {0x102FFFF, UIID_TYPE_VALUE_COUNT, 0x1020000, true},
        {0x1020000, UIID_TYPE_VALUE_ARRAY, 0x1020000, true},
        {0x2030000, UIID_TYPE_STRING_ARRAY, 0x2030000, true},
        {0x1020005, UIID_TYPE_VALUE_ELEMENT, 0x1020000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uiid);
        EXPECT_EQ(GetTypeInUIID(c.uiid), c.type);
        EXPECT_EQ(GetKeyInUIID(c.uiid), c.key);
        EXPECT_EQ(IS_ARRAY_UIID(c.uiid), c.array);
    }
    // The result is a two-bit mask: bit 19 or 27 of the id gives 1, bit 18 or 26 gives 2, and both
    // together, as in 0xC0001, give 3. 0x7FFFFFFF must give 0 although it has all four bits set.
    const std::pair<uint32_t, uint32_t> files[] = {{0x7FFFFFFF, 0}, {0xC0001, 3},   {0x80001, 1},   {0x40001, 2},
                                                   {0x8000001, 1},  {0x4000001, 2}, {0xC000001, 3}, {0x10002, 0}};
    for (const auto& [uiid, file] : files) {
        EXPECT_EQ(GetSaveFile(uiid), file) << std::hex << uiid;
    }
    // These pages hold the edges of the accepted ranges, 3308 to 3322, 3334 to 3340, and 3344
    // alone. The next loop takes the neighbours just outside them.
    for (int32_t page : {3308, 3315, 3322, 3334, 3339, 3340, 3344}) {
        EXPECT_TRUE(IS_PUSH_SCAN(page)) << page;
    }
    for (int32_t page : {3307, 3323, 3333, 3341, 3343, 3345}) {
        EXPECT_FALSE(IS_PUSH_SCAN(page)) << page;
    }
    static_assert(sizeof(UTLP_SaveParam) == 88);
}

TEST(ValueStore, ValuesCountsAndKinds) {
    UC_UIIDInfo store;
    EXPECT_EQ(store.GetValueNum(0x1020000), kAbsent);
    EXPECT_EQ(store.GetValue(0x1020000, 0), kAbsent);
    // Setting a count on an absent key makes the list exist without adding entries, so the count
    // reads 0, not 3 or kAbsent. Reading past the end of an existing list throws, whereas the same
    // read on an absent key returned kAbsent.
    store.SetValueNum(0x1020000, 3);
    EXPECT_EQ(store.GetValueNum(0x1020000), 0u);
    EXPECT_EQ(CodeOf([&] { store.GetValue(0x1020000, 0); }), 0xE9802u);

    // The element kind appends, so 1, 2, 7 build up in order; the scalar kind then replaces the
    // whole list with 9.
    store.SetValue(0x10020, 1, UIID_TYPE_VALUE_ELEMENT);
    store.SetValue(0x10020, 2, UIID_TYPE_VALUE_ELEMENT);
    store.SetValue(0x10020, 7, UIID_TYPE_VALUE_ELEMENT);
    EXPECT_EQ(store.values().at(0x10020), (std::vector<int32_t>{1, 2, 7}));
    store.SetValue(0x10020, 9, UIID_TYPE_VALUE);
    EXPECT_EQ(store.values().at(0x10020), (std::vector<int32_t>{9}));
    EXPECT_EQ(store.IsValue(0x10020, 9), 1u);
    EXPECT_EQ(store.IsValue(0x10021, 9), 0u);

    // 3308, 3334 and 3344 count as push pages; 3301 and 3323 are stored in the same list but not
    // counted.
    for (int32_t page : {3301, 3308, 3334, 3344, 3323}) {
        store.SetValue(kPageListKey, page, UIID_TYPE_VALUE_ELEMENT);
    }
    EXPECT_EQ(store.GetPushValueNum(), 3u);
    store.DelValueAll(kPageListKey);
    EXPECT_EQ(store.GetPushValueNum(), 0u);
}

TEST(ValueStore, StringsHistoryAndSwap) {
    UC_UIIDInfo store;
    EXPECT_EQ(store.GetString(0x2030000, 0), nullptr);
    EXPECT_EQ(store.GetStringNum(0x2030000), kAbsent);

    // With kHistoryControl a new string goes to the front and the list stops at ten: after eleven
    // calls name10 is first, name1 is last and name0 has dropped out.
    for (int i = 0; i < 11; ++i) {
        store.SetString(0x2040000, "name" + std::to_string(i), 256, 0, UIID_TYPE_STRING_ELEMENT, kHistoryControl);
    }
    ASSERT_EQ(store.GetStringNum(0x2040000), 10u);
    EXPECT_EQ(*store.GetString(0x2040000, 0), "name10");
    EXPECT_EQ(*store.GetString(0x2040000, 9), "name1");

    // Index 99 lies past the end, so each string is appended.
    for (const char* s : {"a", "b", "c"}) {
        store.SetString(0x2030000, s, 8, 99, UIID_TYPE_STRING_ELEMENT, -1);
    }
    // Index 0 and index 3, one past the last entry, must change nothing. Index 2 then moves c to
    // the front and shifts the rest back, giving c, a, b, where a plain exchange would give c, b,
    // a.
    store.SwapString(0x2030000, 0);
    store.SwapString(0x2030000, 3);
    EXPECT_EQ(*store.GetString(0x2030000, 0), "a");
    store.SwapString(0x2030000, 2);
    EXPECT_EQ(*store.GetString(0x2030000, 0), "c");
    EXPECT_EQ(*store.GetString(0x2030000, 1), "a");
    EXPECT_EQ(*store.GetString(0x2030000, 2), "b");
    // Index within the list replaces; a scalar string replaces the whole list.
    store.SetString(0x2030000, "B", 8, 2, UIID_TYPE_STRING_ELEMENT, -1);
    EXPECT_EQ(*store.GetString(0x2030000, 2), "B");
    store.SetString(0x2030000, "only", 8, 0, UIID_TYPE_STRING, -1);
    EXPECT_EQ(store.GetStringNum(0x2030000), 1u);
    EXPECT_EQ(CodeOf([&] { store.GetString(0x2030000, 1); }), 0xE9802u);
}

TEST(ValueStore, FileSectionsKeepMemoryAndFirstEntry) {
    UC_UIIDInfo source;
    source.SetValue(0x50001, 5, UIID_TYPE_VALUE);  // device file (bit 18)
    source.SetValue(0x10001, 6, UIID_TYPE_VALUE);  // not saved
    source.SetString(0x80001, "common", 8, 0, UIID_TYPE_STRING, -1);
    source.SetString(0x40001, "device", 8, 0, UIID_TYPE_STRING, -1);

    UC_Dat common;
    // No file is needed at this path, because the written data is taken from Bytes() and handed to
    // a reader through OpenBytes().
    common.Open("/nonexistent/never-committed", FILE_MODE_WRITE);
    source.AccessUCUIIDInfo(&common, 1);
    UC_Dat device;
    device.Open("/nonexistent/never-committed", FILE_MODE_WRITE);
    source.AccessUCUIIDInfo(&device, 0);

    // The common file has no value section and only selector-1 strings.
    UC_Dat readCommon;
    readCommon.OpenBytes(common.Bytes());
    UC_UIIDInfo fromCommon;
    fromCommon.AccessUCUIIDInfo(&readCommon, 1);
    // Being at the end shows that the reader consumed exactly what the writer produced for the
    // same selector.
    EXPECT_TRUE(readCommon.AtEnd());
    EXPECT_TRUE(fromCommon.values().empty());
    EXPECT_EQ(*fromCommon.GetString(0x80001, 0), "common");
    EXPECT_EQ(fromCommon.GetString(0x40001, 0), nullptr);

    // Reading a device file keeps what memory holds.
    UC_Dat readDevice;
    readDevice.OpenBytes(device.Bytes());
    UC_UIIDInfo fromDevice;
    // Set before the read, so 42 must survive although the device file carries 5 for the same key.
    fromDevice.SetValue(0x50001, 42, UIID_TYPE_VALUE);
    fromDevice.AccessUCUIIDInfo(&readDevice, 0);
    EXPECT_EQ(fromDevice.GetValue(0x50001, 0), 42u);
    EXPECT_EQ(fromDevice.GetValueNum(0x10001), kAbsent);
    EXPECT_EQ(*fromDevice.GetString(0x40001, 0), "device");
    common.Abandon();
    device.Abandon();
}

}  // namespace
}  // namespace fennick
