// The exchange thread on the recording save module: what the job is given,
// each page's options, path limits, and how the wait for an output file ends.
#include <algorithm>
#include <fstream>

#include "support/engine_fixture.h"

namespace pardewtest {
namespace {

using namespace std::chrono_literals;
using orbtest::FakeDeviceScript;
using orbtest::FakeSavePage;
using orbtest::OutputWrite;

class ExchangeTest : public EngineTest {};

// The output type handed to the save module for each output format, and the
// input type of a normal and of a large scan.
struct Remap {
    std::uint32_t format;
    std::uint16_t pullPush;
    bool large;
    std::uint32_t input;
    std::uint32_t output;
};

void PrintTo(const Remap& r, std::ostream* os) {
    *os << r.format << (r.pullPush == 4771 ? " push" : "") << (r.large ? " large" : "");
}

class RemapTest : public EngineTest, public ::testing::WithParamInterface<Remap> {};

TEST_P(RemapTest, TheJobGetsItsConversionType) {
    const Remap& r = GetParam();
    settings_->SetOutFormat(r.format);
    settings_->SetPullPushScan(r.pullPush);
    settings_->SetLargeSizeScan(r.large ? 4080 : 4081);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    ASSERT_TRUE(Save().Job());
    EXPECT_EQ(Save().Job()->xformType, (r.input << 16) | r.output);
    const bool pdf = r.output == 4325 || r.output == 4326;
    EXPECT_EQ(Save().Job()->imageRotationByPDFTag, pdf ? 4080 : 4081);
}

INSTANTIATE_TEST_SUITE_P(Formats, RemapTest,
                         ::testing::Values(Remap{4320, 4770, false, 4322, 4321}, Remap{4321, 4770, false, 4322, 4321},
                                           Remap{4322, 4770, false, 4322, 4322}, Remap{4330, 4770, true, 4330, 4322},
                                           Remap{4323, 4770, false, 4322, 4323}, Remap{4325, 4770, false, 4322, 4325},
                                           Remap{4326, 4770, false, 4322, 4326}, Remap{4326, 4771, false, 4322, 4322}));

TEST_F(ExchangeTest, TheJobCarriesTheScanOptions) {
    settings_->SetAdjustDirection(4080);
    settings_->SetAdjustSkew(4080);
    settings_->SetSearchablePDF(4080);
    settings_->SetOCRLanguage(7);
    settings_->SetMinPDFPrintWidth(11);
    settings_->SetMinPDFPrintLength(12);
    settings_->SetMaxPDFPrintWidth(13);
    settings_->SetMaxPDFPrintLength(14);
    settings_->SetUnsharpLevel(3);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    ASSERT_TRUE(Save().Job());
    const orbtest::FakeSaveJob job = *Save().Job();
    EXPECT_EQ(job.adjustDocumentDirection, 4080);
    EXPECT_EQ(job.adjustSkew, 4080);
    EXPECT_EQ(job.imageCompression, 4461);
    EXPECT_EQ(job.pdfCompression, 4480);
    EXPECT_EQ(job.resizeImage, 4553);
    EXPECT_EQ(job.searchablePDF, 4080);
    EXPECT_EQ(job.ocrLanguage, 7u);
    EXPECT_EQ(job.softwareName, "Orbellina");
    EXPECT_EQ(job.producer, "Orbellina");
    EXPECT_EQ(job.deviceName, "Fake Scanner");
    EXPECT_EQ(job.minPDFPrintWidth, 11u);
    EXPECT_EQ(job.minPDFPrintLength, 12u);
    EXPECT_EQ(job.maxPDFPrintWidth, 13u);
    EXPECT_EQ(job.maxPDFPrintLength, 14u);
    EXPECT_EQ(job.unsharpLevel, 3);
    for (const orbtest::FakeSaveRelease& page : Save().Releases()) {
        EXPECT_EQ(page.exifMake, "Vessa");
        EXPECT_EQ(page.exifModel, "Fake Scanner");
        EXPECT_EQ(page.exifSoftware, "Orbellina");
        EXPECT_EQ(page.property.width, 2480u);
    }
}

TEST_F(ExchangeTest, AutomaticProcessingFollowsEachPage) {
    FakeDeviceScript script;
    script.pages = Pages(2);
    script.pages[1].isAlreadyAutoImageProcess = true;
    UseDevice(script);
    settings_->SetOutFormat(4322);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    const std::vector<orbtest::FakeSaveRelease> pages = Save().Releases();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].autoImageProcess, 4081);
    EXPECT_EQ(pages[1].autoImageProcess, 4080);
    EXPECT_EQ(pages[0].exifMake, "") << "only JPEG with Exif carries the Exif fields";
}

// The document kind SCM_EndScan reports, by scan type and the first page.
struct Kind {
    std::uint32_t scanType;
    std::uint64_t imageType, autoDetect, docAutoDetect;
    unsigned int kind;
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.scanType << " type " << k.imageType << " auto " << k.autoDetect << "/" << k.docAutoDetect;
}

class DocumentKindTest : public EngineTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(DocumentKindTest, EndScanReportsIt) {
    const Kind& k = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(2);
    script.pages[0].imageType = k.imageType;
    script.pages[0].autoDetect = k.autoDetect;
    script.pages[0].docAutoDetect = k.docAutoDetect;
    script.pages[1].autoDetect = 2;  // only the first page counts
    UseDevice(script);
    settings_->SetScanType(k.scanType);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().documentKind, k.kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DocumentKindTest,
                         ::testing::Values(Kind{4167, 0, 0, 0, 3}, Kind{4168, 0, 0, 0, 3}, Kind{4169, 0, 0, 0, 3},
                                           Kind{4171, 0, 0, 0, 3}, Kind{4173, 0, 0, 0, 3}, Kind{4162, 0, 2, 0, 3},
                                           Kind{4162, 0, 0, 2, 3}, Kind{4162, 0, 1, 1, 1}, Kind{4170, 1, 0, 0, 0},
                                           Kind{4170, 0, 0, 0, 1}, Kind{4160, 0, 0, 0, 0}, Kind{4164, 0, 0, 0, 0},
                                           Kind{4165, 0, 0, 0, 0}, Kind{4166, 0, 0, 0, 0}));

// Each page's rotation: feeder pages by orientation, sides and rear rotation.
struct Rotation {
    const char* name;
    std::uint32_t scanType;
    std::uint16_t orientation, rearRotation, duplexForAuto;
    std::uint64_t autoDetect;
    std::vector<std::int16_t> codes;  // of pages 1, 2, ...
};

void PrintTo(const Rotation& r, std::ostream* os) { *os << r.name; }

class RotationTest : public EngineTest, public ::testing::WithParamInterface<Rotation> {};

TEST_P(RotationTest, EachPageGetsItsCode) {
    const Rotation& r = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(static_cast<int>(r.codes.size()));
    for (orbtest::FakePage& p : script.pages) p.autoDetect = r.autoDetect;
    UseDevice(script);
    settings_->SetScanType(r.scanType);
    settings_->SetADFOrientation(r.orientation);
    settings_->SetADFRotateRearImage(r.rearRotation);
    settings_->SetADFDuplexForAutoScan(r.duplexForAuto);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    std::vector<std::int16_t> codes;
    for (const orbtest::FakeSaveRelease& page : Save().Releases()) codes.push_back(page.rotation);
    EXPECT_EQ(codes, r.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, RotationTest,
    ::testing::Values(Rotation{"duplex_3614_rear_rotated", 4169, 3614, 3616, 4081, 0, {4753, 4751, 4753, 4751}},
                      Rotation{"duplex_3614", 4169, 3614, 3615, 4081, 0, {4753, 4753, 4753, 4753}},
                      Rotation{"duplex_rear_rotated", 4169, 3613, 3616, 4081, 0, {4750, 4752, 4750, 4752}},
                      Rotation{"duplex_plain", 4169, 3613, 3615, 4081, 0, {4750, 4750}},
                      Rotation{"automatic_duplex_3614", 4167, 3614, 3616, 4080, 0, {4753, 4751}},
                      Rotation{"simplex_feeder_3614", 4167, 3614, 3616, 4081, 0, {4753, 4753}},
                      Rotation{"simplex_4171_3614_rear_rotated", 4171, 3614, 3616, 4081, 0, {4753, 4751}},
                      Rotation{"flatbed_detected", 4162, 3613, 3616, 4081, 2, {4750}},
                      Rotation{"flatbed_detected_3614", 4162, 3614, 3616, 4081, 2, {4753}},
                      Rotation{"flatbed_3614", 4162, 3614, 3616, 4081, 0, {4750}}),
    [](const ::testing::TestParamInfo<Rotation>& i) { return std::string(i.param.name); });

// An output path of 1,024 UTF-16 units or more never reaches the save module;
// a stale file at that path still goes.
class OutputPathTest : public EngineTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(OutputPathTest, TheLimitIs1023Units) {
    const std::size_t length = GetParam();
    // Folders of 100-unit names ("é" is one unit, two bytes) below the parent,
    // then a name that makes "<name>_0001.jpg" exactly `length` units long.
    fs::path folder = Parent();
    std::size_t units = folder.string().size();
    const std::string tail = "_0001.jpg";
    while (length - units - 1 - tail.size() > 120) {
        std::string part;
        for (int i = 0; i < 50; ++i) part += "\xC3\xA9";
        folder /= part;
        units += 1 + 50;
    }
    fs::create_directories(folder);
    const std::size_t rest = length - units - 1 - tail.size();
    const fs::path name = folder / std::string(rest, 'n');
    const fs::path output = name.string() + tail;
    std::ofstream(output) << "stale";
    const foundation::WString wide = foundation::WString::fromUtf8Lossless(name.string());
    ASSERT_EQ(foundation::WString::fromUtf8Lossless(output.string()).length(), length);
    settings_->SetOutFileName(&wide);
    FakeDeviceScript script;
    script.pages = Pages(1);
    script.pageFolder = Parent().string();  // short input paths
    UseDevice(script);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    const EndResult end = End();
    if (length < 1024) {
        EXPECT_EQ(end.ok, 1);
        EXPECT_EQ(Save().Releases().size(), 1u);
    } else {
        EXPECT_EQ(end.ok, 0);
        EXPECT_EQ(Slot(), 0xB7900u);
        EXPECT_TRUE(Save().Releases().empty());
        EXPECT_FALSE(fs::exists(output)) << "the stale output was left";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, OutputPathTest, ::testing::Values(1023u, 1024u));

// How the wait for a page's output ends when the output does not come.
struct MissingOutput {
    const char* name;
    FakeSavePage page2;
    int deviceErrorAtPage;
    std::uint32_t code;
    dispatch::Duration atLeast, atMost;  // clock time from the start to done
};

void PrintTo(const MissingOutput& m, std::ostream* os) { *os << m.name; }

class MissingOutputTest : public EngineTest, public ::testing::WithParamInterface<MissingOutput> {};

TEST_P(MissingOutputTest, TheWaitEndsWithinItsBound) {
    const MissingOutput& m = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(4);
    script.pages[2].delay = 1s;  // the second page's output is awaited by then
    script.errorAtPage = m.deviceErrorAtPage;
    script.pageError = orbtest::DeviceLayerError(0xF9200);
    UseDevice(script);
    Save().SetPage(2, m.page2);
    ASSERT_EQ(Start(), 1);
    const dispatch::Duration start = Clock().elapsed();
    EXPECT_EQ(PollUntilDone().done, 1);
    const EndResult end = End();
    const dispatch::Duration took = Clock().elapsed() - start;
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), m.code);
    EXPECT_EQ(end.nextIndex, 2u) << "only the first page is complete";
    EXPECT_GE(took, m.atLeast);
    EXPECT_LE(took, m.atMost);
    EXPECT_FALSE(fs::exists(Output(2, "jpg")));
}

INSTANTIATE_TEST_SUITE_P(Waits, MissingOutputTest,
                         ::testing::Values(
                             // Nothing else fails: the bound of 120 s without the file.
                             MissingOutput{"never_written", {OutputWrite::Never, {}, 0}, 0, 0xBCA01, 120s, 122s},
                             // The device fails meanwhile: its code. The pages it delivered are
                             // still awaited, so the run ends at the file's bound.
                             MissingOutput{
                                 "device_fails_on_page_3", {OutputWrite::Never, {}, 0}, 3, 0xF9200, 120s, 122s},
                             // The save module keeps a code: the wait ends at once.
                             MissingOutput{"save_module_fails", {OutputWrite::Never, {}, 0xAF200}, 0, 0xAF200, 0s, 2s}),
                         [](const ::testing::TestParamInfo<MissingOutput>& i) { return std::string(i.param.name); });

// The scanner is busy with page 3 and page 2's output never comes when the
// session keeps an error of its own (an event finds the scanner gone): no
// cancel, no code of the save module, yet the wait for page 2 ends at once
// rather than at its 120 s bound.
TEST_F(ExchangeTest, ASessionErrorAloneEndsTheOutputWait) {
    Save().SetPage(2, {OutputWrite::Never, {}, 0});
    ASSERT_TRUE(
        StartWaitingAt(4, 3, false, [](FakeDeviceScript& s) { s.setEventError = orbtest::DeviceLayerError(0xF9200); }));
    Idle(1s);
    ASSERT_EQ(Save().Releases().size(), 2u) << "page 2 is not awaited yet";
    ASSERT_EQ(pardew::RunningWorkerThreads(), 2);
    const dispatch::Duration start = Clock().elapsed();
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_NEXT), 0);
    Idle(1s);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 1) << "the exchange still waits for page 2's output";
    Device().Release();  // the scanner's cancel fails too: page 3 comes, then the scan ends
    EXPECT_EQ(PollUntilDone().done, 1);
    const EndResult end = End();
    EXPECT_LE(Clock().elapsed() - start, 3s);
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), 0xF9200u);
    EXPECT_EQ(end.nextIndex, 2u);
    EXPECT_TRUE(fs::exists(Output(1, "jpg")));
    EXPECT_FALSE(fs::exists(Output(2, "jpg")));
}

// The scanner delivers its five pages at once and the save module takes 100 s
// of clock for each: the scan thread waits 500 s for the exchange in all. The
// join's bound of 300 s counts from the last converted page, so a conversion
// that keeps moving is never abandoned: a fixed bound would fail this scan
// with 0xBCA01 and leave the exchange writing outputs after SCM_EndScan.
TEST_F(ExchangeTest, AJoinWaitsForAConversionThatKeepsMoving) {
    FakeDeviceScript script;
    script.pages = Pages(5);
    UseDevice(script);
    Save().SetEveryPage({OutputWrite::Late, 100s, 0});
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone(true).done, 1);
    const EndResult end = End();
    EXPECT_GE(Clock().elapsed(), 500s);
    EXPECT_EQ(end.ok, 1);
    EXPECT_EQ(Slot(), 0u);
    EXPECT_EQ(end.nextIndex, 6u);
    for (unsigned int i = 1; i <= 5; ++i) EXPECT_TRUE(fs::exists(Output(i, "jpg"))) << i;
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
}

TEST_F(ExchangeTest, ALateOutputWithinTheBoundIsWaitedFor) {
    Save().SetPage(2, {OutputWrite::Late, 100s, 0});
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    EXPECT_GE(Clock().elapsed(), 100s);
    for (unsigned int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(Output(i, "jpg"))) << i;
}

// A cancel while a page is half written: the save module is given up to 60 s,
// then the cut output is removed and not counted. A single-page PDF job is
// stopped through the save module's cancel flag at once.
struct CancelCase {
    const char* name;
    std::uint32_t format;
    const char* extension;
    bool cancelFlag;
    dispatch::Duration atLeast, atMost;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public EngineTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, TheCutOutputIsRemovedAndNotCounted) {
    const CancelCase& c = GetParam();
    settings_->SetOutFormat(c.format);
    Save().SetPage(2, {OutputWrite::Partial, {}, 0});
    ASSERT_TRUE(StartWaitingAt(3, 3));
    Idle(1s);
    ASSERT_TRUE(fs::exists(Output(2, c.extension)));
    const dispatch::Duration start = Clock().elapsed();
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_CANCEL), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    const EndResult end = End();
    const dispatch::Duration took = Clock().elapsed() - start;
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), 0xB0D00u);
    EXPECT_EQ(end.nextIndex, 2u) << "only the complete page counts";
    EXPECT_TRUE(fs::exists(Output(1, c.extension)));
    EXPECT_FALSE(fs::exists(Output(2, c.extension))) << "the cut output was left";
    const std::vector<std::string> calls = Save().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetCancelFlag"), c.cancelFlag ? 1 : 0);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
}

INSTANTIATE_TEST_SUITE_P(Cancels, CancelTest,
                         // "At once" is counted in the engine's 50 ms polls of the
                         // clock, of which a slow (sanitised) run takes more.
                         ::testing::Values(CancelCase{"jpeg", 4321, "jpg", false, 60s, 61s},
                                           CancelCase{"single_page_pdf", 4325, "pdf", true, 0s, 5s}),
                         [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

// The user's cancel of a single-page PDF job reaches the save module as its
// cancel flag, which the exchange sets once the scan has kept the driver's
// cancel. A progress poll that checked the scan's code before the cancel and
// asks the module after the flag must still report the cancel (0xB0D00, the
// user's own, shown as nothing), not the module's stop on it (0xA0B0D, shown
// as a failure).
TEST_F(ExchangeTest, APollBetweenTheCancelAndTheSaveModulesStopReportsTheCancel) {
    settings_->SetOutFormat(4325);
    Save().SetPage(2, {OutputWrite::Partial, {}, 0});
    ASSERT_TRUE(StartWaitingAt(3, 3));
    Idle(1s);
    bool flagged = false;
    Save().BeforeNextProgress([&] {
        EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_CANCEL), 1);
        flagged = Save().WaitForCall("SetCancelFlag", 20s);
    });
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(SCM_GetProgressInfo(&info, true), 0);
    ASSERT_TRUE(flagged) << "the cancel flag never reached the save module";
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(Slot(), 0xB0D00u);
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), 0xB0D00u);
    EXPECT_EQ(end.nextIndex, 2u) << "only the complete page counts";
    EXPECT_FALSE(fs::exists(Output(2, "pdf"))) << "the cut output was left";
}

// A failure of the save module's worker on a page that is not waited for (a
// page of a multi-page PDF after the first) is reported by the progress poll
// once the worker has stopped: until then the scan is not done and the slot
// stays clear. The device is still scanning meanwhile.
TEST_F(ExchangeTest, AFailedWorkerIsReportedWhenItHasStopped) {
    FakeDeviceScript script;
    script.pages = Pages(3);
    script.pages[2].delay = 60s;
    UseDevice(script);
    settings_->SetOutFormat(4326);
    Save().SetPage(2, {OutputWrite::OnRelease, {}, 0xAF207});
    Save().SetFailedWorkerStop(30s);
    ASSERT_EQ(Start(), 1);
    Idle(20s);
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(SCM_GetProgressInfo(&info, true), 1);
    EXPECT_EQ(info.done, 0);
    EXPECT_EQ(Slot(), 0u);
    info = PollUntilDone(true);
    EXPECT_GE(Clock().elapsed(), 30s);
    EXPECT_LT(Clock().elapsed(), 60s) << "reported only when the device ended";
    EXPECT_EQ(Slot(), 0xAF207u);
    EXPECT_EQ(End().ok, 0);
}

// A multi-page document that the save module could not write (a full
// volume at its end) holds no page: none counts in the next index, so the
// number is free for the next scan.
TEST_F(ExchangeTest, ALostDocumentCountsNoPage) {
    settings_->SetOutFormat(4326);
    orbtest::FakeSavePage lost;
    lost.workerFailure = 0xAF200;
    lost.documentLost = true;
    Save().SetPage(3, lost);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), 0xAF200u);
    EXPECT_EQ(end.nextIndex, 1u);
    EXPECT_FALSE(fs::exists(Output(1, "pdf")));
}

}  // namespace
}  // namespace pardewtest
