// The large TIFF's own reader: one image directory, checked against the file
// before any value is used.
#include <algorithm>
#include <array>
#include <vector>

#include "format_io.h"
#include "quenby/byte_order.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace quenby {
namespace {

// A valid TIFF that this reader does not take; the imaging layer reads those.
constexpr std::uint32_t kOtherLayout = SVM_ERR_MODE;
// With LONG values this makes a buffer of 16 KiB, however long the table is.
constexpr std::uint64_t kChunkValues = 4096;  // table values read at a time

// Gives 0 for a type it does not know, which readDirectory refuses.
std::uint32_t typeSize(std::uint16_t type) {
    // BYTE ASCII SHORT LONG RATIONAL SBYTE UNDEFINED SSHORT SLONG SRATIONAL FLOAT DOUBLE IFD
    static constexpr std::array<std::uint8_t, 14> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < kSizes.size() ? kSizes[type] : 0;
}

// field points into the directory table that readDirectory holds, so an Entry must not outlive
// that table.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    const std::uint8_t* field = nullptr;  // the 4-byte value field
    bool present = false;
};

// Decodes directory values in the file's byte order and hides whether they stand in the entry or
// elsewhere in the file. It does not check offsets against the file size; readDirectory does that
// for each entry beforehand.
class DirectoryReader {
  public:
    DirectoryReader(ICMFILE_CLASS* file, CMUINT8Order order) : file_(file), order_(order) {}

    std::uint32_t u16(const std::uint8_t* p) const { return readByteOrder(p, 2, order_); }
    std::uint32_t u32(const std::uint8_t* p) const { return readByteOrder(p, 4, order_); }

    // Calls f(index, value) for the entry's values [begin, end) (BYTE, SHORT or LONG).
    template <class F>
    void forEachNumber(const Entry& e, std::uint64_t begin, std::uint64_t end, F&& f) const {
        const std::uint32_t size = typeSize(e.type);
        if (e.type != 1 && e.type != 3 && e.type != 4) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        // Lets callers ask for more than there is: readDirectory passes 16 or a full block, and f
        // runs for the values that exist.
        end = std::min<std::uint64_t>(end, e.count);
        // TIFF keeps values of up to 4 bytes in the entry itself. Two SHORTs fit, while three take
        // 6 bytes and the field is then an offset to them.
        if (std::uint64_t{e.count} * size <= 4) {
            for (std::uint64_t i = begin; i < end; ++i) f(i, number(e.field + i * size, e.type));
            return;
        }
        std::vector<std::uint8_t> chunk(kChunkValues * std::size_t{size});
        const std::uint64_t offset = u32(e.field);
        for (std::uint64_t i = begin; i < end;) {
            const std::uint64_t take = std::min<std::uint64_t>(kChunkValues, end - i);
            detail::readAt(file_, offset + i * size, chunk.data(), static_cast<std::uint32_t>(take * size));
            // Moves i along with k, which is why the outer loop has no step of its own.
            for (std::uint64_t k = 0; k < take; ++k, ++i) f(i, number(&chunk[k * size], e.type));
        }
    }
    std::uint32_t first(const Entry& e) const {
        // With no values the callback would not run, and the 0 from below would pass for a real
        // value.
        if (e.count == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        std::uint32_t value = 0;
        forEachNumber(e, 0, 1, [&](std::uint64_t, std::uint32_t v) { value = v; });
        return value;
    }
    // A RATIONAL as whole units, truncated; a zero denominator is refused.
    std::uint32_t rational(const Entry& e) const {
        if (e.type != 5 || e.count == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        std::uint8_t bytes[8];
        detail::readAt(file_, u32(e.field), bytes, 8);
        const std::uint32_t denominator = u32(bytes + 4);
        if (denominator == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        // Integer division drops the fraction: 3000000 / 10000 gives 300, and 721 / 10 gives 72.
        return u32(bytes) / denominator;
    }

  private:
    std::uint32_t number(const std::uint8_t* p, std::uint16_t type) const {
        return type == 1 ? *p : type == 3 ? u16(p) : u32(p);
    }

    ICMFILE_CLASS* file_;
    CMUINT8Order order_;
};

// Checks the header, directory and strips, and fills *tiff once everything has passed. A damaged
// file gives SVM_ERR_FILE_FORMAT; a layout this reader does not take gives kOtherLayout, on which
// LargeTiffXform turns to its other source.
void readDirectory(ICMFILE_CLASS* file, TIFF* tiff) {
    const std::uint64_t size = detail::fileSize(file);
    if (size < 8) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    std::uint8_t header[8];
    detail::readAt(file, 0, header, 8);
    const bool little = header[0] == 'I' && header[1] == 'I';
    if (!little && !(header[0] == 'M' && header[1] == 'M')) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    const CMUINT8Order order = little ? kCMUINT8OrderII : kCMUINT8OrderMM;
    const DirectoryReader dir(file, order);
    const std::uint32_t version = dir.u16(header + 2);
    if (version == 43) SVM_CHECK(kOtherLayout);  // BigTIFF
    if (version != 42) SVM_CHECK(SVM_ERR_FILE_FORMAT);

    const std::uint64_t ifd = dir.u32(header + 4);
    if (ifd < 8 || ifd + 2 > size) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    std::uint8_t countBytes[2];
    detail::readAt(file, ifd, countBytes, 2);
    const std::uint32_t count = dir.u16(countBytes);
    const std::uint64_t tableBytes = 12ull * count + 4;
    if (count == 0 || ifd + 2 + tableBytes > size) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes));
    detail::readAt(file, ifd + 2, table.data(), static_cast<std::uint32_t>(tableBytes));

    const std::uint64_t next = dir.u32(&table[12ull * count]);
    if (next != 0 && (next < 8 || next + 2 > size)) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    // Collected and acted on further down, so that damage found in the directory meanwhile is
    // still reported as a format error and not passed on as another layout.
    bool other = next != 0;  // a second image

    Entry width, height, bits, compression, photometric, fillOrder, offsets, samples, byteCounts, xRes, yRes, planar,
        sampleFormat;
    const std::pair<std::uint16_t, Entry*> kept[] = {
        {256, &width},     {257, &height},  {258, &bits},        {259, &compression}, {262, &photometric},
        {266, &fillOrder}, {273, &offsets}, {277, &samples},     {279, &byteCounts},  {282, &xRes},
        {283, &yRes},      {284, &planar},  {339, &sampleFormat}};
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        const std::uint8_t* p = &table[12ull * i];
        e.tag = static_cast<std::uint16_t>(dir.u16(p));
        e.type = static_cast<std::uint16_t>(dir.u16(p + 2));
        e.count = dir.u32(p + 4);
        e.field = p + 8;
        e.present = true;
        const std::uint32_t unit = typeSize(e.type);
        if (unit == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        const std::uint64_t bytes = std::uint64_t{e.count} * unit;
        // Four bytes or fewer stand in the entry, so there is no offset to check. The arithmetic
        // is 64-bit, so a huge count cannot wrap and slip through.
        if (bytes > 4 && dir.u32(e.field) + bytes > size) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        for (const auto& [tag, slot] : kept) {
            // If a tag appears twice, the later entry replaces the earlier one.
            if (tag == e.tag) *slot = e;
        }
        if (e.tag >= 322 && e.tag <= 325) other = true;  // tiles
    }

    TIFF t{};
    // *tiff is overwritten as a whole at the end, so the open file has to be carried over.
    t.file = file;
    t.littleEndian = order == kCMUINT8OrderII ? 1 : 0;
    if (!width.present || !height.present) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    t.width = dir.first(width);
    t.height = dir.first(height);
    if (t.width == 0 || t.height == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    if (xRes.present) t.xResolution = dir.rational(xRes);
    if (yRes.present) t.yResolution = dir.rational(yRes);

    t.samplesPerPixel = samples.present ? dir.first(samples) : 1;
    // An absent tag takes its TIFF default; an entry that is present but empty is still refused by
    // first.
    const auto valueOr = [&](const Entry& e, std::uint32_t fallback) { return e.present ? dir.first(e) : fallback; };
    if (valueOr(compression, 1) != 1 || valueOr(fillOrder, 1) != 1) other = true;
    if (t.samplesPerPixel != 1 && t.samplesPerPixel != 3) other = true;
    if (t.samplesPerPixel == 3 && valueOr(planar, 1) != 1) other = true;
    const std::uint32_t wantPhotometric = t.samplesPerPixel == 3 ? 2 : 1;
    if (!photometric.present || dir.first(photometric) != wantPhotometric) other = true;
    if (sampleFormat.present) {
        dir.forEachNumber(sampleFormat, 0, 16, [&](std::uint64_t, std::uint32_t v) { other = other || v != 1; });
    }
    // Bits per sample: one value per sample, all alike.
    std::uint32_t sampleBits = 1;
    if (bits.present) {
        if (bits.count != t.samplesPerPixel) other = true;
        sampleBits = dir.first(bits);
        // Adds up the samples as well as comparing them: 8, 8, 8 gives a bitsTotal of 24.
        dir.forEachNumber(bits, 0, 16, [&](std::uint64_t, std::uint32_t v) {
            other = other || v != sampleBits;
            t.bitsTotal += v;
        });
    } else {
        // The TIFF default is 1 bit for each sample.
        t.bitsTotal = t.samplesPerPixel;
    }
    if (!IsRawLineDepth(sampleBits, t.samplesPerPixel)) other = true;
    // A tiled image has no strip offsets and is still a valid file, so other decides between the
    // two codes.
    if (!offsets.present) {
        if (other) SVM_CHECK(kOtherLayout);
        SVM_CHECK(SVM_ERR_FILE_FORMAT);
    }
    if (other) SVM_CHECK(kOtherLayout);
    t.bitsPerSample = t.bitsTotal == 1 ? 1 : (t.bitsTotal == 8 || t.bitsTotal == 24) ? 8 : 16;

    // The pixels must lie in the file as one run: strips back to back from the first.
    const std::uint64_t rowBytes = RawRowBytes(t.width, sampleBits, t.samplesPerPixel);
    // Dividing the file size avoids a product that could overflow. rowBytes is not 0 here, as the
    // width and depth have been checked.
    if (rowBytes > size || t.height > size / rowBytes) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    const std::uint64_t imageBytes = rowBytes * t.height;
    if (!byteCounts.present || byteCounts.count != offsets.count || offsets.count == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    const std::uint64_t dataOffset = dir.first(offsets);
    std::uint64_t expected = dataOffset;
    bool contiguous = true;
    // Offsets and byte counts are walked in step, a block of each at a time.
    std::vector<std::uint32_t> starts(kChunkValues);
    for (std::uint64_t block = 0; block < offsets.count; block += kChunkValues) {
        const std::uint64_t end = block + kChunkValues;
        // Must run before the byte counts of the same block, whose callback reads starts.
        dir.forEachNumber(offsets, block, end, [&](std::uint64_t i, std::uint32_t v) { starts[i - block] = v; });
        dir.forEachNumber(byteCounts, block, end, [&](std::uint64_t i, std::uint32_t n) {
            const std::uint32_t start = starts[i - block];
            // With the first strip at 8 and 129,000 bytes long, the next has to start at 129,008;
            // otherwise the file counts as another layout.
            if (start != expected) contiguous = false;
            if (std::uint64_t{start} + n > size) SVM_CHECK(SVM_ERR_FILE_FORMAT);
            expected += n;
        });
    }
    if (!contiguous) SVM_CHECK(kOtherLayout);
    // The strips may hold more than the image needs, but not less.
    if (expected - dataOffset < imageBytes || dataOffset + imageBytes > size) SVM_CHECK(SVM_ERR_FILE_FORMAT);
    t.dataOffset = static_cast<std::uint32_t>(dataOffset);
    *tiff = t;
}

}  // namespace

// The caller supplies the file object in tiff->file and keeps it. On failure the file is closed
// again but the object remains for the caller to delete, and *tiff is unchanged.
std::uint32_t TiffOpenRead(const foundation::WString* path, TIFF* tiff) {
    if (tiff == nullptr || path == nullptr) return SVM_ERR_ARGUMENT;
    ICMFILE_CLASS* file = tiff->file;
    if (file == nullptr) return CMERR_NOTHING_READ;
    if (const std::uint32_t rc = file->ComFOpen(path, ICMFILE_CLASS::kModeRead); rc != 0) return rc;
    const std::uint32_t rc = detail::guardCode([&] { readDirectory(file, tiff); });
    if (rc != 0) file->ComFClose();
    return rc;
}

// Closes the file without deleting its object, which ReleaseRead does afterwards.
std::uint32_t TiffClose(TIFF* tiff) {
    if (tiff == nullptr || tiff->file == nullptr) return SVM_ERR_ARGUMENT;
    return tiff->file->ComFClose();
}

// Reads size * count bytes from the current position, all or nothing: a short read is returned as
// SVM_ERR_FILE_FORMAT.
std::uint32_t freadOjc(void* destination, std::uint64_t size, std::uint64_t count, ICMFILE_CLASS* file) {
    if (file == nullptr) return CMERR_NOTHING_READ;
    // Keeps the product within 32 bits. For size 65,536 the largest count is 65,535. The test for
    // 0 prevents a division by zero.
    if (size != 0 && count > UINT32_MAX / size) return SVM_ERR_ARGUMENT;
    const auto bytes = static_cast<std::uint32_t>(size * count);
    // Comes before the null check, so an empty read succeeds without a destination.
    if (bytes == 0) return 0;
    if (destination == nullptr) return SVM_ERR_ARGUMENT;
    unsigned int read = 0;
    const unsigned int rc = file->ComFReadCount(destination, bytes, &read);
    if (rc == CMERR_NOTHING_READ || (rc == 0 && read != bytes)) return SVM_ERR_FILE_FORMAT;
    return rc;
}

// offset counts from the start of the file, not from dataOffset, and the file position is left
// behind the bytes read.
std::uint32_t LoadTIFFImageMultiLine(TIFF* tiff, std::uint64_t size, std::uint64_t count, void* destination,
                                     std::uint64_t offset) {
    if (tiff == nullptr || tiff->file == nullptr) return CMERR_NOTHING_READ;
    if (const std::uint32_t rc = tiff->file->ComSetFilePointer(offset, ICMFILE_CLASS::kFromStart); rc != 0) return rc;
    return freadOjc(destination, size, count, tiff->file);
}

// Moves to the first pixel byte, so that a following freadOjc starts with the top row.
std::uint32_t SetStartOffset(TIFF* tiff) {
    if (tiff == nullptr || tiff->file == nullptr) return CMERR_NOTHING_READ;
    return tiff->file->ComSetFilePointer(tiff->dataOffset, ICMFILE_CLASS::kFromStart);
}

}  // namespace quenby
