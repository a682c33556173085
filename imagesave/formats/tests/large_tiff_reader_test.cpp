// The large TIFF read-back: every depth in whole lines, R, G, B with 16-bit
// samples low byte first; files of the same layout from libtiff in either byte
// order; other layouts through the other-layout source; crafted files refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "format_test_support.h"
#include "large_tiff_support.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace fs = std::filesystem;
using namespace formattest;

namespace {

// Holds the outcome of a whole read: rc is the code of the last call made, and when that is an
// error, lines and blocks keep what arrived before it.
struct ReadBack {
    std::uint32_t rc = 0;
    SM_ImageProperty_Struct property{};
    Bytes lines;
    std::vector<std::uint32_t> blocks;  // bytes delivered by each call
};

// Opens path for read-back and reads it to the end with a buffer of bufferSize.
ReadBack readBack(quenby::LargeTiffXform& x, const fs::path& path, std::uint32_t bufferSize) {
    ReadBack r;
    const ImageRecord image(SM_ImageProperty_Struct{}, path, "");
    // Preset to a value other than 0, so the check below proves that the call writes it, also when
    // opening fails.
    std::uint8_t done = 9;
    r.rc = x.GetRawDataImageInfo(image.p, 0, &done);
    EXPECT_EQ(done, 0);
    if (r.rc != 0) return r;
    // Copied because the record, and the property it refers to, goes away when this function
    // returns.
    r.property = *image.p->RefImageProperty();
    Bytes buffer(bufferSize);
    // Bounds the number of calls, so a reader that never reports its last block ends in a test
    // failure and not in an endless loop.
    for (int guard = 0; guard < 100000; ++guard) {
        std::uint32_t delivered = 0;
        signed char last = 0;
        r.rc = x.GetRawData(buffer.data(), bufferSize, &delivered, &last);
        if (r.rc != 0) return r;
        r.blocks.push_back(delivered);
        r.lines.insert(r.lines.end(), buffer.begin(), buffer.begin() + delivered);
        // Checked after the data is appended, because the call that reports the end delivers lines
        // as well.
        if (last != 0) return r;
    }
    ADD_FAILURE() << "no last block";
    return r;
}

// Stands in for the imaging layer's reader.
class FakeSource : public quenby::RawLineSource {
  public:
    // The string belongs to the test and receives the path on Open, so it must still exist at that
    // point.
    explicit FakeSource(std::string* opened) : opened_(opened) {}
    std::uint32_t Open(const foundation::WString& path, SM_ImageProperty_Struct* property) override {
        *opened_ = path.toUtf8();
        *property = SM_ImageProperty_Struct{3, 2, 8, 3, 72, 72};
        return 0;
    }
    std::uint32_t ReadLines(std::uint8_t* buffer, std::uint32_t lineCount) override {
        // A line is 3 pixels of 3 bytes, hence 9. The counter carries on between calls, so byte k
        // of the image is k modulo 256 however the reads are divided.
        for (std::uint32_t i = 0; i < lineCount * 9; ++i) buffer[i] = static_cast<std::uint8_t>(next_++);
        return 0;
    }

  private:
    std::string* opened_;
    int next_ = 0;
};

}  // namespace

TEST(LargeTiffReader, EveryDepthReadsBackInWholeLines) {
    const fs::path path = folder("read") / "page.tif";
    for (const Depth d : kDepths) {
        SCOPED_TRACE(std::to_string(d.bits) + " bits x " + std::to_string(d.samples));
        // 333 is no multiple of 8, so a line of single bits would end inside a byte (41 bytes and
        // 5 bits). The odd height leaves one line over when lines are read in pairs.
        const std::uint32_t width = 333, height = 9;
        const std::uint64_t rowBytes = rowBytesOf(width, d);
        // The seed changes with the depth, so data left in the reused file by an earlier round
        // would not match.
        const Bytes lines = pattern(rowBytes * height, 7 * d.bits + d.samples);
        quenby::LargeTiffXform x;
        ASSERT_EQ(
            writeLargeTiff(x, path, SM_ImageProperty_Struct{width, height, d.bits, d.samples, 600.7, 300.2}, lines),
            0u);
        // Two and a half lines of room: two lines a call, the last call the one that remains.
        const ReadBack r = readBack(x, path, static_cast<std::uint32_t>(rowBytes * 5 / 2));
        ASSERT_EQ(r.rc, 0u);
        EXPECT_EQ(r.lines, lines);
        const std::uint32_t two = static_cast<std::uint32_t>(2 * rowBytes);
        // At 8 bits x 3 a line is 999 bytes and the buffer 2497: four calls deliver 1998 bytes
        // each and the fifth the last 999. The spare half line is never filled.
        EXPECT_EQ(r.blocks, (std::vector<std::uint32_t>{two, two, two, two, two / 2}));
        EXPECT_EQ(r.property.width, width);
        EXPECT_EQ(r.property.height, height);
        EXPECT_EQ(r.property.bitsPerSample, d.bits);
        EXPECT_EQ(r.property.samplesPerPixel, d.samples);
        // 600.7 comes back as 600 and not 601, so the fraction is dropped rather than rounded.
        EXPECT_EQ(r.property.xResolution, 600.0);
        EXPECT_EQ(r.property.yResolution, 300.0);
        // The file was closed with the last lines.
        std::uint32_t delivered = 0;
        signed char last = 0;
        Bytes buffer(rowBytes);
        // The buffer has room for a line, so the code can only come from the closed file and not
        // from a size check.
        EXPECT_EQ(x.GetRawData(buffer.data(), static_cast<std::uint32_t>(rowBytes), &delivered, &last),
                  quenby::SVM_ERR_BUSY);
    }
}

TEST(LargeTiffReader, SameLayoutFromLibtiffInEitherByteOrder) {
    const fs::path path = folder("read") / "libtiff.tif";
    for (const char* mode : {"wl", "wb"}) {
        for (const Depth d : {Depth{16, 1}, Depth{16, 3}, Depth{8, 3}, Depth{1, 1}}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(d.bits) + " x " + std::to_string(d.samples));
            LibtiffSpec spec;
            spec.width = 29;
            spec.height = 11;
            spec.depth = d;
            spec.mode = mode;
            // Eleven lines at three a strip make strips of 3, 3, 3 and 2 lines, so the reader has
            // to carry on across strip borders and accept a shorter last strip.
            spec.rowsPerStrip = 3;  // four strips back to back
            const Bytes lines = pattern(rowBytesOf(spec.width, d) * spec.height, d.bits);
            ASSERT_TRUE(writeWithLibtiff(path, spec, lines));
            quenby::LargeTiffXform x;
            // The longest line is 29 * 6 = 174 bytes, so all 11 lines, 1914 bytes, fit in the
            // buffer and one call can span every strip.
            const ReadBack r = readBack(x, path, 4096);
            ASSERT_EQ(r.rc, 0u);
            EXPECT_EQ(r.lines, lines);  // 16-bit samples come low byte first from either order
            EXPECT_EQ(r.property.xResolution, 150.0);
            EXPECT_EQ(r.property.yResolution, 75.0);
        }
    }
}

TEST(LargeTiffReader, OtherLayoutsGoToTheOtherLayoutSource) {
    const fs::path dir = folder("read");
    // One block of pixel bytes serves all the layouts; its content is never compared, because the
    // fake source supplies the lines that are read back.
    const Bytes lines = pattern(64 * 64 * 3, 5);
    struct Case {
        const char* name;
        LibtiffSpec spec;
    };
    std::vector<Case> cases;
    LibtiffSpec lzw;
    lzw.depth = {8, 3};
    lzw.compression = 5;
    cases.push_back({"LZW", lzw});
    LibtiffSpec minIsWhite;
    minIsWhite.depth = {1, 1};
    minIsWhite.photometric = 0;
    cases.push_back({"MinIsWhite", minIsWhite});
    LibtiffSpec tiled;
    tiled.width = tiled.height = 32;
    // A 32 x 32 image in tiles of 16 has two tiles across, so its lines are not stored in one run.
    tiled.tile = 16;
    cases.push_back({"tiles", tiled});
    LibtiffSpec pages;
    pages.pages = 2;
    cases.push_back({"two images", pages});
    LibtiffSpec fourBit;
    fourBit.depth = {4, 1};
    cases.push_back({"4-bit grey", fourBit});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "other.tif";
        ASSERT_TRUE(writeWithLibtiff(path, c.spec, lines));
        quenby::LargeTiffXform x;
        const ImageRecord image(SM_ImageProperty_Struct{}, path, "");
        std::uint8_t done = 0;
        // Without a source the layout is reported as a mode error, which also shows that the
        // reader recognised the file and did not call it damaged.
        EXPECT_EQ(x.GetRawDataImageInfo(image.p, 0, &done), quenby::SVM_ERR_MODE);

        std::string opened;
        // Set on the object that has just refused the file, so the earlier failure must not
        // prevent a new attempt.
        x.SetOtherLayoutSource([&] { return std::make_unique<FakeSource>(&opened); });
        const ReadBack r = readBack(x, path, 20);
        ASSERT_EQ(r.rc, 0u);
        EXPECT_EQ(opened, path.string());
        EXPECT_EQ(r.property.width, 3u);
        EXPECT_EQ(r.property.samplesPerPixel, 3u);
        EXPECT_EQ(r.blocks, (std::vector<std::uint32_t>{18}));  // two lines of 9 bytes fit in 20
        // The last of the 18 bytes delivered carries the value 17, so both lines came from the
        // source in order.
        EXPECT_EQ(r.lines[17], 17);
    }
    // A source that cannot be made leaves the mode error.
    quenby::LargeTiffXform x;
    x.SetOtherLayoutSource([] { return std::unique_ptr<quenby::RawLineSource>(); });
    // Uses the file left by the last case, the 4-bit grey one, which again needs a source.
    const ImageRecord image(SM_ImageProperty_Struct{}, dir / "other.tif", "");
    std::uint8_t done = 0;
    EXPECT_EQ(x.GetRawDataImageInfo(image.p, 0, &done), quenby::SVM_ERR_MODE);
}

TEST(LargeTiffReader, CallsOutOfTurnAndSmallBuffers) {
    const fs::path path = folder("read") / "page.tif";
    quenby::LargeTiffXform x;
    // 10 pixels of 3 bytes make a line of 30, and four lines make the 120 bytes of the pattern.
    ASSERT_EQ(writeLargeTiff(x, path, imageProperty(10, 4, {8, 3}), pattern(120, 1)), 0u);
    Bytes buffer(64);
    std::uint32_t delivered = 7;
    signed char last = 7;
    EXPECT_EQ(x.GetRawData(buffer.data(), 64, &delivered, &last), quenby::SVM_ERR_BUSY);  // nothing open
    // The count was preset to 7, so a refused call has to clear it; a caller adding up counts then
    // adds nothing.
    EXPECT_EQ(delivered, 0u);

    const ImageRecord image(SM_ImageProperty_Struct{}, path, "");
    std::uint8_t done = 7;
    EXPECT_EQ(x.GetRawDataImageInfo(nullptr, 0, &done), quenby::SVM_ERR_ARGUMENT);
    EXPECT_EQ(x.GetRawDataImageInfo(image.p, 0, nullptr), quenby::SVM_ERR_ARGUMENT);
    // Information only: the geometry, and the file closed again.
    ASSERT_EQ(x.GetRawDataImageInfo(image.p, 1, &done), 0u);
    EXPECT_EQ(image.p->RefImageProperty()->width, 10u);
    EXPECT_EQ(x.GetRawData(buffer.data(), 64, &delivered, &last), quenby::SVM_ERR_BUSY);

    ASSERT_EQ(x.GetRawDataImageInfo(image.p, 0, &done), 0u);
    // One byte short of a line. Only whole lines are delivered, so this is an argument error, and
    // it ends the read: the next call has ample room and still finds nothing open.
    EXPECT_EQ(x.GetRawData(buffer.data(), 29, &delivered, &last), quenby::SVM_ERR_ARGUMENT);  // a line is 30
    EXPECT_EQ(x.GetRawData(buffer.data(), 64, &delivered, &last), quenby::SVM_ERR_BUSY);      // and it is closed

    ASSERT_EQ(x.GetRawDataImageInfo(image.p, 0, &done), 0u);
    // Stopping before any line was read closes the file just as reading to the end does.
    EXPECT_EQ(x.StopGetRawData(), 0u);
    EXPECT_EQ(x.GetRawData(buffer.data(), 64, &delivered, &last), quenby::SVM_ERR_BUSY);

    const ImageRecord missing(SM_ImageProperty_Struct{}, folder("read") / "none.tif", "");
    EXPECT_EQ(x.GetRawDataImageInfo(missing.p, 0, &done), CMERR_FILE_NOT_FOUND);
}

// Crafted directories of a small big-endian file, and every prefix of it: the
// reader refuses each without reading past what it holds (AddressSanitizer
// watches), and gives the mode error only for valid files of another layout.
TEST(LargeTiffReader, CraftedFilesAreRefused) {
    const fs::path dir = folder("read");
    quenby::LargeTiffXform writer;
    const fs::path good = dir / "good.tif";
    ASSERT_EQ(writeLargeTiff(writer, good, imageProperty(6, 2, {8, 1}), pattern(12, 1)), 0u);
    const Bytes file = readBytes(good);
    // The directory follows the 8-byte header and the 6 x 2 pixels of one byte. The check below
    // confirms it against the header, since the patch positions all build on it.
    const std::size_t ifd = 20;  // 8 + 12 bytes of pixels
    ASSERT_EQ(be32(file, 4), ifd);
    // Entry i of the directory, its fields.
    auto entry = [&](int i) { return ifd + 2 + 12 * static_cast<std::size_t>(i); };
    const int kBits = 3, kCompression = 4, kPhotometric = 5, kOffsets = 6, kCounts = 10, kXRes = 11;
    // Overwrites bytes of a fresh copy in place, so the size stays the same and each case differs
    // from the good file in one field.
    auto patch = [&](std::size_t at, const std::string& bytes) {
        Bytes f = file;
        const Bytes b = hex(bytes);
        std::copy(b.begin(), b.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    // A resolution does not fit the 4-byte value field, which therefore holds the offset of the
    // fraction; its denominator is 4 bytes further on.
    const std::size_t xResAt = be32(file, entry(kXRes) + 8);
    struct Case {
        std::string name;
        Bytes bytes;
        std::uint32_t rc;
    };
    // The huge count, at 4 bytes an item, would come to 2^32, which is 0 in 32-bit arithmetic, so
    // a size check must not wrap. The short strip claims 11 bytes where 12 are needed. Entry 16 is
    // the position behind the last entry, where the offset of a next directory stands; 0x14 is 20,
    // the directory itself.
    std::vector<Case> cases = {
        {"byte order XX", patch(0, "58 58"), quenby::SVM_ERR_FILE_FORMAT},
        {"version 41", patch(2, "00 29"), quenby::SVM_ERR_FILE_FORMAT},
        {"BigTIFF", patch(2, "00 2B"), quenby::SVM_ERR_MODE},
        {"directory past the end", patch(4, "00 00 FF 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"directory inside the header", patch(4, "00 00 00 04"), quenby::SVM_ERR_FILE_FORMAT},
        {"no entries", patch(ifd, "00 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"entries past the end", patch(ifd, "00 40"), quenby::SVM_ERR_FILE_FORMAT},
        {"type 0", patch(entry(0) + 2, "00 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"type 99", patch(entry(1) + 2, "00 63"), quenby::SVM_ERR_FILE_FORMAT},
        {"value past the end", patch(entry(kXRes) + 8, "00 00 FF F0"), quenby::SVM_ERR_FILE_FORMAT},
        {"huge count", patch(entry(kOffsets) + 4, "40 00 00 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"zero denominator", patch(xResAt + 4, "00 00 00 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"pixels past the end", patch(entry(kOffsets) + 8, "00 00 00 E0"), quenby::SVM_ERR_FILE_FORMAT},
        {"strip too short", patch(entry(kCounts) + 8, "00 00 00 0B"), quenby::SVM_ERR_FILE_FORMAT},
        {"no width", patch(entry(1) + 8, "00 00 00 00"), quenby::SVM_ERR_FILE_FORMAT},
        {"a second image", patch(entry(16), "00 00 00 14"), quenby::SVM_ERR_MODE},
        {"4 bits", patch(entry(kBits) + 8, "00 04"), quenby::SVM_ERR_MODE},
        {"compressed", patch(entry(kCompression) + 8, "00 05"), quenby::SVM_ERR_MODE},
        {"MinIsWhite", patch(entry(kPhotometric) + 8, "00 00"), quenby::SVM_ERR_MODE},
    };
    // Stops one byte short of the full size, so a file lacking just its final byte must be refused
    // as well.
    for (std::size_t n = 0; n < file.size(); ++n) {
        cases.push_back({"prefix " + std::to_string(n), Bytes(file.begin(), file.begin() + static_cast<long>(n)),
                         quenby::SVM_ERR_FILE_FORMAT});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "crafted.tif";
        writeBytes(path, c.bytes);
        quenby::TIFF tiff{};
        // The file object is created by the caller and only opened and closed by TiffOpenRead, so
        // it is still there for the second open and is deleted here.
        ASSERT_EQ(NEW_CMFILE_CLASS(&tiff.file), 0u);
        const foundation::WString p = w(path);
        EXPECT_EQ(quenby::TiffOpenRead(&p, &tiff), c.rc);
        // The file was closed again: the object opens another.
        EXPECT_EQ(tiff.file->ComFOpen(&p, ICMFILE_CLASS::kModeRead), 0u);
        DELETE_CMFILE_CLASS(&tiff.file);

        quenby::LargeTiffXform x;
        const ImageRecord image(SM_ImageProperty_Struct{}, path, "");
        std::uint8_t done = 0;
        // The same code must pass unchanged through the class. No other-layout source is set, so
        // the mode errors stay visible.
        EXPECT_EQ(x.GetRawDataImageInfo(image.p, 0, &done), c.rc);
    }
    quenby::TIFF none{};
    const foundation::WString p = w(good);
    // The path is that of the good file, so the missing file object is the only cause of the
    // error.
    EXPECT_EQ(quenby::TiffOpenRead(&p, &none), CMERR_NOTHING_READ);
}
