// Quarter turns, scaling into the resize boxes and the thumbnail scaler of
// ImageToImageXform.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "imaging/colour.h"
#include "imaging/operations.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"  // CalcResizeRect
#include "xform_helpers.h"

namespace quenby {

namespace fs = std::filesystem;

namespace {

// Turns scanned pages by quarter turns, scales them to a chosen box and makes thumbnails, writing
// each result through the imaging encoder. Rotation and scaling run in two steps: a Prepare method
// clones the caller's records into the object and checks formats and paths, then the Exec method
// works from those clones and answers busy when they are missing. The thumbnail scaler takes its
// paths and type directly and needs no Prepare. Inside CatchCode a failed SVM_CHECK leaves the
// whole body, and its code becomes the method's result. Rotation and scaling also write the new
// geometry back into the cloned image record.
constexpr std::uint32_t kTurnBandRows = 64;  // turned rows handed to the encoder at once

// The error_code overload keeps a file system failure from throwing; such a failure reads as "not
// there", and so does a folder.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// ---- Turns -----------------------------------------------------------------------------------

std::uint32_t ImageToImageXform::CGImageRotatedByAngle(const imaging::Image& image, double degrees,
                                                       imaging::Image* out) {
    if (out == nullptr) return SVM_ERR_NOT_UPRIGHT;
    // Only exact multiples of 90 pass: 450 gives 5.0 and is accepted, 89.9 gives about 0.9989 and
    // is refused. The finite test comes first because an infinity would equal its own floor.
    const double quarters = degrees / 90.0;
    if (!std::isfinite(quarters) || quarters != std::floor(quarters)) return SVM_ERR_NOT_UPRIGHT;
    // Reducing before the cast keeps the value between -3 and 3, so a huge angle cannot overflow
    // the int. 450 degrees become 5 quarters and then 1; -90 stays -1, as fmod keeps the sign.
    const int turns = static_cast<int>(std::fmod(quarters, 4.0));
    if (imaging::TurnQuarters(image, turns, out) != imaging::Error::None) return SVM_ERR_NOT_UPRIGHT;
    return 0;
}

// Turns the image in place to upright. The turn goes into a second image that replaces the first
// only on success, so a failure leaves the caller's image as it was. The replacement covers the
// whole object, so resolution and profile have to be set after this call, as ExecScaleChange does.
std::uint32_t ImageToImageXform::GetRotatedImage(imaging::Image* image, std::uint32_t orientation) {
    if (image == nullptr) return SVM_ERR_NOT_UPRIGHT;
    const int turns = imaging::UprightQuarterTurns(orientation);
    if (turns == 0) return 0;
    imaging::Image turned;
    if (const std::uint32_t rc = CGImageRotatedByAngle(*image, 90.0 * turns, &turned); rc != 0) return rc;
    *image = std::move(turned);
    return 0;
}

std::uint32_t ImageToImageXform::PrepareImageRotation(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                                                      const ISM_OPTION_INFO* option) {
    // Checked here because CloneRecords is also used without options, by PrepareScaleChange, while
    // the rotation reads its angle from them.
    if (option == nullptr) return SVM_ERR_ARGUMENT;
    if (const std::uint32_t rc = CloneRecords(xform, image, option); rc != 0) return rc;
    return CatchCode([&] {
        const std::uint32_t input = xform_->GetXformInputType();
        // The input may be JPEG or anything read like TIFF, but the output must be plain TIFF, the
        // one format ExecImageRotation encodes.
        if ((input != kFormatJpeg && !ReadsLikeTiff(input)) || xform_->GetXformOutputType() != kFormatTiff) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        // Called for the check alone; the paths are fetched and checked again when the job is
        // executed.
        CheckedPath(image_->GetInFilePath());
        CheckedPath(image_->GetOutFilePath());
    });
}

// Writes the source as an upright TIFF with the requested rotation added. Returns 0 without output
// when the input file is absent, unlike ExecScaleChange, which reports that case as an error.
std::uint32_t ImageToImageXform::ExecImageRotation() {
    if (image_ == nullptr || option_ == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        const fs::path in = PathOf(CheckedPath(image_->GetInFilePath()));
        const fs::path out = PathOf(CheckedPath(image_->GetOutFilePath()));
        if (!Exists(in)) return;  // nothing to turn, nothing written
        // The whole source is held once; the turned rows stream out of it.
        imaging::Image image;
        imaging::ImageProperties source;
        // The pixels arrive as stored; the orientation comes back separately in the properties and
        // is added to the turn below.
        SVM_CHECK(ReadFailureCode(imaging::DecodeImage(in, &image, {}, &source)));
        // Both turns are summed so that the pixels move only once. A requested 90 degrees on a
        // page that needs one quarter turn to be upright gives 1 + 1 = 2, a half turn. The sum may
        // exceed 3: 270 degrees and one quarter give 4.
        const int turns =
            RotationAngleOf(option_->GetRotation()) / 90 + imaging::UprightQuarterTurns(source.orientation);
        // An odd number of quarters exchanges width with height, and with them the horizontal and
        // vertical resolution.
        const bool odd = turns % 2 == 1;
        CheckOutputFolder(out);

        imaging::EncodeOptions options;
        options.format = imaging::Format::Tiff;
        options.width = odd ? image.height : image.width;
        options.height = odd ? image.width : image.height;
        options.input = image.layout;
        imaging::Resolution resolution = EffectiveResolution(image.resolution);
        if (odd) std::swap(resolution.x, resolution.y);
        options.resolution = resolution;
        options.icc = image.icc;
        imaging::Encoder encoder;
        if (!encoder.Open(out, options)) SVM_CHECK(WriteFailureCode(encoder.error()));
        const std::uint64_t rowBytes = imaging::RowBytes(options.width, options.input);
        // Sized for a full band of turned rows, so it uses the output width and not the source
        // width.
        std::vector<std::uint8_t> band(static_cast<std::size_t>(rowBytes * kTurnBandRows));
        for (std::uint32_t y = 0; y < options.height; y += kTurnBandRows) {
            // The last band may be shorter. With 3508 rows, 54 bands of 64 cover 3456 and the last
            // one holds 52.
            const std::uint32_t count = std::min(kTurnBandRows, options.height - y);
            if (imaging::CopyTurnedRows(image, turns, y, count, band.data()) != imaging::Error::None) {
                SVM_CHECK(SVM_ERR_NOT_UPRIGHT);
            }
            if (!encoder.WriteRows(band.data(), count)) SVM_CHECK(WriteFailureCode(encoder.error()));
        }
        // Finish can fail too, so the record is updated only after it has succeeded.
        if (!encoder.Finish()) SVM_CHECK(WriteFailureCode(encoder.error()));

        // Starts from the current property so that the fields not assigned below keep their
        // values.
        SM_ImageProperty_Struct property = *image_->RefImageProperty();
        property.width = options.width;
        property.height = options.height;
        property.xResolution = resolution.x;
        property.yResolution = resolution.y;
        property.bitsPerSample = image.layout.bitsPerSample;
        property.samplesPerPixel = image.layout.colourSamples;
        SVM_CHECK(image_->SetImageProperty(&property));
    });
}

// ---- Scaling ------------------------------------------------------------------------------------

std::uint32_t ImageToImageXform::PrepareScaleChange(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) {
        // An argument error passes through unchanged; every other failure to clone is reported as
        // SVM_ERR_PREPARED.
        return rc == SVM_ERR_ARGUMENT ? rc : SVM_ERR_PREPARED;
    }
    return CatchCode([&] {
        const std::uint32_t input = xform_->GetXformInputType();
        const std::uint32_t output = xform_->GetXformOutputType();
        const bool fromJpeg = input == kFormatJpeg && IsImageFileOutput(output);
        // The Exif JPEG output is open to JPEG input only; TIFF input may go to the other image
        // file outputs.
        const bool fromTiff = ReadsLikeTiff(input) && IsImageFileOutput(output) && output != kFormatJpegExif;
        if (!fromJpeg && !fromTiff) SVM_CHECK(SVM_ERR_MODE);
        CheckedPath(image_->GetInFilePath());
        CheckedPath(image_->GetOutFilePath());
    });
}

// Scales in stored orientation first, then turns the smaller image upright, then encodes. Sizes
// named width and height are upright; those named stored are as the file holds them.
std::uint32_t ImageToImageXform::ExecScaleChange() {
    if (image_ == nullptr || xform_ == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        const fs::path in = PathOf(CheckedPath(image_->GetInFilePath()));
        const fs::path out = PathOf(CheckedPath(image_->GetOutFilePath()));
        const std::uint32_t output = xform_->GetXformOutputType();
        if (!Exists(in)) SVM_CHECK(SVM_ERR_FILE_AF307);
        imaging::ImageProperties source;
        SVM_CHECK(ReadFailureCode(imaging::ReadProperties(in, &source)));
        // Exactly one image is accepted: a multi-page file is refused, and so is a count of zero.
        if (source.imageCount != 1) SVM_CHECK(SVM_ERR_RANGE);

        // The box is fitted to the upright image.
        const bool odd = imaging::UprightQuarterTurns(source.orientation) % 2 == 1;
        // A page stored as 3508 x 2480 that needs one quarter turn is fitted as 2480 x 3508.
        const std::uint32_t uprightWidth = odd ? source.height : source.width;
        const std::uint32_t uprightHeight = odd ? source.width : source.height;
        std::uint32_t width = 0, height = 0;
        SVM_CHECK(CalcResizeRect(static_cast<std::uint16_t>(xform_->GetResizeImage()), uprightWidth, uprightHeight,
                                 &width, &height));
        // The resolution follows the pixels: the page keeps its physical size.
        const imaging::Resolution original = EffectiveResolution(source.resolution);
        // Takes the stored axis that becomes horizontal after the turn. A page 2480 wide at 300
        // dpi scaled to 1240 gets 300 * 1240 / 2480 = 150 dpi. The product is computed in double,
        // so nothing is cut off by integer division.
        const double xDpi = (odd ? original.y : original.x) * width / uprightWidth;
        const double yDpi = (odd ? original.x : original.y) * height / uprightHeight;

        imaging::Image image;
        // Converts the upright target back to the file's own axes for the decoder: an upright 1240
        // x 1754 with an odd turn is decoded as 1754 x 1240.
        const std::uint32_t storedWidth = odd ? height : width, storedHeight = odd ? width : height;
        if (storedWidth == source.width && storedHeight == source.height) {
            SVM_CHECK(ReadFailureCode(imaging::DecodeImage(in, &image)));  // no scaling: the rows as they are
        } else {
            imaging::RowLayout layout = source.rows;
            // Bilevel input gets 8 bits per sample when scaled; other depths stay. The layout has
            // to match the rows DecodeScaled delivers, because they are copied byte for byte.
            layout.bitsPerSample = layout.bitsPerSample == 1 ? 8 : layout.bitsPerSample;
            SVM_CHECK(ReadFailureCode(imaging::AllocateImage(&image, storedWidth, storedHeight, layout)));
            std::uint32_t y = 0;
            SVM_CHECK(ReadFailureCode(imaging::DecodeScaled(
                in, storedWidth, storedHeight,
                [&](const std::uint8_t* row) {
                    // The counter places the rows, so this relies on getting them from top to
                    // bottom, once each.
                    std::memcpy(image.Row(y++), row, static_cast<std::size_t>(image.rowBytes));
                    return true;
                },
                nullptr)));
        }
        SVM_CHECK(GetRotatedImage(&image, source.orientation));
        // Set after the turn, which replaces the whole image object. The values are already in
        // upright axes and must not be swapped again.
        image.resolution = imaging::Resolution{true, xDpi, yDpi};
        image.icc = source.icc;
        // A profile found in the source wins. Only an image without one gets a default, and only
        // for 24-bit RGB or 8-bit grey source rows.
        if (engineProfiles_ && image.icc.empty()) {
            if (source.rows == imaging::kRgb24) image.icc = imaging::SrgbProfile();
            if (source.rows == imaging::kGrey8) image.icc = imaging::GreyGamma22Profile();
        }

        // Filled before encoding because SetDefaultExifTag reads this property. A failure further
        // down therefore leaves the record with the new geometry already set.
        SM_ImageProperty_Struct property = *image_->RefImageProperty();
        property.width = width;
        property.height = height;
        property.xResolution = xDpi;
        property.yResolution = yDpi;
        property.bitsPerSample = image.layout.bitsPerSample;
        property.samplesPerPixel = image.layout.colourSamples;
        SVM_CHECK(image_->SetImageProperty(&property));

        CheckOutputFolder(out);
        imaging::EncodeOptions options;
        options.format = SelectFileFormat(output);
        if (options.format == imaging::Format::Jpeg) options.jpegQuality = JpegQualityOf(xform_->GetImageCompression());
        if (output == kFormatJpeg) SVM_CHECK(SetDefaultExifTag(&options.jpegSegments, &property, xform_));
        // Grey pixels are written as RGB for this output, so a grey profile would no longer match
        // the data and the sRGB one takes its place.
        if (output == kFormatJpegExif && image.layout.colourSamples == 1) {
            options.expandGreyToRgb = true;
            image.icc = imaging::SrgbProfile();
        }
        SVM_CHECK(WriteFailureCode(imaging::EncodeImage(out, image, options)));
    });
}

// ---- Thumbnail ----------------------------------------------------------------------------------

std::uint32_t ImageToImageXform::ExecScaleChangeForThumbnail(const ICMSTR_CLASS* source,
                                                             const ICMSTR_CLASS* destination, std::uint32_t type,
                                                             std::uint16_t /*resizeCode*/) {
    // Null objects and objects without a string are refused before CatchCode, where the strings
    // are dereferenced.
    if (source == nullptr || destination == nullptr || source->ComGetWString() == nullptr ||
        destination->ComGetWString() == nullptr) {
        return SVM_ERR_ARGUMENT;
    }
    // One type value carries both formats; XformInput and XformOutput take it apart. A pair that
    // cannot be handled is refused before a file is touched.
    const std::uint32_t input = XformInput(type);
    if (input != kFormatJpeg && input != kFormatJpegExif && !ReadsLikeTiff(input)) return SVM_ERR_ARGUMENT;
    const imaging::Format format = SelectFileFormat(XformOutput(type));
    if (format == imaging::Format::Unknown) return SVM_ERR_ARGUMENT;
    return CatchCode([&] {
        const fs::path in = PathOf(*source->ComGetWString());
        const fs::path out = PathOf(*destination->ComGetWString());
        if (!Exists(in)) SVM_CHECK(SVM_ERR_FILE_AF307);
        imaging::ImageProperties properties;
        SVM_CHECK(ReadFailureCode(imaging::ReadProperties(in, &properties)));
        if (properties.imageCount != 1) SVM_CHECK(SVM_ERR_RANGE);
        imaging::Image thumbnail;
        SVM_CHECK(ReadFailureCode(imaging::MakeThumbnail(in, kThumbnailSide, &thumbnail)));
        CheckOutputFolder(out);
        imaging::EncodeOptions options;
        options.format = format;
        // The thumbnail is written without a colour profile, whatever its output format.
        thumbnail.icc.clear();
        if (format == imaging::Format::Jpeg) {
            options.jpegQuality = kThumbnailQuality;
            options.expandGreyToRgb = true;
        }
        SVM_CHECK(WriteFailureCode(imaging::EncodeImage(out, thumbnail, options)));
    });
}

}  // namespace quenby
