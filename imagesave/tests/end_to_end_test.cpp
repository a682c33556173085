// Pages through the save module's conversions as a scan delivers them: an A4
// colour page to the JPEG with the module's Exif block, a 600 dpi grey page
// through the large TIFF and back, and other TIFF layouts read back through
// the imaging layer.
#include <gtest/gtest.h>

#include <filesystem>

#include "dispatch/clock.h"
#include "image_to_image_xform.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging_line_source.h"
#include "orbtest/sandbox.h"
#include "quenby/large_tiff.h"
#include "support/controller_fixture.h"

namespace quenbytest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imagefixtures::Quote;
using imagefixtures::RunTool;

// Runs whole pages through the conversions and checks the files from outside, with command line
// tools, or by reading them back and comparing the pixels. Fixture patterns serve as input, so the
// expected bytes are known exactly. The Exif tests share a fixture with fresh folders and a manual
// clock; its ExifStep helper uses the options built here, whose three texts are looked for later
// in the tags. The large TIFF tests write lines, finish the file and then read lines until the
// last flag is set.
Options ExifOptions() {
    Options o = MakeOptions();
    const foundation::WString make = W("Vessa"), model = W("Test-01"), software = W("Orbelle");
    o->SetExifMake(&make);
    o->SetExifModel(&model);
    o->SetExifSoftware(&software);
    o->SetAutoImageProcess(4081);
    return o;
}

class EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Puts the manual clock in place for the length of one test; TearDown takes it away again.
        scope_ = std::make_unique<dispatch::ScopedClock>(clock_);
        root_ = orbtest::sandboxRoot() / "e2e";
        temp_ = root_ / "temp";
        out_ = root_ / "out";
        // The folders start empty because the tests compare complete folder listings.
        fs::remove_all(root_);
        fs::create_directories(temp_);
        fs::create_directories(out_);
        folder_ = MakeString(temp_.string() + "/");
    }
    void TearDown() override { scope_.reset(); }

    // The Exif step on a JPEG, as the per-page step runs it.
    std::uint32_t ExifStep(const fs::path& in, const fs::path& out) {
        quenby::ImageToImageXform x;
        x.SetTempFolderPath(folder_.get());
        Xform job = MakeXform(quenby::kFormatJpeg, quenby::kFormatJpegExif);
        // The record claims a size of 1 x 1 at 1 dpi on purpose of no page here. The first test
        // still expects 2480 x 3508 and 300 dpi in the tags, so those must come from the file.
        Image page = MakePage(in.string(), out.string(), SM_ImageProperty_Struct{1, 1, 8, 3, 1, 1});
        Options options = ExifOptions();
        // The step runs only after a successful preparation; a refusal in either half reaches the
        // test as the same kind of code.
        if (const std::uint32_t rc = x.PrepareExifImgXform(job.get(), page.get(), options.get()); rc != 0) return rc;
        return x.ExecXferExifImg();
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    fs::path root_, temp_, out_;
    String folder_;

  private:
    // Held by pointer so that it can be created in SetUp and dropped in TearDown, apart from the
    // life of the fixture object.
    std::unique_ptr<dispatch::ScopedClock> scope_;
};

TEST_F(EndToEndTest, A4ColourPageBecomesAnExifJpeg) {
    imagefixtures::TiffImage page;
    // A4 at 300 dpi: 2480 / 300 is 8.27 inches and 3508 / 300 is 11.69 inches.
    page.pixels = imagefixtures::Pattern(2480, 3508, 8, 3);
    page.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
    const fs::path scanned = root_ / "page.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(scanned, page));

    // The file-data conversion into the slot's temporary JPEG.
    const fs::path temporary = temp_ / "Ysq_tmpEX000.JPG";
    {
        // The converter and its records live in this block only, so the Exif step gets nothing
        // from them but the file.
        quenby::ImageToImageXform x;
        Xform job = MakeXform(quenby::kFormatTiff, quenby::kFormatJpegExif);
        Image record = MakePage(scanned.string(), temporary.string());
        ASSERT_EQ(x.PrepareFileDataXform(job.get(), record.get()), 0u);
        ASSERT_EQ(x.ExecXferFileData(), 0u);
    }
    const fs::path output = out_ / "Scan0001.jpg";
    ASSERT_EQ(ExifStep(temporary, output), 0u);

    EXPECT_TRUE(imagefixtures::ListFolder(temp_).empty());  // the temporary JPEG and the thumbnail files are gone
    EXPECT_EQ(imagefixtures::ListFolder(out_), std::vector<std::string>{"Scan0001.jpg"});
    // The first 15 bytes hold the PNM type, both sizes and the start of the maximum value: 3 bytes
    // for "P6" with its line end, 10 for the size line and 2 for "25".
    const auto djpeg = RunTool("djpeg -pnm " + Quote(output) + " | head -c 15");
    EXPECT_EQ(djpeg.output, "P6\n2480 3508\n25");
    // With -s given three times the tool prints bare values, one to a line in the order asked for,
    // which the comparison below depends on.
    const auto tags = RunTool(
        "exiftool -s -s -s -Make -Model -Software -XResolution -YResolution -ResolutionUnit "
        "-ThumbnailLength -ExifImageWidth -ExifImageHeight " +
        Quote(output));
    ASSERT_EQ(tags.status, 0) << tags.output;
    // Counts the bytes of the extracted thumbnail, so the length in the tag is checked against the
    // real data. The later stoi drops any padding and the line end that wc prints.
    const std::string thumbLength = RunTool("exiftool -b -ThumbnailImage " + Quote(output) + " | wc -c").output;
    EXPECT_EQ(tags.output, "Vessa\nTest-01\nOrbelle\n300\n300\ninches\n" + std::to_string(std::stoi(thumbLength)) +
                               "\n2480\n3508\n");
    const auto thumbnail = RunTool("exiftool -b -ThumbnailImage " + Quote(output) + " | djpeg -pnm | head -c 10");
    // The short side follows from the ratio: 2480 * 160 / 3508 = 113.1, giving 113. "P6", a line
    // end and "113 160" make up exactly the 10 bytes read.
    EXPECT_EQ(thumbnail.output, "P6\n113 160");  // longest side 160, upright
}

// A refused step must keep its input, while the successful step in the test above removes the
// temporary JPEG.
TEST_F(EndToEndTest, ExifStepWithoutItsFoldersLeavesTheInput) {
    imagefixtures::JpegImage jpeg;
    jpeg.pixels = imagefixtures::Pattern(64, 48, 8, 3);
    const fs::path in = temp_ / "Ysq_tmpEX001.JPG";
    ASSERT_TRUE(imagefixtures::WriteJpeg(in, jpeg));
    // The output folder does not exist, and the step is expected to report that and not to create
    // it.
    EXPECT_EQ(ExifStep(in, root_ / "missing" / "out.jpg"), quenby::SVM_ERR_NOT_WRITABLE);
    EXPECT_TRUE(fs::exists(in));
    EXPECT_EQ(imagefixtures::ListFolder(temp_), std::vector<std::string>{"Ysq_tmpEX001.JPG"});
    // Not a JPEG: refused before anything is written.
    const fs::path png = temp_ / "not.jpg";
    // PNG data under a .jpg name, so the refusal has to come from the content and not from the
    // extension.
    imagefixtures::PngImage image;
    image.pixels = jpeg.pixels;
    ASSERT_TRUE(imagefixtures::WritePng(png, image));
    EXPECT_EQ(ExifStep(png, out_ / "out.jpg"), quenby::SVM_ERR_FILE_FORMAT);
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
}

// Feeds an A4 page at 600 dpi in bands, then reads it back with the same converter object and
// compares all 4960 * 7016 = 34,799,360 bytes.
TEST_F(EndToEndTest, GreyPageAt600DpiThroughTheLargeTiffReadsBackEqual) {
    const imagefixtures::Pixels page = imagefixtures::Pattern(4960, 7016, 8, 1, 7);
    const fs::path output = out_ / "Scan0001.tif";
    quenby::LargeTiffXform x;
    Xform job = MakeXform(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    Image record = MakePage("", output.string(), SM_ImageProperty_Struct{4960, 7016, 8, 1, 600, 600});
    ASSERT_EQ(x.PrepareRawDataXform(job.get(), record.get()), 0u);
    // Works on a copy, so page.data stays as the reference for the comparison at the end.
    std::vector<std::uint8_t> lines(page.data);
    for (std::uint32_t first = 0; first < 7016; first += 250) {
        // 28 bands of 250 lines cover 7000, and the last one has the remaining 16.
        const std::uint32_t count = std::min(250u, 7016 - first);
        ASSERT_EQ(x.ExecXferRawData(first, count, 4960, std::uint64_t{count} * 4960, lines.data() + 4960ull * first),
                  0u);
    }
    // Must come before any reading: the file is complete only after this call.
    ASSERT_EQ(x.FinishRawDataXform(), 0u);
    const auto info = RunTool("tiffinfo " + Quote(output));
    EXPECT_NE(info.output.find("Image Width: 4960 Image Length: 7016"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Resolution: 600, 600 pixels/inch"), std::string::npos) << info.output;

    Image back = MakePage(output.string(), "");
    std::uint8_t done = 0;
    ASSERT_EQ(x.GetRawDataImageInfo(back.get(), 0, &done), 0u);
    EXPECT_EQ(back->RefImageProperty()->xResolution, 600.0);
    Bytes read;
    std::int8_t last = 0;
    // 1,048,576 bytes are no multiple of 4960: 211 lines fit, with 2016 bytes over. The check
    // below shows that no part of a line is delivered into that rest.
    Bytes buffer(1 << 20);
    // The flag ends the loop, not the byte count, so the final call may deliver data along with
    // it.
    while (last == 0) {
        std::uint32_t delivered = 0;
        ASSERT_EQ(x.GetRawData(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &delivered, &last), 0u);
        ASSERT_EQ(delivered % 4960, 0u);  // whole lines
        read.insert(read.end(), buffer.begin(), buffer.begin() + delivered);
    }
    EXPECT_TRUE(read == page.data);
}

// Goes through TIFF layouts that differ in compression, polarity, tiling, depth and byte order,
// and expects the same bytes back that were written.
TEST(OtherTiffLayouts, ReadBackThroughTheImagingLayerGivesWholeLinesInRgb) {
    const fs::path folder = orbtest::sandboxRoot() / "layouts";
    fs::create_directories(folder);
    using imagefixtures::TiffCompression;
    struct Case {
        const char* name;
        std::uint32_t bits, samples;
        TiffCompression compression;
        bool minIsWhite, tiled, bigEndian;
    };
    // The three flags at the end of each row are minIsWhite, tiled and bigEndian, in that order.
    const Case cases[] = {
        {"LZW bilevel", 1, 1, TiffCompression::Lzw, false, false, false},
        {"MinIsWhite bilevel", 1, 1, TiffCompression::None, true, false, false},
        {"LZW MinIsWhite grey", 8, 1, TiffCompression::Lzw, true, false, false},
        {"tiled grey 16", 16, 1, TiffCompression::None, false, true, true},
        {"LZW colour", 8, 3, TiffCompression::Lzw, false, false, false},
        {"LZW colour 48, big-endian", 16, 3, TiffCompression::Lzw, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagefixtures::TiffImage tiff;
        // 21 pixels do not fill whole bytes at 1 bit: the row takes 3 bytes with 3 bits unused, so
        // row padding is tested too.
        tiff.pixels = imagefixtures::Pattern(21, 9, c.bits, c.samples);
        tiff.compression = c.compression;
        tiff.minIsWhite = c.minIsWhite;
        tiff.tiled = c.tiled;
        // Each case overwrites the same file, so a layout is read before the next one is written.
        const fs::path path = folder / "layout.tif";
        imagefixtures::TiffOptions options;
        options.bigEndian = c.bigEndian;
        ASSERT_TRUE(imagefixtures::WriteTiff(path, {tiff}, options));
        quenby::LargeTiffXform x;
        // Has to be set before the file is opened for reading below; it supplies the lines for
        // these layouts.
        x.SetOtherLayoutSource(quenby::MakeImagingLineSource);
        Image back = MakePage(path.string(), "");
        std::uint8_t done = 0;
        ASSERT_EQ(x.GetRawDataImageInfo(back.get(), 0, &done), 0u);
        // Depth and sample count are reported as stored: 1-bit stays 1 and 16-bit stays 16.
        EXPECT_EQ(back->RefImageProperty()->bitsPerSample, c.bits);
        EXPECT_EQ(back->RefImageProperty()->samplesPerPixel, c.samples);
        const std::size_t rowBytes = tiff.pixels.RowBytes();
        Bytes read;
        std::int8_t last = 0;
        // The extra half line must stay unused. A bilevel row of 3 bytes gives 12 + 1 = 13 bytes,
        // so at most 4 lines fit and the 9 lines need at least three calls.
        Bytes buffer(rowBytes * 4 + rowBytes / 2);  // four whole lines fit
        while (last == 0) {
            std::uint32_t delivered = 0;
            ASSERT_EQ(x.GetRawData(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &delivered, &last), 0u);
            EXPECT_EQ(delivered % rowBytes, 0u);
            read.insert(read.end(), buffer.begin(), buffer.begin() + delivered);
        }
        EXPECT_EQ(read, tiff.pixels.data);
    }
}

}  // namespace
}  // namespace quenbytest
