// The large-TIFF source: a large TIFF (or any TIFF: large TIFF is read like
// TIFF) converted into an ordinary output. Rows are read through the imaging
// layer's TIFF decoder, whatever the file's compression, strips or photometric
// rule, converted to the rows the output takes, and pushed into the encoder
// band by band.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "imaging/colour.h"
#include "imaging/operations.h"
#include "quenby/svm_check.h"
#include "xform_helpers.h"

namespace quenby {

namespace fs = std::filesystem;

namespace {

// Rows decoded, converted and encoded in one step. Both band buffers are sized from it, so memory
// grows with the row width and not with the image height: 32 rows of 10000 pixels at 3 bytes take
// 960000 bytes.
constexpr std::uint32_t kBandRows = 32;

// A uniquely named file in a folder, removed when the holder goes.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    // An empty path means Create never reserved a file. The error_code form of remove keeps a
    // failed deletion from throwing out of the destructor, which may be running while another
    // error unwinds.
    ~TemporaryFile() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    // A copy would delete the file while the other holder still uses it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Reserves "<folder>Ysq_tmpLT??????.TIF"; 0xAF400 when it cannot be made.
    void Create(const foundation::WString& folder) {
        std::string name = PathOf(folder).string();
        if (name.empty()) SVM_CHECK(SVM_ERR_NOT_WRITABLE);
        if (name.back() != '/') name += '/';
        name += "Ysq_tmpLTXXXXXX.TIF";
        // The 4 is the length of ".TIF", the suffix mkstemps keeps while it replaces the six X in
        // place. The call also creates the file, which reserves the name; the descriptor is then
        // closed because only the path is needed.
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) SVM_CHECK(SVM_ERR_NOT_WRITABLE);
        ::close(fd);
        path_ = name;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

// A 16-bit grey file, for example, becomes 8 bits x 1 for 4320 and 8 bits x 3 for 4321, and stays
// 16 bits x 1 for TIFF.
imaging::RowLayout ImageToImageXform::LTiffTargetLayout(const imaging::RowLayout& file, std::uint32_t output) {
    switch (output) {
        case kFormatJpeg:
            return imaging::RowLayout{8, file.colourSamples};
        case kFormatJpegExif:
            return imaging::kRgb24;
        default:
            return imaging::RowLayout{file.bitsPerSample, file.colourSamples};
    }
}

std::uint32_t ImageToImageXform::GetLTIFFileBytesAtOffset(const std::uint8_t* fileRows, const imaging::RowLayout& file,
                                                          std::uint8_t* targetRows, const imaging::RowLayout& target,
                                                          std::uint32_t width, std::uint32_t count) {
    // Rows with alpha are refused here rather than flattened, so the caller has to supply rows
    // without it.
    if (fileRows == nullptr || targetRows == nullptr || file.alpha || !imaging::IsValidLayout(file) ||
        !imaging::IsValidLayout(target)) {
        return SVM_ERR_MODE;
    }
    // The two strides differ whenever depth or sample count changes, so each buffer is stepped by
    // its own; both must hold count rows.
    const std::uint64_t from = imaging::RowBytes(width, file), to = imaging::RowBytes(width, target);
    for (std::uint32_t r = 0; r < count; ++r) {
        if (!imaging::ConvertRow(fileRows + from * r, file, targetRows + to * r, target, width, nullptr)) {
            return SVM_ERR_MODE;
        }
    }
    return 0;
}

std::uint32_t ImageToImageXform::PrepareLTiffXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    // The checks below read the cloned records. When one fails, nothing here releases the clones,
    // so Initialize is needed before the next Prepare.
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) return rc;
    return CatchCode([&] {
        if (!ReadsLikeTiff(xform_->GetXformInputType()) || !IsImageFileOutput(xform_->GetXformOutputType())) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        CheckedPath(image_->GetInFilePath());
        CheckedPath(image_->GetOutFilePath());
    });
}

std::uint32_t ImageToImageXform::ExecXferLTiffData() {
    if (image_ == nullptr || xform_ == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        const fs::path in = PathOf(CheckedPath(image_->GetInFilePath()));
        const fs::path out = PathOf(CheckedPath(image_->GetOutFilePath()));
        const std::uint32_t output = xform_->GetXformOutputType();
        CheckInputExists(in);
        CheckOutputFolder(out);
        imaging::ImageProperties stored;
        SVM_CHECK(ReadFailureCode(imaging::ReadProperties(in, &stored)));

        // A file to be stood upright is turned into an intermediate of the
        // temporary folder, never beside the output.
        fs::path source = in;
        // Declared before the decoder, so it is destroyed after it: the intermediate is deleted
        // only once the decoder reading it is gone.
        TemporaryFile upright;
        // Only a file that needs turning is decoded whole into memory; every other file goes
        // straight to the band loop.
        if (imaging::UprightQuarterTurns(stored.orientation) != 0) {
            imaging::Image image;
            SVM_CHECK(ReadFailureCode(imaging::DecodeImage(in, &image)));
            SVM_CHECK(GetRotatedImage(&image, stored.orientation));
            upright.Create(tempFolder_);
            imaging::EncodeOptions tiff;
            tiff.format = imaging::Format::Tiff;
            SVM_CHECK(WriteFailureCode(imaging::EncodeImage(upright.path(), image, tiff)));
            source = upright.path();
        }

        imaging::Decoder decoder;
        if (!decoder.Open(source)) SVM_CHECK(ReadFailureCode(decoder.error()));
        // These are the properties of the file actually read. For a 6000 x 4000 input with
        // orientation 6 that is the turned intermediate, so width is 4000 and height 6000.
        const imaging::ImageProperties& p = decoder.properties();
        const imaging::RowLayout target = LTiffTargetLayout(p.rows, output);
        const imaging::Resolution resolution = EffectiveResolution(p.resolution);

        imaging::EncodeOptions options;
        options.format = SelectFileFormat(output);
        options.width = p.width;
        options.height = p.height;
        options.input = target;
        options.resolution = resolution;
        // When grey is expanded to R, G, B, the file's grey profile no longer describes the
        // samples, so sRGB takes its place. With an unchanged sample count the file's own profile
        // is kept.
        options.icc = target.colourSamples == p.rows.colourSamples ? p.icc : imaging::SrgbProfile();
        if (options.format == imaging::Format::Jpeg) options.jpegQuality = JpegQualityOf(xform_->GetImageCompression());
        if (output == kFormatJpeg) {
            // Works on a copy, so the held record keeps its values while the tags describe what is
            // written: the upright size, the effective resolution and the target depth, which is 8
            // even for a 16-bit file.
            SM_ImageProperty_Struct property = *image_->RefImageProperty();
            property.width = p.width;
            property.height = p.height;
            property.xResolution = resolution.x;
            property.yResolution = resolution.y;
            property.bitsPerSample = target.bitsPerSample;
            property.samplesPerPixel = target.colourSamples;
            SVM_CHECK(SetDefaultExifTag(&options.jpegSegments, &property, xform_));
        }
        imaging::Encoder encoder;
        if (!encoder.Open(out, options)) SVM_CHECK(WriteFailureCode(encoder.error()));
        // With equal layouts the decoded rows go to the encoder directly, and the second buffer
        // stays empty.
        const bool same = target == p.rows;
        std::unique_ptr<imaging::ThumbnailRows> thumbnail;
        if (output == kFormatJpegExif && !thumbnailOutput_.empty()) {
            thumbnail = std::make_unique<imaging::ThumbnailRows>(p.width, p.height, target, kThumbnailSide);
        }
        std::vector<std::uint8_t> fileRows(static_cast<std::size_t>(decoder.rowBytes() * kBandRows));
        std::vector<std::uint8_t> targetRows(
            same ? 0 : static_cast<std::size_t>(imaging::RowBytes(p.width, target) * kBandRows));
        // The last band may be shorter: a height of 100 gives bands of 32, 32, 32 and 4 rows. The
        // decoder and the encoder both advance row by row, so bands have to be handled in order.
        for (std::uint32_t y = 0; y < p.height; y += kBandRows) {
            const std::uint32_t count = std::min(kBandRows, p.height - y);
            if (!decoder.ReadRows(fileRows.data(), count)) SVM_CHECK(ReadFailureCode(decoder.error()));
            if (!same) {
                SVM_CHECK(GetLTIFFileBytesAtOffset(fileRows.data(), p.rows, targetRows.data(), target, p.width, count));
            }
            const std::uint8_t* rows = same ? fileRows.data() : targetRows.data();
            if (!encoder.WriteRows(rows, count)) SVM_CHECK(WriteFailureCode(encoder.error()));
            const std::uint64_t rowBytes = imaging::RowBytes(p.width, target);
            // The thumbnail is fed the converted rows, matching the target layout it was built
            // with.
            for (std::uint32_t r = 0; thumbnail && r < count; ++r) thumbnail->PushRow(rows + rowBytes * r);
        }
        if (!encoder.Finish()) SVM_CHECK(WriteFailureCode(encoder.error()));
        // Comes after Finish, so a conversion that fails earlier writes no thumbnail.
        if (thumbnail) WriteThumbnail(thumbnail.get(), resolution);
    });
}

}  // namespace quenby
