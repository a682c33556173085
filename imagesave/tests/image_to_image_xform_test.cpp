// The conversions of ImageToImageXform: file data across depths and formats,
// turns, alpha, grey to the Exif JPEG, the default tags, the engine image both
// ways, read-back, the resolution probe and the prepare rules, checked with the
// independent readers where a file is written.
#include "image_to_image_xform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dispatch/clock.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"

namespace quenbytest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imagefixtures::Pixels;
using imagefixtures::Quote;
using imagefixtures::RunTool;

// Gives each test an empty folder, a clock that moves only on request, and three helpers that
// prepare and run one conversion. Each helper builds its own ImageToImageXform, since an object
// that is already prepared refuses a second Prepare until Initialize.
class XformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = std::make_unique<dispatch::ScopedClock>(clock_);
        work_ = orbtest::sandboxRoot() / "xform";
        temp_ = work_ / "temp";
        // All tests of this fixture use the same folder name, so leftovers of the previous one
        // must go first. Creating temp_ afterwards brings its parent work_ back too.
        fs::remove_all(work_);
        fs::create_directories(temp_);
    }
    void TearDown() override { scope_.reset(); }

    // Prepares and runs the file-data conversion on a fresh object.
    std::uint32_t FileData(const fs::path& in, const fs::path& out, std::uint32_t input, std::uint32_t output,
                           std::int16_t compression = 4462) {
        quenby::ImageToImageXform x;
        Xform job = MakeXform(input, output);
        job->SetImageCompression(compression);
        // These properties do not describe the files the tests convert. The outputs are still
        // expected in the file's own size, such as 64 pixels wide, so the conversion must take it
        // from the file and not from this record.
        Image page = MakePage(in.string(), out.string(), SM_ImageProperty_Struct{1, 1, 8, 3, 300, 300});
        const std::uint32_t prepared = x.PrepareFileDataXform(job.get(), page.get());
        // Returns the Prepare error unchanged and skips the conversion. The caller sees one code
        // and cannot tell from it which of the two steps failed.
        if (prepared != 0) return prepared;
        return x.ExecXferFileData();
    }

    // Loads a file into an engine image (the caller frees the buffer).
    std::uint32_t Load(const fs::path& in, PATIMG* page, SM_ImageProperty_Struct* property = nullptr,
                       std::uint32_t input = quenby::kFormatTiff) {
        quenby::ImageToImageXform x;
        Xform job = MakeXform(input, quenby::kFormatMemory);
        // The record starts with zeroed properties and no output path, so any size or depth a test
        // finds in it afterwards was filled in by the load.
        Image record = MakePage(in.string(), "", SM_ImageProperty_Struct{});
        if (const std::uint32_t rc = x.PrepareFileToPatImgXform(job.get(), record.get()); rc != 0) return rc;
        const std::uint32_t rc = x.ExecXferFileToPatImg(page);
        // Copied by value because the conversion object and its record end with this function. The
        // copy is made whatever the load returned, so a caller has to check the code first.
        if (property != nullptr && x.GetImageInfo() != nullptr) *property = *x.GetImageInfo()->RefImageProperty();
        return rc;
    }

    // The reverse of Load: writes an engine image to a TIFF. The image is passed by const
    // reference and its buffer stays with the caller; the input path is empty unless a test names
    // one.
    std::uint32_t WriteBack(const PATIMG& page, const fs::path& out, const fs::path& in = {}) {
        quenby::ImageToImageXform x;
        Xform job = MakeXform(quenby::kFormatMemory, quenby::kFormatTiff);
        Image record = MakePage(in.string(), out.string(), SM_ImageProperty_Struct{});
        if (const std::uint32_t rc = x.PreparePatImgToTiffXform(job.get(), record.get()); rc != 0) return rc;
        return x.ExecXferPatImgToTiffXform(&page);
    }

    // Time stands still unless a test advances it, which makes the date tags of a written JPEG
    // predictable.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    fs::path work_;
    fs::path temp_;

  private:
    // Held by pointer so that the clock can be installed in SetUp and given up in TearDown, before
    // the members of the fixture are destroyed.
    std::unique_ptr<dispatch::ScopedClock> scope_;
};

struct Rows {
    imaging::ImageProperties properties;
    Bytes rows;
};

// Reads a whole output back for comparison. After a failed open it returns empty rows and default
// properties, with the failure already recorded against the test.
Rows Read(const fs::path& path) {
    Rows r;
    imaging::Decoder decoder;
    EXPECT_TRUE(decoder.Open(path)) << decoder.message();
    if (decoder.error() != imaging::Error::None) return r;
    r.properties = decoder.properties();
    r.rows.resize(decoder.rowBytes() * r.properties.height);
    EXPECT_TRUE(decoder.ReadRows(r.rows.data(), r.properties.height));
    return r;
}

// Pixels that JPEG keeps close: wide steps for 1 bit, slow ramps otherwise.
Pixels Smooth(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples) {
    // Starts from all zero samples, so the 1-bit branch only has to set bits and never clear them.
    Pixels p = imagefixtures::Solid(width, height, bits, samples, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t s = 0; s < samples; ++s) {
                // For x = 10, y = 5, s = 1 this is 20 + 5 + 40 = 65. At 64 x 40 with three samples
                // the largest value is 126 + 39 + 80 = 245, so the ramp never wraps into a hard
                // edge that JPEG would blur.
                const std::uint32_t v = (x * 2 + y + s * 40) % 256;
                if (bits == 1) {
                    // A chequerboard of 16-pixel squares, with the leftmost pixel in the highest
                    // bit. Pixel 19 of row 0 lies in an odd square and sets bit 0x10 of byte 2.
                    if ((x / 16 + y / 16) % 2) p.Row(y)[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                } else if (bits == 8) {
                    p.Row(y)[x * samples + s] = static_cast<std::uint8_t>(v);
                } else {
                    // 16-bit samples are stored low byte first. For v = 100 the low byte is 700
                    // mod 256 = 188 and the high byte 100, so a conversion that drops or invents
                    // low bytes shows up in an exact comparison.
                    p.Row(y)[2 * (x * samples + s)] = static_cast<std::uint8_t>(v * 7);
                    p.Row(y)[2 * (x * samples + s) + 1] = static_cast<std::uint8_t>(v);
                }
            }
        }
    }
    return p;
}

// The 8-bit samples of pixels (1 bit as 0 and 255, 16 bits by the high byte).
Bytes EightBit(const Pixels& p) {
    Bytes out;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t i = 0; i < p.width * p.samples; ++i) {
            if (p.bits == 1) {
                // Only used with one sample per pixel, so i is also the pixel index. A byte 0xA0
                // gives 255, 0, 255 and then five zeros.
                out.push_back((p.Row(y)[i >> 3] & (0x80 >> (i & 7))) ? 255 : 0);
            } else {
                out.push_back(p.bits == 8 ? p.Row(y)[i] : p.Row(y)[2 * i + 1]);
            }
        }
    }
    return out;
}

// Average absolute difference per sample, used where JPEG makes exact equality impossible. For
// {10, 20} and {13, 19} it is (3 + 1) / 2 = 2.
double MeanDifference(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    // The bytes are promoted to int before the subtraction, so the difference can be negative. The
    // shorter length bounds the loop: a size mismatch is reported above but does not read past the
    // end.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(a[i] - b[i]);
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// ---- File data ------------------------------------------------------------------------------

struct DepthCase {
    std::uint32_t bits;
    std::uint32_t samples;
};

class FileDataRoundTripTest : public XformTest, public ::testing::WithParamInterface<DepthCase> {};

// Converts one picture from two sources to three formats. TIFF and PNG must return the exact rows
// and depth, while JPEG must only stay close to the 8-bit form of the picture.
TEST_P(FileDataRoundTripTest, EveryOutputFormatKeepsThePicture) {
    const DepthCase c = GetParam();
    const Pixels p = Smooth(64, 40, c.bits, c.samples);
    imagefixtures::TiffImage tiff;
    tiff.pixels = p;
    tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 200, 200};
    const fs::path source = work_ / "source.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(source, tiff));
    // The same picture as a PNG labelled as a TIFF is read by its content.
    imagefixtures::PngImage png;
    png.pixels = p;
    const fs::path pngSource = work_ / "source.png";
    ASSERT_TRUE(imagefixtures::WritePng(pngSource, png));

    for (const fs::path& in : {source, pngSource}) {
        for (std::uint32_t output : {quenby::kFormatTiff, quenby::kFormatPng, quenby::kFormatJpeg}) {
            SCOPED_TRACE(testing::Message() << in.filename() << " to " << output);
            // The name has no extension, and the second source writes over the first one's output.
            // Nothing but the output code tells the conversion which format to write.
            const fs::path out = work_ / ("out" + std::to_string(output));
            ASSERT_EQ(FileData(in, out, quenby::kFormatTiff, output), 0u);
            const Rows r = Read(out);
            EXPECT_EQ(r.properties.width, 64u);
            EXPECT_EQ(r.properties.rows.colourSamples, c.samples);
            if (output == quenby::kFormatJpeg) {
                // JPEG holds 8-bit samples here, so the 1-bit picture is compared as 0 and 255 and
                // the 16-bit one by its high bytes.
                EXPECT_LT(MeanDifference(r.rows, EightBit(p)), 3.0);
                continue;
            }
            EXPECT_EQ(r.properties.rows.bitsPerSample, c.bits);
            EXPECT_EQ(r.rows, p.data);
        }
    }
    // An 8-bit picture also comes from a JPEG, close to what djpeg sees.
    if (c.bits == 8) {
        imagefixtures::JpegImage jpeg;
        jpeg.pixels = p;
        // Written at the highest quality so that the allowed mean of 2.0 is hardly used up by the
        // test's own source file.
        jpeg.quality = 100;
        const fs::path jpegSource = work_ / "source.jpg";
        ASSERT_TRUE(imagefixtures::WriteJpeg(jpegSource, jpeg));
        const fs::path out = work_ / "from_jpeg.tif";
        ASSERT_EQ(FileData(jpegSource, out, quenby::kFormatJpeg, quenby::kFormatTiff), 0u);
        EXPECT_LT(MeanDifference(Read(out).rows, p.data), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, FileDataRoundTripTest,
                         ::testing::Values(DepthCase{1, 1}, DepthCase{8, 1}, DepthCase{16, 1}, DepthCase{8, 3},
                                           DepthCase{16, 3}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             // The name is the product, giving 1, 8, 16, 24 and 48. gtest needs
                             // unique names, so adding a pair such as 8 x 2 would clash with 16 x
                             // 1.
                             return std::to_string(info.param.bits * info.param.samples);
                         });

// Orientations 3, 6 and 8 are pure turns and are applied to the pixels. The mirrored ones, 2, 4, 5
// and 7, keep their rows as stored. In all cases the output says orientation 1, so a reader does
// not turn it again.
TEST_F(XformTest, OrientationTurnsAreAppliedAndStoredAsOne) {
    // 3 x 2 grey: a b c / d e f.
    Pixels p = imagefixtures::Solid(3, 2, 8, 1, 0);
    p.data = {'a', 'b', 'c', 'd', 'e', 'f'};
    struct Case {
        std::uint16_t orientation;
        std::uint32_t width;
        Bytes rows;
    };
    // Orientation 6 is a quarter turn clockwise: the left column read upwards, d a, becomes the
    // first row, giving da / eb / fc. Orientation 8 turns the other way, starting with the right
    // column, c f.
    const Case cases[] = {
        {1, 3, {'a', 'b', 'c', 'd', 'e', 'f'}}, {2, 3, {'a', 'b', 'c', 'd', 'e', 'f'}},
        {3, 3, {'f', 'e', 'd', 'c', 'b', 'a'}}, {4, 3, {'a', 'b', 'c', 'd', 'e', 'f'}},
        {5, 3, {'a', 'b', 'c', 'd', 'e', 'f'}}, {6, 2, {'d', 'a', 'e', 'b', 'f', 'c'}},
        {7, 3, {'a', 'b', 'c', 'd', 'e', 'f'}}, {8, 2, {'c', 'f', 'b', 'e', 'a', 'd'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        imagefixtures::TiffImage tiff;
        tiff.pixels = p;
        tiff.orientation = c.orientation;
        // The two values differ on purpose: after a quarter turn the horizontal resolution must be
        // 50, which an equal pair could not show.
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 100, 50};
        const fs::path in = work_ / "oriented.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
        const fs::path out = work_ / "upright.tif";
        ASSERT_EQ(FileData(in, out, quenby::kFormatTiff, quenby::kFormatTiff), 0u);
        const Rows r = Read(out);
        EXPECT_EQ(r.properties.width, c.width);
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_EQ(r.properties.orientation, 1u);
        EXPECT_EQ(r.properties.resolution.x, c.width == 2 ? 50 : 100);  // turned with the picture
        const auto info = RunTool("tiffinfo " + Quote(out));
        EXPECT_NE(info.output.find("Orientation: row 0 top, col 0 lhs"), std::string::npos) << info.output;
    }
}

TEST_F(XformTest, GreyToExifJpegIsColourWithNothingBesideIt) {
    imagefixtures::TiffImage tiff;
    tiff.pixels = Smooth(40, 30, 8, 1);
    const fs::path in = work_ / "grey.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    // A separate folder, because the source file in work_ would otherwise appear in the listing
    // that must hold the output alone.
    const fs::path folder = work_ / "outputs";
    fs::create_directories(folder);
    const fs::path out = folder / "page.JPG";
    ASSERT_EQ(FileData(in, out, quenby::kFormatTiff, quenby::kFormatJpegExif), 0u);
    EXPECT_EQ(imagefixtures::ListFolder(folder), std::vector<std::string>{"page.JPG"});
    const auto djpeg = RunTool("djpeg -pnm " + Quote(out) + " | head -c 2");
    EXPECT_EQ(djpeg.output, "P6");  // 24-bit colour
    const Rows r = Read(out);
    EXPECT_EQ(r.properties.rows, imaging::kRgb24);
    Bytes grey;
    // Takes the middle one of every three bytes, the green sample, as the grey value. In a grey
    // picture stored as colour it should lie close to the original sample.
    for (std::size_t i = 0; i < r.rows.size(); i += 3) grey.push_back(r.rows[i + 1]);
    EXPECT_LT(MeanDifference(grey, tiff.pixels.data), 2.0);
}

TEST_F(XformTest, AlphaIsFlattenedOntoWhite) {
    // Half-covered black over white is mid grey; uncovered is white.
    Pixels rgba = imagefixtures::Solid(4, 1, 8, 4, 0);
    // Four pixels: opaque black, black with alpha 128, fully transparent black, and an opaque
    // colour. On white the second becomes 255 x (255 - 128) / 255 = 127, the third 255, and the
    // opaque ones stay as they are.
    rgba.data = {0, 0, 0, 255, 0, 0, 0, 128, 0, 0, 0, 0, 10, 20, 30, 255};
    imagefixtures::TiffImage tiff;
    tiff.pixels = rgba;
    tiff.alpha = imagefixtures::Alpha::Unassociated;
    const fs::path in = work_ / "alpha.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    const Bytes flat = {0, 0, 0, 127, 127, 127, 255, 255, 255, 10, 20, 30};
    for (std::uint32_t output : {quenby::kFormatTiff, quenby::kFormatPng}) {
        SCOPED_TRACE(output);
        const fs::path out = work_ / "flat";
        ASSERT_EQ(FileData(in, out, quenby::kFormatTiff, output), 0u);
        const Rows r = Read(out);
        EXPECT_FALSE(r.properties.hasAlpha);
        EXPECT_EQ(r.rows, flat);
    }
    const fs::path jpeg = work_ / "flat.jpg";
    ASSERT_EQ(FileData(in, jpeg, quenby::kFormatTiff, quenby::kFormatJpeg), 0u);
    // Only the missing alpha is checked for JPEG, since its lossy samples cannot be expected to
    // match the flat values exactly.
    EXPECT_FALSE(Read(jpeg).properties.hasAlpha);
}

TEST_F(XformTest, PlainJpegCarriesTheDefaultTags) {
    imagefixtures::TiffImage tiff;
    tiff.pixels = Smooth(48, 32, 8, 3);
    tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 150, 150};
    const fs::path in = work_ / "colour.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    const fs::path out = work_ / "plain.jpg";
    // More than a day is added, so the expected tags prove that the date as well as the time comes
    // from the test's clock. The extra 6 h 4 min 5 s show up as 06:04:05.
    clock_->advance(std::chrono::hours(30) + std::chrono::minutes(4) + std::chrono::seconds(5));
    ASSERT_EQ(FileData(in, out, quenby::kFormatTiff, quenby::kFormatJpeg, 4461), 0u);
    // The options print the group and the tag name in padded columns, and the expected lines below
    // depend on that spacing. Warning is requested as well, so that its absence from the output
    // means something.
    const auto tags = RunTool(
        "exiftool -a -G1 -s -Make -Model -Software -ModifyDate -Orientation -XResolution "
        "-YResolution -ResolutionUnit -ExifVersion -FlashpixVersion -ColorSpace "
        "-ComponentsConfiguration -CreateDate -Warning " +
        Quote(out));
    ASSERT_EQ(tags.status, 0) << tags.output;
    const char* expected[] = {
        "[IFD0]          Make                            : Vessa",
        "[IFD0]          Model                           : Test-01",
        "[IFD0]          Orientation                     : Horizontal (normal)",
        "[IFD0]          XResolution                     : 150",
        "[IFD0]          ResolutionUnit                  : inches",
        "[IFD0]          Software                        : Orbelle",
        "[IFD0]          ModifyDate                      : 2024:01:02 06:04:05",
        "[ExifIFD]       ExifVersion                     : 0221",
        "[ExifIFD]       CreateDate                      : 2024:01:02 06:04:05",
        "[ExifIFD]       ComponentsConfiguration         : Y, Cb, Cr, -",
        "[ExifIFD]       FlashpixVersion                 : 0100",
        "[ExifIFD]       ColorSpace                      : sRGB",
    };
    // Each line is searched for on its own, so the order in which the tool prints the tags does
    // not matter.
    for (const char* line : expected)
        EXPECT_NE(tags.output.find(line), std::string::npos) << line << "\n" << tags.output;
    EXPECT_EQ(tags.output.find("Warning"), std::string::npos) << tags.output;
    // Quality 67 gives 4:2:0 chroma.
    EXPECT_EQ(RunTool("exiftool -s -s -s -YCbCrSubSampling " + Quote(out)).output, "YCbCr4:2:0 (2 2)\n");
}

TEST_F(XformTest, JpegLabelledAsTiffConverts) {
    imagefixtures::JpegImage jpeg;
    jpeg.pixels = Smooth(32, 16, 8, 3);
    const fs::path in = work_ / "scan.tif";  // the scan path labels every page as a TIFF
    ASSERT_TRUE(imagefixtures::WriteJpeg(in, jpeg));
    // Both TIFF labels must lead to the same result, since the reader goes by the file's content.
    // The second round writes over the first one's page.png.
    for (std::uint32_t input : {std::uint32_t{quenby::kFormatTiff}, quenby::kFormatLargeTiff}) {
        const fs::path out = work_ / "page.png";
        ASSERT_EQ(FileData(in, out, input, quenby::kFormatPng), 0u);
        EXPECT_EQ(imaging::DetectFileFormat(out), imaging::Format::Png);
        const auto check = RunTool("pngcheck -v " + Quote(out));
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

TEST_F(XformTest, FailuresLeaveNoOutput) {
    imagefixtures::TiffImage tiff;
    tiff.pixels = Smooth(8, 8, 8, 1);
    const fs::path in = work_ / "in.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    // The output folder does not exist. The conversion must report this and must not create the
    // folder itself.
    EXPECT_EQ(FileData(in, work_ / "missing" / "out.png", quenby::kFormatTiff, quenby::kFormatPng),
              quenby::SVM_ERR_NOT_WRITABLE);
    EXPECT_FALSE(fs::exists(work_ / "missing"));
    // An absent source gives the file format code, while the half file further down gives the
    // image I/O code. Callers can thus tell a source that is not recognised from one that breaks
    // off.
    EXPECT_EQ(FileData(work_ / "absent.tif", work_ / "out.png", quenby::kFormatTiff, quenby::kFormatPng),
              quenby::SVM_ERR_FILE_FORMAT);
    const fs::path broken = work_ / "broken.tif";
    Bytes bytes = imagefixtures::ReadBytes(in);
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(imagefixtures::WriteBytes(broken, bytes));
    EXPECT_EQ(FileData(broken, work_ / "out.png", quenby::kFormatTiff, quenby::kFormatPng), quenby::SVM_ERR_IMAGE_IO);
    EXPECT_FALSE(fs::exists(work_ / "out.png"));
    // Looks at every name left in the folder. One starting with a dot would be a working file that
    // a failed conversion did not remove.
    for (const auto& e : fs::directory_iterator(work_)) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_F(XformTest, PrepareChecksCodesPathsAndHeldRecords) {
    struct Case {
        std::uint32_t input, output;
        std::string in, out;
        std::uint32_t expected;
    };
    // The accepted rows name files "a" and "b" that do not exist, so Prepare judges only the codes
    // and whether the paths are empty. Problems with the files themselves come up when the
    // conversion runs.
    const Case cases[] = {
        {quenby::kFormatTiff, quenby::kFormatPng, "a", "b", 0},
        {quenby::kFormatLargeTiff, quenby::kFormatJpegExif, "a", "b", 0},
        {quenby::kFormatPng, quenby::kFormatTiff, "a", "b", quenby::SVM_ERR_MODE},
        {quenby::kFormatTiff, quenby::kFormatSinglePdf, "a", "b", quenby::SVM_ERR_MODE},
        {quenby::kFormatTiff, quenby::kFormatPict, "a", "b", quenby::SVM_ERR_MODE},
        {quenby::kFormatTiff, quenby::kFormatPdfImage, "a", "b", quenby::SVM_ERR_MODE},
        {quenby::kFormatTiff, quenby::kFormatPng, "", "b", quenby::SVM_ERR_MODE},
        {quenby::kFormatTiff, quenby::kFormatPng, "a", "", quenby::SVM_ERR_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " to " << c.output << " '" << c.in << "' '" << c.out << "'");
        quenby::ImageToImageXform x;
        Xform job = MakeXform(c.input, c.output);
        Image page = MakePage(c.in, c.out);
        EXPECT_EQ(x.PrepareFileDataXform(job.get(), page.get()), c.expected);
    }
    // A second Prepare of any kind waits for Initialize; the first records stay.
    quenby::ImageToImageXform x;
    Xform job = MakeXform(quenby::kFormatTiff, quenby::kFormatPng);
    Image page = MakePage("first", "out");
    ASSERT_EQ(x.PrepareFileDataXform(job.get(), page.get()), 0u);
    Image other = MakePage("second", "out");
    Options options = MakeOptions();
    // The held record blocks all four kinds of Prepare, not just the kind that was used first, and
    // none of the refused calls may replace it.
    EXPECT_EQ(x.PrepareFileDataXform(job.get(), other.get()), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.PrepareFileToPatImgXform(job.get(), other.get()), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.PreparePatImgToTiffXform(job.get(), other.get()), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.PrepareExifImgXform(job.get(), other.get(), options.get()), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.GetImageInfo()->GetInFilePath()->toUtf8(), "first");
    // Initialize gives up the held records. The same object then accepts a different kind of
    // conversion, here from a file to an engine image.
    EXPECT_EQ(x.Initialize(), 0u);
    Xform memory = MakeXform(quenby::kFormatTiff, quenby::kFormatMemory);
    EXPECT_EQ(x.PrepareFileToPatImgXform(memory.get(), other.get()), 0u);
}

// ---- Engine image ----------------------------------------------------------------------------

struct PatImgCase {
    const char* name;
    std::uint32_t bits, samples;
    bool minIsWhite;
    std::int32_t type;
    std::uint32_t bytesPerLine;  // for width 13
};

class PatImgRoundTripTest : public XformTest, public ::testing::WithParamInterface<PatImgCase> {};

// Loads a page, checks the engine's byte layout against one computed by the test, then writes it
// back and checks that the picture survived. The second half depends on the buffer from the first.
TEST_P(PatImgRoundTripTest, LoadsInEngineOrderAndWritesBack) {
    const PatImgCase& c = GetParam();
    imagefixtures::TiffImage tiff;
    // A width of 13 shows up wrong line lengths: 1-bit rows need 2 bytes with three bits unused,
    // and colour rows 39 bytes, which is not rounded up to a multiple of four.
    tiff.pixels = imagefixtures::Pattern(13, 5, c.bits, c.samples);
    // The expected bytes below do not depend on this flag, so the load has to even out the two
    // ways of storing black and white.
    tiff.minIsWhite = c.minIsWhite;
    // Both values round to 200, one down and one up, so cutting off the fraction would give 199
    // for the second and fail.
    tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 200.4, 199.6};
    const fs::path in = work_ / "page.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    PATIMG page{};
    SM_ImageProperty_Struct property{};
    ASSERT_EQ(Load(in, &page, &property), 0u);
    // The load hands over a buffer that has to be released with free. Taking it right after the
    // load means that a later ASSERT, which leaves the test early, does not leak it.
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(page.buffer, &std::free);
    EXPECT_EQ(page.type, c.type);
    EXPECT_EQ(page.bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(page.width, 13);
    EXPECT_EQ(page.height, 5);
    EXPECT_EQ(page.xResolution, 200);
    EXPECT_EQ(page.yResolution, 200);
    EXPECT_EQ(page.reserved32, 0u);
    EXPECT_EQ(page.reserved64, 0u);
    EXPECT_EQ(property.width, 13u);
    // The record describes the file and not the engine image: a 16-bit page is reported with 16
    // bits although its buffer holds 8-bit samples.
    EXPECT_EQ(property.bitsPerSample, c.bits);
    EXPECT_EQ(property.samplesPerPixel, c.samples);

    // The engine's order: a set bit black, colour B, G, R, 16 bits by the high byte.
    const Bytes eight = EightBit(tiff.pixels);
    Bytes expected;
    for (std::uint32_t y = 0; y < 5; ++y) {
        if (c.bits == 1) {
            // Whole bytes are inverted, so the three unused bits at the end of each row take part
            // in the comparison. A byte 0xF0 in the file is expected as 0x0F.
            for (std::uint32_t i = 0; i < c.bytesPerLine; ++i)
                expected.push_back(static_cast<std::uint8_t>(~tiff.pixels.Row(y)[i]));
            continue;
        }
        for (std::uint32_t x = 0; x < 13; ++x) {
            for (std::uint32_t s = 0; s < c.samples; ++s) {
                // For colour the sample index runs backwards. At y = 1, x = 2, s = 0 it reads (13
                // + 2) x 3 + 2 = 47, the blue sample of that pixel, as the first byte.
                expected.push_back(eight[(std::size_t{y} * 13 + x) * c.samples + (c.samples == 3 ? 2 - s : s)]);
            }
        }
    }
    // The expected bytes have no gaps between rows, so this also confirms that a line holds
    // bytesPerLine bytes and nothing more.
    EXPECT_EQ(Bytes(page.buffer, page.buffer + expected.size()), expected);

    const fs::path out = work_ / "back.tif";
    ASSERT_EQ(WriteBack(page, out), 0u);
    const Rows r = Read(out);
    EXPECT_EQ(r.properties.rows.colourSamples, c.samples);
    if (c.bits == 1) {
        // The inversion has to be undone on the way out: the file must have its original bits
        // again. The other depths return as 8-bit samples, even when the source had 16.
        EXPECT_EQ(r.rows, tiff.pixels.data);
    } else {
        EXPECT_EQ(r.rows, eight);
    }
    // The engine image carries whole numbers, so the written file has 200 and not the source's
    // 200.4.
    EXPECT_NEAR(r.properties.resolution.x, 200, 1e-6);
    EXPECT_EQ(r.properties.icc.empty(), c.bits == 1);  // grey and colour carry a profile
    const auto info = RunTool("tiffinfo " + Quote(out));
    EXPECT_NE(info.output.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info.output;
}

INSTANTIATE_TEST_SUITE_P(Depths, PatImgRoundTripTest,
                         ::testing::Values(PatImgCase{"Bilevel", 1, 1, false, PATIMG_TYPE_BW, 2},
                                           PatImgCase{"BilevelMinIsWhite", 1, 1, true, PATIMG_TYPE_BW, 2},
                                           PatImgCase{"Grey8", 8, 1, false, PATIMG_TYPE_GRAY, 13},
                                           PatImgCase{"Grey16", 16, 1, false, PATIMG_TYPE_GRAY, 13},
                                           PatImgCase{"Rgb24", 8, 3, false, PATIMG_TYPE_COLOR, 39},
                                           PatImgCase{"Rgb48", 16, 3, false, PATIMG_TYPE_COLOR, 39}),
                         [](const ::testing::TestParamInfo<PatImgCase>& info) { return std::string(info.param.name); });

TEST_F(XformTest, EngineImageFromAlphaIsFlattenedAndWithoutResolutionIs300) {
    imagefixtures::PngImage png;
    png.pixels = imagefixtures::Solid(2, 1, 8, 4, 0);
    png.pixels.data = {255, 0, 0, 0, 0, 0, 255, 255};  // transparent red, opaque blue
    const fs::path in = work_ / "alpha.png";
    ASSERT_TRUE(imagefixtures::WritePng(in, png));
    PATIMG page{};
    ASSERT_EQ(Load(in, &page, nullptr, quenby::kFormatPng), 0u);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(page.buffer, &std::free);
    EXPECT_EQ(page.type, PATIMG_TYPE_COLOR);
    // The transparent red turns white, with no trace of the red left. The opaque blue is 0, 0, 255
    // in the file and 255, 0, 0 in the engine's order.
    EXPECT_EQ(Bytes(page.buffer, page.buffer + 6), (Bytes{255, 255, 255, 255, 0, 0}));
    EXPECT_EQ(page.xResolution, 300);
    EXPECT_EQ(page.yResolution, 300);

    // A page that still holds pixels is not loaded over.
    EXPECT_EQ(Load(in, &page, nullptr, quenby::kFormatPng), quenby::SVM_ERR_BUSY);
    // Over the byte budget: out of memory.
    PATIMG fresh{};
    {
        // The picture needs 2 x 3 = 6 bytes in the engine's form, one more than the budget. A
        // fresh page is used because the loaded one would be refused as busy, and the inner block
        // ends the budget before later code runs.
        imaging::ScopedByteBudget budget(5);
        EXPECT_EQ(Load(in, &fresh, nullptr, quenby::kFormatPng), quenby::SVM_ERR_NO_MEMORY);
    }
    EXPECT_EQ(fresh.buffer, nullptr);
}

// The line length, width and type must agree before a row is read. Ten colour pixels need 30 bytes
// and the page claims 29, and a page without a buffer gets the same code. No output file may
// appear in either case.
TEST_F(XformTest, EngineImageThatDoesNotHoldItsRowsIsRefused) {
    std::vector<unsigned char> pixels(100);
    PATIMG page{};
    page.buffer = pixels.data();
    page.width = 10;
    page.height = 10;
    page.type = PATIMG_TYPE_COLOR;
    page.bytesPerLine = 29;  // 30 needed
    EXPECT_EQ(WriteBack(page, work_ / "bad.tif"), quenby::SVM_ERR_NULL_PATIMG);
    PATIMG empty{};
    EXPECT_EQ(WriteBack(empty, work_ / "bad.tif"), quenby::SVM_ERR_NULL_PATIMG);
    EXPECT_FALSE(fs::exists(work_ / "bad.tif"));
}

// ---- Read-back and probes ---------------------------------------------------------------------

TEST_F(XformTest, ReadBackDeliversTheRemainderAndTheLastFlag) {
    imagefixtures::TiffImage tiff;
    tiff.pixels = imagefixtures::Pattern(5, 4, 8, 3);  // 15-byte rows, 60 bytes
    tiff.compression = imagefixtures::TiffCompression::Lzw;
    const fs::path in = work_ / "read.tif";
    ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
    // The block sizes cover a read that cuts across rows, exactly one row, the whole picture, and
    // more than the whole picture.
    for (std::uint32_t block : {7u, 15u, 60u, 100u}) {
        SCOPED_TRACE(block);
        quenby::ImageToImageXform x;
        Image record = MakePage(in.string(), "");
        // Starts at 9 so that the 0 checked below must have been written by the call.
        std::uint8_t result = 9;
        ASSERT_EQ(x.GetRawDataImageInfo(record.get(), 0, &result), 0u);
        EXPECT_EQ(result, 0);
        const SM_ImageProperty_Struct& p = *record->RefImageProperty();
        EXPECT_EQ(p.width, 5u);
        EXPECT_EQ(p.samplesPerPixel, 3u);
        EXPECT_EQ(p.xResolution, 300.0);  // none in the file
        Bytes all;
        std::int8_t last = 0;
        std::vector<std::uint32_t> sizes;
        // The loop trusts only the last flag to stop, as a real caller would, and appends only the
        // bytes reported as delivered.
        while (last == 0) {
            Bytes buffer(block);
            std::uint32_t delivered = 0;
            ASSERT_EQ(x.GetRawData(buffer.data(), block, &delivered, &last), 0u);
            all.insert(all.end(), buffer.begin(), buffer.begin() + delivered);
            sizes.push_back(delivered);
            // The smallest block needs 9 reads, eight of 7 bytes and one of 4. The cap of 20 turns
            // a flag that never comes into a failure instead of an endless loop.
            ASSERT_LE(sizes.size(), 20u);
        }
        EXPECT_EQ(all, tiff.pixels.data);
        // The flag must come with the last bytes and not with an extra empty read. Blocks of 7 end
        // with 60 mod 7 = 4 bytes, blocks of 15 with a full 15, and blocks of 60 and 100 with all
        // 60.
        EXPECT_EQ(sizes.back(), 60 % block == 0 ? std::min(block, 60u) : 60 % block);
        std::uint32_t delivered = 0;
        Bytes buffer(8);
        // Once the last bytes are out the read is over, and a further one is refused with the busy
        // code. Stopping afterwards still succeeds.
        EXPECT_EQ(x.GetRawData(buffer.data(), 8, &delivered, &last), quenby::SVM_ERR_BUSY);
        EXPECT_EQ(x.StopGetRawData(), 0u);
    }
    // Information only: nothing to read afterwards.
    quenby::ImageToImageXform x;
    Image record = MakePage(in.string(), "");
    std::uint8_t result = 0;
    // With 1 as the second argument the properties are fetched but no read is left open, so the
    // GetRawData call that follows is refused.
    ASSERT_EQ(x.GetRawDataImageInfo(record.get(), 1, &result), 0u);
    Bytes buffer(8);
    std::uint32_t delivered = 0;
    std::int8_t last = 0;
    EXPECT_EQ(x.GetRawData(buffer.data(), 8, &delivered, &last), quenby::SVM_ERR_BUSY);
    Image missing = MakePage((work_ / "none.tif").string(), "");
    // The same object is asked again without Initialize in between, so an information-only query
    // leaves nothing behind that would block the next one.
    EXPECT_EQ(x.GetRawDataImageInfo(missing.get(), 0, &result), quenby::SVM_ERR_FILE_FORMAT);
}

TEST_F(XformTest, ResolutionProbeRoundsAndDefaultsTo300) {
    struct Case {
        const char* name;
        imagefixtures::Density density;
        int x, y;
    };
    // Centimetre values are converted to inches before rounding: 47.25 x 2.54 = 120.015, which
    // gives 120. A file without a density gives 300 in both directions.
    const Case cases[] = {
        {"200.4 x 199.6", {imagefixtures::Unit::Inch, 200.4, 199.6}, 200, 200},
        {"centimetres", {imagefixtures::Unit::Centimetre, 47.25, 47.25}, 120, 120},
        {"none", {}, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(4, 4, 8, 1);
        tiff.density = c.density;
        const fs::path in = work_ / "dpi.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(in, tiff));
        String path = MakeString(in.string());
        int x = 0, y = 0;
        ASSERT_EQ(quenby::ImageToImageXform::GetResolutionImageIO(path.get(), x, y), 0u);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
    int x = 0, y = 0;
    String empty = MakeString("");
    // An empty path counts as no resolution known and succeeds with 300, whereas a path to a file
    // that is not there is an error.
    EXPECT_EQ(quenby::ImageToImageXform::GetResolutionImageIO(empty.get(), x, y), 0u);
    EXPECT_EQ(x, 300);
    String missing = MakeString((work_ / "none.tif").string());
    EXPECT_EQ(quenby::ImageToImageXform::GetResolutionImageIO(missing.get(), x, y), quenby::SVM_ERR_FILE_FORMAT);
}

TEST(JpegQuality, CompressionCodesMapToQualities) {
    EXPECT_EQ(quenby::JpegQualityOf(4460), 42);
    EXPECT_EQ(quenby::JpegQualityOf(4461), 67);
    EXPECT_EQ(quenby::JpegQualityOf(4462), 99);
    // A code outside the known three, here 0, gets the highest quality of the table, 99, the same
    // as 4462.
    EXPECT_EQ(quenby::JpegQualityOf(0), 99);
}

}  // namespace
}  // namespace quenbytest
