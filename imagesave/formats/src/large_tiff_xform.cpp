// The large TIFF writer and its read-back.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "format_io.h"
#include "quenby/byte_order.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace quenby {
namespace {

// Writes raw image lines as an uncompressed big-endian TIFF and reads such files back as raw
// lines. A write runs from PrepareRawDataXform through ExecXferRawData, called for the rows from
// top to bottom, to FinishRawDataXform, which adds the directory behind the pixels and commits. A
// read starts with GetRawDataImageInfo and goes on with GetRawData until it reports the last
// lines. The two directions keep separate state, and a failure once a job is under way releases
// that direction's state, so the job has to start over.
constexpr CMUINT8Order kOrder = kCMUINT8OrderMM;  // the large TIFF is big-endian
constexpr unsigned int kPathMax = 1024;
constexpr std::size_t kGatherBytes = 1 << 20;  // strided lines are gathered into pieces of this size

enum : std::uint16_t { kShort = 3, kLong = 4, kRational = 5 };

// Cuts to whole units: 299.9 gives 299. NaN, negative values and values below 1 fail the test for
// > 0 and give 0. Large values are clamped first, because converting a double that is out of range
// to an integer is undefined.
std::uint32_t wholeDpi(double dpi) {
    const double whole = std::trunc(dpi);
    if (!(whole > 0)) return 0;
    return whole >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(whole);
}

// One 12-byte directory entry; a SHORT stands in the first two bytes of its value field.
void putEntry(std::uint8_t* e, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    changeToByteOrder(e, 2, tag, kOrder);
    changeToByteOrder(e + 2, 2, type, kOrder);
    changeToByteOrder(e + 4, 4, count, kOrder);
    // In big-endian order a 4-byte write of 1 would be 00 00 00 01, and a reader taking the first
    // two bytes as the SHORT would see 0. Several SHORTs do not take this branch, as their value
    // is an offset.
    if (type == kShort && count == 1) {
        changeToByteOrder(e + 8, 2, value, kOrder);
        changeToByteOrder(e + 10, 2, 0, kOrder);
    } else {
        changeToByteOrder(e + 8, 4, value, kOrder);
    }
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t b[4];
    changeToByteOrder(b, 4, value, kOrder);
    out.insert(out.end(), b, b + 4);
}

// Swaps in place, so 34 12 becomes 12 34. An odd last byte is left alone.
void swapWords(std::uint8_t* p, std::uint64_t bytes) {
    for (std::uint64_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

bool isLargeTiffJob(const ISM_XFORM_INFO* xform) {
    return xform->GetXformOutputType() == kFormatLargeTiff && xform->GetXformInputType() == kFormatRawLines;
}

void write(foundation::AtomicFile& file, const void* data, std::size_t size) {
    detail::checkAtomic(file, file.write(std::string_view(static_cast<const char*>(data), size)));
}

}  // namespace

// A failed allocation is not reported here. PrepareRawDataXform and GetRawDataImageInfo call
// EnsurePathStrings again and return SVM_ERR_NO_MEMORY; that second call also restores the strings
// after Terminate.
LargeTiffXform::LargeTiffXform() { EnsurePathStrings(); }

LargeTiffXform::~LargeTiffXform() { Terminate(); }

bool LargeTiffXform::EnsurePathStrings() {
    if (outPath_ == nullptr) NEW_CMSTR_CLASS_LEN(&outPath_, kPathMax);
    if (inPath_ == nullptr) NEW_CMSTR_CLASS_LEN(&inPath_, kPathMax);
    return outPath_ != nullptr && inPath_ != nullptr;
}

// Ends the write job after success and failure alike. PrepareRawDataXform tells from these
// pointers whether a job is open, so a job left unreleased blocks the next one.
void LargeTiffXform::ReleaseWrite() {
    out_.reset();  // an uncommitted output removes its temporary file
    if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
    if (xform_ != nullptr) DELETE_SM_XFORM_INFO(&xform_);
    layout_ = LargeTiffLayout{};
    rowsWritten_ = 0;
}

void LargeTiffXform::ReleaseRead() {
    if (tiff_.file != nullptr) {
        // The close goes through tiff_.file, so it has to come before the file object is deleted.
        TiffClose(&tiff_);
        DELETE_CMFILE_CLASS(&tiff_.file);
    }
    tiff_ = TIFF{};
    otherSource_.reset();
    if (readImage_ != nullptr) DELETE_SM_IMAGE_INFO(&readImage_);
    readRowBytes_ = 0;
    totalBytes_ = 0;
    deliveredBytes_ = 0;
}

// Drops both jobs, including an output not yet committed, but keeps the path strings and the
// factory.
std::uint32_t LargeTiffXform::Initialize() {
    ReleaseWrite();
    ReleaseRead();
    return 0;
}

std::uint32_t LargeTiffXform::Terminate() {
    Initialize();
    if (outPath_ != nullptr) DELETE_CMSTR_CLASS(&outPath_);
    if (inPath_ != nullptr) DELETE_CMSTR_CLASS(&inPath_);
    return 0;
}

// The factory is used when TiffOpenRead answers SVM_ERR_MODE. Without one, that code goes back to
// the caller.
void LargeTiffXform::SetOtherLayoutSource(RawLineSourceFactory factory) { otherFactory_ = std::move(factory); }

// ---- Writing --------------------------------------------------------------------

std::uint32_t LargeTiffXform::PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    if (xform == nullptr || image == nullptr) return SVM_ERR_BUSY;
    // Returns before the guarded part, since its failure path calls ReleaseWrite and would destroy
    // the job already running.
    if (xform_ != nullptr || image_ != nullptr || out_ != nullptr) return SVM_ERR_PREPARED;
    const std::uint32_t rc = detail::guardCode([&] {
        if (!EnsurePathStrings()) SVM_CHECK(SVM_ERR_NO_MEMORY);
        if (NEW_SM_XFORM_INFO_CLONE(&xform_, xform) != 0 || xform_ == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        if (NEW_SM_IMAGE_INFO_CLONE(&image_, image) != 0 || image_ == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        const foundation::WString* path = image_->GetOutFilePath();
        if (!isLargeTiffJob(xform_) || path == nullptr || path->empty()) SVM_CHECK(SVM_ERR_MODE);
        SVM_CHECK(outPath_->ComWStrcpy(path));
        // Comes before the output is opened, so an image size the format cannot hold is refused
        // without creating a file.
        SVM_CHECK(CalcLargeTiffLayout(*image_->RefImageProperty(), &layout_));
        out_ = std::make_unique<foundation::AtomicFile>(detail::toPath(*path), foundation::AtomicFile::Sync::NoSync);
        detail::checkAtomic(*out_, out_->ok());
        SVM_CHECK(CreateTiff(out_.get()));
    });
    if (rc != 0) ReleaseWrite();
    return rc;
}

// Writes the 8-byte front header. The directory goes behind the pixels, but its offset follows
// from the image size, so the file can be written in one pass: 5,000 bytes of pixels put it at
// 5,008. CalcLargeTiffLayout's size limit keeps that offset within 32 bits.
std::uint32_t LargeTiffXform::CreateTiff(foundation::AtomicFile* file) {
    if (image_ == nullptr) return SVM_ERR_RANGE;
    if (file == nullptr) return SVM_ERR_BUSY;
    return detail::guardCode([&] {
        SVM_CHECK(CalcLargeTiffLayout(*image_->RefImageProperty(), &layout_));
        std::uint8_t header[8] = {'M', 'M', 0x00, 0x2A};
        changeToByteOrder(header + 4, 4, static_cast<std::uint32_t>(layout_.ifdOffset), kOrder);
        write(*file, header, sizeof header);
    });
}

// Nothing is left to do here, as PrepareRawDataXform has already had CreateTiff write the front
// header.
std::uint32_t LargeTiffXform::WriteFrontHeader() { return 0; }

// Lines must arrive in order and without gaps, because they are appended to the output. lineStride
// may exceed the row size; the padding is not written. With 16-bit samples the contents of data
// are changed.
std::uint32_t LargeTiffXform::ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount,
                                              std::uint64_t lineStride, std::uint64_t /*ignored*/, std::uint8_t* data) {
    if (xform_ == nullptr || image_ == nullptr || out_ == nullptr) return SVM_ERR_BUSY;
    const std::uint32_t rc = detail::guardCode([&] {
        if (!isLargeTiffJob(xform_)) SVM_CHECK(SVM_ERR_MODE);
        if (lineCount == 0) return;
        const std::uint64_t rowBytes = layout_.rowBytes;
        if (data == nullptr || lineStride < rowBytes) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint32_t height = image_->RefImageProperty()->height;
        // rowsWritten_ does not exceed the height, so the subtraction cannot wrap, whereas adding
        // lineCount to it could. With 60 of 100 rows written, 40 more pass and 41 are refused.
        if (firstLine != rowsWritten_ || lineCount > height - rowsWritten_) SVM_CHECK(SVM_ERR_RANGE);
        const bool sixteenBit = layout_.product == 16 || layout_.product == 48;
        if (sixteenBit) {
            // Samples come in low byte first and the file is big-endian. The swap happens in the
            // caller's buffer, so passing the same buffer again would swap it back.
            for (std::uint64_t i = 0; i < lineCount; ++i) swapWords(data + i * lineStride, rowBytes);
        }
        if (lineStride == rowBytes) {
            write(*out_, data, static_cast<std::size_t>(rowBytes * lineCount));
        } else {
            // Holds at least one row, however long. With rows of 3,000 bytes, 349 fit in one
            // piece, which saves a write call for each row.
            std::vector<std::uint8_t> gather(static_cast<std::size_t>(std::max<std::uint64_t>(kGatherBytes, rowBytes)));
            std::size_t used = 0;
            for (std::uint64_t i = 0; i < lineCount; ++i) {
                if (used + rowBytes > gather.size()) {
                    write(*out_, gather.data(), used);
                    used = 0;
                }
                std::copy_n(data + i * lineStride, rowBytes, gather.data() + used);
                used += static_cast<std::size_t>(rowBytes);
            }
            write(*out_, gather.data(), used);
        }
        rowsWritten_ += lineCount;
    });
    // Even a refused argument ends the job: the uncommitted output is dropped and further calls
    // return SVM_ERR_BUSY.
    if (rc != 0) ReleaseWrite();
    return rc;
}

// Writes what follows the pixels in one block: directory, bits per sample for RGB, strip tables,
// then the two resolutions. The offsets are worked out beforehand, so the order of the appends
// below must match them.
std::uint32_t LargeTiffXform::WriteRearHeader(foundation::AtomicFile* file) {
    if (image_ == nullptr) return SVM_ERR_RANGE;
    if (file == nullptr) return SVM_ERR_BUSY;
    return detail::guardCode([&] {
        const SM_ImageProperty_Struct& p = *image_->RefImageProperty();
        const LargeTiffLayout& l = layout_;
        const bool rgb = p.samplesPerPixel == 3;
        if (l.product != 1 && l.product != 8 && l.product != 16 && l.product != 24 && l.product != 48)
            SVM_CHECK(SVM_ERR_RANGE);
        const auto ifd = static_cast<std::uint32_t>(l.ifdOffset);
        // The directory takes 2 + 16 * 12 + 4 = 198 bytes. For a 10 x 10 RGB image with 8-bit
        // samples, ifd is 308, bitsAt 506, and tablesAt and resolutionAt are both 512, as a single
        // strip needs no tables.
        const std::uint32_t bitsAt = ifd + 198;
        const std::uint32_t tablesAt = bitsAt + (rgb ? 6 : 0);
        const auto stripCount = static_cast<std::uint32_t>(l.stripCount);
        const std::uint32_t resolutionAt = tablesAt + (l.stripTables ? 8 * stripCount : 0);

        std::vector<std::uint8_t> out(2 + 16 * 12 + 4, 0);
        changeToByteOrder(out.data(), 2, 16, kOrder);
        // e points into out, so nothing may be appended until the last entry is in place, or a
        // reallocation would leave it dangling. The number of entry calls must stay equal to the
        // 16 written above, and TIFF wants the tags in ascending order.
        std::uint8_t* e = out.data() + 2;
        const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
            putEntry(e, tag, type, count, value);
            e += 12;
        };
        entry(254, kLong, 1, 0);
        entry(256, kLong, 1, p.width);
        entry(257, kLong, 1, p.height);
        entry(258, kShort, rgb ? 3 : 1, rgb ? bitsAt : p.bitsPerSample);
        entry(259, kShort, 1, 1);
        entry(262, kShort, 1, rgb ? 2 : 1);
        // A single strip has its offset, 8, in the entry itself. Otherwise the entry points to the
        // table of offsets, and tag 279 to the byte counts right behind it.
        entry(273, kLong, l.stripTables ? stripCount : 1, l.stripTables ? tablesAt : 8);
        entry(274, kShort, 1, 1);
        entry(277, kShort, 1, p.samplesPerPixel);
        entry(278, kLong, 1, l.rowsPerStrip);
        entry(279, kLong, l.stripTables ? stripCount : 1,
              l.stripTables ? tablesAt + 4 * stripCount : static_cast<std::uint32_t>(l.imageBytes));
        entry(282, kRational, 1, resolutionAt);
        entry(283, kRational, 1, resolutionAt + 8);
        entry(284, kShort, 1, 1);
        entry(296, kShort, 1, 2);
        entry(317, kShort, 1, 1);
        // The next-directory offset (0) is already in place.
        if (rgb) {
            for (int i = 0; i < 3; ++i) {
                std::uint8_t b[2];
                changeToByteOrder(b, 2, p.bitsPerSample, kOrder);
                out.insert(out.end(), b, b + 2);
            }
        }
        if (l.stripTables) {
            // For 100 rows of 3,000 bytes at 43 rows a strip, stripBytes is 129,000. The offsets
            // are 8, 129,008 and 258,008, and the counts 129,000, 129,000 and the remaining
            // 42,000.
            const std::uint64_t stripBytes = l.rowBytes * l.rowsPerStrip;
            for (std::uint64_t i = 0; i < l.stripCount; ++i)
                append32(out, static_cast<std::uint32_t>(8 + i * stripBytes));
            for (std::uint64_t i = 0; i < l.stripCount; ++i) {
                const std::uint64_t left = l.imageBytes - i * stripBytes;
                append32(out, static_cast<std::uint32_t>(std::min(left, stripBytes)));
            }
        }
        append32(out, wholeDpi(p.xResolution));
        append32(out, 1);
        append32(out, wholeDpi(p.yResolution));
        append32(out, 1);
        write(*file, out.data(), out.size());
    });
}

// Commits if the full height has been written. Past the first check the job is released whatever
// the outcome, so a failed finish cannot be tried again.
std::uint32_t LargeTiffXform::FinishRawDataXform() {
    if (xform_ == nullptr) return SVM_ERR_BUSY;
    if (!isLargeTiffJob(xform_)) {
        ReleaseWrite();
        return SVM_ERR_MODE;
    }
    if (out_ == nullptr || image_ == nullptr) {
        ReleaseWrite();
        return SVM_ERR_BUSY;
    }
    const std::uint32_t rc = detail::guardCode([&] {
        if (rowsWritten_ != image_->RefImageProperty()->height) SVM_CHECK(SVM_ERR_RANGE);
        SVM_CHECK(WriteRearHeader(out_.get()));
        detail::checkAtomic(*out_, out_->commit());
    });
    ReleaseWrite();
    return rc;
}

// Abandons the job, and the output is released without a commit.
std::uint32_t LargeTiffXform::StopXferRawData() {
    if (xform_ == nullptr) return SVM_ERR_BUSY;
    if (!isLargeTiffJob(xform_)) return SVM_ERR_MODE;
    ReleaseWrite();
    return 0;
}

// ---- Reading back ---------------------------------------------------------------

std::uint32_t LargeTiffXform::GetRawDataImageInfo(ISM_IMAGE_INFO* image, signed char infoOnly, std::uint8_t* done) {
    if (image == nullptr || done == nullptr) return SVM_ERR_ARGUMENT;
    *done = 0;
    ReleaseRead();
    const std::uint32_t rc = detail::guardCode([&] {
        const foundation::WString* path = image->GetInFilePath();
        if (path == nullptr || path->empty()) SVM_CHECK(SVM_ERR_MODE);
        if (!EnsurePathStrings()) SVM_CHECK(SVM_ERR_NO_MEMORY);
        SVM_CHECK(inPath_->ComWStrcpy(path));
        // Starts from the caller's property, so fields that the file does not supply keep their
        // values.
        SM_ImageProperty_Struct property = *image->RefImageProperty();
        if (NEW_CMFILE_CLASS(&tiff_.file) != 0 || tiff_.file == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        const std::uint32_t opened = TiffOpenRead(path, &tiff_);
        if (opened == 0) {
            property.width = tiff_.width;
            property.height = tiff_.height;
            property.xResolution = tiff_.xResolution;
            property.yResolution = tiff_.yResolution;
            switch (tiff_.bitsTotal) {
                case 0:
                    SVM_CHECK(SVM_ERR_ARGUMENT);
                    break;
                case 1:
                case 8:
                case 16:
                    property.bitsPerSample = tiff_.bitsTotal;
                    property.samplesPerPixel = 1;
                    break;
                case 24:
                case 48:
                    property.bitsPerSample = tiff_.bitsTotal / 3;
                    property.samplesPerPixel = 3;
                    break;
                default:
                    SVM_CHECK(SVM_ERR_MODE);
            }
        } else if (opened == SVM_ERR_MODE && otherFactory_) {
            // Another TIFF layout: the imaging layer's reader takes over.
            DELETE_CMFILE_CLASS(&tiff_.file);
            tiff_ = TIFF{};
            otherSource_ = otherFactory_();
            if (otherSource_ == nullptr) SVM_CHECK(SVM_ERR_MODE);
            SVM_CHECK(otherSource_->Open(*path, &property));
        } else {
            SVM_CHECK(opened);
        }
        // These checks also cover a property filled in by the other source, which has not been
        // through readDirectory.
        if (property.width == 0 || property.height == 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        if (!IsRawLineDepth(property.bitsPerSample, property.samplesPerPixel)) SVM_CHECK(SVM_ERR_MODE);
        SVM_CHECK(image->SetImageProperty(&property));
        // The caller's image already has the property here. With the read state released, a
        // GetRawData call after this returns SVM_ERR_BUSY.
        if (infoOnly != 0) {
            ReleaseRead();
            return;
        }
        if (NEW_SM_IMAGE_INFO_CLONE(&readImage_, image) != 0 || readImage_ == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        readRowBytes_ = RawRowBytes(property.width, property.bitsPerSample, property.samplesPerPixel);
        if (readRowBytes_ > UINT32_MAX) SVM_CHECK(SVM_ERR_FILE_FORMAT);  // no buffer holds a line
        totalBytes_ = readRowBytes_ * property.height;
        deliveredBytes_ = 0;
    });
    if (rc != 0) ReleaseRead();
    return rc;
}

// Delivers whole lines: a buffer of 10,000 bytes with rows of 3,000 gets 3 lines, or 9,000 bytes.
// A buffer smaller than one row is an error that ends the read.
std::uint32_t LargeTiffXform::GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                                         signed char* last) {
    if (buffer == nullptr || bytesDelivered == nullptr || last == nullptr) return SVM_ERR_ARGUMENT;
    *bytesDelivered = 0;
    *last = 0;
    if (readImage_ == nullptr || (tiff_.file == nullptr && otherSource_ == nullptr)) return SVM_ERR_BUSY;
    std::uint32_t delivered = 0;
    const std::uint32_t rc = detail::guardCode([&] {
        const std::uint64_t fit = bufferSize / readRowBytes_;
        if (fit == 0) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint64_t lines = std::min(fit, (totalBytes_ - deliveredBytes_) / readRowBytes_);
        const auto bytes = static_cast<std::uint32_t>(lines * readRowBytes_);
        if (otherSource_ != nullptr) {
            SVM_CHECK(otherSource_->ReadLines(buffer, static_cast<std::uint32_t>(lines)));
        } else {
            // One offset is enough because readDirectory accepts a file only if its strips lie
            // back to back.
            detail::readAt(tiff_.file, tiff_.dataOffset + deliveredBytes_, buffer, bytes);
            // Read-back delivers 16-bit samples low byte first.
            if (tiff_.littleEndian == 0 && tiff_.bitsPerSample == 16) swapWords(buffer, bytes);
        }
        deliveredBytes_ += bytes;
        delivered = bytes;
    });
    if (rc != 0) {
        ReleaseRead();
        return rc;
    }
    *bytesDelivered = delivered;
    // The read state goes with the last lines, so a further call returns SVM_ERR_BUSY and not an
    // empty success.
    if (deliveredBytes_ == totalBytes_) {
        *last = 1;
        ReleaseRead();
    }
    return 0;
}

std::uint32_t LargeTiffXform::StopGetRawData() {
    ReleaseRead();
    return 0;
}

}  // namespace quenby
