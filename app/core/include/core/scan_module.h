// The application's driver of the scan engine: ScanModuleInterface and the
// one global object m_ScanModule.
//
// Every operation initialises the engine, makes its calls and terminates it
// again (Initialize ... Terminate), holding the engine mutex in between: an
// operation is the thread that called Initialize, so a second operation on
// another thread waits for the first one's Terminate (a nested Initialize on
// the same thread does not); the first error of an operation is kept as
// the pending error, shown when the engine is terminated and then moved to
// the last error. The scan road runs pass by pass (ScanProcess), ends each
// pass (EndScan), asks whether another follows (RequireNextScan) and then
// names, converts and hands on the pages (AfterScanningProcess).
//
// Threads: ExecFunction, the scan road and the progress jobs run on workers
// of the high-priority global queue; TerminateMT and the end step run on the
// main thread when a toolkit turns it, else on the caller. The run events
// (CancelScan, SFSMultiPageExit, SFSMultiPageScan) may come from any thread.
// Every wait reads the process clock and ends within its bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UIController.h"
#include "core/dialogs.h"
#include "core/driver_port.h"
#include "core/engine_table.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"

namespace core {

// Application codes of the scan road.
namespace scancode {
inline constexpr uint32_t kCancelled = 0x90B00;     // a pass with no page was cancelled
inline constexpr uint32_t kNoPageDevice = 0x90A01;  // a device error before any page
inline constexpr uint32_t kPushCancel = 0x90B02;    // the push-scan cancel page
inline constexpr uint32_t kWaitFailed = 0x90B03;    // a poll failed or a wait ran out
inline constexpr uint32_t kPageLimit = 0x91C00;     // 1000 pages in hand
inline constexpr uint32_t kPaperRefused = 0x91D00;  // Oficio family, Foolscap, Indian Legal
inline constexpr uint32_t kNoDevice = 0x91E00;
inline constexpr uint32_t kFolderMissing = 0x97202;
inline constexpr uint32_t kNumbersUsedUp = 0x97302;
inline constexpr uint32_t kStitchNumbersUsedUp = 0x97301;
inline constexpr uint32_t kBadFileName = 0x97303;  // a prefix that is no plain file name
inline constexpr uint32_t kPathTooLong = 0x97903;
inline constexpr uint32_t kNoApplication = 0x98200;
inline constexpr uint32_t kNoPrinter = 0x98401;
inline constexpr uint32_t kStitchNoPrinter = 0x98400;
inline constexpr uint32_t kDuplexMismatch = 0x98B00;
inline constexpr uint32_t kFileMissing = 0x9CA05;
inline constexpr uint32_t kDiskSpace = 0x9E901;
inline constexpr uint32_t kStitchDiskSpace = 0x9E900;
inline constexpr uint32_t kNotWritable = 0x9F403;
}  // namespace scancode

// The progress record the progress dialogs show.
using ProgressRecord = SM_ProgressInfo_struct;

// What the driver reaches outside the core's own files: start-up's device
// registration, the hand-off, the end of a start and the quit, printers, the
// conversion jobs of the progress dialog. The program binds them; tests bind
// recorders. An unbound port answers as "nothing there".
struct ScanRoadPorts {
    // Registers a device name in a settings slot; false when the model has no
    // table for it.
    std::function<bool(int uicid, const std::string& name, int slot)> setDevice;
    // Hands the driver's scanned-image list to an application ("@Filer" the
    // file manager); false when it refused.
    std::function<bool(ui::Window* window, int uicid, const std::string& application)> launchApplication;
    // Ends the start of the second token (its settings context and locks).
    std::function<void(int uicid)> endOrbelle;
    // Asks the application to quit.
    std::function<void()> requestQuit;
    // Number of printers.
    std::function<int()> printerCount;
    // The conversion job of the progress dialog: converts the driver's
    // scanned images into `outputs` for the start `uicid` and answers its
    // code (0 success).
    std::function<uint32_t(int uicid, std::vector<ImageObject>& outputs, int xformType,
                           const ProgressCallback& progress)>
        convert;
    // The OCR job (scan id 8127) and the stitch join (8125).
    std::function<uint32_t(int uicid, std::shared_ptr<void> argument, const ProgressCallback& progress)> ocr;
    std::function<uint32_t(int uicid, std::shared_ptr<void> argument, const ProgressCallback& progress)> stitch;
    // Forgets the page id of a push scan (the run asks no further page).
    std::function<void()> clearPageId;
    // Opens the preferences window (3324, 3632) with the driver as its owner;
    // its answer.
    std::function<int(ui::Window* window, int uicid)> preferences;
    // A scan starts: every open preferences window ends its editing and
    // saves its settings (on the main thread).
    std::function<void()> pushScanEvent;
    // Opens the stitch window (8108) for a stitch run; its answer.
    std::function<int(ui::Window* window, int uicid)> stitchWindow;
    // Hooks of tests: run inside the start window's block between its two
    // actions, and when the worker has released the start signal.
    std::function<void()> startBlockBetween;
    std::function<void()> startSignalReleased;
};

class ScanModuleInterface : public DriverPort, public ScanDriver {
  public:
    ScanModuleInterface();
    ~ScanModuleInterface() override;
    ScanModuleInterface(const ScanModuleInterface&) = delete;
    ScanModuleInterface& operator=(const ScanModuleInterface&) = delete;

    // ---- frame
    // Binds the engine (the real library, or a test's table) and counts the
    // binding; ReleaseModule undoes one.
    void LoadModule() override;
    void LoadModule(const ScanEngineFunctions& table);
    void ReleaseModule() override;
    bool IsLoaded() const;

    bool Initialize(bool forScan, ui::Window* window, int functionID, int uicid) override;
    void Terminate(ui::Window* window, int functionID, int uicid) override;
    // The main-thread body of Terminate; owner: the calling operation holds
    // the engine (else only the pending error is shown and moved).
    void TerminateMT(ui::Window* window, int functionID, int uicid, bool owner = true);
    bool IsScanning() const override;
    bool IsImageSaving() const override;
    bool InitializeDeviceInfomation(int uicid) override;
    bool UpdateDeviceInfomation(int uicid) override;
    int AddNewDevices(int uicid) override;
    // 1 still running in a window (or nothing done), 2 finished or failed,
    // else the scan road's answer.
    int ExecFunction(ui::Window* window, int functionID, int uicid) override;
    int StitchScanProcess(ui::Window* window, int functionID, int uicid);
    // The stitch window's completion: saves and hands on the joined output,
    // then enables the window again. `relayout` runs when a scan-not-
    // supported error asked for the window's layout to be refreshed.
    void DlgImageMergeCallBack(ui::Window* window, int uicid, const std::function<void()>& relayout = {});
    static void EndPreferences(void* driver, ui::Window* parent);
    // The control item whose post-process hook runs when the preferences
    // window closes.
    void SetCallbackUIItem(std::function<void()> postProcess);

    // ---- passes
    int ScanProcess(ui::Window* window, int functionID, int uicid);
    int CheckPath(const std::string& folder, const std::string& name) const;
    int StitchCheckPath(const std::string& folder, const std::string& name) const;
    bool CheckLimitScanNum(int uicid);
    int GetScanningPagesNum() const;
    void SetFilePrefix(std::optional<std::string> prefix);
    std::optional<std::string> GetFilePrefix() const;
    void ClearScanedImage();
    void SetUpdateDeviceFlg(int on) override;
    bool GetUpdateDeviceFlg() const;
    bool GetNotSupportScanErrorFlg() const;
    void SetNotSupportScanErrorFlg(bool on);

    // ---- end of a pass
    int EndScan(ui::Window* window, int functionID, int uicid, int& newPages);
    int RequireNextScan(ui::Window* window, int functionID, int uicid, int newPages);

    // ---- after the scan
    int AfterScanningProcess(ui::Window* window, int functionID, int uicid);

    // ---- waits, events and status
    uint32_t WaitForScanning(void* argument, int scanId, int context, const ProgressCallback& callback);
    uint32_t UpdateDevice(void* argument, int scanId, int context, int message, const ProgressCallback& callback);
    // The progress dialog's job by scan id: 8127 OCR, 8126 conversion (with
    // an output list) or the device wait, 8125 the stitch join, else the scan
    // wait. The indeterminate preset is reported first.
    uint32_t RunProgressJob(int scanId, std::shared_ptr<void> argument, int xformType, int messageId,
                            const ProgressCallback& callback);
    void CancelScan() override;
    void SFSMultiPageExit();
    void SFSMultiPageScan();
    uint32_t GetRawImageInfo(ui::Window* window, int context, const std::string& path, ImageObject& out);
    uint32_t GetScanModuleLastError() const override;
    std::size_t GetSavedFileCount() const override { return savedFiles_.load(); }
    std::vector<std::string> GetPlacedFiles() const override { return placed_; }
    std::string GetRecoveredFolder() const override { return recovered_; }
    // The scanned images; null when there are none.
    std::vector<ImageObject>* GetScanedImage() override;
    // The same list, also when empty (the conversion replaces it by its
    // outputs).
    std::vector<ImageObject>& ScannedImages() override { return scanned_; }
    void SetCancel();
    bool IsCancel() const override;
    void ClearCancel() override;
    // The device's Bonjour name, a copy taken whenever the scan record is
    // filled (readable from any thread).
    std::string GetBonjourName() const override;
    // ---- what the image and conversion operations use
    void SetLastError(uint32_t code) override;
    bool ConversionAutoImageProcess() const override;
    bool MergeAutoImageProcess() const override;
    // The run's own folder while a scan run has one, else the temporary
    // folder of the last Initialize.
    std::string TemporaryFolder() const override;
    void AddStitchOutput(const std::string& path) override;

    // ---- state the road shares (tests read it)
    void SetPorts(ScanRoadPorts ports);
    const ScanRoadPorts& Ports() const { return ports_; }
    // The scan-settings record the model fills before each pass.
    ISM_SCAN_PARAM* ScanRecord() { return record_; }
    uint32_t PendingError() const override;
    void SetPendingError(uint32_t code) override;
    uint32_t PageCount() const { return pageCount_; }
    const std::vector<std::string>& FrontSides() const { return frontSides_; }
    const std::vector<std::string>& StitchItems() const { return stitchItems_; }
    void SetStitchItems(std::vector<std::string> items) { stitchItems_ = std::move(items); }
    bool DuplexPending() const { return duplexPending_; }
    uint32_t ImageSavingState() const { return imageSaving_.load(); }
    uint32_t RecordedKind() const { return recordedKind_; }
    void SetRecordedKind(uint32_t kind) { recordedKind_ = kind; }
    std::vector<std::string> DeviceNames() const { return deviceNames_; }
    // The images of the last run that ended without a window of ours.
    const std::vector<ImageObject>& KeptImages() const { return kept_; }
    // The run's staging folder (one per scan run) and where outputs that the
    // destination refused were kept; empty when none.
    std::string StagingFolder() const { return staging_; }
    std::string RecoveredFolder() const { return recovered_; }
    // Forgets everything of earlier runs (tests).
    void ResetForTesting();

    // The page file of index i of the current record.
    std::string PageFileName(uint32_t index, uint32_t format) const;

  private:
    friend struct ScanModuleAccess;
    void TakeEngineError();
    void TakeStopError(uint32_t code, int uicid);
    bool ReadDeviceNames(int uicid);
    bool RegisterAll(int uicid);
    void EndStep(int uicid);
    void Collect(int functionID);
    void FillRecordCopy();
    int RunStartWindow(int uicid);
    std::vector<std::string> BuildNames(int uicid, size_t count, const std::string& extension);
    std::string StagingFor(int uicid);
    // Ends the run's folder: removed when its pages were placed, else what
    // it holds goes to the recovery folder first.
    void CloseStaging(bool placed);
    uint32_t Convert(int uicid, ui::Window* window, std::vector<ImageObject>& outputs, int xformType);
    bool HandOff(ui::Window* window, int uicid, const UTLP_SaveParam& save);

    ScanRoadPorts ports_;
    std::function<void()> callbackItem_;
    std::vector<ImageObject> scanned_;
    std::vector<ImageObject> kept_;  // the scanned list of a run that ended without a window
    std::vector<std::string> stitchItems_;
    bool stitchRun_ = false;
    std::vector<std::string> deviceNames_;
    std::atomic<uint32_t> pending_{0};
    std::atomic<uint32_t> lastError_{0};
    std::atomic<std::size_t> savedFiles_{0};  // outputs the last function placed
    std::vector<std::string> placed_;         // and their paths
    uint32_t pageCount_ = 0;
    ISM_SCAN_PARAM* record_ = nullptr;
    std::atomic<bool> engineInitialised_{false};
    // The operation that holds the engine mutex (its thread's token), 0 when none.
    std::atomic<uint64_t> engineHolder_{0};
    std::atomic<bool> scanning_{false};
    std::atomic<uint32_t> imageSaving_{0};
    int bindings_ = 0;
    uint32_t recordedKind_ = 0;

    std::vector<std::string> frontSides_;
    uint32_t imageType_ = 0xFFFFFFFFu;
    uint32_t filmDetect_ = 0xFFFFFFFFu;
    std::atomic<int8_t> cancel_{0};
    mutable std::mutex prefixMutex_;
    std::optional<std::string> filePrefix_;
    bool duplexPending_ = false;
    std::atomic<bool> updateDevice_{false};
    std::atomic<bool> notSupportScanError_{false};

    mutable std::mutex bonjourMutex_;
    std::string bonjourName_;

    std::atomic<int> context_{kFirstStartToken};  // the start whose function runs now
    std::string staging_;
    std::string temporary_;  // the temporary folder of the last Initialize
    std::string recovered_;
};

// The prefix of output names taken from a scanned file's name (without
// folder and extension): the name up to its page number, else "IMG".
std::string OutputNamePrefix(const std::string& stem, bool dated);

// The one driver of the process.
extern ScanModuleInterface m_ScanModule;

// Wait bounds of the road, on the process clock.
namespace scanbound {
inline constexpr int kProgressQuietSeconds = 300;  // no change in the progress record
inline constexpr int kCancelDrainSeconds = 60;     // the engine's cancel bound
inline constexpr int kStartWindowSeconds = 30;
inline constexpr int kUpdateDeviceSeconds = 180;
}  // namespace scanbound

}  // namespace core
