/*
 * Serves the large-TIFF reader with raw lines taken from the imaging layer's decoder. Open reads
 * the file's properties into the caller's record, and ReadLines then hands out the following rows
 * from that same decoder, so a successful Open has to come first. Decoder failures reach the
 * caller as this module's read codes.
 */
#include "imaging_line_source.h"

#include "image_to_image_xform.h"
#include "imaging/decoder.h"
#include "quenby/svm_check.h"

namespace quenby {

namespace {

class ImagingLineSource final : public RawLineSource {
  public:
    std::uint32_t Open(const foundation::WString& path, SM_ImageProperty_Struct* property) override {
        if (property == nullptr) return SVM_ERR_ARGUMENT;
        if (!decoder_.Open(path.toUtf8())) return ReadFailureCode(decoder_.error());
        const imaging::ImageProperties& p = decoder_.properties();
        property->width = p.width;
        property->height = p.height;
        property->bitsPerSample = p.rows.bitsPerSample;
        property->samplesPerPixel = p.rows.colourSamples;
        // A file that records no resolution is reported as 0 x 0; the 300 dpi default is not
        // applied here.
        property->xResolution = p.resolution.known ? p.resolution.x : 0;
        property->yResolution = p.resolution.known ? p.resolution.y : 0;
        return 0;
    }

    std::uint32_t ReadLines(std::uint8_t* buffer, std::uint32_t lineCount) override {
        if (!decoder_.ReadRows(buffer, lineCount)) return ReadFailureCode(decoder_.error());
        return 0;
    }

  private:
    imaging::Decoder decoder_;
};

}  // namespace

std::unique_ptr<RawLineSource> MakeImagingLineSource() { return std::make_unique<ImagingLineSource>(); }

}  // namespace quenby
