// The JPEG marker scan and the header rewriter.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "format_io.h"
#include "jpeg_header.h"
#include "quenby/jpeg_exif.h"

namespace quenby {
namespace detail {

namespace {

// Loads the front of a JPEG into memory, lists its segments, and from that list reports positions
// and image facts or writes a copy with a changed header. findSoi sets the file size and the start
// of the image, walk continues from there to the start of scan, and ensure reads more of the file
// as they advance. rebuildHeader makes a new header from the loaded bytes, and writeJpegCopy puts
// the file's own scan data behind it.
constexpr std::uint64_t kReadChunk = 64 * 1024;
constexpr std::uint64_t kCopyPiece = 0x100000;  // scan data is copied in 1 MiB pieces

// TEM (01), SOI and RST0 to RST7 have no length field. Reading one there would take the data that
// follows for a size and lose the segment chain.
bool isStandalone(std::uint8_t marker) {
    return marker == 0x01 || marker == kMarkerSOI || (marker >= 0xD0 && marker <= 0xD7);
}

bool isFrameHeader(std::uint8_t marker) {
    // SOF0-SOF15 less DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

JpegHeader::JpegHeader(ICMFILE_CLASS* file, std::uint32_t readFailure) : file_(file), readFailure_(readFailure) {}

// Makes bytes_ hold the first n bytes of the file, or the whole file if it is shorter, so callers
// compare with bytes_.size() before reading. The buffer starts at file offset 0, which lets its
// indexes serve as file offsets. Growing it can invalidate pointers into it.
void JpegHeader::ensure(std::uint64_t n) {
    const std::uint64_t target = std::min(n, fileSize_);
    if (target <= bytes_.size()) return;
    if (target > kMaxJpegHeaderBytes) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    // Reads ahead to save file calls: with an empty buffer, n = 2 and a file of 200,000 bytes,
    // want is 65,536.
    const std::uint64_t want = std::min(std::max(target, bytes_.size() + kReadChunk), fileSize_);
    const std::size_t have = bytes_.size();
    bytes_.resize(static_cast<std::size_t>(want));
    const auto count = static_cast<std::uint32_t>(want - have);
    const unsigned int rc = file_->ComSetFilePointer(have, ICMFILE_CLASS::kFromStart);
    unsigned int read = 0;
    if (rc != 0 || file_->ComFReadCount(bytes_.data() + have, count, &read) != 0 || read != count) {
        // Drops the unread tail, so that zero filler does not pass for file content.
        bytes_.resize(have);
        SVM_CHECK(readFailure_);
    }
}

// Has to run before the other scans, because ensure clamps to the fileSize_ set here. The first FF
// D8 pair counts at whatever offset it stands, so soi_ may be above 0.
bool JpegHeader::findSoi() {
    fileSize_ = detail::fileSize(file_);
    for (std::uint64_t p = 0;; ++p) {
        ensure(p + 2);
        if (p + 2 > bytes_.size()) return false;
        if (bytes_[p] == 0xFF && bytes_[p + 1] == kMarkerSOI) {
            soi_ = p;
            return true;
        }
    }
}

// Returns false when there is no SOI. A file that ends or reaches EOI before a start of scan still
// gives true, so callers that need the scan must test hasSos() as well.
bool JpegHeader::walk() {
    if (!findSoi()) return false;
    std::uint64_t i = soi_ + 2;
    for (;;) {
        ensure(i + 2);
        if (i + 2 > bytes_.size()) return true;  // the file ends before a start of scan
        // In FF FF DB the first FF is passed over, and the next turn reads FF DB as the marker.
        if (bytes_[i] != 0xFF || bytes_[i + 1] == 0xFF || bytes_[i + 1] == 0x00) {
            ++i;  // stray or fill bytes between segments are passed over, as decoders do
            continue;
        }
        const std::uint8_t marker = bytes_[i + 1];
        if (marker == kMarkerSOS) {
            hasSos_ = true;
            sos_ = i;
            return true;
        }
        if (marker == kMarkerEOI) return true;
        if (isStandalone(marker)) {
            i += 2;
            continue;
        }
        ensure(i + 4);
        if (i + 4 > bytes_.size()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        JpegSegment s;
        s.marker = marker;
        s.offset = i;
        s.length = get_WORD(&bytes_[i + 2]);
        // The length counts its own two bytes, so a value below 2 would put the segment's end
        // inside the length field.
        if (s.length < 2 || s.end() > fileSize_) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        // followedByMarker looks at that extra byte. At the end of the file ensure clamps, and the
        // byte is simply absent.
        ensure(s.end() + 1);  // the segment and the byte after it
        segments_.push_back(s);
        i = s.end();
    }
}

bool JpegHeader::followedByMarker(const JpegSegment& s) const {
    return s.end() < bytes_.size() && bytes_[s.end()] == 0xFF;
}

// Length 8 is the two length bytes plus the six compared here, which keeps memcmp inside the
// segment.
bool JpegHeader::isExif(const JpegSegment& s) const {
    static constexpr char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    return s.marker == kMarkerAPP1 && s.length >= 8 && std::memcmp(&bytes_[s.body()], kExif, 6) == 0;
}

// Needs findSoi but not walk. With the SOI at 0 and an APP0 of length 16 right behind it, p is 2
// and the result is 2 + 2 + 16 = 20; without that APP0 the result is 2.
std::uint64_t JpegHeader::app1InsertPos() {
    const std::uint64_t p = soi_ + 2;
    if (p >= fileSize_) return p;
    ensure(p + 4);
    if (p + 2 > bytes_.size() || bytes_[p] != 0xFF || bytes_[p + 1] != kMarkerAPP0) return p;
    if (p + 4 > bytes_.size()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    const std::uint64_t end = p + 2 + get_WORD(&bytes_[p + 2]);
    if (end < p + 4 || end > fileSize_) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    return end;
}

// Rebuilds bytes [0, end) with the edit applied. The gap before each segment is copied too, which
// keeps the SOI, anything ahead of it, standalone markers and fill bytes. end must not lie inside
// a recorded segment, and the bytes up to it must be loaded; sos() after a walk meets both.
std::vector<std::uint8_t> rebuildHeader(const JpegHeader& header, std::uint64_t end, const HeaderEdit& edit) {
    const std::vector<std::uint8_t>& b = header.bytes();
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(end) + (edit.insert != nullptr ? edit.insert->size() : 0));
    bool inserted = edit.insert == nullptr;
    // Copies [from, to), putting the insertion in at its place on the way.
    auto copy = [&](std::uint64_t from, std::uint64_t to) {
        // Both bounds are inclusive, so an insertion at a segment boundary is made even when the
        // gap there is empty. The inserted flag stops the next range, which touches the same
        // offset, from adding it again.
        if (!inserted && from <= edit.insertAt && edit.insertAt <= to) {
            out.insert(out.end(), b.begin() + from, b.begin() + edit.insertAt);
            out.insert(out.end(), edit.insert->begin(), edit.insert->end());
            inserted = true;
            from = edit.insertAt;
        }
        out.insert(out.end(), b.begin() + from, b.begin() + to);
    };
    // Puts the bodies of all segments with this marker behind one header. Two DQT segments of
    // length 67 have 65 body bytes each, so seg grows to 4 + 130 = 134 bytes and its length field
    // becomes 132.
    auto joined = [&](std::uint8_t marker) {
        std::vector<std::uint8_t> seg = {0xFF, marker, 0, 0};
        for (const JpegSegment& s : header.segments()) {
            if (s.marker == marker) seg.insert(seg.end(), b.begin() + s.body(), b.begin() + s.end());
        }
        if (seg.size() - 2 > 0xFFFF) SVM_CHECK(SVM_ERR_FILE_FORMAT);  // no longer fits one segment
        set_WORD(&seg[2], static_cast<std::uint16_t>(seg.size() - 2));
        return seg;
    };
    bool dqtDone = false;
    bool dhtDone = false;
    std::uint64_t cursor = 0;
    for (const JpegSegment& s : header.segments()) {
        if (s.offset >= end) break;
        copy(cursor, s.offset);
        cursor = s.end();
        const bool table = s.marker == kMarkerDQT || s.marker == kMarkerDHT;
        const bool cut =
            (edit.cutApp && s.marker >= kMarkerAPP1 && s.marker <= 0xEF) || (edit.cutExif && header.isExif(s));
        // The joined segment stands where the first of its kind stood. Later ones are dropped
        // because their bodies are already in it.
        if (edit.joinTables && table) {
            bool& done = s.marker == kMarkerDQT ? dqtDone : dhtDone;
            if (!done) {
                const std::vector<std::uint8_t> seg = joined(s.marker);
                out.insert(out.end(), seg.begin(), seg.end());
            }
            done = true;
        } else if (!cut) {
            copy(s.offset, s.end());
        }
    }
    copy(cursor, end);
    return out;
}

namespace {

// Copies [from, to) of the file to out in 1 MiB pieces.
void copyRange(ICMFILE_CLASS* file, std::uint64_t from, std::uint64_t to, foundation::AtomicFile& out) {
    std::vector<char> piece(static_cast<std::size_t>(std::min(kCopyPiece, to - from)));
    for (std::uint64_t at = from; at < to;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece.size(), to - at));
        readAt(file, at, piece.data(), n);
        checkAtomic(out, out.write(std::string_view(piece.data(), n)));
        at += n;
    }
}

}  // namespace

// newHeader takes the place of the bytes before sos(), so header must come from a walk that found
// a start of scan. The commit comes last, after the scan data has been copied.
void writeJpegCopy(ICMFILE_CLASS* file, const JpegHeader& header, const std::vector<std::uint8_t>& newHeader,
                   const foundation::WString& outPath) {
    foundation::AtomicFile out(toPath(outPath), foundation::AtomicFile::Sync::NoSync);
    checkAtomic(out, out.ok());
    const std::string_view head(reinterpret_cast<const char*>(newHeader.data()), newHeader.size());
    checkAtomic(out, out.write(head));
    copyRange(file, header.sos(), header.fileSize(), out);
    checkAtomic(out, out.commit());
}

}  // namespace detail

using detail::JpegHeader;
using detail::JpegSegment;

std::uint32_t getAPP1AfterPos(ICMFILE_CLASS* file, std::uint64_t* position) {
    if (file == nullptr || position == nullptr) return SVM_ERR_ARGUMENT;
    *position = 0;
    return detail::guardCode([&] {
        JpegHeader header(file);
        if (!header.findSoi()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        *position = header.app1InsertPos();
    });
}

// A file without an SOI or a start of scan gives return code 0 and position 0. A real scan cannot
// be at 0, since an SOI precedes it, so callers test the position too.
std::uint32_t getSOSPos(ICMFILE_CLASS* file, std::uint64_t* position) {
    if (file == nullptr || position == nullptr) return SVM_ERR_ARGUMENT;
    *position = 0;
    return detail::guardCode([&] {
        JpegHeader header(file);
        if (header.walk() && header.hasSos()) *position = header.sos();
    });
}

std::uint32_t getJPEGInfo(ICMFILE_CLASS* file, JPEGInfomation* info) {
    if (file == nullptr || info == nullptr) return SVM_ERR_ARGUMENT;
    *info = JPEGInfomation{};
    JPEGInfomation found{};
    const std::uint32_t rc = detail::guardCode([&] {
        JpegHeader header(file);
        if (!header.walk()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        const std::vector<std::uint8_t>& b = header.bytes();
        found.fileSize = header.fileSize();
        bool densityRecorded = false;
        for (const JpegSegment& s : header.segments()) {
            if (!header.followedByMarker(s)) continue;
            const std::uint64_t i = s.offset;
            // Five compared bytes take in the zero after JFIF. Length 14 reaches to i + 15, the
            // last byte of the vertical density.
            if (s.marker == detail::kMarkerAPP0 && !densityRecorded && s.length >= 14 &&
                std::memcmp(&b[s.body()], "JFIF", 5) == 0) {
                found.xDensity = get_WORD(&b[i + 12]);
                found.yDensity = get_WORD(&b[i + 14]);
                densityRecorded = true;
            } else if (header.isExif(s)) {
                // An Exif segment that carries its own thumbnail (an FF D8 pair inside) is not recorded.
                const auto first = b.begin() + s.body();
                const auto last = b.begin() + s.end();
                const std::uint8_t soi[2] = {0xFF, detail::kMarkerSOI};
                if (std::search(first, last, soi, soi + 2) == last) found.exifEnd = s.end();
            } else if (detail::isFrameHeader(s.marker) && s.length >= 7) {
                // One precision byte follows the length, then height and width. A later frame
                // header overwrites the values of an earlier one.
                found.height = get_WORD(&b[i + 5]);
                found.width = get_WORD(&b[i + 7]);
            }
        }
        if (found.exifEnd != 0) found.restSize = found.fileSize - found.exifEnd;
    });
    if (rc == 0) *info = found;
    return rc;
}

// Writes no file: it returns the shortened header and the size and scan position that go with it.
// For a file of 100,000 bytes with its scan at 5,000 and a new header of 620 bytes, size is 95,620
// and sosPos is 620.
std::uint32_t CutAPPnMerker(ICMFILE_CLASS* file, std::uint64_t* size, std::uint64_t* sosPos,
                            std::vector<std::uint8_t>* header) {
    if (file == nullptr || size == nullptr || sosPos == nullptr || header == nullptr) return SVM_ERR_ARGUMENT;
    return detail::guardCode(
        [&] {
            JpegHeader scan(file, SVM_ERR_FILE_READ);
            if (!scan.walk() || !scan.hasSos()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
            detail::HeaderEdit edit;
            edit.cutApp = true;
            *header = detail::rebuildHeader(scan, scan.sos(), edit);
            *size = scan.fileSize() - (scan.sos() - header->size());
            *sosPos = header->size();
        },
        CMERR_NO_MEMORY);
}

// Scans the file again and refuses it if size or sosPos disagrees, so both must describe this file
// as it stands, not the shortened form reported by CutAPPnMerker.
std::uint32_t MergeSegment(ICMFILE_CLASS* file, std::uint64_t size, std::uint64_t sosPos,
                           const foundation::WString& outPath, bool cutAppSegments) {
    if (file == nullptr) return SVM_ERR_ARGUMENT;
    return detail::guardCode(
        [&] {
            JpegHeader header(file);
            if (!header.walk() || !header.hasSos() || header.sos() != sosPos || header.fileSize() != size)
                SVM_CHECK(SVM_ERR_FILE_FORMAT);
            const auto has = [&](std::uint8_t marker) {
                return std::any_of(header.segments().begin(), header.segments().end(),
                                   [&](const JpegSegment& s) { return s.marker == marker; });
            };
            if (!has(detail::kMarkerDQT) || !has(detail::kMarkerDHT)) SVM_CHECK(SVM_ERR_FILE_FORMAT);
            detail::HeaderEdit edit;
            edit.joinTables = true;
            edit.cutApp = cutAppSegments;
            const std::vector<std::uint8_t> rebuilt = detail::rebuildHeader(header, header.sos(), edit);
            detail::writeJpegCopy(file, header, rebuilt, outPath);
        },
        CMERR_NO_MEMORY);
}

// If there is no start of scan, sos stays 0 and MergeSegment's own scan refuses the file.
std::uint32_t CreateExifThumbnail(const foundation::WString& inPath, const foundation::WString& outPath) {
    return detail::guardCode([&] {
        detail::FileObject in;
        in.openRead(inPath);
        std::uint64_t sos = 0;
        SVM_CHECK(getSOSPos(in.get(), &sos));
        SVM_CHECK(MergeSegment(in.get(), detail::fileSize(in.get()), sos, outPath, true));
    });
}

}  // namespace quenby
