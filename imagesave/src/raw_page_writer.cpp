// The raw-page writers of this build.
#include "raw_page_writer.h"

#include "quenby/svm_check.h"

namespace quenby {

namespace {

// A writer whose conversion is not built yet: preparing a page fails with the
// mode error, everything else does nothing.
class UnbuiltWriter final : public RawPageWriter {
  public:
    std::uint32_t Initialize() override { return 0; }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS*) override { return 0; }
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO*, const ISM_IMAGE_INFO*) override { return SVM_ERR_MODE; }
    std::uint32_t FinishRawDataXform() override { return SVM_ERR_MODE; }
    std::uint32_t StopXferRawData() override { return 0; }
    std::uint32_t Terminate() override { return 0; }
};

}  // namespace

std::unique_ptr<RawPageWriter> MakeImageWriter() { return std::make_unique<UnbuiltWriter>(); }

std::unique_ptr<RawPageWriter> MakeLargeTiffWriter() { return std::make_unique<UnbuiltWriter>(); }

}  // namespace quenby
