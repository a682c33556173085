/*
 * Extracts the value of one Exif tag, 0xA401, from JPEG data in memory or at the start of a file.
 * readCustomRendered walks the marker segments and hands an Exif payload to fromExif, which
 * follows the TIFF structure through two directories. Tiff applies the byte order and checks the
 * bounds of its reads. Absent, malformed or cut-off input gives nullopt, never a default value.
 */
#include "lorrow/exif_custom_rendered.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr std::size_t kHeadBytes = 1u << 20;

struct Tiff {
    const std::uint8_t* p;
    std::size_t n;
    bool little;
    bool u16(std::size_t at, std::uint32_t* v) const {
        // Testing at > n first keeps the unsigned n - at from wrapping; a test of at + 2 > n could
        // itself overflow.
        if (at > n || n - at < 2) return false;
        *v = little ? (p[at] | p[at + 1] << 8) : (p[at] << 8 | p[at + 1]);
        return true;
    }
    bool u32(std::size_t at, std::uint32_t* v) const {
        if (at > n || n - at < 4) return false;
        *v = little ? (std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8 | std::uint32_t(p[at + 2]) << 16 |
                       std::uint32_t(p[at + 3]) << 24)
                    : (std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 |
                       std::uint32_t(p[at + 3]));
        return true;
    }
    // The entry of `tag` in the IFD at `ifd`: its type, count and the offset of its value field.
    bool find(std::size_t ifd, std::uint32_t tag, std::uint32_t* type, std::uint32_t* count,
              std::size_t* valueAt) const {
        std::uint32_t entries = 0;
        if (!u16(ifd, &entries)) return false;
        // The read above proved that ifd + 2 <= n, so the subtraction cannot wrap. With n = 100
        // and ifd = 8, at most 90 / 12 = 7 entries pass.
        if (entries > (n - ifd - 2) / 12) return false;  // more entries than the segment holds
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
            std::uint32_t t = 0;
            if (!u16(e, &t) || !u16(e + 2, type) || !u32(e + 4, count)) return false;
            if (t == tag) {
                *valueAt = e + 8;
                return true;
            }
        }
        return false;
    }
};

std::optional<int> fromExif(const std::uint8_t* p, std::size_t n) {
    if (n < 8) return std::nullopt;
    Tiff t{p, n, false};
    if (p[0] == 'I' && p[1] == 'I')
        t.little = true;
    else if (!(p[0] == 'M' && p[1] == 'M'))
        return std::nullopt;
    std::uint32_t magic = 0, ifd0 = 0, type = 0, count = 0, exif = 0, value = 0;
    std::size_t at = 0;
    if (!t.u16(2, &magic) || magic != 42 || !t.u32(4, &ifd0)) return std::nullopt;
    // The value field of this entry holds the offset of the second directory, counted from the
    // TIFF header just like ifd0.
    if (!t.find(ifd0, 0x8769, &type, &count, &at) || (type != 4 && type != 13) || count != 1 || !t.u32(at, &exif)) {
        return std::nullopt;
    }
    if (!t.find(exif, 0xA401, &type, &count, &at) || type != 3 || count != 1 || !t.u16(at, &value)) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

std::optional<int> readCustomRendered(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    std::size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the image data: no Exif before it
        const std::size_t len = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
        // The length counts its own two bytes but not the marker. A segment at pos 2 with len 16
        // has 14 payload bytes from offset 6, and the next marker is at 20.
        if (len < 2 || len > size - pos - 2) return std::nullopt;
        const std::uint8_t* seg = data + pos + 4;
        const std::size_t segLen = len - 2;
        if (marker == 0xE1 && segLen >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
            if (auto v = fromExif(seg + 6, segLen - 6)) return v;
        }
        pos += 2 + len;
    }
    return std::nullopt;
}

std::optional<int> readCustomRenderedFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> head(kHeadBytes);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
    // much arrived. A segment cut off by the limit then fails the length check.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return readCustomRendered(head.data(), head.size());
}
