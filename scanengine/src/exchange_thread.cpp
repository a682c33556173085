// The exchange thread: sets up the save module's job on the first page, hands
// each queued page to it and waits for the page's output file.
#include <filesystem>

#include "foundation/file_watch.h"
#include "orb_ids.h"
#include "page_rules.h"
#include "pardew_check.h"
#include "scan_job.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace pardew {

using foundation::WString;

namespace {

// Length of the two path strings of the exchange.
constexpr unsigned int kPathStringLength = 1029;

template <class T, unsigned int (*Delete)(T**)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p != nullptr) Delete(&p);
    }
    T* operator->() const { return p; }
};

bool Exists(const WString& path) {
    int exists = 0;
    return ComFileExist(&path, &exists) == 0 && exists != 0;
}

}  // namespace

// What the exchange makes for one scan: the two path strings, the conversion
// and image records and its own clone of the settings.
class ScanJob::ExchangeRecords {
  public:
    void Create(const ISM_SCAN_PARAM* settings) {
        PARDEW_CHECK(NEW_CMSTR_CLASS_LEN(&inPath.p, kPathStringLength));
        PARDEW_CHECK(NEW_CMSTR_CLASS_LEN(&outPath.p, kPathStringLength));
        PARDEW_CHECK(NEW_SM_XFORM_INFO(&xform.p));
        PARDEW_CHECK(NEW_SM_IMAGE_INFO(&image.p));
        PARDEW_CHECK(NEW_SM_SCAN_PARAM_CLONE(&settings_.p, settings));
    }
    bool Made() const { return settings_.p != nullptr; }
    ISM_SCAN_PARAM& Settings() const { return *settings_.p; }

    Owned<ICMSTR_CLASS, DELETE_CMSTR_CLASS> inPath;
    Owned<ICMSTR_CLASS, DELETE_CMSTR_CLASS> outPath;
    Owned<ISM_XFORM_INFO, DELETE_SM_XFORM_INFO> xform;
    Owned<ISM_IMAGE_INFO, DELETE_SM_IMAGE_INFO> image;

  private:
    Owned<ISM_SCAN_PARAM, DELETE_SM_SCAN_PARAM> settings_;
};

void* ScanJob::ExchangeThreadMain(void* argument) {
    std::shared_ptr<ScanJob> job = std::move(*static_cast<std::shared_ptr<ScanJob>*>(argument));
    delete static_cast<std::shared_ptr<ScanJob>*>(argument);
    // Written before the thread started; the scan thread changes it only after
    // this thread's last step.
    COM_THREAD_RECORD* const self = job->exchangeThread_;
    if (const std::uint32_t code = ComPthreadSetFirst(); code != 0) {
        job->SetErrorMessage(EngineCode(code));
    } else {
        job->ExchangeThread();
    }
    // Counted as running until its last step, so that whoever joins it sees
    // the count drop.
    WorkerEnded();
    ComPthreadSetLast(self);
    job->Notify();
    return nullptr;
}

void ScanJob::ExchangeThread() {
    ExchangeRecords records;
    std::uint32_t pageNumber = 1;
    std::uint32_t result = 0;
    bool started = false;
    bool ended = false;
    std::vector<ReleasedPage> released;  // the pages the save module got, in order
    const std::uint32_t code = CatchCode([&] {
        while (result == 0) {
            // A cancel stops at once; so does an error kept elsewhere, unless
            // the queued pages are to be converted first.
            if (GetIsCanceled() || (GetErrorMessage() != 0 && !draining_)) break;
            std::optional<ExchangeInfo> info = PopInfo();
            if (!info) {
                if (GetIsAllExchangeEnd()) break;
                // Not bounded: every way out of the scan thread queues a page,
                // sets IsAllExchangeEnd or sets IsCanceled.
                WaitUntil([this] { return !QueueEmpty() || GetIsAllExchangeEnd() || GetIsCanceled(); },
                          dispatch::SteadyTime::max());
                continue;
            }
            if (!started) {
                result = SetUpJob(records, info->page);
                SetIsSVMXformThreadStarted(true);
                started = true;
            }
            const PageEnd end = ConvertPage(records, *info, pageNumber, result);
            if (end != PageEnd::NotReleased) released.push_back({info->outputPath, end == PageEnd::Counted});
            if (end == PageEnd::Counted) CountUp_m_uiIndex();
            ++pageNumber;
            // A page whose output did not come ends the job.
            if (end == PageEnd::Released) break;
        }
        if (result != 0) SetErrorMessage(result);
        if (!started) {
            SetIsSVMXformThreadStarted(true);
            return;
        }
        ended = true;
        PARDEW_CHECK(sm_.CallEndXform());
        if (GetIsCanceled() || (!released.empty() && !released.back().counted)) {
            Settle(records, released);
        } else if (draining_ && records.Settings().GetOutFormat() == kFormatMultiPdf) {
            // A multi-page document's later pages count on release, but the
            // save module still reads their scanned files, which go when the
            // failed scan ends: it finishes them first.
            SM_ProgressInfo_struct progress{};
            AwaitSaveModule(&progress);
        }
    });
    if (code != 0) {
        SetErrorMessage(code);
        if (started && !ended) sm_.CallEndXform();  // the job must end; its result changes nothing
    }
}

std::uint32_t ScanJob::SetUpJob(ExchangeRecords& records, const ScannedPage& firstPage) {
    records.Create(settings_.get());
    ISM_SCAN_PARAM& settings = records.Settings();
    const bool largeScan = settings.GetLargeSizeScan() == ids::value::kOn;
    const std::uint32_t format = settings.GetOutFormat();
    const std::uint32_t automatic = format == kFormatAutomatic ? AutomaticFormat(settings, firstPage.imageType) : 0;
    const std::optional<OutputChoice> choice = ChooseOutputType(format, settings.GetPullPushScan(), automatic);
    if (!choice) PARDEW_CHECK(PARDEW_ERR_UNSUPPORTED);
    std::uint32_t result = 0;
    if (choice->cloneFormat) {
        result = EngineCode(settings.SetOutFormat(*choice->cloneFormat));
        if (format == kFormatAutomatic) outputFormatUsed_ = automatic;
    }
    documentKind_ = DocumentKind(settings.GetScanType(), firstPage);
    ISM_XFORM_INFO& xform = *records.xform.p;
    PARDEW_CHECK(xform.SetXformType(largeScan ? kFormatLargeTiff : kFormatTiff, choice->outputType));
    if (result != 0) return result;

    // The first failing setter's code ends the set-up (each setter only
    // stores its value, so running the rest changes nothing).
    const bool pdf = choice->outputType == kFormatSinglePdf || choice->outputType == kFormatMultiPdf;
    const std::uint32_t options[] = {
        xform.SetAdjustDocumentDirection(settings.GetAdjustDirection()),
        xform.SetAdjustSkew(settings.GetAdjustSkew()),
        xform.SetImageCompression(static_cast<std::int16_t>(settings.GetCompressionQuality())),
        xform.SetPDFCompression(static_cast<std::int16_t>(settings.GetPDFCompression())),
        xform.SetResizeImage(static_cast<std::int16_t>(settings.GetResizeImage())),
        xform.SetImageRotationByPDFTag(pdf ? ids::value::kOn : ids::value::kOff),
        xform.SetSearchablePDF(static_cast<std::int16_t>(settings.GetSearchablePDF())),
        xform.SetOCRLanguage(settings.GetOCRLanguage()),
        xform.SetSoftwareName(settings.GetSoftwareName()),
        xform.SetDeviceName(settings.GetDeviceName()),
        xform.SetProducer(settings.GetProducer()),
        xform.SetMinPDFPrintLength(settings.GetMinPDFPrintLength()),
        xform.SetMinPDFPrintWidth(settings.GetMinPDFPrintWidth()),
        xform.SetMaxPDFPrintLength(settings.GetMaxPDFPrintLength()),
        xform.SetMaxPDFPrintWidth(settings.GetMaxPDFPrintWidth()),
        xform.SetUnsharpLevel(settings.GetUnsharpLevel()),
    };
    for (std::uint32_t rc : options) {
        if (rc != 0) return EngineCode(rc);
    }
    result = sm_.CallSetXformInformation(&xform);
    if (result == 0) result = sm_.CallStartXform();
    return result;
}

ScanJob::PageEnd ScanJob::ConvertPage(ExchangeRecords& records, const ExchangeInfo& info, std::uint32_t pageNumber,
                                      std::uint32_t& result) {
    ISM_IMAGE_INFO& image = *records.image.p;
    PARDEW_CHECK(image.SetImageProperty(&*info.page.imageProperty));
    PARDEW_CHECK(records.inPath->ComWStrcpy(&info.scannedPath));
    PARDEW_CHECK(records.outPath->ComWStrcpy(&info.outputPath));
    if (result == 0) {
        result = info.scannedPath.length() >= kPathLimit ? PARDEW_ERR_PATH_LENGTH
                                                         : EngineCode(image.SetInFilePath(&info.scannedPath));
    }
    if (result == 0) {
        result = info.outputPath.length() >= kPathLimit ? PARDEW_ERR_PATH_LENGTH
                                                        : EngineCode(image.SetOutFilePath(&info.outputPath));
    }
    // A stale output of an earlier run must not pass for this page's.
    if (Exists(info.outputPath)) ComDeleteFile(&info.outputPath);
    if (result != 0) return PageEnd::NotReleased;

    const ISM_SCAN_PARAM& settings = records.Settings();
    result = sm_.CallCreateImageInstance(&image);
    if (result != 0) return PageEnd::NotReleased;
    Owned<ISM_OPTION_INFO, DELETE_SM_OPTION_INFO> options;
    result = EngineCode(NEW_SM_OPTION_INFO(&options.p));
    if (result == 0)
        result =
            EngineCode(options->SetRotation(static_cast<std::int16_t>(RotationOf(settings, info.page, pageNumber))));
    if (result == 0)
        result = EngineCode(
            options->SetAutoImageProcess(info.page.isAlreadyAutoImageProcess ? ids::value::kOn : ids::value::kOff));
    if (result == 0 && settings.GetOutFormat() == kFormatJpegExif) {
        const WString make = WString::fromUtf8Lossless("Vessa");
        const WString none;
        const WString* software = settings.GetSoftwareName();
        const WString* model = settings.GetDeviceName();
        result = EngineCode(options->SetExifMake(&make));
        if (result == 0) result = EngineCode(options->SetExifSoftware(software != nullptr ? software : &none));
        if (result == 0) result = EngineCode(options->SetExifModel(model != nullptr ? model : &none));
    }
    if (result == 0) result = sm_.CallReleaseImageInstance(options.p);
    if (result != 0) return PageEnd::NotReleased;
    // The pages of a multi-page PDF go into one document, which exists from
    // the first page on.
    if (settings.GetOutFormat() == kFormatMultiPdf) {
        if (pageNumber > 1) return PageEnd::Counted;
        std::lock_guard<std::mutex> lock(documentMutex_);
        document_ = info.outputPath;
    }
    return WaitForOutput(info.outputPath, result) ? PageEnd::Counted : PageEnd::Released;
}

bool ScanJob::WaitForOutput(const WString& outputPath, std::uint32_t& code) {
    foundation::FileAppearanceWait wait(std::filesystem::path(outputPath.toUtf8()));
    WakerScope wakeOnChange(*this, [&wait] { wait.wake(); });
    std::uint32_t saveModuleCode = 0;
    const auto stop = [&] {
        if (GetIsCanceled() || (GetErrorMessage() != 0 && !draining_)) return true;
        if (GetIsQuenbyError()) {
            saveModuleCode = sm_.CallGetErrorMessage();
            if (saveModuleCode == 0) saveModuleCode = PARDEW_ERR_FAILED;
            return true;
        }
        // The save module's worker stops on its kept code: the file will not come.
        saveModuleCode = sm_.CallGetErrorMessage();
        return saveModuleCode != 0;
    };
    switch (wait.wait(dispatch::now() + kOutputFileBound, kPollStep, stop)) {
        case foundation::FileAppearanceWait::Result::Appeared:
            return true;
        case foundation::FileAppearanceWait::Result::Stopped:
            code = saveModuleCode;
            return false;
        case foundation::FileAppearanceWait::Result::TimedOut:
            break;
    }
    code = PARDEW_ERR_FAILED;
    return false;
}

void ScanJob::AwaitSaveModule(SM_ProgressInfo_struct* progress) {
    const dispatch::SteadyTime start = dispatch::now();
    for (int turn = 0; turn < kCancelWaitPolls; ++turn) {
        if (sm_.CallGetProgressInfo(progress) != 0 || progress->done != 0) break;
        if (dispatch::now() - start >= kCancelWaitBound) break;
        dispatch::sleepFor(kPollStep);
    }
}

void ScanJob::Settle(ExchangeRecords& records, const std::vector<ReleasedPage>& released) {
    const bool cancelled = GetIsCanceled();
    if (cancelled && records.Settings().GetOutFormat() == kFormatSinglePdf) sm_.CallSetCancelFlag();
    SM_ProgressInfo_struct progress{};
    // After a cancel the save module is given time to stop; an output that
    // did not come within its own bound is not waited for again.
    if (cancelled && !GetIsQuenbyError()) AwaitSaveModule(&progress);
    // The save module finishes pages in order: the last (total - finished)
    // released pages are incomplete. Their outputs go and they are not
    // counted; a page whose output never came was not counted anyway.
    std::size_t unfinished =
        progress.finishedImgCount < progress.totalImgCount ? progress.totalImgCount - progress.finishedImgCount : 0;
    for (auto it = released.rbegin(); it != released.rend(); ++it) {
        const bool incomplete = unfinished > 0 || !it->counted;
        if (!incomplete) break;
        if (unfinished > 0) --unfinished;
        if (Exists(it->outputPath)) ComDeleteFile(&it->outputPath);
        if (it->counted && GetIndex() > firstIndex_) CountDown_m_uiIndex();
    }
}

}  // namespace pardew
