// The PDF workers on the recording fake: progress polled from two threads
// while a multi-page job runs, the thumbnail made from the page as the
// orientation correction turns it, and a cancel while pages are worked on
// side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "orb_ids.h"
#include "support/file_job_fixture.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

class PdfFakeJobTest : public FileJobTest {
  protected:
    fs::path Scan(const std::string& name, std::uint32_t w, std::uint32_t h) {
        imagefixtures::JpegImage jpeg;
        jpeg.pixels = imagefixtures::Pattern(w, h, 8, 3);
        jpeg.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        EXPECT_TRUE(imagefixtures::WriteJpeg(in_ / name, jpeg));
        scanned_ = SM_ImageProperty_Struct{w, h, 8, 3, 300.0, 300.0};
        return in_ / name;
    }
    void Add(const fs::path& in, const fs::path& out) {
        Image page = MakePage(in.string(), out.string(), scanned_);
        Options options = MakeOptions();
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
        ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << std::hex << KeptError();
    }
    SM_ImageProperty_Struct scanned_{};
};

// Two threads poll while pages are released and the worker writes them: the
// counts never go back, never show more finished than released, and end at
// every page.
TEST_F(PdfFakeJobTest, TwoThreadsPollProgressWhileAJobRuns) {
    constexpr std::uint32_t kPages = 20;
    const fs::path scan = Scan("page.jpg", 30, 40);
    SetFileJob(kFormatJpeg, kFormatMultiPdf);
    ASSERT_EQ(SM_StartXform(), 1u);
    std::atomic<bool> wrong{false};
    auto poll = [&] {
        std::uint32_t lastFinished = 0, lastTotal = 0;
        for (int turns = 0; turns < 2000000; ++turns) {
            SM_ProgressInfo_struct info{};
            if (SM_GetProgressInfo(&info) != 1) wrong = true;
            if (info.finishedImgCount < lastFinished || info.totalImgCount < lastTotal ||
                info.finishedImgCount > info.totalImgCount) {
                wrong = true;
            }
            lastFinished = info.finishedImgCount;
            lastTotal = info.totalImgCount;
            if (info.done == 1) return;
            std::this_thread::yield();
        }
        wrong = true;  // never done
    };
    std::thread first(poll), second(poll);
    for (std::uint32_t n = 0; n < kPages; ++n) Add(scan, out_ / "job.pdf");
    SM_EndXform();
    first.join();
    second.join();
    EXPECT_FALSE(wrong);
    SM_ProgressInfo_struct info{};
    ASSERT_EQ(SM_GetProgressInfo(&info), 1u);
    EXPECT_EQ(info.totalImgCount, kPages);
    EXPECT_EQ(info.finishedImgCount, kPages);
    EXPECT_EQ(KeptError(), 0u);
    EXPECT_EQ(engine_.CallsNamed("addimage").size(), kPages);
    EXPECT_EQ(engine_.CallsNamed("exclose").size(), 1u);
    EXPECT_EQ(engine_.LiveBuffers(), 0u);
}

// With orientation correction a landscape page measured a quarter turn off
// gets an upright (portrait) thumbnail; without it, the page as scanned.
TEST_F(PdfFakeJobTest, ThumbnailShowsTheCorrectedPage) {
    const fs::path scan = Scan("wide.jpg", 300, 200);
    for (std::uint16_t direction : {ids::value::kOff, ids::value::kOn}) {
        SCOPED_TRACE(direction);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        engine_.Clear();
        engine_.SetDetection(90, 0.0);
        SetFileJob(kFormatJpeg, kFormatSinglePdf, kResizeNone, ids::value::kOff, direction);
        ASSERT_EQ(SM_StartXform(), 1u);
        Add(scan, out_ / "page.pdf");
        ASSERT_EQ(EndAndWait(), 0u);
        const auto thumbnails = engine_.CallsNamed("PDFthumbnail");
        ASSERT_EQ(thumbnails.size(), 1u);
        const std::int64_t width = thumbnails[0].ints.at(1), height = thumbnails[0].ints.at(2);
        if (direction == ids::value::kOn) {
            EXPECT_EQ(height, 106);
            EXPECT_LT(width, height);
        } else {
            EXPECT_EQ(width, 106);
            EXPECT_LT(height, width);
        }
        EXPECT_EQ(engine_.LiveBuffers(), 0u);
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// A cancel while pages are worked on side by side: every helper stops before
// its next step, no page is started or added after the cancel, and the job
// leaves no document and nothing in the temporary folder.
TEST_F(PdfFakeJobTest, CancelStopsEveryPageBeingWorkedOn) {
    constexpr int kWidth = 3, kPages = 6;
    const fs::path scan = Scan("page.jpg", 30, 40);
    core().SetPageWorkWidthForTest(kWidth);
    std::mutex mutex;
    std::condition_variable entering;
    int entered = 0;
    Gate gate;
    engine_.onPrepare = [&] {
        {
            std::lock_guard lock(mutex);
            ++entered;
        }
        entering.notify_all();
        gate.Wait();
    };
    // Orientation correction makes the pages' engine work heavy.
    SetFileJob(kFormatJpeg, kFormatMultiPdf, kResizeNone, ids::value::kOff, ids::value::kOn);
    ASSERT_EQ(SM_StartXform(), 1u);
    for (int n = 0; n < kPages; ++n) Add(scan, out_ / "job.pdf");
    {
        std::unique_lock lock(mutex);
        const bool full = entering.wait_for(lock, std::chrono::seconds(20), [&] { return entered == kWidth; });
        if (!full) gate.Open();
        ASSERT_TRUE(full) << "entered " << entered;
    }
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    gate.Open();
    EXPECT_EQ(EndAndWait(), SVM_ERR_CANCELLED);
    engine_.onPrepare = nullptr;

    EXPECT_EQ(entered, kWidth) << "a page was started after the cancel";
    EXPECT_TRUE(engine_.CallsNamed("addimage").empty());
    EXPECT_TRUE(engine_.CallsNamed("spmake").empty());
    EXPECT_EQ(core().GetFinishedImgCount(), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    EXPECT_EQ(engine_.LiveBuffers(), 0u);
}

}  // namespace
