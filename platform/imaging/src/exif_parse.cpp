// Reads the orientation and resolution of the first directory of an Exif
// block. Every offset is checked against the block's size.
#include "codec.h"

namespace imaging::detail {

namespace {

// Values are put together byte by byte in the order the block declares, so neither alignment nor
// the machine's own byte order matters. U16 and U32 check nothing themselves; the range has to be
// established before they are called.
struct Reader {
    const std::uint8_t* data;  // the TIFF structure
    std::size_t size;
    bool little;

    // Comparing with size - offset, once offset <= size is known, avoids a sum that could wrap.
    bool Has(std::uint64_t offset, std::uint64_t bytes) const { return offset <= size && bytes <= size - offset; }
    std::uint32_t U16(std::uint64_t o) const {
        return little ? data[o] | (data[o + 1] << 8) : (data[o] << 8) | data[o + 1];
    }
    std::uint32_t U32(std::uint64_t o) const {
        const std::uint32_t a = data[o], b = data[o + 1], c = data[o + 2], d = data[o + 3];
        return little ? a | (b << 8) | (c << 16) | (d << 24) : (a << 24) | (b << 16) | (c << 8) | d;
    }
    // A RATIONAL value at offset; 0 when it does not fit or has no denominator.
    double Rational(std::uint64_t offset) const {
        if (!Has(offset, 8)) return 0;
        const std::uint32_t den = U32(offset + 4);
        return den == 0 ? 0 : static_cast<double>(U32(offset)) / den;
    }
};

}  // namespace

void ParseExifBlock(const std::uint8_t* data, std::size_t size, std::uint32_t* orientation, Resolution* resolution) {
    static const std::uint8_t kHead[6] = {'E', 'x', 'i', 'f', 0, 0};
    // Fourteen bytes cover the 6-byte head and the 8-byte TIFF header, so the fixed reads up to
    // U32(4) need no Has.
    if (data == nullptr || size < 14) return;
    for (int i = 0; i < 6; ++i) {
        if (data[i] != kHead[i]) return;
    }
    // Offsets in the block count from the TIFF header, so the reader starts behind the head.
    Reader r{data + 6, size - 6, false};
    if (r.data[0] == 'I' && r.data[1] == 'I') {
        r.little = true;
    } else if (!(r.data[0] == 'M' && r.data[1] == 'M')) {
        return;
    }
    if (r.U16(2) != 42) return;
    const std::uint64_t ifd = r.U32(4);
    if (!r.Has(ifd, 2)) return;
    const std::uint32_t count = r.U16(ifd);
    double x = 0, y = 0;
    std::uint32_t unit = 2;  // inches when the block names none
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the 2-byte count: tag at 0, type at 2, value or its offset at
        // 8.
        const std::uint64_t entry = ifd + 2 + 12ull * i;
        // A count larger than the block can hold ends the walk; what was found so far is kept.
        if (!r.Has(entry, 12)) break;
        const std::uint32_t tag = r.U16(entry);
        const std::uint32_t type = r.U16(entry + 2);
        switch (tag) {
            case 0x0112:  // Orientation, SHORT
                if (type == 3) {
                    const std::uint32_t value = r.U16(entry + 8);
                    if (value >= 1 && value <= 8 && orientation != nullptr) *orientation = value;
                }
                break;
            case 0x011A:  // XResolution, RATIONAL
                // A RATIONAL takes 8 bytes and does not fit in the entry, which holds its offset
                // instead.
                if (type == 5) x = r.Rational(r.U32(entry + 8));
                break;
            case 0x011B:
                if (type == 5) y = r.Rational(r.U32(entry + 8));
                break;
            case 0x0128:  // ResolutionUnit, SHORT: 2 inch, 3 centimetre
                if (type == 3) unit = r.U16(entry + 8);
                break;
            default:
                break;
        }
    }
    if (resolution == nullptr || x <= 0 || y <= 0 || (unit != 2 && unit != 3)) return;
    // The result is per inch: 100 per centimetre becomes 254.
    const double factor = unit == 3 ? 2.54 : 1.0;
    resolution->known = true;
    resolution->x = x * factor;
    resolution->y = y * factor;
}

}  // namespace imaging::detail
