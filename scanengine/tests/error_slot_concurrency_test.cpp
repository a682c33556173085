// The error slot at the exported boundary: the first code wins, guarded calls
// refuse while it is set, and every failure reaches the caller.
#include <functional>

#include "support/engine_fixture.h"

namespace pardewtest {
namespace {

using namespace std::chrono_literals;
using orbtest::FakeDeviceScript;

class ErrorSlotTest : public EngineTest {};

// One export with its arguments bound, so that exports of different signatures can run from one
// loop. The result is the export's own answer, 0 for a refusal.
struct Call {
    const char* name;
    std::function<unsigned char()> run;
};

// Every guarded export, with arguments that would pass their own checks.
std::vector<Call> GuardedCalls(const ISM_SCAN_PARAM* settings, const fs::path& parent) {
    // The three objects are made on the first call and kept for the rest of the program. Being
    // static, they need no capture and outlive this function, as the lambdas that use them do.
    static ISM_IMAGE_INFO* image = [] {
        ISM_IMAGE_INFO* p = nullptr;
        NEW_SM_IMAGE_INFO(&p);
        return p;
    }();
    static ISM_OPTION_INFO* options = [] {
        ISM_OPTION_INFO* p = nullptr;
        NEW_SM_OPTION_INFO(&p);
        return p;
    }();
    static ISM_XFORM_INFO* xform = [] {
        ISM_XFORM_INFO* p = nullptr;
        NEW_SM_XFORM_INFO(&p);
        return p;
    }();
    // Captured by value, because the lambdas run after this function has returned. The settings
    // are captured as a bare pointer, so the caller must keep that object alive until the last
    // run.
    const std::string folder = parent.string();
    return {
        {"SetTempFolderPath", [folder] { return SCM_SetTempFolderPath(Text(folder).get()); }},
        {"SetHessomDictionaryFolderPath", [folder] { return SCM_SetHessomDictionaryFolderPath(Text(folder).get()); }},
        {"GetDeviceList",
         [] {
             char** list = nullptr;
             unsigned int count = 0;
             return SCM_GetDeviceList(&list, &count);
         }},
        {"StartScan", [settings] { return SCM_StartScan(settings); }},
        {"SetXformInfo", [] { return SCM_SetXformInfo(xform); }},
        {"StartXform", [] { return SCM_StartXform(); }},
        {"CreateImageInstance", [] { return SCM_CreateImageInstance(image); }},
        {"ReleaseImageInstance", [] { return SCM_ReleaseImageInstance(options); }},
        {"SetImageInstance", [] { return SCM_SetImageInstance(image, options); }},
        {"GetRawDataImageInfo",
         [] {
             unsigned char result = 0;
             return SCM_GetRawDataImageInfo(image, true, &result);
         }},
        {"GetRawData",
         [] {
             unsigned char buffer[16];
             unsigned int delivered = 0;
             signed char last = 0;
             return SCM_GetRawData(buffer, sizeof buffer, &delivered, &last);
         }},
        {"StopGetRawData", [] { return SCM_StopGetRawData(); }},
        {"XferRawData",
         [] {
             unsigned char lines[16] = {};
             return SCM_XferRawData(0, 1, 16, 0, lines);
         }},
        {"SetEventEnd", [] { return SCM_SetEvent(YSQICA_SETEVENT_END_MULTIPAGE); }},
        {"SetEventNextPage", [] { return SCM_SetEvent(YSQICA_SETEVENT_NEXT); }},
        {"SetOCRInfo", [] { return SCM_SetOCRInfo(4322, 1); }},
        {"StartOCR", [] { return SCM_StartOCR(); }},
        {"CreateImageInstanceOCR", [] { return SCM_CreateImageInstanceOCR(image); }},
        {"ReleaseImageInstanceOCR", [] { return SCM_ReleaseImageInstanceOCR(); }},
        {"ShowDeviceSettingDlg", [settings] { return SCM_ShowDeviceSettingDlg(settings); }},
    };
}

// Fills the slot in three ways and, for each, goes through the whole list of guarded calls. A
// refusal has to come before any effect: the doubles record no further call, the first code stays
// in the slot, and no worker thread is running afterwards although StartScan and StartOCR are in
// the list.
TEST_F(ErrorSlotTest, GuardedCallsRefuseAfterAnyFailureAndTouchNothing) {
    const std::vector<std::pair<const char*, std::function<void()>>> failures = {
        {"save module",
         [this] {
             Save().FailCall("SetHessomDictionaryFolderPath", 0xA9800);
             EXPECT_EQ(SCM_SetHessomDictionaryFolderPath(Text("/dict").get()), 0);
         }},
        {"device layer",
         [this] {
             FakeDeviceScript script;
             script.namesError = orbtest::DeviceLayerError(0xF9200);
             UseDevice(script);
             char** list = nullptr;
             unsigned int count = 0;
             EXPECT_EQ(SCM_GetDeviceList(&list, &count), 0);
         }},
        {"engine", [this] { EXPECT_EQ(SCM_SetTempFolderPath(Text(Parent().string() + "/missing").get()), 0); }},
    };
    // Each way the slot gets its first code.
    for (const auto& [cause, fail] : failures) {
        SCOPED_TRACE(cause);
        // Clears the code of the cause before; without this the next failing call would be refused
        // for the old code and never produce its own.
        ASSERT_EQ(SCM_InitializeScanModule(), 1);
        fail();
        const std::uint32_t first = Slot();
        // With an empty slot the guarded calls would really run, a scan among them, so the test
        // stops here.
        ASSERT_NE(first, 0u);
        for (const Call& call : GuardedCalls(settings_.get(), Parent())) {
            SCOPED_TRACE(call.name);
            // Compared before and after each call, so it does not matter what the set-up and the
            // failure itself recorded.
            const std::size_t deviceCalls = Device().Calls().size();
            const std::size_t saveCalls = Save().Calls().size();
            EXPECT_EQ(call.run(), 0);
            EXPECT_EQ(Device().Calls().size(), deviceCalls);
            EXPECT_EQ(Save().Calls().size(), saveCalls);
            EXPECT_EQ(Slot(), first);
        }
        EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
    }
}

// Codes with a module byte pass unchanged; others get the engine's.
struct Kept {
    const char* name;
    bool fromDevice;
    std::uint32_t code;
    // In the cases below this equals code when code reaches above its low 16 bits; otherwise
    // 0xB0000 is added, so 0x1B00 becomes 0xB1B00 and 0x9800 becomes 0xB9800.
    std::uint32_t kept;
};

void PrintTo(const Kept& k, std::ostream* os) { *os << k.name; }

class KeptCodeTest : public EngineTest, public ::testing::WithParamInterface<Kept> {};

TEST_P(KeptCodeTest, TheSlotKeepsTheCode) {
    const Kept& k = GetParam();
    ASSERT_EQ(SCM_InitializeScanModule(), 1);
    // The code comes in from one of two sides, as the error of the device's name list or as an
    // armed failure of the save module, and the slot must treat both alike.
    if (k.fromDevice) {
        FakeDeviceScript script;
        script.namesError = orbtest::DeviceLayerError(k.code);
        UseDevice(script);
        char** list = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(SCM_GetDeviceList(&list, &count), 0);
    } else {
        Save().FailCall("SetHessomDictionaryFolderPath", k.code);
        EXPECT_EQ(SCM_SetHessomDictionaryFolderPath(Text("/dict").get()), 0);
    }
    EXPECT_EQ(Slot(), k.kept);
    // A later failure does not replace it.
    Save().FailCall("EndXform", 0xACA02);
    // SCM_EndXform is not in the GuardedCalls list, and 0xACA02 has a module byte of its own, so
    // it would show in the slot if the first code were replaced.
    EXPECT_EQ(SCM_EndXform(), 0);
    EXPECT_EQ(Slot(), k.kept);
}

INSTANTIATE_TEST_SUITE_P(Codes, KeptCodeTest,
                         ::testing::Values(Kept{"without_module_byte", false, 0x1B00, 0xB1B00},
                                           Kept{"save_module_cancel", false, 0xA0B0D, 0xA0B0D},
                                           Kept{"common_library", false, 0xDCA01, 0xDCA01},
                                           Kept{"device_layer", true, 0xF9200, 0xF9200},
                                           Kept{"device_without_module_byte", true, 0x9800, 0xB9800}),
                         [](const ::testing::TestParamInfo<Kept>& i) { return std::string(i.param.name); });

TEST_F(ErrorSlotTest, ProgressReportsAFailureAsDone) {
    FakeDeviceScript script;
    script.pages = Pages(3);
    script.errorAtPage = 1;
    script.pageError = orbtest::DriverError(-50);
    UseDevice(script);
    ASSERT_EQ(Start(), 1);
    // Lets the failure land without a poll, so the loop below makes the first one.
    Idle(1s);
    // The flag changes the answer alone: false gives 1 and true gives 0, while done and the slot
    // are the same for both. false goes first, so the slot must hold the code even after a poll
    // that answers 1.
    for (bool reportFailure : {false, true}) {
        SCOPED_TRACE(reportFailure);
        SM_ProgressInfo_struct info{};
        EXPECT_EQ(SCM_GetProgressInfo(&info, reportFailure), reportFailure ? 0 : 1);
        EXPECT_EQ(info.done, 1);
        EXPECT_EQ(Slot(), 0xB0C00u);
    }
    EXPECT_EQ(SCM_GetProgressInfo(nullptr, false), 0);
    EXPECT_EQ(End().ok, 0);
}

// Null is not treated alike: the error message reader fails with 0, while releasing a null list,
// even with a count of 3, and reading the driver's error into null both answer 1.
TEST_F(ErrorSlotTest, NullArgumentsOfTheReaders) {
    EXPECT_EQ(SCM_GetErrorMessage(nullptr), 0);
    EXPECT_EQ(SCM_ReleaseDeviceList(nullptr, 3), 1);
    EXPECT_EQ(SCM_GetICAError(nullptr), 1);
}

// An exchange failure that lands after the caller's last poll still fails the
// scan: SCM_EndScan moves the session's code into the slot.
TEST_F(ErrorSlotTest, EndScanReportsAFailureAfterTheLastPoll) {
    // Armed for the end of the job and not for a page, so the failure comes after the conversions.
    Save().FailCall("EndXform", 0xA9807);
    ASSERT_EQ(Start(), 1);
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(SCM_GetProgressInfo(&info, true), 1);
    EXPECT_EQ(Slot(), 0u);
    Idle(1s);  // the pages are converted; the job's end fails
    EXPECT_EQ(Slot(), 0u) << "nobody polled";
    EXPECT_EQ(End().ok, 0);
    EXPECT_EQ(Slot(), 0xA9807u);
}

// A cancel reaches the device also while the slot is set (the feeder must
// stop); the call still answers 0. Other events stay refused.
TEST_F(ErrorSlotTest, CancelReachesTheDeviceAfterAFailure) {
    // The scanner is held at page 2 of 5, so the scan is still running when an unrelated call
    // fills the slot.
    ASSERT_TRUE(StartWaitingAt(5, 2));
    Save().FailCall("SetHessomDictionaryFolderPath", 0xA9800);
    EXPECT_EQ(SCM_SetHessomDictionaryFolderPath(Text("/dict").get()), 0);
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_NEXT), 0);
    EXPECT_TRUE(Device().Events().empty());
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_CANCEL), 0);
    // One entry proves both halves: the cancel got through, and the refused NEXT before it did
    // not.
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    EXPECT_EQ(PollUntilDone().done, 1);
    EXPECT_EQ(End().ok, 0);
    // The cancel leaves no code of its own here, since the earlier failure came first.
    EXPECT_EQ(Slot(), 0xA9800u);
}

TEST_F(ErrorSlotTest, EventsPassToTheDeviceOfTheScan) {
    EXPECT_EQ(SCM_InitializeScanModule(), 1);
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_CANCEL), 1) << "no scan: nothing to pass";
    ASSERT_TRUE(StartWaitingAt(2, 1));
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_END_MULTIPAGE), 1);
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_NEXT), 1);
    EXPECT_EQ(Device().Events(),
              (std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_END_MULTIPAGE, YSQICA_SETEVENT_NEXT}));
    // Lets the held scanner go on, so that the scan can reach its normal end and End can answer 1.
    Device().Release();
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
}

TEST_F(ErrorSlotTest, AFailingEventKeepsTheDeviceCode) {
    // The callback alters the device script so that an event sent to the scanner fails with
    // 0xFCA08, a code that has a module byte and so reaches the slot unchanged.
    ASSERT_TRUE(StartWaitingAt(
        2, 1, false, [](FakeDeviceScript& script) { script.setEventError = orbtest::DeviceLayerError(0xFCA08); }));
    EXPECT_EQ(SCM_SetEvent(YSQICA_SETEVENT_NEXT), 0);
    EXPECT_EQ(Slot(), 0xFCA08u);
    Device().Release();
    // One failed event fails the whole scan, even though the scanner is released and may go on.
    EXPECT_EQ(End().ok, 0);
}

TEST_F(ErrorSlotTest, InitializeClearsTheSlotAndTheDriverError) {
    FakeDeviceScript script;
    script.pages = Pages(1);
    script.errorAtPage = 1;
    script.pageError = orbtest::DriverError(-9924);
    UseDevice(script);
    ASSERT_EQ(Start(), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 0);
    // The driver's -9924 arrives in the slot as 0xB0D00, whereas the -50 in
    // ProgressReportsAFailureAsDone arrives as 0xB0C00.
    EXPECT_EQ(Slot(), 0xB0D00u);
    EXPECT_EQ(SCM_InitializeScanModule(), 1);
    EXPECT_EQ(Slot(), 0u);
    foundation::Error driver;
    // The driver's error is read through its own call and not from the slot, so an empty slot does
    // not yet prove that it was cleared too.
    SCM_GetICAError(&driver);
    EXPECT_FALSE(driver.isSet());
}

}  // namespace
}  // namespace pardewtest
