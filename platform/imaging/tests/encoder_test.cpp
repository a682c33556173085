// The encoders: rows come back as written (exactly for TIFF and PNG, as
// djpeg decodes them for JPEG), independent readers accept the files and read
// the values written, and destinations are atomic.
#include "imaging/encoder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <memory>

#include "imagefixtures/tools.h"
#include "imaging/colour.h"
#include "support.h"

namespace imagingtest {
namespace {

namespace fs = std::filesystem;
using imagefixtures::Quote;
using imagefixtures::RunTool;

// Describes rows exactly as the pixels hold them; a test then changes the one or two options it is
// about.
imaging::EncodeOptions Options(imaging::Format format, const imagefixtures::Pixels& p) {
    imaging::EncodeOptions o;
    o.format = format;
    o.width = p.width;
    o.height = p.height;
    // Two or four samples mean that the last one is alpha, which the layout counts apart: RGBA
    // becomes 3 channels with alpha, grey stays 1 channel without.
    o.input = imaging::RowLayout{p.bits, p.samples == 2 || p.samples == 4 ? p.samples - 1 : p.samples,
                                 p.samples == 2 || p.samples == 4};
    return o;
}

// Runs the whole sequence of open, rows and finish, and stops at the first step that fails. The
// message is copied before the encoder goes out of scope, and is left alone on success.
bool Encode(const fs::path& target, const imaging::EncodeOptions& options, const imagefixtures::Pixels& p,
            std::string* message = nullptr) {
    imaging::Encoder encoder;
    const bool ok = encoder.Open(target, options) && encoder.WriteRows(p.data.data(), p.height) && encoder.Finish();
    if (!ok && message != nullptr) *message = encoder.message();
    return ok;
}

struct LosslessCase {
    const char* name;
    imaging::Format format;
    std::uint32_t bits;
    std::uint32_t samples;
};

class LosslessRoundTripTest : public ::testing::TestWithParam<LosslessCase> {};

// The whole row buffer is compared, padding included: at 1 bit, 45 pixels fill 6 bytes and leave 3
// bits over, and those must come back too.
TEST_P(LosslessRoundTripTest, RowsAndResolutionComeBack) {
    const LosslessCase& c = GetParam();
    const imagefixtures::Pixels p = imagefixtures::Pattern(45, 17, c.bits, c.samples, 5);
    imaging::EncodeOptions o = Options(c.format, p);
    // The two directions differ so that swapped axes would show.
    o.resolution = imaging::Resolution{true, 200, 400};
    const auto path = Work() / "out";
    std::string message;
    ASSERT_TRUE(Encode(path, o, p, &message)) << message;
    const Decoded d = DecodeAll(path);
    ASSERT_EQ(d.error, imaging::Error::None) << d.message;
    EXPECT_EQ(d.properties.format, c.format);
    EXPECT_EQ(d.properties.rows, o.input);
    EXPECT_EQ(d.rows, p.data);
    EXPECT_TRUE(d.properties.resolution.known);
    // PNG stores whole dots per metre: 200 dpi is 7,874.02, written as 7,874 and read back as
    // 199.9996. Hence a tolerance and no exact comparison.
    EXPECT_NEAR(d.properties.resolution.x, 200, 0.01);
    EXPECT_NEAR(d.properties.resolution.y, 400, 0.01);
    EXPECT_EQ(d.properties.orientation, 1u);
}

// JPEG is left out because it does not return the exact rows.
INSTANTIATE_TEST_SUITE_P(Table, LosslessRoundTripTest,
                         ::testing::Values(LosslessCase{"TiffBilevel", imaging::Format::Tiff, 1, 1},
                                           LosslessCase{"TiffGrey8", imaging::Format::Tiff, 8, 1},
                                           LosslessCase{"TiffGrey16", imaging::Format::Tiff, 16, 1},
                                           LosslessCase{"TiffRgb24", imaging::Format::Tiff, 8, 3},
                                           LosslessCase{"TiffRgb48", imaging::Format::Tiff, 16, 3},
                                           LosslessCase{"PngBilevel", imaging::Format::Png, 1, 1},
                                           LosslessCase{"PngGrey8", imaging::Format::Png, 8, 1},
                                           LosslessCase{"PngGrey16", imaging::Format::Png, 16, 1},
                                           LosslessCase{"PngRgb24", imaging::Format::Png, 8, 3},
                                           LosslessCase{"PngRgb48", imaging::Format::Png, 16, 3}),
                         [](const ::testing::TestParamInfo<LosslessCase>& info) {
                             // gtest builds the test name from this text, so a case name must be
                             // unique and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// The command line tools judge the file independently of this library's own decoder, which could
// share a mistake with the encoder. The strings searched for are the tools' wording, so a change
// in their output breaks the test as well.
TEST(TiffEncoder, TiffinfoAndTiffdumpReadWhatWasWritten) {
    struct Case {
        std::uint32_t bits, samples;
        const char* photometric;
    };
    for (const Case& c : {Case{1, 1, "min-is-black"}, Case{16, 1, "min-is-black"}, Case{8, 3, "RGB color"}}) {
        SCOPED_TRACE(c.bits * c.samples);
        const imagefixtures::Pixels p = imagefixtures::Pattern(300, 700, c.bits, c.samples);
        imaging::EncodeOptions o = Options(imaging::Format::Tiff, p);
        o.resolution = imaging::Resolution{true, 600, 300};
        // A profile is set for the RGB case alone, which lets the same check below prove both that
        // it is written and that none appears unasked.
        if (c.samples == 3) o.icc = imagefixtures::SrgbIcc();
        const auto path = Work() / "page.tif";
        ASSERT_TRUE(Encode(path, o, p));
        const auto info = RunTool("tiffinfo " + Quote(path));
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("Image Width: 300 Image Length: 700"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Resolution: 600, 300 pixels/inch"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Bits/Sample: " + std::to_string(c.bits)), std::string::npos);
        EXPECT_NE(info.output.find("Compression Scheme: None"), std::string::npos);
        EXPECT_NE(info.output.find(std::string("Photometric Interpretation: ") + c.photometric), std::string::npos);
        EXPECT_NE(info.output.find("Orientation: row 0 top, col 0 lhs"), std::string::npos);
        // Compares two truths: "ICC Profile" must be found for three samples and must be missing
        // for one.
        EXPECT_EQ(info.output.find("ICC Profile") != std::string::npos, c.samples == 3) << info.output;
        EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
        const auto dump = RunTool("tiffdump " + Quote(path));
        ASSERT_EQ(dump.status, 0) << dump.output;
        // 0x4949 is "II", little-endian order, and 0x2a is 42, the version of classic TIFF as
        // opposed to BigTIFF.
        EXPECT_NE(dump.output.find("Magic: 0x4949 <little-endian> Version: 0x2a <ClassicTIFF>"), std::string::npos)
            << dump.output;
    }
}

// Uncompressed images go out in strips of up to 1 MiB, the last one shorter:
// libtiff itself reads every row back as written, each strip holds whole rows
// and they add up to the image. A full disk in the middle fails the rows.
TEST(TiffEncoder, AnUncompressedImageOfSeveralStripsReadsBackRowForRow) {
    struct Case {
        std::uint32_t width, height, bits, samples;
    };
    // Each size needs several strips of at most 1 MiB. The first has rows of 3,000 bytes, so 349
    // rows fit in a strip and 1,501 rows need at least 5. The last has 8,003 one-bit pixels, or
    // 1,001 bytes a row with padding.
    for (const Case& c : {Case{1000, 1501, 8, 3}, Case{999, 1601, 16, 1}, Case{8003, 2500, 1, 1}}) {
        SCOPED_TRACE(c.bits * c.samples);
        const imagefixtures::Pixels p = imagefixtures::Pattern(c.width, c.height, c.bits, c.samples, 3);
        const imaging::EncodeOptions o = Options(imaging::Format::Tiff, p);
        const auto path = Work() / "strips.tif";
        std::string message;
        ASSERT_TRUE(Encode(path, o, p, &message)) << message;

        // The pointer closes the file on every way out, including an ASSERT that returns early.
        const std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
        ASSERT_NE(tif, nullptr);
        const tmsize_t rowBytes = TIFFScanlineSize(tif.get());
        // Checks that libtiff and the fixture agree on the row size, since the sums and the row
        // comparison below rest on it.
        ASSERT_EQ(static_cast<std::uint64_t>(rowBytes), p.RowBytes());
        const std::uint32_t strips = TIFFNumberOfStrips(tif.get());
        EXPECT_GT(strips, 1u);
        // libtiff hands out a pointer to its own array. It must not be freed, and it is valid
        // while the file is open.
        std::uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts));
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < strips; ++i) {
            EXPECT_LE(counts[i], std::uint64_t{1} << 20) << i;
            // A remainder would mean that a row is split between two strips.
            EXPECT_EQ(counts[i] % static_cast<std::uint64_t>(rowBytes), 0u) << i;
            total += counts[i];
        }
        EXPECT_EQ(total, p.RowBytes() * c.height);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
        // Wrong rows are counted and reported once, so a bad file does not print a failure for
        // each of its rows.
        std::uint32_t wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif.get(), row.data(), y, 0), 1) << y;
            if (!std::equal(row.begin(), row.end(), p.Row(y))) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }

    const imagefixtures::Pixels p = imagefixtures::Pattern(1000, 1501, 8, 3, 3);
    const fs::path folder = Work() / "strips-full";
    fs::create_directories(folder);
    // The limit of 3 MiB is 3,145,728 bytes and the image has 4,503,000, so the space runs out at
    // about row 1,048, well before the end.
    imaging::SetEncoderWriteLimitForTest(3u << 20);
    imaging::Encoder encoder;
    bool ok = encoder.Open(folder / "page.tif", Options(imaging::Format::Tiff, p));
    std::uint32_t y = 0;
    // The count goes up after the failing call too, so y is the number of rows tried. It equals
    // the height if the failure comes with the last row or not at all, which the check below
    // rejects.
    for (; ok && y < p.height; ++y) ok = encoder.WriteRows(p.Row(y), 1);
    // The limit is set outside the encoder and would reach later tests, so it is lifted before
    // anything is checked.
    imaging::SetEncoderWriteLimitForTest(std::nullopt);
    EXPECT_FALSE(ok);
    EXPECT_LT(y, p.height) << "the failed write was not reported with the rows";
    EXPECT_EQ(encoder.error(), imaging::Error::Io) << encoder.message();
    // The encoder is still alive here, so it is this call and not the destructor that must have
    // left the folder empty.
    encoder.Abandon();
    EXPECT_TRUE(imagefixtures::ListFolder(folder).empty());
}

TEST(TiffEncoder, LzwAndGroup4CompressLosslessly) {
    struct Case {
        std::uint32_t bits, samples;
        imaging::TiffCompression compression;
        const char* scheme;
    };
    for (const Case& c :
         {Case{8, 3, imaging::TiffCompression::Lzw, "LZW"}, Case{16, 1, imaging::TiffCompression::Lzw, "LZW"},
          Case{1, 1, imaging::TiffCompression::Group4, "CCITT Group 4"}}) {
        SCOPED_TRACE(c.scheme);
        // An odd width makes the 1-bit rows end inside a byte: 301 pixels take 38 bytes with 3
        // bits over.
        const imagefixtures::Pixels p = imagefixtures::Pattern(301, 97, c.bits, c.samples, 3);
        imaging::EncodeOptions o = Options(imaging::Format::Tiff, p);
        o.tiffCompression = c.compression;
        const auto path = Work() / "packed.tif";
        std::string message;
        ASSERT_TRUE(Encode(path, o, p, &message)) << message;
        const Decoded d = DecodeAll(path);
        ASSERT_EQ(d.error, imaging::Error::None) << d.message;
        EXPECT_EQ(d.rows, p.data);
        // The round trip would also pass if the option were ignored and the file left
        // uncompressed, so the scheme is read from the file itself.
        const auto info = RunTool("tiffinfo " + Quote(path));
        EXPECT_NE(info.output.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << info.output;
    }
    // Group 4 codes 1-bit pages only.
    const imagefixtures::Pixels grey = imagefixtures::Pattern(8, 8, 8, 1);
    // The Group 4 refusal may come from any step of Encode; the test asks only that no file is
    // reported as written.
    imaging::EncodeOptions o = Options(imaging::Format::Tiff, grey);
    o.tiffCompression = imaging::TiffCompression::Group4;
    EXPECT_FALSE(Encode(Work() / "g4.tif", o, grey));
}

// pngcheck walks through the chunks and their checksums, which a tolerant reader might let pass.
// 300 dpi divided by 0.0254 is 11,811.02 dots per metre, stored as 11,811.
TEST(PngEncoder, PngcheckAcceptsTheFileAndItsChunks) {
    const imagefixtures::Pixels p = imagefixtures::Pattern(64, 48, 16, 3);
    imaging::EncodeOptions o = Options(imaging::Format::Png, p);
    o.resolution = imaging::Resolution{true, 300, 300};
    o.icc = imagefixtures::SrgbIcc();
    const auto path = Work() / "page.png";
    ASSERT_TRUE(Encode(path, o, p));
    const auto check = RunTool("pngcheck -v " + Quote(path));
    ASSERT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("64 x 48 image, 48-bit RGB, non-interlaced"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("11811x11811 pixels/meter (300 dpi)"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("chunk iCCP"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("No errors detected"), std::string::npos) << check.output;
}

TEST(JpegEncoder, DjpegDecodesItAndQualityChoosesTheChromaSampling) {
    const imagefixtures::Pixels p = imagefixtures::Pattern(80, 60, 8, 3);
    // 89 and 90 lie on either side of the step from 4:2:0 to 4:4:4 chroma; 42 and 99 show that it
    // holds further away.
    for (int quality : {42, 89, 90, 99}) {
        SCOPED_TRACE(quality);
        imaging::EncodeOptions o = Options(imaging::Format::Jpeg, p);
        o.jpegQuality = quality;
        // JFIF stores whole densities. The two values must be rounded to the nearest, 300 and 150,
        // where cutting off the fraction would give 149 for the second.
        o.resolution = imaging::Resolution{true, 300.4, 149.6};
        const auto path = Work() / "page.jpg";
        ASSERT_TRUE(Encode(path, o, p));
        const Reference r = Djpeg(path);
        EXPECT_EQ(r.width, 80u);
        EXPECT_EQ(r.channels, 3u);
        // Our decoder must give the same bytes as djpeg, with no tolerance, although JPEG itself
        // is lossy.
        EXPECT_EQ(DecodeAll(path).rows, r.pixels);
        const auto exif =
            RunTool("exiftool -s -s -s -YCbCrSubSampling -XResolution -YResolution -ResolutionUnit " + Quote(path));
        ASSERT_EQ(exif.status, 0) << exif.output;
        const std::string sampling = quality < 90 ? "YCbCr4:2:0 (2 2)" : "YCbCr4:4:4 (1 1)";
        EXPECT_EQ(exif.output, sampling + "\n300\n150\ninches\n");
        // Baseline: one start-of-frame 0 marker.
        const Bytes bytes = imagefixtures::ReadBytes(path);
        // FF C0 cannot occur inside the coded scan, where an FF that is data is followed by 00. A
        // progressive file would carry FF C2 instead.
        bool baseline = false;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
            baseline = baseline || (bytes[i] == 0xFF && bytes[i + 1] == 0xC0);
        EXPECT_TRUE(baseline);
    }
}

TEST(JpegEncoder, RowsOfOtherLayoutsAreConverted) {
    struct Case {
        const char* name;
        std::uint32_t bits, samples;
        bool expand;
        std::uint32_t channels;
    };
    for (const Case& c :
         {Case{"bilevel", 1, 1, false, 1}, Case{"grey 16", 16, 1, false, 1}, Case{"grey expanded", 8, 1, true, 3},
          Case{"rgb 48", 16, 3, false, 3}, Case{"rgba", 8, 4, false, 3}}) {
        SCOPED_TRACE(c.name);
        // One flat value leaves nothing for the JPEG transform to blur, so a difference in the
        // output comes from the conversion of the rows.
        const imagefixtures::Pixels p = imagefixtures::Solid(24, 16, c.bits, c.samples, 200);
        imaging::EncodeOptions o = Options(imaging::Format::Jpeg, p);
        o.expandGreyToRgb = c.expand;
        // The finest quantisation keeps the coding error within the tolerance of 1 below.
        o.jpegQuality = 100;
        const auto path = Work() / "converted.jpg";
        ASSERT_TRUE(Encode(path, o, p));
        const Reference r = Djpeg(path);
        // The channel count tells whether grey stayed grey: it becomes 3 only when asked to
        // expand, and alpha is never kept as a channel.
        EXPECT_EQ(r.channels, c.channels);
        // 200 everywhere (1 bit: white; alpha 200 over white: (200 x 200 + 55 x 256) >> 8 = 211).
        const int expected = c.bits == 1 ? 255 : c.samples == 4 ? (200 * 200 + 55 * 256) >> 8 : 200;
        EXPECT_LE(MaxDifference(r.pixels, Bytes(r.pixels.size(), static_cast<std::uint8_t>(expected))), 1);
    }
}

// Rows in an engine's B, G, R order make the same file as the same image in
// R, G, B order; other formats and grey rows refuse the order.
TEST(JpegEncoder, BlueFirstRowsMakeTheSameFileAsRedFirstOnes) {
    const imagefixtures::Pixels rgb = imagefixtures::Pattern(80, 60, 8, 3);
    imagefixtures::Pixels bgr = rgb;
    // Swaps the first and third byte of each pixel and leaves green in place. The test on i + 2
    // keeps the swap inside the data.
    for (std::size_t i = 0; i + 2 < bgr.data.size(); i += 3) std::swap(bgr.data[i], bgr.data[i + 2]);
    // One quality on each side of 90, so both chroma samplings are covered.
    for (int quality : {75, 95}) {
        SCOPED_TRACE(quality);
        imaging::EncodeOptions o = Options(imaging::Format::Jpeg, rgb);
        o.jpegQuality = quality;
        ASSERT_TRUE(Encode(Work() / "rgb.jpg", o, rgb));
        o.blueFirst = true;
        ASSERT_TRUE(Encode(Work() / "bgr.jpg", o, bgr));
        // The files are compared byte for byte, which is stricter than comparing decoded pixels:
        // the colour conversion must give identical results in both orders.
        EXPECT_EQ(imagefixtures::ReadBytes(Work() / "bgr.jpg"), imagefixtures::ReadBytes(Work() / "rgb.jpg"));
    }
    const imagefixtures::Pixels grey = imagefixtures::Pattern(8, 8, 8, 1);
    // TIFF and PNG get RGB pixels, so the format alone is the reason for their refusal; JPEG gets
    // grey ones, so there it is the layout.
    for (const auto& [format, pixels] :
         {std::make_pair(imaging::Format::Tiff, rgb), std::make_pair(imaging::Format::Png, rgb),
          std::make_pair(imaging::Format::Jpeg, grey)}) {
        imaging::EncodeOptions o = Options(format, pixels);
        o.blueFirst = true;
        imaging::Encoder encoder;
        // The refusal comes with Open, before a row could be written in the wrong order.
        EXPECT_FALSE(encoder.Open(Work() / "refused", o));
        EXPECT_EQ(encoder.error(), imaging::Error::Argument);
    }
}

// The profile must fit the colour space that is written, not the one that comes in: a grey profile
// is dropped once grey rows are expanded to RGB. An unfit profile is left out without failing the
// file, so Encode succeeds in every case.
TEST(Encoder, ProfilesAreWrittenOnlyWhenValidForTheOutput) {
    const imagefixtures::Pixels grey = imagefixtures::Pattern(8, 8, 8, 1);
    struct Case {
        const char* name;
        imaging::Format format;
        bool expand;
        Bytes icc;
        bool kept;
    };
    const Case cases[] = {
        {"grey profile on grey TIFF", imaging::Format::Tiff, false, imagefixtures::GreyIcc(), true},
        {"grey profile on expanded JPEG", imaging::Format::Jpeg, true, imagefixtures::GreyIcc(), false},
        {"sRGB on expanded PNG", imaging::Format::Png, true, imagefixtures::SrgbIcc(), true},
        {"broken on TIFF", imaging::Format::Tiff, false, imagefixtures::BrokenIcc(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::EncodeOptions o = Options(c.format, grey);
        o.expandGreyToRgb = c.expand;
        o.icc = c.icc;
        const auto path = Work() / "profiled";
        ASSERT_TRUE(Encode(path, o, grey));
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(path, &p), imaging::Error::None);
        // The kept profile must come back byte for byte, and a dropped one must leave the property
        // empty.
        EXPECT_EQ(p.icc, c.kept ? c.icc : Bytes{});
    }
}

// Follows one target through four endings: too few rows, no Finish, a failed row over an existing
// file, and success.
TEST(Encoder, FileAppearsOnlyWhenComplete) {
    const fs::path folder = Work() / "atomic";
    fs::create_directories(folder);
    const imagefixtures::Pixels p = imagefixtures::Pattern(16, 10, 8, 3);
    const fs::path target = folder / "page.png";
    {
        imaging::Encoder encoder;
        ASSERT_TRUE(encoder.Open(target, Options(imaging::Format::Png, p)));
        // Four of the ten rows, so the file is surely incomplete when Finish is called.
        ASSERT_TRUE(encoder.WriteRows(p.data.data(), 4));
        // Only a hidden temporary beside the target while it is written.
        const auto names = imagefixtures::ListFolder(folder);
        ASSERT_EQ(names.size(), 1u);
        // A result of 0 means that the name starts with this prefix. The leading dot hides the
        // file, and the rest of the name is free to vary.
        EXPECT_EQ(names[0].rfind(".page.png.", 0), 0u) << names[0];
        EXPECT_FALSE(fs::exists(target));
        // Too few rows: no file.
        EXPECT_FALSE(encoder.Finish());
        EXPECT_EQ(encoder.error(), imaging::Error::Argument);
        // Checked inside the block, while the encoder still lives: the failed Finish itself
        // removes the temporary.
        EXPECT_TRUE(imagefixtures::ListFolder(folder).empty());
    }
    {
        imaging::Encoder encoder;  // abandoned by its end
        ASSERT_TRUE(encoder.Open(target, Options(imaging::Format::Tiff, p)));
        // All ten rows are written and just Finish is missing, which shows that complete data
        // alone does not publish the file.
        ASSERT_TRUE(encoder.WriteRows(p.data.data(), 10));
    }
    EXPECT_TRUE(imagefixtures::ListFolder(folder).empty());
    // An existing file stays as it was until the new one is complete.
    ASSERT_TRUE(imagefixtures::WriteBytes(target, {1, 2, 3}));
    {
        imaging::Encoder encoder;
        ASSERT_TRUE(encoder.Open(target, Options(imaging::Format::Jpeg, p)));
        ASSERT_TRUE(encoder.WriteRows(p.data.data(), 10));
        EXPECT_FALSE(encoder.WriteRows(p.data.data(), 1));  // past the height
    }
    // The refused row leaves the encoder without a Finish, so its end must discard the temporary
    // and leave the three old bytes alone.
    EXPECT_EQ(imagefixtures::ReadBytes(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(imagefixtures::ListFolder(folder), std::vector<std::string>{"page.png"});
    ASSERT_TRUE(Encode(target, Options(imaging::Format::Jpeg, p), p));
    EXPECT_EQ(imaging::DetectFileFormat(target), imaging::Format::Jpeg);
    // One name in the folder means that the new file took the place of the old one and no
    // temporary stayed behind.
    EXPECT_EQ(imagefixtures::ListFolder(folder), std::vector<std::string>{"page.png"});
}

TEST(Encoder, FullDiskStandInFailsEveryFormatAndLeavesNoFile) {
    const fs::path folder = Work() / "full";
    fs::create_directories(folder);
    // Noise, so that no format squeezes it below the limit.
    imagefixtures::Pixels p = imagefixtures::Pattern(256, 256, 8, 3, 11);
    std::uint32_t state = 1;
    // A linear congruential generator, with wrapping 32-bit arithmetic. The top byte is taken
    // because the low bits of such a generator repeat after a few steps. The fixed start of 1
    // makes every run alike; its first byte is 65.
    for (std::uint8_t& b : p.data) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    struct Case {
        imaging::Format format;
        const char* name;
    };
    for (const Case& c : {Case{imaging::Format::Jpeg, "page.jpg"}, Case{imaging::Format::Tiff, "page.tif"},
                          Case{imaging::Format::Png, "page.png"}}) {
        SCOPED_TRACE(c.name);
        // 20,000 bytes against 256 x 256 x 3 = 196,608 bytes of noise, which leaves a wide margin
        // even after compression.
        imaging::SetEncoderWriteLimitForTest(20000);
        imaging::Encoder encoder;
        imaging::EncodeOptions o = Options(c.format, p);
        o.jpegQuality = 100;
        bool ok = encoder.Open(folder / c.name, o);
        // The failure shows in the rows or at the end, never later.
        for (std::uint32_t y = 0; ok && y < p.height; ++y) ok = encoder.WriteRows(p.Row(y), 1);
        // An encoder may hold back output until the end, so the failure may first show here. After
        // a failed row Finish is not called, and the error asked for below is still that of the
        // row.
        if (ok) ok = encoder.Finish();
        // Must be lifted before the second Encode below, which would fail for the same reason
        // otherwise.
        imaging::SetEncoderWriteLimitForTest(std::nullopt);
        EXPECT_FALSE(ok);
        EXPECT_EQ(encoder.error(), imaging::Error::Io) << encoder.message();
        // Neither Abandon nor the destructor has run yet, so the failure itself has to clean up.
        EXPECT_TRUE(imagefixtures::ListFolder(folder).empty());
        // Without the limit the same image is written.
        std::string message;
        EXPECT_TRUE(Encode(folder / c.name, o, p, &message)) << message;
        EXPECT_EQ(imagefixtures::ListFolder(folder), std::vector<std::string>{c.name});
        // The next format expects an empty folder after its own failure, so this file has to go
        // first.
        fs::remove(folder / c.name);
    }
}

TEST(Encoder, RefusesWhatItCannotWrite) {
    const imagefixtures::Pixels p = imagefixtures::Pattern(4, 4, 8, 1);
    // The options are passed by value and the encoder lives for one call, so the cases cannot
    // influence one another. The result of Open is ignored because the error code says more.
    auto open = [&](const fs::path& target, imaging::EncodeOptions o) {
        imaging::Encoder encoder;
        encoder.Open(target, o);
        return encoder.error();
    };
    imaging::EncodeOptions o = Options(imaging::Format::Png, p);
    EXPECT_EQ(open(Work() / "missing" / "page.png", o), imaging::Error::NotFound);
    // The missing folder is reported and not created on the way.
    EXPECT_FALSE(fs::exists(Work() / "missing"));
    imaging::EncodeOptions none = o;
    none.format = imaging::Format::Unknown;
    EXPECT_EQ(open(Work() / "x", none), imaging::Error::Argument);
    imaging::EncodeOptions empty = o;
    empty.height = 0;
    EXPECT_EQ(open(Work() / "x", empty), imaging::Error::Argument);
    imaging::EncodeOptions bad = o;
    // Four bits a channel is not a row layout that the encoder takes.
    bad.input = imaging::RowLayout{4, 1};
    EXPECT_EQ(open(Work() / "x", bad), imaging::Error::Argument);
    imaging::EncodeOptions wide = o;
    wide.format = imaging::Format::Jpeg;
    // libjpeg stops at 65,500 pixels a side, so this is the first width beyond it. It counts as
    // TooLarge, whereas the impossible options above count as Argument.
    wide.width = 65501;
    EXPECT_EQ(open(Work() / "x", wide), imaging::Error::TooLarge);
    // None of the refusals may leave a file at the target, so one look at the end covers them
    // together.
    EXPECT_FALSE(fs::exists(Work() / "x"));
}

TEST(Encoder, RowsPulledFromAProviderAtAnyAlignment) {
    // The provider serves 7-byte rows through a one-row scratch buffer.
    const std::uint64_t rowBytes = 7;
    std::vector<std::uint64_t> fetched;
    // Each byte tells where it came from, row x 10 + place in the row: 23 is byte 3 of row 2. Four
    // rows of 7 make an image of 28 bytes.
    auto provider = imaging::RowAlignedProvider(rowBytes, 4, [&](std::uint64_t row, std::uint8_t* out) {
        fetched.push_back(row);
        for (std::uint64_t i = 0; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(row * 10 + i);
        return true;
    });
    struct Case {
        std::uint64_t position;
        std::size_t count;
        Bytes expected;
    };
    // Positions are bytes in the whole image. Position 9 is byte 2 of row 1, so the 14 bytes from
    // there begin with 12, take in all of row 2 and end with 31. Position 28 is the end itself and
    // gives nothing.
    const Case cases[] = {
        {0, 7, {0, 1, 2, 3, 4, 5, 6}},
        {5, 4, {5, 6, 10, 11}},  // the rest of a row, the start of the next
        {9, 14, {12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25, 26, 30, 31}},
        {26, 10, {35, 36}},  // stops at the end of the image
        {28, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // The filler 0xEE, 238, is a value that no row holds, so a byte that was counted but not
        // written would show.
        Bytes out(c.count, 0xEE);
        const std::size_t got = provider(c.position, out.data(), c.count);
        // The provider returns how many bytes it filled; at position 26 that is 2 of the 10 asked
        // for. The filler after them is cut off before the comparison.
        out.resize(got);
        EXPECT_EQ(out, c.expected);
    }

    const imagefixtures::Pixels p = imagefixtures::Pattern(7, 9, 8, 1);
    const auto path = Work() / "pulled.tif";
    imaging::Encoder encoder;
    ASSERT_TRUE(encoder.Open(path, Options(imaging::Format::Tiff, p)));
    // The first two rows are pushed, so WriteFrom must go on at row 2. Starting again at row 0
    // would repeat rows, and the decoded image would differ.
    ASSERT_TRUE(encoder.WriteRows(p.data.data(), 2));  // pushed and pulled rows mix
    ASSERT_TRUE(encoder.WriteFrom(imaging::RowAlignedProvider(7, 9, [&](std::uint64_t row, std::uint8_t* out) {
        std::copy_n(p.Row(static_cast<std::uint32_t>(row)), 7, out);
        return true;
    })));
    ASSERT_TRUE(encoder.Finish());
    EXPECT_EQ(DecodeAll(path).rows, p.data);

    // A provider that stops early fails the file.
    imaging::Encoder failing;
    // Uses the path of the finished TIFF on purpose, with another format, so the last check can
    // tell which of the two files is there.
    ASSERT_TRUE(failing.Open(path, Options(imaging::Format::Png, p)));
    EXPECT_FALSE(
        failing.WriteFrom(imaging::RowAlignedProvider(7, 9, [](std::uint64_t row, std::uint8_t*) { return row < 5; })));
    // Rows 0 to 4 are served and row 5 is refused. A source that runs dry counts as Io, the same
    // error as a full disk.
    EXPECT_EQ(failing.error(), imaging::Error::Io);
    EXPECT_EQ(imaging::DetectFileFormat(path), imaging::Format::Tiff);  // the earlier file stays
}

TEST(Encoder, WholeImageWithItsResolutionAndProfile) {
    imaging::Image image;
    ASSERT_EQ(imaging::AllocateImage(&image, 5, 3, imaging::kRgb24), imaging::Error::None);
    // The 5 x 3 x 3 = 45 bytes run from 0 to 132 without wrapping, so all differ and a misplaced
    // one would be seen.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 3);
    image.resolution = imaging::Resolution{true, 150, 150};
    image.icc = imaging::SrgbProfile();
    const auto path = Work() / "whole.png";
    // Only the format is set; size, layout, resolution and profile have to come from the image.
    imaging::EncodeOptions png;
    png.format = imaging::Format::Png;
    ASSERT_EQ(imaging::EncodeImage(path, image, png), imaging::Error::None);
    const Decoded d = DecodeAll(path);
    EXPECT_EQ(d.rows, image.pixels);
    // 150 dpi is 5,905.51 dots per metre, stored as 5,906 and read back as 150.012, so this
    // tolerance is wider than the 0.01 used above.
    EXPECT_NEAR(d.properties.resolution.x, 150, 0.02);  // pHYs holds whole dots per metre
    EXPECT_EQ(d.properties.icc, image.icc);
}

}  // namespace
}  // namespace imagingtest
