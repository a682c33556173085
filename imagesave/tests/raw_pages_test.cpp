// Raw pages on the caller's thread: where each route stores the lines, what the
// controller asks of the writers, what a failed or abandoned page leaves
// behind, and the byte budget of pages kept in memory.
#include <filesystem>
#include <fstream>

#include "orb_ids.h"
#include "support/controller_fixture.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

// Both raw writers are replaced by recording ones with separate logs, so a test can tell which
// route a page took, and with what path and type, without a real image being written.
class RawPageTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The 0 is the result the recording writer gives when it finishes, here success. The
        // lambda calls the virtual OnFinish through this, so a derived fixture can act in the
        // middle of a release without setting up writers of its own.
        core().SetRawWritersForTest(RecordingWriter(imageLog_, 0, [this] { OnFinish(); }),
                                    RecordingWriter(largeLog_, 0, [this] { OnFinish(); }));
    }

    // Creates and releases n raw pages, so that the next page uses slot n.
    void QueuePages(int n) {
        // Slots are handed out in order, so after n rounds slots 0 to n - 1 are taken. No lines
        // are fed, which the recording writers accept. A failed ASSERT ends this helper but not
        // the test that called it.
        for (int i = 0; i < n; ++i) {
            Image page = MakeRawPage((temp_ / ("out" + std::to_string(i))).string());
            Options options = MakeOptions();
            ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << i;
            ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << i;
        }
    }

    // Runs while a recording writer finishes, on the thread that releases the page. An override
    // can therefore change the module's state after the writer's work and before the release looks
    // at the outcome.
    virtual void OnFinish() {}

    std::shared_ptr<WriterLog> imageLog_ = std::make_shared<WriterLog>();
    std::shared_ptr<WriterLog> largeLog_ = std::make_shared<WriterLog>();
};

// Seven queued pages fill slots 0 to 6, so the page under test gets slot 7 and its temporary name
// carries 007. A number other than 0 shows that the name follows the slot and is not fixed.
TEST_F(RawPageTest, ExifJpegPageGoesToItsSlotsTemporaryJpeg) {
    SetJob(kFormatRawLines, kFormatJpegExif);
    QueuePages(7);
    const std::string out = (temp_ / "page7.jpg").string();
    Image page = MakeRawPage(out);
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    const std::string tmp = (temp_ / "Ysq_tmpEX007.JPG").string();
    // The earlier pages went through the same writer and are in the log too, so the last entry is
    // the one to look at.
    EXPECT_EQ(imageLog_->preparedPaths.back(), tmp);
    EXPECT_EQ(imageLog_->preparedTypes.back(), MakeXformType(kFormatRawLines, kFormatJpegExif));
    EXPECT_EQ(core().GetTmpFileName(7)->toUtf8(), tmp);
    // The slot keeps two names apart: the temporary JPEG that the writer fills and the output that
    // the caller asked for. Mixing them up would put the raw lines straight into the caller's
    // file.
    EXPECT_EQ(core().GetOutFileName(7)->toUtf8(), out);
    EXPECT_EQ(core().GetSlotRoute(7), RawRoute::TempJpeg);
    EXPECT_TRUE(largeLog_->Calls().empty());
}

// One row of the route table: the job's settings and what the controller must make of them. With a
// null writer the page stays in memory, and preparedName and preparedOutput are then not looked
// at.
struct ControllerRouteCase {
    const char* name;
    std::uint32_t output;
    std::int16_t resize;
    std::uint16_t skew;
    RawRoute route;
    const char* writer;            // "image", "large" or none
    const char* preparedName;      // file name the writer was given, or null for the output
    std::uint32_t preparedOutput;  // output code of the type the writer was given
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name instead
// of dumping the bytes of the struct.
void PrintTo(const ControllerRouteCase& c, std::ostream* os) { *os << c.name; }

class RawRouteThroughControllerTest : public RawPageTest, public ::testing::WithParamInterface<ControllerRouteCase> {};

TEST_P(RawRouteThroughControllerTest, RecordsTheOutputNameOnEveryRoute) {
    const ControllerRouteCase& c = GetParam();
    SetJob(kFormatRawLines, c.output, c.resize, c.skew);
    const std::string out = (temp_ / "page.out").string();
    Image page = MakeRawPage(out, 64, 32);
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    EXPECT_EQ(core().GetSlotRoute(0), c.route);
    EXPECT_EQ(core().GetOutFileName(0)->toUtf8(), out);
    // Picks the log that should have an entry. It stays null for a page kept in memory, so the
    // loop below then requires both logs to be without a prepared path.
    const std::shared_ptr<WriterLog> used = c.writer == nullptr                ? nullptr
                                            : std::string(c.writer) == "image" ? imageLog_
                                                                               : largeLog_;
    for (const auto& log : {imageLog_, largeLog_}) {
        if (log != used) {
            EXPECT_TRUE(log->preparedPaths.empty());
        }
    }
    // The in-memory route has no writer to check. What counts is that the slot owns a buffer and
    // that the budget is charged for it: 64 x 32 pixels at one byte each, 2048 bytes.
    if (used == nullptr) {
        ASSERT_NE(core().RefPatImg(0), nullptr);
        EXPECT_NE(core().RefPatImg(0)->buffer, nullptr);
        EXPECT_EQ(core().GetPageBytesCharged(), 64u * 32u);
        return;
    }
    ASSERT_EQ(used->preparedPaths.size(), 1u);
    EXPECT_EQ(used->preparedPaths[0], c.preparedName ? (temp_ / c.preparedName).string() : out);
    // The type given to the writer describes the file it writes, which need not be the job's
    // output: the resized JPEG and the resized PDF both reach the writer with 4322, because each
    // first becomes a temporary TIFF.
    EXPECT_EQ(used->preparedTypes[0], MakeXformType(kFormatRawLines, c.preparedOutput));
    EXPECT_EQ(core().RefPatImg(0), nullptr);
}

// Skew correction outranks resizing: SkewedTiff and ResizedJpeg share the value 4550, yet the
// first stays in memory and the second goes to a temporary TIFF. MultiPdf stays in memory even
// with skew off, while a resized single-page PDF does not.
INSTANTIATE_TEST_SUITE_P(Table, RawRouteThroughControllerTest,
                         ::testing::Values(ControllerRouteCase{"LargeTiff", kFormatLargeTiff, 4553, ids::value::kOff,
                                                               RawRoute::LargeTiff, "large", nullptr, 4330},
                                           ControllerRouteCase{"Png", kFormatPng, 4553, ids::value::kOff,
                                                               RawRoute::ImageWriter, "image", nullptr, 4323},
                                           ControllerRouteCase{"ResizedJpeg", kFormatJpeg, 4550, ids::value::kOff,
                                                               RawRoute::TempTiff, "image", "Ysq_tmpTF000.TIF", 4322},
                                           ControllerRouteCase{"ResizedPdf", kFormatSinglePdf, 4554, ids::value::kOff,
                                                               RawRoute::TempTiff, "image", "Ysq_tmpTF000.TIF", 4322},
                                           ControllerRouteCase{"SkewedTiff", kFormatTiff, 4550, ids::value::kOn,
                                                               RawRoute::InMemory, nullptr, nullptr, 0},
                                           ControllerRouteCase{"MultiPdf", kFormatMultiPdf, 4553, ids::value::kOff,
                                                               RawRoute::InMemory, nullptr, nullptr, 0}));

TEST_F(RawPageTest, ReleaseFinishesTheWriterAndQueuesThePage) {
    SetJob(kFormatRawLines, kFormatLargeTiff);
    const std::string out = (temp_ / "large.tif").string();
    Image page = MakeRawPage(out);
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    EXPECT_EQ(largeLog_->Calls().back(), "Finish");
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(core().GetTotalImgCount(), 1u);
    EXPECT_NE(core().RefOptionInfo(0), nullptr);
}

// The real image writer is needed here, since the failure comes from a folder that does not exist.
// Both names must be cleared again, or the slot would look taken although no page was created.
TEST_F(RawPageTest, WriterThatCannotOpenItsOutputLeavesTheSlotEmpty) {
    core().SetRawWritersForTest(MakeImageWriter(), nullptr);
    SetJob(kFormatRawLines, kFormatTiff);
    Image page = MakeRawPage((temp_ / "missing" / "a.tif").string());
    EXPECT_EQ(SM_CreateImageInstance(page.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_NOT_WRITABLE);
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
    EXPECT_EQ(core().GetTmpFileName(0), nullptr);
}

// The writer completes the output, then the worker fails before the release
// looks: the page's output is removed, as for a failed finish.
class FailureWhileFinishingTest : public RawPageTest {
  protected:
    // Stands in for a worker failing at the worst moment. Setting the error from inside the finish
    // makes the timing exact without a second thread, while the writer itself still reports
    // success.
    void OnFinish() override { core().SetErrorMessage(SVM_ERR_IMAGE_IO); }
};

// Runs once through each writer, as both routes write straight to the caller's file. Initialising
// at the top of the loop starts a fresh job, so the second round uses slot 0 again and does not
// inherit the first round's error.
TEST_F(FailureWhileFinishingTest, StraightRouteOutputIsRemoved) {
    for (std::uint32_t output : {kFormatLargeTiff, std::uint32_t{kFormatPng}}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        SetJob(kFormatRawLines, output);
        const std::string out = (temp_ / "straight.out").string();
        Image page = MakeRawPage(out);
        Options options = MakeOptions();
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
        EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
        EXPECT_EQ(KeptError(), SVM_ERR_IMAGE_IO);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(core().GetOutFileName(0), nullptr) << "the slot is freed";
        EXPECT_EQ(core().RefOptionInfo(0), nullptr);
        EXPECT_EQ(core().GetTotalImgCount(), 0u);
    }
}

TEST_F(RawPageTest, FailedFinishRemovesTheTemporaryFile) {
    // Here the writer itself reports the failure when it finishes, and the release must pass on
    // that same code as the kept error.
    core().SetRawWritersForTest(RecordingWriter(imageLog_, SVM_ERR_IMAGE_IO), nullptr);
    SetJob(kFormatRawLines, kFormatJpegExif);
    Image page = MakeRawPage((temp_ / "exif.jpg").string());
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_IMAGE_IO);
    EXPECT_FALSE(fs::exists(temp_ / "Ysq_tmpEX000.JPG"));
    EXPECT_EQ(core().GetTotalImgCount(), 0u);
}

TEST_F(RawPageTest, ReleaseAfterCancelAbandonsThePage) {
    SetJob(kFormatRawLines, kFormatJpegExif);
    Image page = MakeRawPage((temp_ / "exif.jpg").string());
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    // The test puts the partial file there itself, so that the check for its removal below has
    // something to prove.
    std::ofstream(temp_ / "Ysq_tmpEX000.JPG") << "partial";
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
    EXPECT_EQ(imageLog_->Calls().back(), "Stop") << "abandoned, not completed";
    EXPECT_FALSE(fs::exists(temp_ / "Ysq_tmpEX000.JPG"));
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
}

// Both pages name the same document. Removing the failed page's output, as is done on the straight
// routes, would here destroy the page already saved, so the cleanup must stop at the page's own
// memory.
TEST_F(RawPageTest, FailedPageLeavesTheMultiPageDocumentAlone) {
    SetJob(kFormatRawLines, kFormatMultiPdf);
    const std::string document = (temp_ / "doc.pdf").string();
    Image first = MakeRawPage(document);
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(first.get()), 1u);
    ASSERT_EQ(FeedRawLines(100, 100), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    std::ofstream(document) << "%PDF- the worker's document with page 1";
    Image second = MakeRawPage(document);
    ASSERT_EQ(SM_CreateImageInstance(second.get()), 1u);
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
    EXPECT_TRUE(fs::exists(document));
    EXPECT_EQ(core().RefPatImg(1), nullptr) << "the abandoned page's memory is freed";
    EXPECT_EQ(core().GetPageBytesCharged(), 100u * 100u) << "page 1 stays charged";
}

TEST_F(RawPageTest, StopRemovesTheTemporaryFileAndFreesTheSlot) {
    SetJob(kFormatRawLines, kFormatJpeg, 4551);
    Image page = MakeRawPage((temp_ / "resized.jpg").string());
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    std::ofstream(temp_ / "Ysq_tmpTF000.TIF") << "partial";
    // Cancelling first leaves an error kept, which would make a release fail; the stop must still
    // do its cleanup and report success.
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(SM_StopXferRawData(), 1u) << "stopping does not look at the kept error";
    EXPECT_EQ(imageLog_->Calls().back(), "Stop");
    EXPECT_FALSE(fs::exists(temp_ / "Ysq_tmpTF000.TIF"));
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
    EXPECT_EQ(core().GetTmpFileName(0), nullptr);
}

TEST_F(RawPageTest, PageMemoryIsChargedAndReturned) {
    SetJob(kFormatRawLines, kFormatSinglePdf);
    Image page = MakeRawPage((temp_ / "a.pdf").string(), 1001, 10, 3);
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    // A row is 1001 x 3 = 3003 bytes with no padding; rounding rows up to four bytes would charge
    // 3004 each. Ten rows make 30030, and the last byte of the buffer is at 30029.
    EXPECT_EQ(core().GetPageBytesCharged(), 3003u * 10u);
    const PATIMG* image = core().RefPatImg(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, PATIMG_TYPE_COLOR);
    EXPECT_EQ(image->buffer[3003 * 10 - 1], 0) << "zero-filled";
    ASSERT_EQ(FeedRawLines(1001, 10, 3), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    // The page was released but no worker has taken it, so initialising must drop the queued page
    // and give its charge back.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    EXPECT_EQ(core().GetPageBytesCharged(), 0u);
}

TEST_F(RawPageTest, PageAboveTheWholeBudgetIsRefusedAtOnce) {
    // One byte less than the 10000 the page needs. No finished page could ever make enough room,
    // so the refusal is SVM_ERR_NO_MEMORY and not the code that invites a retry.
    core().SetPageBudget(100 * 100 - 1);
    SetJob(kFormatRawLines, kFormatSinglePdf);
    Image page = MakeRawPage((temp_ / "a.pdf").string());
    EXPECT_EQ(SM_CreateImageInstance(page.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_NO_MEMORY);
    EXPECT_EQ(core().RefPatImg(0), nullptr);
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
}

TEST_F(RawPageTest, PageOverTheBudgetWaitsOnlyForQueuedPagesAWorkerCanFinish) {
    // The budget of 15000 bytes holds one page of 10000 but not two, so the second page depends on
    // the first being given back.
    core().SetPageBudget(100 * 100 * 3 / 2);
    SetJob(kFormatRawLines, kFormatSinglePdf);
    Image first = MakeRawPage((temp_ / "a.pdf").string());
    Image second = MakeRawPage((temp_ / "b.pdf").string());
    Options options = MakeOptions();
    ASSERT_EQ(SM_CreateImageInstance(first.get()), 1u);
    ASSERT_EQ(FeedRawLines(100, 100), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    // Counted as finished while its memory is still held: nothing is queued.
    core().IncrementFinishedImgCount();
    EXPECT_EQ(SM_CreateImageInstance(second.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_NO_MEMORY);
    EXPECT_EQ(core().RefPatImg(1), nullptr);

    // A queued page with no worker to finish it: the wait ends at once.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetJob(kFormatRawLines, kFormatSinglePdf);
    ASSERT_EQ(SM_CreateImageInstance(first.get()), 1u);
    ASSERT_EQ(FeedRawLines(100, 100), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    EXPECT_EQ(SM_CreateImageInstance(second.get()), 0u);
    // Total is 1 and finished is 0, so a page is still queued and room may yet appear: the code
    // now differs from the one above. The budget set at the start still applies after the
    // initialising.
    EXPECT_EQ(KeptError(), SVM_ERR_NO_MEMORY_PAGE_RETRY);
    // Covers both refusals: neither slept on the test clock, so a caller is not held up when no
    // worker could free memory.
    EXPECT_TRUE(clock_->sleeps().empty());
    EXPECT_EQ(core().GetPageBytesCharged(), 100u * 100u);
}

}  // namespace

namespace {

// Raw pages for a large TIFF through the controller's own large-TIFF writer.
class LargeTiffPageTest : public ControllerTest {
  protected:
    // The output gets a folder of its own, made before the page is created, so that anything left
    // behind shows up. If an ASSERT fails here, GoogleTest skips the test body.
    void SetUp() override {
        ControllerTest::SetUp();
        SetJob(kFormatRawLines, kFormatLargeTiff);
        out_ = (temp_ / "out" / "large.tif").string();
        fs::create_directories(temp_ / "out");
        page_ = MakeRawPage(out_, 10, 4);
        ASSERT_EQ(SM_CreateImageInstance(page_.get()), 1u);
    }

    // Hands lines straight to the writer, past SM_XferRawData, so success is 0 here and not 1. A
    // line is 10 bytes, matching the 10 x 4 page.
    std::uint32_t Feed(std::uint32_t first, std::uint32_t count) {
        std::vector<std::uint8_t> lines(count * 10, 0x80);
        return core().RefLargeTiffWriter().ExecXferRawData(first, count, 10, lines.size(), lines.data());
    }

    // Looking at the whole folder also catches a partial file under another name, which a check of
    // out_ alone would miss.
    bool FolderIsEmpty() { return fs::is_empty(temp_ / "out"); }

    std::string out_;
    Image page_;
    Options options_ = MakeOptions();
};

TEST_F(LargeTiffPageTest, ReleasedWholePageIsWritten) {
    ASSERT_EQ(Feed(0, 4), 0u);
    EXPECT_FALSE(fs::exists(out_)) << "the output appears only when finished";
    ASSERT_EQ(SM_ReleaseImageInstance(options_.get()), 1u);
    // The 40 is the four lines of 10 bytes; the sum is 262. An exact size catches surplus or lost
    // bytes that a check for existence would let through.
    EXPECT_EQ(fs::file_size(out_), 8u + 40u + 198u + 16u);
    EXPECT_EQ(core().GetTotalImgCount(), 1u);
}

TEST_F(LargeTiffPageTest, ReleasedWithAKeptErrorLeavesNoFile) {
    // Two of four lines are missing as well, but the kept error is looked at first: the result is
    // SVM_ERR_CANCELLED and not SVM_ERR_RANGE.
    ASSERT_EQ(Feed(0, 2), 0u);
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(SM_ReleaseImageInstance(options_.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
    EXPECT_TRUE(FolderIsEmpty());
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
    // The writer is free for the next job's page.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetJob(kFormatRawLines, kFormatLargeTiff);
    ASSERT_EQ(SM_CreateImageInstance(page_.get()), 1u);
    ASSERT_EQ(Feed(0, 4), 0u);
    EXPECT_EQ(SM_ReleaseImageInstance(options_.get()), 1u);
    EXPECT_TRUE(fs::exists(out_));
}

TEST_F(LargeTiffPageTest, ShortPageFailsAtReleaseAndLeavesNoFile) {
    ASSERT_EQ(Feed(0, 3), 0u);
    EXPECT_EQ(SM_ReleaseImageInstance(options_.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_RANGE);
    EXPECT_TRUE(FolderIsEmpty());
    EXPECT_EQ(core().GetTotalImgCount(), 0u);
}

TEST_F(LargeTiffPageTest, StoppedPageLeavesNoFile) {
    ASSERT_EQ(Feed(0, 2), 0u);
    // Unlike a release, a stop does not ask for a whole page, so it succeeds with two of the four
    // lines and frees the slot.
    EXPECT_EQ(SM_StopXferRawData(), 1u);
    EXPECT_TRUE(FolderIsEmpty());
    EXPECT_EQ(core().GetOutFileName(0), nullptr);
}

}  // namespace
