// Streamed raw encoding on ImageToImageXform, driven as raw intake drives it:
// block sizes, the grey page to the Exif JPEG's geometry, stop, short pages,
// refused blocks, a full disk, and the object re-initialised under a live
// encoder. Every wait runs on the manual clock, which never moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "dispatch/clock.h"
#include "image_to_image_xform.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"

namespace quenbytest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imagefixtures::Quote;
using imagefixtures::RunTool;
using quenby::ImageToImageXform;

class RawEncodingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manual clock must be in place before start_ is read, so that start_ and the reading
        // in TearDown come from the same clock.
        scope_ = std::make_unique<dispatch::ScopedClock>(clock_);
        start_ = dispatch::now();
        folder_ = orbtest::sandboxRoot() / "raw";
        // Emptied first, because many tests take an empty folder as proof that no partial file was
        // left.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The limit outlives a test. FullDiskReachesTheFeederAndTheFinish sets it around an ASSERT
        // that can leave the test early, so it is lifted here as well.
        imaging::SetEncoderWriteLimitForTest(std::nullopt);
        // Has to come before scope_ is reset, while dispatch::now() still reads the manual clock.
        EXPECT_EQ(dispatch::now(), start_) << "the clock moved: something waited on time";
        scope_.reset();
    }

    // Prepares x for a raw page of the geometry to out.
    std::uint32_t Prepare(ImageToImageXform& x, std::uint32_t output, const fs::path& out, std::uint32_t width,
                          std::uint32_t height, std::uint32_t bits, std::uint32_t samples) {
        // The job and page records end with this function, while the caller goes on feeding x, so
        // x must not depend on them after the preparation.
        Xform job = MakeXform(quenby::kFormatRawLines, output);
        job->SetImageCompression(4461);
        // The resolutions have fractions on purpose: 300.7 and 150.2 must reach the file as 300
        // and 150, cut off and not rounded, since 300.7 would round to 301.
        Image page = MakePage("", out.string(), SM_ImageProperty_Struct{width, height, bits, samples, 300.7, 150.2});
        return x.PrepareRawDataXform(job.get(), page.get());
    }

    // Feeds every line of p in blocks of `block` lines; the first failing code.
    static std::uint32_t Feed(ImageToImageXform& x, imagefixtures::Pixels& p, std::uint32_t block) {
        const std::uint64_t row = p.RowBytes();
        for (std::uint32_t first = 0; first < p.height; first += block) {
            // The last block takes what is left: 23 lines in blocks of 7 go as 7, 7, 7 and 2. The
            // size passed is exactly n packed lines.
            const std::uint32_t n = std::min(block, p.height - first);
            if (const std::uint32_t rc = x.ExecXferRawData(first, n, row, row * n, p.Row(first)); rc != 0) return rc;
        }
        return 0;
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::SteadyTime start_;
    fs::path folder_;

  private:
    std::unique_ptr<dispatch::ScopedClock> scope_;
};

// A failed read is recorded and default properties are returned, so the caller's own checks still
// run.
imaging::ImageProperties PropertiesOf(const fs::path& path) {
    imaging::ImageProperties p;
    EXPECT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
    return p;
}

Bytes RowsOf(const fs::path& path) {
    imaging::Decoder decoder;
    EXPECT_TRUE(decoder.Open(path)) << decoder.message();
    Bytes rows(decoder.rowBytes() * decoder.properties().height);
    EXPECT_TRUE(decoder.ReadRows(rows.data(), decoder.properties().height));
    return rows;
}

TEST_F(RawEncodingTest, BlockSizesGiveTheSameFile) {
    struct Case {
        std::uint32_t output;
        std::uint32_t bits, samples;  // of the lines given
        const char* name;
        const char* check;  // an independent reader's command
    };
    // The depths are those of the lines fed in. The JPEG rows use 8 bits only; the others also
    // cover 1 and 16 bits, with and without colour.
    const Case cases[] = {
        {quenby::kFormatJpeg, 8, 3, "page.jpg", "djpeg -pnm "},
        {quenby::kFormatJpeg, 8, 1, "grey.jpg", "djpeg -pnm "},
        {quenby::kFormatJpegExif, 8, 3, "exif.jpg", "djpeg -pnm "},
        {quenby::kFormatTiff, 1, 1, "bilevel.tif", "tiffinfo "},
        {quenby::kFormatTiff, 16, 1, "grey16.tif", "tiffinfo "},
        {quenby::kFormatTiff, 8, 3, "colour.tif", "tiffinfo "},
        {quenby::kFormatPng, 16, 3, "colour48.png", "pngcheck "},
        {quenby::kFormatLargeTiff, 8, 1, "large.tif", "tiffinfo "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An odd width tests the line ends: at 1 bit, 37 pixels take 5 bytes and leave 3 spare
        // bits. The 23 lines do not divide by 7, so one of the block sizes ends on a short block.
        imagefixtures::Pixels p = imagefixtures::Pattern(37, 23, c.bits, c.samples, 5);
        std::optional<Bytes> first;
        // Single lines, uneven blocks and the whole page at once. Each run has a fresh object and
        // writes the same path again.
        for (std::uint32_t block : {1u, 7u, 23u}) {
            SCOPED_TRACE(block);
            const fs::path out = folder_ / c.name;
            ImageToImageXform x;
            ASSERT_EQ(Prepare(x, c.output, out, 37, 23, c.bits, c.samples), 0u);
            EXPECT_EQ(x.RawLineBytes(), p.RowBytes());
            ASSERT_EQ(Feed(x, p, block), 0u);
            // Finish has to end the encoder before it returns, because the file is read back
            // straight away and must be complete.
            ASSERT_EQ(x.FinishRawDataXform(), 0u);
            EXPECT_FALSE(x.IsEncoding());
            const Bytes bytes = imagefixtures::ReadBytes(out);
            // The first run, fed line by line, sets the bytes that the other two block sizes must
            // match.
            if (!first) first = bytes;
            EXPECT_TRUE(bytes == *first) << "the file depends on the block size";
        }
        const fs::path out = folder_ / c.name;
        // Only the exit status counts, so the decoded page or listing is thrown away.
        const auto tool = RunTool(c.check + Quote(out) + " > /dev/null");
        EXPECT_EQ(tool.status, 0) << tool.output;
        const imaging::ImageProperties written = PropertiesOf(out);
        EXPECT_EQ(written.width, 37u);
        EXPECT_EQ(written.height, 23u);
        // PNG stores whole dots per metre. 300 dpi is 11811.02, kept as 11811, which reads back as
        // 299.9994. 150 dpi is 5905.51, and 5906 reads back as 150.012, which is why the second
        // check needs the wider tolerance.
        EXPECT_NEAR(written.resolution.x, 300, 0.01);  // whole dots per inch (PNG keeps dots per metre)
        EXPECT_NEAR(written.resolution.y, 150, 0.02);
        // Lossless outputs hold the lines as given.
        if (c.output != quenby::kFormatJpeg && c.output != quenby::kFormatJpegExif) {
            EXPECT_EQ(RowsOf(out), p.data);
        }
        fs::remove(out);
    }
    // The plain JPEG carries the default tags.
    ImageToImageXform x;
    imagefixtures::Pixels p = imagefixtures::Pattern(16, 8, 8, 3);
    ASSERT_EQ(Prepare(x, quenby::kFormatJpeg, folder_ / "tags.jpg", 16, 8, 8, 3), 0u);
    ASSERT_EQ(Feed(x, p, 8), 0u);
    ASSERT_EQ(x.FinishRawDataXform(), 0u);
    const auto tags = RunTool("exiftool -s -s -s -Make -Model -Software " + Quote(folder_ / "tags.jpg"));
    EXPECT_EQ(tags.output, "Vessa\nTest-01\nOrbelle\n") << tags.output;
}

TEST_F(RawEncodingTest, GreyPageToTheExifJpegTakesThreeSamples) {
    ImageToImageXform x;
    const fs::path out = folder_ / "grey.jpg";
    ASSERT_EQ(Prepare(x, quenby::kFormatJpegExif, out, 20, 10, 8, 1), 0u);
    // This is the object's own record: the page was given with one sample, and the preparation has
    // raised it to three. A line is then 20 * 3 = 60 bytes.
    const SM_ImageProperty_Struct* held = x.GetImageInfo()->RefImageProperty();
    EXPECT_EQ(held->bitsPerSample, 8u);
    EXPECT_EQ(held->samplesPerPixel, 3u);
    EXPECT_EQ(x.RawLineBytes(), 60u);
    // Grey lines are refused: the feeder must bring them as R, G, B.
    imagefixtures::Pixels grey = imagefixtures::Pattern(20, 10, 8, 1);
    EXPECT_EQ(x.ExecXferRawData(0, 10, 20, 200, grey.data.data()), quenby::SVM_ERR_ARGUMENT);
    imagefixtures::Pixels rgb = imagefixtures::Pattern(20, 10, 8, 3);
    ASSERT_EQ(Feed(x, rgb, 4), 0u);
    ASSERT_EQ(x.FinishRawDataXform(), 0u);
    EXPECT_EQ(PropertiesOf(out).rows, imaging::kRgb24);
}

TEST_F(RawEncodingTest, StopMidPageLeavesNoThreadAndNoFile) {
    ImageToImageXform x;
    imagefixtures::Pixels p = imagefixtures::Pattern(64, 40, 8, 3);
    ASSERT_EQ(Prepare(x, quenby::kFormatTiff, folder_ / "page.tif", 64, 40, 8, 3), 0u);
    // Half of the 40 lines are handed over, so the encoder is in the middle of the page when the
    // stop comes.
    ASSERT_EQ(x.ExecXferRawData(0, 10, p.RowBytes(), p.RowBytes() * 10, p.Row(0)), 0u);
    ASSERT_EQ(x.ExecXferRawData(10, 10, p.RowBytes(), p.RowBytes() * 10, p.Row(10)), 0u);
    EXPECT_TRUE(x.IsEncoding());
    EXPECT_EQ(x.StopXferRawData(), 0u);
    EXPECT_FALSE(x.IsEncoding());
    // The stop is remembered: this block would have been next in order, yet it is answered with
    // the cancel code, and so is Finish. Only after Finish does the object count as having nothing
    // to stop.
    EXPECT_EQ(x.ExecXferRawData(20, 10, p.RowBytes(), p.RowBytes() * 10, p.Row(20)), quenby::SVM_ERR_CANCELLED);
    EXPECT_EQ(x.FinishRawDataXform(), quenby::SVM_ERR_CANCELLED);
    EXPECT_EQ(x.StopXferRawData(), quenby::SVM_ERR_BUSY);  // nothing left to stop
    EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
    // Stopped before a line came: no thread was started at all.
    ImageToImageXform y;
    ASSERT_EQ(Prepare(y, quenby::kFormatPng, folder_ / "none.png", 64, 40, 8, 3), 0u);
    EXPECT_EQ(y.StopXferRawData(), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
}

TEST_F(RawEncodingTest, ShortPageEndsPromptlyWithoutAFile) {
    struct Case {
        std::uint32_t given;  // lines handed over
        bool emptyCall;       // a call for line 0 without data: it starts an encoder with nothing to read
    };
    // Runs from no line at all, with and without a started encoder, to 39 of 40 lines, where only
    // the last is lacking.
    for (const Case c : {Case{0, false}, Case{0, true}, Case{1, false}, Case{39, false}}) {
        SCOPED_TRACE(testing::Message() << c.given << (c.emptyCall ? " after an empty call" : ""));
        ImageToImageXform x;
        imagefixtures::Pixels p = imagefixtures::Pattern(64, 40, 8, 1);
        ASSERT_EQ(Prepare(x, quenby::kFormatJpeg, folder_ / "short.jpg", 64, 40, 8, 1), 0u);
        if (c.emptyCall) {
            // The count says 40 lines, but with size 0 and no data none of them counts as
            // delivered, so Finish still reports a short page.
            ASSERT_EQ(x.ExecXferRawData(0, 40, 64, 0, nullptr), 0u);
            EXPECT_TRUE(x.IsEncoding());
        }
        if (c.given > 0) {
            ASSERT_EQ(x.ExecXferRawData(0, c.given, 64, 64ull * c.given, p.Row(0)), 0u);
        }
        // The encoder is still waiting for lines that will not come. Finish has to wake it and end
        // it; a time-out could not help, as the manual clock stands still.
        EXPECT_EQ(x.FinishRawDataXform(), quenby::SVM_ERR_RANGE);
        EXPECT_FALSE(x.IsEncoding());
        EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
    }
}

TEST_F(RawEncodingTest, RefusedBlocksLeaveTheRunGoing) {
    ImageToImageXform x;
    imagefixtures::Pixels p = imagefixtures::Pattern(30, 12, 16, 1);  // 60 bytes a line
    const fs::path out = folder_ / "page.tif";
    ASSERT_EQ(Prepare(x, quenby::kFormatTiff, out, 30, 12, 16, 1), 0u);
    ASSERT_EQ(x.ExecXferRawData(0, 4, 60, 240, p.Row(0)), 0u);
    struct Case {
        const char* what;
        std::uint32_t first, count;
        std::uint64_t bytesPerLine, size;
        std::uint32_t code;
    };
    // Each row breaks one rule. The gap starts at 5 and the repeat at 3 where 4 is due; 4 + 9 = 13
    // lines exceed the height of 12; 119 bytes cannot hold two lines of 60. The line size must be
    // exactly 60, so even larger, padded lines are refused at this level.
    const Case cases[] = {
        {"a gap", 5, 2, 60, 120, quenby::SVM_ERR_RANGE},
        {"lines again", 3, 2, 60, 120, quenby::SVM_ERR_RANGE},
        {"past the height", 4, 9, 60, 540, quenby::SVM_ERR_RANGE},
        {"data shorter than the lines", 4, 2, 60, 119, quenby::SVM_ERR_ARGUMENT},
        {"another line size", 4, 2, 30, 120, quenby::SVM_ERR_ARGUMENT},
        {"padded lines", 4, 2, 64, 128, quenby::SVM_ERR_ARGUMENT},
        {"no lines", 4, 0, 60, 120, quenby::SVM_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x.ExecXferRawData(c.first, c.count, c.bytesPerLine, c.size, p.Row(4)), c.code) << c.what;
    }
    ASSERT_EQ(x.ExecXferRawData(4, 8, 60, 480, p.Row(4)), 0u);
    ASSERT_EQ(x.FinishRawDataXform(), 0u);
    EXPECT_EQ(RowsOf(out), p.data);
}

TEST_F(RawEncodingTest, FullDiskReachesTheFeederAndTheFinish) {
    // Noise, written a line at a time into a destination that takes 30,000
    // bytes; larger than one of the TIFF writer's 1 MiB strips, which go out whole.
    imagefixtures::Pixels p = imagefixtures::Pattern(1024, 512, 8, 3, 9);
    std::uint32_t state = 7;
    // A fixed start value gives the same noise on every run. The multiplication wraps as unsigned
    // arithmetic does, and the top byte is used because the low bits of such a generator repeat
    // after short periods. Noise hardly compresses, so the JPEG passes the limit as well.
    for (std::uint8_t& b : p.data) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    for (std::uint32_t output : {std::uint32_t{quenby::kFormatJpeg}, std::uint32_t{quenby::kFormatTiff}}) {
        SCOPED_TRACE(output);
        imaging::SetEncoderWriteLimitForTest(30000);
        ImageToImageXform x;
        ASSERT_EQ(Prepare(x, output, folder_ / "full.out", p.width, p.height, 8, 3), 0u);
        // Lifted as soon as the object is prepared. The encoder still fails, so the limit is taken
        // over during the preparation and not looked up at each write.
        imaging::SetEncoderWriteLimitForTest(std::nullopt);
        std::uint32_t code = 0;
        std::uint32_t failedAt = 0;
        // Stops at the first code that is not 0, with failedAt on the line whose call reported it.
        // That need not be the line whose bytes did not fit, as the encoder works behind the
        // feeder.
        for (std::uint32_t y = 0; y < p.height && code == 0; ++y) {
            code = x.ExecXferRawData(y, 1, p.RowBytes(), p.RowBytes(), p.Row(y));
            failedAt = y;
        }
        EXPECT_EQ(code, quenby::SVM_ERR_IMAGE_IO);
        EXPECT_LT(failedAt, p.height - 1) << "the failure came only with the last line";
        // The failure sticks: the next line in order gets the same code, and so does Finish, which
        // also removes the partial file.
        EXPECT_EQ(x.ExecXferRawData(failedAt + 1, 1, p.RowBytes(), p.RowBytes(), p.Row(failedAt + 1)),
                  quenby::SVM_ERR_IMAGE_IO);
        EXPECT_EQ(x.FinishRawDataXform(), quenby::SVM_ERR_IMAGE_IO);
        EXPECT_FALSE(x.IsEncoding());
        EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
    }
}

TEST_F(RawEncodingTest, InitializeOrTerminateUnderALiveEncoderStopsIt) {
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "Terminate" : "Initialize");
        ImageToImageXform x;
        imagefixtures::Pixels p = imagefixtures::Pattern(50, 30, 8, 1);
        ASSERT_EQ(Prepare(x, quenby::kFormatTiff, folder_ / "live.tif", 50, 30, 8, 1), 0u);
        ASSERT_EQ(x.ExecXferRawData(0, 10, 50, 500, p.Row(0)), 0u);
        ASSERT_TRUE(x.IsEncoding());
        // Either call must end the running encoder and remove live.tif, of which only 10 of the 30
        // lines have come.
        EXPECT_EQ(terminate ? x.Terminate() : x.Initialize(), 0u);
        EXPECT_FALSE(x.IsEncoding());
        EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
        // The object is fit for the next page.
        x.Initialize();
        ASSERT_EQ(Prepare(x, quenby::kFormatTiff, folder_ / "next.tif", 50, 30, 8, 1), 0u);
        ASSERT_EQ(Feed(x, p, 30), 0u);
        ASSERT_EQ(x.FinishRawDataXform(), 0u);
        EXPECT_EQ(RowsOf(folder_ / "next.tif"), p.data);
        fs::remove(folder_ / "next.tif");
    }
    // An object destroyed mid-page stops its encoder too.
    {
        ImageToImageXform x;
        // Declared after x and so destroyed before it. The encoder must not need these pixels once
        // ExecXferRawData has returned, since it is stopped only by the destructor of x.
        imagefixtures::Pixels p = imagefixtures::Pattern(50, 30, 8, 1);
        ASSERT_EQ(Prepare(x, quenby::kFormatPng, folder_ / "gone.png", 50, 30, 8, 1), 0u);
        ASSERT_EQ(x.ExecXferRawData(0, 10, 50, 500, p.Row(0)), 0u);
    }
    EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
}

TEST_F(RawEncodingTest, PreparationRefusesWhatItCannotWrite) {
    struct Case {
        const char* what;
        std::uint32_t input, output;
        fs::path out;
        std::uint32_t bits, samples;
        std::uint32_t code;
    };
    // The faults of the job, the sample count and the path all show up at the preparation, before
    // a line is fed. The folder "none" is not created, so the last row fails on opening the file.
    const Case cases[] = {
        {"a file input", quenby::kFormatTiff, quenby::kFormatTiff, folder_ / "a.tif", 8, 1, quenby::SVM_ERR_MODE},
        {"PDF output", quenby::kFormatRawLines, quenby::kFormatSinglePdf, folder_ / "a.pdf", 8, 1,
         quenby::SVM_ERR_MODE},
        {"PICT output", quenby::kFormatRawLines, quenby::kFormatPict, folder_ / "a.pct", 8, 1, quenby::SVM_ERR_MODE},
        {"four samples", quenby::kFormatRawLines, quenby::kFormatTiff, folder_ / "a.tif", 8, 4, quenby::SVM_ERR_MODE},
        {"no output path", quenby::kFormatRawLines, quenby::kFormatTiff, "", 8, 1, quenby::SVM_ERR_FILE_AF307},
        {"no folder", quenby::kFormatRawLines, quenby::kFormatTiff, folder_ / "none" / "a.tif", 8, 1,
         quenby::SVM_ERR_NOT_WRITABLE},
    };
    for (const Case& c : cases) {
        ImageToImageXform x;
        Xform job = MakeXform(c.input, c.output);
        Image page = MakePage("", c.out.string(), SM_ImageProperty_Struct{10, 10, c.bits, c.samples, 300, 300});
        EXPECT_EQ(x.PrepareRawDataXform(job.get(), page.get()), c.code) << c.what;
        // After a refused preparation the object holds no run. The call also passes a null
        // pointer, yet the answer is the busy code, so the state is checked before the data.
        EXPECT_EQ(x.ExecXferRawData(0, 1, 10, 10, nullptr), quenby::SVM_ERR_BUSY) << c.what;
    }
    ImageToImageXform x;
    ASSERT_EQ(Prepare(x, quenby::kFormatTiff, folder_ / "a.tif", 10, 10, 8, 1), 0u);
    // The second preparation is refused and the first stays in force, which is why there is still
    // something to stop. Neither a.tif nor b.tif may remain.
    EXPECT_EQ(Prepare(x, quenby::kFormatTiff, folder_ / "b.tif", 10, 10, 8, 1), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.StopXferRawData(), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
}

}  // namespace
}  // namespace quenbytest
