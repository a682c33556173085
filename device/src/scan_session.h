// The scan session: the one session open at a time, its scan sequence on the
// caller's thread, the session, unit and scan requests that hop to the device
// thread, the device's callbacks, the pages they bring (taken in on the serial
// scan-to queue), and the scan's kept error, detail status and progress. It
// finds devices through the device list and hands out pages through the
// shared scan state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delegate_slots.h"
#include "device_list.h"
#include "dispatch/queue.h"
#include "foundation/error.h"
#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "imagecapture/scanner_view.h"
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_signal.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/ica_utility.h"
#include "page_intake.h"

// Session bookkeeping, always used under its own lock.
struct OpenInfo {
    std::recursive_mutex lock;
    bool Removed = false;
    // The scan-to queue has reached the removal: every page the driver
    // reported before it has been taken in.
    bool RemovalTakenIn = false;
    std::shared_ptr<imagecapture::ICDevice> TargetDevice;
};

// Labels of the two serial queues.
inline constexpr const char* YSQICA_STR_SCANTO_QUEUE_YSQICA = "com.vessa.orbellina.ysqica.scanto.queue";
inline constexpr const char* YSQICA_STR_FINALIZE_QUEUE_YSQICA = "com.vessa.orbellina.ysqica.finalize.queue";

namespace lorrow {

class ScanSession : public std::enable_shared_from_this<ScanSession> {
  public:
    using ScannerPtr = std::shared_ptr<imagecapture::ICScannerDevice>;

    // `sender` is the object the session's notifications name; `common` and
    // `files` the scan state it fills and hands out.
    ScanSession(const void* sender, DeviceList& list, const DeviceDelegateSlot& slot, const AppDelegateSlot& app,
                Kelvo_ICADeviceCommon& common, Kelvo_ICAFiles& files);
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;
    // The delegate the driver's window reports to (it takes the window's pages
    // when it is a scanner-view delegate); set once, before any scan.
    void setWindowDelegate(std::weak_ptr<Kelvo_ICAUIOnDelegate> d) { windowDelegate_ = std::move(d); }

    std::shared_ptr<imagecapture::ICDevice> targetScannerDevice() const;
    std::shared_ptr<Kelvo_ICAScanParam> scanParam() const;
    std::shared_ptr<Kelvo_ICAUIOn> uion() const;
    bool removedDuringScan();

    // ---- Kept error, detail status and progress ------------------------------------
    void setError(const foundation::Error& e);
    void setDetailStatus(std::uint64_t status, const std::filesystem::path* url);
    void setError(const foundation::Error& e, std::uint64_t status, const std::filesystem::path* url);
    void setProgress(double value);

    // ---- Sequences (caller's thread) --------------------------------------------------
    foundation::Error RequestScanSequence(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record,
                                          const ICAScanSize* scanSize, const std::string* savePath, bool isAllPage);
    std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> extractImageProperty(const ISM_SCAN_PARAM* record,
                                                                 foundation::Error* error);
    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> arrayImageProperties() const;
    void SetEvent(int eventType);
    Kelvo_ICAStatus GetStatus();
    foundation::Error GetButtonEventSequence(const ScannerPtr& device, std::optional<foundation::Value>* buttonInfo);
    // A device asks to be chosen (its button): the button sequence runs on a
    // global queue and the application is told what it found.
    void buttonPressed(const std::shared_ptr<imagecapture::ICDevice>& device);

    // Waits up to 30 s for another client's session on the device to end.
    // Given the cancel count a scan started with, a cancel of that scan ends
    // the wait too (false, no time-out).
    bool waitDeviceClose(const std::shared_ptr<imagecapture::ICDevice>& device, bool* isTimeout,
                         std::optional<std::uint64_t> cancelsAtStart = std::nullopt);
    void requestOpenSessionUntilDone(const ScannerPtr& device, bool isRetryMode);
    void requestFunctionalUnitUntilDone(const ScannerPtr& device, const ISM_SCAN_PARAM* record);
    void requestCloseSessionUntilDone(const ScannerPtr& device);
    void requestScanUntilDone(const ScannerPtr& device, bool isAllPage);
    // Waits for the scan's detail status to reach `detailStatus`, or with
    // `waitFU` for the unit's answer, at most `timeout` seconds when `isTimeout`;
    // a kept error or the time-out (kept as the not-connected error) ends it.
    void waitICADelegate(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                         std::uint64_t detailStatus, bool waitFU, bool isTimeout, double timeout);

    // ---- Device-thread operations (any thread; the _mt forms run there) ----------------
    void requestOpenSession(const ScannerPtr& device);
    void requestOpenSession_mt(const ScannerPtr& device);
    bool requestCloseSession(const ScannerPtr& device);
    bool requestCloseSession_mt(const ScannerPtr& device);
    void requestSelectFunctionalUnitFlatbed(const ScannerPtr& device);
    void requestSelectFunctionalUnitFlatbed_mt(const ScannerPtr& device);
    void requestSelectFunctionalUnitDocumentFeeder(const ScannerPtr& device);
    void requestSelectFunctionalUnitDocumentFeeder_mt(const ScannerPtr& device);
    void requestScan(const ScannerPtr& device);
    void requestScan_mt(const ScannerPtr& device);
    int SelectADF(const ScannerPtr& device);
    int SelectFlatbed(const ScannerPtr& device);
    static void DuplexSet(imagecapture::ICScannerDevice& device, const ISM_SCAN_PARAM* record);
    bool auto_ADF(const ScannerPtr& device, std::uint32_t paperSize, const ISM_SCAN_PARAM* record);
    static KeptUnitSettings KeepICScannerFunctionalUnit(const imagecapture::ICScannerFunctionalUnit& unit);
    static void ResumeICScannerFunctionalUnit(imagecapture::ICScannerFunctionalUnit& unit,
                                              const KeptUnitSettings& kept);
    void KeepAndClearVendorFeature(imagecapture::ICScannerDevice& device);
    void ResumeFeature(imagecapture::ICScannerDevice& device);
    void uion_windowClosed();

    // ---- The device's callbacks (device thread) ---------------------------------------------
    void didOpenSession(const std::shared_ptr<imagecapture::ICDevice>& device, const foundation::Error& error);
    void didCloseSession(const std::shared_ptr<imagecapture::ICDevice>& device, const foundation::Error& error);
    void deviceDidBecomeReady(const std::shared_ptr<imagecapture::ICDevice>& device);
    void didReceiveStatusInformation(const std::shared_ptr<imagecapture::ICDevice>& device, const std::string& notice);
    void didEncounterError(const std::shared_ptr<imagecapture::ICDevice>& device, const foundation::Error& error);
    void didReceiveButtonPress(const std::shared_ptr<imagecapture::ICDevice>& device);
    void didSelectFunctionalUnit(const ScannerPtr& scanner,
                                 const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                 const foundation::Error& error);
    void didScanToURL(const ScannerPtr& scanner, const std::filesystem::path& url);
    void didCompleteScan(const ScannerPtr& scanner, const foundation::Error& error);
    void viewDidScanToURL(imagecapture::ICScannerView& view, const std::filesystem::path& url,
                          const std::vector<std::uint8_t>& fileData, const foundation::Error& error);
    // A device the list lets go: the scan of it ends on the device-lost error.
    void deviceGoing(const std::shared_ptr<imagecapture::ICDevice>& device);
    void deviceGone(const std::shared_ptr<imagecapture::ICDevice>& device);

    // ---- Pages ------------------------------------------------------------------------------------
    void didScanMain(const ScannerPtr& device, const std::filesystem::path* url,
                     const std::vector<std::uint8_t>* fileData, const foundation::Value* scanInfo,
                     const foundation::Error* error, PageIntake::Ticket* ahead = nullptr);
    static int GetUnsharpLevel(const ISM_SCAN_PARAM* record);
    bool rotationImage(imagecapture::ICScannerFunctionalUnit& unit, const std::filesystem::path& url);

    // Runs f; an exception becomes the kept error.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (...) {
            setError(Kelvo_ICAUtility::errorWithException(std::current_exception()));
        }
    }

  private:
    void recordTarget(const std::shared_ptr<imagecapture::ICDevice>& device);
    void retryFunctionalUnit(const ScannerPtr& device, int type);
    foundation::Error notConnected(bool timeout) const;
    void bindProgress(const ScannerPtr& device);
    void unbindProgress();
    void handleFileDataPage(const ScannerPtr& device, const std::vector<std::uint8_t>& fileData,
                            const foundation::Value* scanInfo);
    // A driver's page file: its conversion's arguments, and whether they
    // follow the auto scan's detection (known only when the page is taken).
    struct PageConversionFor {
        PageConversion args;
        bool followsAutoDetect = false;
    };
    std::optional<PageConversionFor> pageConversion(const ScannerPtr& device);
    void handleFilePage(const ScannerPtr& device, const std::filesystem::path& url, PageIntake::Ticket* ahead);
    int selectAndCheck(const ScannerPtr& device, imagecapture::FunctionalUnitType type);
    void selectUnit_mt(const ScannerPtr& device, imagecapture::FunctionalUnitType type);

    const void* sender_;
    DeviceList& list_;
    const DeviceDelegateSlot& slot_;
    const AppDelegateSlot& app_;
    Kelvo_ICADeviceCommon& common_;
    Kelvo_ICAFiles& files_;
    std::weak_ptr<Kelvo_ICAUIOnDelegate> windowDelegate_;

    Kelvo_ICASignal _ui_on_close_signal, _didOpenSessionWithError_signal, _deviceDidBecomeReady_signal,
        _didCloseSessionWithError_signal, _didSelectFunctionalUnit_signal;
    mutable std::recursive_mutex selfLock_;  // the session's own lock
    mutable std::mutex paramMutex_;
    std::shared_ptr<Kelvo_ICAScanParam> _scanParam;
    std::atomic<double> progress_{0};
    mutable std::mutex targetMutex_;
    std::shared_ptr<imagecapture::ICDevice> _targetScannerDevice;
    ScannerPtr _scanningDevice;
    std::atomic<bool> _notOpenScanSequence{false};
    std::atomic<bool> _uionFlg{false};
    mutable std::mutex uionMutex_;
    std::shared_ptr<Kelvo_ICAUIOn> _uion;
    std::shared_ptr<dispatch::SerialQueue> _ScanToQueue;
    std::shared_ptr<dispatch::SerialQueue> _FinalizeQueue;
    // Two pages convert at once: the queue's page and the next; more only
    // adds pages in flight while the save module works beside them.
    PageIntake intake_{2};
    std::atomic<int> _uionDuplexCount{0};
    std::mutex vfMutex_;
    std::vector<std::pair<std::string, std::int64_t>> vf_array;
    OpenInfo _open_info;
    std::mutex bindMutex_;
    bool _binded = false;
    std::shared_ptr<imagecapture::ICScannerFunctionalUnit> boundUnit_;
    std::uint64_t bindToken_ = 0;
    // A film unit asked for (1 or 2), or -1.
    std::atomic<int> filmRequest_{-1};
    // The last progress, page or status change seen by the scan and hand-out waits.
    std::atomic<std::uint64_t> activity_{0};
    // Cancels asked for (SetEvent 0) since the session began.
    std::atomic<std::uint64_t> cancels_{0};
};

}  // namespace lorrow
