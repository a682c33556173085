// The exported SCM_* functions: the error slot, the guard, and the session.
#include <cstdlib>

#include "error_slot.h"
#include "ica_handler.h"
#include "pardew/scan_module.h"
#include "pardew_check.h"

// Turns calls from a C-style caller into work for the session's scan job or the save module, and
// reports failure as a return of 0 plus a code in one shared slot. A function wrapped in Guarded
// does nothing while the slot holds a code, so one failure blocks the steps after it until
// SCM_InitializeScanModule clears the slot. Functions that end, cancel or poll skip that check,
// because they are needed after a failure too. A scan needs SCM_SetTempFolderPath before
// SCM_StartScan, since a job without a work folder refuses to start; SCM_GetProgressInfo is then
// polled and SCM_EndScan closes the scan.
std::atomic<std::uint32_t> g_uiErrorMessage{0};

namespace {

using foundation::WString;
using pardew::ICAHandler;
using pardew::PARDEW_CHECK;
using pardew::SaveModuleHandler;

// The parent of the session work folder, as the caller gave it.
WString g_wszTempFolderPath;

ICAHandler& Session() { return ICAHandler::Instance(); }

// Runs body: a raised code goes to the slot (the first one wins) and gives 0.
template <class F>
unsigned char Run(F&& body) {
    // PARDEW_CHECK leaves the body by throwing its code; catching it here keeps that code from
    // crossing the exported boundary.
    const std::uint32_t code = pardew::CatchCode(body);
    if (code == 0) return 1;
    pardew::KeepInErrorSlot(code);
    return 0;
}

// Refused at once while the slot is set.
template <class F>
unsigned char Guarded(F&& body) {
    // The refusal leaves the slot as it is, so the caller still reads the code of the failure that
    // caused it.
    if (pardew::ReadErrorSlot() != 0) return 0;
    return Run(std::forward<F>(body));
}

// The output path of a page for the save module: shorter than 1,024 units.
void CheckOutputPath(const ISM_IMAGE_INFO* page) {
    if (page == nullptr) return;  // the save module refuses it
    const WString* out = page->GetOutFilePath();
    // A page without an output path passes. With one, 1,023 units is the longest accepted.
    if (out != nullptr && out->length() >= pardew::kPathLimit) PARDEW_CHECK(pardew::PARDEW_ERR_PATH_LENGTH);
}

}  // namespace

PARDEW_API unsigned char SCM_InitializeScanModule(void) {
    // A scan still running would be left without its session: end it first.
    const std::uint32_t ended = Session().EndLiveScan();
    // The live scan is ended before the slot is cleared, and its code is raised only inside Run
    // below. Raised any earlier, it would be wiped here and the failed end would go unreported.
    pardew::ClearErrorSlot();
    Session().ResetICA();
    g_wszTempFolderPath.clear();
    return Run([&] {
        PARDEW_CHECK(ended);
        PARDEW_CHECK(SaveModuleHandler().CallInitializeSaveModule());
    });
}

PARDEW_API unsigned char SCM_TerminateScanModule(void) {
    ICAHandler& session = Session();
    const std::uint32_t ended = session.EndLiveScan();
    // A failed end of the scan skips both the session's Finalize and the save module's
    // termination. The folder removal has a Run of its own so that it does not depend on this one.
    const unsigned char finished = Run([&] {
        PARDEW_CHECK(ended);
        session.Finalize(nullptr, nullptr, nullptr, nullptr);
        PARDEW_CHECK(SaveModuleHandler().CallTerminateSaveModule());
    });
    // The work folders go also after a failure; only those this process made.
    const unsigned char removed = Run([&] { PARDEW_CHECK(session.RemoveWorkFolders()); });
    g_wszTempFolderPath.clear();
    session.ResetICA();
    // Waits for nobody: the records of workers that have ended are dropped, and one still running
    // stays listed for a later call.
    pardew::CollectAbandonedWorkers();
    return finished != 0 && removed != 0 ? 1 : 0;
}

PARDEW_API unsigned char SCM_SetTempFolderPath(const ICMSTR_CLASS* parent) {
    return Guarded([&] {
        const WString* text = parent != nullptr ? parent->ComGetWString() : nullptr;
        if (text == nullptr) PARDEW_CHECK(0xDCA01);
        // The parent must leave room below the path limit: 1,003 units pass (1,003 + 20 = 1,023),
        // 1,004 are refused.
        if (text->length() + 20 >= pardew::kPathLimit) PARDEW_CHECK(pardew::PARDEW_ERR_PATH_LENGTH);
        int writable = 0;
        PARDEW_CHECK(ComFileAttribute(text, &writable));
        if (writable == 0) PARDEW_CHECK(pardew::PARDEW_ERR_FOLDER_ACCESS);
        g_wszTempFolderPath = *text;
        WString folder;
        PARDEW_CHECK(Session().MakeWorkFolder(*text, &folder));
        ICMSTR_CLASS* forSaveModule = nullptr;
        PARDEW_CHECK(NEW_CMSTR_CLASS_WSTR_LEN(&forSaveModule, &folder, pardew::kPathLimit));
        // The code is held back until the wrapper string is deleted; checking it in the same
        // statement would leak the string on failure.
        const std::uint32_t code = SaveModuleHandler().CallSetTempFolderPath(forSaveModule);
        DELETE_CMSTR_CLASS(&forSaveModule);
        PARDEW_CHECK(code);
        // Reached only when the save module has accepted the folder, so the session does not take
        // up a folder the module refused.
        Session().SetTempFolderPath(folder);
    });
}

PARDEW_API unsigned char SCM_SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallSetHessomDictionaryFolderPath(folder)); });
}

PARDEW_API unsigned char SCM_GetDeviceList(char*** list, unsigned int* count) {
    return Guarded([&] {
        const std::uint32_t code = Session().GetDeviceList(list, count);
        // Runs before the check so that the session is finalized even when listing the devices
        // failed.
        Session().Finalize(nullptr, nullptr, nullptr, nullptr);
        PARDEW_CHECK(code);
    });
}

// Frees each string and then the array with free(), so both must come from malloc, and count must
// match the list. It ignores the slot, so a list can be released after a failure.
PARDEW_API unsigned char SCM_ReleaseDeviceList(char** list, unsigned int count) {
    if (list == nullptr) return 1;
    for (unsigned int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
    return 1;
}

PARDEW_API unsigned char SCM_StartScan(const ISM_SCAN_PARAM* scanParam) {
    return Guarded([&] {
        ICAHandler& session = Session();
        // A scan still running would lose its session: end it first.
        PARDEW_CHECK(session.EndLiveScan());
        // Tested before the block below, which reads the index through the pointer. A live scan
        // has been ended by then, even when the settings are null.
        if (scanParam == nullptr) PARDEW_CHECK(pardew::PARDEW_ERR_NOT_READY);
        // Caught here rather than left to Run, because the session must be ended before the code
        // travels on.
        const std::uint32_t code = pardew::CatchCode([&] {
            PARDEW_CHECK(session.Initialize(scanParam, scanParam->GetIndex()));
            PARDEW_CHECK(session.StartScan());
        });
        if (code != 0) {
            // Kept before EndScan so that the reason for the failed start holds the slot, ahead of
            // anything the clean-up raises. The check below then only makes the call return 0.
            pardew::KeepInErrorSlot(code);
            session.EndScan();  // no thread outlives a failed start
            PARDEW_CHECK(code);
        }
    });
}

// Not guarded, so a failed scan can still be ended and the caller still gets its outputs.
// ScanJob::EndScan may count the page index down when a multi-page document was not written, so
// nextIndex is taken after the end.
PARDEW_API unsigned char SCM_EndScan(unsigned int* nextIndex, unsigned int* outFormat, unsigned int* documentKind,
                                     unsigned int* reserved) {
    ICAHandler& session = Session();
    Run([&] { PARDEW_CHECK(session.EndScan()); });
    // A code the threads kept after the caller's last poll still fails the scan.
    pardew::KeepInErrorSlot(session.Job()->GetErrorMessage());
    session.Finalize(nextIndex, outFormat, documentKind, reserved);
    // Decided by the slot and not by this call alone: a code kept earlier in the scan also gives
    // 0.
    return pardew::ReadErrorSlot() == 0 ? 1 : 0;
}

PARDEW_API unsigned char SCM_SetXformInfo(const ISM_XFORM_INFO* job) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallSetXformInformation(job)); });
}

PARDEW_API unsigned char SCM_StartXform(void) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallStartXform()); });
}

// Runs with the slot set too, so a conversion that failed midway can still be ended.
PARDEW_API unsigned char SCM_EndXform(void) {
    return Run([&] { PARDEW_CHECK(SaveModuleHandler().CallEndXform()); });
}

PARDEW_API unsigned char SCM_CreateImageInstance(const ISM_IMAGE_INFO* page) {
    return Guarded([&] {
        CheckOutputPath(page);
        PARDEW_CHECK(SaveModuleHandler().CallCreateImageInstance(page));
    });
}

PARDEW_API unsigned char SCM_ReleaseImageInstance(const ISM_OPTION_INFO* options) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallReleaseImageInstance(options)); });
}

PARDEW_API unsigned char SCM_SetImageInstance(const ISM_IMAGE_INFO* page, const ISM_OPTION_INFO* options) {
    return Guarded([&] {
        SaveModuleHandler sm;
        PARDEW_CHECK(sm.CallCreateImageInstance(page));
        // Reached only if the create succeeded, as a failing check leaves the body at once.
        PARDEW_CHECK(sm.CallReleaseImageInstance(options));
    });
}

// The job is asked even when the slot is set. With reportFailure false a failed scan still returns
// 1, and the caller learns of it from done and SCM_GetErrorMessage.
PARDEW_API unsigned char SCM_GetProgressInfo(SM_ProgressInfo_struct* info, bool reportFailure) {
    if (info == nullptr) return 0;
    const std::uint32_t code = Session().Job()->GetProgressInfoICA(info);
    if (code == 0) return 1;
    // Adds the engine's base to a code without a module byte; one such as 0xDCA01, where the mask
    // 0xFF0000 leaves 0xD0000, stays unchanged.
    pardew::KeepInErrorSlot(pardew::EngineCode(code));
    info->done = 1;  // a failed scan always ends the caller's polling
    return reportFailure ? 0 : 1;
}

PARDEW_API unsigned char SCM_GetErrorMessage(unsigned int* code) {
    if (code == nullptr) return 0;
    *code = pardew::ReadErrorSlot();
    // Says only that the code was written, not that it is 0.
    return 1;
}

PARDEW_API unsigned char SCM_GetRawDataImageInfo(ISM_IMAGE_INFO* image, bool infoOnly, unsigned char* result) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallGetRawDataImageInfo(image, infoOnly ? 1 : 0, result)); });
}

PARDEW_API unsigned char SCM_GetRawData(unsigned char* buffer, unsigned int size, unsigned int* bytesDelivered,
                                        signed char* last) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallGetRawData(buffer, size, bytesDelivered, last)); });
}

PARDEW_API unsigned char SCM_StopGetRawData(void) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallStopGetRawData()); });
}

PARDEW_API unsigned char SCM_XferRawData(unsigned int firstLine, unsigned int lineCount,
                                         unsigned long long sourceBytesPerLine, unsigned long long ignored,
                                         unsigned char* lines) {
    return Guarded([&] {
        PARDEW_CHECK(SaveModuleHandler().CallXferRawData(firstLine, lineCount, sourceBytesPerLine, ignored, lines));
    });
}

PARDEW_API unsigned char SCM_SetCancelFlag(void) {
    SaveModuleHandler().CallSetCancelFlag();  // nobody acts on its result
    return 1;
}

PARDEW_API unsigned char SCM_ShowDeviceSettingDlg(const ISM_SCAN_PARAM*) {
    return pardew::ReadErrorSlot() == 0 ? 1 : 0;
}

PARDEW_API unsigned char SCM_SetEvent(YSQICA_SETEVENT_TYPE eventType) {
    if (eventType == YSQICA_SETEVENT_CANCEL) {
        // A cancel must reach the device also after a failure, or the scanner
        // would go on feeding pages.
        const bool refused = pardew::ReadErrorSlot() != 0;
        // The slot was read before this, since Run may fill it itself. After an earlier failure
        // the cancel is still sent but the call returns 0; without a target device the job does
        // nothing and reports success.
        const unsigned char sent = Run([&] { PARDEW_CHECK(Session().Job()->SetEvent(eventType)); });
        return refused ? 0 : sent;
    }
    return Guarded([&] { PARDEW_CHECK(Session().Job()->SetEvent(eventType)); });
}

// Gives the driver's own error where the slot has only the general code. The job keeps errors of
// the driver's domain alone, so after another kind of failure the output may be cleared although
// the slot is set. The return is 1 either way.
PARDEW_API unsigned char SCM_GetICAError(foundation::Error* error) {
    if (error == nullptr) return 1;
    if (const std::optional<foundation::Error> kept = Session().Job()->GetYsqICAError()) {
        *error = *kept;
    } else {
        error->clear();
    }
    return 1;
}

PARDEW_API unsigned char SCM_SetOCRInfo(unsigned int inputFormat, unsigned int language) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallSetOCRInfo(inputFormat, language)); });
}

PARDEW_API unsigned char SCM_StartOCR(void) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallStartOCR()); });
}

// Like SCM_EndXform, it must work after a failure, so it goes through Run without the guard.
PARDEW_API unsigned char SCM_EndOCR(void) {
    return Run([&] { PARDEW_CHECK(SaveModuleHandler().CallEndOCR()); });
}

PARDEW_API unsigned char SCM_CreateImageInstanceOCR(const ISM_IMAGE_INFO* page) {
    return Guarded([&] {
        CheckOutputPath(page);
        PARDEW_CHECK(SaveModuleHandler().CallCreateImageInstanceOCR(page));
    });
}

PARDEW_API unsigned char SCM_ReleaseImageInstanceOCR(void) {
    return Guarded([&] { PARDEW_CHECK(SaveModuleHandler().CallReleaseImageInstanceOCR()); });
}
