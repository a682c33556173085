// The browser: the one object that owns the image-capture device browser, the
// scanners found, the one session open at a time and the shared scan state. It
// is the delegate of the browser, of every scanner device and of the scanner
// view. Its sequences run on the caller's thread and reach the image-capture
// layer on the device thread; its callbacks run on the device thread, and page
// and completion work on the serial scan-to queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "foundation/error.h"
#include "foundation/notification.h"
#include "foundation/plist.h"
#include "imagecapture/browser.h"
#include "imagecapture/scanner_view.h"
#include "lorrow/export.h"
#include "lorrow/ica_device_records.h"
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_signal.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/refresh_status.h"

// In-process notifications.
inline constexpr const char* YSQICA_NOTIFICATION_PROGRESS_CLOSE = "YsqICA_progress_close";
inline constexpr const char* YSQICA_NOTIFICATION_FOUND_BONJOUR = "FoundBonjour";
inline constexpr const char* YSQICA_NOTIFICATION_FOUND_BROWSER = "FoundBrowser";
inline constexpr const char* YSQICA_NOTIFICATION_APP_BECOME_ACTIVE = "appBecomeActiveFromMainPost";
inline constexpr const char* YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE = "appResignActiveFromMainPost";
// Labels of the two serial queues.
inline constexpr const char* YSQICA_STR_SCANTO_QUEUE_YSQICA = "com.vessa.orbellina.ysqica.scanto.queue";
inline constexpr const char* YSQICA_STR_FINALIZE_QUEUE_YSQICA = "com.vessa.orbellina.ysqica.finalize.queue";

// The application delegate's protocol; every method is optional and sent only
// when respondsTo() says so.
class LORROW_EXPORT Kelvo_ICABrowseDelegate {
  public:
    enum Method { kAddDevice, kRemoveDevice, kRecieveButtonInfo };
    virtual ~Kelvo_ICABrowseDelegate();
    virtual bool respondsTo(Method m) const = 0;
    virtual void addDevice();
    virtual void removeDevice();
    virtual void recieveButtonInfo(const foundation::Value& info);
};

// The main window's protocol for network device changes: 0 the list changed,
// 1 a device is about to go, 2 a device went; other values are ignored.
class LORROW_EXPORT Kelvo_ICABonjourDelegate {
  public:
    virtual ~Kelvo_ICABonjourDelegate();
    virtual void updateBonjourDevice(int what) = 0;
};

// Session bookkeeping, always used under its own lock.
struct OpenInfo {
    std::recursive_mutex lock;
    bool Removed = false;
    // The scan-to queue has reached the removal: every page the driver
    // reported before it has been taken in.
    bool RemovalTakenIn = false;
    std::shared_ptr<imagecapture::ICDevice> TargetDevice;
};

// The settings of a unit kept around an automatic feeder probe.
struct KeptUnitSettings {
    int documentType = 0;
    int pixelDataType = 0;
    unsigned bitDepth = 0;
    int measurementUnit = 0;
    unsigned resolution = 0;
    double scaleFactor = 100;
    imagecapture::Rect scanArea;
    int scanAreaOrientation = 1;
    bool usesThresholdForBlackAndWhite = false;
    std::uint8_t thresholdForBlackAndWhite = 128;
    unsigned overviewResolution = 75;
};

class LORROW_EXPORT Kelvo_ICABrowse : public imagecapture::ICDeviceBrowserDelegate,
                                      public imagecapture::ICDeviceDelegate,
                                      public imagecapture::ICScannerViewDelegate,
                                      public Kelvo_ICAUIOnDelegate,
                                      public std::enable_shared_from_this<Kelvo_ICABrowse> {
  public:
    // The process's browser, made on first use; it is never destroyed.
    static Kelvo_ICABrowse& sharedInstance();
    static std::shared_ptr<Kelvo_ICABrowse> sharedPointer();
    ~Kelvo_ICABrowse() override;

    std::shared_ptr<Kelvo_ICABrowseDelegate> delegate() const;
    void setDelegate(std::weak_ptr<Kelvo_ICABrowseDelegate> d);
    void startBrowse();
    void stopBrowse();

    Kelvo_ICADeviceCommon& deviceCommon() { return *deviceCommon_; }
    Kelvo_ICAFiles& fileURLs() { return *fileURLs_; }
    dispatch::SteadyTime startTime() const { return startTime_; }
    std::shared_ptr<imagecapture::ICDevice> targetScannerDevice() const;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> scanners() const;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> browse_all() const;
    std::shared_ptr<Kelvo_ICAScanParam> scanParam() const;

    // ---- Kept error, detail status and progress ----------------------------------
    void setError(const foundation::Error& e);
    void setDetailStatus(std::uint64_t status, const std::filesystem::path* url);
    void setError(const foundation::Error& e, std::uint64_t status, const std::filesystem::path* url);
    void setProgress(double value);

    // ---- Devices ----------------------------------------------------------------
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetICDevices();
    std::shared_ptr<imagecapture::ICScannerDevice> GetICDevice(const Kelvo_ICADevice& device);
    std::optional<foundation::Value::Array> GetDevicePlist() const;
    // The list as it stands once a refresh of another process has ended (it
    // writes the list a scanner at a time): for choosing a scanner at start-up.
    std::optional<foundation::Value::Array> GetSettledDevicePlist() const;
    void RefreshList_Start();
    void RefreshList_Wait();
    void RefreshList_Stop();
    bool getRemoedInfo_EffectiveAfter1015() override;
    // The driver window's host while it shows, else null.
    std::shared_ptr<Kelvo_ICAUIOn> uion() const;

    // ---- Sequences (caller's thread) --------------------------------------------------
    // Empty error for success.
    foundation::Error RequestScanSequence(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record,
                                          const ICAScanSize* scanSize, const std::string* savePath, bool isAllPage);
    std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> extractImageProperty(const Kelvo_ICADevice* device,
                                                                 const ISM_SCAN_PARAM* record,
                                                                 foundation::Error* error);
    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> arrayImageProperties() const;
    void SetEvent(const Kelvo_ICADevice* device, int eventType);
    Kelvo_ICAStatus GetStatus();
    foundation::Error GetButtonEventSequence(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                                             std::optional<foundation::Value>* buttonInfo);

    bool waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout);
    bool waitDeviceClose(const std::shared_ptr<imagecapture::ICDevice>& device, bool* isTimeout);
    void requestOpenSessionUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device, bool isRetryMode);
    void requestFunctionalUnitUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                                        const ISM_SCAN_PARAM* record);
    void requestCloseSessionUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestScanUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device, bool isAllPage);

    // ---- Device-thread operations (any thread; the _mt forms run there) ----------------
    void requestOpenSession(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestOpenSession_mt(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    // Whether the close was asked of the device (not when the device is gone or
    // the browser is not its delegate: then no answer comes).
    bool requestCloseSession(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    bool requestCloseSession_mt(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestSelectFunctionalUnitFlatbed(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestSelectFunctionalUnitFlatbed_mt(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestSelectFunctionalUnitDocumentFeeder(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestSelectFunctionalUnitDocumentFeeder_mt(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestScan(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestScan_mt(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    bool needUpdate(const imagecapture::ICDevice& device);
    std::optional<foundation::Value> copyCapability(const imagecapture::ICDevice& device);
    static bool comaptible_cap(const foundation::Value& oldCap, const foundation::Value& newCap);
    bool set_delegate(imagecapture::ICDevice& device);
    void clear_delegate(imagecapture::ICDevice& device);
    int SelectADF(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    int SelectFlatbed(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void DuplexSet(imagecapture::ICScannerDevice& device, const ISM_SCAN_PARAM* record);
    bool auto_ADF(const std::shared_ptr<imagecapture::ICScannerDevice>& device, std::uint32_t paperSize,
                  const ISM_SCAN_PARAM* record);
    static KeptUnitSettings KeepICScannerFunctionalUnit(const imagecapture::ICScannerFunctionalUnit& unit);
    static void ResumeICScannerFunctionalUnit(imagecapture::ICScannerFunctionalUnit& unit,
                                              const KeptUnitSettings& kept);
    void KeepAndClearVendorFeature(imagecapture::ICScannerDevice& device);
    void ResumeFeature(imagecapture::ICScannerDevice& device);
    void uion_windowClosed() override;

    // ---- Callbacks ------------------------------------------------------------------------
    void didAddDevice(imagecapture::ICDeviceBrowser& browser, const std::shared_ptr<imagecapture::ICDevice>& device,
                      bool moreComing) override;
    void didRemoveDevice(imagecapture::ICDeviceBrowser& browser,
                         const std::shared_ptr<imagecapture::ICDevice>& device, bool moreGoing) override;
    void requestsSelectDevice(imagecapture::ICDeviceBrowser& browser,
                              const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didOpenSession(const std::shared_ptr<imagecapture::ICDevice>& device,
                        const foundation::Error& error) override;
    void didCloseSession(const std::shared_ptr<imagecapture::ICDevice>& device,
                         const foundation::Error& error) override;
    void deviceDidBecomeReady(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didReceiveStatusInformation(const std::shared_ptr<imagecapture::ICDevice>& device,
                                     const std::string& notice) override;
    void didEncounterError(const std::shared_ptr<imagecapture::ICDevice>& device,
                           const foundation::Error& error) override;
    void didReceiveButtonPress(const std::shared_ptr<imagecapture::ICDevice>& device,
                               const std::string& button) override;
    void didSelectFunctionalUnit(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                                 const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                 const foundation::Error& error) override;
    void didScanToURL(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                      const std::filesystem::path& url) override;
    void didCompleteScan(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                         const foundation::Error& error) override;
    void didScanToURL(imagecapture::ICScannerView& view, const std::filesystem::path& url,
                      const std::vector<std::uint8_t>& fileData, const foundation::Error& error) override;
    void didEncounterError(imagecapture::ICScannerView& view, const foundation::Error& error) override;

    // A page: its file, or its file data from the driver's panel.
    void didScanMain(const std::shared_ptr<imagecapture::ICScannerDevice>& device, const std::filesystem::path* url,
                     const std::vector<std::uint8_t>* fileData, const foundation::Value* scanInfo,
                     const foundation::Error* error);
    static int GetUnsharpLevel(const ISM_SCAN_PARAM* record);
    // Turns a page by its unit's orientation; false when it may not go on.
    bool rotationImage(imagecapture::ICScannerFunctionalUnit& unit, const std::filesystem::path& url);

    // ---- Device lists -------------------------------------------------------------------
    void deviceBrowser_didAddDeviceLite(const std::shared_ptr<imagecapture::ICDevice>& device, bool moreComing);
    void deviceBrowser_didRemoveDeviceLite(const std::shared_ptr<imagecapture::ICDevice>& device, bool moreGoing);
    static bool SimpleCheck(const imagecapture::ICDevice& device);
    void didAddDeviceAll(const std::shared_ptr<imagecapture::ICDevice>& device);
    void didAddDeviceScanners(const std::shared_ptr<imagecapture::ICDevice>& device);
    std::vector<std::shared_ptr<imagecapture::ICDevice>> GetBrowseDevices();
    std::vector<std::shared_ptr<imagecapture::ICDevice>> GetVessaDevices_for_ICABrowse();
    static std::vector<std::shared_ptr<imagecapture::ICDevice>> GetSortedDevices(
        const std::vector<std::shared_ptr<imagecapture::ICDevice>>& devices);
    static bool matchBonjourName(const std::string& name, const imagecapture::ICDevice& device);
    static std::vector<std::string> getBonjourNames(const imagecapture::ICDevice& device);
    static std::optional<std::string> getBonjourNameUD(const imagecapture::ICDevice& device);
    // Probes one device again, in a refresh of its own, and replays the
    // others: whether its connected-devices entry was written anew. The
    // caller held the device's delegate; it holds it again afterwards.
    bool initWithDevice(const std::shared_ptr<imagecapture::ICDevice>& device);
    // "connectLatest" of the first connected-devices entry whose model name
    // belongs to the device, or null.
    std::optional<foundation::PlistDate> copyUpdateTime(const imagecapture::ICDevice& device);
    // The first connected-devices entry whose model name belongs to the
    // device (a network device by its Bonjour names, a USB one as "<name> USB").
    std::optional<foundation::Value> copyConnectEntry(const imagecapture::ICDevice& device);
    // Cancels the probes of a device that went (a probe waiting to open its
    // session again would otherwise hold a refresh for 30 s).
    void cancelProbesOf(const std::shared_ptr<imagecapture::ICDevice>& device);
    void UpdateDeviceInfo(const std::shared_ptr<imagecapture::ICDevice>& device, const std::string& model,
                          std::int64_t interface);
    bool RequestCapability(const std::string& name, foundation::Value* dic);
    // During a refresh: decides whether a new device is the maker's scanner
    // (probing it), adds it to the scanners when it is, and counts it done.
    void decideMakerScanner(const std::shared_ptr<imagecapture::ICDevice>& device);
    // Remakes the lists and replays every device of the platform browser; with
    // `refresh` a refresh runs meanwhile.
    void initWithDevices(bool refresh);
    // What a refresh drives: Bonjour discovery and the capability probes.
    static RefreshStatus::Hooks refreshHooks();
    RefreshStatus& refreshStatus() { return _refresh_status; }

    // The platform browser (tests).
    std::shared_ptr<imagecapture::ICDeviceBrowser> deviceBrowser() const;

    Kelvo_ICASignal _device_found_signal, _ui_on_close_signal, _didOpenSessionWithError_signal,
        _deviceDidBecomeReady_signal, _didCloseSessionWithError_signal, _didSelectFunctionalUnit_signal,
        _found_bonjour_signal;

  private:
    Kelvo_ICABrowse();
    void init_common();
    void dealloc_common();
    // Waits until no probe of the device runs (its findings stored); false
    // when `longest` of clock passed first.
    bool waitProbesOf(const std::shared_ptr<imagecapture::ICDevice>& device, dispatch::Duration longest);
    void recordTarget(const std::shared_ptr<imagecapture::ICDevice>& device);
    bool isDelegateOf(const imagecapture::ICDevice& device) const;
    bool isScanner(const std::shared_ptr<imagecapture::ICDevice>& device,
                   std::shared_ptr<imagecapture::ICScannerDevice>* scanner) const;
    void retryFunctionalUnit(const std::shared_ptr<imagecapture::ICScannerDevice>& device, int type);
    bool waitFor(const std::function<bool()>& done, double timeout);
    foundation::Error notConnected(bool timeout) const;
    void bindProgress(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void unbindProgress();
    void handleFileDataPage(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                            const std::vector<std::uint8_t>& fileData, const foundation::Value* scanInfo);
    void handleFilePage(const std::shared_ptr<imagecapture::ICScannerDevice>& device, const std::filesystem::path& url);
    template <class F>
    void guarded(F&& f);

    mutable std::recursive_mutex selfLock_;  // the object's own lock
    std::shared_ptr<imagecapture::ICDeviceBrowser> deviceBrowser_;
    mutable std::recursive_mutex scannersLock_;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> _scanners;
    mutable std::recursive_mutex browseAllLock_;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> _browse_all;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<Kelvo_ICABrowseDelegate> delegate_;
    mutable std::mutex paramMutex_;
    std::shared_ptr<Kelvo_ICAScanParam> _scanParam;
    dispatch::SteadyTime startTime_;
    std::atomic<double> progress_{0};
    std::unique_ptr<Kelvo_ICADeviceCommon> deviceCommon_;
    std::unique_ptr<Kelvo_ICAFiles> fileURLs_;
    mutable std::mutex targetMutex_;
    std::shared_ptr<imagecapture::ICDevice> _targetScannerDevice;
    std::shared_ptr<imagecapture::ICScannerDevice> _scanningDevice;
    std::atomic<bool> _notOpenScanSequence{false};
    std::atomic<bool> _uionFlg{false};
    mutable std::mutex uionMutex_;
    std::shared_ptr<Kelvo_ICAUIOn> _uion;
    std::shared_ptr<dispatch::SerialQueue> _ScanToQueue;
    std::shared_ptr<dispatch::SerialQueue> _FinalizeQueue;
    std::atomic<int> _uionDuplexCount{0};
    std::mutex vfMutex_;
    std::vector<std::pair<std::string, std::int64_t>> vf_array;
    RefreshStatus _refresh_status;
    OpenInfo _open_info;
    std::mutex bindMutex_;
    bool _binded = false;
    std::shared_ptr<imagecapture::ICScannerFunctionalUnit> boundUnit_;
    std::uint64_t bindToken_ = 0;
    foundation::NotificationCenter::Token foundBonjourObserver_ = 0;
    // A film unit asked for (1 or 2), or -1.
    std::atomic<int> filmRequest_{-1};
    // The last progress, page or status change seen by the scan and hand-out waits.
    std::atomic<std::uint64_t> activity_{0};
};
