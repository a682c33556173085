// The raw-page writers of this build: the large-TIFF writer (whose read-back
// takes other TIFF layouts through the imaging layer), and the image writer
// until its streamed encoding is built.
#include "raw_page_writer.h"

#include "imaging_line_source.h"

#include "quenby/large_tiff.h"
#include "quenby/svm_check.h"

namespace quenby {

namespace {

// A writer whose conversion is not built yet: preparing or feeding a page fails
// with the mode error, everything else does nothing.
class UnbuiltWriter final : public RawPageWriter {
  public:
    std::uint32_t Initialize() override { return 0; }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS*) override { return 0; }
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO*, const ISM_IMAGE_INFO*) override { return SVM_ERR_MODE; }
    std::uint32_t ExecXferRawData(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                                  std::uint8_t*) override {
        return SVM_ERR_MODE;
    }
    std::uint32_t FinishRawDataXform() override { return SVM_ERR_MODE; }
    std::uint32_t StopXferRawData() override { return 0; }
    std::uint32_t Terminate() override { return 0; }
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

std::unique_ptr<RawPageWriter> MakeImageWriter() { return std::make_unique<UnbuiltWriter>(); }

std::unique_ptr<RawPageWriter> MakeLargeTiffWriter() { return std::make_unique<LargeTiffWriter>(); }

}  // namespace quenby
