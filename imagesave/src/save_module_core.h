// SaveModuleCore: the save module's one job controller. It keeps the job's
// conversion record, a ring of 1000 page slots, the page counters, the end flag
// and the kept error, offers a create, release, start and end operation per
// conversion mode and runs the job's worker thread.
//
// Threads: the caller's thread creates, fills and releases pages; the worker
// consumes them. A slot belongs to the caller from its creation until the
// release raises the total count past it, and to the worker from then until the
// finished count passes it. The counters, the end flag and the kept error each
// have their own mutex; the worker record has one more, taken by every read,
// creation and collection of it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmstr_class.h"
#include "dispatch/clock.h"
#include "format_codes.h"
#include "quenby/patimg.h"
#include "raw_page_writer.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"
#include "ysqcml_func.h"

namespace quenby {

inline constexpr std::uint32_t kSlotCount = 1000;      // the ring
inline constexpr std::uint32_t kSlotArraySize = 1001;  // the ring and a spare that stays empty
inline constexpr std::uint32_t kPathCapacity = 1024;   // characters of every path string
inline constexpr std::uint32_t kMaxTempFolderLength = kPathCapacity - 16;
inline constexpr std::uint64_t kDefaultPageBudget = std::uint64_t{2} << 30;  // 2 GiB of pages in memory

enum class XformMode : int {
    None = 0,
    RawToImageFile,
    RawToSinglePDF,
    RawToMultiPDF,
    ImageToImageFile,
    ImageToSinglePDF,
    ImageToMultiPDF,
    OCR,
    Count,
};

// The mode a transform type dispatches to; None for an output no mode takes
// (4329, 4331, ...) and for the 0xACA00 of a missing record.
XformMode ModeOfXformType(std::uint32_t xformType);
inline bool IsRawMode(XformMode mode) {
    return mode == XformMode::RawToImageFile || mode == XformMode::RawToSinglePDF || mode == XformMode::RawToMultiPDF;
}

// Where a raw page's lines are stored while it is created.
enum class RawRoute : std::uint8_t {
    None = 0,
    TempTiff,     // the image writer, into "Ysq_tmpTF<slot>.TIF" (resized later)
    InMemory,     // the slot's PATIMG (corrected or made into PDF later)
    TempJpeg,     // the image writer, into "Ysq_tmpEX<slot>.JPG" (given the Exif block later)
    LargeTiff,    // the large-TIFF writer, straight to the output path
    ImageWriter,  // the image writer, straight to the output path
};

// The route of a raw page for the job's output, resize code and corrections.
RawRoute ChooseRawRoute(std::uint32_t output, std::int16_t resize, std::uint16_t skew, std::uint16_t direction);
// The printf format of the route's temporary file ("%@" the folder, "%03d" the
// slot), or null for routes without one.
const char* RawRouteTempFormat(RawRoute route);

// Fits width x height into the box of a resize code (4550 640 x 480, 4551
// 800 x 600, 4552 1024 x 768, 4554 160 x 120, 4555 106 x 106), keeping the aspect
// ratio, never enlarging, truncating; each side is at least 1.
std::uint32_t CalcResizeRect(std::uint16_t resizeCode, std::uint32_t width, std::uint32_t height,
                             std::uint32_t* outWidth, std::uint32_t* outHeight);
// Describes a page for the engine: size, whole resolutions (truncated), type and
// bytes per line by samples per pixel; no pixels.
std::uint32_t SetPATIMGParam(const SM_ImageProperty_Struct* property, PATIMG* image);

// What a worker's wait for work ended with.
enum class WorkerWake { Page, End, Error };

// The readers of saved files as raw lines (defined with the read-back).
class RawReadBack;
struct RawReadBackDeleter {
    void operator()(RawReadBack* readBack) const;
};

class SaveModuleCore {
  public:
    // A worker's body: runs the job on the worker thread and returns 0 or the
    // code that ends it. The controller marks the thread started and ended.
    using WorkerBody = std::function<std::uint32_t(SaveModuleCore&)>;

    // The process's controller, made on first use and never freed.
    static SaveModuleCore& Instance();

    SaveModuleCore();
    // Only for a controller without a running worker.
    ~SaveModuleCore();
    SaveModuleCore(const SaveModuleCore&) = delete;
    SaveModuleCore& operator=(const SaveModuleCore&) = delete;

    // ---- Lifecycle -------------------------------------------------------------
    // Ends the accepting state, waits up to 180 s for the worker (0xACA09), then
    // frees every slot and the conversion record and clears counts and error.
    std::uint32_t Initialize();
    // The same wait, then frees slots and record, terminates the writers and
    // clears the kept error.
    std::uint32_t Terminate();

    // ---- Job set-up --------------------------------------------------------------
    std::uint32_t SetXformInfo(const ISM_XFORM_INFO* xform);
    // The kept record; only for the caller's thread between jobs.
    const ISM_XFORM_INFO* GetXformInfo() const;
    // A copy of the kept record for a worker (0xA9800 when none can be made,
    // 0xACA04 when none is kept).
    std::uint32_t CloneXformInfo(ISM_XFORM_INFO** out) const;
    // The kept record's transform type, 0xACA00 without a record.
    std::uint32_t GetXformType() const;
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS* folder);
    const ICMSTR_CLASS* RefTempFolderPath() const { return tempFolder_; }
    const foundation::WString* GetTempFolderPath() const;
    std::uint32_t SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder);
    const ICMSTR_CLASS* RefHessomDictionaryFolderPath() const { return dictionaryFolder_; }
    void SetOCRInfo(std::uint32_t inputFormat, std::uint32_t language);
    std::uint32_t GetOCRInputFormat() const { return ocrInputFormat_; }
    std::uint32_t GetOCRLanguage() const { return ocrLanguage_; }
    const SM_ImageProperty_Struct& GetCurrentImageProperty() const { return currentProperty_; }

    // ---- Mode operations (each checks the kept type's mode first: 0xACA03) ----------
    std::uint32_t CreateImageInstanceRawToImageFile(const ISM_IMAGE_INFO* page) {
        return CreateRawPage(XformMode::RawToImageFile, page);
    }
    std::uint32_t CreateImageInstanceRawToSinglePDF(const ISM_IMAGE_INFO* page) {
        return CreateRawPage(XformMode::RawToSinglePDF, page);
    }
    std::uint32_t CreateImageInstanceRawToMultiPDF(const ISM_IMAGE_INFO* page) {
        return CreateRawPage(XformMode::RawToMultiPDF, page);
    }
    std::uint32_t CreateImageInstanceImageToImageFile(const ISM_IMAGE_INFO* page) {
        return CreateFilePage(XformMode::ImageToImageFile, page);
    }
    std::uint32_t CreateImageInstanceImageToSinglePDF(const ISM_IMAGE_INFO* page) {
        return CreateFilePage(XformMode::ImageToSinglePDF, page);
    }
    std::uint32_t CreateImageInstanceImageToMultiPDF(const ISM_IMAGE_INFO* page) {
        return CreateFilePage(XformMode::ImageToMultiPDF, page);
    }
    std::uint32_t CreateImageInstanceOCR(const ISM_IMAGE_INFO* page) { return CreateFilePage(XformMode::OCR, page); }

    std::uint32_t ReleaseImageInstanceRawToImageFile(const ISM_OPTION_INFO* options) {
        return ReleaseRawPage(XformMode::RawToImageFile, options);
    }
    std::uint32_t ReleaseImageInstanceRawToSinglePDF(const ISM_OPTION_INFO* options) {
        return ReleaseRawPage(XformMode::RawToSinglePDF, options);
    }
    std::uint32_t ReleaseImageInstanceRawToMultiPDF(const ISM_OPTION_INFO* options) {
        return ReleaseRawPage(XformMode::RawToMultiPDF, options);
    }
    std::uint32_t ReleaseImageInstanceImageToImageFile(const ISM_OPTION_INFO* options) {
        return ReleaseFilePage(XformMode::ImageToImageFile, options);
    }
    std::uint32_t ReleaseImageInstanceImageToSinglePDF(const ISM_OPTION_INFO* options) {
        return ReleaseFilePage(XformMode::ImageToSinglePDF, options);
    }
    std::uint32_t ReleaseImageInstanceImageToMultiPDF(const ISM_OPTION_INFO* options) {
        return ReleaseFilePage(XformMode::ImageToMultiPDF, options);
    }
    std::uint32_t ReleaseImageInstanceOCR();

    std::uint32_t StartXformRawToImageFile() { return StartJob(XformMode::RawToImageFile); }
    std::uint32_t StartXformRawToSinglePDF() { return StartJob(XformMode::RawToSinglePDF); }
    std::uint32_t StartXformRawToMultiPDF() { return StartJob(XformMode::RawToMultiPDF); }
    std::uint32_t StartXformImageToImageFile() { return StartJob(XformMode::ImageToImageFile); }
    std::uint32_t StartXformImageToSinglePDF() { return StartJob(XformMode::ImageToSinglePDF); }
    std::uint32_t StartXformImageToMultiPDF() { return StartJob(XformMode::ImageToMultiPDF); }
    std::uint32_t StartOCR() { return StartJob(XformMode::OCR); }

    std::uint32_t EndXformRawToImageFile() { return EndJob(XformMode::RawToImageFile); }
    std::uint32_t EndXformRawToSinglePDF() { return EndJob(XformMode::RawToSinglePDF); }
    std::uint32_t EndXformRawToMultiPDF() { return EndJob(XformMode::RawToMultiPDF); }
    std::uint32_t EndXformImageToImageFile() { return EndJob(XformMode::ImageToImageFile); }
    std::uint32_t EndXformImageToSinglePDF() { return EndJob(XformMode::ImageToSinglePDF); }
    std::uint32_t EndXformImageToMultiPDF() { return EndJob(XformMode::ImageToMultiPDF); }
    std::uint32_t EndOCR() { return EndJob(XformMode::OCR); }

    // Abandons the current raw page: stops its writer, removes its temporary file
    // and frees its slot. No record: nothing to do; a job of another mode
    // 0xACA03; no raw page being created 0xACA04.
    std::uint32_t StopXferRawData();
    // Converts lines [firstLine, firstLine + lineCount) of the current raw page,
    // sourceBytesPerLine apart, into the layout its destination stores and
    // stores them. A job of another mode: 0xACA03; no raw page: 0xACA04; a
    // stride shorter than the packed line: 0xACA02; a depth other than 1, 8,
    // 16, 24 or 48 bits: 0xACA03; lines beyond the height: 0xACA01 and nothing
    // is stored. The writers refuse lines out of order (0xACA01).
    std::uint32_t XferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t sourceBytesPerLine,
                              std::uint64_t ignored, std::uint8_t* lines);

    // ---- Read-back of saved files as raw lines ------------------------------------------
    // For a job of input 4322 or 4330 (else 0xACA03): opens the file named by the
    // record's input path by its content (TIFF through the large-TIFF reader,
    // any other through the imaging layer) and stores its geometry in the
    // record. Lines come as raw lines: R, G, B, 16 bits low byte first. Without
    // infoOnly the file stays open for GetRawData.
    std::uint32_t GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result);
    // The next bytes of the open file (nothing opened: 0xACA04).
    std::uint32_t GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                             std::int8_t* last);
    // Closes the file (nothing opened: 0xACA04).
    std::uint32_t StopGetRawData();

    // ---- Slots (index 0-999; 1000 or more keeps 0xACA01 and yields nothing) -----------
    // Kind 1 the output name, 2 the temporary name, 3 a zeroed PATIMG. A slot
    // already holding one gives 0xACA04; another kind 0xACA02.
    std::uint32_t AllocateSaveModuleMemory(std::uint32_t index, std::uint32_t kind);
    ICMSTR_CLASS* RefTmpFileName(std::uint32_t index);
    ICMSTR_CLASS* RefOutFileName(std::uint32_t index);
    const PATIMG* RefPatImg(std::uint32_t index);
    PATIMG* RefPatImg2(std::uint32_t index);
    ISM_OPTION_INFO* RefOptionInfo(std::uint32_t index);
    const foundation::WString* GetTmpFileName(std::uint32_t index);
    const foundation::WString* GetOutFileName(std::uint32_t index);
    void ReleaseTmpFileName(std::uint32_t index);
    void ReleaseOutFileName(std::uint32_t index);
    void ReleaseOptionInfo(std::uint32_t index);
    // Frees the pixel buffer (std::free; uncharging what the controller charged)
    // and then the record.
    void ReleasePatImg(std::uint32_t index);
    // The slot's output name, temporary name, page record and option record.
    void ReleaseSlot(std::uint32_t index);

    // ---- Counters, end flag, kept error ---------------------------------------------------
    std::uint32_t GetTotalImgCount() const;
    void IncrementTotalImgCount();
    void ResetTotalImgCount();
    std::uint32_t GetFinishedImgCount() const;
    void IncrementFinishedImgCount();
    void ResetFinishedImgCount();
    std::uint8_t GetEndXformFlag() const;
    void SetEndXformFlag(std::uint8_t flag);
    std::uint32_t GetErrorMessage() const;
    // Keeps code when no error is kept; returns the kept error.
    std::uint32_t SetErrorMessage(std::uint32_t code);
    void ClearErrorMessage();

    // ---- Worker ------------------------------------------------------------------------
    // *ended = 1 when no worker exists or it has ended (its record is then
    // collected), 0 while it runs; a failed check gives 0xACA01.
    std::uint32_t WaitXformThread(std::uint8_t* ended);
    // Marks the worker's record ended and wakes every wait on the controller.
    static void SM_XformThreadCleanupHandler(SaveModuleCore* core, COM_THREAD_RECORD* record);
    // The worker's one wait: returns at once when an error is kept (Error), a page
    // is queued (Page, *slot = its slot) or the end flag is set with nothing
    // queued (End); otherwise waits at most 50 ms, ended early by a release, the
    // end flag or a stored error, and looks again.
    WorkerWake AwaitWork(std::uint32_t* slot);
    // AwaitWork for a worker's page loop: true with the next page's slot, false
    // at the end; a kept error is raised.
    bool NextPage(std::uint32_t* slot);
    // Exif make, model and software of a page from the job's record.
    static std::uint32_t MakeExifInfo(const ISM_XFORM_INFO* xform, ISM_OPTION_INFO* options);

    // ---- Per-image steps ------------------------------------------------------------
    // Each turns the image of one slot from one form into the next for the job's
    // record, leaving its result where the next step looks: in the slot's
    // temporary name or its page record. deleteFlag asks a step to delete the
    // slot's temporary file once it has consumed it (never the scanned file,
    // which the worker hands over with the flag clear). A failing step returns
    // its code, frees its own records and leaves the intermediates it wrote for
    // the end-of-job clean-up. Intermediates, in the temporary folder:
    // "Ysq_tmpRD<slot>.TIF" corrected, "Ysq_tmpSZ<slot>.TIF" resized,
    // "Ysq_tmpEX<slot>.JPG" the JPEG the Exif step rewrites.
    //
    // Skew and orientation correction of the slot's page record through the
    // engine adapter, written as TIFF (the uncorrected page when the engine
    // corrects nothing); the page record is released.
    std::uint32_t XformPatToPatWithAdjustSkewWELK(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                  std::int8_t deleteFlag);
    // Resizes the slot's file into the output, or into a resized TIFF for the
    // Exif JPEG. keepJpegInput: the file is still the scanned JPEG.
    std::uint32_t XformTiffToImageWithResize(std::uint32_t slot, const ISM_XFORM_INFO* xform, std::int8_t deleteFlag,
                                             std::int8_t keepJpegInput);
    // Converts the slot's file into the output format (a plain JPEG to be given
    // its Exif block for 4321). jpegInput: the file is the scanned JPEG.
    std::uint32_t XformTiffToFinalImage(std::uint32_t slot, const ISM_XFORM_INFO* xform, std::int8_t deleteFlag,
                                        std::int8_t jpegInput);
    // Writes the output JPEG with the module's Exif block from the slot's JPEG.
    std::uint32_t XformColorJpegToExif(std::uint32_t slot, const ISM_XFORM_INFO* xform, std::int8_t deleteFlag);
    // Resizes the slot's file and loads it into the slot's page record (for the
    // PDF writers); no file is left behind.
    std::uint32_t XformImageToPatWithResize(std::uint32_t slot, const ISM_XFORM_INFO* xform, std::int8_t deleteFlag);

    // ---- Workers ----------------------------------------------------------------------
    // The file-to-image worker's body: takes the released images in order and
    // runs the steps the job and each image's options ask for. Refuses a job of
    // PDF output, raw input or an input other than 4320, 4322 and 4330 (0xACA03)
    // before any step.
    std::uint32_t XformThreadFileToImage();

    // The raw-to-image worker's body: finishes each raw page the job's
    // corrections, resize and Exif block ask for. Refuses PDF output or another
    // input than raw lines (0xACA03). On a failure the temporary files of the
    // page and of every queued page are removed.
    std::uint32_t XformThreadRawToImage();
    // The PDF workers: one document per page (4325) or one for the job (4326),
    // each with its thumbnail, from pages in memory (raw input) or from scanned
    // files, read by their content.
    std::uint32_t XformThreadRawToPDF();
    std::uint32_t XformThreadJpegToPDF();
    // The OCR worker: one searchable document of the run's page files.
    std::uint32_t XformThreadOCR();

    // The temporary folder's "<folder>Ysq_tmpXX<slot>.EXT" for a "%@...%03d..." format.
    std::uint32_t MakeTempName(const char* format, std::uint32_t slot, foundation::WString* out) const;
    // Removes the intermediate files the module names after a slot (never the
    // scanned file a slot names).
    void RemoveSlotIntermediates(std::uint32_t slot) const;

    // ---- Writers and memory ------------------------------------------------------------
    RawPageWriter& RefImageWriter() { return *imageWriter_; }
    RawPageWriter& RefLargeTiffWriter() { return *largeTiffWriter_; }
    // The bytes of slot pages the controller may hold at once.
    void SetPageBudget(std::uint64_t bytes);
    std::uint64_t GetPageBudget() const;
    std::uint64_t GetPageBytesCharged() const;
    RawRoute GetSlotRoute(std::uint32_t index) const;
    // How many pages of pageBytes each the OCR workers work on at once.
    std::size_t PageWorkWidthFor(std::uint64_t pageBytes) const;

    // ---- Test entries ------------------------------------------------------------------
    // Replaces the worker body of a mode; an empty body puts the mode's own
    // worker back (modes whose workers are not built fail to start with 0xACA03).
    void SetWorkerBodyForTest(XformMode mode, WorkerBody body);
    void SetRawWritersForTest(std::unique_ptr<RawPageWriter> imageWriter,
                              std::unique_ptr<RawPageWriter> largeTiffWriter);
    // Fixes how many pages the OCR workers work on at once (0: by cores and budget).
    void SetPageWorkWidthForTest(std::size_t width);

  private:
    // What a starting worker thread reads: its body and its record.
    struct WorkerStart {
        WorkerBody body;
        COM_THREAD_RECORD* record = nullptr;
    };
    static void* XformThreadEntry(void* argument);

    std::uint32_t CheckMode(XformMode mode) const;
    std::uint32_t CreateFilePage(XformMode mode, const ISM_IMAGE_INFO* page);
    std::uint32_t CreateRawPage(XformMode mode, const ISM_IMAGE_INFO* page);
    std::uint32_t PrepareRawRoute(std::uint32_t slot, RawRoute route, const ISM_IMAGE_INFO* page);
    std::uint32_t AllocatePageInMemory(std::uint32_t slot);
    std::uint32_t WaitForQueuedPages();
    std::uint32_t ReleaseFilePage(XformMode mode, const ISM_OPTION_INFO* options);
    std::uint32_t ReleaseRawPage(XformMode mode, const ISM_OPTION_INFO* options);
    // Stops nothing: removes the files the page wrote and frees its slot.
    void AbandonRawPage(std::uint32_t slot);
    std::uint32_t StartJob(XformMode mode);
    // The worker a mode runs when no test has replaced it.
    static WorkerBody BuiltWorkerBody(XformMode mode);
    // Stores path as the slot's temporary name, making the name when missing.
    std::uint32_t SetSlotTmpFileName(std::uint32_t slot, const foundation::WString& path);
    // Deletes the slot's temporary file when the flag is set.
    void DeleteConsumedTemp(std::uint32_t slot, std::int8_t deleteFlag);
    std::uint32_t EndJob(XformMode mode);
    std::uint32_t WaitWorkerEnd();
    void FreeAllSlots();
    RawPageWriter* WriterOf(RawRoute route);
    bool CheckIndex(std::uint32_t index);

    // Raw intake: the format whose layout a route's lines are stored in, the
    // slot of the raw page being created, the intake state of that page, and
    // whether a page in memory received every line (0xACA01 when not).
    static std::uint32_t LineTargetOf(RawRoute route, std::uint32_t output);
    std::uint32_t CurrentRawPage(std::uint32_t* slot);
    void ResetRawIntake();
    std::uint32_t CheckRawPageComplete(std::uint32_t slot) const;
    RawReadBack& ReadBack();

    // Wakes every wait on the controller's state (worker idle wait, page-memory
    // wait, the 180 s wait).
    void Signal();
    std::uint64_t SignalToken() const;
    // Waits until a Signal after `token` or the deadline of the process clock.
    void WaitForSignal(std::uint64_t token, dispatch::SteadyTime deadline);
    bool IsWorkerLive() const;
    // Charges or returns page bytes against the budget.
    bool ChargePage(std::uint64_t bytes);
    void UnchargePage(std::uint64_t bytes);

    std::unique_ptr<RawPageWriter> imageWriter_;
    std::unique_ptr<RawPageWriter> largeTiffWriter_;

    mutable std::mutex xformMutex_;  // guards xformInfo_
    ISM_XFORM_INFO* xformInfo_ = nullptr;
    SM_ImageProperty_Struct currentProperty_{};
    // The raw page being created: its one conversion buffer and, for a page in
    // memory, the lines that have arrived.
    std::vector<std::uint8_t> rawLineBuffer_;
    std::vector<bool> rawLinesSeen_;
    std::uint64_t rawLinesSeenCount_ = 0;
    std::unique_ptr<RawReadBack, RawReadBackDeleter> readBack_;

    mutable std::mutex workerMutex_;  // guards worker_ and workerBodies_
    COM_THREAD_RECORD* worker_ = nullptr;
    WorkerStart workerStart_;  // written only while worker_ is null
    std::array<WorkerBody, static_cast<std::size_t>(XformMode::Count)> workerBodies_{};

    std::array<ICMSTR_CLASS*, kSlotArraySize> outNames_{};
    std::array<ICMSTR_CLASS*, kSlotArraySize> tmpNames_{};
    std::array<PATIMG*, kSlotArraySize> patImgs_{};
    std::array<ISM_OPTION_INFO*, kSlotArraySize> options_{};
    std::array<std::uint64_t, kSlotArraySize> pageCharges_{};  // bytes charged for each slot's pixels
    std::array<RawRoute, kSlotArraySize> routes_{};

    mutable std::mutex totalMutex_;
    std::uint32_t totalCount_ = 0;
    mutable std::mutex finishedMutex_;
    std::uint32_t finishedCount_ = 0;
    mutable std::mutex endFlagMutex_;
    std::uint8_t endFlag_ = 1;
    mutable std::mutex errorMutex_;
    std::uint32_t error_ = 0;

    ICMSTR_CLASS* tempFolder_ = nullptr;
    ICMSTR_CLASS* dictionaryFolder_ = nullptr;
    std::uint32_t ocrInputFormat_ = 0;
    std::uint32_t ocrLanguage_ = 0;

    mutable std::mutex budgetMutex_;  // guards the budget and the charged bytes
    std::uint64_t pageBudget_ = kDefaultPageBudget;
    std::uint64_t pageCharged_ = 0;
    std::size_t pageWorkWidth_ = 0;  // fixed by a test; 0 when automatic

    mutable std::mutex signalMutex_;  // guards signalGeneration_ and workerLive_
    std::condition_variable signalCv_;
    std::uint64_t signalGeneration_ = 0;
    bool workerLive_ = false;  // a worker thread runs its body
};

}  // namespace quenby
