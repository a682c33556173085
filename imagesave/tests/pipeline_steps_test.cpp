// The per-image steps run directly on a slot, with the recording engine: the
// hand-over through the temporary names, the raw page resized as TIFF, the
// corrected or uncorrected page of the skew step, the page loaded into memory,
// and what a failing step leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "image_to_image_xform.h"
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

// The checks in here are EXPECT, because gtest's ASSERT cannot be used in a function that returns
// a value. After a failed open it therefore returns by itself, with no rows and with the caller's
// properties untouched.
Bytes RowsOf(const fs::path& path, imaging::ImageProperties* properties = nullptr) {
    imaging::Decoder decoder;
    EXPECT_TRUE(decoder.Open(path)) << decoder.message();
    if (decoder.error() != imaging::Error::None) return {};
    if (properties != nullptr) *properties = decoder.properties();
    Bytes rows(decoder.rowBytes() * decoder.properties().height);
    EXPECT_TRUE(decoder.ReadRows(rows.data(), decoder.properties().height));
    return rows;
}

class StepTest : public FileJobTest {
  protected:
    // The job's record as the worker clones it.
    Xform Job() {
        // CloneXformInfo hands back a bare pointer, which is put into the wrapper's p at once; the
        // steps then take it through get().
        ISM_XFORM_INFO* copy = nullptr;
        EXPECT_EQ(core().CloneXformInfo(&copy), 0u);
        Xform x;
        x.p = copy;
        return x;
    }
    // A slot without a name gives an empty string, so a comparison with the expected path fails
    // instead of a null pointer being read.
    std::string Tmp(std::uint32_t slot) {
        const foundation::WString* name = core().GetTmpFileName(slot);
        return name == nullptr ? std::string() : name->toUtf8();
    }
    // The file goes into in_, whatever its name. The 600 dpi default is what the resolution of 360
    // in the PDF test is worked out from.
    fs::path Scan(const std::string& name, std::uint32_t w, std::uint32_t h, std::uint32_t samples = 3,
                  double dpi = 600) {
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(w, h, 8, samples);
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, dpi, dpi};
        EXPECT_TRUE(imagefixtures::WriteTiff(in_ / name, tiff));
        return in_ / name;
    }
    void ExpectExifOutput(const fs::path& out) {
        // With -s three times exiftool prints the bare values, one to a line, so the whole output
        // can be compared as one string.
        const auto tags = RunTool("exiftool -s -s -s -Make -Model -Software " + Quote(out));
        EXPECT_EQ(tags.output, "Vessa\nTest-01\nOrbelle\n");
        // djpeg starts a colour image with P6 and a grey one with P5, so these two bytes show both
        // that the thumbnail decodes and that it is colour.
        EXPECT_EQ(RunTool("exiftool -b -ThumbnailImage " + Quote(out) + " | djpeg -pnm | head -c 2").output, "P6");
    }
};

TEST_F(StepTest, ExifJpegThroughTheResizedOrTheTemporaryJpeg) {
    // Resize, then the final conversion, then the Exif block.
    SetFileJob(kFormatTiff, kFormatJpegExif, 4550);
    const fs::path out = out_ / "a.jpg";
    AddPage(Scan("a.tif", 1000, 800), out);
    Xform job = Job();
    // The input here is the scan itself, so the delete flag, the argument after the job, is 0. The
    // later steps pass 1, because what they read is an intermediate.
    ASSERT_EQ(core().XformTiffToImageWithResize(0, job.get(), 0, 1), 0u);
    EXPECT_EQ(Tmp(0), (work_ / "Ysq_tmpSZ000.TIF").string());
    EXPECT_TRUE(fs::exists(in_ / "a.tif")) << "the scanned file is never deleted";
    imaging::ImageProperties sz;
    // Called for the properties alone; the returned rows are dropped.
    RowsOf(work_ / "Ysq_tmpSZ000.TIF", &sz);
    EXPECT_EQ(sz.width, 600u);
    // Takes its input from the slot's temporary name, which the resize has just set. With the
    // delete flag on, the resized TIFF is gone afterwards, and the name moves on to the new JPEG.
    ASSERT_EQ(core().XformTiffToFinalImage(0, job.get(), 1, 0), 0u);
    EXPECT_EQ(Tmp(0), (work_ / "Ysq_tmpEX000.JPG").string());
    // The JPEG and its thumbnail, made on the way for the Exif step.
    EXPECT_EQ(imagefixtures::ListFolder(work_), (std::vector<std::string>{"Ysq_tmpEX000.JPG", "Ysq_tmpTN000.JPG"}));
    // Ten bytes are exactly the P6 line and the two sizes. The thumbnail keeps the page's
    // proportions: 600 x 480 brought to a width of 160 gives 160 * 480 / 600 = 128 lines.
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(work_ / "Ysq_tmpTN000.JPG") + " | head -c 10").output, "P6\n160 128");
    ASSERT_EQ(core().XformColorJpegToExif(0, job.get(), 1), 0u);
    // The Exif step clears away both of its inputs, the temporary JPEG and the thumbnail.
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    ExpectExifOutput(out);
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(out) + " | head -c 10").output, "P6\n600 480");

    // The scanned JPEG straight to the temporary JPEG, then the Exif block.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetFileJob(kFormatJpeg, kFormatJpegExif);
    imagefixtures::JpegImage jpeg;
    // A grey page on purpose: ExpectExifOutput still asks for a P6 thumbnail, so the thumbnail has
    // to be colour here too.
    jpeg.pixels = imagefixtures::Pattern(64, 48, 8, 1);
    ASSERT_TRUE(imagefixtures::WriteJpeg(in_ / "b.jpg", jpeg));
    AddPage(in_ / "b.jpg", out_ / "b.jpg");
    Xform job2 = Job();
    // Without a resize the final conversion is the first step and reads the scan directly, so the
    // delete flag is 0 and b.jpg must still exist at the end.
    ASSERT_EQ(core().XformTiffToFinalImage(0, job2.get(), 0, 1), 0u);
    EXPECT_EQ(Tmp(0), (work_ / "Ysq_tmpEX000.JPG").string());
    ASSERT_EQ(core().XformColorJpegToExif(0, job2.get(), 1), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    ExpectExifOutput(out_ / "b.jpg");
    EXPECT_TRUE(fs::exists(in_ / "b.jpg"));
}

TEST_F(StepTest, RawPageIsResizedAsTiff) {
    SetFileJob(kFormatRawLines, kFormatPng, 4551);
    // A raw page's temporary file, as the raw routes leave it.
    const fs::path page = Scan("Ysq_tmpTF000.TIF", 1600, 900, 1);
    // No page is added through the job here, so the slot is filled by hand. The second argument
    // chooses what is allocated: 1 comes before the output name is used, 2 before the temporary
    // name and 3 before the page record. Each allocation must precede its Ref call, whose result
    // is used at once.
    ASSERT_EQ(core().AllocateSaveModuleMemory(0, 1), 0u);
    const foundation::WString out = W((out_ / "raw.png").string());
    ASSERT_EQ(core().RefOutFileName(0)->ComWStrcpy(&out), 0u);
    ASSERT_EQ(core().AllocateSaveModuleMemory(0, 2), 0u);
    const foundation::WString tmp = W(page.string());
    ASSERT_EQ(core().RefTmpFileName(0)->ComWStrcpy(&tmp), 0u);
    Xform job = Job();
    // For PNG the resize writes the output file itself, with no further step. The page is halved
    // both ways, 1600 x 900 to 800 x 450.
    ASSERT_EQ(core().XformTiffToImageWithResize(0, job.get(), 1, 0), 0u);
    imaging::ImageProperties p;
    RowsOf(out_ / "raw.png", &p);
    EXPECT_EQ(p.width, 800u);
    EXPECT_EQ(p.height, 450u);
    EXPECT_FALSE(fs::exists(page)) << "consumed with the delete flag";
    core().ReleaseSlot(0);
}

TEST_F(StepTest, SkewStepWritesTheCorrectedOrTheUncorrectedPage) {
    struct Case {
        const char* what;
        int direction;
        double angle;
        bool corrected;
    };
    for (const Case& c : {Case{"no correction", 0, 0.0, false}, Case{"a half turn", 180, 0.0, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        // Drops the calls of the round before; otherwise the check for a single spdetect below
        // would count both rounds.
        engine_.Clear();
        engine_.SetDetection(c.direction, c.angle);
        SetFileJob(kFormatTiff, kFormatTiff, kResizeNone, ids::value::kOn, ids::value::kOn);
        // No symmetry, so a half turn changes the pixels and cannot pass for an unturned page. It
        // also keeps the size at 15 x 9, which lets one tiffinfo check serve both cases.
        const imagefixtures::Pixels upright = imagefixtures::Asymmetric(15, 9, 8, 1);
        imagefixtures::TiffImage tiff;
        tiff.pixels = upright;
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        ASSERT_TRUE(imagefixtures::WriteTiff(in_ / "page.tif", tiff));
        AddPage(in_ / "page.tif", out_ / "page.tif");
        // The worker's load of the page into the slot's page record.
        {
            // The loader and its records end with this block, while the pixels stay in the slot's
            // page record, where the skew step finds them.
            ImageToImageXform x;
            Xform load = MakeXform(kFormatTiff, kFormatMemory);
            Image image = MakePage((in_ / "page.tif").string(), "");
            ASSERT_EQ(core().AllocateSaveModuleMemory(0, 3), 0u);
            ASSERT_EQ(x.PrepareFileToPatImgXform(load.get(), image.get()), 0u);
            ASSERT_EQ(x.ExecXferFileToPatImg(core().RefPatImg2(0)), 0u);
        }
        Xform job = Job();
        ASSERT_EQ(core().XformPatToPatWithAdjustSkewWELK(0, job.get(), 0), 0u);
        const fs::path rd = work_ / "Ysq_tmpRD000.TIF";
        EXPECT_EQ(Tmp(0), rd.string());
        EXPECT_EQ(core().RefPatImg(0), nullptr) << "the page record is released";
        EXPECT_TRUE(fs::exists(in_ / "page.tif"));
        // Even with nothing to correct the page is written to the RD file, so the next step finds
        // its input under the same name in both cases.
        EXPECT_EQ(RowsOf(rd), TurnedByHand(upright, c.corrected ? 2 : 0).data);
        EXPECT_EQ(engine_.CallsNamed("spcorrect").size(), c.corrected ? 1u : 0u);
        EXPECT_EQ(engine_.LiveBuffers(), 0u) << "the engine's pixels are freed";
        const auto detect = engine_.CallsNamed("spdetect");
        ASSERT_EQ(detect.size(), 1u);
        EXPECT_TRUE(detect[0].wantAngle);
        EXPECT_TRUE(detect[0].wantDirection);
        EXPECT_NE(RunTool("tiffinfo " + Quote(rd)).output.find("Image Width: 15 Image Length: 9"), std::string::npos);
    }
}

TEST_F(StepTest, PageForThePdfWritersIsResizedIntoMemory) {
    SetFileJob(kFormatTiff, kFormatSinglePdf, 4550);
    const fs::path scanned = Scan("page.tif", 1000, 800);
    ASSERT_EQ(core().AllocateSaveModuleMemory(0, 2), 0u);
    const foundation::WString tmp = W(scanned.string());
    ASSERT_EQ(core().RefTmpFileName(0)->ComWStrcpy(&tmp), 0u);
    Xform job = Job();
    // The temporary name was set by hand to the scan, and the delete flag is 0, so the scan
    // survives.
    ASSERT_EQ(core().XformImageToPatWithResize(0, job.get(), 0), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty()) << "no file is left behind";
    EXPECT_TRUE(fs::exists(scanned));
    const PATIMG* page = core().RefPatImg(0);
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->buffer, nullptr);
    EXPECT_EQ(page->width, 600);
    EXPECT_EQ(page->height, 480);
    // 600 * 600 / 1000 = 360, so the page keeps its printed size: 1000 / 600 and 600 / 360 are
    // both 1.67 inches.
    EXPECT_EQ(page->xResolution, 360);  // 600 dpi scaled with the pixels
    EXPECT_EQ(page->yResolution, 360);
    EXPECT_EQ(page->type, PATIMG_TYPE_COLOR);
    core().ReleaseSlot(0);
}

TEST_F(StepTest, FailingStepsKeepTheirCodeAndLeaveTheirIntermediates) {
    SetFileJob(kFormatTiff, kFormatJpegExif, 4550, ids::value::kOn);
    const fs::path scanned = Scan("page.tif", 900, 700);
    // The folder "missing" is not created. The first two steps write only to the work folder, so
    // the failure appears at the Exif step.
    AddPage(scanned, out_ / "missing" / "page.jpg");
    Xform job = Job();
    // The resize writes its TIFF; the final conversion its JPEG; the Exif
    // step cannot write into the missing folder.
    ASSERT_EQ(core().XformTiffToImageWithResize(0, job.get(), 0, 0), 0u);
    ASSERT_EQ(core().XformTiffToFinalImage(0, job.get(), 1, 0), 0u);
    EXPECT_EQ(core().XformColorJpegToExif(0, job.get(), 1), SVM_ERR_NOT_WRITABLE);
    // The delete flag was on, yet the JPEG stays, since a failing step does not consume its input.
    // The thumbnail is removed even so.
    EXPECT_EQ(imagefixtures::ListFolder(work_), std::vector<std::string>{"Ysq_tmpEX000.JPG"});
    // An unreadable file.
    ASSERT_TRUE(imagefixtures::WriteBytes(work_ / "Ysq_tmpEX000.JPG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2}));
    EXPECT_EQ(core().XformTiffToImageWithResize(0, job.get(), 1, 0), SVM_ERR_IMAGE_IO);
    EXPECT_TRUE(fs::exists(work_ / "Ysq_tmpEX000.JPG")) << "left for the end-of-job clean-up";
    // The engine fails: its code, and its pixels freed.
    engine_.SetResult("spdetect", -1002);
    ASSERT_EQ(core().AllocateSaveModuleMemory(0, 3), 0u);
    {
        ImageToImageXform x;
        Xform load = MakeXform(kFormatTiff, kFormatMemory);
        Image image = MakePage(scanned.string(), "");
        ASSERT_EQ(x.PrepareFileToPatImgXform(load.get(), image.get()), 0u);
        ASSERT_EQ(x.ExecXferFileToPatImg(core().RefPatImg2(0)), 0u);
    }
    // The engine's codes are translated: -1002 comes out as SVM_ERR_NO_MEMORY and, further down,
    // -1007 as SVM_ERR_FILE_FORMAT. After a failed detection the correction is not tried.
    EXPECT_EQ(core().XformPatToPatWithAdjustSkewWELK(0, job.get(), 1), SVM_ERR_NO_MEMORY);
    EXPECT_EQ(engine_.LiveBuffers(), 0u);
    EXPECT_EQ(engine_.CallsNamed("spcorrect").size(), 0u);
    engine_.SetResult("spdetect", 0);
    engine_.SetDetection(0, 0.1);  // the job corrects skew only
    engine_.SetResult("spcorrect", -1007);
    // The page is not loaded again after the failed detection, so this call also shows that a
    // failing step keeps the slot's page record.
    EXPECT_EQ(core().XformPatToPatWithAdjustSkewWELK(0, job.get(), 1), SVM_ERR_FILE_FORMAT);
    EXPECT_EQ(engine_.LiveBuffers(), 0u);
    // No record: 0xACA04 from every step.
    EXPECT_EQ(core().XformTiffToImageWithResize(0, nullptr, 0, 0), SVM_ERR_BUSY);
    EXPECT_EQ(core().XformTiffToFinalImage(0, nullptr, 0, 0), SVM_ERR_BUSY);
    EXPECT_EQ(core().XformColorJpegToExif(0, nullptr, 0), SVM_ERR_BUSY);
    EXPECT_EQ(core().XformImageToPatWithResize(0, nullptr, 0), SVM_ERR_BUSY);
    EXPECT_EQ(core().XformPatToPatWithAdjustSkewWELK(0, nullptr, 0), SVM_ERR_BUSY);
}

}  // namespace
