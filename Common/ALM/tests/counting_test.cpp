// The name table, start counting and the mapping of scan settings to counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "alm_fixture.h"
#include "ostrel/counter_names.h"

namespace ostreltest {
namespace {

using Names = std::set<std::string>;

// The table has three parts: indexes 0 to 156 are the counters, 157 and 158 are "None" and
// "DevID", and 159 to 196 repeat the names of the counters that are excluded. The test walks each
// part, so a name inserted in the middle shifts every later index and fails here.
TEST(CounterNames, TableHoldsCountersNoneAndExcludedNames) {
    Names counters;
    for (std::size_t i = 0; i < ostrel::kCounterCount; ++i) {
        const std::string name(ostrel::tableName(i));
        EXPECT_FALSE(name.empty()) << i;
        // insert reports false for a name already in the set. A duplicate would make the lookup
        // from name to id ambiguous.
        EXPECT_TRUE(counters.insert(name).second) << "duplicate " << name;
        // Index, name and id must agree in both directions, since the file stores counters by name
        // and memory stores them by id.
        EXPECT_EQ(ostrel::counterFromName(name), static_cast<YsqALM_CountID>(i)) << name;
    }
    // The count is the last id plus one: ScanNoCR is 156, so there are 157 counters. A new counter
    // changes these two numbers and the indexes below.
    EXPECT_EQ(counters.size(), 157u);
    EXPECT_EQ(ostrel::tableName(0), "BootFromDeviceStage");
    EXPECT_EQ(ostrel::counterName(YsqALM_CountID::ScanNoCR), "ScanNoCR");
    EXPECT_EQ(static_cast<int>(YsqALM_CountID::ScanNoCR), 156);

    // "None" sits right behind the last counter and has a name but no id, so the reverse lookup
    // must come back empty.
    EXPECT_EQ(ostrel::tableName(157), "None");
    EXPECT_FALSE(ostrel::counterFromName("None"));
    EXPECT_EQ(ostrel::tableName(158), "DevID");
    EXPECT_FALSE(ostrel::counterFromName("DevID"));
    Names excluded;
    // The loop starts behind "DevID" because that name is excluded without being a counter, and
    // would fail the first check in the loop.
    for (std::size_t i = 159; i < ostrel::kNameTableSize; ++i) {
        const std::string name(ostrel::tableName(i));
        EXPECT_TRUE(counters.count(name)) << name << " is no counter";
        EXPECT_TRUE(excluded.insert(name).second) << "duplicate " << name;
        EXPECT_TRUE(ostrel::isExcludedName(name));
    }
    // 197 table entries less the 159 in front of this part leave 38 excluded names.
    EXPECT_EQ(excluded.size(), 38u);
    EXPECT_EQ(ostrel::kNameTableSize, 197u);
    // Index 197 is one past the end and gives an empty name instead of reading beyond the table.
    EXPECT_TRUE(ostrel::tableName(197).empty());
    // The excluded names are "DevID" and the 38 above. "None" is not one of them although it is no
    // counter either, so the two questions need separate checks.
    EXPECT_TRUE(ostrel::isExcludedName("DevID"));
    EXPECT_FALSE(ostrel::isExcludedName("None"));
    EXPECT_FALSE(ostrel::isExcludedName("Scan"));
}

// The name is changed in place. "Vessa Pelloran Mark II Network" loses "Vessa ", then "Pelloran
// Mark " and " Network", which leaves "II". Only the first "Vessa " goes, whereas both " Network"
// words of the last case do.
TEST(ProductName, Adjustment) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Duvu", "Duvu"},
        {"Vessa Duvu", "Duvu"},
        {"Vessa Vessa Duvu", "Vessa Duvu"},  // only the first
        {"Vessa Pelloran Mark II Network", "II"},
        {"Duvu Mark II", "Duvu Mark II"},  // "Mark II" stays without "Pelloran "
        {"Duvu Network Network", "Duvu"},
    };
    for (const auto& c : cases) {
        foundation::WString name = foundation::WString::fromUtf8Lossless(c.in);
        YsqALM_Handler::AdjustProductName(name);
        EXPECT_EQ(name.toUtf8(), c.out) << c.in;
    }
    EXPECT_EQ(openHandler()->productName(), "Duvu");
}

// The whole set of counted names is compared, so a counter too many fails as well as one too few.
// A null source counts like "User". "Fhw_" works as a prefix that needs its underscore, so
// "Fhw_Scan" counts and "Fhw" does not.
TEST(StartCounting, LaunchSourceAndHelpNumbers) {
    const struct {
        const char* source;
        // A value of 1 suppresses only the launch source counter; the help number of the same
        // record is still added.
        std::uint8_t skip;
        std::uint32_t helpMain;
        Names counted;
    } cases[] = {
        {"Fhw_Scan", 0, 0, {"BootFromFhw"}},
        {"Fhw_", 0, 0, {"BootFromFhw"}},
        {"User", 0, 0, {"BootByUser"}},
        {nullptr, 0, 0, {"BootByUser"}},
        {"Pqm", 0, 0, {"BootFromPqm"}},
        {"Pqt", 0, 0, {"BootFromPqt"}},
        {"DeviceStage", 0, 0, {"BootFromDeviceStage"}},
        {"Foo", 0, 0, {}},
        {"user", 0, 0, {}},  // case-sensitive
        {"Fhw", 0, 0, {}},
        {"User", 0, 3, {"BootByUser", "ToolHelpMain"}},
        {"User", 1, 2, {"ToolHelpMain"}},  // the skip byte leaves the help and prompt counters
        {nullptr, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source ? c.source : "(nil)");
        // Each case opens its own handler, because counters add up within one and would leak into
        // the next case.
        auto handler = openHandler();
        // The braces set every field to zero or null, so the numbers a case does not name add
        // nothing.
        YsqALM_BootData data{};
        data.launchSource = c.source;
        data.skipLaunchSource = c.skip;
        data.helpMain = c.helpMain;
        // An unknown source such as "Foo" counts nothing but is still a success.
        EXPECT_TRUE(handler->CountUpBootData(data));
        EXPECT_EQ(countedNames(*handler), c.counted);
        // The help field is a number of uses, not a flag: 3 raises the counter by 3.
        EXPECT_EQ(handler->counter(YsqALM_CountID::ToolHelpMain), c.helpMain);
    }
}

// Each field gets a different number, so two fields swapped in the mapping show up as wrong
// totals. The record is counted twice to prove that numbers are added and do not replace the old
// value: helpScan 2 gives 4.
TEST(StartCounting, EveryHelpAndPromptNumberAddsToItsCounter) {
    auto handler = openHandler();
    YsqALM_BootData data{};
    data.skipLaunchSource = 1;
    data.helpMain = 1;
    data.helpScan = 2;
    data.helpStitch = 3;
    data.helpSpecial = 4;
    data.pdfPromptAccepted = 5;
    data.pdfPromptCancelled = 6;
    data.helpErrorPage = 0xFFFFFFFF;  // saturates at once, without stepping four billion times
    ASSERT_TRUE(handler->CountUpBootData(data));
    ASSERT_TRUE(handler->CountUpBootData(data));
    using enum YsqALM_CountID;
    EXPECT_EQ(handler->counter(ToolHelpMain), 2);
    EXPECT_EQ(handler->counter(ToolHelpScan), 4);
    EXPECT_EQ(handler->counter(ToolHelpStitch), 6);
    EXPECT_EQ(handler->counter(ToolHelpSpecial), 8);
    EXPECT_EQ(handler->counter(ToolHelpAcrobatDCOK), 10);
    EXPECT_EQ(handler->counter(ToolHelpAcrobatDCCancel), 12);
    // Counters have 16 bits and stop at 65535. The second call adds to a full counter and must
    // leave it there instead of wrapping.
    EXPECT_EQ(handler->counter(ToolHelpErrorPage), 65535);
}

TEST(Counting, IdsBeyondTheCountersAndClosedHandlersCountNothing) {
    auto handler = openHandler();
    // 157 is the first value behind ScanNoCR. A bounds check that is off by one would let it
    // through and write past the counters.
    handler->CountUp(static_cast<YsqALM_CountID>(157));
    // Read as a signed number this value is -1, which would pass a check against the upper bound
    // alone.
    handler->CountUp(static_cast<YsqALM_CountID>(0xFFFFFFFF));
    EXPECT_TRUE(countedNames(*handler).empty());
    handler->Terminate();
    // After Terminate the handler object still exists but counts nothing, reads back zero and
    // refuses start data.
    handler->CountUp(YsqALM_CountID::Scan);
    EXPECT_EQ(handler->counter(YsqALM_CountID::Scan), 0);
    YsqALM_BootData data{};
    EXPECT_FALSE(handler->CountUpBootData(data));
}

// ---- Scan jobs -------------------------------------------------------------

const Names kPhoto = {"ScanNoCR",
                      "Scan",
                      "ScanUSB",
                      "OneClickPhoto",
                      "ColorModeColor",
                      "DocTypePhoto",
                      "PaperSizeA4",
                      "Resolution300",
                      "FormatJPG",
                      "AfterScanOpenApplication",
                      "AfterScanAppOSViewer"};

// Builds the expected set from a copy of the base: first the removed names go, then the added ones
// come in. For the simplex feeder case 11 photo names less "DocTypePhoto" plus two new ones make
// 12.
Names changed(Names base, const Names& added, const Names& removed) {
    // erase returns the number of names removed, so a misspelt entry in a case's removed list
    // fails here instead of weakening the case.
    for (const std::string& r : removed) EXPECT_EQ(base.erase(r), 1u) << r << " not in the photo set";
    base.insert(added.begin(), added.end());
    return base;
}

// One row of the table below. The last two members have defaults, so a row names them only when
// the job is refused or runs without a conversion record.
struct ScanCase {
    const char* what;
    // Changes a fresh photo job before it is counted, so a row states only its difference from
    // that job.
    std::function<void(ScanJob&)> change;
    Names added;
    Names removed;
    // The expected return value. A job that returns false keeps the counters raised before the
    // point where it stopped; nothing is rolled back.
    bool result = true;
    // Passes null as the conversion record. With the save dialog set to 4080 that is refused
    // before even "Scan" is counted; without the dialog the record is not needed and the job
    // counts as usual.
    bool nullXform = false;
};

// Each case changes the photo job and lists the counters it adds and removes.
TEST(ScanCounting, SettingsToCounters) {
    // The eight photo names other than "ScanNoCR", "Scan" and "ScanUSB", which are counted before
    // the button type is looked at and so survive an abort there.
    const Names allButDevice = {
        "OneClickPhoto", "ColorModeColor",           "DocTypePhoto",        "PaperSizeA4", "Resolution300",
        "FormatJPG",     "AfterScanOpenApplication", "AfterScanAppOSViewer"};
    const ScanCase cases[] = {
        {"photo example", [](ScanJob&) {}, {}, {}},
        {"auto-scan feeder, duplex",
         [](ScanJob& j) {
             j.param().SetScanType(4173);
             // This flag alone separates the two auto-scan cases: with 4080 type 4173 counts as
             // duplex, and without it the next case counts as simplex.
             j.param().SetADFDuplexForAutoScan(4080);
             // Feeder pages are counted by band, not by number. Twelve pages raise "ADFPage11to15"
             // by one.
             j.extra.pageCount = 12;
         },
         {"DocTypeADFAutoDuplex", "ADFPage11to15"},
         {"DocTypePhoto"}},
        {"auto-scan feeder, simplex",
         [](ScanJob& j) {
             j.param().SetScanType(4173);
             j.extra.pageCount = 1;
         },
         {"DocTypeADFSimplex", "ADFPageUnder6"},
         {"DocTypePhoto"}},
        {"3305 skips colour, type, paper and resolution",
         [](ScanJob& j) {
             j.param().SetPullPushButtonType(3305);
             // Neither this colour nor the resolution below is a known value, and an unknown one
             // aborts the job. The job still succeeds, which proves that button type 3305 passes
             // over both.
             j.param().SetColorMode(9999);
             j.param().SetResolution(1);
         },
         {"OneClickDft"},
         {"OneClickPhoto", "ColorModeColor", "DocTypePhoto", "PaperSizeA4", "Resolution300"}},
        {"3304 aborts after the interface",
         [](ScanJob& j) { j.param().SetPullPushButtonType(3304); },
         {},
         allButDevice,
         false},
        {"20 feeder pages",
         [](ScanJob& j) {
             j.param().SetScanType(4167);
             // 20 is the last page count of its band; the next case takes 21, the first of the
             // open-ended one.
             j.extra.pageCount = 20;
         },
         {"DocTypeADFSimplex", "ADFPage16to20"},
         {"DocTypePhoto"}},
        {"21 feeder pages",
         [](ScanJob& j) {
             j.param().SetScanType(4167);
             j.extra.pageCount = 21;
         },
         {"DocTypeADFSimplex", "ADFPageOver20"},
         {"DocTypePhoto"}},
        {"auto pages of a flatbed auto type count",
         [](ScanJob& j) {
             j.param().SetScanType(4163);
             // Type 4163 is not a feeder type, yet image type 3 makes its pages count too. Six is
             // the lowest page count of the band from 6 to 10.
             j.extra.imageType = 3;
             j.extra.pageCount = 6;
         },
         {"DocTypeDocumentAuto", "ADFPage6to10"},
         {"DocTypePhoto"}},
        {"photoshop in lower case",
         [](ScanJob& j) { j.extra.applicationName = "adobe photoshop 2024"; },
         {"AfterScanAppPhotoshop"},
         {"AfterScanAppOSViewer"}},
        {"viewer keyword with more after it",
         [](ScanJob& j) { j.extra.applicationName = "@ViewerX"; },
         {"AfterScanAppOther"},
         {"AfterScanAppOSViewer"}},
        {"new-app pattern",
         [](ScanJob& j) { j.extra.applicationName = "@NewApp3"; },
         {"AfterScanAppFhw"},
         {"AfterScanAppOSViewer"}},
        {"nil name aborts before the extra flags",
         [](ScanJob& j) {
             // The after-scan action is counted before the name is read, so
             // "AfterScanOpenApplication" stays. The two flags below are set to show that the job
             // stops before it reaches them.
             j.extra.applicationName = nullptr;
             j.extra.passwordSet = 1;
             j.extra.imageAdded = 1;
         },
         {},
         {"AfterScanAppOSViewer"},
         false},
        {"extra flags",
         [](ScanJob& j) {
             // Each flag has a counter of its own, so six flags add six names and remove none.
             j.extra.passwordSet = 1;
             j.extra.imageAdded = 1;
             j.extra.imageDeleted = 1;
             j.extra.imageMoved = 1;
             j.extra.zoomUsed = 1;
             j.extra.rotated = 1;
         },
         {"OptionSetPassword", "EditDlgAddImage", "EditDlgDeleteImage", "EditDlgMoveImage", "EditDlgZoomImage",
          "OptionRotateImage"},
         {}},
        {"no conversion record with the save dialog",
         [](ScanJob& j) { j.param().SetShowSaveDialog(4080); },
         {},
         kPhoto,
         false,
         true},
        {"no conversion record without the save dialog", [](ScanJob&) {}, {}, {}, true, true},
        {"save dialog: the conversion record decides format and options",
         [](ScanJob& j) {
             // With 4080 the format and the PDF options come from the conversion record. The job's
             // own settings hold 4081 for searchable PDF, so reading the wrong record would lose
             // "OptionCreateSearchablePDF".
             j.param().SetShowSaveDialog(4080);
             j.xform().SetXformType(0, 4325);
             j.xform().SetSearchablePDF(4080);
             j.xform().SetPDFCompression(4481);
             j.param().SetSearchablePDF(4081);  // not read
         },
         {"ShowSaveDialog", "FormatPDF", "OptionCreateSearchablePDF", "OptionCreateCompressedPDF"},
         {"FormatJPG"}},
        {"no save dialog: the settings decide",
         [](ScanJob& j) {
             // The mirror image of the case above: without the dialog the settings count, and the
             // opposite value now sits in the conversion record.
             j.param().SetOriginalFormat(4326);
             j.param().SetSearchablePDF(4080);
             j.param().SetPDFCompression(4481);
             j.xform().SetSearchablePDF(4081);  // not read
         },
         {"FormatPDFMulti", "OptionCreateSearchablePDF", "OptionCreateCompressedPDF"},
         {"FormatJPG"}},
        {"another save-dialog flag skips searchable and compressed PDF",
         [](ScanJob& j) {
             // 4082 does not count as a shown dialog, so the format still comes from the settings.
             // The PDF options are set just as in the case above, yet neither is counted.
             j.param().SetShowSaveDialog(4082);
             j.param().SetOriginalFormat(4325);
             j.param().SetSearchablePDF(4080);
             j.param().SetPDFCompression(4481);
         },
         {"FormatPDF"},
         {"FormatJPG"}},
        {"another save-dialog flag skips the quality",
         [](ScanJob& j) {
             j.param().SetShowSaveDialog(4082);
             // The same quality is counted in the next case, where the dialog flag keeps its
             // default, so the flag alone makes the difference.
             j.param().SetCompressionQuality(4462);
         },
         {},
         {}},
        {"quality changed",
         [](ScanJob& j) { j.param().SetCompressionQuality(4462); },
         {"OptionChangeImageQuality"},
         {}},
        {"auto format, document pages",
         [](ScanJob& j) {
             j.param().SetOriginalFormat(4331);
             // For format 4331 the image type chooses the counter: 1 counts as an automatic
             // document, whose searchable option is read while the quality is not.
             j.extra.imageType = 1;
             j.param().SetSearchablePDF(4080);
             j.param().SetCompressionQuality(4462);  // a picture option: not read for documents
         },
         {"FormatAutoDocument", "OptionCreateSearchablePDF"},
         {"FormatJPG"}},
        {"auto format, auto-detected pages count no format",
         [](ScanJob& j) {
             j.param().SetOriginalFormat(4331);
             // No counter fits these pages, but that is no error: the job goes on and the
             // after-scan counters stay.
             j.extra.imageType = 3;
         },
         {},
         {"FormatJPG"}},
        {"3344 with e-mail",
         [](ScanJob& j) {
             j.param().SetPullPushButtonType(3344);
             // Button type 3344 splits on the after-scan action: 3620 counts as e-mail, while the
             // photo job's own action counts as saving to the PC. The application name is counted
             // in both cases, so "AfterScanAppOSViewer" stays.
             j.extra.afterScanAction = 3620;
         },
         {"PushScanMFPEMail", "AfterScanAttatchEMail"},
         {"OneClickPhoto", "AfterScanOpenApplication"}},
        {"3344 otherwise",
         [](ScanJob& j) { j.param().SetPullPushButtonType(3344); },
         {"PushScanMFPSaveToPC"},
         {"OneClickPhoto"}},
        {"document duplex function",
         [](ScanJob& j) {
             // For button type 3345 the duplex counter takes the place of the button counter. In
             // the next case another button keeps its own counter and gets a second one beside it.
             j.param().SetPullPushButtonType(3345);
             j.param().SetIsDocumentDuplex(1);
         },
         {"OneClickDocumentDuplex"},
         {"OneClickPhoto"}},
        {"duplex document of another function",
         [](ScanJob& j) { j.param().SetIsDocumentDuplex(1); },
         {"ExceptOneClickDocumentDuplex"},
         {}},
        {"device class, type and network",
         [](ScanJob& j) {
             // Three independent choices in one case: the CR and interface counters replace those
             // of the photo job, whereas the MFP counter comes on top.
             j.param().SetIsCRDevice(1);
             j.param().SetDeviceType2(2);
             j.param().SetInterface(4721);
         },
         {"ScanCR0", "ScanMFP", "ScanNW"},
         {"ScanNoCR", "ScanUSB"}},
        {"auto scan type and auto paper",
         [](ScanJob& j) {
             // Type 4170 puts colour, document type and paper on automatic together. The
             // resolution is still read, so "Resolution300" stays.
             j.param().SetScanType(4170);
             j.param().SetPullPushButtonType(3307);
             j.param().SetColorMode(9999);  // not read
         },
         {"ColorModeAuto", "DocTypeAuto", "PaperSizeAutoMode", "OneClickCustom"},
         {"ColorModeColor", "DocTypePhoto", "PaperSizeA4", "OneClickPhoto"}},
        {"a paper without counter",
         [](ScanJob& j) { j.param().SetPaperSize(4253); },
         {"PaperSizeElse"},
         {"PaperSizeA4"}},
        {"resolution auto",
         [](ScanJob& j) { j.param().SetResolution(4296); },
         {"ResolutionAutoMode"},
         {"Resolution300"}},
        {"image options and unsharp level",
         [](ScanJob& j) {
             j.param().SetUSM(4080);
             // The level is counted in addition to the mask itself. 5404 is level 5, and 5405 in a
             // later case is already unknown.
             j.param().SetUnsharpLevel(5404);
             j.param().SetDescreen(4080);
             j.param().SetLargeSizeScan(4080);
             j.param().SetResizeImage(4550);
         },
         {"ImageProcessUnsharpMask", "ImageProcessUnsharpMaskLevel5", "ImageProcessDescreen", "LargeImageScan",
          "OptionResizeImage"},
         {}},
        {"unknown colour aborts",
         [](ScanJob& j) { j.param().SetColorMode(4223); },
         {},
         {"ColorModeColor", "DocTypePhoto", "PaperSizeA4", "Resolution300", "FormatJPG", "AfterScanOpenApplication",
          "AfterScanAppOSViewer"},
         false},
        {"unknown document type aborts",
         [](ScanJob& j) { j.param().SetScanType(4175); },
         {},
         {"DocTypePhoto", "PaperSizeA4", "Resolution300", "FormatJPG", "AfterScanOpenApplication",
          "AfterScanAppOSViewer"},
         false},
        {"unknown resolution aborts",
         [](ScanJob& j) { j.param().SetResolution(4297); },
         {},
         {"Resolution300", "FormatJPG", "AfterScanOpenApplication", "AfterScanAppOSViewer"},
         false},
        {"unknown unsharp level aborts",
         [](ScanJob& j) {
             // The mask is counted before its level is looked up, so it stays when the level
             // aborts the job. The format and everything behind it, including the rotation flag,
             // is not reached.
             j.param().SetUSM(4080);
             j.param().SetUnsharpLevel(5405);
             j.extra.rotated = 1;
         },
         {"ImageProcessUnsharpMask"},
         {"FormatJPG", "AfterScanOpenApplication", "AfterScanAppOSViewer"},
         false},
        {"unknown format aborts",
         [](ScanJob& j) { j.param().SetOriginalFormat(4324); },
         {},
         {"FormatJPG", "AfterScanOpenApplication", "AfterScanAppOSViewer"},
         false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Job and handler are new for each case, since both the settings and the counters would
        // otherwise carry over.
        ScanJob job;
        c.change(job);
        auto handler = openHandler();
        EXPECT_EQ(handler->CountUpScanData(job.paramPtr(), &job.extra, c.nullXform ? nullptr : job.xformPtr()),
                  c.result);
        EXPECT_EQ(countedNames(*handler), changed(kPhoto, c.added, c.removed));
    }
}

// A null settings or extra record is a success with nothing counted, unlike a null conversion
// record that the save dialog needs.
TEST(ScanCounting, MissingRecordsCountNothingAndSucceed) {
    ScanJob job;
    auto handler = openHandler();
    EXPECT_TRUE(handler->CountUpScanData(nullptr, &job.extra, job.xformPtr()));
    EXPECT_TRUE(handler->CountUpScanData(job.paramPtr(), nullptr, job.xformPtr()));
    EXPECT_TRUE(countedNames(*handler).empty());
}

TEST(ScanCounting, RepeatedJobsAddUpAndSaturate) {
    ScanJob job;
    auto handler = openHandler();
    // 70000 is more than 16 bits hold. A counter that wrapped would end at 70000 - 65536 = 4464.
    for (int i = 0; i < 70000; ++i) handler->CountUpScanData(job.paramPtr(), &job.extra, job.xformPtr());
    EXPECT_EQ(handler->counter(YsqALM_CountID::Scan), 65535);
    EXPECT_EQ(handler->counter(YsqALM_CountID::FormatJPG), 65535);
    EXPECT_EQ(handler->counter(YsqALM_CountID::FormatTIF), 0);
}

}  // namespace
}  // namespace ostreltest
