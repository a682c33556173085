// The device list and its refresh: the image-capture browser and the devices
// it shows, which of them are the maker's scanners (during a refresh each new
// device is decided on a global queue: a maker scanner is probed and taken
// once its capabilities are in the connected-devices list), the refresh
// itself, and the devices as the records the scan engine and the application
// use. It knows nothing of a scan: what a removal means to one goes through
// the removal hooks its holder sets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delegate_slots.h"
#include "dispatch/clock.h"
#include "foundation/error.h"
#include "foundation/notification.h"
#include "foundation/plist.h"
#include "imagecapture/browser.h"
#include "lorrow/ica_device_records.h"
#include "lorrow/refresh_status.h"

namespace lorrow {

class DeviceList : public std::enable_shared_from_this<DeviceList> {
  public:
    using DevicePtr = std::shared_ptr<imagecapture::ICDevice>;
    // What a device that goes means beyond the lists: `going` runs before it
    // leaves them, `gone` after.
    struct RemovalHooks {
        std::function<void(const DevicePtr&)> going;
        std::function<void(const DevicePtr&)> gone;
    };

    // `sender` is the object the list's notifications name; `start` the time
    // the browser was made.
    DeviceList(const void* sender, dispatch::SteadyTime start, const DeviceDelegateSlot& slot,
               const AppDelegateSlot& app);
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    // Set once, before browsing starts.
    void setRemovalHooks(RemovalHooks hooks);

    void startBrowse(const std::shared_ptr<imagecapture::ICDeviceBrowserDelegate>& delegate);
    void stopBrowse();
    std::shared_ptr<imagecapture::ICDeviceBrowser> deviceBrowser() const { return deviceBrowser_; }
    // Seconds of the clock since the browser was made.
    double secondsSinceStart() const;

    // ---- The lists ----------------------------------------------------------------------
    std::vector<DevicePtr> scanners() const;
    std::vector<DevicePtr> browse_all() const;
    std::vector<DevicePtr> GetBrowseDevices() const;
    // The scanners as records, each once; nullopt when there are none.
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> GetICDevices() const;
    // Every device the browser shows as a record, each once; nullopt when it shows none.
    std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> vessaDevices() const;
    // The record stands for a device the browser shows.
    bool isConnected(const Kelvo_ICADevice& device) const;
    // Waits for the record's device to show (10 s for USB, 30 s otherwise).
    bool waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout) const;
    // The scanner device of a record, once it shows; null when it does not.
    std::shared_ptr<imagecapture::ICScannerDevice> GetICDevice(const Kelvo_ICADevice& device) const;
    // The device names the scan engine chooses from, merged with the
    // connected-devices list and sorted; nullopt for none.
    std::optional<std::vector<std::string>> deviceNames() const;
    // The scan device of a name (15 s to show up); 0xF9200 and null when it does not.
    std::shared_ptr<Kelvo_ICADevice> scanDevice(const std::string& name, foundation::Error* error) const;

    // ---- The browser's callbacks ----------------------------------------------------
    void didAddDevice(const DevicePtr& device, bool moreComing);
    void didRemoveDevice(const DevicePtr& device, bool moreGoing);
    void didAddDeviceAll(const DevicePtr& device);
    void didAddDeviceScanners(const DevicePtr& device);

    // ---- The connected-devices list ----------------------------------------------------
    std::optional<foundation::Value::Array> GetDevicePlist() const;
    // The list as it stands once a refresh of another process has ended.
    std::optional<foundation::Value::Array> GetSettledDevicePlist() const;
    // The first entry whose model name belongs to the device.
    static std::optional<foundation::Value> copyConnectEntry(const imagecapture::ICDevice& device);
    static std::optional<foundation::PlistDate> copyUpdateTime(const imagecapture::ICDevice& device);
    static std::optional<foundation::Value> copyCapability(const imagecapture::ICDevice& device);
    // The entry no longer describes the device (driver, transport, address).
    static bool needUpdate(const imagecapture::ICDevice& device);
    // The new capabilities keep what the old ones promised.
    static bool comaptible_cap(const foundation::Value& oldCap, const foundation::Value& newCap);
    // Adds the device of a name to the list under the cross-process lock,
    // probing it first; NO (and nothing changed) when the lock is not had in 20 s.
    bool addDeviceName(const std::string& name);

    // ---- The refresh ------------------------------------------------------------------------
    void RefreshList_Start();
    void RefreshList_Wait();
    void RefreshList_Stop();
    RefreshStatus& refreshStatus() { return _refresh_status; }
    static RefreshStatus::Hooks refreshHooks();
    // Remakes the lists and replays every device of the browser; with
    // `refresh` a refresh runs meanwhile.
    void initWithDevices(bool refresh);
    // Probes one device again, in a refresh of its own, and replays the others:
    // whether its entry was written anew. The caller held the device's
    // delegate slot; it holds it again afterwards.
    bool initWithDevice(const DevicePtr& device);
    void decideMakerScanner(const DevicePtr& device);
    void UpdateDeviceInfo(const DevicePtr& device, const std::string& model, std::int64_t interface);
    // Probes the browser's scanner of that model again.
    void updateDeviceOf(const std::string& model, std::int64_t interface);
    bool RequestCapability(const std::string& name, foundation::Value* dic);
    void cancelProbesOf(const DevicePtr& device);
    bool waitProbesOf(const DevicePtr& device, dispatch::Duration longest);

  private:
    void init_common();
    void dealloc_common();

    const void* sender_;
    const dispatch::SteadyTime startTime_;
    const DeviceDelegateSlot& slot_;
    const AppDelegateSlot& app_;
    RemovalHooks removal_;
    std::shared_ptr<imagecapture::ICDeviceBrowser> deviceBrowser_;
    mutable std::recursive_mutex scannersLock_;
    std::vector<DevicePtr> _scanners;
    mutable std::recursive_mutex browseAllLock_;
    std::vector<DevicePtr> _browse_all;
    RefreshStatus _refresh_status;
    Kelvo_ICASignal _found_bonjour_signal;
    foundation::ObserverGuard foundBonjourObserver_;
    foundation::ObserverGuard bonjourReadyObserver_;
};

}  // namespace lorrow
