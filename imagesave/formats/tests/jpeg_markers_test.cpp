// The marker scan and the header rewriter, on JPEGs made by libjpeg and on
// crafted and truncated headers; djpeg checks that rewritten files decode to
// the same pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format_test_support.h"
#include "quenby/jpeg_exif.h"
#include "quenby/svm_check.h"

namespace fs = std::filesystem;
using namespace formattest;

namespace {

// A file object open for reading on a file holding the bytes.
struct OpenJpeg {
    fs::path path;
    ICMFILE_CLASS* file = nullptr;
    explicit OpenJpeg(const Bytes& bytes, const std::string& name = "in.jpg") {
        // The default name is shared, so each new object overwrites the input of the one before;
        // the bytes must be on disk before the file object opens them.
        path = folder("jpeg") / name;
        writeBytes(path, bytes);
        EXPECT_EQ(NEW_CMFILE_CLASS(&file), 0u);
        const foundation::WString p = w(path);
        EXPECT_EQ(file->ComFOpen(&p, ICMFILE_CLASS::kModeRead), 0u);
    }
    ~OpenJpeg() { DELETE_CMFILE_CLASS(&file); }
};

// headerSegments stops at the start of scan, so the end of the last listed segment is its offset.
// The header needs at least one segment, and a header cut before the scan gives its end instead.
std::uint64_t sosOf(const Bytes& jpeg) {
    const std::vector<Segment> s = headerSegments(jpeg);
    return s.back().offset + 2 + s.back().length;
}

// djpeg's decoding of a file (PNM), or a failure message.
std::string decode(const fs::path& p) {
    const ToolResult r = runTool("djpeg -pnm " + quote(p));
    return r.status == 0 ? r.output : "djpeg failed: " + r.output;
}

// Copies the two bytes of FF D8, then each segment whose marker differs, then everything from the
// start of scan on. The cursor marks the end of the last segment handled, so dropping one leaves
// the rest in order.
Bytes withoutSegments(const Bytes& jpeg, std::uint8_t marker) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t cursor = 2;
    for (const Segment& s : headerSegments(jpeg)) {
        out.insert(out.end(), jpeg.begin() + cursor, jpeg.begin() + s.offset);
        if (s.marker != marker) out.insert(out.end(), jpeg.begin() + s.offset, jpeg.begin() + s.offset + 2 + s.length);
        cursor = s.offset + 2 + s.length;
    }
    out.insert(out.end(), jpeg.begin() + cursor, jpeg.end());
    return out;
}

}  // namespace

TEST(JpegMarkers, InsertionPointIsBehindAnApp0AtTheStartElseBehindSoi) {
    const Bytes jfif = makeJpeg({});
    JpegSpec plain;
    plain.jfif = false;
    // The third byte is an FF directly ahead of the real FF D8, so a scan that steps over pairs
    // after any FF would miss the start.
    Bytes prefixed = hex("00 11 FF");
    prefixed.insert(prefixed.end(), jfif.begin(), jfif.end());
    // The expected position is counted from the start of the file: 2 bytes of FF D8, 2 of the APP0
    // marker and its length of 16 make 20, or 23 behind the three prefixed bytes. The failing
    // cases expect 0.
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t rc;
        std::uint64_t position;
    } cases[] = {
        {"JFIF APP0 first", jfif, 0, 4 + 16},
        {"DQT first", makeJpeg(plain), 0, 2},
        {"bytes before FF D8", prefixed, 0, 3 + 4 + 16},
        {"nothing after FF D8", hex("FF D8"), 0, 2},
        {"APP0 longer than the file", hex("FF D8 FF E0 00 10 4A 46"), quenby::SVM_ERR_FILE_FORMAT, 0},
        {"APP0 length below 2", hex("FF D8 FF E0 00 01 FF D9"), quenby::SVM_ERR_FILE_FORMAT, 0},
        {"no FF D8", hex("00 FF 00 D8 FF"), quenby::SVM_ERR_FILE_FORMAT, 0},
        {"empty", Bytes{}, quenby::SVM_ERR_FILE_FORMAT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenJpeg in(c.bytes);
        // A preset that no case expects, so the zero of the failing cases has to be written by the
        // call.
        std::uint64_t position = 99;
        EXPECT_EQ(quenby::getAPP1AfterPos(in.file, &position), c.rc);
        EXPECT_EQ(position, c.position);
    }
}

TEST(JpegMarkers, InfoRecordsDensitySizeAndAnExifSegmentWithoutThumbnail) {
    JpegSpec spec;
    spec.width = 37;
    spec.height = 21;
    spec.xDensity = 200;
    spec.yDensity = 150;
    const Bytes plain = makeJpeg(spec);

    Bytes exifBody = hex("45 78 69 66 00 00");
    // Pads the body to 40 bytes with a value that cannot be mistaken for a marker, so the only FF
    // D8 in it is the one planted below.
    exifBody.resize(40, 0x11);
    spec.appSegments = {{0xE1, exifBody}};
    const Bytes withExif = makeJpeg(spec);
    // APP0 ends at 20; the Exif marker and length take 4 bytes and the body 40, so the segment
    // ends at 64.
    const std::uint64_t exifEnd = 20 + 2 + 2 + exifBody.size();

    Bytes thumbBody = exifBody;
    thumbBody[20] = 0xFF;
    thumbBody[21] = 0xD8;  // an embedded thumbnail: not recorded
    spec.appSegments = {{0xE1, thumbBody}};
    const Bytes withThumbnail = makeJpeg(spec);

    // The entries refer to the byte vectors above instead of copying them, so those must outlive
    // the table.
    struct Case {
        const char* name;
        const Bytes& bytes;
        std::uint64_t exifEnd;
    } cases[] = {{"plain", plain, 0}, {"Exif", withExif, exifEnd}, {"Exif with a thumbnail", withThumbnail, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenJpeg in(c.bytes);
        quenby::JPEGInfomation info{};
        ASSERT_EQ(quenby::getJPEGInfo(in.file, &info), 0u);
        EXPECT_EQ(info.xDensity, 200u);
        EXPECT_EQ(info.yDensity, 150u);
        EXPECT_EQ(info.width, 37u);
        EXPECT_EQ(info.height, 21u);
        EXPECT_EQ(info.fileSize, c.bytes.size());
        EXPECT_EQ(info.exifEnd, c.exifEnd);
        // The rest is what follows the Exif segment; without a recorded segment it stays 0 and is
        // not the whole file size.
        EXPECT_EQ(info.restSize, c.exifEnd == 0 ? 0 : c.bytes.size() - c.exifEnd);
        std::uint64_t sos = 0;
        // Uses the same file object right after getJPEGInfo, so the search must not depend on
        // where the earlier call left the read position.
        EXPECT_EQ(quenby::getSOSPos(in.file, &sos), 0u);
        EXPECT_EQ(sos, sosOf(c.bytes));
    }
}

TEST(JpegMarkers, MergeJoinsTablesAndTheImageDecodesTheSame) {
    const Bytes original = makeJpeg({});
    // The same file with the second DQT moved behind the frame header: tables
    // that do not lie side by side are joined as well.
    std::vector<Segment> s = headerSegments(original);
    // The swap below counts on libjpeg's order APP0, DQT, DQT, SOF0, so that order is checked
    // before any piece is moved.
    ASSERT_EQ(s[2].marker, 0xDB);
    ASSERT_EQ(s[3].marker, 0xC0);
    auto piece = [&](const Segment& g) {
        return Bytes(original.begin() + g.offset, original.begin() + g.offset + 2 + g.length);
    };
    // Everything before the second DQT, then the frame header, then that DQT, then the remainder.
    // The size is unchanged, and the file stays valid because a table only has to precede the scan
    // that uses it.
    Bytes apart(original.begin(), original.begin() + s[2].offset);
    for (const Bytes& p : {piece(s[3]), piece(s[2])}) apart.insert(apart.end(), p.begin(), p.end());
    apart.insert(apart.end(), original.begin() + s[3].offset + 2 + s[3].length, original.end());

    // The cast gives both list elements one type, as original is const and apart is not.
    for (const Bytes* input : {&original, static_cast<const Bytes*>(&apart)}) {
        SCOPED_TRACE(input == &original ? "tables side by side" : "DQT behind the frame header");
        const std::vector<Segment> in = headerSegments(*input);
        std::size_t dqt = 0, dht = 0, dqtCount = 0, dhtCount = 0;
        for (const Segment& g : in) {
            if (g.marker == 0xDB) {
                dqt += g.length;
                ++dqtCount;
            }
            if (g.marker == 0xC4) {
                dht += g.length;
                ++dhtCount;
            }
        }
        ASSERT_EQ(dqtCount, 2u);
        ASSERT_EQ(dhtCount, 4u);
        OpenJpeg file(*input);
        const fs::path out = folder("jpeg") / "merged.jpg";
        ASSERT_EQ(quenby::MergeSegment(file.file, input->size(), sosOf(*input), w(out), false), 0u);

        const Bytes merged = readBytes(out);
        // Joining saves the 2-byte marker and 2-byte length of each segment that disappears: one
        // DQT and three DHT, so 4 * 4 = 16 bytes.
        EXPECT_EQ(merged.size(), input->size() - 16);
        std::size_t mergedDqt = 0, mergedDht = 0;
        for (const Segment& g : headerSegments(merged)) {
            if (g.marker == 0xDB) {
                ++mergedDqt;
                // Each length includes its own two bytes and the joined segment needs them once.
                // Two 8-bit tables of length 67 sum to 134 and merge to 132; four DHT segments
                // lose 6 in the same way.
                EXPECT_EQ(g.length, dqt - 2);
            }
            if (g.marker == 0xC4) {
                ++mergedDht;
                EXPECT_EQ(g.length, dht - 6);
            }
        }
        EXPECT_EQ(mergedDqt, 1u);
        EXPECT_EQ(mergedDht, 1u);
        // Matching sizes would not reveal a damaged table, so the decoded pixels are compared too.
        EXPECT_EQ(decode(out), decode(file.path));
    }
}

TEST(JpegMarkers, ExifThumbnailKeepsApp0AndDropsOtherApplicationSegments) {
    JpegSpec spec;
    spec.appSegments = {{0xE1, hex("45 78 69 66 00 00 01 02")}, {0xE2, Bytes(300, 0x42)}, {0xED, hex("50 53")}};
    const Bytes input = makeJpeg(spec);
    OpenJpeg in(input);

    std::uint64_t size = 0, sos = 0;
    Bytes header;
    ASSERT_EQ(quenby::CutAPPnMerker(in.file, &size, &sos, &header), 0u);

    const fs::path out = folder("jpeg") / "thumb.jpg";
    ASSERT_EQ(quenby::CreateExifThumbnail(w(in.path), w(out)), 0u);
    const Bytes thumb = readBytes(out);
    std::string markers;
    // Markers are joined in file order as decimal numbers, so one string checks which segments
    // remain, how many there are and their order.
    for (const Segment& g : headerSegments(thumb)) markers += std::to_string(g.marker) + " ";
    EXPECT_EQ(markers, "224 219 192 196 ");  // APP0, DQT, SOF0, DHT
    EXPECT_EQ(decode(out), decode(in.path));
    // The cut alone: the header less the three segments, and the sizes that go with it.
    const std::size_t cut = 3 * 4 + 8 + 300 + 2;
    EXPECT_EQ(size, input.size() - cut);
    EXPECT_EQ(sos, sosOf(input) - cut);
    // The header returned ends just before the start of scan, so its length equals the new scan
    // position.
    EXPECT_EQ(header.size(), sos);
}

TEST(JpegMarkers, HeadersWithoutTablesOrScanAreNotMerged) {
    const Bytes jpeg = makeJpeg({});
    const std::uint64_t sos = sosOf(jpeg);
    // A size of 0 means that the loop fills in the true size and scan position, leaving the header
    // itself as the only reason to fail. The last two cases keep a good header and give one wrong
    // number each.
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t size;
        std::uint64_t sos;
    } cases[] = {
        {"no DQT", withoutSegments(jpeg, 0xDB), 0, 0},
        {"no DHT", withoutSegments(jpeg, 0xC4), 0, 0},
        {"no start of scan", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(sos)), 0, 0},
        {"size not the file's", jpeg, jpeg.size() + 1, sos},
        {"start of scan not the file's", jpeg, jpeg.size(), sos - 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size == 0) {
            c.size = c.bytes.size();
            // The cut file has no scan to point at, and sosOf would return the file's end, so 0 is
            // passed. The comparison goes through std::string to compare text and not pointers.
            c.sos = c.name == std::string("no start of scan") ? 0 : sosOf(c.bytes);
        }
        OpenJpeg in(c.bytes);
        const fs::path out = folder("jpeg") / "never.jpg";
        EXPECT_EQ(quenby::MergeSegment(in.file, c.size, c.sos, w(out), false), quenby::SVM_ERR_FILE_FORMAT);
        EXPECT_FALSE(fs::exists(out));
        // Also catches an output or working file under another name that a refused merge might
        // leave in the folder.
        EXPECT_EQ(listFolder(folder("jpeg")), std::vector<std::string>{"in.jpg"});
    }
}

// Every prefix of a real header, and segment lengths that reach past the end
// or below 2: each tool answers with a code and reads nothing beyond the file
// (AddressSanitizer watches the reads).
TEST(JpegMarkers, TruncatedAndCraftedHeadersGiveCodes) {
    JpegSpec spec;
    spec.appSegments = {{0xE1, hex("45 78 69 66 00 00 01 02")}};
    const Bytes jpeg = makeJpeg(spec);
    const std::uint64_t sos = sosOf(jpeg);

    std::vector<std::pair<std::string, Bytes>> inputs;
    // Runs from the empty file to two bytes past the start-of-scan marker, so the last three
    // prefixes, sos + 2 to sos + 4, hold a complete header.
    for (std::size_t n = 0; n <= sos + 4; ++n) {
        inputs.emplace_back("prefix " + std::to_string(n), Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(n)));
    }
    for (const Segment& g : headerSegments(jpeg)) {
        // 0 and 1 are below the two bytes that the length itself occupies, and 65535 reaches far
        // beyond this small file.
        for (std::uint16_t length : {0, 1, 0xFFFF}) {
            Bytes crafted = jpeg;
            crafted[g.offset + 2] = static_cast<std::uint8_t>(length >> 8);
            crafted[g.offset + 3] = static_cast<std::uint8_t>(length);
            inputs.emplace_back("marker " + std::to_string(g.marker) + " length " + std::to_string(length), crafted);
        }
    }
    const fs::path thumb = folder("jpeg") / "thumb.bin";
    writeBytes(thumb, Bytes(64, 0x5A));
    quenby::ExifData exif{};
    // The thumbnail length is passed as text and matches the 64 bytes just written.
    std::snprintf(exif.thumbLength, sizeof exif.thumbLength, "64");

    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        const bool complete = bytes.size() >= sos + 2;  // the whole header and the start-of-scan marker
        OpenJpeg in(bytes);
        quenby::JPEGInfomation info{};
        const std::uint32_t infoRc = quenby::getJPEGInfo(in.file, &info);
        std::uint64_t found = 0;
        const std::uint32_t sosRc = quenby::getSOSPos(in.file, &found);
        std::uint64_t insert = 0;
        const std::uint32_t insertRc = quenby::getAPP1AfterPos(in.file, &insert);
        std::uint64_t size = 0, cutSos = 0;
        Bytes header;
        const std::uint32_t cutRc = quenby::CutAPPnMerker(in.file, &size, &cutSos, &header);
        const fs::path merged = folder("jpeg") / "merged.jpg";
        // The scan position comes from getSOSPos even when that call failed, so the merge also has
        // to cope with a position that was never found.
        const std::uint32_t mergeRc = quenby::MergeSegment(in.file, bytes.size(), found, w(merged), true);
        const fs::path written = folder("jpeg") / "written.jpg";
        const foundation::WString writtenPath = w(written);
        const std::uint32_t writeRc = quenby::writeExifToJPEGHeader(w(in.path), w(thumb), &exif, &writtenPath);

        for (std::uint32_t rc : {infoRc, sosRc, insertRc, cutRc, mergeRc, writeRc}) {
            EXPECT_TRUE(rc == 0 || rc == quenby::SVM_ERR_FILE_FORMAT) << std::hex << rc;
        }
        // The crafted inputs have the full file size and count as complete too; only the name
        // tells them apart from the prefixes that must succeed.
        if (complete && name.rfind("prefix", 0) == 0) {
            EXPECT_EQ(mergeRc, 0u);
            EXPECT_EQ(writeRc, 0u);
        } else {
            EXPECT_NE(mergeRc, 0u);
            EXPECT_NE(writeRc, 0u);
            EXPECT_FALSE(fs::exists(merged));
            EXPECT_FALSE(fs::exists(written));
        }
        // Success with position 0 is tolerated here, but any other position must be the real one,
        // even when a length on the way was altered.
        if (sosRc == 0 && found != 0) {
            EXPECT_EQ(found, sos);
        }
        // The paths are reused for every input, so output left behind would make the next refusal
        // look as if it had written a file.
        fs::remove(merged);
        fs::remove(written);
    }
}
