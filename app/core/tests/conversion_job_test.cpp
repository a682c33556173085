/*
 * Runs ConversionJob on small real page files and checks the returned code, the files left on disk
 * and the driver's page list. Pages reach ExecuteXfromFormat and ExecuteOCR through
 * driver_->ScannedImages(), while ExecuteChangeFormat takes them as an argument. The settings a
 * test puts in input_, output_, searchable_ and compression_ reach the job through a hook set in
 * SetUp, so they must be in place before the run. Where a test needs a certain engine behaviour,
 * it overrides single engine functions.
 */
#include "core/conversion_job.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/file_ops.h"
#include "image_support.h"
#include "imagefixtures/tools.h"

namespace {

using imagetest::EngineFixture;
using imagetest::WritePage;
namespace fs = std::filesystem;

constexpr unsigned kKind = 3;  // the conversion kind handed to the settings model

// A file that cannot be opened reads as an empty string, so a comparison with known content also
// proves that the file exists.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

core::ImageObject Object(const std::string& path, core::ImageInfo info = {}) { return {path, info}; }

// Gives real values for the properties that other tests leave at -1 to have them taken from the
// file's header.
core::ImageInfo Known(int depth, int dataDepth, int w, int h, int dpi) { return {depth, dataDepth, w, h, dpi, 4750}; }

class ConversionTest : public EngineFixture {
  protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The hook reads the members when it is called, not now, so a test can still change them
        // after SetUp.
        SetXform([this](ISM_XFORM_INFO* x, uint32_t) {
            imagetest::FillXform(x, input_, output_);
            // Set after FillXform so that the fixture's values are the ones that stand.
            x->SetSearchablePDF(static_cast<short>(searchable_));
            x->SetPDFCompression(static_cast<short>(compression_));
        });
    }
    void TearDown() override {
        // File operations are process-wide; without this, the failing ones of one test would carry
        // over into the next.
        core::SetFileOperations(nullptr);
        EngineFixture::TearDown();
    }
    std::string Out(const std::string& name) const { return (dir_ / "out" / name).string(); }
    // The defaults match Known(24, 24, 40, 30, 300), so page and properties agree unless a test
    // wants them apart. The pattern is masked to a byte because it can exceed one: the last
    // pixel's third channel is 195 + 87 + 80 = 362, stored as 106.
    std::string Tiff(const std::string& name, uint32_t w = 40, uint32_t h = 30, int depth = 24, double dpi = 300) {
        const std::string path = Page(name);
        WritePage(path, imaging::Format::Tiff, w, h, depth, dpi,
                  [](uint32_t x, uint32_t y, int k) { return (x * 5 + y * 3 + static_cast<uint32_t>(k) * 40) & 0xFF; });
        return path;
    }
    std::string Jpeg(const std::string& name, double dpi = 300) {
        const std::string path = Page(name);
        // No mask is needed: the largest value is 39 * 6 = 234.
        WritePage(path, imaging::Format::Jpeg, 40, 30, 24, dpi, [](uint32_t x, uint32_t, int) { return x * 6; });
        return path;
    }

    // The defaults describe a TIFF page going into a PDF that is neither searchable nor highly
    // compressed.
    unsigned input_ = 4322;
    unsigned output_ = 4325;
    int searchable_ = 4081;
    int compression_ = 4480;
};

TEST_F(ConversionTest, APageAlreadyInTheOutputFormatIsMovedWithoutTheEngine) {
    const std::string page = Jpeg("IMG_20240131_0001.jpg");
    // Read before the run, since the move takes the page away. Equal bytes afterwards show that
    // the picture was not encoded again.
    const std::string bytes = Read(page);
    driver_->ScannedImages() = {Object(page, {-1, -1, -1, -1, -1, 4750})};
    std::vector<core::ImageObject> outputs = {Object(Out("IMG_0001.jpg"))};
    core::ConversionJob job(*driver_);
    EXPECT_EQ(job.ExecuteXfromFormat(&outputs, 123456, kKind, nullptr), 0u);
    EXPECT_EQ(Read(Out("IMG_0001.jpg")), bytes);
    EXPECT_FALSE(fs::exists(page));
    EXPECT_EQ(driver_->InitializeCount(), 0);
    EXPECT_TRUE(engine_.Calls().empty());
    ASSERT_EQ(driver_->ScannedImages().size(), 1u);
    // The driver's list must follow the file to its new place, or later users of the list would
    // look for the old path.
    EXPECT_EQ(driver_->ScannedImages()[0].path, Out("IMG_0001.jpg"));
}

TEST_F(ConversionTest, TwoPagesIntoOneSinglePagePdfNameBecomeOneDocument) {
    driver_->ScannedImages() = {Object(Tiff("p1.tif"), Known(24, 24, 40, 30, 300)),
                                Object(Tiff("p2.tif"), Known(24, 24, 40, 30, 300))};
    // Copied first because the run replaces the entries of the driver's list.
    const std::vector<std::string> pages = {driver_->ScannedImages()[0].path, driver_->ScannedImages()[1].path};
    std::vector<core::ImageObject> outputs = {Object(Out("IMG_0001.pdf"))};
    core::ConversionJob job(*driver_);
    ASSERT_EQ(job.ExecuteXfromFormat(&outputs, 123456, kKind, nullptr), 0u);
    const auto info = imagefixtures::RunTool("pdfinfo " + imagefixtures::Quote(Out("IMG_0001.pdf")));
    EXPECT_THAT(info.output, testing::ContainsRegex("Pages: +2\n"));
    // A zero status means that qpdf found neither errors nor warnings in the document's structure.
    EXPECT_EQ(imagefixtures::RunTool("qpdf --check " + imagefixtures::Quote(Out("IMG_0001.pdf"))).status, 0);
    // The pages are gone once the document is in place; nothing is left behind.
    for (const std::string& p : pages) EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(job.LeftFiles().empty());
    // Compares the whole folder, so a stray work file would show up as well.
    EXPECT_EQ(imagefixtures::ListFolder(dir_ / "out"), std::vector<std::string>{"IMG_0001.pdf"});
}

// The progress window says what the run does: text recognition only for a
// searchable PDF, then the saving of the output.
TEST_F(ConversionTest, EachStepReportsItsOwnStatus) {
    struct Case {
        const char* what;
        bool jpegPage;
        unsigned output;
        int searchable;
        std::vector<uint32_t> statuses;
    };
    const Case cases[] = {
        {"a JPEG page kept as JPEG", true, 4320, 4081, {core::kStatusSaving}},
        {"into a PDF", false, 4325, 4081, {core::kStatusMakingPdf, core::kStatusSaving}},
        {"into a searchable PDF", false, 4325, 4080, {core::kStatusRecognising, core::kStatusSaving}},
        {"into a PNG", false, 4323, 4081, {core::kStatusConverting, core::kStatusSaving}},
    };
    // Indexed by output - 4320: 4320 gives ".jpg", 4323 ".png" and 4325 ".pdf". The empty slots
    // belong to formats that no case uses.
    const char* extension[] = {".jpg", "", "", ".png", "", ".pdf"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name for each case, so an output of an earlier case cannot make this one take a
        // free name instead.
        const std::string name = "status" + std::to_string(n++);
        input_ = c.jpegPage ? 4320 : 4322;
        output_ = c.output;
        searchable_ = c.searchable;
        const std::string page = c.jpegPage ? Jpeg(name + ".jpg") : Tiff(name + ".tif");
        driver_->ScannedImages() = {
            Object(page, c.jpegPage ? core::ImageInfo{-1, -1, -1, -1, -1, 4750} : Known(24, 24, 40, 30, 300))};
        std::vector<core::ImageObject> outputs = {Object(Out(name + extension[c.output - 4320]))};
        std::vector<uint32_t> seen;
        core::ConversionJob job(*driver_);
        // The callback collects every report, repeats included.
        ASSERT_EQ(job.ExecuteXfromFormat(&outputs, 123456, kKind,
                                         [&](SM_ProgressInfo_struct r) { seen.push_back(r.scanStatusMsg); }),
                  0u);
        // Compares the full sequence, so a repeated, missing or misplaced status fails.
        EXPECT_EQ(seen, c.statuses);
    }
}

// Searchable PDF and high compression by the pages' properties: the record the
// engine gets says what the run asked for.
TEST_F(ConversionTest, PageLimitsDecideSearchableAndHighCompression) {
    // Every case asks for both features; the table says what is left of them. Too fine, too coarse
    // or too wide a page loses both, while black and white loses only the high compression.
    searchable_ = 4080;
    compression_ = 4481;
    struct Case {
        const char* what;
        bool jpeg;
        core::ImageInfo info;
        int searchable, compression;
    } cases[] = {
        {"300 dpi colour", false, Known(24, 24, 40, 30, 300), 4080, 4481},
        {"601 dpi", false, Known(24, 24, 40, 30, 601), 4081, 4480},
        {"74 dpi", false, Known(24, 24, 40, 30, 74), 4081, 4480},
        {"10201 wide", false, Known(24, 24, 10201, 30, 300), 4081, 4480},
        {"black and white", false, Known(1, 1, 40, 30, 300), 4080, 4480},
        // A JPEG page carries -1s: its header says 300 dpi.
        {"JPEG of unknown properties", true, {-1, -1, -1, -1, -1, 4750}, 4080, 4481},
        {"JPEG at 700 dpi", true, {-1, -1, -1, -1, -1, 4750}, 4081, 4480},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "page" + std::to_string(n++);
        // The TIFF file is the same in each case, 40 by 30 at 300 dpi; only the properties passed
        // along differ, so those must decide. For a JPEG the properties are unknown, and the
        // resolution goes into the file's header: 700 if the case's name contains "700", else 300.
        const std::string page =
            c.jpeg ? Jpeg(name + ".jpg", std::string(c.what).find("700") != std::string::npos ? 700 : 300)
                   : Tiff(name + ".tif");
        input_ = c.jpeg ? 4320 : 4322;
        // Neither -1 is an expected value, so a run that never hands its record to the engine
        // fails the checks.
        int searchable = -1, compression = -1;
        // Copies the two settings out during the call, then answers 0 to make the job stop there.
        // That is why the run below must return an error.
        engine_.Override<&SCM_SetXformInfo>([&](const ISM_XFORM_INFO* x) {
            searchable = x->GetSearchablePDF();
            compression = x->GetPDFCompression();
            return static_cast<unsigned char>(0);  // no need to run it
        });
        std::vector<core::ImageObject> inputs = {Object(page, c.info)};
        core::ConversionJob job(*driver_);
        EXPECT_NE(job.ExecuteChangeFormat(nullptr, 123456, inputs, Out(name + ".pdf"), kKind, nullptr), 0u);
        EXPECT_EQ(searchable, c.searchable);
        EXPECT_EQ(compression, c.compression);
        // The failed run keeps its page.
        EXPECT_TRUE(fs::exists(page));
    }
}

TEST_F(ConversionTest, AnExistingNameGivesTheFirstFreeNameInTheList) {
    output_ = 4320;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // job looks for free names.
    std::ofstream(Out("IMG_0001.jpg")) << "someone else's";
    std::ofstream(Out("IMG_0002.jpg")) << "someone else's";
    driver_->ScannedImages() = {Object(Tiff("a.tif"), Known(24, 24, 40, 30, 300)),
                                Object(Tiff("b.tif"), Known(24, 24, 40, 30, 300))};
    std::vector<core::ImageObject> outputs = {Object(Out("IMG_0001.jpg")), Object(Out("IMG_0002.jpg"))};
    core::ConversionJob job(*driver_);
    ASSERT_EQ(job.ExecuteXfromFormat(&outputs, 123456, kKind, nullptr), 0u);
    EXPECT_EQ(Read(Out("IMG_0001.jpg")), "someone else's");
    ASSERT_EQ(driver_->ScannedImages().size(), 2u);
    // The suffix goes before the extension, and each name is solved on its own: the first page
    // does not move on to the next number.
    EXPECT_EQ(driver_->ScannedImages()[0].path, Out("IMG_0001(0).jpg"));
    EXPECT_EQ(driver_->ScannedImages()[1].path, Out("IMG_0002(0).jpg"));
    for (const auto& o : driver_->ScannedImages()) {
        // Looks at the content, not the name: the TIFF pages must really have become JPEGs.
        EXPECT_EQ(imaging::DetectFileFormat(o.path), imaging::Format::Jpeg) << o.path;
    }
}

// The file system refuses the finished output: the code says so, and both the
// output and the pages stay where they are for the recovery of the run.
TEST_F(ConversionTest, AFullDiskOnTheFinalCopyGivesItsCodeAndKeepsEverything) {
    // Fails only for files leaving the temporary folder, so the job's other moves and copies still
    // work and the run gets as far as its last step.
    class FullDisk : public core::SystemFileOperations {
      public:
        int Move(const std::string& from, const std::string& to) override {
            // EXDEV says that source and target are on different file systems, where a rename
            // cannot work, and so leads the job to try a copy.
            return from.find("/temp/") != std::string::npos ? EXDEV : SystemFileOperations::Move(from, to);
        }
        int Copy(const std::string& from, const std::string& to) override {
            // ENOSPC is the full disk, met by that copy.
            return from.find("/temp/") != std::string::npos ? ENOSPC : SystemFileOperations::Copy(from, to);
        }
    };
    core::SetFileOperations(std::make_shared<FullDisk>());
    output_ = 4322;
    const std::string page = Tiff("p.tif");
    std::vector<core::ImageObject> inputs = {Object(page, Known(24, 24, 40, 30, 300))};
    inputs[0].info.rotation = 4751;  // a turn: through the engine
    core::ConversionJob job(*driver_);
    EXPECT_EQ(job.ExecuteChangeFormat(nullptr, 123456, inputs, Out("IMG_0001.tif"), kKind, nullptr), 0x9E701u);
    EXPECT_FALSE(fs::exists(Out("IMG_0001.tif")));
    // The finished output, still in the temporary folder, and the page it was made from.
    ASSERT_EQ(job.LeftFiles().size(), 2u);
    for (const std::string& f : job.LeftFiles()) EXPECT_TRUE(fs::exists(f)) << f;
    // The engine must be given back on the failing path too, or the next operation would wait for
    // it.
    EXPECT_FALSE(driver_->EngineHeld());
}

// The OCR run copies each page into the temporary folder; its clean-up removes
// exactly those copies, never a file of the same name that was there before.
TEST_F(ConversionTest, OcrCleanUpRemovesOnlyItsOwnCopies) {
    // Has the same file name as the page below, so the job has to choose another name for its
    // copy.
    const std::string bystander = (dir_ / "temp" / "page.jpg").string();
    std::ofstream(bystander) << "not ours";
    const std::string page = Jpeg("page.jpg");
    std::vector<std::string> seen;
    engine_.Override<&SCM_SetOCRInfo>([](unsigned, unsigned) { return static_cast<unsigned char>(1); });
    engine_.Override<&SCM_StartOCR>([] { return static_cast<unsigned char>(1); });
    engine_.Override<&SCM_CreateImageInstanceOCR>([&](const ISM_IMAGE_INFO* image) {
        // Keeps the path the engine was given, to check later which file the job made and removed.
        seen.push_back(image->GetInFilePath()->toUtf8());
        // The job expects a document at the output path, so the override writes a short text in
        // the engine's place.
        std::ofstream(image->GetOutFilePath()->toUtf8()) << "%PDF-1.7 searchable";
        return static_cast<unsigned char>(1);
    });
    engine_.Override<&SCM_ReleaseImageInstanceOCR>([] { return static_cast<unsigned char>(1); });
    engine_.Override<&SCM_EndOCR>([] { return static_cast<unsigned char>(1); });
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        // Reports completion at the first poll, which ends the job's wait.
        p->done = 1;
        return static_cast<unsigned char>(1);
    });
    driver_->ScannedImages() = {Object(page, {-1, -1, -1, -1, -1, 4750})};
    std::vector<core::ImageObject> outputs = {Object(Out("IMG_0001.pdf"))};
    core::ConversionJob job(*driver_);
    ASSERT_EQ(job.ExecuteOCR(&outputs, 123456, nullptr), 0u);
    ASSERT_EQ(seen.size(), 1u);
    // The engine must work on a copy: neither the file that was there before nor the page itself.
    EXPECT_NE(seen[0], bystander);
    EXPECT_NE(seen[0], page);
    EXPECT_FALSE(fs::exists(seen[0]));       // our copy went
    EXPECT_EQ(Read(bystander), "not ours");  // theirs stayed
    // The override's text under the final name shows that the engine's output was put in place.
    EXPECT_EQ(Read(Out("IMG_0001.pdf")), "%PDF-1.7 searchable");
}

TEST_F(ConversionTest, AnEngineRunThatNeverEndsFailsWithinTheBounds) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // The clock moves on by itself when the job waits, so the time limits pass without the test
    // really waiting.
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    output_ = 4320;
    // The engine accepts the end call, but the progress below is all zeros and never says done.
    // Only the job's own time limit can finish the run.
    engine_.Override<&SCM_EndXform>([] { return static_cast<unsigned char>(1); });
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        return static_cast<unsigned char>(1);
    });
    const std::string page = Tiff("p.tif");
    std::vector<core::ImageObject> inputs = {Object(page, Known(24, 24, 40, 30, 300))};
    core::ConversionJob job(*driver_);
    EXPECT_EQ(job.ExecuteChangeFormat(nullptr, 123456, inputs, Out("IMG_0001.jpg"), kKind, nullptr),
              core::kErrorConversionFailed);
    // The code is returned and also stored in the driver, where a caller that asks for the last
    // error finds it.
    EXPECT_EQ(driver_->LastError(), core::kErrorConversionFailed);
    // The job must also tell the engine to stop, not just give up waiting.
    EXPECT_TRUE(engine_.Called("SCM_SetCancelFlag"));
    // The page stays, so the conversion can be tried again.
    EXPECT_TRUE(fs::exists(page));
}

}  // namespace
