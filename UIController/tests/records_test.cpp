// Settings records: the bytes written, and how damaged bytes are refused.
#include <gtest/gtest.h>

#include "Class/UC_Dat.h"
#include "Class/UC_Layouts.h"
#include "Header/uc_codes.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;

// Returns what the callback wrote. The bytes are copied out before Abandon ends the writing, so
// keep that order.
std::string Written(const std::function<void(UC_Dat&)>& write) {
    UC_Dat dat;
    dat.Open("", FILE_MODE_WRITE);
    write(dat);
    std::string bytes = dat.Bytes();
    dat.Abandon();
    return bytes;
}

TEST(Records, GoldenBytesAndReadBack) {
    // A record is a key, a length and the payload, with the words little-endian. Key 0x20000 gives
    // 00000200, length 4 gives 04000000 and value 5 gives 05000000.
    EXPECT_EQ(Hex(Written([](UC_Dat& d) { d.IntWrite(0x20000, 5); })), "000002000400000005000000");
    // The length counts the closing zero byte, so "abc" is stored with length 4 and an empty
    // string with length 1 and a single zero byte.
    EXPECT_EQ(Hex(Written([](UC_Dat& d) { d.StrWrite(0x3003, "abc"); })), "033000000400000061626300");
    EXPECT_EQ(Hex(Written([](UC_Dat& d) { d.StrWrite(0x3003, ""); })),
              "03300000010000"
              "0000");

    // The letter f is written as \x66 because a hex escape takes in every hex digit that follows
    // it, so \xA9f would be read as one escape. The length read back counts bytes and the zero
    // byte, not characters.
    for (const std::string text : {"", "abc", "Pr\xC3\xA9\x66\xC3\xA9rences \xF0\x9F\x93\x84"}) {
        UC_Dat dat;
        dat.OpenBytes(StrRecord(0x3003, text));
        std::string read = "unchanged";
        uint32_t length = 0;
        dat.StrRead(0x3003, read, length);
        EXPECT_EQ(read, text);
        EXPECT_EQ(length, text.size() + 1);
        EXPECT_TRUE(dat.AtEnd());
    }
}

TEST(Records, DamagedInputsGiveTheirCodeAtOnce) {
    // stringRecord picks the reader, and consumed is the offset at which that reader must have
    // stopped.
    struct Case {
        const char* what;
        std::string bytes;
        bool stringRecord;
        uint32_t code;
        std::size_t consumed;
    };
    const std::string word5 = FromHex("03300000") + FromHex("05000000") + FromHex("01000000");
    // A bad word stops the read right after that word: 4 bytes for a wrong key, 8 for a wrong
    // length. Data that is too short is used up, so one payload byte after key and length gives 9.
    // In the UTF-8 case the closing zero is present, but 0x28 cannot follow 0xC3.
    const Case cases[] = {
        {"wrong key consumes only the key", IntRecord(0x20001, 5), false, kErrRecordLayout, 4},
        {"integer length word 5", FromHex("00000200 05000000 05000000 00"), false, kErrRecordLayout, 8},
        {"integer cut short", FromHex("00000200 04000000 05"), false, kErrEndOfData, 9},
        {"string length past the end", FromHex("03300000 ffffff7f 616263"), true, kErrEndOfData, 11},
        {"string without its zero byte", FromHex("03300000 03000000 616263"), true, kErrRecordLayout, 11},
        {"string not UTF-8", FromHex("03300000 03000000 c32800"), true, kErrRecordLayout, 11},
        {"empty data", std::string(), true, kErrEndOfData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UC_Dat dat;
        dat.OpenBytes(c.bytes);
        // CodeOf turns a failure into its code and gives 0 when the call succeeds, which lets one
        // loop check both readers.
        const uint32_t code = CodeOf([&] {
            if (c.stringRecord) {
                std::string text;
                uint32_t length = 0;
                dat.StrRead(0x3003, text, length);
            } else {
                uint32_t value = 0;
                dat.IntRead(0x20000, value);
            }
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(dat.Offset(), c.consumed);
    }

    // The direction is fixed when the data is opened: writing to data opened for reading is
    // refused, and so is reading from a file opened for writing.
    UC_Dat reading;
    reading.OpenBytes(std::string());
    EXPECT_EQ(CodeOf([&] { reading.StrWrite(0x3003, "x"); }), kErrBadArgument);
    UC_Dat writing;
    writing.Open("", FILE_MODE_WRITE);
    uint32_t value = 0;
    EXPECT_EQ(CodeOf([&] { writing.IntRead(0, value); }), kErrBadArgument);
    writing.Abandon();
}

TEST(Records, LyingCountsEndAtTheEndOfTheData) {
    // A count of 0xFFFFFFFF over a short file ends at the end of the data: every
    // record consumes bytes and no count sizes anything.
    const std::pair<SettingsFileKind, std::string> files[] = {
        {SettingsFileKind::Device, IntRecord(0x10000, 0xFFFFFFFF) + IntRecord(0x10001, 3330)},
        {SettingsFileKind::Common, IntRecord(0x30000, 0xFFFFFFFF) + IntRecord(0x30001, 0x80010) +
                                       IntRecord(0x30002, 0xFFFFFFFF) + StrRecord(0x3003, "a")},
        {SettingsFileKind::SavedPages,
         IntRecord(0x40000, 1) + IntRecord(0x40001, 3301) + IntRecord(0x50000, 0xFFFFFFFF)},
        {SettingsFileKind::Device, IntRecord(0x10000, 1) + IntRecord(0x10001, 3330) + IntRecord(0x20000, 1) +
                                       IntRecord(0x20001, 0x50010) + IntRecord(0x20002, 0xFFFFFFFF)},
    };
    for (const auto& [kind, bytes] : files) {
        UC_Dat dat;
        dat.OpenBytes(bytes);
        SettingsFileContent content;
        EXPECT_EQ(CodeOf([&] { AccessSettingsFile(dat, kind, content); }), kErrEndOfData);
        // Being at the end as well shows that the records present were read before the failure, so
        // the count itself was not what was refused.
        EXPECT_TRUE(dat.AtEnd());
    }
}

TEST(Records, CommonFileLayoutRefusesOtherPages) {
    const std::string strings = IntRecord(0x30000, 0);
    // Record 1 holds 0 in the accepted file. The value 2 is refused, and so is 1 when page 3330
    // follows it.
    const std::pair<std::string, uint32_t> cases[] = {
        {strings + IntRecord(1, 0) + StrRecord(0x70000, "Vessa ZA540"), 0},
        {strings + IntRecord(1, 2) + StrRecord(0x70000, "x"), kErrRecordLayout},
        {strings + IntRecord(1, 1) + IntRecord(2, 3330) + IntRecord(0x50000, 0) + IntRecord(0x60000, 0) +
             StrRecord(0x70000, "x"),
         kErrRecordLayout},
    };
    for (const auto& [bytes, code] : cases) {
        UC_Dat dat;
        dat.OpenBytes(bytes);
        SettingsFileContent content;
        EXPECT_EQ(CodeOf([&] { AccessSettingsFile(dat, SettingsFileKind::Common, content); }), code);
    }
}

TEST(Records, ControlPageRoundTripKeepsTheStoredTypeOf3767) {
    PageMap pages;
    auto controls = std::make_unique<UC_Control>();
    auto record = std::make_unique<YSQUC_CtrlProperty_struct>();
    record->id = 3767;
    record->type = 3447;
    record->list = {1, 2};
    controls->AddControlProperty(std::move(record));
    // Adds a saved value under 4300, so that the round trip covers this second kind of content as
    // well as the control's properties.
    controls->AddCtrlToSavedEveryDocs(
        4300, std::make_unique<YSQUC_SavedEveryDocs_struct>(YSQUC_SavedEveryDocs_struct{3576, 4326}));
    pages[3344] = std::move(controls);
    const std::string bytes = Written([&](UC_Dat& d) { AccessSavedPagesLayout(d, pages); });
    // The type is stored as 3417 (second record of the control).
    EXPECT_EQ(bytes.substr(24 + 12, 12), IntRecord(0x50001, 3417));
    // Writing must replace the type in the output only; the page in memory keeps 3447.
    EXPECT_EQ(pages[3344]->GetCtrlType(3767), 3447);

    UC_Dat dat;
    dat.OpenBytes(bytes);
    PageMap read;
    AccessSavedPagesLayout(dat, read);
    // This must be an ASSERT: indexing the map with a missing page would insert a null pointer,
    // and the next line would dereference it.
    ASSERT_TRUE(read.count(3344));
    EXPECT_EQ(read[3344]->GetCtrlProperty(3767), pages[3344]->GetCtrlProperty(3767));
    EXPECT_EQ(read[3344]->GetCtrlValueInSavedEveryDocs(4300, 3576), 4326);
}

}  // namespace
}  // namespace fennick
