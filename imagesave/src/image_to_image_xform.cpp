// The conversions of ImageToImageXform on the imaging layer.
#include "image_to_image_xform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "catch_code.h"
#include "cmfile_class.h"
#include "format_codes.h"
#include "imaging/colour.h"
#include "imaging/operations.h"
#include "quenby/svm_check.h"
#include "xform_helpers.h"
#include "ysqcml_func.h"

namespace quenby {

namespace fs = std::filesystem;

// ---- Helpers shared by the conversions -------------------------------------------------

fs::path PathOf(const foundation::WString& path) { return fs::path(path.toUtf8()); }

// Tells the two failures apart: a null pointer is an argument error, an empty string a mode error.
// The result refers to the caller's own string, so it stays valid only while the record holding
// that string does.
const foundation::WString& CheckedPath(const foundation::WString* path) {
    if (path == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
    if (path->empty()) SVM_CHECK(SVM_ERR_MODE);
    return *path;
}

// Passing an error_code stops the filesystem call from throwing. A missing path, a folder and a
// failed query all answer false and so end as the same file format error.
void CheckInputExists(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) SVM_CHECK(SVM_ERR_FILE_FORMAT);
}

// A bare name such as "page.tif" has an empty parent path and passes, since it lands in the
// current folder. For any other path the parent must already be a folder; nothing is created here.
void CheckOutputFolder(const fs::path& output) {
    std::error_code ec;
    const fs::path folder = output.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) SVM_CHECK(SVM_ERR_NOT_WRITABLE);
}

// Both axes fall back together, so a caller never mixes a resolution from the file with the
// default.
imaging::Resolution EffectiveResolution(const imaging::Resolution& resolution) {
    if (resolution.known) return resolution;
    return imaging::Resolution{true, kDefaultResolution, kDefaultResolution};
}

// Rounds halves up: 299.5 gives 300 and 72.4 gives 72. The negated comparison also catches NaN,
// which fails every ordering test, and the upper limit avoids a cast beyond the range of int,
// which is undefined.
int WholeDpiRounded(double dpi) {
    const double rounded = std::floor(dpi + 0.5);
    if (!(rounded >= 0)) return 0;
    return rounded > 2147483647.0 ? 2147483647 : static_cast<int>(rounded);
}

// Works on a copy of the record's present property, so fields not assigned here keep their values
// when the whole struct is set again.
void StoreGeometry(const imaging::ImageProperties& p, ISM_IMAGE_INFO* image) {
    const imaging::Resolution resolution = EffectiveResolution(p.resolution);
    SM_ImageProperty_Struct property = *image->RefImageProperty();
    property.width = p.width;
    property.height = p.height;
    property.xResolution = resolution.x;
    property.yResolution = resolution.y;
    property.bitsPerSample = p.rows.bitsPerSample;
    property.samplesPerPixel = p.rows.colourSamples;
    SVM_CHECK(image->SetImageProperty(&property));
}

bool IsImageFileOutput(std::uint32_t output) {
    return output == kFormatJpeg || output == kFormatJpegExif || output == kFormatTiff || output == kFormatPng ||
           output == kFormatLargeTiff;
}

bool ReadsLikeTiff(std::uint32_t input) { return input == kFormatTiff || input == kFormatLargeTiff; }

namespace {

constexpr std::int16_t kCompressionLow = 4460;
constexpr std::uint16_t kThumbnailResizeCode = 4554;
constexpr std::int16_t kCompressionMiddle = 4461;

// The engine image's rows of one pixel type.
struct EngineLayout {
    imaging::RowLayout rows;  // the layer's layout of the same pixels
    // The stride of the engine's rows. It sizes the page buffer and is also the byte count used
    // when grey and bilevel rows are copied or inverted.
    std::uint32_t bytesPerRow;
};

// A type that is neither grey nor colour is laid out as one bit per pixel. The row copying in the
// two engine image conversions has the same fallback, so the three must change together.
EngineLayout EngineLayoutOf(std::int32_t type, std::uint32_t width) {
    switch (type) {
        case PATIMG_TYPE_GRAY:
            return {imaging::kGrey8, ComGetBytesPerLineForGray8(width)};
        case PATIMG_TYPE_COLOR:
            return {imaging::kRgb24, ComGetBytesPerLineForColor24(width)};
        default:
            return {imaging::kBilevel, ComGetBytesPerLineForBW(width)};
    }
}

// Owns one file object for a scope, so the file is closed and deleted also when a failed check
// leaves that scope early. Copying is barred because two owners would delete the same object
// twice.
struct ScopedFile {
    ICMFILE_CLASS* file = nullptr;
    ScopedFile() {
        if (NEW_CMFILE_CLASS(&file) != 0 || file == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
    }
    ~ScopedFile() {
        if (file != nullptr) {
            file->ComFClose();
            DELETE_CMFILE_CLASS(&file);
        }
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
};

// The Exif step's thumbnail maker: the thumbnail scaler on a JPEG.
std::uint32_t MakeThumbnailFile(const foundation::WString& source, const foundation::WString& thumbnail) {
    // Both pointers start as null so the cleanup at the end deletes only what was made, and the
    // code starts as out of memory so that a failure to build either string is reported without a
    // branch of its own.
    ICMSTR_CLASS* from = nullptr;
    ICMSTR_CLASS* to = nullptr;
    std::uint32_t rc = SVM_ERR_NO_MEMORY;
    const auto room = [](const foundation::WString& s) { return static_cast<unsigned int>(s.length() + 1); };
    if (NEW_CMSTR_CLASS_WSTR_LEN(&from, &source, room(source)) == 0 &&
        NEW_CMSTR_CLASS_WSTR_LEN(&to, &thumbnail, room(thumbnail)) == 0) {
        rc = ImageToImageXform::ExecScaleChangeForThumbnail(from, to, MakeXformType(kFormatJpeg, kFormatJpeg),
                                                            kThumbnailResizeCode);
    }
    if (from != nullptr) DELETE_CMSTR_CLASS(&from);
    if (to != nullptr) DELETE_CMSTR_CLASS(&to);
    return rc;
}

}  // namespace

// Gives degrees for the three turning codes, for example 4752 gives 180. kRotationNone and unknown
// codes alike mean no turn.
int RotationAngleOf(std::int16_t rotationCode) {
    switch (rotationCode) {
        case 4751:
            return 90;
        case 4752:
            return 180;
        case 4753:
            return 270;
        default:
            return 0;
    }
}

// Only the low and middle codes reduce quality. Every other value, including one that was never
// set to a known code, encodes at 99.
int JpegQualityOf(std::int16_t imageCompression) {
    switch (imageCompression) {
        case kCompressionLow:
            return 42;
        case kCompressionMiddle:
            return 67;
        default:
            return 99;
    }
}

namespace {

// The module's code for an imaging failure; a missing file or folder gives notFound.
std::uint32_t FailureCode(imaging::Error error, std::uint32_t notFound) {
    // TooLarge shares the memory code because both mean the image cannot be held. None gives 0,
    // which lets callers put a library result straight through SVM_CHECK without testing it first.
    switch (error) {
        case imaging::Error::None:
            return 0;
        case imaging::Error::NotFound:
            return notFound;
        case imaging::Error::TooLarge:
        case imaging::Error::NoMemory:
            return SVM_ERR_NO_MEMORY;
        default:
            return SVM_ERR_IMAGE_IO;
    }
}

}  // namespace

// The same NotFound means different things by direction: on reading, the input is missing, which
// counts as a file format error.
std::uint32_t ReadFailureCode(imaging::Error error) { return FailureCode(error, SVM_ERR_FILE_FORMAT); }

// On writing, NotFound points at the destination, so it is reported as not writable.
std::uint32_t WriteFailureCode(imaging::Error error) { return FailureCode(error, SVM_ERR_NOT_WRITABLE); }

// ---- Lifecycle ------------------------------------------------------------------------

ImageToImageXform::ImageToImageXform() = default;

// The raw run must end before anything else is released, because its encoder waits on this object
// and would otherwise be left with members that are going away.
ImageToImageXform::~ImageToImageXform() {
    EndRawRun(SVM_ERR_CANCELLED);
    ReleaseReadBack();
    ReleaseRecords();
}

// CloneRecords refuses to work while one of these pointers is set, so releasing them is what makes
// the object ready for another conversion. The null checks allow a call at any stage, even after a
// partly failed clone.
void ImageToImageXform::ReleaseRecords() {
    if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
    if (xform_ != nullptr) DELETE_SM_XFORM_INFO(&xform_);
    if (option_ != nullptr) DELETE_SM_OPTION_INFO(&option_);
}

// A total of zero is also the sign that no read-back is set up: GetRawData answers busy until
// GetRawDataImageInfo fills it again. The image record is left alone here.
void ImageToImageXform::ReleaseReadBack() {
    readDecoder_.reset();
    readRow_.clear();
    readRowOffset_ = 0;
    totalBytes_ = 0;
    deliveredBytes_ = 0;
}

// Call this between conversions, since each prepare step needs empty record pointers. The
// temporary folder and the read-back state survive it; Terminate clears those as well.
std::uint32_t ImageToImageXform::Initialize() {
    // A live encoding is stopped first: its encoder waits on this object.
    EndRawRun(SVM_ERR_CANCELLED);
    ReleaseRecords();
    thumbnailOutput_ = foundation::WString();
    preparedThumbnail_ = foundation::WString();
    jpegInfo_ = JPEGInfomation{};
    return 0;
}

// The run is ended before handoff_ is dropped, so that a live encoding is not still using it.
// Afterwards the temporary folder must be set again before an Exif conversion.
std::uint32_t ImageToImageXform::Terminate() {
    EndRawRun(SVM_ERR_CANCELLED);
    handoff_.reset();
    ReleaseReadBack();
    ReleaseRecords();
    tempFolder_ = foundation::WString();
    return 0;
}

// An empty string is accepted at this point; it is ExecXferExifImg that refuses to run without a
// folder.
std::uint32_t ImageToImageXform::SetTempFolderPath(const ICMSTR_CLASS* path) {
    if (path == nullptr || path->ComGetWString() == nullptr) return SVM_ERR_ARGUMENT;
    tempFolder_ = *path->ComGetWString();
    return 0;
}

// Takes the same lock as SetErrorMessage, so a code stored from another thread is read without a
// data race.
std::uint32_t ImageToImageXform::GetErrorMessage() const {
    std::lock_guard lock(errorMutex_);
    return error_;
}

void ImageToImageXform::SetErrorMessage(std::uint32_t code) {
    std::lock_guard lock(errorMutex_);
    error_ = code;
}

// Both TIFF codes give the same library format, so the difference between them is lost in the
// result. Codes without an image file format, such as the PDF ones, give Unknown, which
// ExecXferFileData rejects as a mode error.
imaging::Format ImageToImageXform::SelectFileFormat(std::uint32_t code) {
    switch (code) {
        case kFormatJpeg:
        case kFormatJpegExif:
            return imaging::Format::Jpeg;
        case kFormatTiff:
        case kFormatLargeTiff:
            return imaging::Format::Tiff;
        case kFormatPng:
            return imaging::Format::Png;
        default:
            return imaging::Format::Unknown;
    }
}

// The conversions work on these clones and not on the caller's records. If a later clone fails,
// the earlier ones stay: with xform_ made and the image clone refused, the next prepare call gets
// SVM_ERR_PREPARED until Initialize or Terminate has released them.
std::uint32_t ImageToImageXform::CloneRecords(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                                              const ISM_OPTION_INFO* option) {
    if (xform_ != nullptr || image_ != nullptr || option_ != nullptr) return SVM_ERR_PREPARED;
    if (xform == nullptr || image == nullptr) return SVM_ERR_ARGUMENT;
    if (const std::uint32_t rc = NEW_SM_XFORM_INFO_CLONE(&xform_, xform); rc != 0) return rc;
    if (const std::uint32_t rc = NEW_SM_IMAGE_INFO_CLONE(&image_, image); rc != 0) return rc;
    // The option record may be absent; only the Exif conversion insists on one.
    if (option != nullptr) {
        if (const std::uint32_t rc = NEW_SM_OPTION_INFO_CLONE(&option_, option); rc != 0) return rc;
    }
    return 0;
}

// ---- Exif image -------------------------------------------------------------------------

std::uint32_t ImageToImageXform::PrepareExifImgXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                                                     const ISM_OPTION_INFO* option) {
    // Tested before cloning, so a missing option leaves the object unprepared and free for another
    // attempt.
    if (option == nullptr) return SVM_ERR_ARGUMENT;
    if (const std::uint32_t rc = CloneRecords(xform, image, option); rc != 0) return rc;
    return CatchCode([&] {
        if (xform_->GetXformInputType() != kFormatJpeg || xform_->GetXformOutputType() != kFormatJpegExif) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        const foundation::WString* in = image_->GetInFilePath();
        if (in == nullptr) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        {
            // The inner block closes the file before ReadProperties opens the same path again
            // below.
            ScopedFile file;
            if (file.file->ComFOpen(in, ICMFILE_CLASS::kModeRead) != 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
            if (getJPEGInfo(file.file, &jpegInfo_) != 0) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        }
        // The default resolution is set first and replaced only when the file can be read and
        // states its own. A failure to read the properties is therefore not a failure of the
        // prepare step.
        SM_ImageProperty_Struct property = *image_->RefImageProperty();
        property.xResolution = kDefaultResolution;
        property.yResolution = kDefaultResolution;
        imaging::ImageProperties source;
        if (imaging::ReadProperties(PathOf(*in), &source) == imaging::Error::None && source.resolution.known) {
            property.xResolution = source.resolution.x;
            property.yResolution = source.resolution.y;
        }
        // Size comes from the parsed JPEG header data. The pixel format is fixed at 8 bits and
        // three samples, which agrees with ExecXferFileData turning grey pages into colour for
        // this output.
        property.width = jpegInfo_.width;
        property.height = jpegInfo_.height;
        property.bitsPerSample = 8;
        property.samplesPerPixel = 3;
        SVM_CHECK(image_->SetImageProperty(&property));
    });
}

// Needs the records from PrepareExifImgXform and a temporary folder. On success the input file is
// deleted, unless input and output are the same file, in which case deleting it would destroy the
// result.
std::uint32_t ImageToImageXform::ExecXferExifImg() {
    if (image_ == nullptr || option_ == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        // A thumbnail the conversion before made on its way is taken as it is.
        struct Consumed {
            const foundation::WString& path;
            // Runs on every way out of the conversion, including a failed path check, because the
            // object is created before the first check. The prepared thumbnail is thus used for
            // one attempt at most.
            ~Consumed() {
                if (!path.empty()) ComDeleteFile(&path);
            }
        } prepared{preparedThumbnail_};
        const foundation::WString& in = CheckedPath(image_->GetInFilePath());
        const foundation::WString& out = CheckedPath(image_->GetOutFilePath());
        if (tempFolder_.empty()) SVM_CHECK(SVM_ERR_NOT_WRITABLE);
        CheckOutputFolder(PathOf(out));
        std::error_code ec;
        // A path alone is not enough, since WriteThumbnail may have failed without a word. If the
        // file is not there, the other branch has the Exif step make a thumbnail through
        // MakeThumbnailFile.
        if (!prepared.path.empty() && fs::is_regular_file(PathOf(prepared.path), ec)) {
            SVM_CHECK(XformJpegToExifJpegWithThumbnail(in, out, tempFolder_, option_, *image_->RefImageProperty(),
                                                       prepared.path));
        } else {
            SVM_CHECK(
                XformJpegToExifJpeg(in, out, tempFolder_, option_, *image_->RefImageProperty(), MakeThumbnailFile));
        }
        // The input has become the output.
        if (!fs::equivalent(PathOf(in), PathOf(out), ec)) ComDeleteFile(&in);
    });
}

// ---- File data ----------------------------------------------------------------------------

std::uint32_t ImageToImageXform::PrepareFileDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) return rc;
    return CatchCode([&] {
        const std::uint32_t input = xform_->GetXformInputType();
        // PNG is accepted as an output but not as an input here, whereas PrepareFileToPatImgXform
        // does read it.
        if ((input != kFormatJpeg && !ReadsLikeTiff(input)) || !IsImageFileOutput(xform_->GetXformOutputType())) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        // Only tests that both paths are present. Whether the input file and the output folder
        // exist is checked when the conversion runs, as they may change in between.
        CheckedPath(image_->GetInFilePath());
        CheckedPath(image_->GetOutFilePath());
    });
}

// Adds one segment at the end of the list and leaves those already there in place. An absent or
// empty device name leaves the model tag at its initial value.
std::uint32_t ImageToImageXform::SetDefaultExifTag(std::vector<imaging::JpegSegment>* segments,
                                                   const SM_ImageProperty_Struct* property,
                                                   const ISM_XFORM_INFO* xform) {
    if (segments == nullptr || property == nullptr || xform == nullptr) return SVM_ERR_ARGUMENT;
    return CatchCode([&] {
        DefaultExifTags tags;
        if (const foundation::WString* model = xform->GetDeviceName(); model != nullptr) {
            // The device name counts when it has text within its first 64 units.
            const std::size_t units = std::min<std::size_t>(model->length(), 64);
            if (units > 0) tags.model = model->toUtf8();
        }
        if (const foundation::WString* software = xform->GetSoftwareName(); software != nullptr) {
            tags.software = software->toUtf8();
        }
        SVM_CHECK(ExifDateTimeNow(&tags.dateTime));
        // WholeDpiRounded never returns a negative number, so the cast to unsigned cannot wrap
        // into a huge resolution.
        tags.xResolution = static_cast<std::uint32_t>(WholeDpiRounded(property->xResolution));
        tags.yResolution = static_cast<std::uint32_t>(WholeDpiRounded(property->yResolution));
        tags.grey = property->samplesPerPixel == 1;
        imaging::JpegSegment segment;
        // 0xE1 is the JPEG APP1 marker, the segment type in which Exif data is stored.
        segment.marker = 0xE1;
        SVM_CHECK(MakeDefaultExifPayload(tags, &segment.payload));
        segments->push_back(std::move(segment));
    });
}

// An upright source is streamed in small groups of rows, while a turned one is decoded whole. The
// input is examined before the output folder, so when both are bad the caller hears about the
// input.
std::uint32_t ImageToImageXform::ExecXferFileData() {
    if (image_ == nullptr || xform_ == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        const fs::path in = PathOf(CheckedPath(image_->GetInFilePath()));
        const fs::path out = PathOf(CheckedPath(image_->GetOutFilePath()));
        const std::uint32_t output = xform_->GetXformOutputType();
        CheckInputExists(in);
        imaging::ImageProperties source;
        SVM_CHECK(ReadFailureCode(imaging::ReadProperties(in, &source)));
        CheckOutputFolder(out);

        imaging::EncodeOptions options;
        options.format = SelectFileFormat(output);
        if (options.format == imaging::Format::Unknown) SVM_CHECK(SVM_ERR_MODE);
        options.icc = source.icc;
        if (options.format == imaging::Format::Jpeg) options.jpegQuality = JpegQualityOf(xform_->GetImageCompression());
        // A grey page becomes 24-bit colour on its way into the Exif JPEG.
        if (output == kFormatJpegExif && source.grey) {
            // The source's grey profile would not describe three-channel pixels, so the sRGB
            // profile replaces it together with the expansion.
            options.expandGreyToRgb = true;
            options.icc = imaging::SrgbProfile();
        }
        // An odd number of quarter turns exchanges the axes, so the resolutions must follow: a
        // page of 300 by 600 dpi turned once is written as 600 by 300.
        const int turns = imaging::UprightQuarterTurns(source.orientation);
        imaging::Resolution resolution = EffectiveResolution(source.resolution);
        if (turns % 2 == 1) std::swap(resolution.x, resolution.y);
        options.resolution = resolution;
        // Only the plain JPEG gets the default tags at this point; the Exif JPEG receives its own
        // block from the Exif conversion. The property is a local copy, so the image record keeps
        // its values.
        if (output == kFormatJpeg) {
            SM_ImageProperty_Struct property = *image_->RefImageProperty();
            property.xResolution = resolution.x;
            property.yResolution = resolution.y;
            property.samplesPerPixel = source.grey ? 1 : 3;
            SVM_CHECK(SetDefaultExifTag(&options.jpegSegments, &property, xform_));
        }

        // The Exif JPEG's thumbnail, gathered from the rows as they go.
        std::unique_ptr<imaging::ThumbnailRows> thumbnail;
        if (output == kFormatJpegExif && !thumbnailOutput_.empty()) {
            // Sized for the upright image, as that is how the rows arrive: a source 4000 wide and
            // 3000 high with one quarter turn is announced as 3000 by 4000. The row layout is the
            // source's, since rows are pushed before any grey expansion.
            thumbnail = std::make_unique<imaging::ThumbnailRows>(turns % 2 == 1 ? source.height : source.width,
                                                                 turns % 2 == 1 ? source.width : source.height,
                                                                 source.rows, kThumbnailSide);
        }
        if (turns != 0) {
            // Turning needs the whole image; the upright copy is written with orientation 1.
            imaging::Image image;
            SVM_CHECK(ReadFailureCode(imaging::DecodeImage(in, &image)));
            SVM_CHECK(GetRotatedImage(&image, source.orientation));
            SVM_CHECK(WriteFailureCode(imaging::EncodeImage(out, image, options)));
            if (thumbnail) {
                for (std::uint32_t y = 0; y < image.height; ++y) thumbnail->PushRow(image.Row(y));
                WriteThumbnail(thumbnail.get(), options.resolution);
            }
            return;
        }
        imaging::Decoder decoder;
        if (!decoder.Open(in)) SVM_CHECK(ReadFailureCode(decoder.error()));
        const imaging::ImageProperties& p = decoder.properties();
        // Size and layout are taken from the open decoder because its rows go to the encoder
        // unchanged, so the two sides must agree exactly.
        options.width = p.width;
        options.height = p.height;
        options.input = p.rows;
        imaging::Encoder encoder;
        if (!encoder.Open(out, options)) SVM_CHECK(WriteFailureCode(encoder.error()));
        constexpr std::uint32_t kRowsAtOnce = 16;
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(decoder.rowBytes()) * kRowsAtOnce);
        for (std::uint32_t y = 0; y < p.height; y += kRowsAtOnce) {
            // The last group may be short: a height of 100 gives six groups of 16 and one of 4.
            const std::uint32_t count = std::min(kRowsAtOnce, p.height - y);
            if (!decoder.ReadRows(rows.data(), count)) SVM_CHECK(ReadFailureCode(decoder.error()));
            if (!encoder.WriteRows(rows.data(), count)) SVM_CHECK(WriteFailureCode(encoder.error()));
            for (std::uint32_t r = 0; thumbnail && r < count; ++r)
                thumbnail->PushRow(rows.data() + decoder.rowBytes() * r);
        }
        // Completing the file can still fail after every row was accepted, so it has its own
        // check. The thumbnail is written only once the main file is complete.
        if (!encoder.Finish()) SVM_CHECK(WriteFailureCode(encoder.error()));
        if (thumbnail) WriteThumbnail(thumbnail.get(), options.resolution);
    });
}

void ImageToImageXform::WriteThumbnail(imaging::ThumbnailRows* rows, const imaging::Resolution& resolution) {
    // Without it the Exif step scales the JPEG itself: a failure here is no failure.
    imaging::Image image;
    if (rows->Finish(&image) != imaging::Error::None) return;
    image.resolution = resolution;
    imaging::EncodeOptions options;
    options.format = imaging::Format::Jpeg;
    options.jpegQuality = kThumbnailQuality;
    // Makes the thumbnail three-channel even for a grey page, like the Exif JPEG it belongs to.
    options.expandGreyToRgb = true;
    imaging::EncodeImage(PathOf(thumbnailOutput_), image, options);
}

// ---- Engine image -------------------------------------------------------------------------

std::uint32_t ImageToImageXform::PrepareFileToPatImgXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) return rc;
    return CatchCode([&] {
        const std::uint32_t input = xform_->GetXformInputType();
        if (xform_->GetXformOutputType() != kFormatMemory ||
            (input != kFormatJpeg && input != kFormatPng && !ReadsLikeTiff(input))) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        CheckedPath(image_->GetInFilePath());
    });
}

// The page must come without a buffer, so that no pixels it already holds are lost. On success it
// takes over a block from malloc, which its holder has to release with free; on failure its fields
// are left as they were.
std::uint32_t ImageToImageXform::ExecXferFileToPatImg(PATIMG* page) {
    if (image_ == nullptr) return SVM_ERR_BUSY;
    if (page == nullptr) return SVM_ERR_NULL_PATIMG;
    if (page->buffer != nullptr) return SVM_ERR_BUSY;
    unsigned char* pixels = nullptr;
    const std::uint32_t rc = CatchCode([&] {
        const fs::path in = PathOf(CheckedPath(image_->GetInFilePath()));
        CheckInputExists(in);
        imaging::Decoder decoder;
        imaging::DecodeOptions options;
        // Reduced decoding is requested for JPEG only, judged by the file's content and not by the
        // input code. Other formats are decoded at full size whatever decodeScale_ says.
        const bool scaled = decodeScale_ > 1 && imaging::DetectFileFormat(in) == imaging::Format::Jpeg;
        if (scaled) options.scaleDenominator = decodeScale_;
        if (!decoder.Open(in, options)) SVM_CHECK(ReadFailureCode(decoder.error()));
        const imaging::ImageProperties& p = decoder.properties();
        imaging::Resolution resolution = EffectiveResolution(p.resolution);
        // Fewer pixels over the same paper size mean a lower resolution: 600 dpi at a scale of 4
        // becomes 150.
        if (scaled) {
            resolution.x /= decodeScale_;
            resolution.y /= decodeScale_;
        }
        std::int32_t type = PATIMG_TYPE_COLOR;
        // One sample of one bit is bilevel, and one sample of any other depth is grey, so 16-bit
        // grey is reduced to 8 bits below. Everything else becomes 24-bit colour.
        if (p.rows.colourSamples == 1) type = p.rows.bitsPerSample == 1 ? PATIMG_TYPE_BW : PATIMG_TYPE_GRAY;
        const EngineLayout engine = EngineLayoutOf(type, p.width);
        std::uint64_t bytes = 0;
        if (!imaging::FitsBudget(p.height, engine.bytesPerRow, 0, &bytes)) SVM_CHECK(SVM_ERR_NO_MEMORY);
        // malloc may return null for a size of zero, which would be taken for a lack of memory, so
        // at least one byte is requested.
        pixels = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (pixels == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);

        // Rows in passes of at most 1 MiB of the decoder's rows.
        const std::uint64_t rowBytes = decoder.rowBytes();
        // With decoder rows of 9000 bytes, 1048576 / 9000 gives 116 rows a pass. A row longer than
        // 1 MiB would give 0 and is raised to 1; the inner max prevents a division by zero.
        const std::uint32_t pass = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>((1u << 20) / std::max<std::uint64_t>(rowBytes, 1), 1, p.height));
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(rowBytes * pass));
        for (std::uint32_t y = 0; y < p.height; y += pass) {
            const std::uint32_t count = std::min(pass, p.height - y);
            if (!decoder.ReadRows(rows.data(), count)) SVM_CHECK(ReadFailureCode(decoder.error()));
            for (std::uint32_t r = 0; r < count; ++r) {
                const std::uint8_t* from = rows.data() + rowBytes * r;
                // The stride is widened to 64 bits before multiplying, so the offset of a late row
                // in a large page does not overflow.
                std::uint8_t* to = pixels + std::uint64_t{engine.bytesPerRow} * (y + r);
                switch (type) {
                    case PATIMG_TYPE_BW:  // a set bit is black in the engine image
                        imaging::InvertBytes(from, to, engine.bytesPerRow);
                        break;
                    case PATIMG_TYPE_GRAY:
                        if (p.rows.bitsPerSample == 16) {
                            imaging::SixteenToEight(from, to, p.width, 1);
                        } else {
                            std::memcpy(to, from, engine.bytesPerRow);
                        }
                        break;
                    default:
                        if (p.rows.bitsPerSample == 16) {
                            // Samples are reduced to 8 bits into the destination first, and the
                            // red and blue bytes are then exchanged in place, so no extra row
                            // buffer is needed.
                            imaging::SixteenToEight(from, to, p.width, 3);
                            imaging::SwapRedBlue(to, to, p.width);
                        } else {
                            imaging::SwapRedBlue(from, to, p.width);
                        }
                        break;
                }
            }
        }
        StoreGeometry(p, image_);

        // The page is filled in only after every step that can fail, so ownership of the pixels
        // passes over in one go.
        page->buffer = pixels;
        page->bytesPerLine = engine.bytesPerRow;
        page->width = static_cast<std::int32_t>(p.width);
        page->height = static_cast<std::int32_t>(p.height);
        page->xResolution = WholeDpiRounded(resolution.x);
        page->yResolution = WholeDpiRounded(resolution.y);
        page->type = type;
        page->reserved32 = 0;
        page->reserved64 = 0;
    });
    // The pointer lives outside the lambda so that pixels can be freed after a failure halfway
    // through. If the failure came before the allocation it is still null, which free ignores.
    if (rc != 0) std::free(pixels);
    return rc;
}

std::uint32_t ImageToImageXform::PreparePatImgToTiffXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    // Only the prepared and argument codes pass through; any other clone failure, such as lack of
    // memory, is reported as SVM_ERR_PREPARED.
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) {
        return rc == SVM_ERR_PREPARED || rc == SVM_ERR_ARGUMENT ? rc : SVM_ERR_PREPARED;
    }
    return CatchCode([&] {
        if (xform_->GetXformInputType() != kFormatMemory || xform_->GetXformOutputType() != kFormatTiff) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        // Only the output path is required. An input path is optional and serves solely as a
        // source for the colour profile.
        CheckedPath(image_->GetOutFilePath());
    });
}

std::uint32_t ImageToImageXform::ExecXferPatImgToTiffXform(const PATIMG* page) {
    if (image_ == nullptr) return SVM_ERR_BUSY;
    // Width and height are signed, so zero and negative values are turned away before the casts to
    // unsigned below.
    if (page == nullptr || page->buffer == nullptr || page->width <= 0 || page->height <= 0) {
        return SVM_ERR_NULL_PATIMG;
    }
    return CatchCode([&] {
        const fs::path out = PathOf(CheckedPath(image_->GetOutFilePath()));
        const auto width = static_cast<std::uint32_t>(page->width);
        const EngineLayout engine = EngineLayoutOf(page->type, width);
        // Lines may be longer than the pixels need, but a shorter one would make the row copy read
        // beyond its line and, on the last row, beyond the buffer.
        if (page->bytesPerLine < engine.bytesPerRow) SVM_CHECK(SVM_ERR_NULL_PATIMG);
        imaging::EncodeOptions options;
        options.format = imaging::Format::Tiff;
        options.width = width;
        options.height = static_cast<std::uint32_t>(page->height);
        options.input = engine.rows;
        // A resolution is passed on only when both axes are positive; otherwise the encoder
        // options keep their initial one.
        if (page->xResolution > 0 && page->yResolution > 0) {
            options.resolution = imaging::Resolution{true, static_cast<double>(page->xResolution),
                                                     static_cast<double>(page->yResolution)};
        }
        // The page's own file lends its profile when it fits; otherwise sRGB for
        // colour and grey gamma 2.2 for grey.
        if (engine.rows.colourSamples == 3) options.icc = imaging::SrgbProfile();
        // Bilevel pages match neither test and are written without a profile.
        if (engine.rows == imaging::kGrey8) options.icc = imaging::GreyGamma22Profile();
        if (const foundation::WString* in = image_->GetInFilePath(); in != nullptr && !in->empty()) {
            imaging::ImageProperties source;
            // The file's profile is taken only if it is grey exactly when the page is, and never
            // for bilevel. A file that cannot be read just leaves the standard profile in place.
            if (imaging::ReadProperties(PathOf(*in), &source) == imaging::Error::None && !source.icc.empty() &&
                source.grey == (engine.rows.colourSamples == 1) && engine.rows.bitsPerSample != 1) {
                options.icc = source.icc;
            }
        }
        CheckOutputFolder(out);
        const std::uint32_t rowBytes = engine.bytesPerRow;
        // Steps through the page by its own stride but hands over only the bytes a row needs,
        // which drops any padding. It always reports success, because the rows are already in
        // memory.
        const auto fetch = [&](std::uint64_t row, std::uint8_t* destination) {
            const std::uint8_t* from = page->buffer + std::uint64_t{page->bytesPerLine} * row;
            if (page->type == PATIMG_TYPE_COLOR) {
                imaging::SwapRedBlue(from, destination, width);
            } else if (page->type == PATIMG_TYPE_GRAY) {
                std::memcpy(destination, from, rowBytes);
            } else {
                imaging::InvertBytes(from, destination, rowBytes);  // a set bit is white again
            }
            return true;
        };
        imaging::Encoder encoder;
        if (!encoder.Open(out, options)) SVM_CHECK(WriteFailureCode(encoder.error()));
        // Finish is reached only if all rows were written. Either failure leaves its cause in the
        // encoder, so one check serves both.
        if (!encoder.WriteFrom(imaging::RowAlignedProvider(rowBytes, options.height, fetch)) || !encoder.Finish()) {
            SVM_CHECK(WriteFailureCode(encoder.error()));
        }
    });
}

// ---- Read-back ------------------------------------------------------------------------------

std::uint32_t ImageToImageXform::GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly,
                                                     std::uint8_t* result) {
    if (image == nullptr || result == nullptr) return SVM_ERR_ARGUMENT;
    *result = 0;
    return CatchCode([&] {
        const foundation::WString* path = image->GetInFilePath();
        // Checked by hand because a null path counts as a file format error here, whereas
        // CheckedPath would report an argument error.
        if (path == nullptr) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        if (path->empty()) SVM_CHECK(SVM_ERR_MODE);
        const fs::path in = PathOf(*path);
        CheckInputExists(in);
        imaging::ImageProperties p;
        SVM_CHECK(ReadFailureCode(imaging::ReadProperties(in, &p)));
        StoreGeometry(p, image);
        // With infoOnly set, only the caller's record is updated and a read-back already under way
        // carries on undisturbed.
        if (infoOnly != 0) return;
        ReleaseReadBack();
        ISM_IMAGE_INFO* copy = nullptr;
        // The new record is cloned before the old one is deleted, so a failed clone leaves image_
        // pointing at a live record.
        if (NEW_SM_IMAGE_INFO_CLONE(&copy, image) != 0 || copy == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
        image_ = copy;
        // Rows are counted without gaps: 1000 pixels of 24-bit colour by 500 rows make 3000 * 500
        // = 1500000 bytes. GetRawData uses this total both to stop and to notice that the file has
        // changed.
        totalBytes_ = imaging::RowBytes(p.width, p.rows) * p.height;
        deliveredBytes_ = 0;
    });
}

// Delivers the pixels in pieces of the caller's size, which need not match the rows.
// GetRawDataImageInfo must come first, and the decoder stays open from one call to the next.
std::uint32_t ImageToImageXform::GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize,
                                            std::uint32_t* bytesDelivered, std::int8_t* last) {
    if (buffer == nullptr || bytesDelivered == nullptr || last == nullptr) return SVM_ERR_ARGUMENT;
    *bytesDelivered = 0;
    *last = 0;
    if (image_ == nullptr || totalBytes_ == 0) return SVM_ERR_BUSY;
    const std::uint32_t rc = CatchCode([&] {
        if (deliveredBytes_ == 0 && readDecoder_ == nullptr) {
            const foundation::WString* path = image_->GetInFilePath();
            if (path == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
            readDecoder_ = std::make_unique<imaging::Decoder>();
            if (!readDecoder_->Open(PathOf(*path))) SVM_CHECK(SVM_ERR_NO_MEMORY);
            // The file must still be the one described.
            if (imaging::RowBytes(readDecoder_->properties().width, readDecoder_->properties().rows) *
                    readDecoder_->properties().height !=
                totalBytes_) {
                SVM_CHECK(SVM_ERR_IMAGE_IO);
            }
            readRow_.assign(static_cast<std::size_t>(readDecoder_->rowBytes()), 0);
            // An offset at the row's end means the row is used up, so the loop below starts by
            // reading the first one.
            readRowOffset_ = readRow_.size();
        }
        // Reached without a decoder when data was already delivered and the reading then ended or
        // failed. It cannot resume in the middle; GetRawDataImageInfo has to start it again.
        if (readDecoder_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const std::uint64_t wanted = std::min<std::uint64_t>(bufferSize, totalBytes_ - deliveredBytes_);
        std::uint64_t copied = 0;
        while (copied < wanted) {
            // With rows of 3000 bytes and a buffer of 4096, the first call copies 3000 and then
            // 1096. The next call begins with the remaining 1904 bytes of that second row.
            if (readRowOffset_ == readRow_.size()) {
                if (!readDecoder_->ReadRows(readRow_.data(), 1)) SVM_CHECK(ReadFailureCode(readDecoder_->error()));
                readRowOffset_ = 0;
            }
            const std::uint64_t n = std::min<std::uint64_t>(wanted - copied, readRow_.size() - readRowOffset_);
            std::memcpy(buffer + copied, readRow_.data() + readRowOffset_, static_cast<std::size_t>(n));
            copied += n;
            readRowOffset_ += n;
        }
        // Progress is counted only after the whole request was copied, so a failed call does not
        // count towards the total.
        deliveredBytes_ += copied;
        *bytesDelivered = static_cast<std::uint32_t>(copied);
        if (deliveredBytes_ == totalBytes_) {
            *last = 1;
            readDecoder_.reset();
        }
    });
    // Bytes already placed in the buffer are disowned by reporting zero, and the decoder is
    // dropped because its position no longer matches the count.
    if (rc != 0) {
        *bytesDelivered = 0;
        readDecoder_.reset();
    }
    return rc;
}

// Goes further than ReleaseReadBack by dropping the image record too, so a conversion prepared on
// this object cannot run afterwards without a new Initialize and prepare.
std::uint32_t ImageToImageXform::StopGetRawData() {
    ReleaseReadBack();
    if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
    return 0;
}

// ---- Probes -------------------------------------------------------------------------------------

std::uint32_t ImageToImageXform::GetResolutionImageIO(const ICMSTR_CLASS* path, int& xResolution, int& yResolution) {
    // Set before any return, so the caller has usable numbers even when an error code comes back.
    xResolution = static_cast<int>(kDefaultResolution);
    yResolution = static_cast<int>(kDefaultResolution);
    if (path == nullptr || path->ComGetWString() == nullptr || path->ComGetWString()->empty()) return 0;
    const fs::path file = PathOf(*path->ComGetWString());
    std::error_code ec;
    // Only a named file that does not exist is an error. A null or empty path, an unreadable image
    // and one without a resolution all succeed with the defaults.
    if (!fs::exists(file, ec)) return SVM_ERR_FILE_FORMAT;
    imaging::ImageProperties p;
    if (imaging::ReadProperties(file, &p) == imaging::Error::None && p.resolution.known) {
        xResolution = WholeDpiRounded(p.resolution.x);
        yResolution = WholeDpiRounded(p.resolution.y);
    }
    return 0;
}

std::uint32_t ImageToImageXform::CreateThumbnail(const ICMSTR_CLASS* source, const ICMSTR_CLASS* thumbnail) {
    if (source == nullptr || thumbnail == nullptr || source->ComGetWString() == nullptr ||
        thumbnail->ComGetWString() == nullptr) {
        return SVM_ERR_ARGUMENT;
    }
    // Makes the same JPEG to JPEG scaling request as MakeThumbnailFile, but on the caller's own
    // strings, so there is nothing to release here.
    return ExecScaleChangeForThumbnail(source, thumbnail, MakeXformType(kFormatJpeg, kFormatJpeg),
                                       kThumbnailResizeCode);
}

}  // namespace quenby
