// The controller with a worker thread: starting and collecting it, progress,
// cancel, the 180 s waits, the worker's idle wait and the page-memory wait.
// Workers are test bodies; every wait runs on the manual clock.
#include <chrono>
#include <future>
#include <thread>

#include "support/controller_fixture.h"

using namespace quenby;
using namespace quenbytest;
using namespace std::chrono_literals;

namespace {

// Creates and releases one image-file page.
void QueueFilePage(int n) {
    // The number keeps the paths of different pages apart. A failed ASSERT returns from this
    // helper only, so the calling test runs on.
    Image page = MakePage("/in/" + std::to_string(n) + ".tif", "/out/" + std::to_string(n) + ".jpg");
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << n;
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << n;
}

// Bounds the wait to 20 s of real time. The futures run on real threads, and the manual clock does
// not move by itself.
template <class T>
bool Ready(std::future<T>& f) {
    return f.wait_for(20s) == std::future_status::ready;
}

TEST_F(ControllerTest, JobRunsToTheEndAndIsCollected) {
    // Atomic because the worker thread counts while the test thread reads.
    std::atomic<int> taken{0};
    SetWorker(DrainingWorker(&taken));
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    for (int i = 0; i < 3; ++i) QueueFilePage(i);
    ASSERT_EQ(SM_EndXform(), 1u);
    // Polling has to follow the end of the job: the worker finishes only once it knows that no
    // more pages will come.
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(PollUntilDone(&info), 1u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(info.totalImgCount, 3u);
    EXPECT_EQ(info.finishedImgCount, 3u);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(KeptError(), 0u);
    // Collected: the next job may start.
    ASSERT_EQ(SM_StartXform(), 1u);
    // The first job left this counter at 3, so 0 here can only come from the second start.
    EXPECT_EQ(core().GetTotalImgCount(), 0u) << "a start resets the counters";
    ASSERT_EQ(SM_EndXform(), 1u);
    EXPECT_EQ(PollUntilDone(&info), 1u);
}

TEST_F(ControllerTest, SecondStartIsRefusedUntilTheWorkerIsCollected) {
    SetWorker(DrainingWorker());
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    // The core call returns the code itself, whereas the exported call below returns 0 and leaves
    // the code to be read as the kept error.
    EXPECT_EQ(core().StartXformImageToImageFile(), SVM_ERR_BUSY) << "running";
    ASSERT_EQ(SM_EndXform(), 1u);
    // Ended or not, its record is there until a progress poll collects it.
    EXPECT_EQ(SM_StartXform(), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_BUSY);
    // SM_EndXform has set the flag to 1; a start that cleared it before refusing would show up
    // here.
    EXPECT_EQ(core().GetEndXformFlag(), 1) << "the refused start changes nothing";
}

TEST_F(ControllerTest, StartWhileTheEndFlagIsClearIsRefused) {
    SetWorker(DrainingWorker());
    SetJob(kFormatTiff, kFormatJpeg);
    // No worker runs here, so the refusal rests on the flag alone and not on a worker record as in
    // the previous test.
    core().SetEndXformFlag(0);
    EXPECT_EQ(SM_StartXform(), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_BUSY);
    // Puts back the value an ended job leaves behind.
    core().SetEndXformFlag(1);
}

// Two gates fix the order: the worker records its error, the test looks while the thread is still
// alive, and only then may the thread end.
TEST_F(ControllerTest, ProgressAroundAFailedWorker) {
    Gate failed;
    Gate leave;
    SetWorker([&](SaveModuleCore& c) -> std::uint32_t {
        c.SetErrorMessage(SVM_ERR_IMAGE_IO);
        failed.Open();
        leave.Wait();
        return SVM_ERR_FILE_FORMAT;  // dropped: the first failure stays
    });
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    // Without this wait the poll could come before the error is recorded, and the kept error would
    // not be there yet.
    ASSERT_TRUE(failed.Wait());
    SM_ProgressInfo_struct info{};
    // Failed but still running: keep polling.
    EXPECT_EQ(SM_GetProgressInfo(&info), 1u);
    EXPECT_EQ(info.done, 0);
    EXPECT_EQ(KeptError(), SVM_ERR_IMAGE_IO);
    leave.Open();
    // Ended: the failure is reported once the worker has stopped.
    EXPECT_EQ(PollUntilDone(&info), 0u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(KeptError(), SVM_ERR_IMAGE_IO);
}

// Whichever poller collects the worker, the other one must still see the job as done, with the
// same count and no error.
TEST_F(ControllerTest, TwoPollersWhileTheWorkerEnds) {
    Gate go;
    SetWorker(DrainingWorker(nullptr, &go));
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    for (int i = 0; i < 5; ++i) QueueFilePage(i);
    ASSERT_EQ(SM_EndXform(), 1u);
    // Returns the finished count when done, -1 for a failed poll and -2 when time runs out, so the
    // comparison with 5 tells the cases apart. The limit uses the real steady clock because the
    // manual one stands still.
    auto poll = [] {
        SM_ProgressInfo_struct info{};
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (SM_GetProgressInfo(&info) != 1) return -1;
            if (info.done == 1) return static_cast<int>(info.finishedImgCount);
        }
        return -2;
    };
    auto first = std::async(std::launch::async, poll);
    auto second = std::async(std::launch::async, poll);
    // Opened after both pollers have been launched, so that the worker's end falls into their
    // polling.
    go.Open();
    ASSERT_TRUE(Ready(first));
    ASSERT_TRUE(Ready(second));
    EXPECT_EQ(first.get(), 5);
    EXPECT_EQ(second.get(), 5);
    EXPECT_EQ(KeptError(), 0u);
}

// Cancel at each point of a job: the calls after it fail with the cancel code
// and the worker, once started, ends.
class CancelTest : public ControllerTest, public ::testing::WithParamInterface<int> {};

// The parameter is the index of the last step that may succeed. With 1, start and create return 1,
// the cancel follows, and release and end return 0.
TEST_P(CancelTest, EndsTheJob) {
    const int cancelAfter = GetParam();
    SetWorker(DrainingWorker());
    SetJob(kFormatTiff, kFormatJpeg);
    Image page = MakePage("/in/a.tif", "/out/a.jpg");
    Options options = MakeOptions();
    const std::function<unsigned int()> steps[] = {
        [] { return SM_StartXform(); },
        [&] { return SM_CreateImageInstance(page.get()); },
        [&] { return SM_ReleaseImageInstance(options.get()); },
        [] { return SM_EndXform(); },
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(steps[i](), i <= cancelAfter ? 1u : 0u) << "step " << i;
        // The cancel comes after the step's own check, so step i itself still counts as a success.
        if (i == cancelAfter) {
            EXPECT_EQ(SM_SetCancelFlag(), 1u);
        }
    }
    SM_ProgressInfo_struct info{};
    // Holds for parameter 3 as well: all four steps have succeeded, yet the cancel after the end
    // still makes the job report failure.
    EXPECT_EQ(PollUntilDone(&info), 0u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
}

// One run for each index of the steps array; a new step needs a new value here and a higher loop
// limit.
INSTANTIATE_TEST_SUITE_P(AfterEachStep, CancelTest, ::testing::Values(0, 1, 2, 3));

// Three callers meet the same stuck worker one after the other. The core returns the timeout code,
// the exported initialisation returns 1 and drops it, and the exported termination returns 1 and
// keeps it.
TEST_F(ControllerTest, NeverEndingWorkerTimesOutAfter180Seconds) {
    Gate leave;
    SetWorker([&](SaveModuleCore&) -> std::uint32_t {
        leave.Wait();  // ignores the end flag
        return 0;
    });
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    Image page = MakePage("/in/a.tif", "/out/a.jpg");
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);

    auto waitAndAdvance = [&](auto& result) {
        // The caller must already be waiting on the manual clock. An advance made before that
        // would not count towards its 180 s, and the result would never become ready.
        ASSERT_TRUE(clock_->waitUntilBlocked(1));
        clock_->advance(180s - 1ms);
        EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "still waiting at 179.999 s";
        // The first advance may wake the caller to check its deadline, so the test makes sure it
        // is waiting again before the last millisecond.
        ASSERT_TRUE(clock_->waitUntilBlocked(1));
        clock_->advance(1ms);
        ASSERT_TRUE(Ready(result));
    };
    auto direct = std::async(std::launch::async, [&] { return core().Initialize(); });
    waitAndAdvance(direct);
    EXPECT_EQ(direct.get(), SVM_ERR_WORKER_TIMEOUT);

    auto exported = std::async(std::launch::async, [] { return SM_InitializeSaveModule(); });
    waitAndAdvance(exported);
    EXPECT_EQ(exported.get(), 1u);
    EXPECT_EQ(KeptError(), 0u) << "the timeout of initialisation is not kept";
    EXPECT_EQ(core().GetOutFileName(0)->toUtf8(), "/out/a.jpg") << "the worker's slots are untouched";

    auto terminated = std::async(std::launch::async, [] { return SM_TerminateSaveModule(); });
    waitAndAdvance(terminated);
    EXPECT_EQ(terminated.get(), 1u);
    EXPECT_EQ(KeptError(), SVM_ERR_WORKER_TIMEOUT) << "the timeout of termination is kept";
    // Must come before the last Initialize: no one advances the clock any more, so that call can
    // return only because the worker really ends.
    leave.Open();
    EXPECT_EQ(core().Initialize(), 0u) << "collected before the gate goes";
}

TEST_F(ControllerTest, InitializeDuringAnAcceptingJobReturnsAtOnce) {
    SetWorker(DrainingWorker());
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    QueueFilePage(0);
    // Time has to stand still from here on, so the test first makes sure that a thread is waiting
    // on the clock.
    ASSERT_TRUE(clock_->waitUntilBlocked(1)) << "the worker waits for the next page";
    const auto before = clock_->now();
    auto initialized = std::async(std::launch::async, [] { return SM_InitializeSaveModule(); });
    ASSERT_TRUE(Ready(initialized)) << "the end flag is set before the wait";
    EXPECT_EQ(initialized.get(), 1u);
    // No manual time has passed, so initialisation did not sit out any part of its 180 s.
    EXPECT_EQ(clock_->now(), before);
    // Starts at 0 so that the 1 expected below must have been written by the call.
    std::uint8_t ended = 0;
    EXPECT_EQ(core().WaitXformThread(&ended), 0u);
    EXPECT_EQ(ended, 1) << "the worker has been collected";
    // The counter and slot 0 are cleared, in contrast to the timeout test, where the running
    // worker keeps its slot.
    EXPECT_EQ(core().GetFinishedImgCount(), 0u);
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
}

TEST_F(ControllerTest, WaitingWorkerTakesAReleasedPageAtOnce) {
    Gate took;
    SetWorker([&](SaveModuleCore& c) -> std::uint32_t {
        // 99 is no expected slot, so the check for 0 proves that AwaitWork has written the number.
        std::uint32_t slot = 99;
        const WorkerWake wake = c.AwaitWork(&slot);
        // A wrong wake or slot becomes the worker's return code, and the final poll and kept error
        // then fail the test.
        if (wake != WorkerWake::Page || slot != 0) return SVM_ERR_RANGE;
        took.Open();
        c.ReleaseSlot(slot);
        c.IncrementFinishedImgCount();
        // The second wait must end through SM_EndXform; a further page or an error would fail the
        // job.
        return c.AwaitWork(&slot) == WorkerWake::End ? 0 : SVM_ERR_RANGE;
    });
    SetJob(kFormatTiff, kFormatJpeg);
    ASSERT_EQ(SM_StartXform(), 1u);
    // The page is queued only once the worker is idle, so this tests the waking of a waiting
    // thread and not a page found on arrival.
    ASSERT_TRUE(clock_->waitUntilBlocked(1)) << "idle in its wait";
    const auto before = clock_->now();
    QueueFilePage(0);
    ASSERT_TRUE(took.Wait());
    // Nothing in this test advances the clock, so the worker was woken by the release and not by a
    // timeout.
    EXPECT_EQ(clock_->now(), before);
    ASSERT_EQ(SM_EndXform(), 1u);
    SM_ProgressInfo_struct info{};
    EXPECT_EQ(PollUntilDone(&info), 1u);
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(clock_->now(), before);
}

// A page-memory job whose worker holds page 0 until the test lets it go.
class PageBudgetTest : public ControllerTest {
  protected:
    // 10,000 bytes, the size of the 100 x 100 page that SetUp feeds.
    static constexpr std::uint64_t kPageBytes = 100 * 100;

    void SetUp() override {
        ControllerTest::SetUp();
        // The budget is 15,000 bytes: one page fits, a second would bring the charge to 20,000 and
        // has to wait.
        core().SetPageBudget(kPageBytes * 3 / 2);
        SetWorker([this](SaveModuleCore& c) -> std::uint32_t {
            for (;;) {
                std::uint32_t slot = 0;
                switch (c.AwaitWork(&slot)) {
                    case WorkerWake::Error:
                        return c.GetErrorMessage();
                    case WorkerWake::End:
                        return 0;
                    case WorkerWake::Page:
                        took_.Open();
                        // Holds the page, and with it the charged memory, until the test opens the
                        // gate.
                        if (!finish_.Wait()) return SVM_ERR_RANGE;
                        c.ReleaseSlot(slot);
                        c.IncrementFinishedImgCount();
                }
            }
        });
        SetJob(kFormatRawLines, kFormatSinglePdf);
        ASSERT_EQ(SM_StartXform(), 1u);
        Image first = MakeRawPage((temp_ / "a.pdf").string());
        Options options = MakeOptions();
        ASSERT_EQ(SM_CreateImageInstance(first.get()), 1u);
        ASSERT_EQ(FeedRawLines(100, 100), 1u);
        ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
        // From here the worker owns page 0, so it is no longer queued but still counts against the
        // budget.
        ASSERT_TRUE(took_.Wait());
        // Needs its own thread because the creation blocks until page 0 is finished or the job is
        // cancelled.
        second_ = std::async(std::launch::async, [this] {
            Image page = MakeRawPage((temp_ / "b.pdf").string());
            return SM_CreateImageInstance(page.get());
        });
        // The worker holds page 0 at its gate: the only wait on the clock is the creator's.
        ASSERT_TRUE(clock_->waitUntilBlocked(1));
    }

    void TearDown() override {
        // Lets the worker go before the base class cleans up. CancelEndsTheWait never opens this
        // gate itself, so its worker would otherwise still hold the page.
        finish_.Open();
        ControllerTest::TearDown();
    }

    // The worker opens took_ when it has page 0; the test opens finish_ to let it go.
    Gate took_;
    Gate finish_;
    // Result of creating the second page: 1 when the budget allowed it, 0 when the wait was ended
    // by a cancel.
    std::future<unsigned int> second_;
};

TEST_F(PageBudgetTest, PageOverTheBudgetWaitsForTheQueueThenSucceeds) {
    const auto before = clock_->now();
    EXPECT_EQ(second_.wait_for(50ms), std::future_status::timeout);
    finish_.Open();
    ASSERT_TRUE(Ready(second_));
    EXPECT_EQ(second_.get(), 1u);
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(clock_->now(), before) << "woken by the finished page, not by the poll";
    ASSERT_NE(core().RefPatImg(1), nullptr);
    // Only the second page is charged: finishing page 0 gave back its 10,000 bytes.
    EXPECT_EQ(core().GetPageBytesCharged(), kPageBytes);
}

TEST_F(PageBudgetTest, CancelEndsTheWait) {
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    ASSERT_TRUE(Ready(second_));
    // The refused page must leave no trace: slot 1 has neither page memory nor an output name.
    EXPECT_EQ(second_.get(), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
    EXPECT_EQ(core().RefPatImg(1), nullptr);
    EXPECT_EQ(core().GetOutFileName(1), nullptr);
}

TEST_F(PageBudgetTest, WaitPollsEvery100Milliseconds) {
    // Without a finished page the wait looks again each 100 ms and keeps waiting.
    for (int i = 0; i < 3; ++i) {
        clock_->advance(100ms);
        // Seeing the creator wait again shows that it woke after 100 ms, found no room and went
        // back to waiting. Three rounds make 300 ms of manual time.
        ASSERT_TRUE(clock_->waitUntilBlocked(1));
        EXPECT_EQ(second_.wait_for(10ms), std::future_status::timeout);
    }
    finish_.Open();
    ASSERT_TRUE(Ready(second_));
    EXPECT_EQ(second_.get(), 1u);
}

}  // namespace
