// The device layer's records, tables and helpers, without devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

#include "foundation/atomic_file.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "imagefixtures/fixtures.h"
#include "imaging/colour.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "lorrow/ica_pixel_layout.h"
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_signal.h"
#include "lorrow/ica_utility.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "page_files.h"
#include "sim/view_data.h"
#include "support/device_harness.h"

namespace lorrowtest {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;

// Gives the tests a scratch directory inside the sandbox. create_directories does nothing when the
// directory is already there, so a test may call this for each path it builds.
fs::path work() {
    const fs::path p = orbtest::sandboxRoot() / "work";
    fs::create_directories(p);
    return p;
}

// ---- Signal and status --------------------------------------------------------------------

TEST(Signal, ASetFlagAnswersAtOnceEveryTime) {
    // A timeout of 0 means the wait can succeed only if the flag is already up. Asking three times
    // shows that a successful wait does not consume the flag; it stays up until clear() lowers it.
    Kelvo_ICASignal s;
    s.makeSignal();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.waitSignal(0));
    s.clear();
    EXPECT_FALSE(s.flag());
}

// Setting a detail status also moves the coarse scan status: 0 and 9 bring it to 0, 6 to 8 and 5
// to 2. The rows for 7 and 3 start from the value they expect, so there the earlier phase must
// still stand afterwards.
TEST(Status, DetailStatusSetsTheCoarsePhase) {
    struct Case {
        std::uint64_t detail;
        std::uint32_t before, after;
    };
    for (const Case c : {Case{0, 8, 0}, Case{9, 8, 0}, Case{6, 0, 8}, Case{5, 0, 2}, Case{7, 2, 2}, Case{3, 8, 8}}) {
        Kelvo_ICAStatus s;
        s.setScanStatus(c.before);
        s.setDetailStatus(c.detail);
        EXPECT_EQ(s.scanStatus(), c.after) << c.detail;
        EXPECT_EQ(s.detailStatus(), c.detail);
        // A copy has to carry the coarse phase that was derived from the detail status, not just
        // the detail itself.
        EXPECT_EQ(s.copy().scanStatus(), c.after);
    }
}

TEST(Status, MessagesFollowTheDetailStatusAndKeepTheLastForTwo) {
    Record r;
    r->SetUIMode(4081);
    Kelvo_ICAScanParam param;
    ICAScanSize size{100, 100};
    param.setParameter(r.get(), &size, (work() / "x").string());
    Kelvo_ICADeviceCommon common;
    struct Case {
        std::uint64_t detail;
        std::int32_t msg, progressInfo, cancel;
        std::uint32_t page;
    };
    // The order of the rows matters. Detail 2 has no message of its own and repeats the one before
    // it: after 6 it shows message 8 with page 1, after 10 it shows message 11 with page 0. Moving
    // a row changes what the following 2 must show.
    const Case cases[] = {{0, 0, 0, 0, 0},  {1, 1, 0, 0, 0},   {3, 2, 0, 0, 0},  {5, 2, 0, 0, 0},
                          {6, 8, 2, 1, 1},  {2, 8, 2, 1, 1},   {7, 8, 2, 1, 1},  {8, 12, 0, 0, 0},
                          {9, 11, 0, 0, 0}, {10, 11, 0, 0, 0}, {2, 11, 0, 0, 0}, {11, 11, 0, 0, 0}};
    for (const auto& c : cases) {
        // Each row gets a new status object, so the message that detail 2 repeats cannot come from
        // here. It has to be carried by what outlives the loop body and is passed in again, such
        // as the shared common record.
        Kelvo_ICAStatus s;
        s.SetScanStatus(c.detail, &param, 40, common);
        EXPECT_EQ(s.scanStatusMsg(), c.msg) << c.detail;
        EXPECT_EQ(s.scanStatusProgressInfo(), c.progressInfo) << c.detail;
        EXPECT_EQ(s.scanStatusCancelButton(), c.cancel) << c.detail;
        EXPECT_EQ(s.scanPage(), c.page) << c.detail;
        EXPECT_EQ(s.progress(), 40u);
    }
    // Once a page was counted, "preparing" shows as scanning, with its number.
    common.setScanPage(3);
    Kelvo_ICAStatus s;
    s.SetScanStatus(4, &param, 0, common);
    EXPECT_EQ(s.scanStatusMsg(), 8);
    EXPECT_EQ(s.scanPage(), 3u);
}

// The query also records: the first call for a path answers false and remembers it, the next
// answers true. Paths are compared in normalised form, so "/tmp/a/./page.jpg" matches
// "/tmp/a/page.jpg".
TEST(ScanState, AUrlReportedTwiceIsSeenOnce) {
    Kelvo_ICADeviceCommon c;
    EXPECT_FALSE(c.hasAlreadyComeDitScanToURL("/tmp/a/page.jpg"));
    EXPECT_TRUE(c.hasAlreadyComeDitScanToURL(fs::path("/tmp/a/./page.jpg")));
    EXPECT_FALSE(c.hasAlreadyComeDitScanToURL("/tmp/a/page 2.jpg"));
    // An empty path is answered with false, like a page not seen before.
    EXPECT_FALSE(c.hasAlreadyComeDitScanToURL({}));
    // Resetting forgets the reported paths, so the first page counts as new again, and leaves the
    // detail status at 1.
    c.resetParameter();
    EXPECT_FALSE(c.hasAlreadyComeDitScanToURL("/tmp/a/page.jpg"));
    EXPECT_EQ(c.detailStatus(), 1u);
}

// The flag given to addFile decides what removeNotSaveFiles deletes from disk: entries added with
// false go, entries added with true stay. The list itself is not shortened by that, so both
// entries are still counted afterwards.
TEST(ScanState, OnlyFilesAddedUnderAnErrorAreRemovedAndTheyStayListed) {
    Kelvo_ICAFiles files;
    const fs::path keep = work() / "keep.tiff", drop = work() / "drop.tiff";
    std::ofstream(keep) << "k";
    std::ofstream(drop) << "d";
    files.addFile({keep, true});
    files.addFile({drop, false});
    EXPECT_TRUE(files.hasSaveFile());
    files.removeNotSaveFiles();
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_EQ(files.files().size(), 2u);
    // One of the two listed files is already gone from disk here, so removeAllFiles has to cope
    // with a missing file. Unlike removeNotSaveFiles it also empties the list, after which no file
    // to save is reported.
    files.removeAllFiles();
    EXPECT_FALSE(fs::exists(keep));
    EXPECT_TRUE(files.files().empty());
    EXPECT_FALSE(files.hasSaveFile());
}

// ---- Scan parameters ------------------------------------------------------------------------

TEST(ScanParam, ResolutionIdsAndColourModes) {
    struct Res {
        std::uint32_t id;
        std::uint64_t dpi;
    };
    // Ids 4280 and 4295 give the lowest and highest resolution tested, 75 and 12800 dpi. Their
    // outer neighbours 4279, 4296 and 4297 come out as 300 dpi, the same as id 4284.
    for (const Res r :
         {Res{4280, 75}, Res{4284, 300}, Res{4295, 12800}, Res{4296, 300}, Res{4279, 300}, Res{4297, 300}}) {
        EXPECT_EQ(Kelvo_ICAScanParam::resolutionForId(r.id), r.dpi) << r.id;
    }
    struct Col {
        std::uint32_t mode;
        std::uint64_t type, depth;
    };
    // Modes 4220 and 4224 share type 2 and differ in depth, 8 against 16 bits; 4221 and 4223 do
    // the same for type 1. The unknown mode 1 is treated like 4220.
    for (const Col c :
         {Col{4220, 2, 8}, Col{4221, 1, 8}, Col{4222, 0, 1}, Col{4223, 1, 16}, Col{4224, 2, 16}, Col{1, 2, 8}}) {
        // Both outputs start at 9, which no row expects, so an output that colourMode leaves
        // unwritten fails the test.
        std::uint64_t t = 9, d = 9;
        Kelvo_ICAScanParam::colourMode(c.mode, &t, &d);
        EXPECT_EQ(t, c.type) << c.mode;
        EXPECT_EQ(d, c.depth) << c.mode;
    }
}

// In UI mode 4080 the scan settings of the record and the given size are ignored. Colour mode 4220
// would give type 2, yet the parameter keeps type 1, and the 500 by 600 size leaves an empty scan
// area. The path is still split at its last slash into directory and document name.
TEST(ScanParam, WithTheDriversPanelOnlyThePathsAreTaken) {
    Record r;
    r->SetUIMode(4080);
    r->SetResolution(4288);
    r->SetColorMode(4220);
    Kelvo_ICAScanParam p;
    ICAScanSize size{500, 600};
    p.setParameter(r.get(), &size, "/scans/day/IMG");
    EXPECT_TRUE(p.isUION());
    EXPECT_EQ(p.resolution(), 300u);
    EXPECT_EQ(p.pixelDataType(), 1u);
    EXPECT_EQ(p.bitDepth(), 8u);
    EXPECT_EQ(p.scanArea(), (imagecapture::Rect{}));
    EXPECT_TRUE(p.documentUTI().empty());
    EXPECT_EQ(p.downloadsDirectory(), "/scans/day");
    EXPECT_EQ(p.documentName(), "IMG");
    // A null record changes nothing.
    Kelvo_ICAScanParam q;
    q.setParameter(nullptr, &size, "/x");
    EXPECT_EQ(q.resolution(), 300u);
    EXPECT_TRUE(q.savePath().empty());
}

// Describes a simulated unit with a glass of 8.5 by 14 inches. The expected areas depend on that
// size: at 300 dpi it is 8.5 * 300 = 2550 by 14 * 300 = 4200 pixels. A native resolution of 0
// stands for a unit that reports none.
imagecapture::FunctionalUnitSpec unitSpec(imagecapture::FunctionalUnitType type, double native) {
    imagecapture::FunctionalUnitSpec s;
    s.type = type;
    s.physicalSizeInches = {8.5, 14};
    s.nativeXResolution = s.nativeYResolution = native;
    s.resolutions = {150, 300, 600};
    s.bitDepths = {1, 8, 16};
    s.documentTypes = {1, 2, 5};
    s.supportsDuplex = true;
    return s;
}

TEST(ScanParam, UnitSetUpForPlatenAreaFeederTypesAndANativeResolutionOfZero) {
    struct Case {
        const char* what;
        double native;
        ICAScanSize size;
        std::uint16_t paper, colour;
        imagecapture::Rect area;  // pixels at 300 dpi
        int docType;
        bool threshold;
    };
    // Each row varies one decision of the unit set-up. A zero size is replaced by the whole glass,
    // but only when the native resolution is known; with 0 the asked area is taken as it is, even
    // if empty. The document type must be one of the 1, 2 and 5 the unit lists, otherwise 1 is
    // used. Colour mode 4222, the one-bit mode, switches the threshold on.
    const Case cases[] = {
        {"zero size: the whole glass", 600, {0, 0}, 4258, 4220, {0, 0, 2550, 4200}, 1, false},
        {"the asked area", 600, {2480, 3507}, 4257, 4222, {0, 0, 2480, 3507}, 2, true},
        {"unsupported paper type: 1", 600, {100, 100}, 4260, 4221, {0, 0, 100, 100}, 1, false},
        {"no native resolution: the asked area", 0, {0, 0}, 4258, 4220, {0, 0, 0, 0}, 1, false},
    };
    for (const auto& c : cases) {
        Record r;
        r->SetUIMode(4081);
        r->SetResolution(4284);
        r->SetColorMode(c.colour);
        r->SetPaperSize(c.paper);
        r->SetThreshold(77);
        Kelvo_ICAScanParam p;
        p.setParameter(r.get(), &c.size, "/x/IMG");
        // A feeder is used for all rows because the document type is checked too. The unit is
        // built anew in each round, so no setting leaks from one case into the next.
        imagecapture::ICScannerFunctionalUnit unit(
            unitSpec(imagecapture::FunctionalUnitType::DocumentFeeder, c.native));
        p.setFunctionUtnit(unit, r.get());
        EXPECT_EQ(unit.measurementUnit(), imagecapture::kUnitPixels) << c.what;
        EXPECT_EQ(unit.resolution(), 300u) << c.what;
        EXPECT_EQ(unit.scanArea(), c.area) << c.what;
        EXPECT_EQ(unit.documentType(), c.docType) << c.what;
        EXPECT_EQ(unit.usesThresholdForBlackAndWhite(), c.threshold) << c.what;
        // The threshold value is handed over in every case, also where the unit is not told to use
        // it.
        EXPECT_EQ(unit.thresholdForBlackAndWhite(), 77) << c.what;
    }
}

TEST(ScanParam, AValueOutsideAnEnumerationIsTheNoElementError) {
    // FAIL() records the failure and returns from the test instead of throwing, so the catch block
    // below sees just what getEnumerationObject throws.
    try {
        Kelvo_ICAScanParam::getEnumerationObject({1, 2, 3}, 7);
        FAIL() << "no exception";
    } catch (...) {
        const Error e = Kelvo_ICAUtility::errorWithException(std::current_exception());
        EXPECT_EQ(e.code, YSQICA_ERR_NO_ELEMENT);
        EXPECT_EQ(e.domain, YSQICA_ERROR_DOMAIN_YSQICA);
    }
    EXPECT_EQ(Kelvo_ICAScanParam::getEnumerationObject({1, 2, 3}, 2), 2);
}

// ---- Utility --------------------------------------------------------------------------------------

TEST(Utility, ExceptionsBecomeCodesByKind) {
    // Runs the callable and returns the code its exception is turned into, or 0 if nothing was
    // thrown. The conversion has to happen inside the handler, because std::current_exception() is
    // null once the handler has been left.
    auto code = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return Kelvo_ICAUtility::errorWithException(std::current_exception()).code;
        }
        return 0L;
    };
    // out_of_range, invalid_argument and domain_error all derive from logic_error, so each needs
    // its own match ahead of any base class to keep its own code. A runtime_error and a thrown
    // int, which is no std::exception at all, share the general code 0xFCA10.
    EXPECT_EQ(code([] { throw std::bad_alloc(); }), 0xF9810);
    EXPECT_EQ(code([] { throw std::out_of_range("x"); }), 0xFCA12);
    EXPECT_EQ(code([] { throw std::invalid_argument("x"); }), 0xFCA13);
    EXPECT_EQ(code([] { throw std::domain_error("x"); }), 0xFCA14);
    EXPECT_EQ(code([] { throw std::runtime_error("x"); }), 0xFCA10);
    EXPECT_EQ(code([] { throw 42; }), 0xFCA10);
    // This exception already carries an Error, whose code 5 is passed through instead of being
    // replaced by a general one.
    EXPECT_EQ(code([] { throw YsqICA_NSError_Data(Error{"d", 5, "m"}); }), 5);
}

TEST(Utility, SizeErrorsFollowTheMaximumPair) {
    struct Case {
        std::uint32_t maxW, maxL, w, l;
        long code;
    };
    // The code follows from the pair of maxima, not from which side is too long: the first row is
    // over in length, the other failing rows in width. The limits are inclusive, as 10208 by 14032
    // passes and one more line gives 0xF9402. Pairs without a code of their own, such as 9600 by
    // 9600 and 5000 by 5000, give 0xF9400.
    const Case cases[] = {{10208, 14032, 10208, 14033, 0xF9402}, {10208, 14032, 10208, 14032, 0},
                          {10208, 10208, 10209, 1, 0xF9401},     {21000, 30000, 21001, 10, 0xF9403},
                          {9600, 9600, 9601, 1, 0xF9400},        {5000, 5000, 5001, 1, 0xF9400}};
    for (const auto& c : cases) {
        Record r;
        r->SetUIMode(4081);
        r->SetMaxImageWidth(c.maxW);
        r->SetMaxImageLength(c.maxL);
        Kelvo_ICAScanParam p;
        p.setParameter(r.get(), nullptr, "/x");
        EXPECT_EQ(Kelvo_ICAUtility::sizeErrorWithICAParameter(&p, c.w, c.l).code, c.code) << c.w << "x" << c.l;
    }
    // Without a parameter there are no maxima to compare with, so even sides of 2^30 give no
    // error.
    EXPECT_FALSE(Kelvo_ICAUtility::sizeErrorWithICAParameter(nullptr, 1u << 30, 1u << 30).isSet());
}

TEST(Utility, DriverMessagesAreDecoded) {
    struct Case {
        const char* text;
        bool isAuto, real;
        bool processed;
        std::uint64_t photo, film, adf;
        bool push;
        int mpdf;
        std::int64_t button;
    };
    // Drivers send notices through the error channel, and isRealError separates them from true
    // errors while filling in the decoded fields. A recognised text is not a real error, even with
    // an unreadable number as in "CCAP_SOURCE_TYPE,junk", which leaves the fields at zero. Free
    // text such as "Paper jam." and an empty text do count as errors. The end of a multipage scan
    // also delivers its number, here 4, as the button.
    const Case cases[] = {
        {"CCAP_SOURCE_TYPE,261", true, false, true, 1, 2, 0, false, 0, 0},
        {"CCAP_SOURCE_TYPE,6", true, false, false, 2, 1, 2, false, 0, 0},
        {"CCAP_SOURCE_TYPE,1", true, false, false, 2, 1, 1, false, 0, 0},
        {"CCAP_SOURCE_TYPE,2", false, false, false, 0, 0, 0, false, 0, 0},
        {"CCAP_SOURCE_TYPE,junk", true, false, false, 0, 0, 0, false, 0, 0},
        {"CCAP_MULTIPAGE_SCAN_START", false, false, false, 0, 0, 0, false, 1, 0},
        {"CCAP_MULTIPAGE_SCAN_END,4", false, false, false, 0, 0, 0, false, 2, 4},
        {"ERROR: Network Push Scan", false, false, false, 0, 0, 0, true, 0, 0},
        {"Paper jam.", false, true, false, 0, 0, 0, false, 0, 0},
        {"", false, true, false, 0, 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        const Error e = imagecapture::driverMessage(c.text);
        // The result is created anew for each row, so a field that the message does not touch must
        // show its initial value.
        Kelvo_ICAUtility::Decoded d;
        // The third argument says whether an automatic scan is running. The row for source type 2
        // passes false and expects all the automatic results to stay at zero.
        EXPECT_EQ(Kelvo_ICAUtility::isRealError(&e, &d, c.isAuto), c.real) << c.text;
        EXPECT_EQ(d.autoResult.isAlreadyAutoImageProcess, c.processed) << c.text;
        EXPECT_EQ(d.autoResult.photoOrDoc, c.photo) << c.text;
        EXPECT_EQ(d.autoResult.bookOrFilm, c.film) << c.text;
        EXPECT_EQ(d.autoResult.bookOrADF, c.adf) << c.text;
        EXPECT_EQ(d.nwPush, c.push) << c.text;
        EXPECT_EQ(d.mPDF, c.mpdf) << c.text;
        EXPECT_EQ(d.mPDF_PushButton, c.button) << c.text;
    }
    // No error object at all is not a real error, in contrast to an error with an empty text.
    EXPECT_FALSE(Kelvo_ICAUtility::isRealError(nullptr));
}

TEST(Utility, OldButtonEvents) {
    DeviceHarness h(false, false);  // the clock's wall time: 2024-01-01 00:00:00
    // Builds an event as a device reports it: the time as fourteen digits from year to second, and
    // the raw data bytes.
    auto info = [](const char* time, Value::Data data) {
        Value v;
        v.set("EventTime", time);
        v.set("EventData", data);
        return v;
    };
    // The two data blocks differ in their first byte alone, 16 against 1, so that byte decides
    // between them when the time is the same.
    Value::Data stale(32, 0), fresh(32, 0);
    stale[0] = 16;
    fresh[0] = 1;
    // An event is taken as current only if both its time and its data pass. No event counts as
    // old, and so does one stamped 23:58:00, two minutes before the harness clock. One with the
    // current time is still old if its data is stale.
    EXPECT_TRUE(Kelvo_ICAUtility::isOldEvnetData(nullptr));
    const auto oldTime = info("20231231235800", fresh);
    EXPECT_TRUE(Kelvo_ICAUtility::isOldEvnetData(&oldTime));
    const auto staleData = info("20240101000000", stale);
    EXPECT_TRUE(Kelvo_ICAUtility::isOldEvnetData(&staleData));
    const auto current = info("20240101000000", fresh);
    EXPECT_FALSE(Kelvo_ICAUtility::isOldEvnetData(&current));
}

// A reply is accepted if it is a property list within the size limit whose root is a dictionary.
// The refused inputs each miss one or more of these: plain text, no bytes, one byte more than the
// limit, and a well-formed list with an array at its root.
TEST(Utility, ButtonRepliesAreBoundedAndMustBeDictionaries) {
    Value dict;
    dict.set("Connection", "USB");
    auto bytes = foundation::plist::serialize(dict, foundation::plist::Format::Binary);
    // The bytes are dereferenced on the next line, so a failed serialisation has to end the test
    // here.
    ASSERT_TRUE(bytes);
    std::vector<std::uint8_t> reply(bytes->begin(), bytes->end());
    EXPECT_TRUE(Kelvo_ICAUtility::receiveButtonEventMessage(reply));
    EXPECT_FALSE(Kelvo_ICAUtility::receiveButtonEventMessage({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));
    EXPECT_FALSE(Kelvo_ICAUtility::receiveButtonEventMessage({}));
    std::vector<std::uint8_t> big(kYsqICAMessageReplyLimit + 1, ' ');
    EXPECT_FALSE(Kelvo_ICAUtility::receiveButtonEventMessage(big));
    auto array = foundation::plist::serialize(Value(Value::Array{Value(1)}), foundation::plist::Format::Binary);
    EXPECT_FALSE(Kelvo_ICAUtility::receiveButtonEventMessage(std::vector<std::uint8_t>(array->begin(), array->end())));
    // Only USB and LAN connections count.
    Value other;
    other.set("Connection", "Serial");
    EXPECT_FALSE(Kelvo_ICAUtility::dictionaryRealButtonInfo(other));
    EXPECT_TRUE(Kelvo_ICAUtility::dictionaryRealButtonInfo(dict));
}

TEST(Utility, NamesNumbersAndUuids) {
    // With "scan.jpg" and "scan 1.jpg" both present, the first free number is 2, placed before the
    // extension. A name that is not taken comes back unchanged.
    std::ofstream(work() / "scan.jpg") << 1;
    std::ofstream(work() / "scan 1.jpg") << 1;
    EXPECT_EQ(Kelvo_ICAUtility::fileNameWithNumber(work() / "scan.jpg").filename(), "scan 2.jpg");
    EXPECT_EQ(Kelvo_ICAUtility::fileNameWithNumber(work() / "new.jpg").filename(), "new.jpg");
    EXPECT_EQ(Kelvo_ICAUtility::RemoveNetworkSuffix("Vessa ZA540 Network"), "Vessa ZA540");
    EXPECT_EQ(Kelvo_ICAUtility::RemoveNetworkSuffix("Vessa ZA540"), "Vessa ZA540");
    EXPECT_EQ(Kelvo_ICAUtility::getUUIDStringFromUUIDFormat("12-34-56"), "123456");
    // A UUID without dashes has 32 digits, so 30 characters are filled up with two zeros at the
    // start or at the end, depending on the function. With 33 characters there is nothing to fill,
    // and no value is returned.
    const std::string thirty(30, 'a');
    EXPECT_EQ(*Kelvo_ICAUtility::getUUIDStringFromBonjourUUID_AddZeroFromStart(thirty), "00" + thirty);
    EXPECT_EQ(*Kelvo_ICAUtility::getUUIDStringFromBonjourUUID_AddZeroFromEnd(thirty), thirty + "00");
    EXPECT_FALSE(Kelvo_ICAUtility::getUUIDStringFromBonjourUUID_AddZeroFromStart(std::string(33, 'a')));
}

TEST(Utility, PushStaysOnForTheTwoNewestDevices) {
    // The day number becomes a date counted from the clock's epoch, so a larger day means a newer
    // push.
    auto device = [](int day, bool push) {
        auto d = std::make_shared<Kelvo_ICADevice>();
        d->nwPush = push;
        d->nwPushLatest = std::chrono::system_clock::time_point(std::chrono::hours(24 * day));
        return d;
    };
    Kelvo_ICANWSelect four;
    // The devices are deliberately out of date order: days 1, 4, 3, 2. Days 4 and 3 keep push and
    // the other two lose it, which gives false, true, true, false. The flags are read by position,
    // so this also shows that the list itself is not re-sorted.
    four.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{device(1, true), device(4, true), device(3, true),
                                                                   device(2, true)};
    EXPECT_TRUE(Kelvo_ICAUtility::updateNWPush(four));
    const auto& d = *four.nwDevices;
    EXPECT_EQ((std::vector<bool>{d[0]->nwPush, d[1]->nwPush, d[2]->nwPush, d[3]->nwPush}),
              (std::vector<bool>{false, true, true, false}));
    Kelvo_ICANWSelect two;
    two.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{device(1, true), device(2, true)};
    // False means nothing had to change: two devices are within the number that may keep push.
    EXPECT_FALSE(Kelvo_ICAUtility::updateNWPush(two));
    // Newest first, devices without a date last.
    auto none = std::make_shared<Kelvo_ICADevice>();
    // A negative result places the left device first in the list.
    EXPECT_LT(device(5, true)->compareByDate(*device(2, true)), 0);
    EXPECT_LT(device(1, true)->compareByDate(*none), 0);
    EXPECT_GT(none->compareByDate(*device(1, true)), 0);
}

// ---- Pixel layouts ----------------------------------------------------------------------------

TEST(Expanders, FlattenOverWhiteAndStepWholePixels) {
    // Grey + alpha, 8 bits: (100, 128) (50, 0) (70, 255).
    const std::uint8_t ga[] = {100, 128, 50, 0, 70, 255};
    // Traced for the first pixel: 100 * 128 + 127 * 256 = 45312, and 45312 >> 8 = 177. Alpha 0
    // gives 255 * 256 >> 8 = 255, plain white. For alpha 255 the formula alone would give 70 * 255
    // >> 8 = 69, so an opaque pixel must pass through unchanged to stay 70.
    std::uint8_t g[3] = {};
    expand08(ga, g, 3, 1, sizeof ga, true, true);
    EXPECT_EQ(g[0], (100 * 128 + 127 * 256) >> 8);
    EXPECT_EQ(g[0], 177);
    EXPECT_EQ(g[1], 255);
    EXPECT_EQ(g[2], 70);
    // 16 bits: a white pixel with alpha 1 (its sum passes 2^31) comes out as
    // the formula says, not wrapped.
    std::uint16_t w16[] = {65535, 1, 1000, 65535};
    std::uint16_t o16[2] = {};
    expand16(reinterpret_cast<const std::uint8_t*>(w16), reinterpret_cast<std::uint8_t*>(o16), 2, 1, sizeof w16, true,
             true);
    // The sum is 65535 + 65534 * 65536 = 4294901759, which is beyond a signed 32-bit integer;
    // shifted by 16 it gives 65534. The ull suffix keeps the expected value itself from
    // overflowing.
    const auto want = static_cast<std::uint16_t>((65535ull * 1 + 65534ull * 65536) >> 16);
    EXPECT_EQ(o16[0], want);
    EXPECT_EQ(o16[1], 1000);
    EXPECT_EQ(flattenOverWhite(65535, 1, 16), want);
    // RGBA: straight alpha is dropped, premultiplied is flattened.
    struct Case {
        int format;
        bool flatten;
    };
    for (const Case c : {Case{2, false}, Case{1, true}}) {
        // The sample count goes in as 4 and comes back as 3, as alpha is no longer counted. For 32
        // bits in, the output is 24 bits, and the skip flag tells the expander to step over the
        // fourth sample.
        int spp = 4;
        std::int32_t out = 0;
        bool flatten = false, skip = false;
        getBPS(32, &out, &spp, &flatten, &skip, c.format);
        EXPECT_EQ(out, 24);
        EXPECT_EQ(spp, 3);
        EXPECT_TRUE(skip);
        EXPECT_EQ(flatten, c.flatten) << c.format;
        // The first pixel has alpha 0 and shows the difference: flattened it turns white, dropped
        // it keeps its 200. The second is opaque and has to come out the same either way.
        const std::uint8_t rgba[] = {200, 100, 50, 0, 10, 20, 30, 255};
        std::uint8_t rgb[6] = {};
        expand24(rgba, rgb, 2, 1, sizeof rgba, flatten, skip);
        EXPECT_EQ(rgb[0], c.flatten ? 255 : 200) << c.format;
        EXPECT_EQ(rgb[3], 10);
    }
    // A depth of 40 bits matches no layout, which is reported as 0 output bits. The variables
    // start with other values so that the test notices if they are not written.
    int spp = 3;
    std::int32_t out = 1;
    bool f = true, s = true;
    getBPS(40, &out, &spp, &f, &s, 0);
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(s);
}

// Every expander against the plain formula, sample by sample: rows long enough
// to cross the routines' internal chunks and end in a partial block of four
// pixels, with padding between rows. At 8 bits every (value, alpha) pair occurs.
TEST(Expanders, EveryLayoutMatchesThePlainFormulaAcrossChunksAndRowEnds) {
    using Expander =
        void (*)(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t, bool, bool);
    struct Case {
        const char* name;
        Expander expand;
        int colours, bits;
    };
    // The number of colours leaves out the alpha sample, which the source rows carry in addition.
    const Case cases[] = {
        {"grey8", expand08, 1, 8}, {"grey16", expand16, 1, 16}, {"rgb8", expand24, 3, 8}, {"rgb16", expand48, 3, 16}};
    // 65536 pixels are 256 * 256, just enough for each 8-bit value to meet each 8-bit alpha once
    // in a row. The 3 extra pixels leave an incomplete block of four at the end.
    constexpr std::uint32_t width = 65536 + 3, height = 2;
    for (const Case& c : cases) {
        const std::size_t sampleBytes = static_cast<std::size_t>(c.bits / 8);
        const std::size_t inSamples = static_cast<std::size_t>(c.colours) + 1;
        // The 6 bytes of padding catch an expander that computes the row step from the width
        // instead of using rowBytes. The number is even, so at 16 bits the second row still starts
        // on a whole sample.
        const std::size_t rowBytes = width * inSamples * sampleBytes + 6;
        // Stored as 16-bit elements so that the buffer is aligned for the 16-bit expanders; the
        // extra element covers the rounding of the division.
        std::vector<std::uint16_t> srcStore(rowBytes * height / 2 + 1);
        auto* src = reinterpret_cast<std::uint8_t*>(srcStore.data());
        // The position counts samples, not bytes, so the 16-bit branch doubles it.
        const auto put = [&](std::size_t at, std::uint32_t v) {
            if (c.bits == 8) {
                src[at] = static_cast<std::uint8_t>(v);
            } else {
                const auto w = static_cast<std::uint16_t>(v);
                std::memcpy(src + at * 2, &w, 2);
            }
        };
        const std::uint32_t M = c.bits == 8 ? 255 : 65535;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // The row offset is turned from bytes into samples first, as put and sample below
                // both index by sample.
                const std::size_t at = y * rowBytes / sampleBytes + x * inSamples;
                // Value and alpha run through every 8-bit pair; 16 bits spread
                // them over the range with low bits that differ per sample.
                const std::uint32_t a8 = (x >> 8) & 255, v8 = (x + y) & 255;
                // Multiplying by 257 stretches 0..255 to 0..65535, with 255 * 257 = 65535 exactly.
                // The low bits are then disturbed, except at every third pixel, so that fully
                // transparent and fully opaque alpha still occur at 16 bits.
                const std::uint32_t a = c.bits == 8 ? a8 : (a8 * 257) ^ (x % 3 == 0 ? 0 : x & 0xFF);
                for (int k = 0; k < c.colours; ++k) {
                    // The offset per colour gives the samples of one pixel different values, so
                    // swapped or repeated channels show up as mismatches.
                    const std::uint32_t v = c.bits == 8 ? (v8 + 85u * k) & 255 : ((v8 * 257 + 977u * k) & 65535);
                    put(at + k, v);
                }
                put(at + c.colours, std::min(a, M));
            }
        }
        for (const bool flatten : {true, false}) {
            // The output is packed: no alpha and no padding, which is why it is indexed below by
            // width alone and not by rowBytes. A new zeroed buffer for each mode keeps results of
            // the previous run from hiding a sample that was not written.
            std::vector<std::uint16_t> dstStore(width * height * c.colours);
            auto* dst = reinterpret_cast<std::uint8_t*>(dstStore.data());
            c.expand(src, dst, width, height, rowBytes, flatten, true);
            std::size_t wrong = 0;
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::size_t at = y * rowBytes / sampleBytes + x * inSamples;
                    const auto sample = [&](const std::uint8_t* base, std::size_t i) -> std::uint32_t {
                        if (c.bits == 8) return base[i];
                        std::uint16_t w;
                        std::memcpy(&w, base + i * 2, 2);
                        return w;
                    };
                    const std::uint32_t a = sample(src, at + c.colours);
                    for (int k = 0; k < c.colours; ++k) {
                        const std::uint32_t v = sample(src, at + k);
                        const std::uint32_t want = flatten ? flattenOverWhite(v, a, c.bits) : v;
                        const std::uint32_t got = sample(dst, (std::size_t(y) * width + x) * c.colours + k);
                        // The counter rises on each mismatch, but only the first three are
                        // described. A broken routine could otherwise print hundreds of thousands
                        // of lines; the check after the loops still fails on the total.
                        if (got != want && ++wrong <= 3) {
                            ADD_FAILURE() << c.name << (flatten ? " flatten" : " drop") << " at (" << x << ", " << y
                                          << ") sample " << k << ": v " << v << " a " << a << " gives " << got
                                          << ", want " << want;
                        }
                    }
                }
            }
            EXPECT_EQ(wrong, 0u) << c.name << (flatten ? " flatten" : " drop");
        }
    }
}

// Writes the simulator's bytes for one kind of page into the work directory. The stream is a
// temporary that is closed at the end of its statement, so the file is complete when the path is
// returned.
fs::path writeView(imagecapture::sim::ViewData kind, const std::string& name) {
    const auto bytes = imagecapture::sim::viewFileData(kind);
    const fs::path p = work() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

TEST(PixelLayout, AlphaPagesBecomePlainGreyOrRgb) {
    struct Case {
        imagecapture::sim::ViewData kind;
        std::uint32_t bits, colours;
        int first;  // the first pixel (alpha 0) after the rewrite: white when flattened
    };
    // The first pixel is fully transparent, so its value tells the two treatments apart: 255 where
    // the page was flattened over white, 200 where straight alpha was dropped and the colour kept.
    const Case cases[] = {
        {imagecapture::sim::ViewData::Gray8Alpha, 8, 1, 255},
        {imagecapture::sim::ViewData::Gray16Alpha, 16, 1, 255},
        {imagecapture::sim::ViewData::RGBAPremultiplied, 8, 3, 255},
        {imagecapture::sim::ViewData::RGBAStraight, 8, 3, 200},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = writeView(c.kind, "view" + std::to_string(i++) + ".tiff");
        EXPECT_EQ(makeSimpleRGB(path.c_str()), 1);
        imaging::DecodeOptions o;
        // The decoder must not flatten by itself, or alpha left in the file would go unnoticed.
        o.flattenAlpha = false;
        imaging::Image image;
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::DecodeImage(path, &image, o, &p), imaging::Error::None);
        EXPECT_FALSE(p.hasAlpha);
        EXPECT_EQ(p.rows.bitsPerSample, c.bits);
        EXPECT_EQ(p.rows.colourSamples, c.colours);
        // At 16 bits the samples are stored low byte first, so byte 1 is the high byte of the
        // first one.
        EXPECT_EQ(image.Row(0)[c.bits == 16 ? 1 : 0], c.first);
        EXPECT_EQ(p.resolution.x, 300);
    }
    // An extra sample of unspecified meaning counts as straight alpha: dropped,
    // the colours kept, the file plain RGB afterwards.
    {
        imagefixtures::TiffImage t;
        t.pixels = imagefixtures::Pattern(7, 5, 8, 4);
        t.alpha = imagefixtures::Alpha::Unspecified;
        t.density = {imagefixtures::Unit::Inch, 300, 300};
        const fs::path path = work() / "unspecified.tiff";
        ASSERT_TRUE(imagefixtures::WriteTiff(path, t));
        EXPECT_EQ(makeSimpleRGB(path.c_str()), 1);
        imaging::DecodeOptions o;
        o.flattenAlpha = false;
        // With this option a fourth sample still present in the file would be reported as alpha,
        // so the hasAlpha check below really tests that it is gone.
        o.unspecifiedExtraIsAlpha = true;
        imaging::Image image;
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::DecodeImage(path, &image, o, &p), imaging::Error::None);
        EXPECT_FALSE(p.hasAlpha);
        EXPECT_EQ(p.rows.colourSamples, 3u);
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (std::uint32_t x = 0; x < 7; ++x) {
                for (std::uint32_t c = 0; c < 3; ++c) {
                    // The source has four samples per pixel and the result three, hence the
                    // different steps.
                    EXPECT_EQ(image.Row(y)[3 * x + c], t.pixels.Row(y)[4 * x + c]) << x << "," << y << "," << c;
                }
            }
        }
    }
    // A page without alpha is not rewritten.
    const auto plain = writeView(imagecapture::sim::ViewData::Gray16ICC, "plain.tiff");
    // A rewrite replaces the file through a temporary and a rename, which would give the path
    // another inode. The same inode before and after shows that the file was left alone.
    struct stat before {};
    ::stat(plain.c_str(), &before);
    EXPECT_EQ(makeSimpleRGB(plain.c_str()), 1);
    struct stat after {};
    ::stat(plain.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(PixelLayout, GreyWithAProfileGoesToGamma22AndColourIsLeft) {
    const auto grey = writeView(imagecapture::sim::ViewData::Gray16ICC, "grey.tiff");
    // The page is converted in place, so its old samples have to be read before the call.
    imaging::Image beforeImage;
    ASSERT_EQ(imaging::DecodeImage(grey, &beforeImage), imaging::Error::None);
    EXPECT_EQ(makeColorSyncURL(grey.c_str()), 1);
    imaging::Image image;
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::DecodeImage(grey, &image, {}, &p), imaging::Error::None);
    EXPECT_EQ(p.icc, imaging::GreyGamma22Profile());
    EXPECT_EQ(p.rows.bitsPerSample, 16u);
    // Linear mid-grey becomes brighter in gamma 2.2.
    auto at = [](const imaging::Image& im, int x) { return im.Row(0)[2 * x] | (im.Row(0)[2 * x + 1] << 8); };
    EXPECT_GT(at(image, 8), at(beforeImage, 8));
    // RGB is left alone.
    const auto rgb = writeView(imagecapture::sim::ViewData::RGBAStraight, "rgb.tiff");
    // Alpha is removed first so that the colour step gets a plain RGB page. This has to come
    // before the first stat, since it replaces the file itself.
    makeSimpleRGB(rgb.c_str());
    struct stat before {};
    ::stat(rgb.c_str(), &before);
    EXPECT_EQ(makeColorSyncURL(rgb.c_str()), 1);
    struct stat after {};
    ::stat(rgb.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(PixelLayout, AScanlineOfHundredsOfGigabytesIsRefusedBeforeAllocating) {
    // A crafted TIFF (found by fuzzing) whose one row claims about 490 GB.
    const fs::path page = work() / "huge.tiff";
    // Works on a copy, because both calls below may rewrite the path they are given.
    fs::copy_file(fs::path(LORROW_FIXTURES) / "huge_scanline.tiff", page);
    // A page that is refused for its size is left as it was and still answers 1; it is not
    // reported as a failure. The file size afterwards confirms that nothing was written.
    EXPECT_EQ(makeSimpleRGB(page.c_str()), 1);
    EXPECT_EQ(makeColorSyncURL(page.c_str()), 1);
    EXPECT_EQ(fs::file_size(page), fs::file_size(fs::path(LORROW_FIXTURES) / "huge_scanline.tiff"));
}

TEST(PixelLayout, AFailedRewriteKeepsTheOriginal) {
    const auto path = writeView(imagecapture::sim::ViewData::Gray8Alpha, "keep.tiff");
    std::ifstream in(path, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The hook is asked before each step of an atomic write: 0 lets the step go on, an errno value
    // makes it fail. Failing at the rename is the latest point, when the new content has been
    // written but the original is still in place.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep step, const fs::path&) {
        return step == foundation::AtomicFileStep::Rename ? ENOSPC : 0;
    });
    EXPECT_EQ(makeSimpleRGB(path.c_str()), 0);
    // The hook is global, so it must be taken out again or later writes in this process would fail
    // too.
    foundation::setAtomicFileFaultHook(nullptr);
    std::ifstream again(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), original);
    std::size_t entries = 0;
    // Temporaries are recognised by a name that starts with a dot, so none may be left in the
    // directory after the failure.
    for (const auto& e : fs::directory_iterator(work())) entries += e.path().filename().string()[0] == '.' ? 1 : 0;
    EXPECT_EQ(entries, 0u);  // no temporary left
}

// ---- Turning pages ---------------------------------------------------------------------------------

fs::path tiffPage(const std::string& name, std::uint32_t w, std::uint32_t h, imaging::RowLayout layout,
                  std::vector<std::uint8_t> icc = {}) {
    imaging::Image image;
    // The checks in this helper are EXPECT, as the ASSERT macros return without a value and cannot
    // be used in a function that returns a path.
    EXPECT_EQ(imaging::AllocateImage(&image, w, h, layout), imaging::Error::None);
    // The pattern wraps at 256, for example 37 * 7 = 259 is stored as 3, so neighbouring bytes
    // differ and the page is not uniform.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    image.resolution = imaging::Resolution{true, 150, 150};
    image.icc = std::move(icc);
    imaging::EncodeOptions o;
    o.format = imaging::Format::Tiff;
    const fs::path p = work() / name;
    EXPECT_EQ(imaging::EncodeImage(p, image, o), imaging::Error::None);
    return p;
}

// Covers the layouts from one bit to 48 bits per pixel. The bilevel page becomes 50 pixels wide,
// which is 6 bytes and 2 bits, so its turned rows end within a byte. A return value of 0 means
// success.
TEST(TurnPage, AQuarterTurnSwapsTheSidesAndKeepsTheLayout) {
    for (const auto layout : {imaging::kBilevel, imaging::kGrey8, imaging::kGrey16, imaging::kRgb24, imaging::kRgb48}) {
        const auto p = tiffPage("turn.tiff", 100, 50, layout);
        ASSERT_EQ(lorrow::turnPage(p, 90), 0u);
        imaging::ImageProperties props;
        ASSERT_EQ(imaging::ReadProperties(p, &props), imaging::Error::None);
        EXPECT_EQ(props.width, 50u);
        EXPECT_EQ(props.height, 100u);
        EXPECT_EQ(props.rows, layout);
        EXPECT_EQ(props.resolution.x, 150);
    }
    const auto p = tiffPage("same.tiff", 10, 20, imaging::kGrey8);
    // A turn by 0 degrees is a valid request and succeeds.
    EXPECT_EQ(lorrow::turnPage(p, 0), 0u);
    // The page's colour profile goes with it.
    const auto profiled = tiffPage("profiled.tiff", 30, 20, imaging::kGrey8, imaging::GreyGamma22Profile());
    ASSERT_EQ(lorrow::turnPage(profiled, 270), 0u);
    imaging::ImageProperties props;
    ASSERT_EQ(imaging::ReadProperties(profiled, &props), imaging::Error::None);
    EXPECT_EQ(props.width, 20u);
    // Checked on its own because two empty profiles would also compare as equal.
    EXPECT_FALSE(props.icc.empty());
    EXPECT_EQ(props.icc, imaging::GreyGamma22Profile());
}

// turnPage reports a failure through its return value and replaces the page only when the turned
// one is complete. A page that cannot be read and a write that fails give the rotation error; a
// page too large for the budget gives the memory error.
TEST(TurnPage, FailuresNeverLoseThePage) {
    // Not an image: stays as it is.
    const fs::path junk = work() / "junk.tiff";
    std::ofstream(junk) << "junk";
    EXPECT_EQ(lorrow::turnPage(junk, 90), static_cast<std::uint32_t>(YSQICA_ERR_ROTATION));
    std::string text;
    std::ifstream(junk) >> text;
    EXPECT_EQ(text, "junk");
    // Over the byte budget: out of memory, nothing allocated, page kept.
    const auto big = tiffPage("big.tiff", 400, 300, imaging::kRgb24);
    // The budget is 360000 bytes, exactly the pixels of this page once, and turning it does not
    // fit into that.
    lorrow::setPageByteBudget(400 * 300 * 3);
    EXPECT_EQ(lorrow::turnPage(big, 90), static_cast<std::uint32_t>(YSQICA_ERR_NO_MEMORY));
    // The budget is shared by all calls, so it is restored here. Otherwise the next turn would
    // stop at the memory error and never reach the failing write.
    lorrow::setPageByteBudget(imaging::kDefaultByteBudget);
    // A write that fails leaves the page whole.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep step, const fs::path&) {
        return step == foundation::AtomicFileStep::Rename ? ENOSPC : 0;
    });
    EXPECT_EQ(lorrow::turnPage(big, 270), static_cast<std::uint32_t>(YSQICA_ERR_ROTATION));
    foundation::setAtomicFileFaultHook(nullptr);
    imaging::ImageProperties props;
    ASSERT_EQ(imaging::ReadProperties(big, &props), imaging::Error::None);
    EXPECT_EQ(props.width, 400u);
}

}  // namespace
}  // namespace lorrowtest

namespace lorrowtest {
namespace {

// Paths without a caller, kept for the class interfaces.
TEST(Inert, VendorFeaturesAreSetFromTheRecord) {
    Record r;
    r->SetUIMode(4081);
    r->SetScanType(4170);
    r->SetCuBS(4080);
    r->SetUSM(4080);
    r->SetADFRejection(3618);
    Kelvo_ICAScanParam p;
    p.setParameter(r.get(), nullptr, "/x/IMG");
    using F = imagecapture::ICScannerFeature;
    // The features start with values other than the ones expected, so each check proves that
    // setVendorFeature changed something.
    auto adjust = F::enumeration("CVF_IMAGE_ADJUSTMENT", {0, 1, 2, 3, 4}, 0, 0);
    auto cubs = F::enumeration("CVF_CUBS", {0, 2}, 0, 0);
    auto usm = F::boolean("CVF_USM", false);
    auto dust = F::boolean("CVF_REDUCE_DUST", true);
    auto reject = F::boolean("CVF_ADF_REJECTION", false);
    auto other = F::enumeration("CVF_OTHER", {5, 6}, 6, 5);
    auto otherBool = F::boolean("CVF_OTHER_FLAG", true);
    // The list refers to the same feature objects as the variables above, so the changes can be
    // read through them afterwards. Known names take their value from the record. Dust reduction,
    // which the record does not ask for, is switched off, and the two unknown features end at 5
    // and false.
    p.setVendorFeature({adjust, cubs, usm, dust, reject, other, otherBool});
    EXPECT_EQ(adjust->currentValue(), 4);  // scan type 4170
    EXPECT_EQ(cubs->currentValue(), 2);
    EXPECT_TRUE(usm->value());
    EXPECT_FALSE(dust->value());
    EXPECT_TRUE(reject->value());
    EXPECT_EQ(other->currentValue(), 5);
    EXPECT_FALSE(otherBool->value());
    // The parameter-error slot is never set.
    imagecapture::ICScannerFunctionalUnit unit(unitSpec(imagecapture::FunctionalUnitType::Flatbed, 600));
    p.setFunctionUtnit(unit, r.get());
    EXPECT_EQ(p.icdParamError(), 0);
}

TEST(Inert, TheCustomCapabilityMessage) {
    DeviceHarness h(false, false);
    auto za540 = imagecapture::sim::Simulator::shared().device("Vessa ZA540");
    ASSERT_TRUE(za540);
    Record r;
    r->SetUIMode(4081);
    r->SetScanType(4170);
    r->SetAutoImageProcess(4080);
    r->SetPaperSize(4241);
    r->SetPullPushScan(4771);
    r->SetPullPushButtonType(3319);
    r->SetADFDuplexForAutoScan(4080);
    r->SetColorMode(4220);
    r->SetBrightness(-12);
    Kelvo_ICAScanParam p;
    p.setParameter(r.get(), nullptr, "/x/IMG");
    Kelvo_ICADeviceCommon common;
    const Value d = p.dictionaryOfCustomCapability(*za540, common);
    // Each capability is a dictionary of its own with a "value" and a "type". A missing key gives
    // -100 and a value that is no integer gives -1, so neither can be mistaken for the brightness
    // of -12.
    auto value = [&](const char* key) -> std::int64_t {
        const Value* e = d.find(key);
        return e != nullptr ? e->find("value")->asInteger().value_or(-1) : -100;
    };
    EXPECT_EQ(value("CCAP_AUTO_IMAGE_PROCESS"), 3);
    EXPECT_EQ(value("CCAP_AUTOSCAN"), 3);
    EXPECT_EQ(value("CCAP_MULTICROP_SLANT"), 2);
    EXPECT_EQ(value("CCAP_PULL_PUSH"), 1);
    EXPECT_EQ(value("CCAP_PUSH_BUTTON"), 3);
    EXPECT_EQ(value("CCAP_DUPLEXENABLED"), 1);
    EXPECT_EQ(value("CCAP_BRIGHTNESS"), -12);
    EXPECT_EQ(value("CCAP_FILMTYPE"), -100);  // only for film scans
    EXPECT_EQ(*d.find("CCAP_AUTOSCAN")->find("type")->asString(), "TWON_ONEVALUE");
    EXPECT_EQ(*d.find("AppName")->asString(), "Vessa Orbelle");
    // With the driver's panel only the application's name is sent.
    Record ui;
    ui->SetUIMode(4080);
    Kelvo_ICAScanParam q;
    q.setParameter(ui.get(), nullptr, "/x/IMG");
    const Value e = q.dictionaryOfCustomCapability(*za540, common);
    // Ends the test if the message is not a dictionary, as the pointer is dereferenced on the next
    // line.
    ASSERT_NE(e.asDictionary(), nullptr);
    EXPECT_EQ(e.asDictionary()->size(), 1u);
}

// The files hold a single letter and no image, so the decision can rest on the extension alone. A
// .tif or .jpg path is returned unchanged, .ica gives no path but no error either, and .bmp gives
// no path, sets an error and has its file deleted.
TEST(Inert, TiffConversionOfAPageByItsName) {
    Error e;
    const fs::path tif = work() / "a.tif", jpg = work() / "a.jpg", ica = work() / "a.ica", other = work() / "a.bmp";
    for (const auto& p : {tif, jpg, ica, other}) std::ofstream(p) << "x";
    EXPECT_EQ(*Kelvo_ICAUtility::convertImageToTiff(&tif, nullptr, nullptr, &e), tif);
    EXPECT_EQ(*Kelvo_ICAUtility::convertImageToTiff(&jpg, nullptr, nullptr, &e), jpg);
    EXPECT_FALSE(Kelvo_ICAUtility::convertImageToTiff(&ica, nullptr, nullptr, &e));
    // This has to be checked before the .bmp call, since all calls share the same error object and
    // that one fills it.
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(Kelvo_ICAUtility::convertImageToTiff(&other, nullptr, nullptr, &e));
    EXPECT_EQ(e.code, YSQICA_ERR_PAGE_NOT_TAKEN);
    EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace lorrowtest
