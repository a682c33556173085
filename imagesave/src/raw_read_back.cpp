// Read-back of saved TIFF and large-TIFF files as raw lines. The file's content
// chooses the reader, whatever the job calls it: a TIFF goes to the large-TIFF
// reader (which hands other TIFF layouts to the imaging layer), anything else
// to the imaging layer's reader. Both deliver raw lines: 1 bit with set bits
// white, 16-bit samples low byte first, colour R, G, B.
#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "imaging/imaging.h"
#include "imaging_line_source.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"
#include "xform_helpers.h"

namespace quenby {

class RawReadBack {
  public:
    RawReadBack() { large.SetOtherLayoutSource(MakeImagingLineSource); }
    void Close() {
        if (reader == Reader::Large) large.StopGetRawData();
        if (reader == Reader::Image) image.StopGetRawData();
        reader = Reader::None;
        open = false;
    }

    enum class Reader { None, Image, Large };
    ImageToImageXform image;
    LargeTiffXform large;
    Reader reader = Reader::None;
    bool open = false;  // a read was set up and not stopped
};

void RawReadBackDeleter::operator()(RawReadBack* readBack) const { delete readBack; }

RawReadBack& SaveModuleCore::ReadBack() {
    if (!readBack_) readBack_.reset(new RawReadBack);
    return *readBack_;
}

std::uint32_t SaveModuleCore::GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result) {
    if (image == nullptr || result == nullptr) return SVM_ERR_ARGUMENT;
    *result = 0;
    return CatchCode([&] {
        // Without a record the input reads as none, which no reader takes.
        const std::uint32_t type = GetXformType();
        const std::uint32_t input = type == SVM_ERR_NO_RECORD ? 0 : XformInput(type);
        if (input != kFormatTiff && input != kFormatLargeTiff) SVM_CHECK(SVM_ERR_MODE);
        RawReadBack& back = ReadBack();
        back.Close();
        const foundation::WString* path = image->GetInFilePath();
        if (path == nullptr || path->empty()) SVM_CHECK(SVM_ERR_MODE);
        const bool tiff = imaging::DetectFileFormat(PathOf(*path)) == imaging::Format::Tiff;
        std::uint8_t done = 0;
        if (tiff) {
            SVM_CHECK(back.large.GetRawDataImageInfo(image, static_cast<signed char>(infoOnly), &done));
        } else {
            SVM_CHECK(back.image.GetRawDataImageInfo(image, infoOnly, &done));
        }
        if (infoOnly != 0) return;
        back.reader = tiff ? RawReadBack::Reader::Large : RawReadBack::Reader::Image;
        back.open = true;
    });
}

std::uint32_t SaveModuleCore::GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                                         std::int8_t* last) {
    if (buffer == nullptr || bytesDelivered == nullptr || last == nullptr) return SVM_ERR_ARGUMENT;
    *bytesDelivered = 0;
    *last = 0;
    if (!readBack_ || !readBack_->open) return SVM_ERR_BUSY;
    RawReadBack& back = *readBack_;
    if (back.reader == RawReadBack::Reader::Large) {
        signed char end = 0;
        const std::uint32_t rc = back.large.GetRawData(buffer, bufferSize, bytesDelivered, &end);
        *last = end;
        return rc;
    }
    return back.image.GetRawData(buffer, bufferSize, bytesDelivered, last);
}

std::uint32_t SaveModuleCore::StopGetRawData() {
    if (!readBack_ || !readBack_->open) return SVM_ERR_BUSY;
    readBack_->Close();
    return 0;
}

}  // namespace quenby
