// The job's life, its exported operations and its scan thread.
#include "scan_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "page_rules.h"
#include "pardew/run_leftovers.h"
#include "pardew_check.h"

namespace pardew {
namespace {

using foundation::WString;

std::atomic<int> g_runningWorkers{0};

std::atomic<WorkerStarter> g_workerStarter{&ComPthreadCreate};

std::mutex g_abandonedMutex;
std::vector<COM_THREAD_RECORD*> g_abandoned;  // reachable until collected

void Abandon(COM_THREAD_RECORD* record) {
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    g_abandoned.push_back(record);
}

// The settings' output file name; empty when the record has none.
WString OutFileName(const ISM_SCAN_PARAM& settings) {
    const WString* name = settings.GetOutFileName();
    return name != nullptr ? *name : WString();
}

// text + the printf format applied to one number (formats of our own tables).
WString WithNumber(const WString& text, const char* format, unsigned int number) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, number);
    WString out = text;
    out.append(WString::fromUtf8Lossless(buffer));
    return out;
}

// A file already gone is fine. The scanned pages are kept to the scan's end
// (what a kill leaves of a run is told apart by its complete set of pages);
// each is a whole raw page, which the kernel takes a millisecond or two to
// free, and the caller waits for this: a few threads share them.
void DeleteFiles(const std::vector<WString>& files) {
    constexpr std::size_t kAtOnce = 4;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) ComDeleteFile(&files[i]);
    };
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(kAtOnce, files.size()); ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the rest are removed here
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

WorkerStarter BindWorkerStarter(WorkerStarter starter) { return g_workerStarter.exchange(starter); }

void WorkerStarting() { g_runningWorkers.fetch_add(1); }
void WorkerEnded() { g_runningWorkers.fetch_sub(1); }
int RunningWorkerThreads() { return g_runningWorkers.load(); }

void CollectAbandonedWorkers() {
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    for (auto it = g_abandoned.begin(); it != g_abandoned.end();) {
        int state = 2;
        COM_THREAD_RECORD* record = *it;
        ComPthreadEndWithTimeout(&record, 0, &state);
        it = state == 0 ? g_abandoned.erase(it) : it + 1;
    }
}

std::uint32_t EngineCode(std::uint32_t code) {
    if (code != 0 && (code & 0xFF0000u) == 0) code |= PARDEW_ERROR_BASE;
    return code;
}

// ---- The job ----------------------------------------------------------------------------

ScanJob::ScanJob(std::shared_ptr<ScanDeviceFacade> facade, const SaveModuleEntryPoints& saveModule)
    : facade_(std::move(facade)), sm_(saveModule) {
    SetIsStartScanSeqEnd(true);
}

namespace {

std::shared_ptr<ISM_SCAN_PARAM> CloneSettings(const ISM_SCAN_PARAM* settings) {
    ISM_SCAN_PARAM* clone = nullptr;
    PARDEW_CHECK(NEW_SM_SCAN_PARAM_CLONE(&clone, settings));
    return std::shared_ptr<ISM_SCAN_PARAM>(clone, [](ISM_SCAN_PARAM* p) { DELETE_SM_SCAN_PARAM(&p); });
}

}  // namespace

ScanJob::ScanJob(std::shared_ptr<ScanDeviceFacade> facade, const SaveModuleEntryPoints& saveModule,
                 const ISM_SCAN_PARAM* settings, std::uint32_t firstIndex, WString workFolder)
    : facade_(std::move(facade)),
      sm_(saveModule),
      settings_(CloneSettings(settings)),
      firstIndex_(firstIndex),
      workFolder_(std::move(workFolder)) {
    SetIndex(firstIndex);
    outputFormatUsed_ = settings_->GetOutFormat();
    SetIsStartScanSeqEnd(true);
}

ScanJob::~ScanJob() = default;

std::uint32_t ScanJob::CheckYsqICAError(const foundation::Error& error) {
    if (!error.isSet()) return 0;
    if (error.domain == kICADriverErrorDomain) {
        SetYsqICAError(error);
        return error.code == kICADriverCancelled ? PARDEW_ERR_CANCELLED : PARDEW_ERR_DRIVER;
    }
    return static_cast<std::uint32_t>(error.code);
}

std::uint32_t ScanJob::StartScan() {
    if (!settings_ || workFolder_.empty()) return PARDEW_ERR_NOT_READY;
    ResetErrorMessage();
    SetIsStartScanSeqEnd(false);
    SetIsEndScanCalled(false);
    SetIsSVMXformThreadStarted(false);
    SetIsAllExchangeEnd(false);
    SetIsCanceled(false);
    SetIsQuenbyError(false);
    foundation::Error error;
    std::shared_ptr<ScanDevice> device;
    if (facade_) device = facade_->YsqICA_GetScanDevice(settings_->GetProductName(), settings_.get(), &error);
    std::uint32_t code = EngineCode(CheckYsqICAError(error));
    if (device && code == 0) {
        device_ = device;
        SetTargetDevice(std::move(device));
        code = StartThread(&scanThread_, &ScanJob::ScanThreadMain);
        if (code == 0) return 0;
    } else if (code == 0) {
        code = PARDEW_ERR_NO_DEVICE;  // no device and no error either
    }
    SetErrorMessage(code);
    SetIsSVMXformThreadStarted(true);
    return code;
}

std::uint32_t ScanJob::StartThread(COM_THREAD_RECORD** record, void* (*routine)(void*)) {
    auto* self = new std::shared_ptr<ScanJob>(shared_from_this());
    WorkerStarting();
    const std::uint32_t code = g_workerStarter.load()(record, routine, self);
    if (code != 0) {
        WorkerEnded();
        delete self;
    }
    return EngineCode(code);
}

std::uint32_t ScanJob::Join(COM_THREAD_RECORD*& record) {
    if (record == nullptr) return 0;
    CollectAbandonedWorkers();
    std::uint32_t seenIndex = GetIndex();
    dispatch::SteadyTime deadline = dispatch::now() + kJoinBound;
    for (;;) {
        bool ended = false;
        const bool woke = WaitUntil(
            [&] {
                int state = 2;
                ComPthreadEndWithTimeout(&record, 0, &state);
                ended = state == 0;
                return ended || GetIndex() != seenIndex;
            },
            deadline);
        if (ended) return 0;
        if (!woke) break;
        // A converted page is progress: the bound starts again.
        seenIndex = GetIndex();
        deadline = dispatch::now() + kJoinBound;
    }
    // The worker holds its own share of the job and ends on its own.
    Abandon(record);
    record = nullptr;
    return PARDEW_ERR_FAILED;
}

bool ScanJob::ScanThreadLive() const {
    std::lock_guard<std::mutex> lock(joinMutex_);
    return scanThread_ != nullptr;
}

void ScanJob::SendCancelOnce() {
    if (cancelSent_.exchange(true) || !facade_ || !device_) return;
    foundation::Error ignored;  // the scan is failing already
    facade_->YsqICA_SetEvent(device_, YSQICA_SETEVENT_CANCEL, &ignored);
}

std::uint32_t ScanJob::EndScan() {
    SetIsEndScanCalled(true);
    // A page sequence that still runs would keep the scan thread waiting for
    // the device: cancel it.
    if (sequenceLive_) SendCancelOnce();
    std::uint32_t code;
    {
        std::lock_guard<std::mutex> lock(joinMutex_);
        code = Join(scanThread_);
    }
    SetTargetDevice(nullptr);
    ClearQueue();
    SettleDocument();
    return code;
}

void ScanJob::SettleDocument() {
    foundation::WString document;
    {
        std::lock_guard<std::mutex> lock(documentMutex_);
        document = document_;
    }
    if (document.empty() || GetIndex() == firstIndex_) return;
    // Still being written (the caller ended before the save module did): it
    // may yet come, and its number must stay taken.
    SM_ProgressInfo_struct progress{};
    if (sm_.CallGetProgressInfo(&progress) == 0 && progress.done == 0) return;
    int exists = 0;
    if (ComFileExist(&document, &exists) == 0 && exists != 0) return;
    while (GetIndex() > firstIndex_) CountDown_m_uiIndex();
}

std::uint32_t ScanJob::SetEvent(YSQICA_SETEVENT_TYPE eventType) {
    const std::shared_ptr<ScanDevice> device = GetTargetDevice();
    if (!device || !facade_) return 0;
    foundation::Error error;
    if (facade_->YsqICA_SetEvent(device, eventType, &error)) return 0;
    const std::uint32_t code = EngineCode(CheckYsqICAError(error));
    if (code != 0) SetErrorMessage(code);
    return code;
}

std::uint32_t ScanJob::GetProgressInfoICA(SM_ProgressInfo_struct* info) {
    const std::shared_ptr<ScanDevice> device = GetTargetDevice();
    if (device && facade_) {
        foundation::Error ignored;
        if (const std::optional<ScanStatus> status = facade_->YsqICA_GetStatus(device, &ignored)) {
            info->progress = status->progress;
            info->scanStatus = status->scanStatus;
            info->scanStatusMsg = status->scanStatusMsg;
            info->scanStatusProgressInfo = status->scanStatusProgressInfo;
            info->scanStatusCancelButton = status->scanStatusCancelButton;
            info->scanPage = status->scanPage;
        }
    }
    if (const std::uint32_t code = GetErrorMessage(); code != 0) {
        if (code == PARDEW_ERR_CANCELLED) info->done = 1;
        return code;
    }
    if (!GetIsSVMXformThreadStarted()) {
        info->totalImgCount = 0;
        info->finishedImgCount = 0;
        info->done = 0;
        return 0;
    }
    if (const std::uint32_t code = sm_.CallGetProgressInfo(info); code != 0) {
        // A code the scan kept meanwhile comes first: the scan keeps the
        // driver's cancel before it cancels the job, which is what sets a
        // single-page PDF job's cancel flag, so the module's stop on that
        // flag must not be reported in place of the user's cancel.
        if (const std::uint32_t kept = GetErrorMessage(); kept != 0) {
            if (kept == PARDEW_ERR_CANCELLED) info->done = 1;
            return kept;
        }
        SetIsQuenbyError(true);
        return code;
    }
    if (info->done == 1) info->done = GetIsStartScanSeqEnd() ? 1 : 0;
    return 0;
}

void ScanJob::Finalize(unsigned int* nextIndex, unsigned int* outFormat, unsigned int* documentKind,
                       unsigned int* reserved) {
    const std::uint32_t index = GetIndex();
    if (nextIndex != nullptr) *nextIndex = index;
    if (outFormat != nullptr) *outFormat = outputFormatUsed_;
    if (documentKind != nullptr) *documentKind = documentKind_;
    if (reserved != nullptr) *reserved = 0;
    if (workFolder_.empty()) return;
    for (std::uint32_t i = firstIndex_; i < index; ++i) {
        const WString leftover = WithNumber(workFolder_, "SM_ScanTemp%04u.jpg", i);
        ComDeleteFile(&leftover);
    }
}

void ScanJob::WaitForEndScan() {
    // Not bounded: SCM_EndScan, SCM_InitializeScanModule and
    // SCM_TerminateScanModule all set the flag, and the job ends only then.
    WaitUntil([this] { return GetIsEndScanCalled(); }, dispatch::SteadyTime::max());
}

// ---- The scan thread ------------------------------------------------------------------------

void* ScanJob::ScanThreadMain(void* argument) {
    std::shared_ptr<ScanJob> job = std::move(*static_cast<std::shared_ptr<ScanJob>*>(argument));
    delete static_cast<std::shared_ptr<ScanJob>*>(argument);
    // Written before the thread started; the joiner changes it only after
    // this thread's last step.
    COM_THREAD_RECORD* const self = job->scanThread_;
    if (const std::uint32_t code = ComPthreadSetFirst(); code != 0) {
        job->SetErrorMessage(EngineCode(code));
    } else {
        job->ScanThread();
    }
    // Counted as running until its last step, so that whoever joins it sees
    // the count drop.
    WorkerEnded();
    ComPthreadSetLast(self);
    job->Notify();
    return nullptr;
}

void ScanJob::ScanThread() {
    std::vector<WString> scanned;
    foundation::Error requestError;
    Outcome outcome;
    if (const std::uint32_t code = CatchCode([&] { outcome = RunScan(scanned, requestError); }); code != 0) {
        outcome = {code, false};
    }
    if (outcome.code == 0) {
        SetIsAllExchangeEnd(true);
        std::uint32_t code = Join(exchangeThread_);
        if (code == 0) code = EngineCode(CheckYsqICAError(requestError));
        if (code == 0) {
            SetIsStartScanSeqEnd(true);
            WaitForEndScan();
            DeleteFiles(scanned);
            DeleteScanLeftovers();
            return;
        }
        outcome = {code, false};
    }
    FailScan(outcome, scanned);
}

ScanJob::Outcome ScanJob::RunScan(std::vector<WString>& scanned, foundation::Error& requestError) {
    SetIsAllExchangeEnd(false);
    PARDEW_CHECK(StartThread(&exchangeThread_, &ScanJob::ExchangeThreadMain));
    const WString stem = WithNumber(OutFileName(*settings_), "_%04u__", GetIndex());
    WString stale = stem;
    stale.append(u".tiff");
    ComDeleteFile(&stale);
    if (settings_->GetOutFormat() == kFormatMultiPdf && settings_->GetPullPushScan() != kPushScan) {
        // Whoever finds the pages after a kill learns that the document holds
        // them all once it is complete; it goes with the pages.
        const int mark = ::open(DocumentMark(stem.toUtf8()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (mark >= 0) ::close(mark);
    }
    ScanSize size = ComputeScanSize(*settings_);
    sequenceLive_ = true;
    if (!facade_->YsqICA_RequestScan(device_, settings_.get(), &size, stem.toUtf8(), &requestError)) {
        sequenceLive_ = false;
        const std::uint32_t code = CheckYsqICAError(requestError);
        PARDEW_CHECK(code != 0 ? code : PARDEW_ERR_NO_DEVICE);
    }
    return PageLoop(scanned);
}

ScanJob::Outcome ScanJob::PageLoop(std::vector<WString>& scanned) {
    const ISM_SCAN_PARAM& settings = *settings_;
    const WString outName = OutFileName(settings);
    std::uint32_t index = GetIndex();
    std::uint32_t queued = 0;
    std::uint32_t pending = 0;               // the page-limit code, once the limit is reached
    std::optional<std::uint32_t> automatic;  // chosen by the first page of a 4331 run
    for (;;) {
        // A failure elsewhere, or an early end, stops the device at once.
        if (const std::uint32_t code = GetErrorMessage(); code != 0) return {code, false};
        if (GetIsEndScanCalled()) return {PARDEW_ERR_CANCELLED, false};
        if (pending == 0 && settings.IsLimitedScanNum() &&
            static_cast<std::uint64_t>(settings.GetTotalScanNum()) + queued >= kPageLimit) {
            SendCancelOnce();
            pending =
                settings.GetOriginalFormat() == kFormatMultiPdf ? PARDEW_ERR_PAGE_LIMIT_PDF : PARDEW_ERR_PAGE_LIMIT;
        }
        foundation::Error error;
        std::optional<ScannedPage> page = facade_->YsqICA_GetImageProperty(device_, settings_.get(), &error);
        const bool cancelAnswer = error.domain == kICADriverErrorDomain && error.code == kICADriverCancelled;
        if (cancelSent_ && (cancelAnswer || (!page && !error.isSet()))) {
            // The answer to the engine's own cancel, or the pages ending
            // without an error after it (the device drops what it had not
            // handed out yet): the scan ends for what made it cancel, and the
            // driver reported no error of its own.
            sequenceLive_ = false;
            if (pending != 0) return {pending, true};
            const std::uint32_t code = GetErrorMessage();
            return {code != 0 ? code : PARDEW_ERR_CANCELLED, false};
        }
        if (const std::uint32_t code = EngineCode(CheckYsqICAError(error)); code != 0) {
            sequenceLive_ = false;
            if (pending != 0) return {pending, true};
            // The pages the scanner delivered before it failed are kept; a
            // cancel stops at once.
            return {code, code != PARDEW_ERR_CANCELLED};
        }
        if (!page) {
            sequenceLive_ = false;
            return pending != 0 ? Outcome{pending, true} : Outcome{};
        }
        const std::optional<WString> path = WString::fromUtf8(page->imageURL);
        if (page->imageURL.empty() || !path || !page->imageProperty ||
            (settings.GetOutFormat() == kFormatAutomatic && page->imageType == 0)) {
            return {PARDEW_ERR_DRIVER, true};
        }
        scanned.push_back(*path);
        if (pending != 0) continue;  // past the limit: deleted, not converted
        const char* suffix;
        if (settings.GetOutFormat() == kFormatAutomatic) {
            // The first page's choice names every page, as it decides the job.
            if (!automatic) automatic = AutomaticFormat(settings, page->imageType);
            suffix = PageSuffix(*automatic, 0);
        } else {
            suffix = PageSuffix(settings.GetOutFormat(), settings.GetPullPushScan());
        }
        if (suffix == nullptr) return {PARDEW_ERR_UNSUPPORTED, true};
        PushInfo({*path, WithNumber(outName, suffix, index), std::move(*page)});
        ++index;
        ++queued;
    }
}

void ScanJob::FailScan(Outcome outcome, std::vector<WString>& scanned) {
    // Pages queued before the device failed (or before the page limit) are
    // still converted: the code is kept at once, but it does not end their waits.
    if (outcome.drain) draining_ = true;
    SetErrorMessage(outcome.code);
    if (sequenceLive_) SendCancelOnce();
    if (outcome.drain) {
        SetIsAllExchangeEnd(true);
    } else {
        SetIsCanceled(true);
    }
    if (const std::uint32_t joined = Join(exchangeThread_); joined != 0) SetErrorMessage(joined);
    AwaitCancelAnswer(scanned);
    DeleteFiles(scanned);
    WaitForEndScan();
    DeleteScanLeftovers();
}

void ScanJob::AwaitCancelAnswer(std::vector<WString>& scanned) {
    // The device may be writing a page into the output folder when the cancel
    // reaches it; the page comes before the answer. Deleting the scan's
    // leftovers earlier would leave that page in the user's folder.
    if (!sequenceLive_ || !cancelSent_ || !facade_ || !device_) return;
    for (;;) {
        foundation::Error error;
        const std::optional<ScannedPage> page = facade_->YsqICA_GetImageProperty(device_, settings_.get(), &error);
        if (!page) break;
        if (const std::optional<WString> path = WString::fromUtf8(page->imageURL)) scanned.push_back(*path);
    }
    sequenceLive_ = false;
}

void ScanJob::DeleteScanLeftovers() const {
    // The device layer names every page file of the scan after this stem;
    // pages it took in but never handed over (after a cancel or a failure),
    // and drivers' files it could not convert, are still there.
    const std::filesystem::path stem(WithNumber(OutFileName(*settings_), "_%04u__", firstIndex_).toUtf8());
    const std::string prefix = stem.filename().string();
    if (prefix.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(stem.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_regular_file(ec))
            doomed.push_back(it->path());
    }
    for (const auto& p : doomed) std::filesystem::remove(p, ec);
}

}  // namespace pardew
