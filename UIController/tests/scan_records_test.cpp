// The records around a scan (scan settings, save, next page, conversion) on a
// controller whose pages are written by hand, with the production table file
// for the application names and transfer types.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Class/UC_ALM.h"
#include "Class/UC_Control.h"
#include "Class/UC_Records.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "Class/UC_UIIDInfo.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"
#include "orbtest/paths.h"
#include "ostrel/alm_handler.h"
#include "sm_scan_param.h"
#include "sm_xform_info.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using test::CodeOf;

// The code for a scan page outside the page list. The exported functions report the same number
// through LastError.
constexpr uint32_t kErrScanPage = 0xEEA00;
// The two states of the radio buttons, on the scan page and among the duplex options. Check boxes
// use kOn and kOff instead, so the two pairs must not be mixed.
constexpr int32_t kSel = 4100;
constexpr int32_t kUnsel = 4101;
// Page-local string lists (file names) live in the page's own store.
constexpr uint32_t kFileNames = 0x0C000001;

// Owns one scan record for the length of a scope. Pass it by reference: a copy would share p, and
// both would release it.
struct ScanRecord {
    ScanRecord() { EXPECT_EQ(NEW_SM_SCAN_PARAM(&p), 0u); }
    ~ScanRecord() { DELETE_SM_SCAN_PARAM(&p); }
    ISM_SCAN_PARAM* operator->() { return p; }
    ISM_SCAN_PARAM* p = nullptr;
};

// The same ownership for a conversion record. Tests create one per conversion, so no result
// carries over into the next.
struct XformRecord {
    XformRecord() { EXPECT_EQ(NEW_SM_XFORM_INFO(&p), 0u); }
    ~XformRecord() { DELETE_SM_XFORM_INFO(&p); }
    ISM_XFORM_INFO* operator->() { return p; }
    ISM_XFORM_INFO* p = nullptr;
};

// Null becomes an empty string, which is how the test of missing controls sees a file name that
// was never set.
std::string Utf8Of(const foundation::WString* text) { return text ? text->toUtf8() : std::string(); }

// The usage log's counter files (one appears with the first count).
size_t ClearCounterFiles() {
    // Only the folder is wanted, so the name "x" is arbitrary. Without a folder the error code
    // ends the loop and the result is 0. The result is also the check itself: tests read it as the
    // number of counter files written since the last call.
    const std::filesystem::path folder = YsqALM_Handler::CounterFilePath("x").parent_path();
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         ++it) {
        std::filesystem::remove(it->path());
        ++n;
    }
    return n;
}

// Tests write a page with ScanPage, adjust single controls with Put, build the record with Scan,
// and then ask for the save or conversion record. The next-page tests work without Scan.
// Everything goes through the one controller in c_.
class ScanRecords : public ::testing::Test {
  protected:
    // One test also calls this by hand after replacing c_, so whatever a new controller needs
    // belongs here and not in the member's initialiser.
    void SetUp() override {
        ClearCounterFiles();
        c_->Initialize();
        c_->uiDrumlet()->SetDrumletTablePath(std::string(FENNICK_TABLE_DIR) + "/VsxUIL01.TBL", 1024);
        // Starts the main store empty, so the strings and values found in it later come from the
        // test or from the code under test.
        c_->stores()[ids::page::kStore] = std::make_unique<UC_UIIDInfo>();
        // The pages on which a scan is accepted. 3324 is left out because a test needs it refused;
        // adding it here would break that test.
        for (int32_t page : {3302, 3303, 3305, 3306, 3307, 3313, 3317, 3319, 3323, 3336, 3337, 3339, 3344}) {
            c_->UIIDInfo_SetValue(kPageListKey + 1, page, UIID_TYPE_VALUE_ELEMENT);
        }
        // 4882 is the usual host. Tests that put 4883 here get the behaviour for another host.
        Put(ids::page::kStore, 3681, 4882);
    }
    void TearDown() override { ClearCounterFiles(); }

    // Adds the control to the page, or changes it.
    void Put(int32_t page, int32_t id, int32_t value, int32_t visible = ids::value::kShown,
             int32_t enable = ids::value::kEnabled, uint32_t start = kNoUIID) {
        // Pages come into being on first use, so a test can put a control on a dialog page that
        // nothing has opened.
        auto& slot = c_->pages()[page];
        if (!slot) {
            slot = std::make_unique<UC_Control>();
        }
        // A change resets what the caller leaves out: visible, enable and the start of the range
        // return to their defaults. The end of the range stays as it was first set.
        if (auto* record = slot->GetCtrlPropertyAddr(id)) {
            record->value = value;
            record->visible = visible;
            record->enable = enable;
            record->uiidStart = static_cast<int32_t>(start);
            return;
        }
        auto record = std::make_unique<YSQUC_CtrlProperty_struct>();
        record->id = id;
        record->value = value;
        record->visible = visible;
        record->enable = enable;
        record->uiidStart = static_cast<int32_t>(start);
        // The range ends 0xFFFD after its start, so 0x6030001 gives 0x603FFFE. A control without a
        // range gets kNoUIID at both ends, because adding to that marker would give a meaningless
        // key.
        record->uiidEnd = static_cast<int32_t>(start == kNoUIID ? kNoUIID : start + 0xFFFD);
        slot->AddControlProperty(std::move(record));
    }

    // A scan page as the photo function has it: photo, colour, A4, 300 dpi,
    // JPEG, the file name "IMG", opened with the first of three viewers.
    void ScanPage(int32_t page) {
        // Only the controls named in this method are rewritten. Others that an earlier case put on
        // the same page keep their values, so a loop over cases has to set them again itself.
        Put(page, 3572, 4160);
        Put(page, 3573, 4220);
        Put(page, 3574, 4258);
        Put(page, 3575, 4284);
        Put(page, 3576, 4321);
        Put(page, 3609, ids::value::kOff);
        Put(page, 3612, ids::value::kOff);
        // The value of the file name control is a string key. The text is stored further down in
        // the page's own store, under the key that GetKeyInUIID derives from it.
        Put(page, 3594, static_cast<int32_t>(kFileNames), ids::value::kShown, ids::value::kEnabled, kFileNames);
        // A fresh store for the page at the same address: the controller keeps
        // a pointer to the current page's store.
        auto& store = c_->stores()[page];
        if (store) {
            *store = UC_UIIDInfo();
        } else {
            store = std::make_unique<UC_UIIDInfo>();
        }
        store->SetString(GetKeyInUIID(kFileNames), "IMG", 256, 0, UIID_TYPE_STRING_ELEMENT, -1);
        // Opening is the selected action and the other four are cleared, so a case that selected
        // another radio does not affect the next one.
        Put(page, 3619, kSel);
        for (int32_t radio : {3620, 3621, 3622, 3623}) {
            Put(page, radio, kUnsel);
        }
        DropDown(page, 3577, 0x6030001, 3, 0);
        SetScanPage(page);
    }

    // Chooses the scan page without writing any controls, for tests that want a page with few
    // controls or none.
    void SetScanPage(int32_t page) { c_->UIIDInfo_SetValue(kUIIDScanPage, page, UIID_TYPE_VALUE); }

    // A drop-down of application strings: count strings under start, the
    // chosen one at index chosen.
    void DropDown(int32_t page, int32_t id, uint32_t start, uint32_t count, uint32_t chosen) {
        // The control's value is the key of the chosen string, not its index: start 0x6030001 with
        // chosen 2 gives 0x6030003.
        Put(page, id, static_cast<int32_t>(start + chosen), ids::value::kShown, ids::value::kEnabled, start);
        // Removes the strings of an earlier case first; otherwise a shorter list would keep the
        // tail of a longer one.
        c_->UIIDInfo_DelStringAll(start);
        for (uint32_t i = 0; i < count; ++i) {
            c_->UIIDInfo_SetString(start, "app" + std::to_string(i), 256, i, UIID_TYPE_STRING_ELEMENT, -1);
        }
        if (count == 0) {
            c_->UIIDInfo_DelStringAll(start);
        }
    }

    void Event(std::vector<uint8_t> bytes) { Steps().SetPushScan(bytes.data(), static_cast<uint32_t>(bytes.size())); }

    uint32_t Scan(ScanRecord& record) {
        // Initialising first puts the fields in a known state, so a field the build skips shows
        // its unset value. The code is returned rather than checked, because some tests expect a
        // refusal.
        EXPECT_EQ(record->InitParameter(), 0u);
        return CodeOf([&] { Steps().GetScanningParam(record.p); });
    }

    UTLP_SaveParam Save() {
        UTLP_SaveParam save{};
        Steps().GetSaveParam(&save);
        return save;
    }

    std::string String(uint32_t uiid) {
        const std::string* text = c_->UIIDInfo_GetString(uiid, 0);
        // The substitute text tells a missing string apart from one that is stored but empty.
        return text ? *text : "(none)";
    }

    // The cast is not checked at run time. It holds only while recordSteps() returns a UC_Records
    // object.
    UC_Records& Steps() { return static_cast<UC_Records&>(c_->recordSteps()); }

    // Held by pointer so that a test can replace the whole controller between two cases.
    std::unique_ptr<UC_UIController> c_ = std::make_unique<UC_UIController>();
};

// ---------------------------------------------------------------------------
// Scan-settings record

TEST_F(ScanRecords, PhotoDefaultsFillEveryField) {
    ScanPage(3302);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    EXPECT_EQ(r->GetOutFormat(), 4321u);
    EXPECT_EQ(r->GetOriginalFormat(), 4321u);
    // Without a list of allowed formats the automatic formats are multi-page PDF for documents and
    // JPEG for pictures. The test of allowed formats shows how a list changes them.
    EXPECT_EQ(r->GetOutFormatAutoDoc(), 4326u);
    EXPECT_EQ(r->GetOutFormatAutoPic(), 4321u);
    EXPECT_EQ(r->GetResolution(), 4284);
    EXPECT_EQ(r->GetColorMode(), 4220);
    EXPECT_EQ(r->GetPaperSize(), 4258);
    EXPECT_EQ(r->GetScanType(), 4160u);
    EXPECT_EQ(r->GetUIMode(), 4081);
    EXPECT_EQ(r->GetPullPushScan(), 4770);
    EXPECT_EQ(r->GetPullPushButtonType(), 3302);
    EXPECT_EQ(Utf8Of(r->GetOutFileName()), "IMG");
    EXPECT_EQ(r->GetAskNextPage(), 4081);
    EXPECT_EQ(r->GetShowSaveDialog(), 4081);
    EXPECT_EQ(r->GetThreshold(), 183);
    EXPECT_EQ(r->GetYsqDrumletNumber(), 8);
    EXPECT_EQ(Utf8Of(r->GetSoftwareName()), "Orbelle");
    EXPECT_EQ(r->GetOCRLanguage(), 4423);
    EXPECT_EQ(r->GetUnsharpLevel(), 5401);
    EXPECT_EQ(r->GetResizeImage(), 4553);
    EXPECT_EQ(r->GetCompressionQuality(), 4461);
    EXPECT_EQ(r->GetPDFCompression(), 4480);
    EXPECT_EQ(r->GetSearchablePDF(), 4081);
    EXPECT_EQ(r->GetADFAsynchronousRead(), 4080);
    EXPECT_EQ(r->GetJPEGXferQuality(), 5160u);
    EXPECT_EQ(r->GetMaxImageWidth(), 10208u);
    EXPECT_EQ(r->GetMaxImageLength(), 14032u);
    EXPECT_EQ(r->GetOutputDPI(), 300u);
    // The production table names no JPEG transfer for any scan.
    EXPECT_EQ(r->GetDeviceXferType(), 5150u);
    EXPECT_EQ(r->GetXferTypeAutoBook(), 5150u);
    EXPECT_EQ(r->GetXferTypeAutoADF(), 5150u);
    EXPECT_EQ(r->GetXferTypeAutoFAU(), 5150u);
    // The holder keeps a clone of what it built.
    ASSERT_NE(Steps().scan().GetSMScanParamRef(), nullptr);
    // It has to be a separate object, because the test's record is released at the end of its
    // scope while the controller lives on.
    EXPECT_NE(Steps().scan().GetSMScanParamRef(), r.p);
    EXPECT_EQ(Steps().scan().GetSMScanParamRef()->GetOutFormat(), 4321u);
}

TEST_F(ScanRecords, OutputAndOriginalFormatByFormatSaveDialogHugeImageAndPage) {
    struct Case {
        int32_t page;
        int32_t format;
        int32_t saveDialog;
        int32_t huge;
        uint32_t out;
        uint32_t original;
        uint16_t askNext;
        bool driverPdf;
        bool askFlag;
    };
    // A huge image turns a TIFF or PDF output into 4330, and page 3306 gives 4322. The original
    // format keeps the choice unless the save dialog is on, when it equals the output. So 4326
    // with a huge image gives 4330 and 4326 without the dialog, and 4330 twice with it.
    const Case cases[] = {
        {3302, 4321, ids::value::kOff, ids::value::kOff, 4321, 4321, ids::value::kOff, false, false},
        {3302, 4326, ids::value::kOff, ids::value::kOff, 4322, 4326, ids::value::kOn, false, true},
        {3302, 4326, ids::value::kOff, ids::value::kOn, 4330, 4326, ids::value::kOn, false, true},
        {3302, 4322, ids::value::kOff, ids::value::kOn, 4330, 4330, ids::value::kOff, false, false},
        {3302, 4325, ids::value::kOn, ids::value::kOff, 4322, 4322, ids::value::kOff, false, false},
        {3302, 4326, ids::value::kOn, ids::value::kOn, 4330, 4330, ids::value::kOn, false, true},
        {3305, 4325, ids::value::kOff, ids::value::kOff, 4322, 4325, ids::value::kOff, true, false},
        {3305, 4326, ids::value::kOff, ids::value::kOff, 4322, 4326, ids::value::kOn, true, true},
        {3305, 4325, ids::value::kOn, ids::value::kOff, 4322, 4322, ids::value::kOff, false, false},
        {3306, 4321, ids::value::kOff, ids::value::kOff, 4322, 4321, ids::value::kOff, false, false},
        {3306, 4326, ids::value::kOff, ids::value::kOff, 4322, 4326, ids::value::kOff, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " format " << c.format << " dialog " << c.saveDialog << " huge "
                                        << c.huge);
        ScanPage(c.page);
        Put(c.page, 3576, c.format);
        Put(c.page, 3609, c.saveDialog);
        Put(c.page, 3612, c.huge);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(r->GetOutFormat(), c.out);
        EXPECT_EQ(r->GetOriginalFormat(), c.original);
        EXPECT_EQ(r->GetAskNextPage(), c.askNext);
        EXPECT_EQ(Steps().scan().GetDftHPDF(), c.driverPdf);
        // The holder's flag and the record's field can differ: on page 3306 with format 4326 the
        // flag is set while the record says not to ask.
        EXPECT_EQ(Steps().scan().GetYsqAskNextPage(), c.askFlag);
        EXPECT_EQ(r->GetUIMode(), c.page == 3305 ? 4080 : 4081);
        // This follows the format chosen on the page, not the output format, which is 4322 or 4330
        // in those PDF cases.
        EXPECT_EQ(r->GetPDFRotationByTag(), c.format == 4325 || c.format == 4326 ? 4080 : 4081);
    }
}

TEST_F(ScanRecords, AutomaticAndPlainKindsAndMonochromeForceCorrectionsOff) {
    struct Case {
        int32_t kind;
        int32_t colour;
        bool usm, descreen, showThrough, skew, direction;  // still on
    };
    // Two rules combine, and a correction stays on only if both allow it. Kind 4160 leaves only
    // usm, and monochrome (4222) leaves only skew and direction, so 4160 with 4222 leaves nothing.
    const Case cases[] = {
        {4162, 4220, true, true, true, true, true},      {4170, 4220, false, false, false, false, false},
        {4160, 4220, true, false, false, false, false},  {4162, 4222, false, false, false, true, true},
        {4160, 4222, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << "/" << c.colour);
        ScanPage(3302);
        Put(3302, 3572, c.kind);
        Put(3302, 3573, c.colour);
        // All five boxes are switched on, so a correction found off was forced off by the kind or
        // the colour.
        for (int32_t box : {3782, 3604, 3603, 3607, 3608}) {
            Put(3302, box, ids::value::kOn);
        }
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        auto on = [](bool b) { return b ? 4080 : 4081; };
        EXPECT_EQ(r->GetUSM(), on(c.usm));
        EXPECT_EQ(r->GetDescreen(), on(c.descreen));
        EXPECT_EQ(r->GetReduceShowThrough(), on(c.showThrough));
        EXPECT_EQ(r->GetAdjustSkew(), on(c.skew));
        EXPECT_EQ(r->GetAdjustDirection(), on(c.direction));
    }
}

TEST_F(ScanRecords, AllowedFormatListSubstitutesTheAutomaticFormats) {
    struct Case {
        std::vector<int32_t> allowed;
        uint32_t doc, pic;
    };
    // An empty list restricts nothing. When neither default is listed, a listed format replaces
    // both: {4331, 4322} gives 4322 although 4331 comes first, and {4325} gives 4325.
    const Case cases[] = {
        {{}, 4326, 4321},
        {{4326, 4321}, 4326, 4321},
        {{4331, 4322}, 4322, 4322},
        {{4325}, 4325, 4325},
    };
    for (const Case& c : cases) {
        ScanPage(3302);
        // Values are appended, so the list must be emptied or the cases would add up.
        c_->UIIDInfo_DelValueAll(kUIIDAllowedFormats);
        for (int32_t f : c.allowed) {
            c_->UIIDInfo_SetValue(kUIIDAllowedFormats, f, UIID_TYPE_VALUE_ELEMENT);
        }
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(r->GetOutFormatAutoDoc(), c.doc) << c.allowed.size();
        EXPECT_EQ(r->GetOutFormatAutoPic(), c.pic) << c.allowed.size();
    }
}

TEST_F(ScanRecords, MissingControlsLeaveTheirFieldsUnsetAndPagesOutsideTheListAreRefused) {
    // A page without resolution and file-name controls.
    Put(3323, 3572, 4160);
    SetScanPage(3323);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    // Zero is the state left by InitParameter: a missing control is skipped, not treated as an
    // error.
    EXPECT_EQ(r->GetResolution(), 0);
    EXPECT_EQ(Utf8Of(r->GetOutFileName()), "");

    // The page gets a full set of controls, so its absence from the page list is the one reason
    // left for the refusal.
    ScanPage(3324);
    ScanRecord refused;
    EXPECT_EQ(Scan(refused), kErrScanPage);
    // The cancel page of a push scan is never listed, and builds.
    SetScanPage(3334);
    ScanRecord cancel;
    EXPECT_EQ(Scan(cancel), 0u);
}

TEST_F(ScanRecords, PaperOfStitchAndTheLetterRuleOutsidePhotos) {
    // Page 3306 replaces A4 with 4261. The letter rule turns 4241 into 4240 for kind 4162 but not
    // for photos (4160), and it leaves 4259 alone.
    const struct {
        int32_t page, kind, paper;
        uint16_t expected;
    } cases[] = {
        {3306, 4160, 4258, 4261},
        {3302, 4160, 4241, 4241},
        {3302, 4162, 4241, 4240},
        {3302, 4162, 4259, 4259},
    };
    for (const auto& c : cases) {
        ScanPage(c.page);
        Put(c.page, 3572, c.kind);
        Put(c.page, 3574, c.paper);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(r->GetPaperSize(), c.expected) << c.page << " " << c.kind << " " << c.paper;
    }
}

TEST_F(ScanRecords, LongDeviceNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 550; ++i) {
        name += "\xC3\xA9";  // 1,100 bytes of two-byte characters
    }
    Put(3323, ids::control::kDevice, 0x2000001, ids::value::kShown, ids::value::kEnabled, 0x2000001);
    // The limit of 2048 is above the 1,100 bytes of the name, so the store keeps it whole and any
    // cut happens while the record is built.
    c_->UIIDInfo_SetString(0x2000001, name, 2048, 0, UIID_TYPE_STRING_ELEMENT, -1);
    c_->UIIDInfo_SetString(kUIIDBonjourNames + 1, "x" + name, 2048, 0, UIID_TYPE_STRING_ELEMENT, -1);
    ScanPage(3302);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    // At most 1,023 bytes fit. With two-byte characters that would split one, so the cut falls at
    // 1,022. The "x" before the second name shifts the boundaries, and 1 + 511 * 2 fills 1,023
    // exactly.
    EXPECT_EQ(std::string(r->GetProductName()), name.substr(0, 1022));
    EXPECT_EQ(std::string(r->GetBonjourName()), ("x" + name).substr(0, 1023));
    // The device name field has no such limit and keeps the full text.
    EXPECT_EQ(Utf8Of(r->GetDeviceName()), name);

    // The last character takes three bytes. A limit of 4 has room for only two of them, so the
    // whole character is dropped; a limit of 5 keeps it.
    EXPECT_EQ(CutUtf8("ab\xE2\x82\xAC", 4), "ab");
    EXPECT_EQ(CutUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(CutUtf8("abc", 2), "ab");
}

TEST_F(ScanRecords, MaximumImageSizeByLargeScanFormatAndPage) {
    // A huge image gets the largest size. Otherwise single-page PDF on 3302 is held to the print
    // size, while 3306 ignores that limit. The other host shortens the length on 3306 to 10208,
    // the same as the width.
    const struct {
        int32_t page, format, huge, host;
        uint32_t width, length;
    } cases[] = {
        {3302, 4321, ids::value::kOn, 4882, 21000, 30000},  {3302, 4321, ids::value::kOff, 4882, 10208, 14032},
        {3302, 4325, ids::value::kOff, 4882, 9600, 9600},  // the device's largest PDF print size
        {3306, 4325, ids::value::kOff, 4882, 10208, 14032}, {3306, 4325, ids::value::kOff, 4883, 10208, 10208},
    };
    for (const auto& c : cases) {
        ScanPage(c.page);
        Put(c.page, 3576, c.format);
        Put(c.page, 3612, c.huge);
        // ScanPage does not reset the host, so each case sets it.
        Put(ids::page::kStore, 3681, c.host);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(r->GetMaxImageWidth(), c.width) << c.page << " " << c.format;
        EXPECT_EQ(r->GetMaxImageLength(), c.length) << c.page << " " << c.format;
    }
}

TEST_F(ScanRecords, TransferTypesAreNoJpegUnlessARowNamesThem) {
    // The fixture table: kind 4300 names 5140 and 5141 (a later row for 5140
    // overrides its list entry), kind 4301 names 5143 as the default entry,
    // other kinds no row at all.
    c_->uiDrumlet()->SetDrumletTablePath(std::string(FENNICK_FIXTURE_DIR) + "/VsxUI001.TBL", 1024);
    // The four types are in the order checked below: device, book, ADF, FAU. Only kind 4301
    // changes one of them, the last, to 5151; the overridden entry of kind 4300 changes none.
    const struct {
        int32_t kind;
        uint32_t types[4];
    } cases[] = {
        {4160, {5150, 5150, 5150, 5150}},
        {4300, {5150, 5150, 5150, 5150}},
        {4301, {5150, 5150, 5150, 5151}},
    };
    for (const auto& c : cases) {
        ScanPage(3302);
        Put(3302, 3572, c.kind);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(r->GetDeviceXferType(), c.types[0]) << c.kind;
        EXPECT_EQ(r->GetXferTypeAutoBook(), c.types[1]) << c.kind;
        EXPECT_EQ(r->GetXferTypeAutoADF(), c.types[2]) << c.kind;
        EXPECT_EQ(r->GetXferTypeAutoFAU(), c.types[3]) << c.kind;
    }
    // A table file without the category fails the record.
    c_->uiDrumlet()->SetDrumletTablePath(std::string(FENNICK_FIXTURE_DIR) + "/decide.TBL", 1024);
    // The page is still the one written by the last case, so the changed table file is what makes
    // this build fail.
    ScanRecord r;
    EXPECT_EQ(Scan(r), kErrTable);
}

TEST_F(ScanRecords, CopyScalingOutputResolutionAndBrightness) {
    ScanPage(3317);
    // The control selects the kind of scaling and the number comes from the store, here 150 under
    // 0x50005. The output resolution works the same way with control 3773 and 600 under 0x50006.
    Put(3317, 3584, 4510);
    c_->UIIDInfo_SetValue(0x50005, 150, UIID_TYPE_VALUE);
    Put(3317, 3773, 5251);
    c_->UIIDInfo_SetValue(0x50006, 600, UIID_TYPE_VALUE);
    // Position 7 is the last one on the scale and gives 400; 8 is already refused below.
    Put(3317, 3645, 7);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    EXPECT_EQ(Steps().scan().GetCopyScaling(), 150);
    EXPECT_EQ(r->GetOutputDPI(), 600u);
    EXPECT_EQ(r->GetBrightness(), 400);
    // A position past the scale is refused, not read past the table.
    Put(3317, 3645, 8);
    ScanRecord past;
    EXPECT_EQ(Scan(past), kErrBadArgument);
}

// ---------------------------------------------------------------------------
// Save record

TEST_F(ScanRecords, AnotherHostHandsEveryScanToThePhotoApplication) {
    ScanPage(3302);
    // Mail is selected too, to show that the other host overrides the action chosen on the page:
    // the list holds the photo application alone and no fallback.
    Put(3302, 3620, kSel);
    Put(ids::page::kStore, 3681, 4883);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    const UTLP_SaveParam save = Save();
    EXPECT_EQ(save.appList[0], kUIIDPhotoApp);
    EXPECT_EQ(save.appList[1], 0u);
    EXPECT_EQ(save.appCount, 1u);
    EXPECT_EQ(save.fallbackApp, 0u);
    EXPECT_EQ(String(kUIIDPhotoApp), "@Viewer");
}

TEST_F(ScanRecords, HandOffRowsChooseDropDownAndFallback) {
    struct Case {
        const char* what;
        int32_t page;
        int32_t selected;  // radio, 0: none
        bool huge;
        uint32_t entry0;
        uint32_t fallback;
        const char* fallbackText;
    };
    // The lists are filled with the second string chosen, so entry 0 is the list's start plus one:
    // 0x6030001 gives 0x6030002. A huge image moves opening to the list at 0x6040001. Pages 3336,
    // 3337, 3339 and 3317 decide by themselves, without a radio.
    const Case cases[] = {
        {"open", 3302, 3619, false, 0x6030002, kUIIDFallbackApp, "@Viewer"},
        {"open huge", 3302, 3619, true, 0x6040002, kUIIDFallbackApp, "@Viewer"},
        {"print", 3302, 3621, false, 0x6050002, kUIIDFallbackApp, "@Viewer"},
        {"document", 3302, 3622, false, 0x6060002, kUIIDFallbackApp, "@Filer"},
        {"ocr", 3302, 3623, false, 0x6070002, kUIIDFallbackApp, "@Viewer"},
        {"ocr page", 3336, 0, false, 0x6070002, kUIIDFallbackApp, "@Viewer"},
        {"mail", 3302, 3620, false, 0x6000002, kUIIDFallbackApp, "@Mailer"},
        {"mail page", 3337, 0, false, 0x6000002, kUIIDFallbackApp, "@Mailer"},
        {"send page", 3339, 0, false, 0x6090002, kUIIDFallbackApp, "@Viewer"},
        {"copy page", 3317, 0, false, kUIIDPrinterApp, kUIIDPrinterApp, "@Printer"},
        {"nothing", 3302, 0, false, kUIIDNoApp, kUIIDNoApp, "@None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanPage(c.page);
        // ScanPage has just selected opening. Clearing it lets the rows with selected 0 run with
        // no radio selected at all.
        Put(c.page, 3619, kUnsel);
        if (c.selected != 0) {
            Put(c.page, c.selected, kSel);
        }
        Put(c.page, 3612, c.huge ? ids::value::kOn : ids::value::kOff);
        const std::pair<int32_t, uint32_t> lists[] = {{3577, 0x6030001}, {3578, 0x6040001}, {3580, 0x6050001},
                                                      {3581, 0x6060001}, {3582, 0x6070001}, {3579, 0x6000001},
                                                      {3705, 0x6090001}};
        // Each list has its own key range, so an entry taken from the wrong drop-down shows up as
        // a different number.
        for (const auto& [id, start] : lists) {
            DropDown(c.page, id, start, 4, 1);
        }
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        const UTLP_SaveParam save = Save();
        EXPECT_EQ(save.appList[0], c.entry0);
        EXPECT_EQ(save.fallbackApp, c.fallback);
        EXPECT_EQ(String(c.fallback), c.fallbackText);
    }
}

TEST_F(ScanRecords, ApplicationListCountStaysWithinOneToSixteen) {
    struct Case {
        uint32_t strings;
        uint32_t chosen;
        std::vector<uint32_t> entries;
    };
    // The chosen string comes first and the others follow in key order without repeating it. With
    // 20 strings the list therefore ends at 0x6030010, and the remaining four do not fit.
    std::vector<uint32_t> sixteen = {0x6030003};
    for (uint32_t u = 0x6030001; sixteen.size() < 16; ++u) {
        if (u != 0x6030003) sixteen.push_back(u);
    }
    // Even an empty drop-down yields one entry, the key at the start of its range, so the count
    // never reaches 0.
    const Case cases[] = {
        {0, 0, {0x6030001}}, {1, 0, {0x6030001}}, {2, 1, {0x6030002}}, {4, 2, {0x6030003, 0x6030001, 0x6030002}},
        {20, 2, sixteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strings);
        ScanPage(3302);
        DropDown(3302, 3577, 0x6030001, c.strings, c.chosen);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        const UTLP_SaveParam save = Save();
        ASSERT_EQ(save.appCount, c.entries.size());
        for (size_t i = 0; i < 16; ++i) {
            // The check covers all 16 slots, because those behind the count must be zero.
            EXPECT_EQ(save.appList[i], i < c.entries.size() ? c.entries[i] : 0u) << i;
        }
    }
}

TEST_F(ScanRecords, AbsentDropDownFallsBackToNoApplication) {
    ScanPage(3302);
    auto* open = c_->pages()[3302]->GetCtrlPropertyAddr(3577);
    ASSERT_NE(open, nullptr);
    // Changing the id in place hides the control from lookups without a removal. The radio for
    // opening stays selected, so the hand-off looks for a list that is not there.
    open->id = 3999;  // the page no longer holds its viewer list
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    const UTLP_SaveParam save = Save();
    EXPECT_EQ(save.appList[0], kUIIDNoApp);
    EXPECT_EQ(save.appCount, 1u);
    EXPECT_EQ(save.fallbackApp, kUIIDNoApp);
    EXPECT_EQ(String(kUIIDNoApp), "@None");
}

TEST_F(ScanRecords, SaveModes) {
    // The save dialog gives mode 1 whatever the PDF format. Without it the format decides: 4325
    // gives 3, 4326 gives 4 and JPEG gives 0, on the driver page 3305 as well.
    const struct {
        int32_t page, format, saveDialog;
        uint32_t mode;
    } cases[] = {
        {3302, 4321, ids::value::kOff, 0}, {3302, 4326, ids::value::kOn, 1},  {3302, 4325, ids::value::kOff, 3},
        {3302, 4326, ids::value::kOff, 4}, {3305, 4325, ids::value::kOff, 3}, {3305, 4326, ids::value::kOff, 4},
        {3305, 4325, ids::value::kOn, 1},  {3305, 4321, ids::value::kOff, 0},
    };
    for (const auto& c : cases) {
        ScanPage(c.page);
        Put(c.page, 3576, c.format);
        Put(c.page, 3609, c.saveDialog);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        EXPECT_EQ(Save().saveMode, c.mode) << c.page << " " << c.format << " " << c.saveDialog;
    }
}

TEST_F(ScanRecords, ReportedScansCountUnlessSavedThroughTheDialog) {
    c_->alm()->Initialize(std::string("Vessa ZA540"), std::nullopt, std::string("5.0.1"), std::string("1"));
    for (int32_t dialog : {ids::value::kOn, ids::value::kOff}) {
        SCOPED_TRACE(dialog);
        ScanPage(3302);
        Put(3302, 3609, dialog);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        // The first member holds the structure's own size. The 7 in fourth place is the value the
        // scan holder must return as GetAutoFilmDetect.
        UTLP_ScannedParam scanned{sizeof(UTLP_ScannedParam), 2, 1, 7, 0};
        Steps().SetScanningParam(&scanned);
        // The call also deletes the files it counts, so the second pass starts from none.
        EXPECT_EQ(ClearCounterFiles(), dialog == ids::value::kOn ? 0u : 1u);
        EXPECT_EQ(Steps().scan().GetAutoFilmDetect(), 7u);
    }
}

// ---------------------------------------------------------------------------
// Next page

TEST_F(ScanRecords, NextPageByPhaseFormatKindAndPushPage) {
    // Push events choosing 3319, 3339 and 3344 (byte 19 = 4, 3, 0).
    auto event = [](uint8_t page) {
        std::vector<uint8_t> bytes(20, 0);
        bytes[19] = page;
        return bytes;
    };
    struct Case {
        const char* what;
        int32_t page;
        int32_t format;
        int32_t pushByte;      // -1: no event
        uint32_t requests[5];  // by phase 0-4
    };
    // A multi-page PDF asks again in phases 0, 2 and 3, but not in 1 and 4. The driver page never
    // asks. A push event for 3344 stops the asking although the scan page still has the multi-page
    // format.
    const Case cases[] = {
        {"multi-page PDF", 3302, 4326, -1, {1, 0, 1, 1, 0}}, {"single-page PDF", 3302, 4325, -1, {0, 0, 0, 0, 0}},
        {"driver page", 3305, 4326, -1, {0, 0, 0, 0, 0}},    {"push PDF page", 3302, 4326, 4, {1, 0, 1, 1, 0}},
        {"push send page", 3302, 4326, 3, {1, 0, 1, 1, 0}},  {"push button page", 3302, 4326, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanPage(c.page);
        Put(c.page, 3576, c.format);
        if (c.pushByte >= 0) {
            Event(event(static_cast<uint8_t>(c.pushByte)));
        }
        for (uint32_t phase = 0; phase < 5; ++phase) {
            UTLP_RequireNextParam next{};
            Steps().GetRequireNextParam(&next, phase);
            EXPECT_EQ(next.size, 16u);
            EXPECT_EQ(next.request, c.requests[phase]) << "phase " << phase;
        }
        // A fresh controller (and scan holder) for the next case.
        c_ = std::make_unique<UC_UIController>();
        // The new controller has no table, page list or host yet. A push event given to the old
        // one would otherwise reach the next case, since ScanPage does not clear it.
        SetUp();
    }
}

TEST_F(ScanRecords, ManualDuplexTakesItsRunFromTheDuplexOptions) {
    // The request is 2, plus 2 for the short edge, plus 1 for back first, so short edge with back
    // first gives 5. With neither edge selected the call fails and the request stays 0.
    const struct {
        int32_t longEdge, shortEdge, front, back;
        uint32_t request;  // 0: refused
    } cases[] = {
        {kSel, kUnsel, kSel, kUnsel, 2}, {kSel, kUnsel, kUnsel, kSel, 3},   {kUnsel, kSel, kSel, kUnsel, 4},
        {kUnsel, kSel, kUnsel, kSel, 5}, {kUnsel, kUnsel, kSel, kUnsel, 0},
    };
    for (const auto& c : cases) {
        ScanPage(3307);
        Put(3307, 3572, 4168);
        Put(ids::page::kDuplexOptions, 3613, c.longEdge);
        Put(ids::page::kDuplexOptions, 3614, c.shortEdge);
        Put(ids::page::kDuplexOptions, 3615, c.front);
        Put(ids::page::kDuplexOptions, 3616, c.back);
        // Phases 0 to 2 must give the same answer, so the run depends on the options and not on
        // the phase.
        for (uint32_t phase : {0u, 1u, 2u}) {
            UTLP_RequireNextParam next{};
            const uint32_t code = CodeOf([&] { Steps().GetRequireNextParam(&next, phase); });
            EXPECT_EQ(code, c.request == 0 ? kErrRecordSteps : 0u);
            EXPECT_EQ(next.request, c.request);
        }
        // Phase 3 ends the run; phase 4 never asks.
        UTLP_RequireNextParam last{};
        // This is called without CodeOf even for the refused case, so phase 3 has to succeed when
        // no edge is selected.
        Steps().GetRequireNextParam(&last, 3);
        EXPECT_EQ(last.request, 0u);
    }
    // Without the options page the long edge and front first apply.
    c_->DeletePage(ids::page::kDuplexOptions);
    UTLP_RequireNextParam next{};
    Steps().GetRequireNextParam(&next, 0);
    EXPECT_EQ(next.request, 2u);
}

// ---------------------------------------------------------------------------
// Conversion record

TEST_F(ScanRecords, ConversionFormatByPurposePageAndSaveDialog) {
    struct Case {
        int32_t page;
        int32_t saveDialog;
        uint32_t purpose;
        uint32_t output;
    };
    // Scan page: multi-page PDF; save dialog 3327: PNG. Purposes 0 and 3 load
    // their dialog from the scan page first.
    const Case cases[] = {
        {3302, ids::value::kOff, 0, 4326}, {3302, ids::value::kOff, 1, 4326}, {3302, ids::value::kOff, 2, 4326},
        {3302, ids::value::kOff, 3, 4326}, {3302, ids::value::kOn, 0, 4326},  {3302, ids::value::kOn, 1, 4323},
        {3302, ids::value::kOn, 2, 4323},  {3302, ids::value::kOn, 3, 4326},  {3306, ids::value::kOff, 0, 4326},
        {3306, ids::value::kOff, 1, 4322}, {3306, ids::value::kOff, 2, 4326}, {3306, ids::value::kOff, 3, 4326},
        {3306, ids::value::kOn, 0, 4326},  {3306, ids::value::kOn, 1, 4322},  {3306, ids::value::kOn, 2, 4322},
        {3306, ids::value::kOn, 3, 4326},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " dialog " << c.saveDialog << " purpose " << c.purpose);
        ScanPage(c.page);
        // ScanPage only stores the number. This call goes through the page steps, and the page ID
        // checked at the end of the case must still be the same page.
        c_->pageSteps().SetVirtualValue(kUIIDScanPage, c.page);
        Put(c.page, 3576, 4326);
        Put(c.page, 3609, c.saveDialog);
        // Both dialogs are written again for every case, because purposes 0 and 3 load the dialog
        // from the page. Their formats differ from the page's, so the result shows which page it
        // came from.
        Put(ids::page::kSaveDialog, 3576, 4323);
        Put(ids::page::kSaveDialogPdf, 3576, 4325);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        XformRecord x;
        ASSERT_EQ(CodeOf([&] { Steps().GetXFormInfo(x.p, c.purpose); }), 0u);
        EXPECT_EQ(x->GetXformInputType(), 4322u);
        EXPECT_EQ(x->GetXformOutputType(), c.output);
        EXPECT_EQ(x->GetAdjustDocumentDirection(), 4081);
        // The open page stays the scan page.
        EXPECT_EQ(c_->GetPageID(), c.page);
    }
}

TEST_F(ScanRecords, ConversionOfHugeImagesAndPagesWithoutAFormat) {
    ScanPage(3302);
    Put(3302, 3576, 4322);
    Put(3302, 3612, ids::value::kOn);
    ScanRecord huge;
    ASSERT_EQ(Scan(huge), 0u);
    XformRecord x;
    Steps().GetXFormInfo(x.p, 1);
    // The type packs two formats into one number, one in each 16-bit half. A huge TIFF has 4330 in
    // both.
    EXPECT_EQ(x->GetXformType(), (4330u << 16) | 4330u);

    // A page without a format control converts to TIFF, never to 0xFFFF.
    ScanPage(3303);
    // Changing the id hides the format control from lookups while the rest of the page stays in
    // place.
    c_->pages()[3303]->GetCtrlPropertyAddr(3576)->id = 3999;
    ScanRecord plain;
    ASSERT_EQ(Scan(plain), 0u);
    for (uint32_t purpose : {1u, 2u}) {
        XformRecord y;
        Steps().GetXFormInfo(y.p, purpose);
        EXPECT_EQ(y->GetXformType(), (4322u << 16) | 4322u);
    }
    // Purposes run from 0 to 3, so 4 is the first value to be refused.
    XformRecord bad;
    EXPECT_EQ(CodeOf([&] { Steps().GetXFormInfo(bad.p, 4); }), kErrBadArgument);
}

TEST_F(ScanRecords, DialogConversionsCountTheScanOthersNever) {
    c_->alm()->Initialize(std::string("Vessa ZA540"), std::nullopt, std::string("5.0.1"), std::string("1"));
    // With the dialog on, reporting the scan writes no counter file. A file found at the end of a
    // pass therefore comes from the conversion, which happens for purposes 0 and 3 only.
    for (uint32_t purpose : {1u, 2u, 0u, 3u}) {
        SCOPED_TRACE(purpose);
        ScanPage(3302);
        c_->pageSteps().SetVirtualValue(kUIIDScanPage, 3302);
        Put(3302, 3609, ids::value::kOn);
        Put(ids::page::kSaveDialog, 3576, 4323);
        Put(ids::page::kSaveDialogPdf, 3576, 4325);
        ScanRecord r;
        ASSERT_EQ(Scan(r), 0u);
        UTLP_ScannedParam scanned{sizeof(UTLP_ScannedParam), 1, 1, 0, 0};
        Steps().SetScanningParam(&scanned);
        XformRecord x;
        Steps().GetXFormInfo(x.p, purpose);
        EXPECT_EQ(ClearCounterFiles(), purpose == 0 || purpose == 3 ? 1u : 0u);
    }
}

TEST_F(ScanRecords, OpeningTheDialogForAConversionCopiesTheScanPageIn) {
    ScanPage(3302);
    c_->pageSteps().SetVirtualValue(kUIIDScanPage, 3302);
    Put(3302, 3576, 4322);
    Put(3302, 3611, ids::value::kOn);
    Put(3302, 3612, ids::value::kOn);
    // The dialog starts with a different value in each of the three controls, so each match below
    // can only come from the copy.
    Put(ids::page::kSaveDialog, 3576, 4323);
    Put(ids::page::kSaveDialog, 3611, ids::value::kOff);
    Put(ids::page::kSaveDialog, 3612, ids::value::kOff);
    ScanRecord r;
    ASSERT_EQ(Scan(r), 0u);
    XformRecord x;
    // Purpose 0 opens the dialog. After the copy it holds TIFF with the huge image on, and that is
    // why the conversion type has 4330 in both halves.
    Steps().GetXFormInfo(x.p, 0);
    UC_Control* dialog = c_->page(ids::page::kSaveDialog);
    EXPECT_EQ(dialog->GetCtrlValue(3576), 4322);
    EXPECT_EQ(dialog->GetCtrlValue(3611), ids::value::kOn);
    EXPECT_EQ(dialog->GetCtrlValue(3612), ids::value::kOn);
    EXPECT_EQ(x->GetXformType(), (4330u << 16) | 4330u);
}

}  // namespace
}  // namespace fennick
