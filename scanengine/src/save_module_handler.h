// The bridge to the save module: one wrapper per SM_* entry point of the bound
// table. Each returns 0 when the call succeeded, else the save module's kept
// code, or 0xBCA01 when that cannot be read or is 0.
#pragma once

#include <cstdint>

#include "pardew/bindings.h"

namespace pardew {

// The table the engine calls now (Quenby unless a test bound another).
const SaveModuleEntryPoints& BoundSaveModule();

class SaveModuleHandler {
  public:
    // Calls the table bound when the handler is made, for its whole life.
    SaveModuleHandler() : sm_(&BoundSaveModule()) {}
    explicit SaveModuleHandler(const SaveModuleEntryPoints& entryPoints) : sm_(&entryPoints) {}

    std::uint32_t OpenSaveModule() { return 0; }
    std::uint32_t CloseSaveModule() { return 0; }
    std::uint32_t CallInitializeSaveModule() { return Result(sm_->InitializeSaveModule()); }
    std::uint32_t CallTerminateSaveModule() { return Result(sm_->TerminateSaveModule()); }
    // The kept code itself (0 when none); 0xBCA01 when it cannot be read.
    std::uint32_t CallGetErrorMessage();
    std::uint32_t CallSetTempFolderPath(const ICMSTR_CLASS* folder) { return Result(sm_->SetTempFolderPath(folder)); }
    std::uint32_t CallSetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder) {
        return Result(sm_->SetHessomDictionaryFolderPath(folder));
    }
    std::uint32_t CallSetXformInformation(const ISM_XFORM_INFO* job) { return Result(sm_->SetXformInformation(job)); }
    std::uint32_t CallStartXform() { return Result(sm_->StartXform()); }
    std::uint32_t CallEndXform() { return Result(sm_->EndXform()); }
    std::uint32_t CallCreateImageInstance(const ISM_IMAGE_INFO* page) { return Result(sm_->CreateImageInstance(page)); }
    std::uint32_t CallReleaseImageInstance(const ISM_OPTION_INFO* options) {
        return Result(sm_->ReleaseImageInstance(options));
    }
    std::uint32_t CallGetProgressInfo(SM_ProgressInfo_struct* info) { return Result(sm_->GetProgressInfo(info)); }
    std::uint32_t CallSetCancelFlag() { return Result(sm_->SetCancelFlag()); }
    std::uint32_t CallXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t bytesPerLine,
                                  std::uint64_t ignored, std::uint8_t* lines) {
        return Result(sm_->XferRawData(firstLine, lineCount, bytesPerLine, ignored, lines));
    }
    std::uint32_t CallStopXferRawData() { return Result(sm_->StopXferRawData()); }
    std::uint32_t CallGetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result) {
        return Result(sm_->GetRawDataImageInfo(image, infoOnly, result));
    }
    std::uint32_t CallGetRawData(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* bytesDelivered,
                                 std::int8_t* last) {
        return Result(sm_->GetRawData(buffer, size, bytesDelivered, last));
    }
    std::uint32_t CallStopGetRawData() { return Result(sm_->StopGetRawData()); }
    std::uint32_t CallSetOCRInfo(std::uint32_t inputFormat, std::uint32_t language) {
        return Result(sm_->SetOCRInfo(inputFormat, language));
    }
    std::uint32_t CallStartOCR() { return Result(sm_->StartOCR()); }
    std::uint32_t CallEndOCR() { return Result(sm_->EndOCR()); }
    std::uint32_t CallCreateImageInstanceOCR(const ISM_IMAGE_INFO* page) {
        return Result(sm_->CreateImageInstanceOCR(page));
    }
    std::uint32_t CallReleaseImageInstanceOCR() { return Result(sm_->ReleaseImageInstanceOCR()); }

  private:
    // 0 for success; otherwise the kept code, 0xBCA01 when there is none to read.
    std::uint32_t Result(unsigned int ok);

    const SaveModuleEntryPoints* sm_;
};

}  // namespace pardew
