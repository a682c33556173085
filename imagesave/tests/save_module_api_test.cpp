// The exported interface on the caller's thread: dispatch by transform type,
// argument checks, the kept first error, folders and the slot ring.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "orbtest/paths.h"
#include "orbtest/permissions.h"
#include "support/controller_fixture.h"

using namespace quenby;
using namespace quenbytest;

namespace {

// One call of the job's road with arguments that pass its own checks.
struct Call {
    const char* name;
    // Returns what the SM_ call returned: 1 for success, 0 for a refusal whose code is then read
    // with KeptError().
    std::function<unsigned int()> run;
};

// Built on first use and kept until the process ends, so the pointer handed to a call stays valid
// whenever the stored call is run.
const Image& FilePage() {
    static const Image page = MakePage("/in/scan.tif", "/out/page.jpg");
    return page;
}

const Image& RawPage() {
    static const Image page = MakeRawPage("/out/page.tif");
    return page;
}

// The flag changes the create call alone, choosing the raw page or the file page to suit the job's
// input. It is captured by value because the returned calls run after this function has ended.
std::vector<Call> DispatchingCalls(bool raw) {
    return {
        {"SM_StartXform", [] { return SM_StartXform(); }},
        {"SM_CreateImageInstance", [raw] { return SM_CreateImageInstance((raw ? RawPage() : FilePage()).get()); }},
        {"SM_ReleaseImageInstance",
         [] {
             // The options are held in a local so that the object outlives the release call that
             // takes its raw pointer.
             Options options = MakeOptions();
             return SM_ReleaseImageInstance(options.get());
         }},
        {"SM_EndXform", [] { return SM_EndXform(); }},
    };
}

struct DispatchCase {
    // When false, SetJob is skipped and the call runs with no transform record at all.
    bool record;
    std::uint32_t input, output;
    std::uint32_t code;  // every dispatching call fails with it
};

// GoogleTest finds this overload by the argument's type and prints a case as, say, "no record" or
// its two format numbers, instead of dumping the bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    if (!c.record)
        *os << "no record";
    else
        *os << c.input << "->" << c.output;
}

class DispatchTest : public ControllerTest, public ::testing::WithParamInterface<DispatchCase> {};

// Runs the four calls that choose their work by transform type against one pair of formats. The
// create call gets a raw page when the input is raw lines, so that the refusal comes from the pair
// and not from a page of the wrong kind.
TEST_P(DispatchTest, RefusesWhatNoModeTakes) {
    const DispatchCase& c = GetParam();
    for (const Call& call : DispatchingCalls(c.input == kFormatRawLines)) {
        SCOPED_TRACE(call.name);
        // Initialising anew for each call is needed because the first failure is kept: without it,
        // the second call would be checked against the first one's code. It also drops the
        // previous record, which the "no record" case relies on.
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        if (c.record) SetJob(c.input, c.output);
        EXPECT_EQ(call.run(), 0u);
        EXPECT_EQ(KeptError(), c.code);
        EXPECT_EQ(core().GetOutFileName(0), nullptr) << "nothing is kept in a slot";
    }
}

// Two codes are told apart here. A missing record and pairs that are no save job at all give the
// argument error, while a pair with a real output format that lacks a writer gives the mode error.
INSTANTIATE_TEST_SUITE_P(Table, DispatchTest,
                         ::testing::Values(DispatchCase{false, 0, 0, SVM_ERR_ARGUMENT},
                                           DispatchCase{true, kFormatRawLines, kFormatAutomatic, SVM_ERR_ARGUMENT},
                                           DispatchCase{true, kFormatTiff, kFormatAutomatic, SVM_ERR_ARGUMENT},
                                           DispatchCase{true, kFormatTiff, kFormatMemory, SVM_ERR_ARGUMENT},
                                           DispatchCase{true, kFormatTiff, kFormatRawLines, SVM_ERR_ARGUMENT},
                                           // Formats with no writer here: the mode error, before anything is written.
                                           DispatchCase{true, kFormatTiff, kFormatPict, SVM_ERR_MODE},
                                           DispatchCase{true, kFormatJpeg, kFormatPict2, SVM_ERR_MODE},
                                           DispatchCase{true, kFormatRawLines, kFormatPdfImage, SVM_ERR_MODE},
                                           DispatchCase{true, kFormatRawLines, kFormatPict, SVM_ERR_MODE}));

// The parameter is a packed transform type, which the test splits into input and output again with
// XformInput and XformOutput.
class StartTest : public ControllerTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Every mode has its worker: a job starts, takes no page, ends and is collected.
TEST_P(StartTest, EveryModeStartsAndEndsWithoutAPage) {
    const std::uint32_t type = GetParam();
    SetJob(XformInput(type), XformOutput(type));
    ASSERT_EQ(SM_StartXform(), 1u);
    // The flag reads 0 once a job has started and has not been ended.
    // ModeOperationsCheckTheKeptMode expects 1 where no start has succeeded.
    EXPECT_EQ(core().GetEndXformFlag(), 0);
    ASSERT_EQ(SM_EndXform(), 1u);
    SM_ProgressInfo_struct info{};
    // Ending a job does not by itself show that it is finished, so the test polls before it looks
    // at the done field. The kept error is read last, when nothing more can be added by the run.
    EXPECT_EQ(PollUntilDone(&info), 1u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(KeptError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StartTest,
                         ::testing::Values(MakeXformType(4333, 4320), MakeXformType(4333, 4330),
                                           MakeXformType(4333, 4325), MakeXformType(4333, 4326),
                                           MakeXformType(4320, 4325), MakeXformType(4320, 4326)));

// The OCR run is set up by SM_SetOCRInfo and needs no transform record: SetJob is not called here,
// yet start and end both succeed.
TEST_F(ControllerTest, OcrRunWithoutPagesEndsWithoutError) {
    EXPECT_EQ(SM_SetOCRInfo(4320, 4401), 1u);
    ASSERT_EQ(SM_StartOCR(), 1u);
    ASSERT_EQ(SM_EndOCR(), 1u);
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(PollUntilDone(&info), 1u);
    EXPECT_EQ(KeptError(), 0u);
}

// Intake belongs to raw jobs with a page being created; read-back to jobs
// that name a TIFF or large-TIFF file and to a file opened for reading.
TEST_F(ControllerTest, IntakeAndReadBackRefuseWhatIsNotTheirs) {
    std::uint8_t lines[16] = {};
    // The three results start at non-zero values so that the checks after the table can see that
    // refused calls have cleared them.
    std::uint8_t result = 7;
    std::uint32_t delivered = 9;
    std::int8_t last = 1;
    Image page = MakePage("/in/a.tif", "");
    // Each case sets a job, makes one call and names the code it must leave. The calls capture the
    // locals above by reference, which is fine because they run before the test returns.
    struct Case {
        const char* name;
        std::uint32_t input, output;
        std::function<unsigned int()> run;
        std::uint32_t code;
    };
    // The job's mode is checked before its state. Lines sent to a file job give the mode error
    // although no page exists either, and the busy error appears only when the mode fits but
    // nothing has been created or opened.
    const std::vector<Case> cases = {
        {"lines for a file job", kFormatTiff, kFormatJpeg, [&] { return SM_XferRawData(0, 1, 16, 16, lines); },
         SVM_ERR_MODE},
        {"stop for a file job", kFormatTiff, kFormatJpeg, [] { return SM_StopXferRawData(); }, SVM_ERR_MODE},
        {"lines without a page", kFormatRawLines, kFormatTiff, [&] { return SM_XferRawData(0, 1, 16, 16, lines); },
         SVM_ERR_BUSY},
        {"stop without a page", kFormatRawLines, kFormatTiff, [] { return SM_StopXferRawData(); }, SVM_ERR_BUSY},
        {"read-back of a raw job", kFormatRawLines, kFormatTiff,
         [&] { return SM_GetRawDataImageInfo(page.get(), 1, &result); }, SVM_ERR_MODE},
        {"read-back of PNG", kFormatPng, kFormatRawLines,
         [&] { return SM_GetRawDataImageInfo(page.get(), 1, &result); }, SVM_ERR_MODE},
        {"read with nothing open", kFormatTiff, kFormatRawLines,
         [&] { return SM_GetRawData(lines, 16, &delivered, &last); }, SVM_ERR_BUSY},
        {"stop with nothing open", kFormatTiff, kFormatRawLines, [] { return SM_StopGetRawData(); }, SVM_ERR_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        SetJob(c.input, c.output);
        EXPECT_EQ(c.run(), 0u);
        EXPECT_EQ(KeptError(), c.code);
    }
    // Without a record the read-back has no file kind.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    // With no record this gives the mode error, unlike the dispatching calls, which report a
    // missing record as an argument error.
    EXPECT_EQ(SM_GetRawDataImageInfo(page.get(), 1, &result), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_MODE);
    EXPECT_EQ(result, 0) << "the result byte is cleared";
    // Cleared by the "read with nothing open" case, the one call in the table that was given these
    // two variables. A refused read therefore does not leave a stale byte count or last flag with
    // the caller.
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(last, 0);

    // No job is set for these calls, so the argument error also shows that pointers are checked
    // first: the same read-back call with valid pointers and no record gave the mode error just
    // above.
    const std::vector<Call> nulls = {
        {"SM_XferRawData", [&] { return SM_XferRawData(0, 1, 16, 16, nullptr); }},
        {"SM_GetRawDataImageInfo image", [&] { return SM_GetRawDataImageInfo(nullptr, 1, &result); }},
        {"SM_GetRawDataImageInfo result", [&] { return SM_GetRawDataImageInfo(page.get(), 1, nullptr); }},
        {"SM_GetRawData", [&] { return SM_GetRawData(lines, 16, nullptr, &last); }},
    };
    for (const Call& call : nulls) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        EXPECT_EQ(call.run(), 0u);
        EXPECT_EQ(KeptError(), SVM_ERR_ARGUMENT);
    }
}

// A cancel is kept in the same place as a failure. Calls that check the kept error first return 0
// from then on, take no slot and leave the cancel code as it was.
TEST_F(ControllerTest, CancelStopsEveryCallThatChecksTheKeptError) {
    std::uint8_t lines[4] = {};
    std::vector<Call> calls = DispatchingCalls(false);
    calls.push_back({"SM_XferRawData", [&] { return SM_XferRawData(0, 1, 4, 4, lines); }});
    calls.push_back({"SM_CreateImageInstanceOCR", [] { return SM_CreateImageInstanceOCR(FilePage().get()); }});
    calls.push_back({"SM_StartOCR", [] { return SM_StartOCR(); }});
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        // A complete job is set so that the cancel, and not a missing record, is what stops the
        // dispatching calls.
        SetJob(kFormatTiff, kFormatJpeg);
        EXPECT_EQ(SM_SetCancelFlag(), 1u);
        EXPECT_EQ(call.run(), 0u);
        EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
        EXPECT_EQ(core().GetOutFileName(0), nullptr);
    }
}

TEST_F(ControllerTest, TheFirstFailureIsKept) {
    EXPECT_EQ(SM_StartXform(), 0u);  // no record
    // The cancel call itself succeeds even when an error is already kept, but it does not replace
    // that error.
    EXPECT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(KeptError(), SVM_ERR_ARGUMENT);
    // Calls that do not check the kept error still run, and their failures are dropped.
    String missing = MakeString((temp_ / "missing").string());
    EXPECT_EQ(SM_SetTempFolderPath(missing.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_ARGUMENT);
    Xform job = MakeXform(kFormatTiff, kFormatJpeg);
    EXPECT_EQ(SM_SetXformInformation(job.get()), 1u);
    // The record is valid by now, so this start is refused purely because of the error kept from
    // the first call.
    EXPECT_EQ(SM_StartXform(), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_ARGUMENT);
    // Only initialisation and termination clear it.
    EXPECT_EQ(SM_TerminateSaveModule(), 1u);
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(SM_InitializeSaveModule(), 1u);
    EXPECT_EQ(KeptError(), 0u);
}

// The first two calls are the ones used to read results back, and a null pointer is refused there
// as well. The table then covers the calls that take a text, a job, a page or options.
TEST_F(ControllerTest, NullArgumentsAreRefused) {
    std::uint32_t code = 0;
    EXPECT_EQ(SM_GetErrorMessage(nullptr), 0u);
    EXPECT_EQ(SM_GetProgressInfo(nullptr), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_ARGUMENT);
    const std::vector<Call> calls = {
        {"SM_SetXformInformation", [] { return SM_SetXformInformation(nullptr); }},
        {"SM_SetTempFolderPath", [] { return SM_SetTempFolderPath(nullptr); }},
        {"SM_SetHessomDictionaryFolderPath", [] { return SM_SetHessomDictionaryFolderPath(nullptr); }},
        {"SM_CreateImageInstance", [] { return SM_CreateImageInstance(nullptr); }},
        {"SM_ReleaseImageInstance", [] { return SM_ReleaseImageInstance(nullptr); }},
        {"SM_CreateImageInstanceOCR", [] { return SM_CreateImageInstanceOCR(nullptr); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        // Without a record the create and release calls would fail with this same code, so a valid
        // job is needed to show that the null pointer is the cause. Release has no page here
        // either, which would give the busy error, so the pointer is checked before that.
        SetJob(kFormatTiff, kFormatJpeg);
        EXPECT_EQ(call.run(), 0u);
        EXPECT_EQ(SM_GetErrorMessage(&code), 1u);
        EXPECT_EQ(code, SVM_ERR_ARGUMENT);
    }
}

TEST_F(ControllerTest, ProgressWithNoJobIsDone) {
    SM_ProgressInfo_struct info{};
    // An odd starting value makes any write to this field visible in the last check.
    info.progress = 77;
    EXPECT_EQ(SM_GetProgressInfo(&info), 1u);
    EXPECT_EQ(info.totalImgCount, 0u);
    EXPECT_EQ(info.finishedImgCount, 0u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(info.progress, 77u) << "the scan engine's fields are not touched";
}

// A folder path of exactly `units` UTF-16 units below base, made on disk. The
// components hold "é" (one unit, two bytes), so units and bytes differ.
std::string FolderOfLength(const std::filesystem::path& base, std::size_t units) {
    std::string path = base.string();
    // Bytes are taken as units here, which holds as long as the base path is plain ASCII.
    std::size_t length = path.size();
    EXPECT_LT(length + 2, units);
    // Each round adds 101 units: a slash, 99 two-byte letters and a "d". That component is 199
    // bytes, within the 255 that Linux allows for a name. With 250 units to go, two rounds leave
    // 48, and the last component is a slash and 47 letters.
    while (units - length > 101) {
        path += "/";
        for (int i = 0; i < 99; ++i) path += "\xC3\xA9";
        path += "d";
        length += 101;
    }
    path += "/" + std::string(units - length - 1, 'e');
    // The folder is really made so that a refusal can be blamed on the length and not on a missing
    // folder.
    std::filesystem::create_directories(path);
    return path;
}

// The limit applies to the path as the caller gave it. A path of exactly the limit is accepted
// although the slash added afterwards makes the kept text one unit longer.
TEST_F(ControllerTest, TemporaryFolderLengthIsCountedInUnits) {
    const std::string longest = FolderOfLength(temp_, kMaxTempFolderLength);
    String folder = MakeString(longest);
    EXPECT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(core().GetTempFolderPath()->toUtf8(), longest + "/") << "kept with a trailing slash";

    // One unit past the limit, under a separate parent folder. It exists and can be written to, so
    // the length is the only thing wrong with it.
    const std::string tooLong = FolderOfLength(temp_ / "b", kMaxTempFolderLength + 1);
    String folder2 = MakeString(tooLong);
    EXPECT_EQ(SM_SetTempFolderPath(folder2.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_PATH_LENGTH);
    EXPECT_EQ(core().GetTempFolderPath()->toUtf8(), longest + "/") << "the refused path is not kept";
}

// A folder that does not exist gets the same code as one that is write-protected, and it is not
// created on the caller's behalf.
TEST_F(ControllerTest, TemporaryFolderMustBeWritable) {
    String missing = MakeString((temp_ / "missing").string());
    EXPECT_EQ(SM_SetTempFolderPath(missing.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_NOT_WRITABLE);
}

TEST_F(ControllerTest, ReadOnlyTemporaryFolderIsRefused) {
    const std::filesystem::path locked = temp_ / "locked";
    std::filesystem::create_directories(locked);
    // Mode 0555 lets the folder be listed and entered but not written to. Root is not held back by
    // these bits, hence the helper around the check below.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // The findings come back as one number with a bit for each, so several can be reported
    // together: 5 would mean that the folder was taken and a file was left in it.
    const int failed = orbtest::wherePermissionsApply([&] {
        String folder = MakeString(locked.string());
        int bits = 0;
        if (SM_SetTempFolderPath(folder.get()) != 0) bits |= 1;
        if (KeptError() != SVM_ERR_NOT_WRITABLE) bits |= 2;
        if (!std::filesystem::is_empty(locked)) bits |= 4;
        return bits;
    });
    EXPECT_EQ(failed, 0) << "1: the folder was taken, 2: not kept as not writable, 4: a file was left in it";
}

// The path is 3014 characters long and its last name is longer than Linux allows, so the folder
// cannot exist. The call still succeeds: neither the length limit for pages nor a look at the disk
// applies here, and a trailing slash is added as for the temporary folder.
TEST_F(ControllerTest, DictionaryFolderIsKeptWhole) {
    const std::string path = "/dictionaries/" + std::string(3000, 'x');
    String folder = MakeString(path);
    EXPECT_EQ(SM_SetHessomDictionaryFolderPath(folder.get()), 1u);
    EXPECT_EQ(core().RefHessomDictionaryFolderPath()->ComGetWString()->toUtf8(), path + "/");
}

struct PageCase {
    const char* name;
    bool raw;
    // Left empty in the file cases, where the zeros are accepted because geometry is checked for
    // raw pages but not for this file job.
    SM_ImageProperty_Struct property;
    std::size_t inLength, outLength;  // path lengths in units
    bool valid;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PageValidationTest : public ControllerTest, public ::testing::WithParamInterface<PageCase> {};

// The leading slash counts, so 5 gives "/pppp". Zero is handled apart because units - 1 would wrap
// round to a huge length.
std::string PathOfLength(std::size_t units) {
    if (units == 0) return "";
    return "/" + std::string(units - 1, 'p');
}

// Return value, kept code and slot must agree: a valid page fills slot 0, and a refused one leaves
// it empty with the argument error.
TEST_P(PageValidationTest, ChecksGeometryAndPaths) {
    const PageCase& c = GetParam();
    // Raw pages of this job stay in memory and need no writer.
    SetJob(c.raw ? kFormatRawLines : kFormatTiff, c.raw ? kFormatSinglePdf : kFormatJpeg);
    Image page = MakePage(PathOfLength(c.inLength), PathOfLength(c.outLength), c.property);
    EXPECT_EQ(SM_CreateImageInstance(page.get()), c.valid ? 1u : 0u);
    EXPECT_EQ(KeptError(), c.valid ? 0u : SVM_ERR_ARGUMENT);
    EXPECT_EQ(core().GetOutFileName(0) != nullptr, c.valid);
}

// A valid raw page, 100 by 50 with 8 bits, one sample and 300 dpi both ways. The refused raw cases
// depart from these values, or from the path lengths, in one respect at a time.
constexpr SM_ImageProperty_Struct kGrey{100, 50, 8, 1, 300, 300};

INSTANTIATE_TEST_SUITE_P(Table, PageValidationTest,
                         ::testing::Values(PageCase{"RawValid", true, kGrey, 0, 1023, true},
                                           PageCase{"RawZeroWidth", true, {0, 50, 8, 1, 300, 300}, 0, 10, false},
                                           PageCase{"RawZeroHeight", true, {100, 0, 8, 1, 300, 300}, 0, 10, false},
                                           PageCase{"RawZeroBits", true, {100, 50, 0, 1, 300, 300}, 0, 10, false},
                                           PageCase{"RawZeroSamples", true, {100, 50, 8, 0, 300, 300}, 0, 10, false},
                                           PageCase{"RawHalfDpi", true, {100, 50, 8, 1, 0.5, 300}, 0, 10, false},
                                           PageCase{"RawLowYDpi", true, {100, 50, 8, 1, 300, 0.999}, 0, 10, false},
                                           PageCase{"RawOneDpi", true, {100, 50, 8, 1, 1.0, 1.0}, 0, 10, true},
                                           PageCase{"RawNoOutput", true, kGrey, 0, 0, false},
                                           PageCase{"RawLongOutput", true, kGrey, 0, 1024, false},
                                           PageCase{"FileValid", false, {}, 1023, 1023, true},
                                           PageCase{"FileNoInput", false, {}, 0, 10, false},
                                           PageCase{"FileNoOutput", false, {}, 10, 0, false},
                                           PageCase{"FileLongInput", false, {}, 1024, 10, false},
                                           PageCase{"FileLongOutput", false, {}, 10, 1024, false}));

TEST_F(ControllerTest, SlotHeldByAnUnfinishedPageIsRefused) {
    // Pages may be queued before a start; with no worker none is finished.
    SetJob(kFormatTiff, kFormatJpeg);
    // Fills the ring, which has 1000 slots. Page number i goes to slot i, and since no worker
    // runs, the slots stay taken after release.
    for (int i = 0; i < 1000; ++i) {
        Image page = MakePage("/in/" + std::to_string(i) + ".tif", "/out/" + std::to_string(i) + ".jpg");
        Options options = MakeOptions();
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << i;
        ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << i;
    }
    Image page = MakePage("/in/1001.tif", "/out/1001.jpg");
    // The 1001st page wraps round to slot 0, still held by the first page. It is refused rather
    // than overwriting the waiting page.
    EXPECT_EQ(SM_CreateImageInstance(page.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_BUSY);
    // For a file page this name is the input path itself.
    EXPECT_EQ(core().GetTmpFileName(0)->toUtf8(), "/in/0.tif") << "page 1's slot is left alone";
    EXPECT_EQ(core().GetOutFileName(0)->toUtf8(), "/out/0.jpg");
    EXPECT_EQ(core().GetTotalImgCount(), 1000u);
}

// A release with no page created before it gives the busy error and does not count as an image.
TEST_F(ControllerTest, ReleaseNeedsACreatedPage) {
    SetJob(kFormatTiff, kFormatJpeg);
    Options options = MakeOptions();
    EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_BUSY);
    EXPECT_EQ(core().GetTotalImgCount(), 0u);
}

TEST_F(ControllerTest, PdfPagesDescribeTheEnginePage) {
    SetJob(kFormatJpeg, kFormatMultiPdf);
    // One bit and one sample make a black-and-white page. A line of 1001 bits needs 125.125 bytes
    // and is rounded up to 126, with no padding to a multiple of four. The resolution of 400.7 is
    // cut to 400, not rounded to 401.
    Image page = MakePage("/in/a.jpg", "/out/doc.pdf", {1001, 20, 1, 1, 400.7, 300});
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    const PATIMG* image = core().RefPatImg(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, PATIMG_TYPE_BW);
    EXPECT_EQ(image->bytesPerLine, 126u);
    EXPECT_EQ(image->xResolution, 400);
    EXPECT_EQ(image->buffer, nullptr) << "the worker loads the pixels";
    // A page the engine cannot take leaves the slot empty.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetJob(kFormatJpeg, kFormatSinglePdf);
    // Two samples per pixel fit no page type of the engine, which is a mode error and not an
    // argument error. By then the create call may already have begun to fill the slot, so both the
    // engine page and the file name are checked to be gone.
    Image twoSamples = MakePage("/in/a.jpg", "/out/doc.pdf", {10, 10, 8, 2, 300, 300});
    EXPECT_EQ(SM_CreateImageInstance(twoSamples.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_MODE);
    EXPECT_EQ(core().RefPatImg(0), nullptr);
    EXPECT_EQ(core().GetTmpFileName(0), nullptr);
}

// These core methods return the error code itself, with 0 for success, the reverse of the SM_
// calls. The mode comes from the job and not from the file name: the last call accepts
// "/out/a.pdf" for a TIFF output.
TEST_F(ControllerTest, ModeOperationsCheckTheKeptMode) {
    SetJob(kFormatTiff, kFormatTiff);
    Image page = MakePage("/in/a.tif", "/out/a.pdf");
    EXPECT_EQ(core().CreateImageInstanceImageToSinglePDF(page.get()), SVM_ERR_MODE);
    EXPECT_EQ(core().StartXformRawToImageFile(), SVM_ERR_MODE);
    EXPECT_EQ(core().EndXformImageToMultiPDF(), SVM_ERR_MODE);
    EXPECT_EQ(core().GetEndXformFlag(), 1);
    EXPECT_EQ(core().CreateImageInstanceImageToImageFile(page.get()), 0u);
}

TEST_F(ControllerTest, SlotServicesCheckIndexAndKind) {
    EXPECT_EQ(core().AllocateSaveModuleMemory(0, 4), SVM_ERR_ARGUMENT);
    EXPECT_EQ(core().AllocateSaveModuleMemory(1000, 1), SVM_ERR_RANGE);
    // Index 999 is the last slot of the ring. Kind 3 gives the slot an engine page, and asking a
    // second time is refused because the slot already holds one.
    EXPECT_EQ(core().AllocateSaveModuleMemory(999, 3), 0u);
    EXPECT_EQ(core().AllocateSaveModuleMemory(999, 3), SVM_ERR_BUSY);
    EXPECT_NE(core().RefPatImg(999), nullptr);
    // The three failures above were handed back as return values and not kept. RefOutFileName can
    // return just a pointer, so it reports a bad index through the kept error instead.
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(core().RefOutFileName(1000), nullptr);
    EXPECT_EQ(KeptError(), SVM_ERR_RANGE) << "an index past the ring is kept";
}

TEST_F(ControllerTest, ExifTextsComeFromTheJob) {
    Xform job = MakeXform(kFormatJpeg, kFormatJpegExif);
    Options options = MakeOptions();
    ASSERT_EQ(SaveModuleCore::MakeExifInfo(job.get(), options.get()), 0u);
    EXPECT_EQ(options->GetExifMake()->toUtf8(), "Vessa");
    EXPECT_EQ(options->GetExifModel()->toUtf8(), "Test-01");
    EXPECT_EQ(options->GetExifSoftware()->toUtf8(), "Orbelle");
    // A null job or null options gives the busy error here, not the argument error that the
    // exported calls use for null pointers.
    EXPECT_EQ(SaveModuleCore::MakeExifInfo(nullptr, options.get()), SVM_ERR_BUSY);
    EXPECT_EQ(SaveModuleCore::MakeExifInfo(job.get(), nullptr), SVM_ERR_BUSY);
}

// nm, an independent reader of the symbol table, lists the shared library's
// defined functions: only the SM_* interface.
TEST(QuenbyLibrary, ExportsOnlyTheInterface) {
    const std::string command = std::string("nm -D --defined-only ") + QUENBY_LIBRARY;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    int exported = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        const std::size_t space = text.find(' ');
        // A line looks like "0000000000001139 T SM_EndXform": address, type letter, name. The
        // letter T marks a global function in the code section, and other kinds of symbol are
        // skipped.
        if (space == std::string::npos || text.size() < space + 3 || text[space + 1] != 'T') continue;
        // The name starts three characters after the first space, and the length leaves out the
        // newline. With the space at 16 and the last letter at 29, the length is 29 - 16 - 2 = 11,
        // which is SM_EndXform.
        const std::string name = text.substr(space + 3, text.find_last_not_of("\n") - space - 2);
        EXPECT_EQ(name.rfind("SM_", 0), 0u) << name;
        ++exported;
    }
    EXPECT_EQ(::pclose(pipe), 0);
    // Must be changed together with the interface. It also catches an empty listing, for which the
    // name check in the loop would never run.
    EXPECT_EQ(exported, 22);

    // RTLD_NOW resolves function symbols at load time, so an unresolved one fails here and not at
    // some later call.
    void* library = ::dlopen(QUENBY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using Progress = unsigned int (*)(SM_ProgressInfo_struct*);
    // Looking up the plain name works because the function is exported with C linkage; a mangled
    // C++ name would not be found.
    auto progress = reinterpret_cast<Progress>(::dlsym(library, "SM_GetProgressInfo"));
    ASSERT_NE(progress, nullptr);
    SM_ProgressInfo_struct info{};
    // The test makes no initialise call of its own, so a progress query has to work on a freshly
    // loaded library and report that no job is running.
    EXPECT_EQ(progress(&info), 1u);
    EXPECT_EQ(info.done, 1);
    ::dlclose(library);
}

}  // namespace
