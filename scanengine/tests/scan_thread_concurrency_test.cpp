// The scan thread on the fake device: pages queued one by one, the end of the
// scan, device errors, the page limit and the names of the converted pages.
#include <algorithm>
#include <atomic>

#include "scan_job.h"
#include "support/engine_fixture.h"

namespace pardewtest {
namespace {

using namespace std::chrono_literals;
using orbtest::DeviceLayerError;
using orbtest::DriverError;
using orbtest::FakeDeviceScript;

class ScanThreadTest : public EngineTest {};

int CountOf(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

TEST_F(ScanThreadTest, ThreePagesGoThroughTheSaveModuleInOrder) {
    ASSERT_EQ(Start(), 1);
    const SM_ProgressInfo_struct info = PollUntilDone();
    EXPECT_EQ(info.totalImgCount, 3u);
    EXPECT_EQ(info.finishedImgCount, 3u);
    EXPECT_EQ(info.scanStatusMsg, 8u) << "the device's status reaches the caller";

    EXPECT_EQ(Device().RequestedSize().width, 2480);
    EXPECT_EQ(Device().RequestedSize().height, 3507);
    // The device gets a stem in the work folder's parent, ending in "__" after the first index, so
    // scanned pages cannot take the name of an output such as IMG_20240101_0001.jpg.
    EXPECT_EQ(Device().SavePath(), (Parent() / "IMG_20240101_0001__").string());
    const std::vector<std::string> pageFiles = Device().PageFiles();
    const std::vector<orbtest::FakeSaveRelease> released = Save().Releases();
    ASSERT_EQ(released.size(), 3u);
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(released[i].inPath, pageFiles[i]);
        // Page positions count from 0 and output indices from 1, so the page at position 0 must
        // become output 0001.
        EXPECT_EQ(released[i].outPath, Output(i + 1, "jpg").string());
    }

    const EndResult end = End();
    EXPECT_EQ(end.ok, 1);
    // The next free index: the run began at 1 and converted three pages.
    EXPECT_EQ(end.nextIndex, 4u);
    EXPECT_EQ(end.outFormat, 4321u);
    EXPECT_EQ(end.documentKind, 3u);
    EXPECT_EQ(end.reserved, 0u);
    EXPECT_EQ(Slot(), 0u);
    // The list was taken before the end, so it still names the files that SCM_EndScan must have
    // removed.
    for (const std::string& f : pageFiles) EXPECT_FALSE(fs::exists(f)) << "scanned page left: " << f;
    for (unsigned int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(Output(i, "jpg"))) << i;
}

// The scanned pages stay until the scan ends, whatever the output: what a
// kill leaves of a run is read by the position of each page among its pass's
// pages, so a page removed early would shift the pages after it onto outputs
// that exist, and they would be dropped. Nothing is left after the end.
class ScannedPagesTest : public EngineTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ScannedPagesTest, StayUntilTheScanEndsAndGoWithIt) {
    settings_->SetOutFormat(GetParam());
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    const std::vector<std::string> pageFiles = Device().PageFiles();
    // Without this check an empty list would let both loops below pass without testing anything.
    ASSERT_EQ(pageFiles.size(), 3u);
    for (const std::string& f : pageFiles) EXPECT_TRUE(fs::exists(f)) << "removed before the end: " << f;
    EXPECT_EQ(End().ok, 1);
    for (const std::string& f : pageFiles) EXPECT_FALSE(fs::exists(f)) << "scanned page left: " << f;
}

// One JPEG per page, one PDF per page, and a single PDF for the whole run, where the pages are
// gathered into one file.
INSTANTIATE_TEST_SUITE_P(Formats, ScannedPagesTest, ::testing::Values(4321u, 4325u, 4326u));

// Done needs both ends: the device's last page and the save module's last
// output. Each case holds one of them back.
struct HeldBack {
    const char* name;
    // True holds back the device's end while the outputs are complete; false holds back the
    // outputs while the device has finished.
    bool deviceScanning;
};

void PrintTo(const HeldBack& h, std::ostream* os) { *os << h.name; }

class DoneTest : public EngineTest, public ::testing::WithParamInterface<HeldBack> {};

TEST_P(DoneTest, DoneWaitsForTheOtherEnd) {
    if (GetParam().deviceScanning) {
        // Three pages with the wait set at page 4: all of them are delivered and converted, and
        // only the device's word that the scan is over is missing.
        ASSERT_TRUE(StartWaitingAt(3, 4));
    } else {
        // The order counts: the rule for every page is set first, then page 1 is exempted. After
        // the 10 s of idling, page 1 can be finished while the outputs delayed by 30 s cannot.
        Save().SetEveryPage({orbtest::OutputWrite::Late, 30s, 0});
        Save().SetPage(1, {});  // the first output comes at once
        ASSERT_EQ(Start(), 1);
    }
    Idle(10s);
    SM_ProgressInfo_struct info{};
    ASSERT_EQ(SCM_GetProgressInfo(&info, true), 1);
    EXPECT_EQ(info.done, 0);
    if (GetParam().deviceScanning) {
        EXPECT_EQ(info.finishedImgCount, 3u) << "the save module is done already";
        Device().Release();
    } else {
        EXPECT_LT(info.finishedImgCount, info.totalImgCount);
    }
    info = PollUntilDone(true);
    EXPECT_EQ(info.finishedImgCount, 3u);
    EXPECT_EQ(End().ok, 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, DoneTest,
                         ::testing::Values(HeldBack{"device_still_scanning", true},
                                           HeldBack{"save_module_still_writing", false}),
                         [](const ::testing::TestParamInfo<HeldBack>& i) { return std::string(i.param.name); });

// Where a device-layer error comes from, and what the caller sees.
enum class Where { Device, Request, Page2 };

// `error` is what the fake device reports at the point `where`, and `code` is what the error slot
// must then hold. The last flag says whether SCM_GetICAError must also hand out the driver's own
// error.
struct DeviceFailure {
    const char* name;
    Where where;
    foundation::Error error;
    std::uint32_t code;
    bool keptForGetICAError;
};

void PrintTo(const DeviceFailure& f, std::ostream* os) { *os << f.name; }

class DeviceFailureTest : public EngineTest, public ::testing::WithParamInterface<DeviceFailure> {};

TEST_P(DeviceFailureTest, TheCodeIsKeptAndTheDriverErrorToo) {
    const DeviceFailure& f = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(3);
    switch (f.where) {
        case Where::Device:
            script.deviceError = f.error;
            break;
        case Where::Request:
            script.requestFails = true;
            script.requestError = f.error;
            break;
        case Where::Page2:
            script.errorAtPage = 2;
            script.pageError = f.error;
            break;
    }
    UseDevice(script);
    const unsigned char started = Start();
    // Only a failure to get the device stops the start itself. A refused request or a bad page is
    // met later on the scan thread, so the start has already returned 1 and the failure shows
    // through polling.
    EXPECT_EQ(started, f.where == Where::Device ? 0 : 1);
    if (started != 0) {
        const SM_ProgressInfo_struct info = PollUntilDone(true);
        EXPECT_EQ(info.done, 1);
    }
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), f.code);
    // Filled with stale values on purpose: if the call left the record untouched when there is no
    // driver error, isSet would stay true and the check below would fail.
    foundation::Error driver{"stale", 1, "stale"};
    EXPECT_EQ(SCM_GetICAError(&driver), 1);
    if (f.keptForGetICAError) {
        EXPECT_EQ(driver.domain, pardew::kICADriverErrorDomain);
        EXPECT_EQ(driver.code, f.error.code);
    } else {
        EXPECT_FALSE(driver.isSet()) << driver.domain << " " << driver.code;
    }
}

// The driver's -9924 counts as a cancel and gives 0xB0D00, while -50 and -4 give the general
// 0xB0C00. Device-layer codes keep their value, as 0xF9200 does, but one without a module part
// gets the engine's: 0x1B00 becomes 0xB1B00. A refusal that brings no error still needs a code and
// gets 0xBCA00.
INSTANTIATE_TEST_SUITE_P(
    Errors, DeviceFailureTest,
    ::testing::Values(DeviceFailure{"page_cancelled_by_driver", Where::Page2, DriverError(-9924), 0xB0D00, true},
                      DeviceFailure{"page_driver_error", Where::Page2, DriverError(-50), 0xB0C00, true},
                      DeviceFailure{"page_device_removed", Where::Page2, DeviceLayerError(0xF9200), 0xF9200, false},
                      DeviceFailure{"page_code_without_module", Where::Page2, DeviceLayerError(0x1B00), 0xB1B00, false},
                      DeviceFailure{"request_driver_error", Where::Request, DriverError(-4), 0xB0C00, true},
                      DeviceFailure{"request_refused_silently", Where::Request, {}, 0xBCA00, false},
                      DeviceFailure{"device_not_found", Where::Device, DeviceLayerError(0xF9200), 0xF9200, false}),
    [](const ::testing::TestParamInfo<DeviceFailure>& i) { return std::string(i.param.name); });

// The scanner fails at page 3 while page 2 is still being converted: a failure
// keeps the pages it delivered; a cancel stops at once and keeps none unfinished.
struct DeliveredCase {
    const char* name;
    foundation::Error error;
    std::uint32_t code;
    // One more than the number of pages kept, as the run starts at index 1.
    unsigned int nextIndex;
};

void PrintTo(const DeliveredCase& c, std::ostream* os) { *os << c.name; }

class DeliveredPagesTest : public EngineTest, public ::testing::WithParamInterface<DeliveredCase> {};

TEST_P(DeliveredPagesTest, PagesBeforeTheFailureAreConvertedUnlessCancelled) {
    const DeliveredCase& c = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(4);
    // Position 2 is the third page, while errorAtPage counts from 1. The failure therefore comes
    // about 2 s into the scan, when the output of page 2, which takes 5 s, is still being written.
    script.pages[2].delay = 2s;  // page 1 is converted by then, page 2 is not
    script.errorAtPage = 3;
    script.pageError = c.error;
    UseDevice(script);
    Save().SetPage(2, {orbtest::OutputWrite::Late, 5s, 0});
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), c.code);
    EXPECT_EQ(end.nextIndex, c.nextIndex);
    std::vector<std::string> expected;
    // With nextIndex 3 the files 0001 and 0002 are expected; with nextIndex 2, only 0001.
    for (unsigned int i = 1; i < c.nextIndex; ++i) expected.push_back(Output(i, "jpg").filename().string());
    std::vector<std::string> outputs = Names(Parent());
    // The run's work folder lies in the same parent as the outputs and is no output, so it is
    // taken out before the comparison.
    outputs.erase(std::remove(outputs.begin(), outputs.end(), WorkFolder().filename().string()), outputs.end());
    EXPECT_EQ(outputs, expected) << "only complete pages are left";
}

// A jam and a removed device let page 2 finish, so the next index is 3. After a cancel the
// unfinished page 2 is given up, and the index stays at 2.
INSTANTIATE_TEST_SUITE_P(Failures, DeliveredPagesTest,
                         ::testing::Values(DeliveredCase{"jam", DriverError(-9956), 0xB0C00, 3},
                                           DeliveredCase{"device_removed", DeviceLayerError(0xF9200), 0xF9200, 3},
                                           DeliveredCase{"cancelled", DriverError(-9924), 0xB0D00, 2}),
                         [](const ::testing::TestParamInfo<DeliveredCase>& i) { return std::string(i.param.name); });

// A worker that cannot be started: the run ends with the start's code, and
// neither the failure path nor SCM_EndScan waits for the thread that does not
// exist (such a join would only end at its bound, with 0xBCA01).
struct FailedStart {
    const char* name;
    int failingStart;  // 1: the scan thread; 2: the exchange thread the scan thread starts
    // What the start returns: 0 when the scan thread itself is missing, 1 when the failure comes
    // later, inside the running scan thread.
    unsigned char started;
};

void PrintTo(const FailedStart& f, std::ostream* os) { *os << f.name; }

// Atomic because the starts are counted on different threads: the scan thread is started by the
// caller, the exchange thread by the scan thread.
std::atomic<int> g_starts{0};
std::atomic<int> g_failingStart{0};

// Stands in for the engine's thread starter. It counts each call and refuses the chosen one
// without making a thread; the others are passed on. With g_failingStart at 2, the scan thread
// starts normally and the exchange thread is refused.
unsigned int StartOrFail(COM_THREAD_RECORD** record, void* (*routine)(void*), void* argument) {
    if (++g_starts == g_failingStart) return CMERR_PLATFORM_CALL;
    return ComPthreadCreate(record, routine, argument);
}

class WorkerStartTest : public EngineTest, public ::testing::WithParamInterface<FailedStart> {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The counters are globals that outlive a case, so they are set anew before the starter is
        // bound; a count left from the case before would make the wrong start fail, or none.
        g_starts = 0;
        g_failingStart = GetParam().failingStart;
        // Binding hands back the starter used until now, which TearDown needs to restore.
        before_ = pardew::BindWorkerStarter(&StartOrFail);
    }
    void TearDown() override {
        // Without this the refusing starter would stay bound for the tests that follow in the same
        // process.
        pardew::BindWorkerStarter(before_);
        EngineTest::TearDown();
    }

  private:
    pardew::WorkerStarter before_ = nullptr;
};

TEST_P(WorkerStartTest, TheRunEndsWithTheStartsCodeAndNoMissingThreadIsJoined) {
    const FailedStart& f = GetParam();
    const dispatch::Duration start = Clock().elapsed();
    const unsigned char started = Start();
    EXPECT_EQ(started, f.started);
    if (started != 0) {
        EXPECT_EQ(PollUntilDone().done, 1);
    }
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), static_cast<std::uint32_t>(CMERR_PLATFORM_CALL));
    // No page was converted, so the next index is still the first one.
    EXPECT_EQ(end.nextIndex, 1u);
    EXPECT_LT(Clock().elapsed() - start, 1s) << "a join waited for a thread that was never started";
    // The scan thread's case must stop after one start and the exchange thread's after two, so the
    // count equals the number of the failing start.
    EXPECT_EQ(g_starts, f.failingStart) << "a worker was started after the failed one";
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
    EXPECT_EQ(CountOf(Device().Calls(), "RequestScan"), 0) << "the scanner was started without its exchange";
    EXPECT_TRUE(Save().Releases().empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, WorkerStartTest,
                         ::testing::Values(FailedStart{"scan_thread", 1, 0}, FailedStart{"exchange_thread", 2, 1}),
                         [](const ::testing::TestParamInfo<FailedStart>& i) { return std::string(i.param.name); });

TEST_F(ScanThreadTest, AnUnsupportedResolutionFailsBeforeAnyPageIsRequested) {
    settings_->SetResolution(4296);
    // The resolution is checked on the scan thread, so the start succeeds and the error appears
    // only once the run is polled and ended.
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xBCA0Fu);
    const std::vector<std::string> calls = Device().Calls();
    // Counts cannot be negative, so a sum of 0 shows that neither call was made.
    EXPECT_EQ(CountOf(calls, "RequestScan") + CountOf(calls, "GetImageProperty"), 0);
}

TEST_F(ScanThreadTest, NoDeviceAndNoErrorFailsTheStart) {
    FakeDeviceScript script;
    script.noDevice = true;
    UseDevice(script);
    EXPECT_EQ(Start(), 0);
    // With no device and no error to pass on, the engine supplies the same code as for a request
    // refused without a word.
    EXPECT_EQ(Slot(), 0xBCA00u);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
}

TEST_F(ScanThreadTest, AFailedFirstPageStillWaitsForEndScan) {
    FakeDeviceScript script;
    script.pages = Pages(3);
    // The first page arrives without its file, so the scan fails before anything reaches the save
    // module.
    script.pages[0].withoutURL = true;
    UseDevice(script);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    // Long enough for a thread that gives up waiting after a while to show itself; the scan thread
    // must still be there afterwards.
    Idle(2min);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 1) << "the scan thread waits for SCM_EndScan";
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xB0C00u);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
    EXPECT_TRUE(Save().Releases().empty());
}

// A page without its file, its property or (for automatic output) its image
// type fails the scan; the device is cancelled so the feeder stops.
struct BadPage {
    const char* name;
    bool withoutURL, withoutProperty, withoutImageType;
};

void PrintTo(const BadPage& b, std::ostream* os) { *os << b.name; }

class BadPageTest : public EngineTest, public ::testing::WithParamInterface<BadPage> {};

TEST_P(BadPageTest, FailsTheScanAndCancelsTheDevice) {
    const BadPage& b = GetParam();
    FakeDeviceScript script;
    script.pages = Pages(10);
    // Every page gets a type first, so that in the automatic case the second page is the only one
    // at fault.
    for (orbtest::FakePage& p : script.pages) p.imageType = 2;
    script.pages[1].withoutURL = b.withoutURL;
    script.pages[1].withoutProperty = b.withoutProperty;
    // A type of 0 stands for a page whose image type the device did not tell.
    if (b.withoutImageType) script.pages[1].imageType = 0;
    // The image type matters only for automatic output (4331). Type 2 is a document, and the next
    // line sets documents to 4321, so the good pages are JPEG in all three cases.
    settings_->SetOutFormat(b.withoutImageType ? 4331 : 4321);
    settings_->SetOutFormatAutoDoc(4321);
    UseDevice(script);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xB0C00u);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    // The two pages, then only the answer to the cancel.
    EXPECT_EQ(CountOf(Device().Calls(), "GetImageProperty"), 3);
}

INSTANTIATE_TEST_SUITE_P(Pages, BadPageTest,
                         ::testing::Values(BadPage{"without_file", true, false, false},
                                           BadPage{"without_property", false, true, false},
                                           BadPage{"automatic_without_image_type", false, false, true}),
                         [](const ::testing::TestParamInfo<BadPage>& i) { return std::string(i.param.name); });

TEST_F(ScanThreadTest, ASaveFailureStopsTheFeeder) {
    FakeDeviceScript script;
    script.pages = Pages(10);
    // Spreads the ten pages over time. Without the delay the device could hand out all of them
    // before the failed conversion of the first had cancelled it, and the test could not tell
    // whether the feeder was stopped.
    for (orbtest::FakePage& p : script.pages) p.delay = 2s;
    UseDevice(script);
    Save().FailCall("CreateImageInstance", 0xA9821);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xA9821u);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    // An upper bound and not an exact number, since the timing of the threads decides how far the
    // device has got when the cancel reaches it. The answer to the cancel is counted too.
    EXPECT_LE(CountOf(Device().Calls(), "GetImageProperty"), 3) << "the feeder went on scanning";
    foundation::Error driver;
    SCM_GetICAError(&driver);
    EXPECT_FALSE(driver.isSet()) << "the answer to the engine's own cancel is kept as a driver error";
}

// The device was taking in a page when the engine cancelled it: that page
// lands beside the scan's other page files before the device's answer. The
// scan ends only after the answer, so the page is deleted with the rest and
// not left in the user's folder; it is never converted.
TEST_F(ScanThreadTest, APageTakenInWhenTheEngineCancelledIsDeletedBeforeTheScanEnds) {
    FakeDeviceScript script;
    script.pages = Pages(10);
    // The delay keeps pages outstanding when the save module fails, so the cancel meets a device
    // that is still scanning.
    for (orbtest::FakePage& p : script.pages) p.delay = 2s;
    // After the cancel the device still writes one more page file before it answers.
    script.pagesAfterCancel = 1;
    UseDevice(script);
    Save().FailCall("CreateImageInstance", 0xA9821);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xA9821u);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    EXPECT_TRUE(Device().CancelAnswered()) << "the scan ended before the device's answer to its cancel";
    const std::vector<std::string> pageFiles = Device().PageFiles();
    // Guards the checks below: an empty list would make the loop pass untested, and back() must
    // not be called on it.
    ASSERT_FALSE(pageFiles.empty());
    for (const std::string& f : pageFiles) EXPECT_FALSE(fs::exists(f)) << "scanned page left: " << f;
    // The last page file is the one written after the cancel, so it must not appear among the
    // pages given to the save module.
    for (const orbtest::FakeSaveRelease& r : Save().Releases()) EXPECT_NE(r.inPath, pageFiles.back());
    foundation::Error driver;
    SCM_GetICAError(&driver);
    EXPECT_FALSE(driver.isSet()) << "the answer to the engine's own cancel is kept as a driver error";
}

TEST_F(ScanThreadTest, AnEarlyEndScanCancelsTheDevice) {
    // Five pages with the wait set at page 2: one page is delivered, and the device still has work
    // when the scan is ended without polling for done.
    ASSERT_TRUE(StartWaitingAt(5, 2));
    Idle(1s);  // the first page is converted meanwhile
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0) << "a scan cut short is no success";
    EXPECT_EQ(Slot(), 0xB0D00u);
    // Page 1 was converted before the end and keeps its index, so the next one is 1 + 1.
    EXPECT_EQ(end.nextIndex, 2u);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
    foundation::Error driver;
    SCM_GetICAError(&driver);
    EXPECT_FALSE(driver.isSet()) << "the answer to the engine's own cancel is kept as a driver error";
}

// The device may answer the engine's cancel by ending the pages without an
// error (it had scanned its last sheet and drops what it had not handed out):
// the scan was still cut short.
TEST_F(ScanThreadTest, AnEarlyEndScanIsNoSuccessWhenTheDeviceEndsQuietly) {
    ASSERT_TRUE(StartWaitingAt(5, 2, false, [](FakeDeviceScript& s) { s.cancelEndsWithDriverError = false; }));
    Idle(1s);  // the first page is converted meanwhile
    const EndResult end = End();
    EXPECT_EQ(end.ok, 0);
    // The device reports no error here, so the code for a cancelled scan has to come from the
    // engine, which knows that it ended the scan early.
    EXPECT_EQ(Slot(), 0xB0D00u);
    EXPECT_EQ(end.nextIndex, 2u);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
}

// With 998 pages counted before and the limit on, the run may add two pages.
struct LimitCase {
    const char* name;
    std::uint32_t format;
    // True lets the device answer the engine's cancel by simply ending the pages, false by a
    // driver error; the run's code must not depend on which it is.
    bool deviceEndsNormally;
    std::uint32_t code;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PageLimitTest : public EngineTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PageLimitTest, CancelsAfterTheSecondPageAndConvertsBoth) {
    const LimitCase& c = GetParam();
    FakeDeviceScript script;
    // More pages than the limit leaves room for, so that stopping at two can only come from the
    // limit: 998 + 2 = 1,000.
    script.pages = Pages(5);
    script.cancelEndsWithDriverError = !c.deviceEndsNormally;
    UseDevice(script);
    settings_->SetOutFormat(c.format);
    settings_->SetOriginalFormat(c.format);
    settings_->SetTotalScanNum(998);
    settings_->SetLimitedScanNum(1);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(PollUntilDone().done, 1);
    const EndResult end = End();
    // Reaching the limit is reported as a run that did not succeed, even though both pages are
    // converted and kept.
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), c.code);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    const std::vector<std::string> calls = Device().Calls();
    const auto cancel = std::find(calls.begin(), calls.end(), "SetEvent");
    // Only the calls before the cancel are counted, because the device's answer to it is fetched
    // with a further GetImageProperty.
    EXPECT_EQ(CountOf({calls.begin(), cancel}, "GetImageProperty"), 2) << "cancelled after the second page";
    EXPECT_EQ(Save().Releases().size(), 2u);
    // The index counts pages and not files: the multi-page PDF is one file, yet its two pages also
    // lead to index 3.
    EXPECT_EQ(end.nextIndex, 3u) << "both queued pages are converted";
    if (c.format == 4326) {
        EXPECT_TRUE(fs::exists(Output(1, "pdf")));
    } else {
        EXPECT_TRUE(fs::exists(Output(1, "jpg")));
        EXPECT_TRUE(fs::exists(Output(2, "jpg")));
    }
}

// The limit has a code of its own for the multi-page PDF, 0xB1C00, where the JPEG runs give
// 0xB1B00. Neither is replaced by 0xB0D00, the code of a cancel, although the engine did cancel
// the device.
INSTANTIATE_TEST_SUITE_P(Limit, PageLimitTest,
                         ::testing::Values(LimitCase{"jpeg_cancelled", 4321, false, 0xB1B00},
                                           LimitCase{"jpeg_device_ends_normally", 4321, true, 0xB1B00},
                                           LimitCase{"multi_page_pdf", 4326, false, 0xB1C00}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_F(ScanThreadTest, PushMultiPagePdfNamesTiffPages) {
    settings_->SetOutFormat(4326);
    // With this setting the multi-page PDF format does not give a PDF here: each page is saved as
    // a TIFF file under its own index.
    settings_->SetPullPushScan(4771);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    const EndResult end = End();
    EXPECT_EQ(end.ok, 1);
    for (unsigned int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(Output(i, "tif"))) << i;
    ASSERT_TRUE(Save().Job());
    // The low half holds the format written, which MixedRunTest reads as well; here both halves
    // are 4322, TIFF.
    EXPECT_EQ(Save().Job()->xformType, (4322u << 16) | 4322u);
}

// An automatic run is named, converted and reported by its first page.
struct MixedRun {
    const char* name;
    // The type the device gives each page, in order: 1 is a picture, 2 a document.
    std::vector<std::uint64_t> imageTypes;
    const char* extension;
    std::uint32_t format;
};

void PrintTo(const MixedRun& r, std::ostream* os) { *os << r.name; }

class MixedRunTest : public EngineTest, public ::testing::WithParamInterface<MixedRun> {};

TEST_P(MixedRunTest, EveryPageFollowsTheFirst) {
    const MixedRun& r = GetParam();
    FakeDeviceScript script;
    for (std::uint64_t type : r.imageTypes) {
        orbtest::FakePage page;
        page.imageType = type;
        script.pages.push_back(page);
    }
    UseDevice(script);
    settings_->SetOutFormat(4331);
    // Pictures and documents get different formats, so a page that followed its own type and not
    // the first page's would end up with the wrong extension.
    settings_->SetOutFormatAutoPic(4321);
    settings_->SetOutFormatAutoDoc(4325);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    const EndResult end = End();
    EXPECT_EQ(end.ok, 1);
    EXPECT_EQ(end.outFormat, r.format);
    // For {1, 2, 2} this looks for three "jpg" files, so the two documents after the photo must be
    // saved as pictures.
    for (unsigned int i = 1; i <= r.imageTypes.size(); ++i) EXPECT_TRUE(fs::exists(Output(i, r.extension))) << i;
    ASSERT_TRUE(Save().Job());
    // Masks out the high half, leaving the format the save module was told to write.
    EXPECT_EQ(Save().Job()->xformType & 0xFFFF, r.format);
}

// The two runs mirror each other, which shows that the first page decides and not the more
// frequent type: in both, the later pages outnumber it two to one.
INSTANTIATE_TEST_SUITE_P(Automatic, MixedRunTest,
                         ::testing::Values(MixedRun{"photo_first", {1, 2, 2}, "jpg", 4321},
                                           MixedRun{"document_first", {2, 1, 1}, "pdf", 4325}),
                         [](const ::testing::TestParamInfo<MixedRun>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pardewtest
