// The exported SM_* functions: argument checks, dispatch by transform type to
// the controller's mode operations, and the kept first error.
#include "catch_code.h"
#include "quenby/save_module.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

using quenby::SaveModuleCore;
using quenby::XformMode;

namespace {

SaveModuleCore& Core() { return SaveModuleCore::Instance(); }

// Runs one exported call: returns 0 at once when checkKept and an error is
// kept; otherwise runs body, keeps what it raises and returns 1 or 0.
template <class F>
unsigned int Export(bool checkKept, F&& body) {
    SaveModuleCore& core = Core();
    // A kept error turns the call away before body runs, so after the first failure the remaining
    // calls of the job do nothing until a successful Initialize or Terminate clears the code.
    if (checkKept && core.GetErrorMessage() != 0) return 0;
    const std::uint32_t code = quenby::CatchCode(body);
    if (code == 0) return 1;
    // SetErrorMessage stores a code only when none is kept. With checkKept false a second failure
    // therefore returns 0 here while the earlier code stays the one reported.
    core.SetErrorMessage(code);
    return 0;
}

// One mode's four operations as member pointers. A row must not mix modes, because each operation
// checks the kept transform type against its own mode.
struct ModeOperations {
    std::uint32_t (SaveModuleCore::*create)(const ISM_IMAGE_INFO*);
    std::uint32_t (SaveModuleCore::*release)(const ISM_OPTION_INFO*);
    std::uint32_t (SaveModuleCore::*start)();
    std::uint32_t (SaveModuleCore::*end)();
};

// The operations of the kept transform type's mode; 0xACA02 when no mode
// takes it (no record, an output such as 4329 or 4331).
const ModeOperations& Dispatch() {
    static const ModeOperations kOperations[] = {
        {&SaveModuleCore::CreateImageInstanceRawToImageFile, &SaveModuleCore::ReleaseImageInstanceRawToImageFile,
         &SaveModuleCore::StartXformRawToImageFile, &SaveModuleCore::EndXformRawToImageFile},
        {&SaveModuleCore::CreateImageInstanceRawToSinglePDF, &SaveModuleCore::ReleaseImageInstanceRawToSinglePDF,
         &SaveModuleCore::StartXformRawToSinglePDF, &SaveModuleCore::EndXformRawToSinglePDF},
        {&SaveModuleCore::CreateImageInstanceRawToMultiPDF, &SaveModuleCore::ReleaseImageInstanceRawToMultiPDF,
         &SaveModuleCore::StartXformRawToMultiPDF, &SaveModuleCore::EndXformRawToMultiPDF},
        {&SaveModuleCore::CreateImageInstanceImageToImageFile, &SaveModuleCore::ReleaseImageInstanceImageToImageFile,
         &SaveModuleCore::StartXformImageToImageFile, &SaveModuleCore::EndXformImageToImageFile},
        {&SaveModuleCore::CreateImageInstanceImageToSinglePDF, &SaveModuleCore::ReleaseImageInstanceImageToSinglePDF,
         &SaveModuleCore::StartXformImageToSinglePDF, &SaveModuleCore::EndXformImageToSinglePDF},
        {&SaveModuleCore::CreateImageInstanceImageToMultiPDF, &SaveModuleCore::ReleaseImageInstanceImageToMultiPDF,
         &SaveModuleCore::StartXformImageToMultiPDF, &SaveModuleCore::EndXformImageToMultiPDF},
    };
    // Rows are found by position, so their order has to follow XformMode from 1 to 6. This pins
    // both ends of that range.
    static_assert(static_cast<int>(XformMode::RawToImageFile) == 1 &&
                  static_cast<int>(XformMode::ImageToMultiPDF) == 6);
    const XformMode mode = quenby::ModeOfXformType(Core().GetXformType());
    // The error is raised, not returned, so Dispatch has to be called inside a body run by Export.
    // OCR is 7 and would index past the sixth row; it is reached through its own exported
    // functions.
    if (mode == XformMode::None || mode == XformMode::OCR) quenby::SVM_CHECK(quenby::SVM_ERR_ARGUMENT);
    // RawToImageFile is 1 and takes row 0; ImageToMultiPDF is 6 and takes row 5.
    return kOperations[static_cast<int>(mode) - 1];
}

// A path of 1 to 1023 UTF-16 units.
bool ValidPath(const foundation::WString* path) {
    return path != nullptr && !path->empty() && path->length() < quenby::kPathCapacity;
}

// The output path is required for both kinds of page. The input format of the kept record then
// decides the rest: a file page needs an input path, a raw page needs its geometry.
bool ValidPage(const ISM_IMAGE_INFO& page) {
    if (!ValidPath(page.GetOutFilePath())) return false;
    if (quenby::XformInput(Core().GetXformType()) != quenby::kFormatRawLines) return ValidPath(page.GetInFilePath());
    const SM_ImageProperty_Struct* p = page.RefImageProperty();
    // Resolutions are later truncated to whole numbers, so 0.9 would become 0 and is refused. A
    // NaN fails the comparison as well.
    return p != nullptr && p->width != 0 && p->height != 0 && p->bitsPerSample != 0 && p->samplesPerPixel != 0 &&
           p->xResolution >= 1.0 && p->yResolution >= 1.0;
}

}  // namespace

QUENBY_API unsigned int SM_InitializeSaveModule(void) {
    Core().Initialize();  // a failure is not kept: the caller goes on
    return 1;
}

QUENBY_API unsigned int SM_TerminateSaveModule(void) {
    // Terminate clears the kept error as its last step, so a code stored here means that it
    // stopped before the end. The caller gets 1 in both cases and learns of the failure only
    // through SM_GetErrorMessage.
    if (const std::uint32_t rc = Core().Terminate(); rc != 0) Core().SetErrorMessage(rc);
    return 1;
}

QUENBY_API unsigned int SM_SetTempFolderPath(const ICMSTR_CLASS* folder) {
    return Export(false, [&] { quenby::SVM_CHECK(Core().SetTempFolderPath(folder)); });
}

QUENBY_API unsigned int SM_SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder) {
    return Export(false, [&] { quenby::SVM_CHECK(Core().SetHessomDictionaryFolderPath(folder)); });
}

QUENBY_API unsigned int SM_SetXformInformation(const ISM_XFORM_INFO* job) {
    // Accepted even while an error is kept. Success returns 1 but does not clear that error, so a
    // following SM_StartXform would still be refused.
    return Export(false, [&] { quenby::SVM_CHECK(Core().SetXformInfo(job)); });
}

QUENBY_API unsigned int SM_StartXform(void) {
    // Dispatch runs inside the body so that its raised error is caught and kept like one from the
    // start operation.
    return Export(true, [&] { quenby::SVM_CHECK((Core().*Dispatch().start)()); });
}

QUENBY_API unsigned int SM_CreateImageInstance(const ISM_IMAGE_INFO* page) {
    return Export(true, [&] {
        // The null test has to come first because ValidPage takes a reference.
        if (page == nullptr || !ValidPage(*page)) quenby::SVM_CHECK(quenby::SVM_ERR_ARGUMENT);
        quenby::SVM_CHECK((Core().*Dispatch().create)(page));
    });
}

QUENBY_API unsigned int SM_XferRawData(std::uint32_t firstLine, std::uint32_t lineCount,
                                       std::uint64_t sourceBytesPerLine, std::uint64_t ignored, std::uint8_t* lines) {
    return Export(
        true, [&] { quenby::SVM_CHECK(Core().XferRawData(firstLine, lineCount, sourceBytesPerLine, ignored, lines)); });
}

QUENBY_API unsigned int SM_StopXferRawData(void) {
    // A kept error does not block this call, so a raw page can still be abandoned after one of its
    // transfers failed.
    return Export(false, [&] { quenby::SVM_CHECK(Core().StopXferRawData()); });
}

QUENBY_API unsigned int SM_ReleaseImageInstance(const ISM_OPTION_INFO* options) {
    // A raw page released after a failure is still abandoned by its release, so
    // that the files it was writing do not stay behind.
    const bool rawPage = quenby::IsRawMode(quenby::ModeOfXformType(Core().GetXformType()));
    // For file modes a kept error ends the call at once and the page is not released to the
    // worker.
    return Export(!rawPage, [&] { quenby::SVM_CHECK((Core().*Dispatch().release)(options)); });
}

QUENBY_API unsigned int SM_EndXform(void) {
    // After a kept error the end operation is skipped. The worker leaves anyway, because AwaitWork
    // looks at the kept error before it looks for pages.
    return Export(true, [&] { quenby::SVM_CHECK((Core().*Dispatch().end)()); });
}

QUENBY_API unsigned int SM_GetProgressInfo(SM_ProgressInfo_struct* info) {
    SaveModuleCore& core = Core();
    if (info == nullptr) {
        core.SetErrorMessage(quenby::SVM_ERR_ARGUMENT);
        return 0;
    }
    // Finished is read before total. In the other order a page released and finished between the
    // two reads could give 6 finished of 5.
    info->finishedImgCount = core.GetFinishedImgCount();
    info->totalImgCount = core.GetTotalImgCount();
    info->done = 0;
    // Equal counts alone do not end the job: more pages may still be released, or the worker may
    // still be closing its output. Only the worker's own state sets done.
    if (info->finishedImgCount == info->totalImgCount) {
        std::uint8_t ended = 0;
        if (const std::uint32_t rc = core.WaitXformThread(&ended); rc != 0) {
            core.SetErrorMessage(rc);
        } else {
            info->done = ended;
        }
    }
    // Read after the worker test on purpose. The worker stores its error before it is marked
    // ended, so a failure in its last step is seen by the same poll that reports the end.
    if (core.GetErrorMessage() == 0) return 1;
    // Failed: the caller keeps polling until the worker has stopped.
    std::uint8_t ended = 0;
    if (const std::uint32_t rc = core.WaitXformThread(&ended); rc != 0) {
        core.SetErrorMessage(rc);
        return 0;
    }
    info->done = ended;
    // With an error kept, 1 means poll again; 0 together with done set means that the worker is
    // gone.
    return ended != 0 ? 0 : 1;
}

QUENBY_API unsigned int SM_GetErrorMessage(std::uint32_t* code) {
    // A null pointer is refused without keeping an error. Reading the code does not clear it.
    if (code == nullptr) return 0;
    *code = Core().GetErrorMessage();
    return 1;
}

QUENBY_API unsigned int SM_SetCancelFlag(void) {
    // Cancelling is just another kept error: it wakes an idle worker and blocks the calls that
    // check for one. An error kept earlier is not replaced by it.
    Core().SetErrorMessage(quenby::SVM_ERR_CANCELLED);
    return 1;
}

QUENBY_API unsigned int SM_GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().GetRawDataImageInfo(image, infoOnly, result)); });
}

QUENBY_API unsigned int SM_GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                                      std::int8_t* last) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().GetRawData(buffer, bufferSize, bytesDelivered, last)); });
}

QUENBY_API unsigned int SM_StopGetRawData(void) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().StopGetRawData()); });
}

QUENBY_API unsigned int SM_SetOCRInfo(std::uint32_t inputFormat, std::uint32_t language) {
    Core().SetOCRInfo(inputFormat, language);
    return 1;
}

QUENBY_API unsigned int SM_StartOCR(void) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().StartOCR()); });
}

QUENBY_API unsigned int SM_EndOCR(void) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().EndOCR()); });
}

QUENBY_API unsigned int SM_CreateImageInstanceOCR(const ISM_IMAGE_INFO* page) {
    return Export(true, [&] {
        // The checks of an image-file page: a page file and an output path.
        if (page == nullptr || !ValidPath(page->GetInFilePath()) || !ValidPath(page->GetOutFilePath())) {
            quenby::SVM_CHECK(quenby::SVM_ERR_ARGUMENT);
        }
        // Called directly, since Dispatch refuses the OCR mode.
        quenby::SVM_CHECK(Core().CreateImageInstanceOCR(page));
    });
}

QUENBY_API unsigned int SM_ReleaseImageInstanceOCR(void) {
    return Export(true, [&] { quenby::SVM_CHECK(Core().ReleaseImageInstanceOCR()); });
}
