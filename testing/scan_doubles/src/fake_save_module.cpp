/*
 * Stands in for the save module behind a table of plain functions, which forward to the one live
 * instance. A job is set, started, fed by pairs of create and release calls, ended, and polled
 * until its released pages are finished. The first error code is kept and drives the rest: calls
 * that check it refuse, pending writes are dropped and the worker counts as running only for a set
 * time more. Late pages are written by a thread that exists only while such writes are pending.
 * One mutex guards the state, and that thread must be joined without it, except once it has ended.
 */
#include "orbtest/fake_save_module.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/atomic_file.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace orbtest {

namespace {

// Kept for null or unusable arguments and for a job type without a mode.
constexpr std::uint32_t kArgument = 0xACA02;
// Kept for calls out of order: a start before the last job is over, a second page created before
// the first is released, or a release with no page created.
constexpr std::uint32_t kBusy = 0xACA04;
constexpr std::uint32_t kCancelled = 0xA0B0D;
constexpr std::uint32_t kMultiPdf = 4326;

// Not an owning pointer: calls through the table must have returned before the module is
// destroyed. Only one module can be reached at a time, the one constructed last.
std::atomic<FakeSaveModule*> g_instance{nullptr};

// Output types that some mode of the module takes.
bool HasMode(std::uint32_t xformType) {
    // Only the low 16 bits choose the mode, so 0x110E6 counts as 0x10E6, which is 4326. 4329 has
    // no mode.
    switch (xformType & 0xFFFF) {
        case 4320:
        case 4321:
        case 4322:
        case 4323:
        case 4324:
        case 4325:
        case 4326:
        case 4327:
        case 4328:
        case 4330:
            return true;
        default:
            return false;
    }
}

FakeSaveModule* Instance() { return g_instance.load(); }

std::string Utf8(const foundation::WString* s) { return s != nullptr ? s->toUtf8() : std::string(); }

// Calls into the module that is live; 0 when none is.
template <class F>
unsigned int Reach(F&& f) {
    FakeSaveModule* m = Instance();
    // The 0 is also what a failing call returns, so a caller sees a missing module as a failure,
    // with no code kept anywhere.
    return m != nullptr ? f(*m) : 0;
}

unsigned int EntryInitializeSaveModule() {
    return Reach([](FakeSaveModule& m) { return m.InitializeSaveModule(); });
}
unsigned int EntryTerminateSaveModule() {
    return Reach([](FakeSaveModule& m) { return m.TerminateSaveModule(); });
}
unsigned int EntryGetErrorMessage(std::uint32_t* c) {
    return Reach([&](FakeSaveModule& m) { return m.GetErrorMessage(c); });
}
unsigned int EntrySetTempFolderPath(const ICMSTR_CLASS* f) {
    return Reach([&](FakeSaveModule& m) { return m.SetTempFolderPath(f); });
}
unsigned int EntrySetHessomDictionaryFolderPath(const ICMSTR_CLASS* f) {
    return Reach([&](FakeSaveModule& m) { return m.SetHessomDictionaryFolderPath(f); });
}
unsigned int EntrySetXformInformation(const ISM_XFORM_INFO* j) {
    return Reach([&](FakeSaveModule& m) { return m.SetXformInformation(j); });
}
unsigned int EntryStartXform() {
    return Reach([](FakeSaveModule& m) { return m.StartXform(); });
}
unsigned int EntryEndXform() {
    return Reach([](FakeSaveModule& m) { return m.EndXform(); });
}
unsigned int EntryCreateImageInstance(const ISM_IMAGE_INFO* p) {
    return Reach([&](FakeSaveModule& m) { return m.CreateImageInstance(p); });
}
unsigned int EntryReleaseImageInstance(const ISM_OPTION_INFO* o) {
    return Reach([&](FakeSaveModule& m) { return m.ReleaseImageInstance(o); });
}
unsigned int EntryGetProgressInfo(SM_ProgressInfo_struct* i) {
    return Reach([&](FakeSaveModule& m) { return m.GetProgressInfo(i); });
}
unsigned int EntrySetCancelFlag() {
    return Reach([](FakeSaveModule& m) { return m.SetCancelFlag(); });
}
unsigned int EntryXferRawData(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint8_t*) {
    return Reach([](FakeSaveModule& m) { return m.Plain("XferRawData", true); });
}
// Passes false, as SetOCRInfo does: the call still succeeds while an error is kept, unless
// FailCall named it.
unsigned int EntryStopXferRawData() {
    return Reach([](FakeSaveModule& m) { return m.Plain("StopXferRawData", false); });
}
unsigned int EntryGetRawDataImageInfo(ISM_IMAGE_INFO*, std::int8_t, std::uint8_t*) {
    return Reach([](FakeSaveModule& m) { return m.Plain("GetRawDataImageInfo", true); });
}
unsigned int EntryGetRawData(std::uint8_t*, std::uint32_t, std::uint32_t*, std::int8_t*) {
    return Reach([](FakeSaveModule& m) { return m.Plain("GetRawData", true); });
}
unsigned int EntryStopGetRawData() {
    return Reach([](FakeSaveModule& m) { return m.Plain("StopGetRawData", true); });
}
unsigned int EntrySetOCRInfo(std::uint32_t, std::uint32_t) {
    return Reach([](FakeSaveModule& m) { return m.Plain("SetOCRInfo", false); });
}
unsigned int EntryStartOCR() {
    return Reach([](FakeSaveModule& m) { return m.Plain("StartOCR", true); });
}
unsigned int EntryEndOCR() {
    return Reach([](FakeSaveModule& m) { return m.Plain("EndOCR", true); });
}
unsigned int EntryCreateImageInstanceOCR(const ISM_IMAGE_INFO*) {
    return Reach([](FakeSaveModule& m) { return m.Plain("CreateImageInstanceOCR", true); });
}
unsigned int EntryReleaseImageInstanceOCR() {
    return Reach([](FakeSaveModule& m) { return m.Plain("ReleaseImageInstanceOCR", true); });
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    foundation::AtomicFile file(path, foundation::AtomicFile::Sync::NoSync);
    // Commits only after the whole text was written. A failure is not passed on to the caller.
    if (file.ok() && file.write(bytes)) file.commit();
}

}  // namespace

const pardew::SaveModuleEntryPoints& FakeSaveModule::EntryPoints() {
    // Filled by position, so the order must match the members of SaveModuleEntryPoints. Many
    // entries share a signature, such as StartXform and EndXform, and the compiler would accept
    // them swapped.
    static const pardew::SaveModuleEntryPoints table = {
        EntryInitializeSaveModule,
        EntryTerminateSaveModule,
        EntryGetErrorMessage,
        EntrySetTempFolderPath,
        EntrySetHessomDictionaryFolderPath,
        EntrySetXformInformation,
        EntryStartXform,
        EntryEndXform,
        EntryCreateImageInstance,
        EntryReleaseImageInstance,
        EntryGetProgressInfo,
        EntrySetCancelFlag,
        EntryXferRawData,
        EntryStopXferRawData,
        EntryGetRawDataImageInfo,
        EntryGetRawData,
        EntryStopGetRawData,
        EntrySetOCRInfo,
        EntryStartOCR,
        EntryEndOCR,
        EntryCreateImageInstanceOCR,
        EntryReleaseImageInstanceOCR,
    };
    return table;
}

FakeSaveModule::FakeSaveModule() { g_instance.store(this); }

FakeSaveModule::~FakeSaveModule() {
    // Cleared first, so that new calls through the table no longer reach this object while its
    // writer is being stopped.
    g_instance.store(nullptr);
    StopWriter();
}

void FakeSaveModule::SetEveryPage(FakeSavePage behaviour) {
    std::lock_guard<std::mutex> lock(m_);
    // Used for pages that have no SetPage entry of their own.
    every_ = behaviour;
}

void FakeSaveModule::SetPage(int page, FakeSavePage behaviour) {
    std::lock_guard<std::mutex> lock(m_);
    // The number is the release order within a job and starts again at 1 with each StartXform, so
    // an entry for page 2 applies to the second page of every job.
    pages_[page] = behaviour;
}

void FakeSaveModule::FailCall(const std::string& call, std::uint32_t code) {
    std::lock_guard<std::mutex> lock(m_);
    // Looked up in EnterLocked, so it takes effect for the calls that go through there. A second
    // entry for the same name replaces the first.
    failures_[call] = code;
}

void FakeSaveModule::SetFailedWorkerStop(dispatch::Duration d) {
    std::lock_guard<std::mutex> lock(m_);
    // Counts from the moment the code was kept, and applies to a cancel as well, since that is
    // kept like an error.
    failedWorkerStop_ = d;
}

void FakeSaveModule::BeforeNextProgress(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_);
    beforeProgress_ = std::move(hook);
}

bool FakeSaveModule::WaitForCall(const std::string& call, std::chrono::milliseconds guard) {
    std::unique_lock<std::mutex> lock(m_);
    // Searches the whole history, so a call made before the wait counts too. Progress polls and
    // GetErrorMessage are not recorded, and waiting for them runs into the guard.
    return called_.wait_for(lock, guard, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
}

std::vector<std::string> FakeSaveModule::Calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
}

int FakeSaveModule::ProgressPolls() const {
    std::lock_guard<std::mutex> lock(m_);
    return progressPolls_;
}

std::vector<FakeSaveRelease> FakeSaveModule::Releases() const {
    std::lock_guard<std::mutex> lock(m_);
    return releases_;
}

std::optional<FakeSaveJob> FakeSaveModule::Job() const {
    std::lock_guard<std::mutex> lock(m_);
    return job_;
}

std::uint32_t FakeSaveModule::KeptError() const {
    std::lock_guard<std::mutex> lock(m_);
    return kept_;
}

std::string FakeSaveModule::TempFolder() const {
    std::lock_guard<std::mutex> lock(m_);
    return tempFolder_;
}

// ---- The module's side -----------------------------------------------------------------

void FakeSaveModule::RecordLocked(const char* call) {
    calls_.emplace_back(call);
    called_.notify_all();
}

bool FakeSaveModule::EnterLocked(const char* call, bool checksKept) {
    RecordLocked(call);
    // A call refused for a kept code leaves its planned failure in place for a later call.
    if (checksKept && kept_ != 0) return false;
    const auto failure = failures_.find(call);
    if (failure == failures_.end()) return true;
    const std::uint32_t code = failure->second;
    // Each planned failure serves once. With code 0 the call still fails, but KeepLocked keeps
    // nothing.
    failures_.erase(failure);
    KeepLocked(code);
    return false;
}

void FakeSaveModule::KeepLocked(std::uint32_t code) {
    // The first code wins: a cancel after a worker failure leaves the failure's code in place.
    // InitializeSaveModule and TerminateSaveModule clear it.
    if (kept_ != 0 || code == 0) return;
    kept_ = code;
    keptAt_ = dispatch::now();
    late_.clear();  // the worker stops on a kept code: nothing more is written
    // Wakes the writer, which finds no writes left and ends instead of sleeping until its old
    // deadline.
    changed_.notify_all();
}

bool FakeSaveModule::WorkerRunningLocked() const {
    if (!started_) return false;
    // With a stop time of 200 ms and a code kept at 1000 ms, the worker runs until 1200 ms. With
    // the default of zero it has stopped at once.
    if (kept_ != 0) return dispatch::now() < keptAt_ + failedWorkerStop_;
    // Without an error the worker runs until EndXform was called and the released pages are
    // finished. A page written Never or Partial is not counted as finished, so such a job keeps
    // running until an error or a cancel.
    return !(endFlag_ && finished_ == total_);
}

unsigned int FakeSaveModule::InitializeSaveModule() {
    // Before the lock is taken: StopWriter locks the same mutex and joins a thread that needs it,
    // so calling it under the lock would deadlock.
    StopWriter();
    std::lock_guard<std::mutex> lock(m_);
    RecordLocked("InitializeSaveModule");
    // Resets the job's state but not what the test set up: page behaviours, planned failures and
    // the stop time stay, as does the list of calls.
    kept_ = 0;
    job_.reset();
    started_ = false;
    endFlag_ = true;
    total_ = finished_ = 0;
    created_.reset();
    releases_.clear();
    document_.clear();
    return 1;
}

unsigned int FakeSaveModule::TerminateSaveModule() {
    StopWriter();
    std::lock_guard<std::mutex> lock(m_);
    RecordLocked("TerminateSaveModule");
    // Leaves the job, the releases and the page counts in place, so a test can still read Job()
    // and Releases() after the end.
    kept_ = 0;
    started_ = false;
    endFlag_ = true;
    created_.reset();
    return 1;
}

unsigned int FakeSaveModule::GetErrorMessage(std::uint32_t* code) {
    std::lock_guard<std::mutex> lock(m_);
    // Neither recorded nor clearing: repeated reads give the same code. A null pointer fails
    // without keeping an error.
    if (code == nullptr) return 0;
    *code = kept_;
    return 1;
}

unsigned int FakeSaveModule::SetTempFolderPath(const ICMSTR_CLASS* folder) {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("SetTempFolderPath", false)) return 0;
    if (folder == nullptr || folder->ComGetWString() == nullptr) {
        KeepLocked(kArgument);
        return 0;
    }
    // Reached only with a usable path; a failed call leaves the earlier folder in place.
    tempFolder_ = folder->ComGetWString()->toUtf8();
    return 1;
}

unsigned int FakeSaveModule::SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder) {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("SetHessomDictionaryFolderPath", false)) return 0;
    if (folder == nullptr) {
        KeepLocked(kArgument);
        return 0;
    }
    return 1;
}

unsigned int FakeSaveModule::SetXformInformation(const ISM_XFORM_INFO* x) {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("SetXformInformation", false)) return 0;
    if (x == nullptr) {
        KeepLocked(kArgument);
        return 0;
    }
    // Copied into plain values, so Job() does not depend on the caller's record afterwards. Null
    // strings become empty. The type is not checked here: an unknown one is refused by StartXform.
    FakeSaveJob job;
    job.xformType = x->GetXformType();
    job.imageRotationByPDFTag = x->GetImageRotationByPDFTag();
    job.adjustSkew = x->GetAdjustSkew();
    job.adjustDocumentDirection = x->GetAdjustDocumentDirection();
    job.imageCompression = x->GetImageCompression();
    job.pdfCompression = x->GetPDFCompression();
    job.resizeImage = x->GetResizeImage();
    job.searchablePDF = x->GetSearchablePDF();
    job.ocrLanguage = x->GetOCRLanguage();
    job.deviceName = Utf8(x->GetDeviceName());
    job.softwareName = Utf8(x->GetSoftwareName());
    job.producer = Utf8(x->GetProducer());
    job.minPDFPrintWidth = x->GetMinPDFPrintWidth();
    job.minPDFPrintLength = x->GetMinPDFPrintLength();
    job.maxPDFPrintWidth = x->GetMaxPDFPrintWidth();
    job.maxPDFPrintLength = x->GetMaxPDFPrintLength();
    job.unsharpLevel = x->GetUnsharpLevel();
    job_ = job;
    return 1;
}

unsigned int FakeSaveModule::StartXform() {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("StartXform", true)) return 0;
    if (!job_ || !HasMode(job_->xformType)) {
        KeepLocked(kArgument);
        return 0;
    }
    // Needs both the earlier EndXform and a stopped worker: with one late page still pending after
    // EndXform, a new start keeps kBusy.
    if (!endFlag_ || WorkerRunningLocked()) {
        KeepLocked(kBusy);
        return 0;
    }
    started_ = true;
    endFlag_ = false;
    total_ = finished_ = 0;
    // Makes the first release of this job open its own document.
    document_.clear();
    return 1;
}

unsigned int FakeSaveModule::EndXform() {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("EndXform", true)) return 0;
    if (!job_ || !HasMode(job_->xformType)) {
        KeepLocked(kArgument);
        return 0;
    }
    // Only marks that no more pages come; late pages are still written afterwards.
    endFlag_ = true;
    return 1;
}

unsigned int FakeSaveModule::CreateImageInstance(const ISM_IMAGE_INFO* page) {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("CreateImageInstance", true)) return 0;
    // Paths must have 1 to 1023 units of length.
    const auto valid = [](const foundation::WString* p) { return p != nullptr && !p->empty() && p->length() < 1024; };
    if (!job_ || !HasMode(job_->xformType) || page == nullptr || !valid(page->GetInFilePath()) ||
        !valid(page->GetOutFilePath())) {
        KeepLocked(kArgument);
        return 0;
    }
    // One page at a time: it must be released before the next is created. Bad arguments are found
    // first, so they give kArgument even while a page is open.
    if (created_) {
        KeepLocked(kBusy);
        return 0;
    }
    FakeSaveRelease r;
    r.inPath = page->GetInFilePath()->toUtf8();
    r.outPath = page->GetOutFilePath()->toUtf8();
    r.property = *page->RefImageProperty();
    created_ = r;
    return 1;
}

void FakeSaveModule::FinishPageLocked(const std::string& path, bool document) {
    if (document) {
        // Numbered by order of finishing, not of release: if page 1 is late and page 2 is written
        // on release, page 2 gets the line "page 1".
        std::ofstream(path, std::ios::binary | std::ios::app) << "page " << finished_ + 1 << "\n";
    } else {
        WriteWhole(path, "converted page\n");
    }
    // Counted after the write, so a page is reported as finished only once its write has been
    // tried.
    ++finished_;
}

unsigned int FakeSaveModule::ReleaseImageInstance(const ISM_OPTION_INFO* options) {
    std::lock_guard<std::mutex> lock(m_);
    if (!EnterLocked("ReleaseImageInstance", true)) return 0;
    if (!created_ || options == nullptr) {
        // With no page created it is kBusy, even if the options are null too. Null options alone
        // give kArgument, and the page stays created.
        KeepLocked(created_ ? kArgument : kBusy);
        return 0;
    }
    FakeSaveRelease r = *created_;
    created_.reset();
    r.rotation = options->GetRotation();
    r.autoImageProcess = options->GetAutoImageProcess();
    r.exifMake = Utf8(options->GetExifMake());
    r.exifModel = Utf8(options->GetExifModel());
    r.exifSoftware = Utf8(options->GetExifSoftware());
    // Listed and counted before the behaviour is applied, so a page on which the worker fails
    // appears in Releases() and in the total too.
    releases_.push_back(r);
    ++total_;
    const int number = static_cast<int>(total_);
    const auto found = pages_.find(number);
    const FakeSavePage behaviour = found != pages_.end() ? found->second : every_;
    // job_ has a value here: CreateImageInstance requires it before setting created_, and
    // InitializeSaveModule resets both.
    const bool document = (job_->xformType & 0xFFFF) == kMultiPdf;
    if (document && document_.empty()) {
        // The document exists from its opening on.
        document_ = r.outPath;
        WriteWhole(document_, "%PDF-fake\n");
    }
    // In a document job the first page's path serves all pages: with a.pdf and then b.pdf
    // released, both go into a.pdf, and b.pdf appears only in the release record.
    const std::string target = document ? document_ : r.outPath;
    if (behaviour.workerFailure != 0) {
        KeepLocked(behaviour.workerFailure);
        if (document && behaviour.documentLost) {
            std::error_code ec;
            // KeepLocked has already dropped the late writes, so no later append creates the
            // document again.
            std::filesystem::remove(document_, ec);
        }
        // The release itself succeeds; the failure shows in the next call that checks the kept
        // code, or in the progress.
        return 1;
    }
    switch (behaviour.write) {
        case OutputWrite::OnRelease:
            FinishPageLocked(target, document);
            break;
        case OutputWrite::Late:
            late_.push_back({dispatch::now() + behaviour.lateBy, target, document});
            StartWriterLocked();
            // A writer already asleep must look again: if it waits for 500 ms and this page is due
            // at 100 ms, it would otherwise write it too late.
            changed_.notify_all();
            break;
        case OutputWrite::Never:
            break;
        case OutputWrite::Partial:
            // The page is not counted as finished. In a document job nothing is appended.
            if (!document) WriteWhole(target, "cut");
            break;
    }
    return 1;
}

unsigned int FakeSaveModule::GetProgressInfo(SM_ProgressInfo_struct* info) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The swap empties the member, so the hook runs for one poll only. It runs after this lock
        // is released, so it may call the module itself, for example to cancel, without
        // deadlocking.
        hook.swap(beforeProgress_);
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_);
    ++progressPolls_;
    if (info == nullptr) {
        KeepLocked(kArgument);
        return 0;
    }
    info->totalImgCount = total_;
    info->finishedImgCount = finished_;
    const bool ended = !WorkerRunningLocked();
    // Equal counts are not enough: with 3 of 3 pages finished but EndXform not yet called, done
    // stays 0.
    info->done = total_ == finished_ && ended ? 1 : 0;
    if (kept_ == 0) return 1;
    // A failed job: polled until its worker has stopped.
    info->done = ended ? 1 : 0;
    // While the failed worker still runs, the poll returns 1 with done 0; once it has stopped, it
    // returns 0 with done 1, whatever the counts say.
    return ended ? 0 : 1;
}

unsigned int FakeSaveModule::SetCancelFlag() {
    std::lock_guard<std::mutex> lock(m_);
    RecordLocked("SetCancelFlag");
    // A cancel is kept like an error, so it drops late writes and makes checking calls refuse. The
    // call itself returns 1 even if an earlier code stays.
    KeepLocked(kCancelled);
    return 1;
}

unsigned int FakeSaveModule::Plain(const char* call, bool checksKept) {
    std::lock_guard<std::mutex> lock(m_);
    return EnterLocked(call, checksKept) ? 1 : 0;
}

// ---- Late writes ---------------------------------------------------------------------------

void FakeSaveModule::StartWriterLocked() {
    // A counted writer is still in its loop and will see the new entry, because it leaves the loop
    // and lowers the count under one hold of the lock.
    if (workers_.load() != 0) return;
    if (writer_.joinable()) writer_.join();  // ended: it no longer needs the lock
    stopWriter_ = false;
    // Counted before the thread exists, so a clock that reads WorkerThreads() cannot move on while
    // the new thread is starting.
    workers_.fetch_add(1);
    writer_ = std::thread([this] { RunWriter(); });
}

void FakeSaveModule::RunWriter() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stopWriter_ && !late_.empty()) {
        // Chosen anew each round, since entries may be added or cleared while the wait has the
        // lock released; an iterator from before the wait may no longer be valid.
        const auto first = std::min_element(late_.begin(), late_.end(),
                                            [](const LateWrite& a, const LateWrite& b) { return a.due < b.due; });
        if (dispatch::now() < first->due) {
            dispatch::waitUntil(changed_, lock, first->due);
            continue;
        }
        // Copied first, because the erase destroys the entry.
        const LateWrite write = *first;
        late_.erase(first);
        FinishPageLocked(write.path, write.document);
    }
    // Still under the lock, so that StartWriterLocked never finds a count of 1 for a thread that
    // has stopped looking at late_.
    workers_.fetch_sub(1);
}

void FakeSaveModule::StopWriter() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopWriter_ = true;
        // Pending pages are dropped, not written early.
        late_.clear();
    }
    changed_.notify_all();
    // Must be called without the lock, which the writer needs in order to end. writer_ is used
    // here outside the lock, so no page may be released at the same time.
    if (writer_.joinable()) writer_.join();
}

}  // namespace orbtest
