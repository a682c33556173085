/*
 * Turns scanned pages into output files by driving the scan engine: a run is fed page by page,
 * writes a temporary file, and that file is then put in its final place. ExecuteXfromFormat and
 * ExecuteOCR decide between one joined output and one output per page, and hand each run to
 * ExecuteChangeFormat or ExecuteOCRCore. A run that reached the driver's Initialize is closed with
 * Terminate, also after a failure. Error codes pass through the driver's pending error, and files
 * kept after a failure are listed in left_.
 */
#include "core/conversion_job.h"

#include <algorithm>
#include <filesystem>

#include "core/engine_records.h"
#include "core/files.h"
#include "core/model_bridge.h"
#include "imaging/decoder.h"
#include "orb_ids.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// The rotation of a page that needs no turning. Any other value sends even a single page of the
// right format through the engine.
constexpr int kUpright = 4750;
constexpr int kHighCompression = 4481;
constexpr int kNormalCompression = 4480;
constexpr int kUiidDatedFolders = 0x50020;
constexpr int kUiidOcrLanguage = 0x1001F;

bool Unknown(int32_t v) { return v <= 0; }

// The folder whose bookmark covers an output: its own folder, or that folder's
// parent when outputs go into dated folders.
std::string BookmarkFolder(int context, const std::string& output) {
    // For /scans/day/a.pdf the result is /scans/day when the setting is kOff and /scans for any
    // other value, because the bookmark was taken for the folder above the dated ones.
    const fs::path folder = fs::path(output).parent_path();
    if (m_UIControll.GetValue(context, kUiidDatedFolders) == ids::value::kOff) return folder.string();
    return folder.parent_path().string();
}

// Access to a bookmarked folder for the life of the object.
class BookmarkAccess {
  public:
    // Without a stored bookmark the plain folder path is used. The class cannot be copied, since a
    // second object would stop the same access twice.
    BookmarkAccess(int context, const std::string& folder)
        : folder_(LoadSecurityScopeBookmarks(folder, context).value_or(folder)) {
        StartAccessingSecurityScopedResource(folder_);
    }
    ~BookmarkAccess() { StopAccessingSecurityScopedResource(folder_); }
    BookmarkAccess(const BookmarkAccess&) = delete;
    BookmarkAccess& operator=(const BookmarkAccess&) = delete;

  private:
    std::string folder_;
};

// The first free name of path's last component in folder.
std::string FreeNameIn(const std::string& folder, const std::string& path) {
    // Only the file name of path is kept: folder /tmp/w and path /out/a.pdf start the search at
    // /tmp/w/a.pdf.
    return RenameFilenameForSaveFile((fs::path(folder) / fs::path(path).filename()).string());
}

}  // namespace

// Fills only the values that are zero or negative and keeps the others. The file is opened only
// when something is missing; if its header cannot be read, the result is false and info stays as
// it was.
bool CompletePageInfo(const std::string& path, ImageInfo& info) {
    if (!Unknown(info.fileDepth) && !Unknown(info.dataDepth) && !Unknown(info.width) && !Unknown(info.height) &&
        !Unknown(info.resolution)) {
        return true;
    }
    imaging::ImageProperties p;
    if (imaging::ReadProperties(path, &p) != imaging::Error::None) return false;
    // Bits of a whole pixel: 8 bits in 3 colour samples give 24, a bilevel page gives 1.
    const int32_t depth = static_cast<int32_t>(p.rows.bitsPerSample * p.rows.colourSamples);
    if (Unknown(info.fileDepth)) info.fileDepth = depth;
    if (Unknown(info.dataDepth)) info.dataDepth = depth;
    // Clamped before the cast, because a larger unsigned value would turn negative and count as
    // unknown again.
    if (Unknown(info.width)) info.width = static_cast<int32_t>(std::min<uint32_t>(p.width, INT32_MAX));
    if (Unknown(info.height)) info.height = static_cast<int32_t>(std::min<uint32_t>(p.height, INT32_MAX));
    if (Unknown(info.resolution)) {
        // A file without a resolution is taken at 300 dpi, as the save module takes it.
        const double x = p.resolution.known ? p.resolution.x : 300.0;
        // The fraction is dropped, so 299.9 becomes 299. A value below 1, too large for int32 or
        // not a number gives 0, which still counts as unknown.
        info.resolution = x >= 1 && x < INT32_MAX ? static_cast<int32_t>(x) : 0;
    }
    return true;
}

// All limits are inclusive. A width or height that is still unknown fails the test.
bool WithinPageLimits(const ImageInfo& info) {
    return info.resolution >= kPageMinDpi && info.resolution <= kPageMaxDpi && info.width > 0 &&
           info.width <= kPageMaxSide && info.height > 0 && info.height <= kPageMaxSide;
}

ConversionJob::ConversionJob(DriverPort& driver, PollBounds bounds) : driver_(driver), bounds_(bounds) {}

// True only when the poll ended as done, the engine reports no error and the temporary file really
// exists; a finished poll alone does not prove that there is an output.
bool ConversionJob::AwaitRun(const ScanEngineFunctions& engine, uint32_t boundCode, const std::string& temporary) {
    uint32_t saveCode = 0;
    const PollResult polled = PollUntilDone(engine, bounds_, &saveCode);
    // An error that is already pending is the earlier cause and is not overwritten. saveCode stays
    // 0 when the engine itself reported the failure; FailedRun then asks the engine for the code.
    if (driver_.PendingError() == 0) {
        if (polled == PollResult::TimedOut) driver_.SetPendingError(boundCode);
        if (polled == PollResult::Failed) driver_.SetPendingError(saveCode);
    }
    if (polled != PollResult::Done) return false;
    unsigned engineCode = 0;
    engine.SCM_GetErrorMessageL(&engineCode);
    std::error_code ec;
    return engineCode == 0 && fs::is_regular_file(temporary, ec);
}

// Picks the code to report in a fixed order: the pending error, then the engine's error, then
// fallback. The choice becomes the last error and the pending one is cleared, so the next run does
// not inherit it. started must be true only while a run is open that nobody has waited for,
// because it triggers the cancel.
uint32_t ConversionJob::FailedRun(const ScanEngineFunctions* engine, bool started, uint32_t fallback,
                                  const std::string& temporary) {
    if (started && engine != nullptr) CancelAndDrain(*engine, bounds_);
    uint32_t code = driver_.PendingError();
    if (code == 0 && engine != nullptr) {
        unsigned engineCode = 0;
        engine->SCM_GetErrorMessageL(&engineCode);
        code = engineCode;
    }
    // A run that failed is never reported as done.
    if (code == 0) code = fallback;
    driver_.SetLastError(code);
    driver_.SetPendingError(0);
    std::error_code ec;
    // A partly written temporary file is not deleted here, only recorded.
    if (fs::exists(temporary, ec)) left_.push_back(temporary);
    return code;
}

// Folder access is held for the whole move or copy and ends on return. On failure the source file
// is still the only complete result, so it goes to left_.
uint32_t ConversionJob::PlaceOutput(int context, CopyStage stage, const std::string& from, const std::string& to) {
    BookmarkAccess access(context, BookmarkFolder(context, to));
    const uint32_t code = MoveOrCopy(stage, from, to);
    if (code != 0) left_.push_back(from);
    return code;
}

// Joins all inputs into one output and returns 0 on success. The inputs are used up: after a
// successful engine run they are deleted, after a failed one they are listed in left_. Formats are
// judged by file extension, for the inputs by the first page alone.
uint32_t ConversionJob::ExecuteChangeFormat(ui::Window* window, int context, std::vector<ImageObject>& inputs,
                                            const std::string& output, unsigned conversion,
                                            const ProgressCallback& progress) {
    const int inputFormat = inputs.empty() ? kFormatJPEG : GetFileFormatbyExtension(inputs.front().path);
    int target = GetFileFormatbyExtension(output);
    // Two pages into a.pdf make a multi-page PDF. A single page keeps kFormatPDF, so a PDF input
    // can still match the target and take the short way below.
    if (target == kFormatPDF && inputs.size() >= 2) target = kFormatMultiPDF;
    const bool rotation =
        std::any_of(inputs.begin(), inputs.end(), [](const ImageObject& o) { return o.info.rotation != kUpright; });

    XformRecord xform;
    if (xform) {
        m_UIControll.GetXFromInfo(context, xform.get(), conversion);
        // Several pages into one single-page PDF name make one document.
        if (target == kFormatMultiPDF && xform->GetXformOutputType() == kFormatPDF) {
            xform->SetXformType(xform->GetXformInputType(), kFormatMultiPDF);
        }
    }

    // One page already in the output's format and upright: moved into place.
    // Two or more pages always go through the engine, which joins them.
    if (inputs.size() == 1 && inputFormat == target && !rotation) {
        xform.reset();
        ReportProgress(progress, 10000, kStatusSaving);
        // Returns before the engine is initialised, so neither Terminate nor the deletion of
        // inputs at the end applies to this path.
        return PlaceOutput(context, CopyStage::SameFormatMove, inputs.front().path, output);
    }

    // The engine writes to the temporary folder, so an interrupted run never leaves a partial file
    // under the output's name.
    const std::string temporary = FreeNameIn(driver_.TemporaryFolder(), output);

    bool searchableAllowed = true;
    bool highCompressionAllowed = true;
    for (ImageObject& in : inputs) {
        // Unknown properties come from the file's header; an unreadable header
        // counts as outside the limits.
        const bool known = CompletePageInfo(in.path, in.info);
        if (!known || !WithinPageLimits(in.info)) searchableAllowed = highCompressionAllowed = false;
        // One bilevel page is enough to rule out high compression for the whole document, since
        // the settings apply to the run and not to a page.
        if (in.info.dataDepth == 1) highCompressionAllowed = false;
    }

    const auto engine = m_ScanEngine.Bound();
    bool initialised = false;
    bool started = false;
    uint32_t code = 0;
    // Every early false leads to FailedRun below; initialised and started tell the cleanup how far
    // the run came.
    auto run = [&]() -> bool {
        if (!xform || !engine) return false;
        // Set before the call, so that a failed Initialize is followed by Terminate as well.
        initialised = true;
        if (!driver_.Initialize(false, nullptr, kEngineForConversion, context)) return false;
        // Settings the pages do not allow are lowered instead of failing the run: high compression
        // becomes normal, and a searchable PDF becomes a plain one.
        if (!highCompressionAllowed && xform->GetPDFCompression() == kHighCompression) {
            xform->SetPDFCompression(kNormalCompression);
        }
        if (!searchableAllowed && xform->GetSearchablePDF() == ids::value::kOn)
            xform->SetSearchablePDF(ids::value::kOff);
        // Text is recognised only for a searchable PDF; the window says so
        // only then.
        const bool pdf = target == kFormatPDF || target == kFormatMultiPDF;
        // Must come after the two adjustments, so the status shows what the run will really do,
        // and before xform.reset(), which empties the record.
        ReportProgress(progress, 0,
                       xform->GetSearchablePDF() == ids::value::kOn ? kStatusRecognising
                       : pdf                                        ? kStatusMakingPdf
                                                                    : kStatusConverting);
        const bool set = engine->SCM_SetXformInfoL(xform.get()) != 0;
        xform.reset();
        if (!set || engine->SCM_StartXformL() == 0) return false;
        // Set only after a successful start: when SCM_StartXformL fails, FailedRun does not cancel
        // anything.
        started = true;
        for (const ImageObject& in : inputs) {
            const SM_ImageProperty_Struct property =
                ImagePropertyOf(in.info.fileDepth, in.info.width, in.info.height, in.info.resolution);
            {
                // The record is freed at the end of this block, before the page's instance is
                // released. Create and release come in pairs, one page at a time, and the order of
                // inputs is the page order.
                ImageRecord image(in.path, temporary, &property);
                if (!image || engine->SCM_CreateImageInstanceL(image.get()) == 0) return false;
            }
            OptionRecord option(in.info.rotation, driver_.ConversionAutoImageProcess());
            if (!option || engine->SCM_ReleaseImageInstanceL(option.get()) == 0) return false;
        }
        engine->SCM_EndXformL();
        started = false;  // the wait ends the run, or cancels it
        return AwaitRun(*engine, kErrorConversionFailed, temporary);
    };

    const bool ran = run();
    if (ran) ReportProgress(progress, 10000, kStatusSaving);
    code = ran ? PlaceOutput(context, CopyStage::RunOutput, temporary, output)
               : FailedRun(engine.get(), started, kErrorConversionFailed, temporary);
    // Comes after FailedRun, which may still have to cancel the run and read the engine's error.
    if (initialised) driver_.Terminate(window, kEngineForConversion, context);
    // The pages are deleted only once their output is in place; otherwise they
    // stay for the recovery of the run.
    const std::shared_ptr<FileOperations> ops = FileOps();
    for (const ImageObject& in : inputs) {
        if (code == 0) {
            ops->Remove(in.path);
        } else {
            left_.push_back(in.path);
        }
    }
    return code;
}

// Recognises text from all inputs into one output. Unlike ExecuteChangeFormat it gives the engine
// copies and leaves the inputs in place, whether the run succeeds or fails.
uint32_t ConversionJob::ExecuteOCRCore(ui::Window* window, int context, std::vector<ImageObject>& inputs,
                                       const std::string& output, const ProgressCallback& progress) {
    ReportProgress(progress, 0, kStatusRecognising);
    const std::string temporary = FreeNameIn(driver_.TemporaryFolder(), output);
    const auto engine = m_ScanEngine.Bound();
    std::vector<std::string> copies;  // exactly the copies this run made
    bool initialised = false;
    bool started = false;
    uint32_t code = 0;
    auto run = [&]() -> bool {
        if (!engine) return false;
        initialised = true;
        if (!driver_.Initialize(false, nullptr, kEngineForConversion, context)) return false;
        const unsigned format = inputs.empty() ? kFormatJPEG : GetFileFormatbyExtension(inputs.front().path);
        const unsigned language = static_cast<unsigned>(m_UIControll.GetValue(context, kUiidOcrLanguage));
        if (engine->SCM_SetOCRInfoL(format, language) == 0) return false;
        // Set before the start call, so a start that fails is also cancelled and drained by
        // FailedRun.
        started = true;
        if (engine->SCM_StartOCRL() == 0) return false;
        for (ImageObject& in : inputs) {
            // The name is chosen after the earlier copies were made, so two inputs called a.jpg
            // from different folders get different copies.
            const std::string copy = FreeNameIn(driver_.TemporaryFolder(), in.path);
            int err = 0;
            {
                BookmarkAccess access(context, BookmarkFolder(context, in.path));
                err = FileOps()->Copy(in.path, copy);
            }
            if (err != 0) {
                if (driver_.PendingError() == 0) driver_.SetPendingError(CopyErrorCode(CopyStage::OcrInput, err));
                return false;
            }
            // Recorded only after the copy succeeded, so the cleanup cannot remove a file that
            // belongs to someone else.
            copies.push_back(copy);
            // The result is ignored on purpose of the fallback: values still unknown reach the
            // engine as zero sizes and 24-bit colour through ImagePropertyOf.
            CompletePageInfo(in.path, in.info);
            const SM_ImageProperty_Struct property =
                ImagePropertyOf(in.info.fileDepth, in.info.width, in.info.height, in.info.resolution);
            {
                ImageRecord image(copy, temporary, &property);
                if (!image || engine->SCM_CreateImageInstanceOCRL(image.get()) == 0) return false;
            }
            if (engine->SCM_ReleaseImageInstanceOCRL() == 0) return false;
        }
        engine->SCM_EndOCRL();
        started = false;
        return AwaitRun(*engine, kErrorOcrFailed, temporary);
    };

    const bool ran = run();
    if (ran) ReportProgress(progress, 10000, kStatusSaving);
    code = ran ? PlaceOutput(context, CopyStage::RunOutput, temporary, output)
               : FailedRun(engine.get(), started, kErrorOcrFailed, temporary);
    if (initialised) driver_.Terminate(window, kEngineForConversion, context);
    const std::shared_ptr<FileOperations> ops = FileOps();
    // Removed after Terminate and whatever the result, once the engine has finished with them.
    for (const std::string& copy : copies) ops->Remove(copy);
    return code;
}

// One output receives all scanned pages; several outputs are paired with the pages by index. A
// null or empty list is a success with nothing done. In all other cases the driver's page list is
// replaced by the outputs at the end, even after a failure.
uint32_t ConversionJob::ExecuteXfromFormat(std::vector<ImageObject>* outputs, int context, unsigned conversion,
                                           const ProgressCallback& progress) {
    if (outputs == nullptr || outputs->empty()) return 0;
    // The output folder (a dated folder) is made when it is missing, without
    // intermediate folders.
    {
        const std::string first = outputs->front().path;
        const fs::path folder = fs::path(first).parent_path();
        std::error_code ec;
        // symlink_status does not follow links, so a link with a missing target counts as present
        // and no folder is made. A failed creation is not reported here.
        if (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec))) {
            BookmarkAccess access(context, BookmarkFolder(context, first));
            fs::create_directory(folder, ec);
        }
    }
    std::vector<ImageObject>& scanned = driver_.ScannedImages();
    uint32_t result = 0;
    if (outputs->size() == 1) {
        ImageObject& out = outputs->front();
        // The free name is written back to outputs, so the caller sees the name really used.
        out.path = RenameFilenameForSaveFile(out.path);
        result = ExecuteChangeFormat(nullptr, context, scanned, out.path, conversion, progress);
        scanned = *outputs;
        return result;
    }
    if (scanned.empty()) {
        result = 1;
    } else {
        // With 5 pages and 3 outputs, 3 pages are converted. The loop stops at the first failure
        // and the later outputs keep their requested names.
        const std::size_t n = std::min(scanned.size(), outputs->size());
        for (std::size_t i = 0; i < n && result == 0; ++i) {
            ImageObject& out = (*outputs)[i];
            out.path = RenameFilenameForSaveFile(out.path);
            std::vector<ImageObject> one{scanned[i]};
            result = ExecuteChangeFormat(nullptr, context, one, out.path, conversion, progress);
        }
        // Pages beyond the outputs, or after a failure, were not converted.
        for (std::size_t i = result == 0 ? n : 0; i < scanned.size(); ++i) {
            std::error_code ec;
            // After a failure the search starts again at page 0. If the second of three pages
            // fails, the first is gone from disk and skipped, the second is already in left_, and
            // only the third is added.
            if (fs::exists(scanned[i].path, ec) &&
                std::find(left_.begin(), left_.end(), scanned[i].path) == left_.end()) {
                left_.push_back(scanned[i].path);
            }
        }
    }
    // From here on the driver no longer knows the scanned paths; left_ is the record of pages that
    // were not converted.
    scanned = *outputs;
    return result;
}

// Splits the work like ExecuteXfromFormat: one output takes all pages, several are paired by index
// up to the shorter list, and the first failure ends the loop. No scanned pages with several
// outputs gives 1.
uint32_t ConversionJob::ExecuteOCR(std::vector<ImageObject>* outputs, int context, const ProgressCallback& progress) {
    if (outputs == nullptr || outputs->empty()) return 0;
    std::vector<ImageObject>& scanned = driver_.ScannedImages();
    if (outputs->size() == 1) {
        ImageObject& out = outputs->front();
        out.path = RenameFilenameForSaveFile(out.path);
        const uint32_t result = ExecuteOCRCore(nullptr, context, scanned, out.path, progress);
        scanned = *outputs;
        return result;
    }
    if (scanned.empty()) {
        scanned = *outputs;
        return 1;
    }
    uint32_t result = 0;
    const std::size_t n = std::min(scanned.size(), outputs->size());
    for (std::size_t i = 0; i < n && result == 0; ++i) {
        ImageObject& out = (*outputs)[i];
        out.path = RenameFilenameForSaveFile(out.path);
        std::vector<ImageObject> one{scanned[i]};
        result = ExecuteOCRCore(nullptr, context, one, out.path, progress);
    }
    scanned = *outputs;
    return result;
}

}  // namespace core
