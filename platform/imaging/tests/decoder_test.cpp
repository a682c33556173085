// What every decoder shares: the format told by content, missing and unknown
// files, truncated and crafted files refused without a crash or a word on
// stderr, the byte budget of whole images, and misuse of the row calls.
#include <gtest/gtest.h>

#include "support.h"

namespace imagingtest {
namespace {

// The JPEG is encoded straight into memory, while the TIFF and PNG helpers below go through a file
// in the work folder. All three hold the same 40 x 30 RGB pattern, so the tests can expect one
// size whatever the format.
Bytes JpegBytes() {
    imagefixtures::JpegImage image;
    image.pixels = imagefixtures::Pattern(40, 30, 8, 3);
    return imagefixtures::EncodeJpeg(image);
}

// Every call writes to the same name, bytes.tif, so the returned bytes are what a caller may keep;
// the file belongs to the latest call.
Bytes TiffBytes(imagefixtures::TiffCompression compression = imagefixtures::TiffCompression::None) {
    imagefixtures::TiffImage image;
    image.pixels = imagefixtures::Pattern(40, 30, 8, 3);
    image.compression = compression;
    const auto path = Work() / "bytes.tif";
    imagefixtures::WriteTiff(path, image);
    return imagefixtures::ReadBytes(path);
}

Bytes PngBytes() {
    imagefixtures::PngImage image;
    image.pixels = imagefixtures::Pattern(40, 30, 8, 3);
    const auto path = Work() / "bytes.png";
    imagefixtures::WritePng(path, image);
    return imagefixtures::ReadBytes(path);
}

TEST(Decoder, FormatComesFromTheBytesNotTheName) {
    struct Case {
        const char* name;
        Bytes bytes;
        imaging::Format format;
    };
    // Three names carry the extension of another format and the last has none, so a decoder that
    // trusted the name would fail here.
    const Case cases[] = {
        {"picture.tif", JpegBytes(), imaging::Format::Jpeg},
        {"picture.png", TiffBytes(), imaging::Format::Tiff},
        {"picture.jpg", PngBytes(), imaging::Format::Png},
        {"picture", TiffBytes(), imaging::Format::Tiff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Work() / c.name;
        ASSERT_TRUE(imagefixtures::WriteBytes(path, c.bytes));
        EXPECT_EQ(imaging::DetectFileFormat(path), c.format);
        const Decoded d = DecodeAll(path);
        ASSERT_EQ(d.error, imaging::Error::None) << d.message;
        EXPECT_EQ(d.properties.format, c.format);
        EXPECT_EQ(d.properties.width, 40u);
    }
    // "MM" marks big-endian order and 43 is the BigTIFF version, where classic TIFF has 42. Four
    // bytes are enough to tell it.
    const std::uint8_t bigTiff[] = {'M', 'M', 0, 43};
    EXPECT_EQ(imaging::DetectFormat(bigTiff, 4), imaging::Format::Tiff);
    // FF D8 opens a JPEG, but the next byte must be FF as well, so two matching bytes do not make
    // a JPEG.
    const std::uint8_t almostJpeg[] = {0xFF, 0xD8, 0x00};
    EXPECT_EQ(imaging::DetectFormat(almostJpeg, 3), imaging::Format::Unknown);
}

// A path that is no readable file gives NotFound, while a file whose content matches no format
// gives UnknownFormat, even when it is empty or named .jpg.
TEST(Decoder, MissingUnknownAndEmptyInputs) {
    EXPECT_EQ(DecodeAll(Work() / "nothing.tif").error, imaging::Error::NotFound);
    EXPECT_EQ(DecodeAll(Work()).error, imaging::Error::NotFound);  // a folder
    const auto text = Work() / "text.jpg";
    ASSERT_TRUE(imagefixtures::WriteBytes(text, {'G', 'I', 'F', '8', '9', 'a', 0, 0}));
    EXPECT_EQ(DecodeAll(text).error, imaging::Error::UnknownFormat);
    const auto empty = Work() / "empty.png";
    ASSERT_TRUE(imagefixtures::WriteBytes(empty, {}));
    EXPECT_EQ(DecodeAll(empty).error, imaging::Error::UnknownFormat);
    EXPECT_EQ(DecodeAll(Bytes{}).error, imaging::Error::UnknownFormat);
}

// Broken inputs: each must be refused, with nothing on stderr.
TEST(Decoder, TruncatedAndCraftedFilesAreRefusedQuietly) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Keeps the leading share of the bytes, rounded down. The 3,600 bytes of pixels in the plain
    // TIFF shrink to about 3 bytes at 0.001, less than the 8 bytes of a TIFF header.
    auto cut = [](Bytes b, double keep) {
        b.resize(static_cast<std::size_t>(b.size() * keep));
        return b;
    };
    const std::vector<Case> cases = {
        {"jpeg cut in the scan", cut(JpegBytes(), 0.6)},
        {"jpeg cut in the header", cut(JpegBytes(), 0.05)},
        {"jpeg claiming 60000 x 60000", imagefixtures::CraftedJpegHuge(60000, 60000)},
        {"tiff cut in the pixels", cut(TiffBytes(), 0.5)},
        {"lzw tiff cut", cut(TiffBytes(imagefixtures::TiffCompression::Lzw), 0.5)},
        {"tiff cut in the header", cut(TiffBytes(), 0.001)},
        {"tiff strip past the end", imagefixtures::CraftedTiffStripPastEnd()},
        {"png cut", cut(PngBytes(), 0.5)},
        {"png claiming 1,000,001 pixels wide", imagefixtures::CraftedPngHuge(1000001, 1)},
        {"png with a broken data stream", imagefixtures::CraftedPngHuge(100, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Work() / "broken";
        ASSERT_TRUE(imagefixtures::WriteBytes(path, c.bytes));
        // The capture must be fetched before another one starts, as gtest allows one at a time. No
        // ASSERT may therefore stand between this line and GetCapturedStderr.
        testing::internal::CaptureStderr();
        const Decoded fromFile = DecodeAll(path);
        const Decoded fromMemory = DecodeAll(c.bytes);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(fromFile.error, imaging::Error::None);
        EXPECT_NE(fromMemory.error, imaging::Error::None);
        // The exact error may differ from case to case, but reading from a file and from memory
        // must agree on it.
        EXPECT_EQ(fromFile.error, fromMemory.error) << fromFile.message << " / " << fromMemory.message;
    }
}

// Either outcome passes: the loop may be refused, or read as one image with 64 bytes of rows. What
// matters is that the decoder ends, stays quiet and does not count the same directory again.
TEST(Decoder, DirectoryThatPointsAtItselfIsOneImage) {
    const Bytes loop = imagefixtures::CraftedTiffDirectoryLoop();
    testing::internal::CaptureStderr();
    const Decoded d = DecodeAll(loop);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (d.error == imaging::Error::None) {
        EXPECT_EQ(d.properties.imageCount, 1u);
        EXPECT_EQ(d.rows.size(), 64u);
    }
}

TEST(Decoder, WholeImagesStayWithinTheBudget) {
    const auto path = Work() / "whole.tif";
    ASSERT_TRUE(imagefixtures::WriteBytes(path, TiffBytes()));  // 40 x 30 RGB: 3,600 bytes
    imaging::Image image;
    imaging::DecodeOptions options;
    // One byte less than the 40 x 30 x 3 = 3,600 bytes of pixels, to test the exact edge of the
    // budget.
    options.byteBudget = 3599;
    EXPECT_EQ(imaging::DecodeImage(path, &image, options), imaging::Error::TooLarge);
    {
        // Here the limit comes from the scope and not from the options. It ends with the block, so
        // the decode after it succeeds.
        imaging::ScopedByteBudget budget(3599);
        EXPECT_EQ(imaging::DecodeImage(path, &image), imaging::Error::TooLarge);
    }
    ASSERT_EQ(imaging::DecodeImage(path, &image), imaging::Error::None);
    EXPECT_EQ(image.pixels, DecodeAll(path).rows);
    EXPECT_EQ(image.rowBytes, 120u);
    // The product of both sides and 6 bytes a pixel is about 1.1 x 10^20, beyond 64 bits. A size
    // check that let it wrap round could pass a small, wrong size.
    EXPECT_EQ(imaging::AllocateImage(&image, 0xFFFFFFFFu, 0xFFFFFFFFu, imaging::kRgb48), imaging::Error::TooLarge);
}

TEST(Decoder, RowCallsOutOfTurn) {
    const auto path = Work() / "rows.png";
    ASSERT_TRUE(imagefixtures::WriteBytes(path, PngBytes()));
    imaging::Decoder decoder;
    // Holds one row more than the image has, so a 31-row read accepted by mistake would still stay
    // inside the buffer.
    Bytes rows(120 * 31);
    EXPECT_FALSE(decoder.ReadRows(rows.data(), 1));  // not open
    ASSERT_TRUE(decoder.Open(path));
    EXPECT_FALSE(decoder.ReadRows(rows.data(), 1, 119));  // stride below a row
    EXPECT_EQ(decoder.error(), imaging::Error::Argument);
    // Each misuse starts from a fresh Open, so that an earlier error cannot be the reason for the
    // next refusal.
    ASSERT_TRUE(decoder.Open(path));
    EXPECT_FALSE(decoder.ReadRows(rows.data(), 31));  // past the height
    ASSERT_TRUE(decoder.Open(path));
    // The stride is 4 + 120 = 124, a row with 4 spare bytes. Thirty such rows take 3,720 bytes,
    // exactly the size of the buffer.
    ASSERT_TRUE(decoder.ReadRows(rows.data(), 30, 124 % 120 + 120));
    EXPECT_EQ(decoder.rowsRead(), 30u);
    EXPECT_FALSE(decoder.ReadRows(rows.data(), 1));
}

}  // namespace
}  // namespace imagingtest
