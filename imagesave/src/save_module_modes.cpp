// The controller's mode operations: creating and releasing pages in the slot
// ring, starting and ending a job's worker, and the routes of raw pages.
#include <cstdlib>
#include <new>

#include "catch_code.h"
#include "owned_records.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

// Frees, on failure, what one create call allocated in its slot and nothing
// that was there before it (a busy slot belongs to an unfinished page).
class SlotRollback {
  public:
    SlotRollback(SaveModuleCore& core, std::uint32_t slot) : core_(core), slot_(slot) {}
    ~SlotRollback() {
        if (committed_) return;
        if (out_) core_.ReleaseOutFileName(slot_);
        if (tmp_) core_.ReleaseTmpFileName(slot_);
        if (page_) core_.ReleasePatImg(slot_);
    }
    // Allocates one kind in the slot and remembers it.
    void Allocate(std::uint32_t kind) {
        SVM_CHECK(core_.AllocateSaveModuleMemory(slot_, kind));
        (kind == 1 ? out_ : kind == 2 ? tmp_ : page_) = true;
    }
    void Commit() { committed_ = true; }

  private:
    SaveModuleCore& core_;
    std::uint32_t slot_;
    bool out_ = false;
    bool tmp_ = false;
    bool page_ = false;
    bool committed_ = false;
};

const foundation::WString& Path(const foundation::WString* path) {
    if (path == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
    return *path;
}

void DeleteFileIfNamed(const foundation::WString* path) {
    if (path != nullptr && !path->empty()) ComDeleteFile(path);
}

}  // namespace

std::uint32_t SaveModuleCore::CheckMode(XformMode mode) const {
    if (mode == XformMode::OCR) return 0;  // the OCR run has its own settings
    const std::uint32_t type = GetXformType();
    if (ModeOfXformType(type) != mode) return SVM_ERR_MODE;
    // PICT and the image writer's PDF have no writer on this platform.
    if (IsUnsupportedOutput(XformOutput(type))) return SVM_ERR_MODE;
    return 0;
}

// ---- Start and end ---------------------------------------------------------------------

std::uint32_t SaveModuleCore::StartJob(XformMode mode) {
    return CatchCode([&] {
        SVM_CHECK(CheckMode(mode));
        std::lock_guard lock(workerMutex_);
        const WorkerBody& body = workerBodies_[static_cast<std::size_t>(mode)];
        if (!body) SVM_CHECK(SVM_ERR_MODE);  // the mode's worker is not built
        if (worker_ != nullptr) SVM_CHECK(SVM_ERR_BUSY);
        {
            std::lock_guard flag(endFlagMutex_);
            if (endFlag_ != 1) SVM_CHECK(SVM_ERR_BUSY);
            endFlag_ = 0;
        }
        ResetTotalImgCount();
        ResetFinishedImgCount();
        workerStart_ = WorkerStart{body, nullptr};
        {
            std::lock_guard live(signalMutex_);
            workerLive_ = true;
        }
        const std::uint32_t rc = ComPthreadCreate(&workerStart_.record, XformThreadEntry, this);
        if (rc != 0) {
            {
                std::lock_guard live(signalMutex_);
                workerLive_ = false;
            }
            SetEndXformFlag(1);  // back to idle: a later start may try again
            SVM_CHECK(rc);
        }
        worker_ = workerStart_.record;
    });
}

std::uint32_t SaveModuleCore::EndJob(XformMode mode) {
    if (const std::uint32_t rc = CheckMode(mode); rc != 0) return rc;
    SetEndXformFlag(1);
    return 0;
}

// ---- Image-file pages ----------------------------------------------------------------------

std::uint32_t SaveModuleCore::CreateFilePage(XformMode mode, const ISM_IMAGE_INFO* page) {
    return CatchCode([&] {
        SVM_CHECK(CheckMode(mode));
        if (page == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint32_t slot = GetTotalImgCount() % kSlotCount;
        SlotRollback rollback(*this, slot);
        rollback.Allocate(2);
        SVM_CHECK(tmpNames_[slot]->ComWStrcpy(&Path(page->GetInFilePath())));
        if (mode != XformMode::ImageToImageFile) {
            rollback.Allocate(3);
            SVM_CHECK(SetPATIMGParam(page->RefImageProperty(), patImgs_[slot]));
        }
        rollback.Allocate(1);
        SVM_CHECK(outNames_[slot]->ComWStrcpy(&Path(page->GetOutFilePath())));
        routes_[slot] = RawRoute::None;
        rollback.Commit();
    });
}

std::uint32_t SaveModuleCore::ReleaseFilePage(XformMode mode, const ISM_OPTION_INFO* options) {
    return CatchCode([&] {
        SVM_CHECK(CheckMode(mode));
        if (options == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint32_t slot = GetTotalImgCount() % kSlotCount;
        // A release needs a created page that is not queued yet.
        if (outNames_[slot] == nullptr || options_[slot] != nullptr) SVM_CHECK(SVM_ERR_BUSY);
        ISM_OPTION_INFO* copy = nullptr;
        if (NEW_SM_OPTION_INFO_CLONE(&copy, options) != 0 || copy == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY_FILE_OPTION);
        options_[slot] = copy;
        if (const std::uint32_t rc = copy->SetRotation(options->GetRotation()); rc != 0) {
            ReleaseOptionInfo(slot);
            SVM_CHECK(rc);
        }
        IncrementTotalImgCount();
    });
}

std::uint32_t SaveModuleCore::ReleaseImageInstanceOCR() {
    return CatchCode([&] {
        const std::uint32_t slot = GetTotalImgCount() % kSlotCount;
        if (outNames_[slot] == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        IncrementTotalImgCount();
    });
}

// ---- Raw pages --------------------------------------------------------------------------------

std::uint32_t SaveModuleCore::CreateRawPage(XformMode mode, const ISM_IMAGE_INFO* page) {
    return CatchCode([&] {
        SVM_CHECK(CheckMode(mode));
        if (page == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint32_t slot = GetTotalImgCount() % kSlotCount;
        ResetRawIntake();
        currentProperty_ = *page->RefImageProperty();
        SVM_CHECK(imageWriter_->Initialize());
        SVM_CHECK(imageWriter_->SetTempFolderPath(tempFolder_));
        XformRecord working;
        SVM_CHECK(CloneXformInfo(&working.p));
        const RawRoute route = ChooseRawRoute(working.p->GetXformOutputType(), working.p->GetResizeImage(),
                                              working.p->GetAdjustSkew(), working.p->GetAdjustDocumentDirection());
        SlotRollback rollback(*this, slot);
        // Every route records the output name, so that a failed release can
        // remove what the page wrote; a busy slot is refused before any file opens.
        rollback.Allocate(1);
        SVM_CHECK(outNames_[slot]->ComWStrcpy(&Path(page->GetOutFilePath())));
        switch (route) {
            case RawRoute::InMemory:
                rollback.Allocate(3);
                SVM_CHECK(SetPATIMGParam(page->RefImageProperty(), patImgs_[slot]));
                SVM_CHECK(AllocatePageInMemory(slot));
                break;
            case RawRoute::TempTiff:
            case RawRoute::TempJpeg: {
                const foundation::WString* folder = GetTempFolderPath();
                if (folder == nullptr || folder->empty()) SVM_CHECK(SVM_ERR_NOT_WRITABLE);
                rollback.Allocate(2);
                const foundation::WString format = foundation::WString::fromUtf8Lossless(RawRouteTempFormat(route));
                SVM_CHECK(tmpNames_[slot]->ComWSprintf(&format, folder, static_cast<int>(slot)));
                if (route == RawRoute::TempTiff) SVM_CHECK(working.p->SetXformType(kFormatRawLines, kFormatTiff));
                const foundation::WString noInput;
                ImageRecord image;
                SVM_CHECK(NEW_SM_IMAGE_INFO_PARAM(&image.p, page->RefImageProperty(), &noInput,
                                                  tmpNames_[slot]->ComGetWString()) == 0
                              ? 0
                              : SVM_ERR_NO_MEMORY);
                SVM_CHECK(imageWriter_->PrepareRawDataXform(working.p, image.p));
                break;
            }
            case RawRoute::LargeTiff:
            case RawRoute::ImageWriter:
                SVM_CHECK(WriterOf(route)->PrepareRawDataXform(working.p, page));
                break;
            case RawRoute::None:
                SVM_CHECK(SVM_ERR_ARGUMENT);
        }
        routes_[slot] = route;
        rollback.Commit();
    });
}

std::uint32_t SaveModuleCore::AllocatePageInMemory(std::uint32_t slot) {
    PATIMG* page = patImgs_[slot];
    const std::uint64_t bytes = std::uint64_t{page->bytesPerLine} * static_cast<std::uint64_t>(page->height);
    // A page the whole budget cannot hold never fits, however long it waits.
    if (bytes > GetPageBudget()) return SVM_ERR_NO_MEMORY;
    auto allocate = [&]() -> unsigned char* {
        if (!ChargePage(bytes)) return nullptr;
        auto* buffer = static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
        if (buffer == nullptr) UnchargePage(bytes);
        return buffer;
    };
    unsigned char* buffer = allocate();
    if (buffer == nullptr) {
        if (GetTotalImgCount() <= GetFinishedImgCount()) return SVM_ERR_NO_MEMORY;  // nothing to wait for
        if (const std::uint32_t rc = WaitForQueuedPages(); rc != 0) return rc;
        buffer = allocate();
        if (buffer == nullptr) return SVM_ERR_NO_MEMORY_PAGE_RETRY;
    }
    page->buffer = buffer;
    pageCharges_[slot] = bytes;
    return 0;
}

std::uint32_t SaveModuleCore::WaitForQueuedPages() {
    // Polls every 100 ms on the process clock, woken early by every finished
    // page and stored error. Unbounded by design: it lasts as long as the queued
    // pages take, and ends at once on a cancel or when no worker is left to
    // finish them.
    for (;;) {
        const std::uint64_t token = SignalToken();
        if (const std::uint32_t error = GetErrorMessage(); error != 0) return error;
        if (GetFinishedImgCount() >= GetTotalImgCount() || !IsWorkerLive()) return 0;
        WaitForSignal(token, dispatch::now() + std::chrono::milliseconds(100));
    }
}

std::uint32_t SaveModuleCore::ReleaseRawPage(XformMode mode, const ISM_OPTION_INFO* options) {
    return CatchCode([&] {
        SVM_CHECK(CheckMode(mode));
        if (options == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        const std::uint32_t slot = GetTotalImgCount() % kSlotCount;
        if (outNames_[slot] == nullptr || options_[slot] != nullptr) SVM_CHECK(SVM_ERR_BUSY);
        std::uint32_t code = 0;
        ISM_OPTION_INFO* copy = nullptr;
        const bool failedBefore = GetErrorMessage() != 0;
        if (!failedBefore && (NEW_SM_OPTION_INFO_CLONE(&copy, options) != 0 || copy == nullptr)) {
            code = SVM_ERR_NO_MEMORY_RAW_OPTION;
        }
        if (RawPageWriter* writer = WriterOf(routes_[slot]); writer != nullptr) {
            // After a failure the page is abandoned rather than completed.
            if (code == 0 && !failedBefore) {
                code = writer->FinishRawDataXform();
            } else {
                writer->StopXferRawData();
            }
        }
        // A page in memory is queued only with every line.
        if (code == 0 && !failedBefore) code = CheckRawPageComplete(slot);
        if (code == 0) code = GetErrorMessage();
        ResetRawIntake();
        if (code != 0) {
            if (copy != nullptr) DELETE_SM_OPTION_INFO(&copy);
            AbandonRawPage(slot);
            SVM_CHECK(code);
        }
        options_[slot] = copy;
        IncrementTotalImgCount();
    });
}

void SaveModuleCore::AbandonRawPage(std::uint32_t slot) {
    const RawRoute route = routes_[slot];
    if (RawRouteTempFormat(route) != nullptr) DeleteFileIfNamed(GetTmpFileName(slot));
    // Straight routes wrote the output themselves; the other routes' outputs are
    // written later by the worker (a multi-page document holds earlier pages).
    if (route == RawRoute::LargeTiff || route == RawRoute::ImageWriter) DeleteFileIfNamed(GetOutFileName(slot));
    ReleaseSlot(slot);
}

std::uint32_t SaveModuleCore::StopXferRawData() {
    if (GetXformInfo() == nullptr) return 0;
    std::uint32_t slot = 0;
    if (const std::uint32_t rc = CurrentRawPage(&slot); rc != 0) return rc;
    ResetRawIntake();
    RawPageWriter* writer = WriterOf(routes_[slot]);
    const std::uint32_t rc = writer != nullptr ? writer->StopXferRawData() : 0;
    if (RawRouteTempFormat(routes_[slot]) != nullptr) DeleteFileIfNamed(GetTmpFileName(slot));
    ReleaseOutFileName(slot);
    ReleaseTmpFileName(slot);
    ReleasePatImg(slot);
    routes_[slot] = RawRoute::None;
    return rc;
}

}  // namespace quenby
