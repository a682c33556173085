// The browser: the process's one entry to the device layer's parts, kept
// under its name as a thin facade. It holds the shared scan state and the two
// parts that do the work, each of which depends only on those below it:
//   the device list and its refresh (device_list.h), on push and network
//   (ica_bonjour.h, push_support.h, ica_apple_event.h);
//   the scan session (scan_session.h), on the device list.
// It is the delegate of the image-capture browser, of every scanner device and
// of the scanner view, and passes each callback to the part it concerns. The
// sequences run on the caller's thread and reach the image-capture layer on
// the device thread; callbacks run on the device thread, and page and
// completion work on the serial scan-to queue. The layers of the folder and
// the check that keeps them: device/LAYERS, scripts/include-arrows.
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
#include "lorrow/browse_delegates.h"
#include "lorrow/export.h"
#include "lorrow/ica_device_records.h"
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_signal.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/refresh_status.h"

namespace lorrow {
class DeviceList;
class ScanSession;
class DeviceDelegateSlot;
class AppDelegateSlot;
}  // namespace lorrow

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
    Kelvo_ICADeviceCommon& deviceCommon() { return *deviceCommon_; }
    Kelvo_ICAFiles& fileURLs() { return *fileURLs_; }
    dispatch::SteadyTime startTime() const { return startTime_; }
    // The device delegate slot the browser takes on a device.
    bool set_delegate(imagecapture::ICDevice& device);
    void clear_delegate(imagecapture::ICDevice& device);

    // The parts (the device layer's own code).
    lorrow::DeviceList& deviceList() { return *list_; }
    lorrow::ScanSession& session() { return *session_; }

    // ==== The device list and its refresh (device_list.h) ===================================
    void startBrowse();
    void stopBrowse();
    // The platform browser (tests).
    std::shared_ptr<imagecapture::ICDeviceBrowser> deviceBrowser() const;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> scanners() const;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> browse_all() const;
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetICDevices();
    std::shared_ptr<imagecapture::ICScannerDevice> GetICDevice(const Kelvo_ICADevice& device);
    bool waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout);
    std::optional<foundation::Value::Array> GetDevicePlist() const;
    // The list as it stands once a refresh of another process has ended (it
    // writes the list a scanner at a time): for choosing a scanner at start-up.
    std::optional<foundation::Value::Array> GetSettledDevicePlist() const;
    void RefreshList_Start();
    void RefreshList_Wait();
    void RefreshList_Stop();
    // What a refresh drives: Bonjour discovery and the capability probes.
    static RefreshStatus::Hooks refreshHooks();
    RefreshStatus& refreshStatus() { return *refreshStatus_; }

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
    std::optional<foundation::Value> copyCapability(const imagecapture::ICDevice& device);
    bool needUpdate(const imagecapture::ICDevice& device);
    static bool comaptible_cap(const foundation::Value& oldCap, const foundation::Value& newCap);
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

    // ==== The scan session (scan_session.h) ===================================================
    std::shared_ptr<imagecapture::ICDevice> targetScannerDevice() const;
    std::shared_ptr<Kelvo_ICAScanParam> scanParam() const;
    // The driver window's host while it shows, else null.
    std::shared_ptr<Kelvo_ICAUIOn> uion() const;
    bool getRemoedInfo_EffectiveAfter1015() override;
    void uion_windowClosed() override;

    // Kept error, detail status and progress.
    void setError(const foundation::Error& e);
    void setDetailStatus(std::uint64_t status, const std::filesystem::path* url);
    void setError(const foundation::Error& e, std::uint64_t status, const std::filesystem::path* url);
    void setProgress(double value);

    // Sequences (caller's thread). Empty error for success.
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
    bool waitDeviceClose(const std::shared_ptr<imagecapture::ICDevice>& device, bool* isTimeout);
    void requestOpenSessionUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device, bool isRetryMode);
    void requestFunctionalUnitUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                                        const ISM_SCAN_PARAM* record);
    void requestCloseSessionUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    void requestScanUntilDone(const std::shared_ptr<imagecapture::ICScannerDevice>& device, bool isAllPage);

    // Device-thread operations (any thread; the _mt forms run there).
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

    // A page: its file, or its file data from the driver's panel.
    void didScanMain(const std::shared_ptr<imagecapture::ICScannerDevice>& device, const std::filesystem::path* url,
                     const std::vector<std::uint8_t>* fileData, const foundation::Value* scanInfo,
                     const foundation::Error* error);
    static int GetUnsharpLevel(const ISM_SCAN_PARAM* record);
    // Turns a page by its unit's orientation; false when it may not go on.
    bool rotationImage(imagecapture::ICScannerFunctionalUnit& unit, const std::filesystem::path& url);

    // ==== Callbacks, each passed to its part ===================================================
    void didAddDevice(imagecapture::ICDeviceBrowser& browser, const std::shared_ptr<imagecapture::ICDevice>& device,
                      bool moreComing) override;
    void didRemoveDevice(imagecapture::ICDeviceBrowser& browser, const std::shared_ptr<imagecapture::ICDevice>& device,
                         bool moreGoing) override;
    void requestsSelectDevice(imagecapture::ICDeviceBrowser& browser,
                              const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didOpenSession(const std::shared_ptr<imagecapture::ICDevice>& device, const foundation::Error& error) override;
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

  private:
    Kelvo_ICABrowse();

    dispatch::SteadyTime startTime_;
    std::unique_ptr<lorrow::DeviceDelegateSlot> slot_;
    std::unique_ptr<lorrow::AppDelegateSlot> app_;
    std::unique_ptr<Kelvo_ICADeviceCommon> deviceCommon_;
    std::unique_ptr<Kelvo_ICAFiles> fileURLs_;
    std::shared_ptr<lorrow::DeviceList> list_;
    std::shared_ptr<lorrow::ScanSession> session_;
    RefreshStatus* refreshStatus_ = nullptr;
};
