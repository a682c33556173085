/*
 * Walks the marker segments of a JPEG up to its first scan and reports frame size, components,
 * density and whether the bytes may be embedded unchanged; no pixel is decoded. ProbeJpeg gathers
 * its findings in a local record and copies it to the caller only on success, so a failed probe
 * leaves the output alone. An Exif segment goes to ReadExifResolution, which reads it through a
 * TiffView in the block's own byte order. The Exif density counts only when no JFIF segment gave a
 * usable one.
 */
#include "hessom/jpeg_probe.h"

#include <cmath>
#include <cstring>

#include "hessom/hessom.h"

namespace hessom {
namespace {

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A TIFF structure inside an Exif segment, read with bounds on every access.
class TiffView {
  public:
    TiffView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Must succeed before the other readers are used, because it sets the byte order they follow.
    // The eight bytes asked for cover the order mark, the number 42 and the offset of the first
    // directory.
    bool Open() {
        if (size_ < 8) return false;
        if (data_[0] == 'I' && data_[1] == 'I') {
            little_ = true;
        } else if (data_[0] == 'M' && data_[1] == 'M') {
            little_ = false;
        } else {
            return false;
        }
        return U16(2) == 42;
    }
    std::uint32_t FirstIfd() const { return U32(4); }

    // Compares against the space left instead of adding, so a huge offset or length cannot wrap.
    // With 20 bytes, offset 16 and length 8 fail because only 4 remain.
    bool InRange(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // Gives 0 outside the block, which looks like a stored 0; a caller that must tell them apart
    // asks InRange first.
    std::uint16_t U16(std::size_t at) const {
        if (!InRange(at, 2)) return 0;
        return little_ ? static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8)) : Be16(data_ + at);
    }
    std::uint32_t U32(std::size_t at) const {
        if (!InRange(at, 4)) return 0;
        const std::uint8_t* p = data_ + at;
        return little_ ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[3]} << 24)
                       : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                          std::uint32_t{p[3]});
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    bool little_ = true;
};

// X and Y resolution (dpi) from an Exif block's first directory.
bool ReadExifResolution(const std::uint8_t* data, std::size_t size, double* xDpi, double* yDpi) {
    TiffView tiff(data, size);
    if (!tiff.Open()) return false;
    const std::uint32_t ifd = tiff.FirstIfd();
    if (!tiff.InRange(ifd, 2)) return false;
    const std::uint16_t count = tiff.U16(ifd);
    // A directory entry takes 12 bytes. This one check covers the whole table, so the reads of
    // entry fields in the loop stay inside the block; the sum is made in 64 bits because the
    // offset may be close to 2^32.
    if (!tiff.InRange(std::uint64_t{ifd} + 2, std::uint64_t{count} * 12)) return false;
    double x = 0, y = 0;
    int unit = 2;  // inches by default
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
        const std::uint16_t tag = tiff.U16(entry);
        const std::uint16_t type = tiff.U16(entry + 2);
        const std::uint32_t n = tiff.U32(entry + 4);
        if ((tag == 0x011A || tag == 0x011B) && type == 5 && n == 1) {
            // A rational takes eight bytes and does not fit the entry's four-byte value field,
            // which therefore holds its offset from the start of the TIFF block.
            const std::uint32_t at = tiff.U32(entry + 8);
            if (!tiff.InRange(at, 8)) continue;
            const std::uint32_t num = tiff.U32(at);
            const std::uint32_t den = tiff.U32(at + 4);
            if (den == 0) continue;
            (tag == 0x011A ? x : y) = static_cast<double>(num) / den;
        } else if (tag == 0x0128 && type == 3 && n == 1) {
            // A single 16-bit value sits in the first two bytes of the value field in either byte
            // order, so it is read in place.
            unit = tiff.U16(entry + 8);
        }
    }
    // Unit 3 means per centimetre: 118 becomes 299.72 dpi.
    if (unit == 3) {
        x *= 2.54;
        y *= 2.54;
    } else if (unit != 2) {
        return false;
    }
    // A tag that was absent or skipped left its value at 0 and fails here, so both directions are
    // required. The negated comparisons refuse NaN as well.
    if (!(x >= 1.0) || !(y >= 1.0) || !std::isfinite(x) || !std::isfinite(y)) return false;
    *xDpi = x;
    *yDpi = y;
    return true;
}

}  // namespace

int ProbeJpeg(const std::uint8_t* data, std::size_t size, JpegInfo* out) {
    if (data == nullptr || out == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        return HESSOM_E_MALFORMED;
    }
    JpegInfo info;
    bool haveFrame = false;
    bool jfifDensity = false;
    double exifX = 0, exifY = 0;
    bool exifDensity = false;
    bool scan = false;
    std::size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return HESSOM_E_MALFORMED;
        const std::uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            // Moves one byte only, since the second 0xFF may itself begin the marker.
            ++pos;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {  // end of image, start of scan
            scan = marker == 0xDA;
            // pos stays on this marker; the completeness test below measures from it.
            break;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;  // markers without a length
            continue;
        }
        const std::size_t length = Be16(data + pos + 2);
        // The length counts its own two bytes but not the marker. A length of 17 means 15 payload
        // bytes from pos + 4, and the next marker at pos + 19.
        if (length < 2 || length > size - pos - 2) return HESSOM_E_MALFORMED;
        const std::uint8_t* seg = data + pos + 4;
        const std::size_t segSize = length - 2;
        // C4, C8 and CC lie in the same range but are no frame headers: Huffman tables, a reserved
        // code and arithmetic coding conditions.
        const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (isFrame) {
            if (haveFrame || segSize < 6) return HESSOM_E_MALFORMED;
            info.frameMarker = marker;
            info.precision = seg[0];
            info.height = Be16(seg + 1);
            info.width = Be16(seg + 3);
            info.components = seg[5];
            // The six fixed bytes are followed by three for each component, so three components
            // need 15.
            if (segSize < 6 + std::size_t{3} * info.components) return HESSOM_E_MALFORMED;
            haveFrame = true;
        } else if (marker == 0xE0 && segSize >= 12 && std::memcmp(seg, "JFIF\0", 5) == 0) {
            // Units 1 is per inch and 2 per centimetre. Units 0 gives only an aspect ratio, so the
            // record's density stays as it was and Exif may supply it.
            const int units = seg[7];
            const double x = Be16(seg + 8);
            const double y = Be16(seg + 10);
            if ((units == 1 || units == 2) && x >= 1 && y >= 1) {
                const double scale = units == 2 ? 2.54 : 1.0;
                info.xDpi = x * scale;
                info.yDpi = y * scale;
                jfifDensity = true;
            }
        } else if (marker == 0xE1 && segSize >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
            // The first Exif block with a usable resolution wins; the short circuit keeps a later
            // one from being read.
            exifDensity = exifDensity || ReadExifResolution(seg + 6, segSize - 6, &exifX, &exifY);
        } else if (marker == 0xEE && segSize >= 12 && std::memcmp(seg, "Adobe", 5) == 0) {
            info.adobe = true;
            // The transform byte follows the five-letter name and three 16-bit fields, hence index
            // 11 and the minimum of 12 bytes.
            info.adobeTransform = seg[11];
        }
        pos += 2 + length;
    }
    if (!haveFrame || info.width < 1 || info.height < 1) return HESSOM_E_MALFORMED;
    if (info.components != 1 && info.components != 3 && info.components != 4) return HESSOM_E_MALFORMED;
    if (!jfifDensity && exifDensity) {
        info.xDpi = exifX;
        info.yDpi = exifY;
    }
    info.densityFound = jfifDensity || exifDensity;
    // Data cut short would go into the document broken: a file without a scan
    // that ends in the end-of-image marker (zero padding aside) is decoded
    // instead, which refuses a truncated one.
    std::size_t end = size;
    while (end > pos && data[end - 1] == 0x00) --end;
    // The scan marker takes pos and pos + 1, so the end marker must lie entirely behind it.
    info.complete = scan && end >= pos + 4 && data[end - 2] == 0xFF && data[end - 1] == 0xD9;
    // Baseline, extended sequential and progressive Huffman frames with 8-bit samples qualify;
    // other frame types are still reported, but not for embedding.
    info.passThrough = (info.frameMarker == 0xC0 || info.frameMarker == 0xC1 || info.frameMarker == 0xC2) &&
                       info.precision == 8 && info.complete;
    info.invertedCmyk = info.components == 4 && info.adobe;
    *out = info;
    return HESSOM_OK;
}

}  // namespace hessom
