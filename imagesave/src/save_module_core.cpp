// The job controller's state: lifecycle, slots, counters, the kept error, the
// worker thread and the waits on them.
#include "save_module_core.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

#include "catch_code.h"
#include "dispatch/clock.h"
#include "page_pipeline.h"
#include "quenby/svm_check.h"

using namespace std::chrono_literals;

namespace quenby {

namespace {

// Limits the whole wait for the worker, not each wake-up within it.
constexpr auto kWorkerEndWait = 180s;  // Initialize and Terminate
// Upper limit of one idle pause; a signal ends it earlier, and AwaitWork then looks at the state
// again.
constexpr auto kWorkerIdleWait = 50ms;

// Takes the pointer by reference and leaves it null, so releasing the same string twice does
// nothing the second time.
void DeleteString(ICMSTR_CLASS*& s) {
    if (s != nullptr) DELETE_CMSTR_CLASS(&s);
    s = nullptr;
}

// Reports failure as null and raises nothing, so the constructor can use it. Initialize tries
// again for a folder string that is still missing.
ICMSTR_CLASS* NewPathString() {
    ICMSTR_CLASS* s = nullptr;
    if (NEW_CMSTR_CLASS_LEN(&s, kPathCapacity) != 0) return nullptr;
    return s;
}

// Copies folder into *target (made when missing) with a trailing slash.
std::uint32_t CopyFolder(ICMSTR_CLASS*& target, const ICMSTR_CLASS* folder) {
    // An existing string is reused, so pointers handed out by the folder getters stay the same
    // when the folder changes. The checks below raise, so the function has to run inside
    // CatchCode, as both of its callers do.
    if (target == nullptr) target = NewPathString();
    if (target == nullptr) return SVM_ERR_NO_MEMORY;
    SVM_CHECK(target->ComWStrcpy(folder->ComGetWString()));
    SVM_CHECK(target->ComWAddSlash());
    return 0;
}

}  // namespace

// The local static makes the first use thread-safe. Since the object is not destroyed, its
// destructor does not run at exit for this instance.
SaveModuleCore& SaveModuleCore::Instance() {
    // Never freed: a worker may still run while the process exits.
    static SaveModuleCore* core = new SaveModuleCore;
    return *core;
}

SaveModuleCore::SaveModuleCore()
    : imageWriter_(MakeImageWriter()),
      largeTiffWriter_(MakeLargeTiffWriter()),
      tempFolder_(NewPathString()),
      dictionaryFolder_(NewPathString()) {
    // Covers every index below Count. None has no worker and gets an empty function.
    for (std::size_t mode = 0; mode < workerBodies_.size(); ++mode) {
        workerBodies_[mode] = BuiltWorkerBody(static_cast<XformMode>(mode));
    }
}

// Single and multiple PDF share one body per kind of input, so that body has to tell the two apart
// from the job's record. The same table serves the constructor and SetWorkerBodyForTest, which
// uses it to put the real worker back.
SaveModuleCore::WorkerBody SaveModuleCore::BuiltWorkerBody(XformMode mode) {
    switch (mode) {
        case XformMode::ImageToImageFile:
            return [](SaveModuleCore& core) { return core.XformThreadFileToImage(); };
        case XformMode::RawToImageFile:
            return [](SaveModuleCore& core) { return core.XformThreadRawToImage(); };
        case XformMode::RawToSinglePDF:
        case XformMode::RawToMultiPDF:
            return [](SaveModuleCore& core) { return core.XformThreadRawToPDF(); };
        case XformMode::ImageToSinglePDF:
        case XformMode::ImageToMultiPDF:
            return [](SaveModuleCore& core) { return core.XformThreadJpegToPDF(); };
        case XformMode::OCR:
            return [](SaveModuleCore& core) { return core.XformThreadOCR(); };
        default:
            return {};
    }
}

// Does not wait for a worker. One still running would go on using the slots and the record freed
// here.
SaveModuleCore::~SaveModuleCore() {
    FreeAllSlots();
    if (xformInfo_ != nullptr) DELETE_SM_XFORM_INFO(&xformInfo_);
    DeleteString(tempFolder_);
    DeleteString(dictionaryFolder_);
}

// ---- Lifecycle ------------------------------------------------------------------------

std::uint32_t SaveModuleCore::Initialize() {
    return CatchCode([&] {
        // Ends an accepting job first, so that its worker leaves once the queue
        // is drained instead of waiting for pages that will never come.
        SetEndXformFlag(1);
        // Everything below frees or resets what a worker uses, so it must come after the wait. On
        // a timeout this raises, and slots, record, counts and kept error stay as they were.
        SVM_CHECK(WaitWorkerEnd());
        // Makes up for a string that could not be allocated in the constructor.
        if (tempFolder_ == nullptr) tempFolder_ = NewPathString();
        if (dictionaryFolder_ == nullptr) dictionaryFolder_ = NewPathString();
        if (tempFolder_ == nullptr || dictionaryFolder_ == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        SVM_CHECK(imageWriter_->Initialize());
        SVM_CHECK(largeTiffWriter_->Initialize());
        {
            std::lock_guard lock(xformMutex_);
            // Deleted under the lock because CloneXformInfo and GetXformType read the record under
            // the same lock.
            if (xformInfo_ != nullptr) DELETE_SM_XFORM_INFO(&xformInfo_);
        }
        FreeAllSlots();
        SetEndXformFlag(1);
        // Without this, an error of the previous job would make Export refuse the calls of the
        // next one.
        ClearErrorMessage();
        ResetTotalImgCount();
        ResetFinishedImgCount();
    });
}

std::uint32_t SaveModuleCore::Terminate() {
    return CatchCode([&] {
        SetEndXformFlag(1);
        // As in Initialize, nothing is freed while the worker may still use it. On a timeout the
        // writers are not terminated either.
        SVM_CHECK(WaitWorkerEnd());
        FreeAllSlots();
        {
            std::lock_guard lock(xformMutex_);
            if (xformInfo_ != nullptr) DELETE_SM_XFORM_INFO(&xformInfo_);
        }
        imageWriter_->Terminate();
        largeTiffWriter_->Terminate();
        ClearErrorMessage();
    });
}

// ---- Job set-up -------------------------------------------------------------------------

std::uint32_t SaveModuleCore::SetXformInfo(const ISM_XFORM_INFO* xform) {
    // The copy is made before the old record is touched and outside the lock. If it fails, the
    // earlier record stays in force; the caller keeps ownership of its own object.
    if (xform == nullptr) return SVM_ERR_ARGUMENT;
    ISM_XFORM_INFO* copy = nullptr;
    if (NEW_SM_XFORM_INFO_CLONE(&copy, xform) != 0 || copy == nullptr) return SVM_ERR_NO_MEMORY;
    std::lock_guard lock(xformMutex_);
    if (xformInfo_ != nullptr) DELETE_SM_XFORM_INFO(&xformInfo_);
    xformInfo_ = copy;
    return 0;
}

// The lock covers only the reading of the pointer. SetXformInfo, Initialize and Terminate delete
// the object behind it, so a worker has to use CloneXformInfo.
const ISM_XFORM_INFO* SaveModuleCore::GetXformInfo() const {
    std::lock_guard lock(xformMutex_);
    return xformInfo_;
}

std::uint32_t SaveModuleCore::CloneXformInfo(ISM_XFORM_INFO** out) const {
    if (out == nullptr) return SVM_ERR_ARGUMENT;
    // Held during the whole copy, so that the record cannot be replaced and deleted halfway. The
    // caller owns the copy, and *out is written only on success.
    std::lock_guard lock(xformMutex_);
    if (xformInfo_ == nullptr) return SVM_ERR_BUSY;
    ISM_XFORM_INFO* copy = nullptr;
    if (NEW_SM_XFORM_INFO_CLONE(&copy, xformInfo_) != 0 || copy == nullptr) return SVM_ERR_NO_MEMORY;
    *out = copy;
    return 0;
}

std::uint32_t SaveModuleCore::GetXformType() const {
    std::lock_guard lock(xformMutex_);
    // The error code is returned in place of a type. ModeOfXformType maps it to None, so callers
    // need no separate test for a missing record.
    return xformInfo_ == nullptr ? SVM_ERR_NO_RECORD : xformInfo_->GetXformType();
}

std::uint32_t SaveModuleCore::SetTempFolderPath(const ICMSTR_CLASS* folder) {
    return CatchCode([&] {
        if (folder == nullptr || folder->ComGetWString() == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        // Room for the longest file name put into it ("Ysq_tmpXX000.TIF").
        if (folder->ComGetWString()->length() > kMaxTempFolderLength) SVM_CHECK(SVM_ERR_PATH_LENGTH);
        // Starts at 0, so the folder is refused unless the attribute call reports it as writable.
        int writable = 0;
        if (ComFileAttribute(folder->ComGetWString(), &writable) != 0 || writable == 0) {
            SVM_CHECK(SVM_ERR_NOT_WRITABLE);
        }
        SVM_CHECK(CopyFolder(tempFolder_, folder));
        // The writer is given the controller's own string, which already has its trailing slash,
        // and not the caller's.
        SVM_CHECK(imageWriter_->SetTempFolderPath(tempFolder_));
    });
}

const foundation::WString* SaveModuleCore::GetTempFolderPath() const {
    return tempFolder_ == nullptr ? nullptr : tempFolder_->ComGetWString();
}

std::uint32_t SaveModuleCore::SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder) {
    return CatchCode([&] {
        if (folder == nullptr || folder->ComGetWString() == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        SVM_CHECK(CopyFolder(dictionaryFolder_, folder));
    });
}

void SaveModuleCore::SetOCRInfo(std::uint32_t inputFormat, std::uint32_t language) {
    // Stored without a lock, so both values have to be set before a worker that may read them is
    // started.
    ocrInputFormat_ = inputFormat;
    ocrLanguage_ = language;
}

// ---- Slots ------------------------------------------------------------------------------

bool SaveModuleCore::CheckIndex(std::uint32_t index) {
    // The spare slot 1000 is refused too, although the arrays have room for it. The error is kept,
    // not just returned, so a bad index also stops the job.
    if (index < kSlotCount) return true;
    SetErrorMessage(SVM_ERR_RANGE);
    return false;
}

// Returns its errors without keeping them, unlike the Ref functions; the caller decides what
// becomes of the code.
std::uint32_t SaveModuleCore::AllocateSaveModuleMemory(std::uint32_t index, std::uint32_t kind) {
    if (index >= kSlotCount) return SVM_ERR_RANGE;
    switch (kind) {
        case 1:
        case 2: {
            ICMSTR_CLASS*& name = kind == 1 ? outNames_[index] : tmpNames_[index];
            // Refusing a filled slot prevents the old string from being overwritten and leaked.
            // ReleaseSlot has to come first.
            if (name != nullptr) return SVM_ERR_BUSY;
            name = NewPathString();
            if (name == nullptr) return kind == 1 ? SVM_ERR_NO_MEMORY_OUTPUT_NAME : SVM_ERR_NO_MEMORY_TEMP_NAME;
            return 0;
        }
        case 3:
            if (patImgs_[index] != nullptr) return SVM_ERR_BUSY;
            // The braces zero the record, so its buffer is null and ReleasePatImg can free a
            // record that never received pixels.
            patImgs_[index] = new (std::nothrow) PATIMG{};
            return patImgs_[index] == nullptr ? SVM_ERR_NO_MEMORY_PAGE_RECORD : 0;
        default:
            return SVM_ERR_ARGUMENT;
    }
}

ICMSTR_CLASS* SaveModuleCore::RefTmpFileName(std::uint32_t index) {
    return CheckIndex(index) ? tmpNames_[index] : nullptr;
}

ICMSTR_CLASS* SaveModuleCore::RefOutFileName(std::uint32_t index) {
    return CheckIndex(index) ? outNames_[index] : nullptr;
}

const PATIMG* SaveModuleCore::RefPatImg(std::uint32_t index) { return RefPatImg2(index); }

PATIMG* SaveModuleCore::RefPatImg2(std::uint32_t index) { return CheckIndex(index) ? patImgs_[index] : nullptr; }

ISM_OPTION_INFO* SaveModuleCore::RefOptionInfo(std::uint32_t index) {
    return CheckIndex(index) ? options_[index] : nullptr;
}

// Null can mean a slot without a name or an index out of range; only the second also keeps an
// error. The string belongs to the slot and is gone after ReleaseTmpFileName.
const foundation::WString* SaveModuleCore::GetTmpFileName(std::uint32_t index) {
    const ICMSTR_CLASS* name = RefTmpFileName(index);
    return name == nullptr ? nullptr : name->ComGetWString();
}

const foundation::WString* SaveModuleCore::GetOutFileName(std::uint32_t index) {
    const ICMSTR_CLASS* name = RefOutFileName(index);
    return name == nullptr ? nullptr : name->ComGetWString();
}

void SaveModuleCore::ReleaseTmpFileName(std::uint32_t index) {
    // The bound is the array size, so the spare slot is accepted here. An index beyond it is
    // ignored and keeps no error.
    if (index < kSlotArraySize) DeleteString(tmpNames_[index]);
}

void SaveModuleCore::ReleaseOutFileName(std::uint32_t index) {
    if (index < kSlotArraySize) DeleteString(outNames_[index]);
}

void SaveModuleCore::ReleaseOptionInfo(std::uint32_t index) {
    if (index < kSlotArraySize && options_[index] != nullptr) DELETE_SM_OPTION_INFO(&options_[index]);
}

void SaveModuleCore::ReleasePatImg(std::uint32_t index) {
    if (index >= kSlotArraySize || patImgs_[index] == nullptr) return;
    // The buffer must come from the malloc family, because it is freed with std::free and not with
    // delete.
    std::free(patImgs_[index]->buffer);
    // The charge is returned only after the memory is freed, so the budget does not offer bytes
    // still in use. Exchanging it with 0 prevents a second return; a page that was not charged
    // returns 0.
    UnchargePage(std::exchange(pageCharges_[index], 0));
    // Clearing the pointer lets AllocateSaveModuleMemory fill the slot again for a later page.
    delete std::exchange(patImgs_[index], nullptr);
}

// Has to run before the finished count passes the slot. After that the slot belongs to the
// caller's thread, which may already be filling it with a new page. Empty parts are skipped, so a
// partly filled slot can be released too.
void SaveModuleCore::ReleaseSlot(std::uint32_t index) {
    ReleaseOutFileName(index);
    ReleaseTmpFileName(index);
    ReleasePatImg(index);
    ReleaseOptionInfo(index);
    if (index < kSlotArraySize) routes_[index] = RawRoute::None;
}

// Touches every slot without regard to its owner, so Initialize and Terminate call it only after
// the worker has ended. It also drops the state of a half-received raw page and closes an open
// read-back.
void SaveModuleCore::FreeAllSlots() {
    for (std::uint32_t i = 0; i < kSlotArraySize; ++i) ReleaseSlot(i);
    ResetRawIntake();
    readBack_.reset();
}

RawRoute SaveModuleCore::GetSlotRoute(std::uint32_t index) const {
    // An index out of range gives None and keeps no error, unlike the Ref functions.
    return index < kSlotArraySize ? routes_[index] : RawRoute::None;
}

// ---- Counters, end flag, kept error -------------------------------------------------------

std::uint32_t SaveModuleCore::GetTotalImgCount() const {
    std::lock_guard lock(totalMutex_);
    return totalCount_;
}

// This hands the slot to the worker, so the page must be complete before the call. The signal
// follows once the count is visible, and an idle worker finds the page when it wakes.
void SaveModuleCore::IncrementTotalImgCount() {
    {
        std::lock_guard lock(totalMutex_);
        ++totalCount_;
    }
    Signal();
}

void SaveModuleCore::ResetTotalImgCount() {
    std::lock_guard lock(totalMutex_);
    totalCount_ = 0;
}

std::uint32_t SaveModuleCore::GetFinishedImgCount() const {
    std::lock_guard lock(finishedMutex_);
    return finishedCount_;
}

// This gives the slot back to the caller's thread. The signal also wakes a wait for page memory,
// which UnchargePage itself does not do.
void SaveModuleCore::IncrementFinishedImgCount() {
    {
        std::lock_guard lock(finishedMutex_);
        ++finishedCount_;
    }
    Signal();
}

void SaveModuleCore::ResetFinishedImgCount() {
    std::lock_guard lock(finishedMutex_);
    finishedCount_ = 0;
}

std::uint8_t SaveModuleCore::GetEndXformFlag() const {
    std::lock_guard lock(endFlagMutex_);
    return endFlag_;
}

void SaveModuleCore::SetEndXformFlag(std::uint8_t flag) {
    {
        std::lock_guard lock(endFlagMutex_);
        endFlag_ = flag;
    }
    // Lets an idle worker see the flag at once instead of at the end of its pause.
    Signal();
}

std::uint32_t SaveModuleCore::GetErrorMessage() const {
    std::lock_guard lock(errorMutex_);
    return error_;
}

std::uint32_t SaveModuleCore::SetErrorMessage(std::uint32_t code) {
    std::uint32_t kept = 0;
    bool stored = false;
    {
        std::lock_guard lock(errorMutex_);
        // The first error wins, because later ones are often only its consequences. With
        // SVM_ERR_RANGE kept, a following SVM_ERR_CANCELLED changes nothing and SVM_ERR_RANGE is
        // returned. A code of 0 only reads the kept one.
        if (error_ == 0 && code != 0) {
            error_ = code;
            stored = true;
        }
        kept = error_;
    }
    // Sent after errorMutex_ is released and only for a new error; a repeated one has nothing to
    // announce.
    if (stored) Signal();
    return kept;
}

void SaveModuleCore::ClearErrorMessage() {
    std::lock_guard lock(errorMutex_);
    error_ = 0;
}

// ---- Waits ---------------------------------------------------------------------------------

void SaveModuleCore::Signal() {
    {
        std::lock_guard lock(signalMutex_);
        // The generation changes under the mutex the waiters hold while testing it, so a signal
        // cannot slip in between a waiter's test and its sleep.
        ++signalGeneration_;
    }
    signalCv_.notify_all();
}

std::uint64_t SaveModuleCore::SignalToken() const {
    std::lock_guard lock(signalMutex_);
    return signalGeneration_;
}

void SaveModuleCore::WaitForSignal(std::uint64_t token, dispatch::SteadyTime deadline) {
    std::unique_lock lock(signalMutex_);
    // Compares against the token and not against a flag, so several threads can wait at once and
    // none uses up another's signal. If a Signal came after the token was taken, the wait ends
    // immediately.
    dispatch::waitUntil(signalCv_, lock, deadline, [&] { return signalGeneration_ != token; });
}

bool SaveModuleCore::IsWorkerLive() const {
    std::lock_guard lock(signalMutex_);
    return workerLive_;
}

WorkerWake SaveModuleCore::AwaitWork(std::uint32_t* slot) {
    for (;;) {
        // Taken before looking, so that a change made after the look ends the wait.
        const std::uint64_t token = SignalToken();
        // Tested before the queue, so after an error or a cancel the pages still queued are not
        // started.
        if (GetErrorMessage() != 0) return WorkerWake::Error;
        const std::uint32_t finished = GetFinishedImgCount();
        if (GetTotalImgCount() > finished) {
            // Pages are taken in the order of their release. The counters run on through the whole
            // job while slots repeat: with 1003 pages finished, the next one lies in slot 3.
            if (slot != nullptr) *slot = finished % kSlotCount;
            return WorkerWake::Page;
        }
        if (GetEndXformFlag() != 0) return WorkerWake::End;
        WaitForSignal(token, dispatch::now() + kWorkerIdleWait);
    }
}

bool SaveModuleCore::NextPage(std::uint32_t* slot) {
    switch (AwaitWork(slot)) {
        case WorkerWake::Error:
            // Raises the kept error, which ends the worker's loop through its CatchCode. The
            // return below is reached only if the error was cleared in between.
            SVM_CHECK(GetErrorMessage());
            return false;
        case WorkerWake::End:
            return false;
        case WorkerWake::Page:
            return true;
    }
    return false;
}

// ---- Worker ---------------------------------------------------------------------------------

void* SaveModuleCore::XformThreadEntry(void* argument) {
    auto* core = static_cast<SaveModuleCore*>(argument);
    // Written before the thread was created and not again until its record has
    // been collected, which happens only after the cleanup below.
    COM_THREAD_RECORD* const record = core->workerStart_.record;
    // A copy of its own, so the thread does not depend on workerStart_ while the body runs.
    const WorkerBody body = core->workerStart_.body;
    // Runs when the thread leaves, by return, exception or cancellation.
    struct Cleanup {
        SaveModuleCore* core;
        COM_THREAD_RECORD* record;
        ~Cleanup() { SM_XformThreadCleanupHandler(core, record); }
    } cleanup{core, record};
    // On failure the body does not run, but the cleanup still marks the record ended, so a wait
    // for this worker does not run into its timeout.
    if (const std::uint32_t rc = ComPthreadSetFirst(); rc != 0) {
        core->SetErrorMessage(rc);
        return nullptr;
    }
    const std::uint32_t code = CatchCode([&] { SVM_CHECK(body(*core)); });
    // Stored before the cleanup runs, so whoever sees the worker ended also finds its error. If
    // NextPage raised an error that was already kept, this changes nothing.
    if (code != 0) core->SetErrorMessage(code);
    return nullptr;
}

void SaveModuleCore::SM_XformThreadCleanupHandler(SaveModuleCore* core, COM_THREAD_RECORD* record) {
    // Not live before the record is marked ended: once it is, the record may be
    // collected and a new worker started, whose flag this must not clear.
    {
        std::lock_guard lock(core->signalMutex_);
        core->workerLive_ = false;
    }
    // Wakes waits that look at workerLive_. A wait for the record may wake too, find it still
    // running and go back to sleep.
    core->Signal();
    ComPthreadSetLast(record);
    // The second signal is the one WaitWorkerEnd needs, because only now does its check find the
    // record ended. From here on the record may already be collected, so only core is used.
    core->Signal();
}

std::uint32_t SaveModuleCore::WaitXformThread(std::uint8_t* ended) {
    if (ended == nullptr) return SVM_ERR_ARGUMENT;
    // WaitWorkerEnd holds the same mutex for its whole wait, so a poll made meanwhile blocks until
    // that wait is over.
    std::lock_guard lock(workerMutex_);
    if (worker_ == nullptr) {
        *ended = 1;
        return 0;
    }
    int state = 2;
    // A timeout of 0 makes this a check that does not wait. State 0 means ended; the starting
    // value 2 counts as still running. On failure *ended is not written.
    if (ComPthreadEndWithTimeout(&worker_, 0, &state) != 0) return SVM_ERR_RANGE;
    *ended = state == 0 ? 1 : 0;
    return 0;
}

std::uint32_t SaveModuleCore::WaitWorkerEnd() {
    // The worker record stays locked for the whole wait: a progress poll cannot
    // collect it meanwhile.
    std::lock_guard lock(workerMutex_);
    if (worker_ == nullptr) return 0;
    const dispatch::SteadyTime deadline = dispatch::now() + kWorkerEndWait;
    for (;;) {
        // Taken before the check, so a worker ending between the check and the wait has already
        // changed the generation and the wait returns at once.
        const std::uint64_t token = SignalToken();
        int state = 2;
        if (ComPthreadEndWithTimeout(&worker_, 0, &state) != 0) return SVM_ERR_RANGE;
        if (state == 0) return 0;
        // Tested after the check, so a worker that ends just at the deadline is still collected.
        if (dispatch::now() >= deadline) return SVM_ERR_WORKER_TIMEOUT;
        // Every signal wakes this, finished pages included, and the check is repeated. The
        // deadline is fixed before the loop, so such wake-ups do not extend it.
        WaitForSignal(token, deadline);
    }
}

std::uint32_t SaveModuleCore::MakeExifInfo(const ISM_XFORM_INFO* xform, ISM_OPTION_INFO* options) {
    if (xform == nullptr || options == nullptr) return SVM_ERR_BUSY;
    return CatchCode([&] {
        const foundation::WString make = foundation::WString::fromUtf8Lossless("Vessa");
        const foundation::WString none;
        const foundation::WString* software = xform->GetSoftwareName();
        const foundation::WString* model = xform->GetDeviceName();
        SVM_CHECK(options->SetExifMake(&make));
        // A missing name is passed as an empty string, not as null. The same holds for the model.
        SVM_CHECK(options->SetExifSoftware(software != nullptr ? software : &none));
        SVM_CHECK(options->SetExifModel(model != nullptr ? model : &none));
    });
}

// ---- Writers and memory ----------------------------------------------------------------------

void SaveModuleCore::SetPageBudget(std::uint64_t bytes) {
    std::lock_guard lock(budgetMutex_);
    // May be set below what is already charged. Pages in memory stay, and ChargePage refuses new
    // ones until enough has been returned.
    pageBudget_ = bytes;
}

std::uint64_t SaveModuleCore::GetPageBudget() const {
    std::lock_guard lock(budgetMutex_);
    return pageBudget_;
}

std::uint64_t SaveModuleCore::GetPageBytesCharged() const {
    std::lock_guard lock(budgetMutex_);
    return pageCharged_;
}

bool SaveModuleCore::ChargePage(std::uint64_t bytes) {
    std::lock_guard lock(budgetMutex_);
    // With a budget of 100 and 70 charged, 30 more fit and 31 do not. The first test covers a
    // budget lowered to 50, where 50 - 70 would wrap to a huge number. Subtracting instead of
    // adding also keeps a huge request from overflowing.
    if (pageCharged_ > pageBudget_ || bytes > pageBudget_ - pageCharged_) return false;
    pageCharged_ += bytes;
    return true;
}

void SaveModuleCore::UnchargePage(std::uint64_t bytes) {
    std::lock_guard lock(budgetMutex_);
    // Limited to what is charged, so the unsigned total stops at 0 instead of wrapping.
    pageCharged_ -= bytes < pageCharged_ ? bytes : pageCharged_;
}

std::size_t SaveModuleCore::PageWorkWidthFor(std::uint64_t pageBytes) const {
    std::lock_guard lock(budgetMutex_);
    if (pageWorkWidth_ != 0) return pageWorkWidth_;
    // A width fixed by a test takes precedence. Otherwise the width follows from the page size and
    // the unused budget, passed as 0 once the budget is used up or exceeded.
    return PageWorkWidth(pageBytes, pageCharged_ < pageBudget_ ? pageBudget_ - pageCharged_ : 0);
}

void SaveModuleCore::SetPageWorkWidthForTest(std::size_t width) {
    std::lock_guard lock(budgetMutex_);
    pageWorkWidth_ = width;
}

// InMemory and None have no writer and give null, so callers have to test the result.
RawPageWriter* SaveModuleCore::WriterOf(RawRoute route) {
    switch (route) {
        case RawRoute::TempTiff:
        case RawRoute::TempJpeg:
        case RawRoute::ImageWriter:
            return imageWriter_.get();
        case RawRoute::LargeTiff:
            return largeTiffWriter_.get();
        default:
            return nullptr;
    }
}

void SaveModuleCore::SetWorkerBodyForTest(XformMode mode, WorkerBody body) {
    // Worker bodies share the mutex of the worker record. A worker already started runs its own
    // copy and is not affected.
    std::lock_guard lock(workerMutex_);
    workerBodies_[static_cast<std::size_t>(mode)] = body ? std::move(body) : BuiltWorkerBody(mode);
}

void SaveModuleCore::SetRawWritersForTest(std::unique_ptr<RawPageWriter> imageWriter,
                                          std::unique_ptr<RawPageWriter> largeTiffWriter) {
    // A null argument keeps the present writer. Otherwise the old one is destroyed here, so no
    // page may be using it.
    if (imageWriter) imageWriter_ = std::move(imageWriter);
    if (largeTiffWriter) largeTiffWriter_ = std::move(largeTiffWriter);
}

}  // namespace quenby
