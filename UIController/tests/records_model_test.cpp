// The scan, save, next-page and conversion records of every function page on
// the production tables, through the exported functions only.
#include <gtest/gtest.h>

#include <string>

#include "sm_scan_param.h"
#include "sm_xform_info.h"
#include "support/model_session.h"

namespace fennick {
namespace {

using namespace fennick::test;

// One expected row: page selects the function, the members down to askNext are compared with the
// scan record, and saveMode with the save record. The rows are filled by position, so moving a
// member shifts every number in the table.
struct Golden {
    uint32_t page;
    uint32_t out, original;
    uint16_t resolution, colour, paper;
    uint32_t scanType;
    uint16_t uiMode, askNext;
    uint32_t saveMode;
};

// A null name becomes an empty string, so a missing file name fails the comparison with "IMG"
// instead of crashing the test.
std::string Utf8(const foundation::WString* text) { return text ? text->toUtf8() : std::string(); }

// What each function's defaults scan with on a flatbed, A4 locale. The driver
// page leaves kind, colour, paper and resolution to the device's dialog.
TEST(RecordsOnTables, EveryFunctionsDefaultsGiveTheirGoldenRecord) {
    const Golden rows[] = {
        {3301, 4331, 4331, 4284, 4220, 4258, 4170, 4081, 4081, 0},
        {3302, 4321, 4321, 4284, 4220, 4258, 4160, 4081, 4081, 0},
        {3303, 4322, 4326, 4284, 4220, 4258, 4162, 4081, 4080, 4},
        {3305, 4321, 4321, 0, 0, 0, 0, 4080, 4081, 0},
        {3306, 4322, 4321, 4284, 4220, 4261, 4160, 4081, 4081, 0},
        {3307, 4322, 4322, 4284, 4220, 4258, 4162, 4081, 4081, 1},  // the save dialog is on
        {3336, 4322, 4326, 4284, 4220, 4258, 4162, 4081, 4080, 4},
        {3337, 4322, 4326, 4284, 4220, 4258, 4162, 4081, 4080, 4},
    };
    // This has to come before the session starts, or values stored by an earlier test could stand
    // in for the defaults.
    ClearSettings();
    ModelSession model({ModelDevice{"Vessa ZA210"}});
    ASSERT_TRUE(model.Start()) << std::hex << model.LastError();
    for (const Golden& g : rows) {
        SCOPED_TRACE(g.page);
        model.Set(0x10002, static_cast<int>(g.page));
        model.Set(0x10007, static_cast<int>(g.page));
        ISM_SCAN_PARAM* r = nullptr;
        ASSERT_EQ(NEW_SM_SCAN_PARAM(&r), 0u);
        // The exported getters return 1 for success, while NEW_SM_SCAN_PARAM returns 0 for
        // success; the code of a failed getter is read through LastError.
        ASSERT_EQ(UIController_GetScanningParam(model.handle(), r), 1u) << std::hex << model.LastError();
        EXPECT_EQ(r->GetOutFormat(), g.out);
        EXPECT_EQ(r->GetOriginalFormat(), g.original);
        EXPECT_EQ(r->GetResolution(), g.resolution);
        EXPECT_EQ(r->GetColorMode(), g.colour);
        EXPECT_EQ(r->GetPaperSize(), g.paper);
        EXPECT_EQ(r->GetScanType(), g.scanType);
        EXPECT_EQ(r->GetUIMode(), g.uiMode);
        EXPECT_EQ(r->GetAskNextPage(), g.askNext);
        EXPECT_EQ(r->GetPullPushScan(), 4770);
        EXPECT_EQ(r->GetPullPushButtonType(), g.page);
        EXPECT_EQ(Utf8(r->GetOutFileName()), "IMG");
        EXPECT_EQ(std::string(r->GetProductName()), "Vessa ZA210");
        EXPECT_EQ(r->GetDeviceXferType(), 5150u);
        EXPECT_EQ(r->GetResizeImage(), 4553);

        UTLP_SaveParam save{};
        ASSERT_EQ(UIController_GetSaveParam(model.handle(), &save), 1u);
        EXPECT_EQ(save.saveMode, g.saveMode);
        // Only the range is checked here. The array holds 16 entries, and at least one must be
        // filled.
        EXPECT_EQ(save.appCount >= 1 && save.appCount <= 16, true);
        // The fallback is a string key, not a text. The key is the same for every page, and what
        // is stored under it changes: "@Mailer" for 3337, "@Viewer" for the other rows.
        EXPECT_EQ(save.fallbackApp, 0x2000Au);
        EXPECT_EQ(model.String(0x2000A), g.page == 3337 ? "@Mailer" : "@Viewer");

        for (uint32_t purpose = 0; purpose < 4; ++purpose) {
            ISM_XFORM_INFO* x = nullptr;
            ASSERT_EQ(NEW_SM_XFORM_INFO(&x), 0u);
            // EXPECT rather than ASSERT lets a failing purpose still reach the delete below.
            EXPECT_EQ(UIController_GetXFormInfo(model.handle(), x, purpose), 1u) << purpose;
            DELETE_SM_XFORM_INFO(&x);
        }
        DELETE_SM_SCAN_PARAM(&r);
    }
    EXPECT_EQ(model.LastError(), 0u);
}

// A change made as the preferences window makes it reaches the next record.
TEST(RecordsOnTables, ActionsReachTheRecord) {
    ClearSettings();
    ModelSession model({ModelDevice{"Vessa ZA210"}}, 4671);
    ASSERT_TRUE(model.Start());
    model.Open(3302);
    // Chooses multi-page PDF, and the next line turns the save dialog on. With the dialog on, the
    // original format becomes 4322 like the output format; page 3303 above, with the dialog off,
    // keeps 4326 there.
    ASSERT_TRUE(model.Act(3576, 4326));
    ASSERT_TRUE(model.Act(3609, 4080));
    model.Set(0x10007, 3302);
    ISM_SCAN_PARAM* r = nullptr;
    ASSERT_EQ(NEW_SM_SCAN_PARAM(&r), 0u);
    ASSERT_EQ(UIController_GetScanningParam(model.handle(), r), 1u);
    // No action touched the paper. 4259 instead of the 4258 in the golden row follows from
    // starting the session with 4671.
    EXPECT_EQ(r->GetPaperSize(), 4259);
    EXPECT_EQ(r->GetOutFormat(), 4322u);
    EXPECT_EQ(r->GetOriginalFormat(), 4322u);
    EXPECT_EQ(r->GetShowSaveDialog(), 4080);
    UTLP_SaveParam save{};
    ASSERT_EQ(UIController_GetSaveParam(model.handle(), &save), 1u);
    // The dialog decides before the format does: multi-page PDF without it gives 4, as in the
    // golden rows.
    EXPECT_EQ(save.saveMode, 1u);
    UTLP_RequireNextParam next{};
    ASSERT_EQ(UIController_GetRequireNextParam(model.handle(), &next, 0), 1u);
    EXPECT_EQ(next.size, 16u);
    EXPECT_EQ(next.request, 1u);
    DELETE_SM_SCAN_PARAM(&r);
    // A function the device does not offer is refused.
    model.Set(0x10007, 3324);
    // The refusal must show twice: as the return value 0 and as the code kept in LastError.
    ISM_SCAN_PARAM* refused = nullptr;
    ASSERT_EQ(NEW_SM_SCAN_PARAM(&refused), 0u);
    EXPECT_EQ(UIController_GetScanningParam(model.handle(), refused), 0u);
    EXPECT_EQ(model.LastError(), 0xEEA00u);
    DELETE_SM_SCAN_PARAM(&refused);
}

}  // namespace
}  // namespace fennick
