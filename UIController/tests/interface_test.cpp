// The exported functions: handle checks, stored codes, the records' words, and
// the calls that wait for the pages and the scan records.
#include <gtest/gtest.h>

#include "Header/uc_codes.h"
#include "UIController.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;

// Checks the exported functions at their edges: null handles and records, absent values, list
// bounds, invalid text and the clearing of the handle. Each test gets a fresh handle from SetUp
// and reads failures back through the last error, which a later success does not reset. No Update
// is called, so the handle has neither tables nor scan data.
class Interface : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(UIController_Initialize(&handle_), 1u); }
    void TearDown() override {
        // The last test ends the handle itself and leaves it null; a second Terminate would answer
        // 0.
        if (handle_) {
            UIController_Terminate(&handle_);
        }
    }
    YSQUC_Context_struct* handle_ = nullptr;
};

TEST_F(Interface, NullHandleAnswersWithoutStoring) {
    // A null handle gives 0, whereas a value absent from a valid handle gives 0xFFFFFFFF.
    EXPECT_EQ(UIController_GetValue(nullptr, 0x10002), 0u);
    EXPECT_EQ(UIController_SetValue(nullptr, 0x10002, 1), 0u);
    std::string text;
    EXPECT_EQ(UIController_GetString(nullptr, 0x20001, &text), 0u);
    uint32_t code = 0;
    EXPECT_EQ(UIController_GetLastError(nullptr, &code), 0u);
    YSQUC_Context_struct* none = nullptr;
    EXPECT_EQ(UIController_Terminate(&none), 0u);
}

TEST_F(Interface, StoreRowsRoundTripAndErrorsStick) {
    EXPECT_EQ(UIController_SetValue(handle_, 0x10030, 77), 1u);
    EXPECT_EQ(UIController_GetValue(handle_, 0x10030), 77u);
    EXPECT_EQ(UIController_GetValue(handle_, 0x10031), 0xFFFFFFFFu);  // absent

    // An element past the list fails with 0xE9802, which stays after a success.
    EXPECT_EQ(UIController_SetValue(handle_, 0x103FFFF, 0), 1u);
    // Id 0x103FFFF holds the length of the list and 0x1030001 is its first element. With the
    // length set to 0 the first element is already out of range; writing it makes the length 1.
    EXPECT_EQ(UIController_GetValue(handle_, 0x1030001), 0xFFFFFFFFu);
    EXPECT_EQ(LastError(handle_), 0xE9802u);
    EXPECT_EQ(UIController_SetValue(handle_, 0x1030001, 5), 1u);
    EXPECT_EQ(UIController_GetValue(handle_, 0x103FFFF), 1u);
    EXPECT_EQ(LastError(handle_), 0xE9802u);

    EXPECT_EQ(UIController_SetString(handle_, 0x20030, "h\xC3\xA9llo", 10), 1u);
    EXPECT_EQ(GetString(handle_, 0x20030), "h\xC3\xA9llo");
    EXPECT_EQ(GetString(handle_, 0x20031), "<nil>");
    // The text ends in 0xC3, which opens a two-byte UTF-8 character that never comes. The whole
    // string is refused and the earlier one stays.
    EXPECT_EQ(UIController_SetString(handle_, 0x20030, "bad\xC3", 10), 0u);
    EXPECT_EQ(LastError(handle_), 0xE9801u);
    EXPECT_EQ(GetString(handle_, 0x20030), "h\xC3\xA9llo");
}

TEST_F(Interface, NullRecordsAreBadArguments) {
    const std::function<unsigned int()> calls[] = {
        [&] { return UIController_GetScanningParam(handle_, nullptr); },
        [&] { return UIController_SetScanningParam(handle_, nullptr); },
        [&] { return UIController_GetRequireNextParam(handle_, nullptr, 0); },
        [&] { return UIController_GetSaveParam(handle_, nullptr); },
        [&] { return UIController_SetPushScan(handle_, nullptr, 4); },
        [&] { return UIController_GetXFormInfo(handle_, nullptr, 0); },
    };
    for (const auto& call : calls) {
        UIController_SetValue(handle_, 0x10030, 1);
        EXPECT_EQ(call(), 0u);
        EXPECT_EQ(LastError(handle_), kErrBadArgument);
    }
}

TEST_F(Interface, ActionWithoutTablesAndSaveRecordBeforeAnyScan) {
    EXPECT_EQ(UIController_SetUIAction(handle_, 0, 3576, 4326), 0u);
    EXPECT_EQ(LastError(handle_), kErrTable);
    // Before any scan the save record is empty: save directly, no hand-off.
    UTLP_SaveParam save{};
    // The fields start with wrong values, so the 88 and the zeros found afterwards must have been
    // written by the call.
    save.size = 3;
    save.appList[0] = 7;
    save.appCount = 9;
    EXPECT_EQ(UIController_GetSaveParam(handle_, &save), 1u);
    EXPECT_EQ(save.size, 88u);
    EXPECT_EQ(save.saveMode, 0u);
    EXPECT_EQ(save.appList[0], 0u);
    EXPECT_EQ(save.appCount, 0u);
}

TEST_F(Interface, TerminateClearsThePointer) {
    EXPECT_EQ(UIController_Terminate(&handle_), 1u);
    EXPECT_EQ(handle_, nullptr);
}

}  // namespace
}  // namespace fennick
