// The Exif record and writer: the worked example against bytes worked out by
// hand, the edge cases of the layout, refusals that write nothing, and
// exiftool and djpeg reading what we write.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "dispatch/clock.h"
#include "format_test_support.h"
#include "foundation/atomic_file.h"
#include "quenby/jpeg_exif.h"
#include "quenby/svm_check.h"

namespace fs = std::filesystem;
using namespace formattest;
using namespace std::chrono;

namespace {

// 2024-05-06 07:08:09 on the test clock; the tests run with TZ=UTC.
class FixedClock {
  public:
    // guard_ is built from clock_, so clock_ has to be declared first: members are initialised in
    // order of declaration and destroyed in reverse, which also keeps the clock alive until the
    // guard is gone.
    FixedClock() : clock_(std::make_shared<dispatch::ManualClock>()), guard_(clock_) {
        clock_->setWallTime(sys_days{year{2024} / May / 6} + hours{7} + minutes{8} + seconds{9});
    }

  private:
    std::shared_ptr<dispatch::ManualClock> clock_;
    dispatch::ScopedClock guard_;
};

// The picture size is fixed at 640 x 480 whatever JPEG a test writes. The expected PixelXDimension
// and PixelYDimension come from this record and not from the JPEG's own frame: 80 02 is 0x0280 =
// 640, E0 01 is 0x01E0 = 480.
SM_ImageProperty_Struct property(double xdpi, double ydpi, std::uint32_t samples) {
    return SM_ImageProperty_Struct{640, 480, 8, samples, xdpi, ydpi};
}

// Each cast keeps the low byte of the shifted value, so the least significant byte comes first:
// 408 = 0x198 gives 98 01 00 00.
Bytes le32bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The left side is taken by value, so the append works on a copy and the caller's bytes stay as
// they are; this lets the expected file be written as one chain of sums.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The segment of the worked example: Make "Vessa", Model "Test-01", Software
// "Orbelle", 300 x 200 dpi, 640 x 480 colour, 2024:05:06 07:08:09, a thumbnail
// of T bytes. Offsets count from the "II" of the TIFF header.
Bytes workedExample(const Bytes& thumbnail) {
    const auto t = static_cast<std::uint32_t>(thumbnail.size());
    // The JPEG length field counts itself but not the marker: 2 bytes of length, 6 of "Exif" with
    // its two zeros, 408 of TIFF header and directories, then the thumbnail. 2 + 6 + 408 = 416.
    const std::uint32_t length = 416 + t;
    // JPEG lengths are big-endian while the TIFF part behind them is little-endian, so the high
    // byte goes first here and le32bytes must not be used. A thumbnail of 600 bytes gives 1016 =
    // 0x03F8, written 03 F8.
    const Bytes head = hex("FF E1") + Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)} +
                       hex("45 78 69 66 00 00");
    // "II" for little-endian, the TIFF number 42, and the offset of the first directory, 8, which
    // is directly behind this header.
    const Bytes tiffHeader = hex("49 49 2A 00 08 00 00 00");
    // A directory is a 2-byte count, 12 bytes for each entry and a 4-byte link to the next
    // directory. Here that is 8 + 2 + 10 * 12 + 4 = 134, where the first value too long for its
    // entry begins. The values follow in the order of their tags, and the last one ends at 172 +
    // 20 = 192, the start of the Exif directory.
    const Bytes ifd0 =
        hex("0A 00"
            " 0F 01 02 00 06 00 00 00 86 00 00 00"                            // Make, 6 bytes at 134
            " 10 01 02 00 08 00 00 00 8C 00 00 00"                            // Model, 8 bytes at 140
            " 12 01 03 00 01 00 00 00 01 00 00 00"                            // Orientation 1
            " 1A 01 05 00 01 00 00 00 94 00 00 00"                            // XResolution at 148
            " 1B 01 05 00 01 00 00 00 9C 00 00 00"                            // YResolution at 156
            " 28 01 03 00 01 00 00 00 02 00 00 00"                            // ResolutionUnit 2
            " 31 01 02 00 08 00 00 00 A4 00 00 00"                            // Software, 8 bytes at 164
            " 32 01 02 00 14 00 00 00 AC 00 00 00"                            // DateTime, 20 bytes at 172
            " 13 02 03 00 01 00 00 00 01 00 00 00"                            // YCbCrPositioning 1
            " 69 87 04 00 01 00 00 00 C0 00 00 00"                            // Exif IFD at 192
            " 2E 01 00 00"                                                    // IFD1 at 302
            " 56 65 73 73 61 00"                                              // 134 "Vessa"
            " 54 65 73 74 2D 30 31 00"                                        // 140 "Test-01"
            " 2C 01 00 00 01 00 00 00"                                        // 148 300/1
            " C8 00 00 00 01 00 00 00"                                        // 156 200/1
            " 4F 72 62 65 6C 6C 65 00"                                        // 164 "Orbelle"
            " 32 30 32 34 3A 30 35 3A 30 36 20 30 37 3A 30 38 3A 30 39 00");  // 172 "2024:05:06 07:08:09"
    // Seven entries end at 192 + 2 + 84 + 4 = 282, where the one long value, the 20-byte date,
    // stands; it ends at 302, the start of IFD1. The four zero bytes are the link: no directory
    // follows in this chain.
    const Bytes exif =
        hex("07 00"
            " 00 90 07 00 04 00 00 00 30 32 32 31"  // ExifVersion "0221"
            " 04 90 02 00 14 00 00 00 1A 01 00 00"  // DateTimeDigitized at 282
            " 01 91 07 00 04 00 00 00 01 02 03 00"  // ComponentsConfiguration
            " 00 A0 07 00 04 00 00 00 30 31 30 30"  // FlashpixVersion "0100"
            " 01 A0 03 00 01 00 00 00 01 00 00 00"  // ColorSpace sRGB
            " 02 A0 03 00 01 00 00 00 80 02 00 00"  // PixelXDimension 640
            " 03 A0 03 00 01 00 00 00 E0 01 00 00"  // PixelYDimension 480
            " 00 00 00 00"
            " 32 30 32 34 3A 30 35 3A 30 36 20 30 37 3A 30 38 3A 30 39 00");  // 282
    // Seven entries from 302 end at 392; two resolutions of 8 bytes each bring the thumbnail to
    // 408. Its length is the one value here that depends on the argument, so it is spliced in
    // between the two hex strings.
    const Bytes ifd1 = hex("07 00"
                           " 03 01 03 00 01 00 00 00 06 00 00 00"  // Compression 6
                           " 12 01 03 00 01 00 00 00 01 00 00 00"  // Orientation 1
                           " 1A 01 05 00 01 00 00 00 88 01 00 00"  // XResolution at 392
                           " 1B 01 05 00 01 00 00 00 90 01 00 00"  // YResolution at 400
                           " 28 01 03 00 01 00 00 00 02 00 00 00"  // ResolutionUnit 2
                           " 01 02 04 00 01 00 00 00 98 01 00 00"  // JPEGInterchangeFormat 408
                           " 02 02 04 00 01 00 00 00") +           // JPEGInterchangeFormatLength T
                       le32bytes(t) +
                       hex("00 00 00 00"
                           " 2C 01 00 00 01 00 00 00"    // 392 300/1
                           " C8 00 00 00 01 00 00 00");  // 400 200/1
    return head + tiffHeader + ifd0 + exif + ifd1 + thumbnail;
}

// The Exif segment of a JPEG, read with this test's own small walker.
struct Entry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value = 0;  // the value field as a little-endian number
};
// All directory offsets are relative to the start of tiff, which begins at the "II" or "MM", so
// they can index it directly. segmentAt is different: it is the position of the FF E1 marker in
// the whole file.
struct ExifView {
    std::size_t segmentAt = 0;
    Bytes tiff;
    std::uint32_t exifAt = 0, ifd1At = 0;
    std::map<std::uint16_t, Entry> ifd0, exif, ifd1;

    std::string text(const Entry& e) const {
        // TIFF keeps a value of up to 4 bytes in the entry itself and a longer one at the offset
        // the entry holds. "Ven" with its zero has count 4 and is read from the value field;
        // "Vess" has count 5 and is read from tiff.
        const std::size_t at = e.count <= 4 ? 0 : e.value;
        const Bytes field = le32bytes(e.value);
        const Bytes& from = e.count <= 4 ? field : tiff;
        std::string s(from.begin() + at, from.begin() + at + e.count);
        // The count includes the closing zero, which must go before the text is compared with a
        // literal. Text without a zero is returned whole, since find then gives npos.
        return s.substr(0, s.find('\0'));
    }
    // Two 32-bit numbers, numerator then denominator, take 8 bytes and never fit in the entry, so
    // the value is always an offset.
    std::pair<std::uint32_t, std::uint32_t> rational(const Entry& e) const {
        return {le32(tiff, e.value), le32(tiff, e.value + 4)};
    }
};

// Reads the directory at the given offset into a map by tag. A repeated tag would overwrite the
// earlier one, so the size of the map counts distinct tags. A null next skips the link to the
// following directory.
std::map<std::uint16_t, Entry> readIfd(const Bytes& tiff, std::uint32_t at, std::uint32_t* next) {
    std::map<std::uint16_t, Entry> entries;
    const std::uint16_t count = le16(tiff, at);
    for (std::uint16_t i = 0; i < count; ++i) {
        // An entry is tag (2 bytes), type (2), count (4) and value (4). In IFD0 at 8, entry 1
        // starts at 8 + 2 + 12 = 22, and the link behind ten entries stands at 130.
        const std::size_t e = at + 2 + 12u * i;
        entries[le16(tiff, e)] = Entry{le16(tiff, e + 2), le32(tiff, e + 4), le32(tiff, e + 8)};
    }
    if (next != nullptr) *next = le32(tiff, at + 2 + 12u * count);
    return entries;
}

// Finds the Exif segment by its marker and the first two letters of its payload, then follows the
// links: IFD0 at 8, the Exif directory through tag 0x8769, IFD1 through the link behind IFD0. With
// several Exif segments the last is the one parsed, and the count check below reports the surplus.
ExifView parseExif(const Bytes& jpeg) {
    ExifView v;
    int found = 0;
    for (const Segment& s : headerSegments(jpeg)) {
        if (s.marker != 0xE1 || jpeg[s.offset + 4] != 'E' || jpeg[s.offset + 5] != 'x') continue;
        ++found;
        v.segmentAt = s.offset;
        // The payload starts 4 bytes behind the marker's offset, and the 6-byte identifier is
        // skipped as well, hence 10. The end is offset + 2 + length because the length counts its
        // own two bytes but not the marker.
        v.tiff.assign(jpeg.begin() + s.offset + 10, jpeg.begin() + s.offset + 2 + s.length);
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a view. The next line then leaves early with empty directories.
    EXPECT_EQ(found, 1) << "Exif segments in the file";
    if (found == 0) return v;
    v.ifd0 = readIfd(v.tiff, 8, &v.ifd1At);
    v.exifAt = v.ifd0[0x8769].value;
    v.exif = readIfd(v.tiff, v.exifAt, nullptr);
    v.ifd1 = readIfd(v.tiff, v.ifd1At, nullptr);
    return v;
}

// The record carries numbers as decimal text, so the length is printed into its fixed field;
// snprintf keeps it within the field and terminated.
void setThumbLength(quenby::ExifData& exif, std::size_t length) {
    std::snprintf(exif.thumbLength, sizeof exif.thumbLength, "%zu", length);
}

// Writes jpeg with the Exif record of the options and property and a thumbnail.
struct Written {
    std::uint32_t rc = 0;
    Bytes bytes;
};
// Runs the two steps in the order the writer needs: XformExifInfo fills the record, then
// writeExifToJPEGHeader puts it into a copy of the JPEG. The first code other than 0 is returned
// with empty bytes. The files stay in the folder, where some tests read them again through
// folder("exif").
Written writeExif(const Bytes& jpeg, const OptionRecord& option, const SM_ImageProperty_Struct& p,
                  const Bytes& thumbnail) {
    const fs::path dir = folder("exif");
    writeBytes(dir / "plain.jpg", jpeg);
    writeBytes(dir / "thumb.jpg", thumbnail);
    quenby::ExifData exif{};
    // The thumbnail length is the caller's to set; XformExifInfo fills the other fields around it
    // and keeps it.
    setThumbLength(exif, thumbnail.size());
    Written out;
    out.rc = quenby::XformExifInfo(option.p, &p, &exif);
    if (out.rc != 0) return out;
    const foundation::WString target = w(dir / "out.jpg");
    out.rc = quenby::writeExifToJPEGHeader(w(dir / "plain.jpg"), w(dir / "thumb.jpg"), &exif, &target);
    if (out.rc == 0) out.bytes = readBytes(dir / "out.jpg");
    return out;
}

// Tests call this more than once and take the bytes from one call and the size from another, so
// the same spec has to give the same JPEG each time.
Bytes smallThumbnail() {
    JpegSpec spec;
    spec.width = 16;
    spec.height = 12;
    return makeJpeg(spec);
}

}  // namespace

TEST(ExifWriter, WorkedExampleMatchesTheBytesWorkedOutByHand) {
    FixedClock clock;
    const Bytes jpeg = makeJpeg({});
    const Bytes thumbnail = smallThumbnail();
    const Written out = writeExif(jpeg, OptionRecord("Vessa", "Test-01", "Orbelle"), property(300, 200, 3), thumbnail);
    ASSERT_EQ(out.rc, 0u);

    const std::size_t insertAt = 20;  // behind SOI and the 16-byte JFIF APP0
    Bytes expected(jpeg.begin(), jpeg.begin() + insertAt);
    expected = expected + workedExample(thumbnail) + Bytes(jpeg.begin() + insertAt, jpeg.end());
    // The sizes are compared first so that the loop can index both arrays; the ASSERT inside it
    // stops at the first wrong byte, where a whole-array comparison would print everything.
    ASSERT_EQ(out.bytes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(out.bytes[i], expected[i]) << "first difference at byte " << i;
    }
}

// Checks the block with independent readers, so a misreading of the format shared by the writer
// and this file's own walker would still show.
TEST(ExifWriter, ExiftoolAndDjpegReadTheBlock) {
    FixedClock clock;
    const Bytes jpeg = makeJpeg({});
    const Bytes thumbnail = smallThumbnail();
    ASSERT_EQ(writeExif(jpeg, OptionRecord("Vessa", "Test-01", "Orbelle"), property(300, 200, 3), thumbnail).rc, 0u);
    const fs::path out = folder("exif") / "out.jpg";

    const ToolResult r = runTool("exiftool -a -G1 -s -m " + quote(out));
    ASSERT_EQ(r.status, 0) << r.output;
    // -m makes exiftool pass over minor problems, so a warning that is still printed points to a
    // structure it could not follow.
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
    const std::string t = std::to_string(thumbnail.size());
    for (const std::string& line : {
             std::string("[IFD0] Make : Vessa"),
             std::string("[IFD0] Model : Test-01"),
             std::string("[IFD0] Software : Orbelle"),
             std::string("[IFD0] XResolution : 300"),
             std::string("[IFD0] YResolution : 200"),
             std::string("[IFD0] ResolutionUnit : inches"),
             std::string("[IFD0] ModifyDate : 2024:05:06 07:08:09"),
             std::string("[ExifIFD] ExifVersion : 0221"),
             std::string("[ExifIFD] CreateDate : 2024:05:06 07:08:09"),
             std::string("[ExifIFD] ColorSpace : sRGB"),
             std::string("[ExifIFD] ExifImageWidth : 640"),
             std::string("[ExifIFD] ExifImageHeight : 480"),
             std::string("[IFD1] Compression : JPEG (old-style)"),
             std::string("[IFD1] ThumbnailLength : " + t),
             std::string("[IFD1] ThumbnailImage : (Binary data " + t + " bytes"),
         }) {
        // exiftool pads its columns; compare with runs of blanks folded.
        std::string pattern = std::regex_replace(line, std::regex(R"([\[\]\(\)/])"), R"(\$&)");
        // "[IFD0] Make : Vessa" becomes "\[IFD0\] +Make +: +Vessa". The brackets are escaped above
        // because they would otherwise form a character class and match a single letter.
        pattern = std::regex_replace(pattern, std::regex(" "), " +");
        EXPECT_TRUE(std::regex_search(r.output, std::regex(pattern))) << line << "\n" << r.output;
    }
    const ToolResult thumb = runTool("exiftool -b -ThumbnailImage " + quote(out));
    // The extracted bytes match only if both the thumbnail's offset and its length in IFD1 are
    // right.
    EXPECT_EQ(Bytes(thumb.output.begin(), thumb.output.end()), thumbnail);
    // Decoding both files to the same pixels shows that the inserted segment leaves the image data
    // and its tables intact.
    EXPECT_EQ(runTool("djpeg -pnm " + quote(out)).output,
              runTool("djpeg -pnm " + quote(folder("exif") / "plain.jpg")).output);
}

TEST(ExifWriter, EdgeCasesOfTheLayout) {
    FixedClock clock;
    std::string longMake;
    for (int i = 0; i < 200; ++i) longMake += "\xC3\xA9";  // 400 bytes of two-byte characters
    // One row for each case: what goes into the writer, then a check on the parsed result.
    // autoImageProcess 4081 writes no CustomRendered entry and 4080 adds one, so the other rows
    // keep 4081 to hold the directory at seven entries.
    struct Case {
        const char* name;
        std::string make = "Vessa";
        double xdpi = 300, ydpi = 300;
        std::uint32_t samples = 3;
        std::uint16_t autoImageProcess = 4081;
        bool jfif = true;
        std::function<void(const ExifView&)> check;
    };
    const std::vector<Case> cases = {
        {"make of 3 characters stands in its entry", "Ven", 300, 300, 3, 4081, true,
         [](const ExifView& v) {
             // Three letters and the zero make exactly 4 bytes, the most an entry can hold itself.
             EXPECT_EQ(v.ifd0.at(0x010F).count, 4u);
             EXPECT_EQ(v.text(v.ifd0.at(0x010F)), "Ven");
             EXPECT_EQ(v.ifd0.at(0x0110).value, 134u);  // Model takes Make's place
         }},
        {"make of 4 characters takes 5 bytes and a pad byte", "Vess", 300, 300, 3, 4081, true,
         [](const ExifView& v) {
             // Five bytes from 134 end at 139, an odd offset. TIFF wants values to begin on an
             // even one, so a zero fills 139 and Model starts at 140.
             EXPECT_EQ(v.ifd0.at(0x010F).count, 5u);
             EXPECT_EQ(v.ifd0.at(0x010F).value, 134u);
             EXPECT_EQ(v.ifd0.at(0x0110).value, 140u);
             EXPECT_EQ(v.tiff[139], 0);
         }},
        {"300.9 dpi is written 300/1, Y from the y resolution", "Vessa", 300.9, 150.2, 3, 4081, true,
         [](const ExifView& v) {
             using R = std::pair<std::uint32_t, std::uint32_t>;
             // The fraction is dropped and not rounded: 300.9 would round to 301. IFD1 repeats
             // both resolutions, so it is checked as well.
             EXPECT_EQ(v.rational(v.ifd0.at(0x011A)), R(300, 1));
             EXPECT_EQ(v.rational(v.ifd0.at(0x011B)), R(150, 1));
             EXPECT_EQ(v.rational(v.ifd1.at(0x011A)), R(300, 1));
             EXPECT_EQ(v.rational(v.ifd1.at(0x011B)), R(150, 1));
         }},
        {"colour is sRGB", "Vessa", 300, 300, 3, 4081, true,
         [](const ExifView& v) { EXPECT_EQ(v.exif.at(0xA001).value, 1u); }},
        {"grey is uncalibrated", "Vessa", 300, 300, 1, 4081, true,
         [](const ExifView& v) { EXPECT_EQ(v.exif.at(0xA001).value, 0xFFFFu); }},
        {"automatic processing adds CustomRendered", "Vessa", 300, 300, 3, 4080, true,
         [](const ExifView& v) {
             EXPECT_EQ(v.exif.size(), 8u);
             EXPECT_EQ(v.exif.at(0xA401).value, 1u);
             // The eighth entry adds 12 bytes to the Exif directory, which pushes its date from
             // 282 to 294 and IFD1 from 302 to 314.
             EXPECT_EQ(v.ifd1At, 302u + 12);
         }},
        {"without automatic processing 7 entries", "Vessa", 300, 300, 3, 4081, true,
         [](const ExifView& v) {
             EXPECT_EQ(v.exif.size(), 7u);
             EXPECT_EQ(v.exif.count(0xA401), 0u);
         }},
        {"behind the APP0 segment", "Vessa", 300, 300, 3, 4081, true,
         [](const ExifView& v) { EXPECT_EQ(v.segmentAt, 20u); }},
        {"directly behind FF D8 without APP0", "Vessa", 300, 300, 3, 4081, false,
         [](const ExifView& v) { EXPECT_EQ(v.segmentAt, 2u); }},
        {"a long make is cut at a character boundary", longMake, 300, 300, 3, 4081, true,
         [&](const ExifView& v) {
             // 254 bytes are 127 whole two-byte characters, and the zero makes 255. One more byte
             // of text would split the 128th character.
             EXPECT_EQ(v.ifd0.at(0x010F).count, 255u);
             EXPECT_EQ(v.text(v.ifd0.at(0x010F)), longMake.substr(0, 254));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.jfif = c.jfif;
        const Written out =
            writeExif(makeJpeg(spec), OptionRecord(c.make.c_str(), "Test-01", "Orbelle", c.autoImageProcess),
                      property(c.xdpi, c.ydpi, c.samples), smallThumbnail());
        ASSERT_EQ(out.rc, 0u);
        c.check(parseExif(out.bytes));
    }
}

TEST(ExifWriter, ThumbnailLengthsOutsideTheSegmentAreRefusedBeforeWriting) {
    FixedClock clock;
    const fs::path dir = folder("exif");
    writeBytes(dir / "plain.jpg", makeJpeg({}));
    // 408 bytes of directories come before the thumbnail; the TIFF part may hold 65,527.
    const std::size_t largest = 65527 - 408;
    // The file is one byte longer than the limit, so the length 65120 is refused for the segment's
    // sake and not because the file is too short.
    writeBytes(dir / "thumb.bin", Bytes(largest + 1, 0x5A));
    const OptionRecord option("Vessa", "Test-01", "Orbelle");
    const SM_ImageProperty_Struct p = property(300, 300, 3);
    // The two codes tell the refusals apart: a length that is not positive gives
    // SVM_ERR_NO_MEMORY, one too large for the segment gives SVM_ERR_ARGUMENT, even when the
    // number does not fit in 32 bits.
    struct Case {
        const char* thumbLength;
        std::uint32_t rc;
    } cases[] = {
        {"0", quenby::SVM_ERR_NO_MEMORY},
        {"-5", quenby::SVM_ERR_NO_MEMORY},
        {"", quenby::SVM_ERR_NO_MEMORY},
        {"65120", quenby::SVM_ERR_ARGUMENT},  // largest + 1
        {"9999999999999", quenby::SVM_ERR_ARGUMENT},
        {"65119", 0},  // largest: the segment length is 65,535
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thumbLength);
        quenby::ExifData exif{};
        ASSERT_EQ(quenby::XformExifInfo(option.p, &p, &exif), 0u);
        // Set after XformExifInfo has succeeded, so the length is the one thing that varies and a
        // refusal can come only from the writer.
        std::snprintf(exif.thumbLength, sizeof exif.thumbLength, "%s", c.thumbLength);
        const foundation::WString target = w(dir / "out.jpg");
        EXPECT_EQ(quenby::writeExifToJPEGHeader(w(dir / "plain.jpg"), w(dir / "thumb.bin"), &exif, &target), c.rc);
        EXPECT_EQ(fs::exists(dir / "out.jpg"), c.rc == 0);
        if (c.rc == 0) {
            const Bytes out = readBytes(dir / "out.jpg");
            // The marker stands at 20 and its length at 22: 416 + 65119 = 65535. The file holds
            // one byte more than the record says, so the length in the record decides how much is
            // taken.
            EXPECT_EQ(be16(out, 22), 0xFFFF);
        }
        // Clears the output for the next case; removing a file that is not there is no error. The
        // exact listing then shows that no temporary file was left either.
        fs::remove(dir / "out.jpg");
        EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"plain.jpg", "thumb.bin"}));
    }
}

TEST(ExifWriter, FailedRewriteLeavesTheTargetUntouched) {
    FixedClock clock;
    const fs::path dir = folder("exif");
    const Bytes jpeg = makeJpeg({});
    writeBytes(dir / "plain.jpg", jpeg);
    writeBytes(dir / "thumb.jpg", smallThumbnail());
    // The target already exists, with contents no JPEG could have, so a partial or complete
    // overwrite would be noticed.
    writeBytes(dir / "out.jpg", hex("01 02 03"));
    quenby::ExifData exif{};
    const OptionRecord option("Vessa", "Test-01", "Orbelle");
    const SM_ImageProperty_Struct p = property(300, 300, 3);
    ASSERT_EQ(quenby::XformExifInfo(option.p, &p, &exif), 0u);
    setThumbLength(exif, smallThumbnail().size());

    for (foundation::AtomicFileStep step : {foundation::AtomicFileStep::Write, foundation::AtomicFileStep::Rename}) {
        // The hook returns an errno for the step under test and 0 to let the others go ahead.
        // ENOSPC while writing has to come back as CMERR_DISK_FULL, EIO on the rename as
        // CMERR_PLATFORM_CALL.
        foundation::setAtomicFileFaultHook([step](foundation::AtomicFileStep s, const fs::path&) {
            return s == step ? (step == foundation::AtomicFileStep::Write ? ENOSPC : EIO) : 0;
        });
        const foundation::WString target = w(dir / "out.jpg");
        EXPECT_EQ(quenby::writeExifToJPEGHeader(w(dir / "plain.jpg"), w(dir / "thumb.jpg"), &exif, &target),
                  step == foundation::AtomicFileStep::Write ? CMERR_DISK_FULL : CMERR_PLATFORM_CALL);
        // In place: the JPEG itself stays as it was.
        EXPECT_NE(quenby::writeExifToJPEGHeader(w(dir / "plain.jpg"), w(dir / "thumb.jpg"), &exif), 0u);
        // The hook outlives the call that set it, so it must be cleared before anything else
        // writes files. The checks above are EXPECTs for that reason too: an ASSERT would return
        // with the hook still set.
        foundation::setAtomicFileFaultHook({});
        EXPECT_EQ(readBytes(dir / "out.jpg"), hex("01 02 03"));
        EXPECT_EQ(readBytes(dir / "plain.jpg"), jpeg);
        EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"out.jpg", "plain.jpg", "thumb.jpg"}));
    }
}

TEST(ExifWriter, ExifSegmentsAlreadyInTheHeaderAreReplaced) {
    FixedClock clock;
    JpegSpec spec;
    // The old block contains FF D8 FF D9 as an embedded thumbnail would. Segments have to be
    // skipped by their length; a search for marker bytes would stop inside this one.
    Bytes withThumbnail = hex("45 78 69 66 00 00 49 49 2A 00 08 00 00 00 FF D8 FF D9");
    // Also an APP1, but with another identifier, so the marker alone cannot decide what is
    // removed.
    const Bytes xmp = Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 0} + Bytes(20, 0x33);
    // The segment to keep stands between two to remove, so removal must go on past the first
    // match. The last one breaks off after "MM": the identifier marks it as Exif, not a readable
    // TIFF part.
    spec.appSegments = {{0xE1, withThumbnail}, {0xE1, xmp}, {0xE1, hex("45 78 69 66 00 00 4D 4D")}};
    const Bytes jpeg = makeJpeg(spec);
    const Written out =
        writeExif(jpeg, OptionRecord("Vessa", "Test-01", "Orbelle"), property(300, 300, 3), smallThumbnail());
    ASSERT_EQ(out.rc, 0u);
    const ExifView v = parseExif(out.bytes);  // exactly one Exif segment, ours
    EXPECT_EQ(v.text(v.ifd0.at(0x010F)), "Vessa");
    int xmpSegments = 0;
    for (const Segment& s : headerSegments(out.bytes)) {
        if (s.marker == 0xE1 && out.bytes[s.offset + 4] == 'h') ++xmpSegments;
    }
    EXPECT_EQ(xmpSegments, 1);
    EXPECT_EQ(runTool("djpeg -pnm " + quote(folder("exif") / "out.jpg")).output,
              runTool("djpeg -pnm " + quote(folder("exif") / "plain.jpg")).output);
}

TEST(ExifWriter, RecordIsFilledAroundTheCallersThumbnailLength) {
    FixedClock clock;
    ISM_OPTION_INFO* empty = nullptr;
    ASSERT_EQ(NEW_SM_OPTION_INFO(&empty), 0u);
    const SM_ImageProperty_Struct p = property(300, 300, 3);
    quenby::ExifData exif{};
    std::snprintf(exif.thumbLength, sizeof exif.thumbLength, "1234");
    const std::uint32_t rc = quenby::XformExifInfo(empty, &p, &exif);
    // Freed before the result is asserted, because a failing ASSERT returns from the test and
    // would leak the record.
    DELETE_SM_OPTION_INFO(&empty);
    // A record made without texts has empty ones, which are written as such.
    ASSERT_EQ(rc, 0u);
    EXPECT_STREQ(exif.make, "");
    EXPECT_STREQ(exif.thumbLength, "1234");
    EXPECT_STREQ(exif.dateTime, "2024:05:06 07:08:09");
    EXPECT_STREQ(exif.dateTimeDigitized, "2024:05:06 07:08:09");
    EXPECT_STREQ(exif.pixelXDimension, "640");
    // A null option record is refused with a code.
    EXPECT_EQ(quenby::XformExifInfo(nullptr, &p, &exif), quenby::SVM_ERR_ARGUMENT);
}

TEST(ExifWriter, JpegToExifJpegTakesItsThumbnailFromTheMaker) {
    FixedClock clock;
    const fs::path dir = folder("e2e");
    const fs::path temp = folder("e2e/tmp");
    JpegSpec spec;
    spec.width = 64;
    spec.height = 48;
    const Bytes input = makeJpeg(spec);
    writeBytes(dir / "in.jpg", input);
    JpegSpec thumbSpec;
    thumbSpec.width = 16;
    thumbSpec.height = 12;
    // An APP1 and an APP2 that the embedded thumbnail must not carry over; the marker list further
    // down shows them gone.
    thumbSpec.appSegments = {{0xE1, Bytes(30, 'x')}, {0xE2, Bytes(40, 'y')}};
    const Bytes scaled = makeJpeg(thumbSpec);

    fs::path madeFrom;
    // Stands in for the scaler: it notes which file it was given, checks it, and writes ready-made
    // bytes to the target path chosen by the caller.
    const quenby::ExifThumbnailMaker maker = [&](const foundation::WString& source, const foundation::WString& target) {
        madeFrom = source.toUtf8();
        // The source is the copy with its tables joined.
        int dqt = 0;
        for (const Segment& s : headerSegments(readBytes(madeFrom))) dqt += s.marker == 0xDB;
        EXPECT_EQ(dqt, 1);
        writeBytes(target.toUtf8(), scaled);
        return 0u;
    };
    const OptionRecord option("Vessa", "Test-01", "Orbelle");
    ASSERT_EQ(quenby::XformJpegToExifJpeg(w(dir / "in.jpg"), w(dir / "out.jpg"), w(temp), option.p,
                                          property(300, 300, 3), maker),
              0u);
    // The maker gets a working copy in the temporary folder, not the input, and that copy is gone
    // once the call returns.
    EXPECT_EQ(madeFrom.parent_path(), temp);
    EXPECT_TRUE(listFolder(temp).empty());
    EXPECT_EQ(readBytes(dir / "in.jpg"), input);

    const Bytes out = readBytes(dir / "out.jpg");
    // The new segment adds its TIFF part and 10 bytes: marker 2, length 2, identifier 6. Joining a
    // table segment to the one before saves its marker and length, 4 bytes; 16 bytes are four
    // joins, as when two DQT become one and four DHT become one.
    EXPECT_EQ(out.size(), input.size() - 16 + parseExif(out).tiff.size() + 10);
    // Date readers (photo managers) find the scan's date.
    EXPECT_EQ(runTool("exiftool -s3 -d '%Y%m%d' -IFD0:ModifyDate -ExifIFD:CreateDate " + quote(dir / "out.jpg")).output,
              "20240506\n20240506\n");
    const ToolResult thumb = runTool("exiftool -b -ThumbnailImage " + quote(dir / "out.jpg"));
    std::string markers;
    for (const Segment& s : headerSegments(Bytes(thumb.output.begin(), thumb.output.end())))
        markers += std::to_string(s.marker) + " ";
    // 225 (APP1) and 226 (APP2) are missing, so the scaled picture's extra segments were stripped
    // and its tables joined before it was embedded.
    EXPECT_EQ(markers, "224 219 192 196 ");  // APP0, one DQT, SOF0, one DHT
    EXPECT_EQ(runTool("djpeg -pnm " + quote(dir / "out.jpg")).output,
              runTool("djpeg -pnm " + quote(dir / "in.jpg")).output);

    // A maker that fails: its code, no output, nothing left in the temporary folder.
    fs::remove(dir / "out.jpg");
    // Leaves a partial file behind before failing, so the cleanup has something to remove.
    const quenby::ExifThumbnailMaker failing = [](const foundation::WString&, const foundation::WString& target) {
        writeBytes(target.toUtf8(), Bytes(5, 1));
        return quenby::SVM_ERR_IMAGE_IO;
    };
    // The maker's own code has to come back unchanged.
    EXPECT_EQ(quenby::XformJpegToExifJpeg(w(dir / "in.jpg"), w(dir / "out.jpg"), w(temp), option.p,
                                          property(300, 300, 3), failing),
              quenby::SVM_ERR_IMAGE_IO);
    EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    EXPECT_TRUE(listFolder(temp).empty());
}

TEST(ExifWriter, PreparedThumbnailGivesTheSameFileInOnePass) {
    // Both routes write the current time into the file; with a running clock the two outputs could
    // differ by a second and the comparison below would fail.
    FixedClock clock;
    const fs::path dir = folder("prepared");
    const fs::path temp = folder("prepared/tmp");
    // A page with two quantisation tables to join, and a scaled thumbnail with an APP1 to strip.
    writeBytes(dir / "in.jpg", makeJpeg(JpegSpec{64, 48, 3, 80, true, 300, 300, {}}));
    const Bytes scaled = makeJpeg(JpegSpec{16, 12, 3, 80, true, 300, 300, {{0xE1, Bytes(30, 'x')}}});
    writeBytes(dir / "thumb.jpg", scaled);
    const OptionRecord option("Vessa", "Test-01", "Orbelle");
    // Delivers the same bytes as thumb.jpg, so any difference between the outputs comes from the
    // route and not from the thumbnail.
    const quenby::ExifThumbnailMaker maker = [&](const foundation::WString&, const foundation::WString& target) {
        writeBytes(target.toUtf8(), scaled);
        return 0u;
    };
    ASSERT_EQ(quenby::XformJpegToExifJpeg(w(dir / "in.jpg"), w(dir / "two.jpg"), w(temp), option.p,
                                          property(300, 300, 3), maker),
              0u);
    ASSERT_EQ(quenby::XformJpegToExifJpegWithThumbnail(w(dir / "in.jpg"), w(dir / "one.jpg"), w(temp), option.p,
                                                       property(300, 300, 3), w(dir / "thumb.jpg")),
              0u);
    EXPECT_EQ(readBytes(dir / "one.jpg"), readBytes(dir / "two.jpg"));
    EXPECT_TRUE(listFolder(temp).empty());
    EXPECT_EQ(readBytes(dir / "thumb.jpg"), scaled) << "the thumbnail is left as it is";
    // A missing thumbnail: its code, no output, nothing left.
    EXPECT_NE(quenby::XformJpegToExifJpegWithThumbnail(w(dir / "in.jpg"), w(dir / "none.jpg"), w(temp), option.p,
                                                       property(300, 300, 3), w(dir / "missing.jpg")),
              0u);
    EXPECT_FALSE(fs::exists(dir / "none.jpg"));
    EXPECT_TRUE(listFolder(temp).empty());
}
