// The raw-page writers: the image writer (streamed encoding into JPEG, TIFF or
// PNG) and the large-TIFF writer (whose read-back takes other TIFF layouts
// through the imaging layer).
#include "raw_page_writer.h"

#include "image_to_image_xform.h"
#include "imaging_line_source.h"
#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace quenby {

namespace {

// The image writer: the streamed raw encoding of ImageToImageXform.
class ImageWriter final : public RawPageWriter {
  public:
    std::uint32_t Initialize() override { return xform_.Initialize(); }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS* folder) override { return xform_.SetTempFolderPath(folder); }
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) override {
        return xform_.PrepareRawDataXform(xform, image);
    }
    std::uint32_t ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t lineStride,
                                  std::uint64_t dataSize, std::uint8_t* data) override {
        return xform_.ExecXferRawData(firstLine, lineCount, lineStride, dataSize, data);
    }
    std::uint32_t FinishRawDataXform() override { return xform_.FinishRawDataXform(); }
    std::uint32_t StopXferRawData() override { return xform_.StopXferRawData(); }
    std::uint32_t Terminate() override { return xform_.Terminate(); }

  private:
    ImageToImageXform xform_;
};

class LargeTiffWriter final : public RawPageWriter {
  public:
    // Read-back of other TIFF layouts goes through the imaging layer.
    LargeTiffWriter() { xform_.SetOtherLayoutSource(MakeImagingLineSource); }
    std::uint32_t Initialize() override { return xform_.Initialize(); }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS*) override { return 0; }  // writes no temporary files
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) override {
        return xform_.PrepareRawDataXform(xform, image);
    }
    std::uint32_t ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t lineStride,
                                  std::uint64_t dataSize, std::uint8_t* data) override {
        return xform_.ExecXferRawData(firstLine, lineCount, lineStride, dataSize, data);
    }
    std::uint32_t FinishRawDataXform() override { return xform_.FinishRawDataXform(); }
    std::uint32_t StopXferRawData() override { return xform_.StopXferRawData(); }
    std::uint32_t Terminate() override { return xform_.Terminate(); }

  private:
    LargeTiffXform xform_;
};

}  // namespace

std::unique_ptr<RawPageWriter> MakeImageWriter() { return std::make_unique<ImageWriter>(); }

std::unique_ptr<RawPageWriter> MakeLargeTiffWriter() { return std::make_unique<LargeTiffWriter>(); }

}  // namespace quenby
