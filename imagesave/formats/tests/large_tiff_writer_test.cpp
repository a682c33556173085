// The large TIFF writer: the layout's offsets in the bytes and as tiffdump
// and tiffinfo read them, every depth as libtiff reads it, line counting, and
// the size limit in 64-bit arithmetic.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format_test_support.h"
#include "large_tiff_support.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace fs = std::filesystem;
using namespace formattest;

namespace {

// One directory entry of a big-endian file: type, count, value field.
struct BeEntry {
    std::uint16_t type;
    std::uint32_t count;
    // Holds the data itself when it fits in four bytes, otherwise the file offset of the data.
    std::uint32_t value;
};
// Walks the directory at offset ifd for the first entry with this tag. A missing tag marks the
// test as failed but lets it run on with an all-zero entry.
BeEntry entryOf(const Bytes& file, std::uint32_t ifd, std::uint16_t tag) {
    const std::uint16_t count = be16(file, ifd);
    for (std::uint16_t i = 0; i < count; ++i) {
        // Two bytes of entry count come first, then entries of 12 bytes: tag, type, count and
        // value.
        const std::size_t e = ifd + 2 + 12u * i;
        if (be16(file, e) != tag) continue;
        const std::uint16_t type = be16(file, e + 2);
        const std::uint32_t n = be32(file, e + 4);
        // A single SHORT sits in the first two bytes of the value field. Read as four big-endian
        // bytes, a value of 8 would come out as 0x00080000.
        return {type, n, type == 3 && n == 1 ? be16(file, e + 8) : be32(file, e + 8)};
    }
    ADD_FAILURE() << "no tag " << tag;
    return {};
}

// tiffinfo's report, less the one warning every file of this format draws:
// libtiff knows Predictor (317) only for compressed files.
std::string tiffinfo(const fs::path& p, int* status) {
    const ToolResult r = runTool("tiffinfo " + quote(p));
    *status = r.status;
    const std::string predictor = "TIFFReadDirectory: Warning, Unknown field with tag 317 (0x13d) encountered.\n";
    std::string out = r.output;
    // Only the first occurrence is cut, so a second one or any other warning still trips the
    // callers' search for "Warning".
    if (const std::size_t at = out.find(predictor); at != std::string::npos) out.erase(at, predictor.size());
    return out;
}

}  // namespace

// Checks absolute offsets, so a change in the number of directory entries or in the order of the
// tables behind them breaks it. The directory takes 2 + 16 * 12 + 4 = 198 bytes, and data that
// does not fit in an entry follows it.
TEST(LargeTiffWriter, OffsetsOfTheTwoLayoutExamples) {
    const fs::path dir = folder("ltiff");
    quenby::LargeTiffXform x;

    // 100 x 100 grey: one strip.
    const fs::path grey = dir / "grey.tif";
    ASSERT_EQ(writeLargeTiff(x, grey, imageProperty(100, 100, {8, 1}), pattern(10000, 1)), 0u);
    Bytes f = readBytes(grey);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), hex("4D 4D 00 2A"));
    // The 8-byte header and 10,000 pixel bytes put the directory at 10008.
    EXPECT_EQ(be32(f, 4), 10008u);
    EXPECT_EQ(be16(f, 10008), 16u);
    EXPECT_EQ(entryOf(f, 10008, 273).count, 1u);
    EXPECT_EQ(entryOf(f, 10008, 273).value, 8u);
    EXPECT_EQ(entryOf(f, 10008, 279).value, 10000u);
    EXPECT_EQ(entryOf(f, 10008, 278).value, 100u);
    // 10008 + 198 = 10206; each resolution takes 8 bytes, so the vertical one is at 10214.
    EXPECT_EQ(entryOf(f, 10008, 282).value, 10206u);
    EXPECT_EQ(entryOf(f, 10008, 283).value, 10214u);
    // Both resolutions are 300/1 (0x12C over 1), and they end the file.
    EXPECT_EQ(Bytes(f.begin() + 10206, f.end()), hex("00 00 01 2C 00 00 00 01 00 00 01 2C 00 00 00 01"));
    ToolResult dump = runTool("tiffdump " + quote(grey));
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("StripOffsets (273) LONG (4) 1<8>"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("StripByteCounts (279) LONG (4) 1<10000>"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("XResolution (282) RATIONAL (5) 1<300>"), std::string::npos) << dump.output;

    // 1,000 x 100 colour: 43 rows a strip, three strips, tables behind the directory.
    const fs::path colour = dir / "colour.tif";
    ASSERT_EQ(writeLargeTiff(x, colour, imageProperty(1000, 100, {8, 3}), pattern(300000, 2)), 0u);
    f = readBytes(colour);
    // 1000 * 3 * 100 = 300,000 pixel bytes behind the 8-byte header.
    const std::uint32_t ifd = 300008;
    EXPECT_EQ(be32(f, 4), ifd);
    EXPECT_EQ(entryOf(f, ifd, 258).count, 3u);
    // The tables follow the directory in this order: 6 bytes of sample depths at 198, three 4-byte
    // strip offsets at 204, three byte counts at 216, then the resolutions at 228 and 236, ending
    // at 244.
    EXPECT_EQ(entryOf(f, ifd, 258).value, ifd + 198);
    EXPECT_EQ(Bytes(f.begin() + ifd + 198, f.begin() + ifd + 204), hex("00 08 00 08 00 08"));
    // 43 rows of 3,000 bytes make 129,000; a 44th would pass 128 KiB (131,072). The 100 rows
    // therefore split into 43, 43 and 14, the last strip holding 42,000 bytes.
    EXPECT_EQ(entryOf(f, ifd, 278).value, 43u);
    EXPECT_EQ(entryOf(f, ifd, 273).count, 3u);
    EXPECT_EQ(entryOf(f, ifd, 273).value, ifd + 204);
    EXPECT_EQ(entryOf(f, ifd, 279).value, ifd + 216);
    EXPECT_EQ(entryOf(f, ifd, 282).value, ifd + 228);
    EXPECT_EQ(entryOf(f, ifd, 283).value, ifd + 236);
    EXPECT_EQ(f.size(), ifd + 244u);
    dump = runTool("tiffdump " + quote(colour));
    EXPECT_EQ(dump.status, 0) << dump.output;
    // Strips lie back to back from offset 8: 8 + 129000 = 129008, and 129000 more gives 258008.
    EXPECT_NE(dump.output.find("StripOffsets (273) LONG (4) 3<8 129008 258008>"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("StripByteCounts (279) LONG (4) 3<129000 129000 42000>"), std::string::npos)
        << dump.output;
    EXPECT_NE(dump.output.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos) << dump.output;
}

// Sends each depth through the writer and compares all bytes with what libtiff returns. For 16-bit
// samples the match relies on a little-endian machine: the pattern is low byte first, the file is
// big-endian, and libtiff swaps back to the machine's order.
TEST(LargeTiffWriter, EveryDepthReadsBackThroughLibtiffAsWritten) {
    const fs::path dir = folder("ltiff");
    quenby::LargeTiffXform x;
    for (const Depth d : kDepths) {
        SCOPED_TRACE(std::to_string(d.bits) + " bits x " + std::to_string(d.samples));
        // At one bit, 1001 pixels leave 7 unused bits in the last of 126 bytes. These bits are
        // random in the pattern and compared too, so the writer must carry them through unchanged.
        const std::uint32_t width = 1001, height = 7;
        const std::uint64_t rowBytes = rowBytesOf(width, d);
        if (d.bits == 1) {
            EXPECT_EQ(rowBytes, 126u);
            quenby::LargeTiffLayout layout;
            ASSERT_EQ(quenby::CalcLargeTiffLayout(imageProperty(width, height, d), &layout), 0u);
            EXPECT_EQ(layout.rowBytes, 126u);
        }
        // The sum is different for each depth (2, 9, 17, 11, 19), so no two depths share a pattern
        // and a file left from the previous round cannot match.
        const Bytes lines = pattern(rowBytes * height, d.bits + d.samples);
        const fs::path out = dir / "depth.tif";
        // Blocks of 3 lines, each line padded by 5 bytes.
        ASSERT_EQ(writeLargeTiff(x, out, imageProperty(width, height, d), lines, 3, rowBytes + 5), 0u);
        EXPECT_EQ(readWithLibtiff(out), lines);
        int status = -1;
        const std::string info = tiffinfo(out, &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    }
}

// One row of 50000 * 3 = 150,000 bytes is longer than 128 KiB, yet it must stay a single strip.
TEST(LargeTiffWriter, SingleWideLineUsesTheSingleStripForm) {
    const fs::path out = folder("ltiff") / "line.tif";
    quenby::LargeTiffXform x;
    const Bytes line = pattern(150000, 3);
    ASSERT_EQ(writeLargeTiff(x, out, imageProperty(50000, 1, {8, 3}), line), 0u);
    const Bytes f = readBytes(out);
    const std::uint32_t ifd = 150008;
    EXPECT_EQ(entryOf(f, ifd, 273).count, 1u);
    // With a count of 1 the entry holds the strip's offset itself, not the place of a table; the
    // same goes for the byte count below.
    EXPECT_EQ(entryOf(f, ifd, 273).value, 8u);
    EXPECT_EQ(entryOf(f, ifd, 279).count, 1u);
    EXPECT_EQ(entryOf(f, ifd, 279).value, 150000u);
    EXPECT_EQ(entryOf(f, ifd, 278).value, 1u);
    int status = -1;
    const std::string info = tiffinfo(out, &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Image Width: 50000 Image Length: 1"), std::string::npos) << info;
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(readWithLibtiff(out), line);
}

// Lines must arrive in sequence without gaps or repeats, and exactly as many as the height. Too
// few can be noticed only by the finish call; the other cases are refused in the transfer.
TEST(LargeTiffWriter, LinesOutOfPlaceAreRefusedAndLeaveNoFile) {
    const fs::path dir = folder("ltiff");
    const SM_ImageProperty_Struct p = imageProperty(16, 10, {8, 1});
    const Bytes lines = pattern(160, 4);
    struct Block {
        std::uint32_t first, count;
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        bool finish;
    } cases[] = {
        {"short", {{0, 9}}, true},
        {"long", {{0, 8}, {8, 3}}, false},
        {"out of order", {{0, 5}, {6, 4}}, false},
        {"repeated", {{0, 5}, {0, 5}}, false},
        {"beyond the height", {{0, 10}, {10, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quenby::LargeTiffXform x;
        const XformRecord xform(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
        const ImageRecord image(p, "", dir / "lines.tif");
        ASSERT_EQ(x.PrepareRawDataXform(xform.p, image.p), 0u);
        std::uint32_t rc = 0;
        for (const Block& b : c.blocks) {
            Bytes copy(lines.begin(), lines.end());
            // Two spare lines keep the "long" block inside the buffer: it starts at byte 128 and
            // spans 48 bytes, ending at 176 of 192.
            copy.resize(160 + 16 * 2);
            rc = x.ExecXferRawData(b.first, b.count, 16, 0, copy.data() + (b.first % 10) * 16);
            if (rc != 0) break;
        }
        if (c.finish) rc = x.FinishRawDataXform();
        EXPECT_EQ(rc, quenby::SVM_ERR_RANGE);
        // Checked while the writer still exists, so the refusal itself must remove the partial
        // file, not the destructor.
        EXPECT_TRUE(listFolder(dir).empty());
        // The job is gone with its file.
        Bytes one(16, 0);
        EXPECT_EQ(x.ExecXferRawData(0, 1, 16, 0, one.data()), quenby::SVM_ERR_BUSY);
        EXPECT_EQ(x.FinishRawDataXform(), quenby::SVM_ERR_BUSY);
    }
}

// Each case has one thing wrong and gets a writer of its own, so a code cannot come from an
// earlier case. The last part covers calls made in the wrong state.
TEST(LargeTiffWriter, PrepareRefusesWhatItCannotWrite) {
    const fs::path dir = folder("ltiff");
    const fs::path out = dir / "p.tif";
    const XformRecord good(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    // This record and the next each differ from the good one in a single type, which separates the
    // check of the output from that of the input.
    const XformRecord tiff(quenby::kFormatRawLines, 4322);
    const XformRecord notRaw(4322, quenby::kFormatLargeTiff);
    const ImageRecord grey(imageProperty(8, 8, {8, 1}), "", out);
    const ImageRecord noPath(imageProperty(8, 8, {8, 1}), "", "");
    const ImageRecord noFolder(imageProperty(8, 8, {8, 1}), "", dir / "missing" / "p.tif");
    const ImageRecord fourSamples(imageProperty(8, 8, {8, 4}), "", out);
    const ImageRecord noWidth(imageProperty(0, 8, {8, 1}), "", out);
    struct Case {
        const char* name;
        const ISM_XFORM_INFO* xform;
        const ISM_IMAGE_INFO* image;
        std::uint32_t rc;
    } cases[] = {
        {"no conversion record", nullptr, grey.p, quenby::SVM_ERR_BUSY},
        {"no image record", good.p, nullptr, quenby::SVM_ERR_BUSY},
        {"output not large TIFF", tiff.p, grey.p, quenby::SVM_ERR_MODE},
        {"input not raw lines", notRaw.p, grey.p, quenby::SVM_ERR_MODE},
        {"no output path", good.p, noPath.p, quenby::SVM_ERR_MODE},
        {"four samples", good.p, fourSamples.p, quenby::SVM_ERR_RANGE},
        {"no width", good.p, noWidth.p, quenby::SVM_ERR_RANGE},
        {"output folder missing", good.p, noFolder.p, CMERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quenby::LargeTiffXform x;
        EXPECT_EQ(x.PrepareRawDataXform(c.xform, c.image), c.rc);
        // A refused prepare must leave no empty or partial output behind.
        EXPECT_TRUE(listFolder(dir).empty());
    }
    quenby::LargeTiffXform x;
    ASSERT_EQ(x.PrepareRawDataXform(good.p, grey.p), 0u);
    // The second prepare is refused without harming the open job: the stop that follows still
    // succeeds and removes the file, and only the stop after that finds no job.
    EXPECT_EQ(x.PrepareRawDataXform(good.p, grey.p), quenby::SVM_ERR_PREPARED);
    EXPECT_EQ(x.StopXferRawData(), 0u);
    EXPECT_EQ(x.StopXferRawData(), quenby::SVM_ERR_BUSY);
    EXPECT_TRUE(listFolder(dir).empty());
}

TEST(LargeTiffWriter, SixteenBitSamplesAreStoredBigEndianFromTheCallersBuffer) {
    const fs::path out = folder("ltiff") / "sixteen.tif";
    quenby::LargeTiffXform x;
    const XformRecord xform(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    const ImageRecord image(imageProperty(2, 1, {16, 1}), "", out);
    // Calls the writer directly, since writeLargeTiff hands over a copy and would hide the change
    // to the caller's buffer.
    ASSERT_EQ(x.PrepareRawDataXform(xform.p, image.p), 0u);
    Bytes line = hex("34 12 78 56");  // 0x1234, 0x5678 low byte first
    ASSERT_EQ(x.ExecXferRawData(0, 1, 4, 0, line.data()), 0u);
    EXPECT_EQ(line, hex("12 34 56 78"));  // swapped where it lies
    ASSERT_EQ(x.FinishRawDataXform(), 0u);
    const Bytes file = readBytes(out);
    // Pixel data starts right behind the 8-byte header.
    EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 12), hex("12 34 56 78"));
}

// The limit counted in 64 bits: 21,000 x 30,000 48-bit pixels (3.78 GB) fit;
// sizes whose 32-bit products would wrap back under the limit do not.
TEST(LargeTiffWriter, SizeLimitArithmeticDoesNotWrap) {
    quenby::LargeTiffLayout l;
    ASSERT_EQ(quenby::CalcLargeTiffLayout(imageProperty(21000, 30000, {16, 3}), &l), 0u);
    EXPECT_EQ(l.rowBytes, 126000u);
    // 126,000 * 30,000 stays below 2^32 (4,294,967,296) but is beyond a signed 32-bit number.
    EXPECT_EQ(l.imageBytes, 3780000000u);
    EXPECT_EQ(l.rowsPerStrip, 1u);
    EXPECT_EQ(l.stripCount, 30000u);
    EXPECT_TRUE(l.stripTables);
    EXPECT_EQ(l.ifdOffset, 3780000008u);
    // Behind the pixels come 198 bytes of directory, 6 of sample depths, two strip tables of
    // 30,000 * 4 bytes each (240,000) and 16 of resolutions.
    EXPECT_EQ(l.fileBytes, 3780000008u + 198 + 6 + 240000 + 16);

    // The last two cases sit on either side of 2^32 because of the tables. With one row a strip,
    // 32765 rows take 4,294,574,080 pixel bytes plus 262,342 for header, directory, tables and
    // resolutions, which fits. One row more comes to 4,294,967,502, which is 206 over. In the
    // 1-bit case, adding 7 to the width in 32 bits would wrap and give a row of 0 bytes.
    struct Case {
        const char* name;
        SM_ImageProperty_Struct p;
        std::uint32_t rc;
    } cases[] = {
        {"4.36 GB, 61 MB in 32 bits", imageProperty(22000, 33000, {16, 3}), quenby::SVM_ERR_FILE_FORMAT},
        {"one row over 2^32", imageProperty(0xFFFFFFFFu, 1, {16, 3}), quenby::SVM_ERR_FILE_FORMAT},
        {"2^32 x 2^32 1-bit", imageProperty(0xFFFFFFFFu, 0xFFFFFFFFu, {1, 1}), quenby::SVM_ERR_FILE_FORMAT},
        {"largest 128 KiB-row grey", imageProperty(131072, 32765, {8, 1}), 0},
        {"one row more", imageProperty(131072, 32766, {8, 1}), quenby::SVM_ERR_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quenby::CalcLargeTiffLayout(c.p, &l), c.rc);
    }

    // The writer starts such a file with the right directory offset.
    const fs::path dir = folder("ltiff");
    quenby::LargeTiffXform x;
    const XformRecord xform(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    const ImageRecord big(imageProperty(21000, 30000, {16, 3}), "", dir / "big.tif");
    // Only prepare is run, so the test checks the offset without sending 3.78 GB of lines.
    ASSERT_EQ(x.PrepareRawDataXform(xform.p, big.p), 0u);
    const std::vector<std::string> files = listFolder(dir);
    // The file is found by listing the folder, so the test does not depend on the name it has
    // while the job is open.
    ASSERT_EQ(files.size(), 1u);
    const Bytes header = readBytes(dir / files[0]);
    // The header is complete before the first line arrives, as the directory's offset follows from
    // the layout alone. Stopping the job then removes the file.
    EXPECT_EQ(header, hex("4D 4D 00 2A E1 4E 39 08"));  // 3,780,000,008
    EXPECT_EQ(x.StopXferRawData(), 0u);
    EXPECT_TRUE(listFolder(dir).empty());
}
