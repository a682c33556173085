// The driver's waits, run events and progress jobs on a scripted engine and
// the manual clock: every wait ends within its bound, and the start window's
// hand-shake survives either side letting go first. Also run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "coretest/fake_engine.h"
#include "dispatch/clock.h"
#include "scan_support.h"

namespace scantest {
namespace {

using namespace std::chrono_literals;
using core::m_ScanModule;

// Drives the driver's waiting loops against an engine whose calls succeed but whose scan does not
// finish, and measures how long they last on a manual clock. The fixture scripts the engine. A
// test then replaces the calls it cares about, binds the table with LoadModule, and starts either
// one wait or a whole run through ExecFunction. Results are read from the returned code, the
// progress callback, the pending or last error and the events the engine received. The long waits
// need a ScopedClock in place before they start, so that minutes of clock cost little real time.
class WaitsTest : public DriverTest {
  public:
    // Scripts the engine but does not bind it: the tests call LoadModule themselves, which lets
    // one of them check the unbound state first. An Override made after LoadModule still has to
    // take effect, since several tests replace a call at that point.
    void SetUp() override {
        DriverTest::SetUp();
        // An engine that takes every call and whose scan never ends.
        engine_.Override<&SCM_InitializeScanModule>([]() -> unsigned char { return 1; });
        engine_.Override<&SCM_TerminateScanModule>([]() -> unsigned char { return 1; });
        engine_.Override<&SCM_SetTempFolderPath>([](const ICMSTR_CLASS*) -> unsigned char { return 1; });
        engine_.Override<&SCM_SetHessomDictionaryFolderPath>([](const ICMSTR_CLASS*) -> unsigned char { return 1; });
        engine_.Override<&SCM_StartScan>([](const ISM_SCAN_PARAM*) -> unsigned char { return 1; });
        engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) -> unsigned char {
            *p = SM_ProgressInfo_struct{};
            return 1;
        });
        // Keeps the raw event numbers in order of arrival, so a test can check both which event
        // was sent and that it was not sent twice.
        engine_.Override<&SCM_SetEvent>([this](YSQICA_SETEVENT_TYPE e) -> unsigned char {
            events_.push_back(static_cast<int>(e));
            return 1;
        });
        // A fixed engine code that differs from the driver's own wait code 0x90B03, so a test can
        // tell which of the two ended up in the return value and which in the pending error.
        engine_.Override<&SCM_GetErrorMessage>([](unsigned int* c) -> unsigned char {
            *c = 0xB0F01;
            return 1;
        });
        // Reports a failed end by returning 0. The first argument is read before it is written, so
        // the caller must have filled it: 5 comes back as 4.
        engine_.Override<&SCM_EndScan>([](unsigned int* n, unsigned int* f, unsigned int* k, unsigned int* r) {
            *n = *n - 1;
            *k = 0;
            *r = 0;
            (void)f;
            return static_cast<unsigned char>(0);
        });
    }

    // Measures on the manual clock, not in real time, so the start point must be taken from the
    // same clock_.
    double Seconds(dispatch::SteadyTime since) const {
        return std::chrono::duration<double>(clock_->now() - since).count();
    }

    coretest::FakeEngine engine_;
    std::vector<int> events_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
};

// The very first poll fails, so there is no progress to report and the callback must stay silent.
// The two codes go different ways: the wait returns its own 0x90B03, while PendingError holds the
// engine's 0xB0F01.
TEST_F(WaitsTest, FirstPollFailureGivesTheWaitCodeWithoutACallbackAndKeepsTheEnginesCode) {
    m_ScanModule.LoadModule(engine_.Table());
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct*, bool) -> unsigned char { return 0; });
    int callbacks = 0;
    EXPECT_EQ(m_ScanModule.WaitForScanning(nullptr, 3301, kToken, [&](SM_ProgressInfo_struct) { ++callbacks; }),
              0x90B03u);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(m_ScanModule.PendingError(), 0xB0F01u);
}

// The engine counts pages of the current pass, and the wait adds what the driver already holds.
// Which store is added depends on the scan id: 3301 adds the three scanned images to the engine's
// 2 and reports 5, while 8111 adds the one stitch output and reports 3.
TEST_F(WaitsTest, ReportedPageCountsThePagesAlreadyInHand) {
    m_ScanModule.LoadModule(engine_.Table());
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) -> unsigned char {
        *p = SM_ProgressInfo_struct{};
        p->scanPage = 2;
        p->done = 1;
        return 1;
    });
    for (int i = 0; i < 3; ++i) m_ScanModule.ScannedImages().push_back(core::ImageObject{"p", {}});
    m_ScanModule.AddStitchOutput("s");
    struct Case {
        int scanId;
        uint32_t page;
    };
    for (const Case c : {Case{3301, 5}, Case{8111, 3}}) {
        uint32_t seen = 0;
        EXPECT_EQ(m_ScanModule.WaitForScanning(nullptr, c.scanId, kToken,
                                               [&](SM_ProgressInfo_struct p) { seen = p.scanPage; }),
                  0u);
        EXPECT_EQ(seen, c.page) << c.scanId;
    }
}

// The engine's percent is multiplied by 100 and capped at 10000: 50 becomes 5000, and 150 would be
// 15000 but is reported as 10000.
TEST_F(WaitsTest, ThePagesPercentIsReportedInHundredthsOfAPercent) {
    m_ScanModule.LoadModule(engine_.Table());
    struct Case {
        uint32_t percent, reported;
    };
    for (const Case c : {Case{0, 0}, Case{50, 5000}, Case{100, 10000}, Case{150, 10000}}) {
        engine_.Override<&SCM_GetProgressInfo>([c](SM_ProgressInfo_struct* p, bool) -> unsigned char {
            *p = SM_ProgressInfo_struct{};
            p->progress = c.percent;
            p->done = 1;
            return 1;
        });
        // Starts at 1, a value no case expects, so the case that reports 0 passes only if the
        // callback really ran.
        uint32_t seen = 1;
        EXPECT_EQ(
            m_ScanModule.WaitForScanning(nullptr, 3301, kToken, [&](SM_ProgressInfo_struct p) { seen = p.progress; }),
            0u);
        EXPECT_EQ(seen, c.reported) << c.percent;
    }
}

// Progress stays at zero, so the wait first runs out of patience, sends a cancel, and then gives
// up when the cancel brings no end either. The test measures the two bounds together: at least 360
// and under 361 seconds of clock.
TEST_F(WaitsTest, NeverFinishingScanIsCancelledAfterTheQuietBoundAndGivenUpAfterTheCancelBound) {
    dispatch::ScopedClock scoped(clock_);
    clock_->setAutoAdvance(true);
    m_ScanModule.LoadModule(engine_.Table());
    const dispatch::SteadyTime start = clock_->now();
    EXPECT_EQ(m_ScanModule.WaitForScanning(nullptr, 3301, kToken, nullptr), 0x90B03u);
    EXPECT_GE(Seconds(start), 360.0);
    EXPECT_LT(Seconds(start), 361.0);
    // Comparing the whole list also proves that the cancel is sent once and not repeated on later
    // polls.
    EXPECT_EQ(events_, std::vector<int>{YSQICA_SETEVENT_CANCEL});
    EXPECT_EQ(m_ScanModule.PendingError(), 0xB0F01u);
}

// The bound is on silence, not on total length. This scan lasts 1200 s of clock, far beyond the
// 360 s at which the motionless scan is given up, and still ends with 0 because each step of
// progress starts the quiet time again.
TEST_F(WaitsTest, ScanThatKeepsMovingIsNeitherCancelledNorGivenUp) {
    dispatch::ScopedClock scoped(clock_);
    clock_->setAutoAdvance(true);
    int polls = 0;
    engine_.Override<&SCM_GetProgressInfo>([&](SM_ProgressInfo_struct* p, bool) -> unsigned char {
        *p = SM_ProgressInfo_struct{};
        // One step every 200 s of clock; done after 20 minutes.
        p->progress = static_cast<uint32_t>(++polls / 2000);
        // Integer division keeps the progress at 0 up to poll 1999, makes it 1 at poll 2000 and 6
        // at poll 12000, where the scan is done. By the 200 s step that is a tenth of a second of
        // clock for each poll.
        p->done = polls >= 12000 ? 1 : 0;
        return 1;
    });
    m_ScanModule.LoadModule(engine_.Table());
    EXPECT_EQ(m_ScanModule.WaitForScanning(nullptr, 3301, kToken, nullptr), 0u);
    EXPECT_TRUE(events_.empty());
}

// Without the update flag the device wait reports once, passing its status argument 7 on as
// scanStatusMsg, and returns 0. With the flag set and nobody clearing it, the wait ends by itself
// after 180 s with 0x90B03.
TEST_F(WaitsTest, DeviceWaitCallsBackOnceAndEndsAtItsBound) {
    dispatch::ScopedClock scoped(clock_);
    clock_->setAutoAdvance(true);
    m_ScanModule.LoadModule(engine_.Table());
    std::vector<SM_ProgressInfo_struct> seen;
    EXPECT_EQ(m_ScanModule.UpdateDevice(nullptr, 8126, kToken, 7, [&](SM_ProgressInfo_struct p) { seen.push_back(p); }),
              0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].scanStatusMsg, 7u);

    m_ScanModule.SetUpdateDeviceFlg(true);
    // Taken after the first call, so the time measured belongs to the second wait alone.
    const dispatch::SteadyTime start = clock_->now();
    EXPECT_EQ(m_ScanModule.UpdateDevice(nullptr, 8126, kToken, 7, nullptr), 0x90B03u);
    EXPECT_GE(Seconds(start), 180.0);
    EXPECT_LT(Seconds(start), 181.0);
}

// An unreadable path is not an error here: the call returns 0, fills in the path and leaves -1 in
// the fields it could not learn. The empty call log shows that the engine was not asked.
TEST_F(WaitsTest, JpegPropertiesAreUnknownWithoutTheEngine) {
    m_ScanModule.LoadModule(engine_.Table());
    core::ImageObject out;
    EXPECT_EQ(m_ScanModule.GetRawImageInfo(nullptr, kToken, "/nowhere/page.jpg", out), 0u);
    EXPECT_EQ(out.path, "/nowhere/page.jpg");
    EXPECT_EQ(out.info.fileDepth, -1);
    EXPECT_EQ(out.info.dataDepth, -1);
    EXPECT_EQ(out.info.width, -1);
    EXPECT_EQ(out.info.height, -1);
    EXPECT_EQ(out.info.resolution, -1);
    EXPECT_EQ(out.info.rotation, 4750);
    EXPECT_TRUE(engine_.Calls().empty());
}

// Before LoadModule there is no table to call through, so the three methods must return quietly.
// Afterwards the same calls reach the engine, and the order of the list ties each method to its
// event number.
TEST_F(WaitsTest, RunEventsBeforeTheEngineIsBoundDoNothing) {
    m_ScanModule.CancelScan();
    m_ScanModule.SFSMultiPageExit();
    m_ScanModule.SFSMultiPageScan();
    EXPECT_TRUE(engine_.Calls().empty());
    m_ScanModule.LoadModule(engine_.Table());
    m_ScanModule.CancelScan();
    m_ScanModule.SFSMultiPageExit();
    m_ScanModule.SFSMultiPageScan();
    EXPECT_EQ(events_, (std::vector<int>{0, 1, 2}));
}

// The scan id picks the job, except for 8126, where the argument decides: with a list it converts,
// without one it is the device wait. The ported jobs here do not use their callback, so the first
// report seen must come from RunProgressJob itself, before the job starts.
TEST_F(WaitsTest, ProgressJobsRunByScanIdAfterTheIndeterminatePreset) {
    m_ScanModule.LoadModule(engine_.Table());
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) -> unsigned char {
        *p = SM_ProgressInfo_struct{};
        p->done = 1;
        return 1;
    });
    std::vector<std::string> ran;
    core::ScanRoadPorts ports = RecordingPorts(ports_);
    ports.ocr = [&](int, std::shared_ptr<void>, const core::ProgressCallback&) {
        ran.push_back("ocr");
        return 0u;
    };
    ports.stitch = [&](int, std::shared_ptr<void>, const core::ProgressCallback&) {
        ran.push_back("stitch");
        return 0u;
    };
    ports.convert = [&](int, std::vector<core::ImageObject>&, int, const core::ProgressCallback&) {
        ran.push_back("convert");
        return 0u;
    };
    m_ScanModule.SetPorts(ports);
    struct Case {
        int scanId;
        bool withList;
        const char* job;  // "" the device wait or the scan wait
    };
    for (const Case c : {Case{8127, false, "ocr"}, Case{8126, true, "convert"}, Case{8126, false, ""},
                         Case{8125, false, "stitch"}, Case{3301, false, ""}}) {
        ran.clear();
        std::vector<SM_ProgressInfo_struct> seen;
        std::shared_ptr<void> argument;
        // The list is empty on purpose: its presence selects the convert job, not its contents.
        if (c.withList) argument = std::make_shared<std::vector<core::ImageObject>>();
        EXPECT_EQ(
            m_ScanModule.RunProgressJob(c.scanId, argument, 2, 1, [&](SM_ProgressInfo_struct p) { seen.push_back(p); }),
            0u);
        EXPECT_EQ(ran, std::string(c.job).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.job})
            << c.scanId;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].totalImgCount, 0xFFFFFFFFu);
        EXPECT_EQ(seen[0].done, 1);
        EXPECT_EQ(seen[0].scanStatusMsg, 10u);
    }
}

// The same endless scan, but through the whole of ExecFunction. The scan wait takes 360 s of that,
// which leaves less than 40 s of clock for the run's other waits. The answer is 2, and the
// engine's code ends up as the last error.
TEST_F(WaitsTest, NeverFinishingEngineEndsTheWholeRunWithinTheBounds) {
    dispatch::ScopedClock scoped(clock_);
    clock_->setAutoAdvance(true);
    core::SetDlgMainFactory(nullptr);  // no windows: the worker polls by itself
    m_ScanModule.LoadModule(engine_.Table());
    const dispatch::SteadyTime start = clock_->now();
    EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, 3301, kToken), 2);
    EXPECT_GE(Seconds(start), 360.0);
    EXPECT_LT(Seconds(start), 400.0);
    EXPECT_EQ(events_, std::vector<int>{YSQICA_SETEVENT_CANCEL});
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0xB0F01u);
}

// The worker waits for the start window's block on the manual clock, which is not set to advance
// by itself here. The hook runs inside that block and moves the clock until the worker gives up,
// which forces the order in which the worker lets go first.
TEST_F(WaitsTest, StartWindowThatOutlivesTheWorkersWaitStillOwnsItsSignal) {
    dispatch::ScopedClock scoped(clock_);
    core::SetDlgMainFactory(nullptr);
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) -> unsigned char {
        *p = SM_ProgressInfo_struct{};
        p->done = 1;
        return 1;
    });
    std::atomic<bool> released{false};
    std::atomic<bool> releasedBeforeFlag{false};
    std::atomic<bool> hookDone{false};
    core::ScanRoadPorts ports = RecordingPorts(ports_);
    ports.startSignalReleased = [&] { released = true; };
    // Between the block's signal and its flag, the worker gives up waiting
    // (30 s of clock) and lets the signal go.
    ports.startBlockBetween = [&] {
        // A limit in real time: if the signal is not released, the loop ends and the test fails
        // instead of hanging.
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!released.load() && std::chrono::steady_clock::now() < giveUp) {
            // Waits briefly for a thread to be blocked on the clock before moving it, so the
            // seconds are not spent before the worker has begun to wait. About thirty rounds of
            // one second reach its bound.
            clock_->waitUntilBlocked(1, 20ms);
            clock_->advance(1s);
        }
        // Read while the block is still between its signal and its flag, which is the moment the
        // test is about.
        releasedBeforeFlag = released.load();
        hookDone = true;
    };
    m_ScanModule.SetPorts(ports);
    m_ScanModule.LoadModule(engine_.Table());
    const dispatch::SteadyTime start = clock_->now();
    // The answer is not checked, because the scripted SCM_EndScan reports a failure anyway. What
    // counts is that the run gets as far as that call. The hook uses this test's local variables,
    // so the test waits for it before leaving.
    m_ScanModule.ExecFunction(nullptr, 3301, kToken);
    // The run went on without the window's flag; the block ends on its own.
    for (int i = 0; i < 1000 && !hookDone.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(hookDone.load());
    EXPECT_TRUE(releasedBeforeFlag.load());
    EXPECT_GE(Seconds(start), 30.0);
    EXPECT_TRUE(engine_.Called("SCM_EndScan"));
}

}  // namespace
}  // namespace scantest
