// The engine's seams and the meanings of its own codes.
#include "pardew/bindings.h"

#include <atomic>

#include "pardew_check.h"
#include "save_module_handler.h"

namespace pardew {

ScanDevice::~ScanDevice() = default;
ScanDeviceFacade::~ScanDeviceFacade() = default;

// The initialiser is positional: each function must stand at the place of its field in
// SaveModuleEntryPoints, since two entries of the same signature could be swapped without a
// compile error. The table is built on the first call and lives until the process ends, so
// references to it may be kept.
const SaveModuleEntryPoints& QuenbyEntryPoints() {
    static const SaveModuleEntryPoints quenby = {
        SM_InitializeSaveModule,
        SM_TerminateSaveModule,
        SM_GetErrorMessage,
        SM_SetTempFolderPath,
        SM_SetHessomDictionaryFolderPath,
        SM_SetXformInformation,
        SM_StartXform,
        SM_EndXform,
        SM_CreateImageInstance,
        SM_ReleaseImageInstance,
        SM_GetProgressInfo,
        SM_SetCancelFlag,
        SM_XferRawData,
        SM_StopXferRawData,
        SM_GetRawDataImageInfo,
        SM_GetRawData,
        SM_StopGetRawData,
        SM_SetOCRInfo,
        SM_StartOCR,
        SM_EndOCR,
        SM_CreateImageInstanceOCR,
        SM_ReleaseImageInstanceOCR,
    };
    return quenby;
}

namespace {

// Null stands for "nothing bound", which both functions below turn into the Quenby table. A bare
// pointer is stored, not a copy, so a bound table has to outlive its use.
std::atomic<const SaveModuleEntryPoints*> g_saveModule{nullptr};

}  // namespace

const SaveModuleEntryPoints& BoundSaveModule() {
    const SaveModuleEntryPoints* bound = g_saveModule.load();
    return bound != nullptr ? *bound : QuenbyEntryPoints();
}

// Swaps in one atomic step and returns the table that was in force, so a caller can restore it
// later. With nothing bound, binding A returns Quenby's table; binding B then returns A, and
// passing A back undoes B.
const SaveModuleEntryPoints& BindSaveModule(const SaveModuleEntryPoints& entryPoints) {
    const SaveModuleEntryPoints* before = g_saveModule.exchange(&entryPoints);
    return before != nullptr ? *before : QuenbyEntryPoints();
}

// The texts are string literals, so the caller doesn't free them. A code without a case here gives
// null, which the caller must test before it prints the result.
const char* CodeMeaning(std::uint32_t code) {
    switch (code) {
        case PARDEW_ERR_PATH_LENGTH:
            return "a path is too long";
        case PARDEW_ERR_FOLDER_ACCESS:
            return "the temporary folder does not exist or cannot be written";
        case PARDEW_ERR_NO_DEVICE:
            return "the scanner was not found or refused the scan";
        case PARDEW_ERR_FAILED:
            return "a step of the scan did not end in time, or failed without saying why";
        case PARDEW_ERR_NOT_READY:
            return "the scan was started without settings or without a work folder";
        case PARDEW_ERR_UNSUPPORTED:
            return "the output format or the resolution is not supported";
        case PARDEW_ERR_DRIVER:
            return "the scanner reported an error";
        case PARDEW_ERR_CANCELLED:
            return "the scan was cancelled";
        case PARDEW_ERR_PAGE_LIMIT:
            return "the limit of 1,000 scanned pages was reached";
        case PARDEW_ERR_PAGE_LIMIT_PDF:
            return "the limit of 1,000 scanned pages was reached for the multi-page PDF";
        default:
            return nullptr;
    }
}

}  // namespace pardew
