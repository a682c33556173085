// Rotation by the rotation code and the file's orientation, scaling into the
// resize boxes, the thumbnail scaler and the large-TIFF source, each checked
// pixel by pixel or with the independent readers.
#include <gtest/gtest.h>

#include <filesystem>

#include "dispatch/clock.h"
#include "image_to_image_xform.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"
#include "support/image_checks.h"

namespace quenbytest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imagefixtures::Pixels;
using imagefixtures::Quote;
using imagefixtures::RunTool;
using quenby::ImageToImageXform;

// An image read back in full, with its rows one after another, so that they can be compared
// directly with the data of a Pixels.
struct Decoded {
    imaging::ImageProperties properties;
    Bytes rows;
};

Decoded Decode(const fs::path& path) {
    Decoded d;
    imaging::Decoder decoder;
    EXPECT_TRUE(decoder.Open(path)) << decoder.message();
    // A file that does not open has already failed the expectation above; the caller gets empty
    // rows and default properties.
    if (decoder.error() != imaging::Error::None) return d;
    d.properties = decoder.properties();
    d.rows.resize(decoder.rowBytes() * d.properties.height);
    EXPECT_TRUE(decoder.ReadRows(d.rows.data(), d.properties.height));
    return d;
}

// Calls ImageToImageXform directly, so it needs just a clock and empty folders: no module is
// initialised and no worker runs, unlike in ControllerTest.
class TurnScaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = std::make_unique<dispatch::ScopedClock>(clock_);
        root_ = orbtest::sandboxRoot() / "turnscale";
        temp_ = root_ / "temp";
        out_ = root_ / "out";
        // Several tests list these folders and expect exact contents, so nothing of an earlier
        // test may remain.
        fs::remove_all(root_);
        fs::create_directories(temp_);
        fs::create_directories(out_);
    }
    void TearDown() override { scope_.reset(); }

    // Inputs go into the root folder, beside out_ and temp_, so the checks that list those two see
    // just what the conversion left. A name used twice replaces the earlier file.
    fs::path WriteTiff(const std::string& name, imagefixtures::TiffImage tiff) {
        const fs::path path = root_ / name;
        EXPECT_TRUE(imagefixtures::WriteTiff(path, tiff));
        return path;
    }

    // Runs both steps of a rotation on a new object and returns the first code that is not 0. When
    // Prepare refuses, the function returns before property is filled, so the caller's values stay
    // as they were.
    std::uint32_t Rotate(const fs::path& in, const fs::path& out, std::int16_t code,
                         std::uint32_t input = quenby::kFormatTiff, SM_ImageProperty_Struct* property = nullptr) {
        ImageToImageXform x;
        Xform job = MakeXform(input, quenby::kFormatTiff);
        Image page = MakePage(in.string(), out.string());
        Options options = MakeOptions();
        options->SetRotation(code);
        if (const std::uint32_t rc = x.PrepareImageRotation(job.get(), page.get(), options.get()); rc != 0) return rc;
        const std::uint32_t rc = x.ExecImageRotation();
        // Read after the turn, because the test expects the object's image record to show the size
        // of the result, not of the input.
        if (property != nullptr) *property = *x.GetImageInfo()->RefImageProperty();
        return rc;
    }

    // The scaling counterpart of Rotate. The output type is a parameter here because scaling also
    // writes JPEG and PNG, and the allowed pairs of types are part of what is tested.
    std::uint32_t Scale(const fs::path& in, const fs::path& out, std::int16_t resize, std::uint32_t input,
                        std::uint32_t output, SM_ImageProperty_Struct* property = nullptr) {
        ImageToImageXform x;
        Xform job = MakeXform(input, output, resize);
        Image page = MakePage(in.string(), out.string());
        if (const std::uint32_t rc = x.PrepareScaleChange(job.get(), page.get()); rc != 0) return rc;
        const std::uint32_t rc = x.ExecScaleChange();
        if (property != nullptr) *property = *x.GetImageInfo()->RefImageProperty();
        return rc;
    }

    std::uint32_t LargeTiff(const fs::path& in, const fs::path& out, std::uint32_t output,
                            std::int16_t compression = 4462) {
        ImageToImageXform x;
        String folder = MakeString(temp_.string() + "/");
        // The folder is set before Prepare, since an input that has to be turned first needs a
        // place for its intermediate file.
        x.SetTempFolderPath(folder.get());
        Xform job = MakeXform(quenby::kFormatLargeTiff, output);
        // Replaces the compression of the record before Prepare sees it; the default of 4462 gives
        // JPEG quality 99 in the quality test below.
        job->SetImageCompression(compression);
        Image page = MakePage(in.string(), out.string());
        if (const std::uint32_t rc = x.PrepareLTiffXform(job.get(), page.get()); rc != 0) return rc;
        return x.ExecXferLTiffData();
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    fs::path root_, temp_, out_;

  private:
    std::unique_ptr<dispatch::ScopedClock> scope_;
};

// ---- Rotation -------------------------------------------------------------------------------

TEST_F(TurnScaleTest, RotationCodesTurnEveryDepthPixelByPixel) {
    // turns is the expected number of clockwise quarter turns, in the sense of TurnedByHand.
    struct Case {
        std::int16_t code;
        int turns;
        std::uint32_t bits, samples;
    };
    const Case cases[] = {
        {4751, 1, 8, 1}, {4752, 2, 8, 1},  {4753, 3, 8, 1},  {4750, 0, 8, 1},  // the codes
        {4751, 1, 1, 1}, {4753, 3, 16, 1}, {4752, 2, 16, 3}, {4751, 1, 8, 3},  // depths kept
        {1234, 0, 8, 3},                                                       // an unknown code turns nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << ", " << c.bits << "x" << c.samples);
        imagefixtures::TiffImage tiff;
        // Neither 13 nor 7 is a multiple of 8, so 1-bit rows end inside a byte before and after
        // the turn: 13 pixels take two bytes and 7 take one.
        tiff.pixels = imagefixtures::Asymmetric(13, 7, c.bits, c.samples);
        // The two densities differ, so a quarter turn that forgets to swap them is noticed.
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 150};
        const fs::path in = WriteTiff("page.tif", tiff);
        const fs::path out = out_ / "Ysq_tmpRT000.TIF";
        SM_ImageProperty_Struct property{};
        ASSERT_EQ(Rotate(in, out, c.code, quenby::kFormatTiff, &property), 0u);
        const Decoded d = Decode(out);
        EXPECT_EQ(d.properties.rows, (imaging::RowLayout{c.bits, c.samples}));
        // Compares whole rows, including the unused bits at the end of a 1-bit row, which
        // TurnedByHand leaves at 0.
        EXPECT_EQ(d.rows, TurnedByHand(tiff.pixels, c.turns).data);
        const bool odd = c.turns % 2 == 1;
        // A quarter turn swaps the directions: 300 x 150 dpi becomes 150 x 300, while a half turn
        // leaves both as they were.
        EXPECT_EQ(d.properties.resolution.x, odd ? 150 : 300);
        EXPECT_EQ(d.properties.resolution.y, odd ? 300 : 150);
        EXPECT_EQ(property.width, odd ? 7u : 13u);
        // libtiff's own tool confirms the depth, so a mistake shared by our writer and our decoder
        // would still show.
        const auto info = RunTool("tiffinfo " + Quote(out));
        EXPECT_NE(info.output.find("Bits/Sample: " + std::to_string(c.bits)), std::string::npos) << info.output;
    }
}

TEST_F(TurnScaleTest, RotationOfScannedFiles) {
    // 4751 turns 100 x 50 into 50 x 100; a JPEG with 4750 is rewritten unturned as TIFF.
    imagefixtures::TiffImage tiff;
    tiff.pixels = imagefixtures::Pattern(100, 50, 8, 3);
    ASSERT_EQ(Rotate(WriteTiff("wide.tif", tiff), out_ / "a.tif", 4751), 0u);
    EXPECT_EQ(Decode(out_ / "a.tif").properties.width, 50u);
    EXPECT_EQ(Decode(out_ / "a.tif").properties.height, 100u);
    imagefixtures::JpegImage jpeg;
    jpeg.pixels = imagefixtures::Pattern(100, 50, 8, 3);
    ASSERT_TRUE(imagefixtures::WriteJpeg(root_ / "scan.jpg", jpeg));
    ASSERT_EQ(Rotate(root_ / "scan.jpg", out_ / "b.tif", 4750, quenby::kFormatJpeg), 0u);
    EXPECT_EQ(imaging::DetectFileFormat(out_ / "b.tif"), imaging::Format::Tiff);
    EXPECT_EQ(Decode(out_ / "b.tif").properties.width, 100u);
    // A large TIFF (labelled 4330) turns like any TIFF.
    ASSERT_EQ(Rotate(WriteTiff("large.tif", imagefixtures::LzwGreyScan(30, 20)), out_ / "c.tif", 4753,
                     quenby::kFormatLargeTiff),
              0u);
    // Builds the scan a second time for comparison, which works because the generator gives the
    // same pixels for the same arguments.
    EXPECT_EQ(Decode(out_ / "c.tif").rows, TurnedByHand(imagefixtures::LzwGreyScan(30, 20).pixels, 3).data);
    // A missing input: nothing written, no failure.
    EXPECT_EQ(Rotate(root_ / "missing.tif", out_ / "d.tif", 4751), 0u);
    // Rotation treats a missing input as nothing to do and returns 0, whereas scaling reports
    // SVM_ERR_FILE_AF307 for it.
    EXPECT_FALSE(fs::exists(out_ / "d.tif"));
    // Only JPEG and TIFF in, only TIFF out.
    ImageToImageXform x;
    Xform png = MakeXform(quenby::kFormatPng, quenby::kFormatTiff);
    Xform toJpeg = MakeXform(quenby::kFormatTiff, quenby::kFormatJpeg);
    // These names have no files behind them: the types alone decide the refusals below.
    Image page = MakePage("in.tif", "out.tif");
    Options options = MakeOptions();
    EXPECT_EQ(x.PrepareImageRotation(png.get(), page.get(), options.get()), quenby::SVM_ERR_MODE);
    // Resets the object, so that the second refusal comes from the output type and not from the
    // state left by the first Prepare.
    x.Initialize();
    EXPECT_EQ(x.PrepareImageRotation(toJpeg.get(), page.get(), options.get()), quenby::SVM_ERR_MODE);
}

TEST_F(TurnScaleTest, OrientationsThatTurnAreStoodUprightWithTheRotation) {
    const Pixels upright = imagefixtures::Asymmetric(9, 5, 8, 1);
    struct Case {
        std::uint16_t orientation;
        int storedTurns;  // how the file holds the upright picture
    };
    // 3, 6 and 8 are turns; 2, 4, 5 and 7 mirror and are left as stored.
    const Case cases[] = {{3, 2}, {6, 3}, {8, 1}, {2, 0}, {4, 0}, {5, 0}, {7, 0}, {1, 0}};
    // storedTurns undoes what the orientation asks for. Orientation 6 needs one clockwise turn to
    // stand upright, so the file holds three: 3 + 1 = 4, a full circle. The mirrored ones store
    // the upright picture itself, which shows that no turn or mirroring is applied for them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        imagefixtures::TiffImage tiff;
        tiff.pixels = TurnedByHand(upright, c.storedTurns);
        tiff.orientation = c.orientation;
        // Code 4751 adds its quarter turn after the picture is upright. For orientation 6 the
        // total is 3 + 1 + 1 = 5 turns, which equals one.
        ASSERT_EQ(Rotate(WriteTiff("oriented.tif", tiff), out_ / "r.tif", 4751), 0u);
        // Upright first, then a quarter turn; written with orientation 1.
        EXPECT_EQ(Decode(out_ / "r.tif").rows, TurnedByHand(upright, 1).data);
        // Had the old orientation been kept, a viewer would turn the finished page a second time.
        EXPECT_EQ(Decode(out_ / "r.tif").properties.orientation, 1u);
    }
}

// Angles are reduced to a full circle, so -90 and 450 both count as quarter turns and make the 4 x
// 2 image 2 wide. 45 is refused with SVM_ERR_NOT_UPRIGHT.
TEST_F(TurnScaleTest, OnlyQuarterTurnsAreMade) {
    imaging::Image image;
    ASSERT_EQ(imaging::AllocateImage(&image, 4, 2, imaging::kGrey8), imaging::Error::None);
    imaging::Image out;
    EXPECT_EQ(ImageToImageXform::CGImageRotatedByAngle(image, 45, &out), quenby::SVM_ERR_NOT_UPRIGHT);
    EXPECT_EQ(ImageToImageXform::CGImageRotatedByAngle(image, -90, &out), 0u);
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(ImageToImageXform::CGImageRotatedByAngle(image, 450, &out), 0u);
    EXPECT_EQ(out.width, 2u);
}

// ---- Scaling ------------------------------------------------------------------------------

TEST_F(TurnScaleTest, ScalingFitsTheBoxAndKeepsThePhysicalSize) {
    // dpi is an extra fixed value to check; 0 skips it, for rows where rounding makes the two
    // directions differ. 300 x 1000 scaled to 31 x 106 ends at 62 dpi across and 63.6 down.
    struct Case {
        std::uint32_t width, height;
        std::int16_t resize;
        std::uint32_t code;  // the result
        std::uint32_t outWidth, outHeight;
        double dpi;  // both directions, from 600
    };
    // 1000 x 800 is limited by its height: 480 / 800 = 0.6, so the width is 600 and 600 dpi fall
    // to 360. 600 x 400 already fits and is not enlarged. 300 x 1000 shrinks by 0.106, and a width
    // of 31.8 is cut to 31. For 1 x 10000 the width would fall below one pixel and is held at 1.
    // Resize code 4553 is refused.
    const Case cases[] = {
        {1000, 800, 4550, 0, 600, 480, 360},
        {600, 400, 4550, 0, 600, 400, 600},
        {300, 1000, 4555, 0, 31, 106, 0},
        {1, 10000, 4555, 0, 1, 106, 0},
        {1000, 800, 4553, quenby::SVM_ERR_ARGUMENT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.resize);
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(c.width, c.height, 8, 1);
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 600, 600};
        const fs::path out = out_ / "scaled.tif";
        // Each case writes the same name, so an earlier result has to go before the check that a
        // refused case writes nothing.
        fs::remove(out);
        SM_ImageProperty_Struct property{};
        ASSERT_EQ(Scale(WriteTiff("big.tif", tiff), out, c.resize, quenby::kFormatTiff, quenby::kFormatTiff, &property),
                  c.code);
        if (c.code != 0) {
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        const Decoded d = Decode(out);
        EXPECT_EQ(d.properties.width, c.outWidth);
        EXPECT_EQ(d.properties.height, c.outHeight);
        // The record in memory must agree with the file.
        EXPECT_EQ(property.width, c.outWidth);
        EXPECT_EQ(property.height, c.outHeight);
        // new dpi = old dpi x new side / old side, each way
        EXPECT_NEAR(d.properties.resolution.x, 600.0 * c.outWidth / c.width, 0.01);
        EXPECT_NEAR(d.properties.resolution.y, 600.0 * c.outHeight / c.height, 0.01);
        EXPECT_NEAR(property.xResolution, 600.0 * c.outWidth / c.width, 0.01);
        if (c.dpi != 0) {
            EXPECT_NEAR(d.properties.resolution.x, c.dpi, 0.01);
        }
    }
}

TEST_F(TurnScaleTest, ScalingRefusesAndConverts) {
    // Two images in one TIFF.
    imagefixtures::TiffImage a;
    a.pixels = imagefixtures::Pattern(700, 500, 8, 1);
    // A TIFF with two images is refused as a whole; neither of them is scaled.
    ASSERT_TRUE(imagefixtures::WriteTiff(root_ / "two.tif", {a, a}));
    EXPECT_EQ(Scale(root_ / "two.tif", out_ / "x.tif", 4550, quenby::kFormatTiff, quenby::kFormatTiff),
              quenby::SVM_ERR_RANGE);
    EXPECT_EQ(Scale(root_ / "none.tif", out_ / "x.tif", 4550, quenby::kFormatTiff, quenby::kFormatTiff),
              quenby::SVM_ERR_FILE_AF307);
    // Neither refusal may leave an output behind, not even an empty file.
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
    struct Types {
        std::uint32_t input, output, code;
    };
    // The allowed outputs depend on the input: the Exif JPEG is accepted from a JPEG but refused
    // from a TIFF. PNG is refused as an input and PDF as an output.
    for (const Types t : {Types{quenby::kFormatJpeg, quenby::kFormatJpegExif, 0},
                          Types{quenby::kFormatTiff, quenby::kFormatJpegExif, quenby::SVM_ERR_MODE},
                          Types{quenby::kFormatLargeTiff, quenby::kFormatTiff, 0},
                          Types{quenby::kFormatPng, quenby::kFormatTiff, quenby::SVM_ERR_MODE},
                          Types{quenby::kFormatTiff, quenby::kFormatSinglePdf, quenby::SVM_ERR_MODE}}) {
        ImageToImageXform x;
        Xform job = MakeXform(t.input, t.output, 4550);
        Image page = MakePage("in", "out");
        // Prepare accepts paths without files behind them, so a missing input shows up later, in
        // ExecScaleChange.
        EXPECT_EQ(x.PrepareScaleChange(job.get(), page.get()), t.code) << t.input << " to " << t.output;
    }

    // Output 4320 carries the default tags; alpha is flattened over white.
    imagefixtures::TiffImage rgba;
    // Dropping the alpha channel without blending would leave black, so a white result proves the
    // flattening.
    rgba.pixels = imagefixtures::Solid(800, 800, 8, 4, 0);  // transparent black everywhere
    rgba.alpha = imagefixtures::Alpha::Unassociated;
    ASSERT_EQ(Scale(WriteTiff("alpha.tif", rgba), out_ / "tags.jpg", 4550, quenby::kFormatTiff, quenby::kFormatJpeg),
              0u);
    const auto tags = RunTool("exiftool -s -s -s -Make -Model -Software " + Quote(out_ / "tags.jpg"));
    // With three -s options exiftool prints bare values, one a line, in the order asked for: make,
    // model, software.
    EXPECT_EQ(tags.output, "Vessa\nTest-01\nOrbelle\n");
    const Decoded jpeg = Decode(out_ / "tags.jpg");
    EXPECT_EQ(jpeg.properties.width, 480u);
    EXPECT_EQ(jpeg.properties.rows, imaging::kRgb24);
    // JPEG is lossy, so white may come back slightly below 255; black samples would fail by far.
    EXPECT_GE(*std::min_element(jpeg.rows.begin(), jpeg.rows.end()), 250);  // white
    ASSERT_EQ(Scale(root_ / "alpha.tif", out_ / "flat.png", 4554, quenby::kFormatTiff, quenby::kFormatPng), 0u);
    // PNG could hold the alpha channel, but the flattened picture is expected there too, as three
    // samples.
    EXPECT_EQ(Decode(out_ / "flat.png").properties.rows, imaging::kRgb24);
    EXPECT_EQ(RunTool("pngcheck " + Quote(out_ / "flat.png")).status, 0);
}

TEST_F(TurnScaleTest, ScalingMeasuresTheUprightImage) {
    // Stored 400 x 1000 with orientation 6: upright it is 1000 x 400, which
    // 4550 fits to 640 x 256.
    imagefixtures::JpegImage jpeg;
    jpeg.pixels = imagefixtures::Pattern(400, 1000, 8, 3);
    jpeg.orientation = 6;
    // The two resolutions differ so that the swap shows. Upright, 100 dpi lies across and becomes
    // 100 * 640 / 1000 = 64, while 200 dpi lies down and becomes 200 * 256 / 400 = 128.
    jpeg.density = imagefixtures::Density{imagefixtures::Unit::Inch, 200, 100};
    ASSERT_TRUE(imagefixtures::WriteJpeg(root_ / "turned.jpg", jpeg));
    SM_ImageProperty_Struct property{};
    // Measured as stored, the height of 1000 would be the limiting side and the result would be
    // taller than wide, so the size alone shows which way it was measured.
    ASSERT_EQ(Scale(root_ / "turned.jpg", out_ / "s.tif", 4550, quenby::kFormatJpeg, quenby::kFormatTiff, &property),
              0u);
    const Decoded d = Decode(out_ / "s.tif");
    EXPECT_EQ(d.properties.width, 640u);
    EXPECT_EQ(d.properties.height, 256u);
    EXPECT_EQ(d.properties.orientation, 1u);
    // Upright, the horizontal resolution is the stored vertical one.
    EXPECT_NEAR(d.properties.resolution.x, 100.0 * 640 / 1000, 0.01);
    EXPECT_NEAR(d.properties.resolution.y, 200.0 * 256 / 400, 0.01);
    EXPECT_EQ(property.width, 640u);
}

// ---- Thumbnail ---------------------------------------------------------------------------------

TEST_F(TurnScaleTest, ThumbnailIsA160PixelRgbJpegOfQuality75) {
    imagefixtures::JpegImage grey;
    grey.pixels = imagefixtures::Pattern(480, 640, 8, 1);
    ASSERT_TRUE(imagefixtures::WriteJpeg(root_ / "grey.jpg", grey));
    String in = MakeString((root_ / "grey.jpg").string());
    String out = MakeString((out_ / "thumb.jpg").string());
    const std::uint32_t jpegType = quenby::MakeXformType(quenby::kFormatJpeg, quenby::kFormatJpeg);
    // A static call that takes just paths, a combined type and a resize code, so no records or
    // Prepare are needed.
    ASSERT_EQ(ImageToImageXform::ExecScaleChangeForThumbnail(in.get(), out.get(), jpegType, 4554), 0u);
    // djpeg writes P6 for colour and P5 for grey, so the first ten bytes prove that the grey input
    // became RGB and that 480 x 640 shrank to a quarter.
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(out_ / "thumb.jpg") + " | head -c 10").output, "P6\n120 160");
    EXPECT_EQ(JpegQuality(out_ / "thumb.jpg"), 75);

    String png = MakeString((root_ / "x.png").string());
    const std::uint32_t pngType = quenby::MakeXformType(quenby::kFormatPng, quenby::kFormatJpeg);
    // x.png does not exist, yet the answer is SVM_ERR_ARGUMENT: the type is refused before the
    // file is looked for.
    EXPECT_EQ(ImageToImageXform::ExecScaleChangeForThumbnail(png.get(), out.get(), pngType, 4554),
              quenby::SVM_ERR_ARGUMENT);
    String missing = MakeString((root_ / "missing.jpg").string());
    EXPECT_EQ(ImageToImageXform::ExecScaleChangeForThumbnail(missing.get(), out.get(), jpegType, 4554),
              quenby::SVM_ERR_FILE_AF307);
    imagefixtures::TiffImage a;
    a.pixels = imagefixtures::Pattern(20, 20, 8, 1);
    ASSERT_TRUE(imagefixtures::WriteTiff(root_ / "two.tif", {a, a}));
    String two = MakeString((root_ / "two.tif").string());
    const std::uint32_t tiffType = quenby::MakeXformType(quenby::kFormatTiff, quenby::kFormatJpeg);
    // As with full-size scaling, a file of two images is refused, even though one of 20 x 20 would
    // need no shrinking.
    EXPECT_EQ(ImageToImageXform::ExecScaleChangeForThumbnail(two.get(), out.get(), tiffType, 4554),
              quenby::SVM_ERR_RANGE);
}

// ---- Large-TIFF source ---------------------------------------------------------------------------

TEST_F(TurnScaleTest, LargeTiffRowsTakeTheOutputsLayout) {
    // One pixel a row: the file's samples and the row the encoder gets.
    struct Case {
        const char* what;
        imaging::RowLayout file;
        std::uint32_t output;
        Bytes in, out;
    };
    // 16-bit samples have their low byte first, so {0x34, 0xAB} is 0xAB34 and an 8-bit output
    // keeps the high byte 0xAB. 48-bit {1, 2, 3, 4, 5, 6} becomes {2, 4, 6} in the same way. The
    // Exif JPEG takes three samples, so grey is repeated. A bilevel pixel is the top bit of its
    // byte: 0x80 becomes 255. TIFF and PNG keep the file's own depth.
    const Case cases[] = {
        {"16-bit grey to the Exif JPEG", imaging::kGrey16, quenby::kFormatJpegExif, {0x34, 0xAB}, {0xAB, 0xAB, 0xAB}},
        {"16-bit grey to JPEG", imaging::kGrey16, quenby::kFormatJpeg, {0x34, 0xAB}, {0xAB}},
        {"16-bit grey to TIFF", imaging::kGrey16, quenby::kFormatTiff, {0x34, 0xAB}, {0x34, 0xAB}},
        {"48-bit to JPEG", imaging::kRgb48, quenby::kFormatJpeg, {1, 2, 3, 4, 5, 6}, {2, 4, 6}},
        {"48-bit to TIFF", imaging::kRgb48, quenby::kFormatTiff, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"48-bit to PNG", imaging::kRgb48, quenby::kFormatPng, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"1 bit to JPEG", imaging::kBilevel, quenby::kFormatJpeg, {0x80}, {255}},
        {"1 bit to the Exif JPEG", imaging::kBilevel, quenby::kFormatJpegExif, {0x00}, {0, 0, 0}},
        {"1 bit to TIFF", imaging::kBilevel, quenby::kFormatTiff, {0x80}, {0x80}},
        {"grey to the Exif JPEG", imaging::kGrey8, quenby::kFormatJpegExif, {77}, {77, 77, 77}},
        {"colour to JPEG", imaging::kRgb24, quenby::kFormatJpeg, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Works in two steps, as the conversion does: the output type picks the target layout,
        // then the row is converted into it.
        const imaging::RowLayout target = ImageToImageXform::LTiffTargetLayout(c.file, c.output);
        // 0xEE appears in no expected row, so a byte the conversion leaves unwritten shows as a
        // difference.
        Bytes out(c.out.size(), 0xEE);
        // Has to stop the test here: with a larger target layout the next call would write past
        // the end of out.
        ASSERT_EQ(imaging::RowBytes(1, target), c.out.size()) << c.what;
        EXPECT_EQ(ImageToImageXform::GetLTIFFileBytesAtOffset(c.in.data(), c.file, out.data(), target, 1, 1), 0u);
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// Each input is written to the root folder and its result, often with the same name, to out_. The
// rows are compared without loss where the output allows it; the JPEG results are checked for
// size, sample count or tolerance.
TEST_F(TurnScaleTest, LargeTiffSourceReadsEveryLayoutThroughTheDecoder) {
    // The device's LZW grey scan and a driver's MinIsWhite page, labelled 4330.
    const imagefixtures::TiffImage lzw = imagefixtures::LzwGreyScan(70, 50, 600, 1);
    const imagefixtures::TiffImage white = imagefixtures::MinIsWhiteBilevelScan(70, 50, 300, 2);
    ASSERT_EQ(LargeTiff(WriteTiff("lzw.tif", lzw), out_ / "lzw.tif", quenby::kFormatTiff), 0u);
    EXPECT_EQ(Decode(out_ / "lzw.tif").rows, lzw.pixels.data);
    ASSERT_EQ(LargeTiff(WriteTiff("white.tif", white), out_ / "white.png", quenby::kFormatPng), 0u);
    // The rows must equal the fixture's data, so the MinIsWhite page may not come out inverted.
    EXPECT_EQ(Decode(out_ / "white.png").rows, white.pixels.data);
    // 48 bits stay 48 bits in a TIFF, which libtiff reads back equal, and become 24 in a JPEG.
    imagefixtures::TiffImage deep;
    deep.pixels = imagefixtures::Pattern(40, 30, 16, 3);
    deep.compression = imagefixtures::TiffCompression::Lzw;
    ASSERT_EQ(LargeTiff(WriteTiff("deep.tif", deep), out_ / "deep.tif", quenby::kFormatTiff), 0u);
    EXPECT_EQ(Decode(out_ / "deep.tif").rows, deep.pixels.data);
    EXPECT_NE(RunTool("tiffinfo " + Quote(out_ / "deep.tif")).output.find("Bits/Sample: 16"), std::string::npos);
    // Reads the input deep.tif in the root folder again, not the converted file of that name in
    // out_.
    ASSERT_EQ(LargeTiff(root_ / "deep.tif", out_ / "deep.jpg", quenby::kFormatJpeg), 0u);
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(out_ / "deep.jpg") + " | head -c 8").output, "P6\n40 30");
    // 16-bit grey to the Exif JPEG: three samples.
    imagefixtures::TiffImage grey16;
    grey16.pixels = imagefixtures::Pattern(40, 30, 16, 1);
    ASSERT_EQ(LargeTiff(WriteTiff("grey16.tif", grey16), out_ / "grey16.jpg", quenby::kFormatJpegExif), 0u);
    // P6 shows that the single grey sample was repeated to three; a grey JPEG would give P5.
    EXPECT_EQ(RunTool("djpeg -pnm " + Quote(out_ / "grey16.jpg") + " | head -c 2").output, "P6");
    // 1-bit MinIsBlack to JPEG: grey of 0 and 255.
    imagefixtures::TiffImage bilevel;
    bilevel.pixels = imagefixtures::Solid(64, 64, 1, 1, 255);
    // Eight bytes are a full row of 64 pixels, so rows 0 to 31 turn black and the rest stay white.
    for (std::uint32_t y = 0; y < 32; ++y) std::fill_n(bilevel.pixels.Row(y), 8, 0);
    ASSERT_EQ(LargeTiff(WriteTiff("bilevel.tif", bilevel), out_ / "bilevel.jpg", quenby::kFormatJpeg), 0u);
    const Decoded b = Decode(out_ / "bilevel.jpg");
    EXPECT_EQ(b.properties.rows, imaging::kGrey8);
    // The grey rows have 64 bytes, so this is row 8, column 8. Both samples lie far from the edge
    // at row 32, and the small margins allow for JPEG loss.
    EXPECT_LE(b.rows[64 * 8 + 8], 3);     // black well inside the top half
    EXPECT_GE(b.rows[64 * 56 + 8], 252);  // white well inside the bottom half
    // Output 4330 is an uncompressed TIFF.
    ASSERT_EQ(LargeTiff(root_ / "lzw.tif", out_ / "large.tif", quenby::kFormatLargeTiff), 0u);
    EXPECT_NE(RunTool("tiffinfo " + Quote(out_ / "large.tif")).output.find("Compression Scheme: None"),
              std::string::npos);
    // None of these inputs needs turning, and none of the conversions leaves a file in the
    // temporary folder.
    EXPECT_TRUE(imagefixtures::ListFolder(temp_).empty());
}

TEST_F(TurnScaleTest, LargeTiffJpegQualityFollowsTheImageCompression) {
    const fs::path in = WriteTiff("page.tif", imagefixtures::LzwGreyScan(64, 64));
    struct Case {
        std::int16_t compression;
        int quality;
    };
    // An unlisted compression such as 0 gets the same quality as 4462. JpegQuality finds these
    // values by comparing the whole table, so a nearby quality with a different table would not
    // pass.
    for (const Case c : {Case{4460, 42}, Case{4461, 67}, Case{4462, 99}, Case{0, 99}}) {
        ASSERT_EQ(LargeTiff(in, out_ / "q.jpg", quenby::kFormatJpeg, c.compression), 0u);
        EXPECT_EQ(JpegQuality(out_ / "q.jpg"), c.quality) << c.compression;
    }
    // 4320 carries the default tags.
    const auto tags = RunTool("exiftool -s -s -s -Make -XResolution " + Quote(out_ / "q.jpg"));
    EXPECT_EQ(tags.output, "Vessa\n600\n");
}

TEST_F(TurnScaleTest, LargeTiffWithAnOrientationIsTurnedWithoutLeavingFiles) {
    imagefixtures::TiffImage tiff;
    const Pixels upright = imagefixtures::Asymmetric(15, 9, 8, 1);
    // Stored upside down and marked with orientation 3: two turns in the file and two by the
    // conversion make a full circle.
    tiff.pixels = TurnedByHand(upright, 2);
    tiff.orientation = 3;
    const fs::path in = WriteTiff("turned.tif", tiff);
    // The output is a ".tif" too: the intermediate must not be it.
    ASSERT_EQ(LargeTiff(in, out_ / "upright.tif", quenby::kFormatTiff), 0u);
    EXPECT_EQ(Decode(out_ / "upright.tif").rows, upright.data);
    // The exact listing shows that the turned intermediate did not land beside the output, which a
    // check of the output alone would miss.
    EXPECT_EQ(imagefixtures::ListFolder(out_), std::vector<std::string>{"upright.tif"});
    EXPECT_TRUE(imagefixtures::ListFolder(temp_).empty());
    // A conversion that fails after the turn (its output name is taken by a
    // folder) removes the intermediate as well.
    fs::create_directory(out_ / "taken.jpg");
    // A folder of that name makes the final write fail, after the intermediate has been made; this
    // is the path where the clean-up is easiest to lose.
    ASSERT_EQ(LargeTiff(in, out_ / "taken.jpg", quenby::kFormatJpeg), quenby::SVM_ERR_IMAGE_IO);
    EXPECT_TRUE(imagefixtures::ListFolder(temp_).empty());
    // Types: 4330 (or TIFF) in; image outputs only.
    ImageToImageXform x;
    Xform job = MakeXform(quenby::kFormatJpeg, quenby::kFormatTiff);
    Image page = MakePage("in", "out");
    EXPECT_EQ(x.PrepareLTiffXform(job.get(), page.get()), quenby::SVM_ERR_MODE);
    // Each refusal is followed by a reset, so the next Prepare starts clean and its code reflects
    // its own arguments.
    x.Initialize();
    Xform pdf = MakeXform(quenby::kFormatLargeTiff, quenby::kFormatSinglePdf);
    EXPECT_EQ(x.PrepareLTiffXform(pdf.get(), page.get()), quenby::SVM_ERR_MODE);
    x.Initialize();
    Image empty = MakePage("in", "");
    // An empty output path gets the same code as a wrong type. The temporary record lives until
    // the end of this statement, long enough for the call.
    EXPECT_EQ(x.PrepareLTiffXform(MakeXform(quenby::kFormatLargeTiff, quenby::kFormatTiff).get(), empty.get()),
              quenby::SVM_ERR_MODE);
}

}  // namespace
}  // namespace quenbytest
