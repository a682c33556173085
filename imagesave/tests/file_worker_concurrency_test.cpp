// File jobs end to end through SM_* on the worker thread, over generated
// scanned files: what each setting runs, the outputs checked with the
// independent readers, refused jobs, cancel, an unreadable page, an idle
// worker woken by a release, and the temporary folder after a job.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "orb_ids.h"
#include "support/file_job_fixture.h"
#include "support/image_checks.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using imagefixtures::Quote;
using imagefixtures::RunTool;

// What the project's decoder reads back from an output file. When the file cannot be opened both
// members keep their defaults, so a test that compares rows then fails on an empty array as well.
struct Decoded {
    imaging::ImageProperties properties;
    Bytes rows;
};

// Uses EXPECT and an early return because gtest's ASSERT macros only work in functions returning
// void. A failed open is recorded against the calling test, which then runs on with the empty
// result.
Decoded Decode(const fs::path& path) {
    Decoded d;
    imaging::Decoder decoder;
    EXPECT_TRUE(decoder.Open(path)) << path << ": " << decoder.message();
    if (decoder.error() != imaging::Error::None) return d;
    d.properties = decoder.properties();
    // Sized for the whole picture, so one ReadRows call fetches everything. A 40 x 30 page of
    // three 16-bit samples, for example, needs 240 x 30 = 7200 bytes if its rows are unpadded.
    d.rows.resize(decoder.rowBytes() * d.properties.height);
    EXPECT_TRUE(decoder.ReadRows(d.rows.data(), d.properties.height));
    return d;
}

// Adds the end of a job and two scan writers to the shared job fixture. A test sets the job,
// starts it, adds pages and calls Finish, and only then looks at the output files.
class FileWorkerTest : public FileJobTest {
  protected:
    // Ends the job and polls until the worker is done; the kept error.
    std::uint32_t Finish() {
        SM_EndXform();  // refused once an error is kept
        SM_ProgressInfo_struct info{};
        PollUntilDone(&info);
        EXPECT_EQ(info.done, 1);
        // Read only after the poll has ended, so that an error from the last page is already kept
        // when it is fetched.
        return KeptError();
    }
    // Writes the scan into the input folder and returns its path, so the call can stand directly
    // as an argument of AddPage. The pixels are taken by value and moved; a test that compares
    // them later passes a copy.
    fs::path ScanTiff(const std::string& name, imagefixtures::Pixels pixels, double dpi = 300,
                      std::uint16_t orientation = 0) {
        imagefixtures::TiffImage tiff;
        tiff.pixels = std::move(pixels);
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, dpi, dpi};
        tiff.orientation = orientation;
        EXPECT_TRUE(imagefixtures::WriteTiff(in_ / name, tiff));
        return in_ / name;
    }
    // The samples are always 8 bits wide, with 1 sample for grey and 3 for colour. JPEG is lossy,
    // so tests using these pages check sizes, tags or tool results and not exact rows.
    fs::path ScanJpeg(const std::string& name, std::uint32_t w, std::uint32_t h, std::uint32_t samples = 3) {
        imagefixtures::JpegImage jpeg;
        jpeg.pixels = imagefixtures::Pattern(w, h, 8, samples);
        jpeg.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        EXPECT_TRUE(imagefixtures::WriteJpeg(in_ / name, jpeg));
        return in_ / name;
    }
};

TEST_F(FileWorkerTest, TiffWithNothingRequestedRunsOnlyTheFinalConversion) {
    const imagefixtures::Pixels page = imagefixtures::Pattern(40, 30, 16, 3);
    SetFileJob(kFormatTiff, kFormatPng);
    ASSERT_EQ(SM_StartXform(), 1u);
    AddPage(ScanTiff("page.tif", page), out_ / "page.png");
    EXPECT_EQ(Finish(), 0u);
    // PNG can hold 16-bit samples without loss, so the rows must match byte for byte. A path that
    // went through 8 bits would already fail on the length.
    EXPECT_EQ(Decode(out_ / "page.png").rows, page.data);
    EXPECT_EQ(RunTool("pngcheck " + Quote(out_ / "page.png")).status, 0);
    // With resize, skew and direction all left off, the page must reach the output without a
    // single call into the engine.
    EXPECT_TRUE(engine_.Calls().empty());
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    EXPECT_TRUE(fs::exists(in_ / "page.tif")) << "the scanned file stays";
}

// Runs three jobs in one test. The second and third each start with SM_InitializeSaveModule, then
// set their own job and start it, because the previous job has been ended.
TEST_F(FileWorkerTest, JpegToTheExifJpegAndOtherInputs) {
    SetFileJob(kFormatJpeg, kFormatJpegExif, kResizeNone, ids::value::kOff, ids::value::kOff, 4462);
    ASSERT_EQ(SM_StartXform(), 1u);
    AddPage(ScanJpeg("a.jpg", 80, 60, 1), out_ / "a.jpg");
    EXPECT_EQ(Finish(), 0u);
    const fs::path out = out_ / "a.jpg";
    // The scan has one sample, yet the output must be colour: djpeg writes P6 for colour and P5
    // for grey. The eight bytes kept by head are exactly the marker, the newline and "80 60".
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(out) + " | head -c 8").output, "P6\n80 60");
    EXPECT_EQ(RunTool("exiftool -s -s -s -Make -Model -Software -ExifImageWidth " + Quote(out)).output,
              "Vessa\nTest-01\nOrbelle\n80\n");
    EXPECT_EQ(JpegQuality(out), 99);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());

    // A JPEG labelled TIFF converts by its content; so does a large TIFF
    // (read as TIFF) with a rotation code.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetFileJob(kFormatTiff, kFormatTiff);
    ASSERT_EQ(SM_StartXform(), 1u);
    AddPage(ScanJpeg("b.jpg", 50, 20), out_ / "b.tif");
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Decode(out_ / "b.tif").properties.width, 50u);
    EXPECT_NE(RunTool("tiffinfo " + Quote(out_ / "b.tif")).output.find("Image Width: 50"), std::string::npos);

    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetFileJob(kFormatLargeTiff, kFormatLargeTiff);
    ASSERT_EQ(SM_StartXform(), 1u);
    const imagefixtures::TiffImage scan = imagefixtures::LzwGreyScan(30, 20);
    ASSERT_TRUE(imagefixtures::WriteTiff(in_ / "large.tif", scan));
    AddPage(in_ / "large.tif", out_ / "large.tif", 4751);
    EXPECT_EQ(Finish(), 0u);
    // Code 4751 is one quarter turn, so the 30 x 20 scan is compared with its pixels turned once
    // by the test's own helper.
    EXPECT_EQ(Decode(out_ / "large.tif").rows, TurnedByHand(scan.pixels, 1).data);
    EXPECT_NE(RunTool("tiffinfo " + Quote(out_ / "large.tif")).output.find("Compression Scheme: None"),
              std::string::npos);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
}

// Each row of the table is a complete job with its own settings. The sizes also fix the order of
// the steps: with 4751 and 4554 the 400 x 300 page becomes 300 x 400 and then 90 x 120, whereas
// resizing first would give 160 x 120 and a turned result of 120 x 160.
TEST_F(FileWorkerTest, RotationResizeAndCorrectionTogether) {
    struct Case {
        const char* what;
        std::uint32_t input, output;
        std::int16_t rotation, resize;
        std::uint16_t skew, direction;
        int detected;                 // the engine's direction
        std::uint32_t width, height;  // of the output
        int turns;                    // of the page, when the output is lossless and not resized
    };
    const Case cases[] = {
        {"rotation only", kFormatTiff, kFormatTiff, 4753, kResizeNone, ids::value::kOff, ids::value::kOff, 0, 30, 40,
         3},
        {"rotation and correction", kFormatTiff, kFormatPng, 4751, kResizeNone, ids::value::kOn, ids::value::kOn, 180,
         30, 40, 1},
        {"correction only, nothing found", kFormatTiff, kFormatTiff, 4750, kResizeNone, ids::value::kOff,
         ids::value::kOn, 0, 40, 30, 0},
        {"rotation and resize", kFormatTiff, kFormatTiff, 4751, 4554, ids::value::kOff, ids::value::kOff, 0, 90, 120,
         -1},
        {"all, to the Exif JPEG", kFormatJpeg, kFormatJpegExif, 4752, 4554, ids::value::kOn, ids::value::kOn, 180, 160,
         120, -1},
        {"resize, to JPEG", kFormatJpeg, kFormatJpeg, 4750, 4555, ids::value::kOff, ids::value::kOff, 0, 106, 79, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        // Calls recorded for the previous case would otherwise be counted in the spdetect check
        // below. The detection is set again right after, as each case has its own direction.
        engine_.Clear();
        engine_.SetDetection(c.detected, 0.0);
        SetFileJob(c.input, c.output, c.resize, c.skew, c.direction);
        // 40 x 30 for the lossless cases, 400 x 300 for the resized ones.
        const bool small = c.resize == kResizeNone;
        // Only the small grey page is ever compared pixel by pixel. The JPEG cases scan a separate
        // file instead of this page, so a new JPEG case must keep its turns at -1.
        const imagefixtures::Pixels page =
            small ? imagefixtures::Asymmetric(40, 30, 8, 1) : imagefixtures::Pattern(400, 300, 8, 3);
        fs::path scanned;
        if (c.input == kFormatJpeg) {
            scanned = ScanJpeg("page.jpg", 400, 300);
        } else {
            scanned = ScanTiff("page.tif", page);
        }
        // The same neutral name serves TIFF, PNG and JPEG outputs, so the format has to come from
        // the job's output code and not from an extension.
        const fs::path out = out_ / "page.out";
        ASSERT_EQ(SM_StartXform(), 1u);
        AddPage(scanned, out, c.rotation);
        EXPECT_EQ(Finish(), 0u);
        const Decoded d = Decode(out);
        EXPECT_EQ(d.properties.width, c.width);
        EXPECT_EQ(d.properties.height, c.height);
        // A half-turn correction after the rotation: the engine's turn comes on top.
        const int turns = c.turns + (c.detected == 180 ? 2 : 0);
        // Tests the table's value and not the sum. In the case "all, to the Exif JPEG" the sum is
        // -1 + 2 = 1, which would wrongly start a comparison. For "rotation and correction" it is
        // 1 + 2 = 3 quarter turns.
        if (c.turns >= 0) {
            EXPECT_EQ(d.rows, TurnedByHand(page, turns).data);
        }
        const bool corrects = c.skew == ids::value::kOn || c.direction == ids::value::kOn;
        // One detection serves both settings: with skew and direction both on, the count is still
        // one per page.
        EXPECT_EQ(engine_.CallsNamed("spdetect").size(), corrects ? 1u : 0u);
        EXPECT_EQ(engine_.LiveBuffers(), 0u);
        if (c.output == kFormatJpegExif) {
            EXPECT_EQ(RunTool("exiftool -s -s -s -Make " + Quote(out)).output, "Vessa\n");
        }
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
        // Every case writes to this path, so a file left behind could let the next case pass
        // without having written anything.
        fs::remove(out);
    }
}

TEST_F(FileWorkerTest, JobsTheWorkerCannotDoFailBeforeAnyStep) {
    // PDF output or raw input: the worker refuses them itself (dispatch sends
    // them elsewhere).
    for (std::uint32_t type :
         {MakeXformType(kFormatTiff, kFormatSinglePdf), MakeXformType(kFormatJpeg, kFormatMultiPdf),
          MakeXformType(kFormatRawLines, kFormatTiff)}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        Xform job = MakeXform(XformInput(type), XformOutput(type));
        // Hands the job straight to the core and runs the worker function on the test's own
        // thread, so its return value can be checked without SM_StartXform or polling.
        ASSERT_EQ(core().SetXformInfo(job.get()), 0u);
        EXPECT_EQ(core().XformThreadFileToImage(), SVM_ERR_MODE);
    }
    // Input 4323 would count pages done with nothing written.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetFileJob(kFormatPng, kFormatTiff);
    imagefixtures::PngImage png;
    png.pixels = imagefixtures::Pattern(10, 10, 8, 3);
    ASSERT_TRUE(imagefixtures::WritePng(in_ / "page.png", png));
    ASSERT_EQ(SM_StartXform(), 1u);
    Image page = MakePage((in_ / "page.png").string(), (out_ / "page.tif").string());
    Options options = MakeOptions();
    // The job may already have failed by the time the page is created, so a refusal here is
    // accepted. The page is released only when the creation succeeded, and the outcome is judged
    // by the kept error.
    if (SM_CreateImageInstance(page.get()) == 1) SM_ReleaseImageInstance(options.get());
    EXPECT_EQ(Finish(), SVM_ERR_MODE);
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
    EXPECT_EQ(core().GetFinishedImgCount(), 0u);
}

// Two gates make the timing certain: the worker opens one on entering detection and then waits on
// the other. The cancel flag is therefore set while the first page is half done and the second is
// still queued.
TEST_F(FileWorkerTest, CancelStopsBeforeTheNextImage) {
    // Skew correction is switched on only so that the worker calls the engine's detection, which
    // is where the hook can hold it.
    SetFileJob(kFormatTiff, kFormatTiff, kResizeNone, ids::value::kOn);
    Gate inside, go;
    engine_.onDetect = [&] {
        inside.Open();
        go.Wait();
    };
    ASSERT_EQ(SM_StartXform(), 1u);
    AddPage(ScanTiff("a.tif", imagefixtures::Pattern(20, 10, 8, 1)), out_ / "a.tif");
    AddPage(ScanTiff("b.tif", imagefixtures::Pattern(20, 10, 8, 1)), out_ / "b.tif");
    ASSERT_TRUE(inside.Wait());  // the worker is inside the first image
    EXPECT_EQ(SM_SetCancelFlag(), 1u);
    go.Open();
    SM_ProgressInfo_struct info{};
    // SM_EndXform is not called here, so the cancel alone must bring the job to done.
    EXPECT_EQ(PollUntilDone(&info), 0u);
    EXPECT_EQ(info.done, 1);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
    EXPECT_TRUE(fs::exists(out_ / "a.tif")) << "the image under way is finished";
    EXPECT_FALSE(fs::exists(out_ / "b.tif")) << "the next one is not started";
    EXPECT_EQ(engine_.CallsNamed("spdetect").size(), 1u);
}

TEST_F(FileWorkerTest, UnreadablePageKeepsItsCodeAndLeavesNoOutput) {
    SetFileJob(kFormatTiff, kFormatJpeg);
    const fs::path page = ScanTiff("page.tif", imagefixtures::Pattern(64, 64, 8, 3));
    // The page has 64 x 64 x 3 = 12288 bytes of samples, so a file cut to 600 bytes cannot hold
    // them, compressed or not, for a pattern that must be read in full.
    ASSERT_TRUE(imagefixtures::Truncate(page, 600));
    ASSERT_EQ(SM_StartXform(), 1u);
    AddPage(page, out_ / "page.jpg");
    EXPECT_EQ(Finish(), SVM_ERR_IMAGE_IO);
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
    EXPECT_EQ(core().GetFinishedImgCount(), 0u);
}

TEST_F(FileWorkerTest, IdleWorkerTakesAReleasedPageWithoutTheClockMoving) {
    const dispatch::SteadyTime start = dispatch::now();
    SetFileJob(kFormatTiff, kFormatTiff);
    ASSERT_EQ(SM_StartXform(), 1u);
    // Without this wait the page could be queued before the worker went idle, and the test would
    // pass without any wake-up having taken place.
    ASSERT_TRUE(clock_->waitUntilBlocked(1)) << "the worker waits for work";
    AddPage(ScanTiff("page.tif", imagefixtures::Pattern(16, 8, 8, 1)), out_ / "page.tif");
    // The limit uses real time because the test's clock stands still. A missed wake-up then ends
    // as a failed check after 20 seconds instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (core().GetFinishedImgCount() < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(core().GetFinishedImgCount(), 1u);
    EXPECT_EQ(dispatch::now(), start);
    EXPECT_EQ(Finish(), 0u);
    EXPECT_TRUE(fs::exists(out_ / "page.tif"));
}

TEST_F(FileWorkerTest, SeveralPagesOfEveryOutputPassTheIndependentReaders) {
    struct Case {
        std::uint32_t output;
        const char* name;
        // A shell command in which every {} stands for the quoted output path; the Exif case uses
        // it twice. Its exit status decides the check.
        std::string check;
    };
    const Case cases[] = {
        {kFormatJpeg, "p.jpg", "djpeg -pnm {} > /dev/null"},
        {kFormatJpegExif, "p.jpg", "exiftool -s -s -s -Make {} | grep -qx Vessa && djpeg {} > /dev/null"},
        {kFormatTiff, "p.tif", "tiffinfo -D {} > /dev/null"},
        {kFormatPng, "p.png", "pngcheck -q {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        SetFileJob(kFormatTiff, c.output);
        ASSERT_EQ(SM_StartXform(), 1u);
        for (int i = 0; i < 3; ++i) {
            // Page 1 is grey between two colour pages, so the sample count changes within one job,
            // and page 2 also gets rotation code 4752.
            AddPage(ScanTiff("s" + std::to_string(i) + ".tif", imagefixtures::Pattern(64, 40, 8, i == 1 ? 1 : 3)),
                    out_ / (std::to_string(i) + c.name), i == 2 ? 4752 : kRotationNone);
        }
        EXPECT_EQ(Finish(), 0u);
        for (int i = 0; i < 3; ++i) {
            std::string command = c.check;
            const std::string path = Quote(out_ / (std::to_string(i) + c.name));
            // Replaces until no {} is left, so the path itself must not contain {} or the loop
            // would never end. For page 0 as PNG the file name is 0p.png.
            for (std::size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, path);
            const auto tool = RunTool(command);
            // The command is printed because both JPEG cases share the name p.jpg, and the trace
            // alone would not tell them apart.
            EXPECT_EQ(tool.status, 0) << command << "\n" << tool.output;
        }
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

}  // namespace
