// Streamed raw encoding: the caller's thread hands blocks of raw lines to an
// encoder thread through a condition lock (1: the feeder may replace the
// block; 0: the encoder may read it). The encoder pulls its rows through
// GetBytesAtOffset while the lines are still arriving, so a page is never held
// whole. The object's error code signals both ways: every store wakes the other
// side, so neither waits for a partner that has gone.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"
#include "xform_helpers.h"
#include "ysqcml_func.h"

namespace quenby {

namespace fs = std::filesystem;

namespace {

constexpr auto kEncoderEndWait = std::chrono::seconds(180);  // a stop's bound
constexpr std::uint32_t kNoMemoryForThread = 0xA9816;

// A resolution truncated to whole dots per inch; 0 when there is none.
double WholeDpi(double dpi) {
    return dpi >= 1.0 && dpi < 4294967296.0 ? static_cast<double>(static_cast<std::uint64_t>(dpi)) : 0.0;
}

}  // namespace

void ImageToImageXform::StoreRawError(std::uint32_t code) {
    {
        std::lock_guard lock(errorMutex_);
        if (error_ == 0) error_ = code;
    }
    if (handoff_ != nullptr) handoff_->wakeAll();
}

std::uint32_t ImageToImageXform::PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    if (xform_ != nullptr || image_ != nullptr || option_ != nullptr) return SVM_ERR_PREPARED;
    // Nothing may replace the hand-off under a waiting encoder.
    EndRawRun(SVM_ERR_CANCELLED);
    SetErrorMessage(0);
    if (const std::uint32_t rc = CloneRecords(xform, image, nullptr); rc != 0) return rc;
    const std::uint32_t rc = CatchCode([&] {
        SM_ImageProperty_Struct property = *image_->RefImageProperty();
        const std::uint32_t output = xform_->GetXformOutputType();
        if (output == kFormatJpegExif && property.samplesPerPixel == 1) {
            property.bitsPerSample = 8;
            property.samplesPerPixel = 3;
            SVM_CHECK(image_->SetImageProperty(&property));
        }
        if (xform_->GetXformInputType() != kFormatRawLines || !IsImageFileOutput(output)) SVM_CHECK(SVM_ERR_MODE);
        const foundation::WString* out = image_->GetOutFilePath();
        if (out == nullptr || out->empty()) SVM_CHECK(SVM_ERR_FILE_AF307);
        if (!IsRawLineDepth(property.bitsPerSample, property.samplesPerPixel)) SVM_CHECK(SVM_ERR_MODE);
        if (property.width == 0 || property.height == 0) SVM_CHECK(SVM_ERR_ARGUMENT);

        const bool jpeg = output == kFormatJpeg || output == kFormatJpegExif;
        imaging::EncodeOptions options;
        options.format = SelectFileFormat(output);
        options.width = property.width;
        options.height = property.height;
        // JPEG takes 8 bits a sample: the feeder brings 1- and 16-bit pages so.
        options.input = imaging::RowLayout{jpeg ? 8u : property.bitsPerSample, property.samplesPerPixel};
        const double x = WholeDpi(property.xResolution), y = WholeDpi(property.yResolution);
        if (x > 0 && y > 0) options.resolution = imaging::Resolution{true, x, y};
        if (jpeg) options.jpegQuality = JpegQualityOf(xform_->GetImageCompression());
        if (output == kFormatJpeg) SVM_CHECK(SetDefaultExifTag(&options.jpegSegments, &property, xform_));

        const fs::path target = PathOf(*out);
        CheckOutputFolder(target);
        auto encoder = std::make_unique<imaging::Encoder>();
        if (!encoder->Open(target, options)) SVM_CHECK(WriteFailureCode(encoder->error()));
        rawEncoder_ = std::move(encoder);
        rawRowBytes_ = imaging::RowBytes(property.width, options.input);
        rawHeight_ = property.height;
        handoff_ = std::make_unique<dispatch::ConditionLock>(1);
        hasBlock_ = false;
        blockFirst_ = 0;
        blockLines_ = 0;
        linesFed_ = 0;
        encoderStarted_ = false;
        {
            std::lock_guard lock(encoderEndMutex_);
            encoderEnded_ = false;
            rawCommitted_ = false;
        }
        rawPrepared_ = true;
    });
    if (rc != 0) ReleaseRawRun();
    return rc;
}

std::uint32_t ImageToImageXform::ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount,
                                                 std::uint64_t bytesPerLine, std::uint64_t dataSize,
                                                 std::uint8_t* data) {
    if (const std::uint32_t error = GetErrorMessage(); error != 0) return error;
    if (!rawPrepared_) return SVM_ERR_BUSY;
    if (dataSize != 0) {
        // Only whole lines of the encoder's row size, and only as many as the data holds.
        if (data == nullptr || lineCount == 0 || bytesPerLine != rawRowBytes_ || dataSize / bytesPerLine < lineCount) {
            return SVM_ERR_ARGUMENT;
        }
        if (firstLine != linesFed_ || lineCount > rawHeight_ - firstLine) return SVM_ERR_RANGE;
        if (!handoff_->lockWhenCondition(1, dispatch::SteadyTime::max(), [this] { return RawErrorSet(); })) {
            return GetErrorMessage();
        }
        const std::size_t bytes = static_cast<std::size_t>(bytesPerLine * lineCount);
        bool copied = false;
        try {
            if (block_.size() < bytes) block_.resize(bytes);
            std::memcpy(block_.data(), data, bytes);
            copied = true;
        } catch (const std::bad_alloc&) {
            block_ = std::vector<std::uint8_t>();
        }
        hasBlock_ = copied;
        blockFirst_ = firstLine;
        blockLines_ = lineCount;
        handoff_->unlockWithCondition(0);
        if (!copied) {
            StoreRawError(SVM_ERR_NULL_PATIMG);  // the encoder finds no block
            return SVM_ERR_NO_MEMORY;
        }
        linesFed_ += lineCount;
    }
    if (firstLine == 0 && !encoderStarted_) {
        const std::uint32_t rc = ComPthreadCreate(&encoderThread_, XformThreadToImageFile, this);
        if (rc != 0) return rc == CMERR_NO_MEMORY ? kNoMemoryForThread : SVM_ERR_RANGE;
        encoderStarted_ = true;
    }
    return 0;
}

void* ImageToImageXform::XformThreadToImageFile(void* object) {
    auto* self = static_cast<ImageToImageXform*>(object);
    ComPthreadSetFirst();
    // Runs as the thread leaves, however it leaves.
    struct Cleanup {
        ImageToImageXform* self;
        bool committed = false;
        ~Cleanup() {
            {
                std::lock_guard lock(self->encoderEndMutex_);
                self->rawCommitted_ = committed;
            }
            II_XformThreadCleanupHandler(self);
        }
    } cleanup{self};
    const imaging::BytesAtPosition provider = [self](std::uint64_t position, std::uint8_t* destination,
                                                     std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const std::size_t n = self->GetBytesAtOffset(position + done, destination + done, count - done);
            if (n == 0) break;
            done += n;
        }
        return done;
    };
    imaging::Encoder& encoder = *self->rawEncoder_;
    if (encoder.WriteFrom(provider) && encoder.Finish()) {
        cleanup.committed = true;
    } else {
        // A write that failed (a full disk); after a stop or a missing block
        // the code stored first stays.
        self->StoreRawError(SVM_ERR_IMAGE_IO);
    }
    return nullptr;
}

void ImageToImageXform::II_XformThreadCleanupHandler(ImageToImageXform* object) {
    ComPthreadSetLast(object->encoderThread_);
    // Nothing of the object is touched once the waiter may see the end.
    std::lock_guard lock(object->encoderEndMutex_);
    object->encoderEnded_ = true;
    object->encoderEndCv_.notify_all();
}

std::size_t ImageToImageXform::GetBytesAtOffset(std::uint64_t offset, std::uint8_t* destination, std::size_t size) {
    if (destination == nullptr || size == 0 || handoff_ == nullptr) return 0;
    const auto giveUp = [this] { return RawErrorSet(); };
    for (;;) {
        if (!handoff_->lockWhenCondition(0, dispatch::SteadyTime::max(), giveUp)) return 0;
        if (!hasBlock_) {
            handoff_->unlockWithCondition(1);
            StoreRawError(SVM_ERR_NULL_PATIMG);
            return 0;
        }
        if ((blockFirst_ + blockLines_) * rawRowBytes_ > offset) break;
        // The block is used up: the feeder's turn.
        handoff_->unlockWithCondition(1);
    }
    const std::uint64_t begin = blockFirst_ * rawRowBytes_;
    const std::uint64_t end = (blockFirst_ + blockLines_) * rawRowBytes_;
    const std::uint64_t from = offset > begin ? offset : begin;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, size));
    std::memcpy(destination, block_.data() + (from - begin), count);
    handoff_->unlockWithCondition(0);
    return count;
}

bool ImageToImageXform::WaitEncoderEnd(dispatch::SteadyTime deadline) {
    if (encoderThread_ == nullptr) return true;
    {
        std::unique_lock lock(encoderEndMutex_);
        if (!dispatch::waitUntil(encoderEndCv_, lock, deadline, [this] { return encoderEnded_; })) return false;
    }
    int state = 2;
    ComPthreadEndWithTimeout(&encoderThread_, 0, &state);
    return state == 0;
}

void ImageToImageXform::ReleaseRawRun() {
    rawEncoder_.reset();  // an unfinished file is removed
    block_ = std::vector<std::uint8_t>();
    hasBlock_ = false;
    rawPrepared_ = false;
    encoderStarted_ = false;
}

std::uint32_t ImageToImageXform::EndRawRun(std::uint32_t stopCode) {
    if (!rawPrepared_) return 0;
    if (encoderThread_ != nullptr) {
        StoreRawError(stopCode);
        if (!WaitEncoderEnd(dispatch::now() + kEncoderEndWait)) {
            // The encoder still uses the run; it is left to it.
            return SVM_ERR_IMAGE_IO;
        }
    }
    bool committed = false;
    {
        std::lock_guard lock(encoderEndMutex_);
        committed = std::exchange(rawCommitted_, false);
    }
    // A page stopped after its file was complete leaves no file either.
    if (committed && image_ != nullptr && image_->GetOutFilePath() != nullptr) ComDeleteFile(image_->GetOutFilePath());
    ReleaseRawRun();
    return 0;
}

std::uint32_t ImageToImageXform::StopXferRawData() {
    if (!rawPrepared_) return SVM_ERR_BUSY;
    StoreRawError(SVM_ERR_CANCELLED);
    return EndRawRun(SVM_ERR_CANCELLED);
}

std::uint32_t ImageToImageXform::FinishRawDataXform() {
    if (!rawPrepared_) {
        // After a stop the run is gone; its code stays the answer.
        const std::uint32_t error = GetErrorMessage();
        return error != 0 ? error : SVM_ERR_BUSY;
    }
    // A short page: the encoder would wait for lines that never come.
    if (linesFed_ < rawHeight_) StoreRawError(SVM_ERR_RANGE);
    if (!WaitEncoderEnd(dispatch::SteadyTime::max())) return SVM_ERR_IMAGE_IO;
    std::uint32_t rc = GetErrorMessage();
    if (rc == 0 && (XformOutput(xform_->GetXformType()) == kFormatSinglePdf ||
                    XformOutput(xform_->GetXformType()) == kFormatMultiPdf ||
                    XformInput(xform_->GetXformType()) != kFormatRawLines)) {
        rc = SVM_ERR_MODE;
    }
    if (rc != 0) {
        EndRawRun(rc);
    } else {
        ReleaseRawRun();
    }
    return rc;
}

}  // namespace quenby
