// What the raw image load, the stitch join and the conversion and OCR runs
// need of the scan-engine driver, and the bounded wait for the engine's
// conversion runs.
//
// The driver (ScanModuleInterface) implements DriverPort; tests use a double
// that initialises the engine the same way. Every operation here brackets its
// engine calls with Initialize and Terminate, and Terminate shows whatever
// error is then pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/engine_table.h"

namespace ui {
class Window;
}

namespace core {

// Function ids of Initialize and Terminate around these operations.
inline constexpr int kEngineForMerge = 2;       // stitch join
inline constexpr int kEngineForConversion = 1;  // conversion and OCR runs
inline constexpr int kEngineForRawLoad = 4;     // raw image load

// Progress reports go to a callback that takes the record by value; a null
// callback is allowed.
using ProgressCallback = std::function<void(SM_ProgressInfo_struct)>;

// The determinate preset: progress p in hundredths of a percent, status
// message 11, status progress 2; everything else 0.
void SetProgressData(SM_ProgressInfo_struct& record, uint32_t progress);
// The indeterminate preset: every count -1, done 1, status message 10.
void SetUndefineProgressData(SM_ProgressInfo_struct& record);
// Status messages of the application's own runs, each shown in its own
// words by the progress window (the scanner's statuses are 1, 2, 8, 11, 12).
inline constexpr uint32_t kStatusFinishing = 11;   // the default of the preset
inline constexpr uint32_t kStatusRecognising = 3;  // text recognition runs
inline constexpr uint32_t kStatusConverting = 4;   // pages into another format
inline constexpr uint32_t kStatusSaving = 6;       // the output goes into its folder
inline constexpr uint32_t kStatusMakingPdf = 7;    // pages into a PDF document
// Calls callback (when set) with SetProgressData(progress) and the status.
void ReportProgress(const ProgressCallback& callback, uint32_t progress, uint32_t status = kStatusFinishing);

class DriverPort {
  public:
    virtual ~DriverPort();

    // The driver's engine bracket: Initialize takes the engine (its mutex) and
    // initialises it, Terminate shows the pending error, moves it to the last
    // error and terminates the engine. Terminate may follow a failed
    // Initialize, or come without one (then it only shows the error).
    virtual bool Initialize(bool forScan, ui::Window* window, int functionID, int uicid) = 0;
    virtual void Terminate(ui::Window* window, int functionID, int uicid) = 0;

    // The pending error (0 none): the first error of the operation.
    virtual uint32_t PendingError() const = 0;
    virtual void SetPendingError(uint32_t code) = 0;
    virtual void SetLastError(uint32_t code) = 0;

    // The cancel flag that another thread sets to stop a raw load.
    virtual bool IsCancel() const = 0;
    virtual void ClearCancel() = 0;

    // Whether pages converted now get automatic image processing: the last
    // scan's document kind is not 0, the driver holds a scan-settings record
    // and that record's automatic image processing is on.
    virtual bool ConversionAutoImageProcess() const = 0;
    // The same for the joined output of a stitch run, decided by the driver's
    // image type.
    virtual bool MergeAutoImageProcess() const = 0;

    // The temporary folder of this run (page files, conversion outputs, OCR
    // copies).
    virtual std::string TemporaryFolder() const = 0;

    // The driver's list of scanned images (the conversions replace it by their
    // outputs).
    virtual std::vector<ImageObject>& ScannedImages() = 0;

    // A joined stitch output, for the after-scan processing.
    virtual void AddStitchOutput(const std::string& path) = 0;
};

// The bounds of a wait for the engine's conversion run. The engine is polled
// every `interval`; after `stall` with no change in its progress record the
// run is cancelled (SCM_SetCancelFlag), and `drain` after that the wait gives
// up. All times on the process clock.
struct PollBounds {
    std::chrono::milliseconds interval{10};
    std::chrono::seconds stall{300};
    std::chrono::seconds drain{60};
};

enum class PollResult {
    Done,      // the run ended
    Failed,    // the engine's poll or the save module's run failed
    TimedOut,  // no progress within the bounds: the run was cancelled
};

// Polls the run every interval until it has ended: SCM_GetProgressInfo
// (reporting failures), then the save module's own progress, which alone
// tells the end of a run outside a scan. A failure of the save module's run
// gives Failed with its code in *failureCode.
PollResult PollUntilDone(const ScanEngineFunctions& engine, const PollBounds& bounds = {},
                         uint32_t* failureCode = nullptr);
// After a failure inside a started run: sets the cancel flag and waits for the
// run to end, at most `drain`.
void CancelAndDrain(const ScanEngineFunctions& engine, const PollBounds& bounds = {});

}  // namespace core
