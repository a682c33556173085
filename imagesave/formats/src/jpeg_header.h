// The JPEG header as the marker tools see it: the first FF D8 pair, then the
// marker segments up to the start of scan, each checked against the file size.
#pragma once

#include <cstdint>
#include <vector>

#include "cmfile_class.h"
#include "foundation/wstring.h"
#include "quenby/svm_check.h"

namespace quenby::detail {

// Headers longer than this are refused (0xAF200): the tools hold a header in
// memory, and no header of a real JPEG comes near it.
inline constexpr std::uint64_t kMaxJpegHeaderBytes = 64ull << 20;

inline constexpr std::uint8_t kMarkerSOI = 0xD8;
inline constexpr std::uint8_t kMarkerEOI = 0xD9;
inline constexpr std::uint8_t kMarkerSOS = 0xDA;
inline constexpr std::uint8_t kMarkerDQT = 0xDB;
inline constexpr std::uint8_t kMarkerDHT = 0xC4;
inline constexpr std::uint8_t kMarkerAPP0 = 0xE0;
inline constexpr std::uint8_t kMarkerAPP1 = 0xE1;

// A marker segment with a length: FF, marker, 16-bit length L (counting itself), L - 2 bytes.
struct JpegSegment {
    std::uint8_t marker = 0;
    std::uint64_t offset = 0;  // of the FF
    std::uint32_t length = 0;  // L
    std::uint64_t end() const { return offset + 2 + length; }
    std::uint64_t body() const { return offset + 4; }
};

class JpegHeader {
  public:
    // readFailure: the code a failed or short read gives.
    explicit JpegHeader(ICMFILE_CLASS* file, std::uint32_t readFailure = SVM_ERR_FILE_FORMAT);

    // Finds the first FF D8 pair; false for an empty file or one without.
    bool findSoi();
    // findSoi, then walks the segments up to the start of scan, the end of
    // image or the end of the file. A length below 2 or past the end: 0xAF200.
    bool walk();

    std::uint64_t fileSize() const { return fileSize_; }
    std::uint64_t soi() const { return soi_; }
    bool hasSos() const { return hasSos_; }
    std::uint64_t sos() const { return sos_; }
    const std::vector<JpegSegment>& segments() const { return segments_; }
    // The file's first bytes, through the end of the walked header.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Makes at least min(n, file size) bytes available.
    void ensure(std::uint64_t n);

    // The segment is followed directly by another marker.
    bool followedByMarker(const JpegSegment& s) const;
    // The segment is an APP1 segment that starts "Exif" 00 00.
    bool isExif(const JpegSegment& s) const;
    // Where an APP1 segment is inserted (behind an APP0 that directly follows FF D8).
    std::uint64_t app1InsertPos();

  private:
    ICMFILE_CLASS* file_;
    std::uint32_t readFailure_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t soi_ = 0;
    bool hasSos_ = false;
    std::uint64_t sos_ = 0;
    std::vector<JpegSegment> segments_;
    std::vector<std::uint8_t> bytes_;
};

// How rebuildHeader changes a header.
struct HeaderEdit {
    bool joinTables = false;     // every DQT and every DHT becomes one segment at the place of the first
    bool cutApp = false;         // APP1 to APP15 segments are left out
    bool cutExif = false;        // Exif APP1 segments are left out
    std::uint64_t insertAt = 0;  // where `insert` goes (a segment boundary)
    const std::vector<std::uint8_t>* insert = nullptr;
};

// The header bytes before `end` (the start of scan), edited.
std::vector<std::uint8_t> rebuildHeader(const JpegHeader& header, std::uint64_t end, const HeaderEdit& edit);

// Writes newHeader and then the file from the header's start of scan to its end
// (in 1 MiB pieces) to outPath, atomically.
void writeJpegCopy(ICMFILE_CLASS* file, const JpegHeader& header, const std::vector<std::uint8_t>& newHeader,
                   const foundation::WString& outPath);

}  // namespace quenby::detail

namespace quenby {
struct ExifData;
}  // namespace quenby

namespace quenby::detail {

// writeExifToJPEGHeader's work, with the tables joined on the way when asked
// (a header without DQT or DHT then: 0xAF200).
std::uint32_t writeExifJpeg(const foundation::WString& jpegPath, const foundation::WString& thumbnailPath,
                            const ExifData* exif, const foundation::WString& outputPath, bool joinTables);

}  // namespace quenby::detail
