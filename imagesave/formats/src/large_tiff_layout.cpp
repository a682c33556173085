#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace quenby {
namespace {

constexpr std::uint64_t kSingleStripBelow = 0x1FFF9;  // images smaller than this are one strip
constexpr std::uint64_t kStripBytes = 0x20000;        // otherwise at most 128 KiB a strip
constexpr std::uint64_t kFileLimit = 1ull << 32;      // classic TIFF offsets are 32 bits

}  // namespace

bool IsRawLineDepth(std::uint32_t bits, std::uint32_t samples) {
    return (samples == 1 && (bits == 1 || bits == 8 || bits == 16)) || (samples == 3 && (bits == 8 || bits == 16));
}

std::uint64_t RawRowBytes(std::uint32_t width, std::uint32_t bits, std::uint32_t samples) {
    return bits == 1 ? (std::uint64_t{width} + 7) / 8 : std::uint64_t{width} * samples * (bits / 8);
}

std::uint32_t CalcLargeTiffLayout(const SM_ImageProperty_Struct& property, LargeTiffLayout* layout) {
    if (layout == nullptr) return SVM_ERR_ARGUMENT;
    *layout = LargeTiffLayout{};
    const std::uint32_t bits = property.bitsPerSample;
    const std::uint32_t samples = property.samplesPerPixel;
    if (property.width == 0 || property.height == 0 || !IsRawLineDepth(bits, samples)) return SVM_ERR_RANGE;

    LargeTiffLayout l;
    l.product = bits * samples;
    l.rowBytes = RawRowBytes(property.width, bits, samples);
    // A row beyond the limit on its own is refused before the product, which
    // then stays below 2^64.
    if (l.rowBytes > kFileLimit) return SVM_ERR_FILE_FORMAT;
    l.imageBytes = l.rowBytes * property.height;
    if (l.imageBytes < kSingleStripBelow) {
        l.rowsPerStrip = property.height;
    } else if (l.rowBytes > kStripBytes) {
        l.rowsPerStrip = 1;
    } else {
        l.rowsPerStrip = static_cast<std::uint32_t>(kStripBytes / l.rowBytes);
    }
    const std::uint64_t stripBytes = l.rowBytes * l.rowsPerStrip;
    l.stripCount = (l.imageBytes + stripBytes - 1) / stripBytes;
    l.stripTables = l.stripCount > 1;
    // The limit as the format has always counted it: the rows, 8 bytes a strip
    // and a fixed allowance for the header and directory.
    const std::uint64_t overhead = samples == 3 ? 412 : 406;
    if (l.imageBytes > kFileLimit || l.imageBytes + 8 * l.stripCount + overhead > kFileLimit) {
        return SVM_ERR_FILE_FORMAT;
    }
    l.ifdOffset = l.imageBytes + 8;
    l.fileBytes = l.ifdOffset + 198 + (samples == 3 ? 6 : 0) + (l.stripTables ? 8 * l.stripCount : 0) + 16;
    *layout = l;
    return 0;
}

}  // namespace quenby
