// Bonjour discovery of the maker's network scanners: three service types are
// browsed, every service found is resolved, those whose "ty" model string the
// maker filter accepts are kept, and each is recorded as a Bonjour device once
// the image-capture browser shows a matching TCP/IP device with a driver. The
// refresh starts and stops it; push-scan support reads its lists. Browser and
// resolve callbacks run on the device thread; the wait for the image-capture
// device runs on a global queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bonjour/bonjour.h"
#include "foundation/notification.h"
#include "imagecapture/device.h"
#include "lorrow/browse_delegates.h"
#include "lorrow/export.h"
#include "lorrow/ica_signal.h"

class LORROW_EXPORT Kelvo_ICABonjourDevice {
  public:
    std::string model;        // the service name
    std::string bonjourName;  // the service name
    std::string uuid;         // TXT "uuid"
    std::shared_ptr<bonjour::NetService> netService;
};

class LORROW_EXPORT Kelvo_ICABonjour : public bonjour::NetServiceBrowserDelegate,
                                       public bonjour::NetServiceDelegate,
                                       public std::enable_shared_from_this<Kelvo_ICABonjour> {
  public:
    static inline constexpr const char* kServiceTypes[3] = {"_scanner._tcp.", "_uscan._tcp.", "_uscans._tcp."};
    using DeviceSource = std::function<std::vector<std::shared_ptr<imagecapture::ICDevice>>()>;

    // The process's discovery, on the backend of the environment and the
    // browser's devices (made where the browser is: ica_browse_shared.cpp).
    static Kelvo_ICABonjour& sharedInstance();
    static std::shared_ptr<Kelvo_ICABonjour> sharedPointer();
    // A discovery of its own (tests): the backend and where the image-capture devices come from.
    static std::shared_ptr<Kelvo_ICABonjour> create(std::shared_ptr<bonjour::Backend> backend, DeviceSource devices);
    ~Kelvo_ICABonjour() override;

    // Both run on the device thread (a synchronous hop from elsewhere).
    void startBonjour();
    void stopBonjour();
    bool isSearching() const { return searching_.load(); }

    std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> getBonjourDevices() const;
    std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> getResolvedBonjourDevices() const;
    std::vector<std::shared_ptr<bonjour::NetService>> getServices() const;
    // Waits for image-capture devices running now (tests).
    int activeWaits() const { return activeWaits_.load(); }
    // Of those, how many sleep on the found-browser signal now (tests).
    int sleepingWaits() const { return sleepingWaits_.load(); }

    std::shared_ptr<Kelvo_ICABonjourDelegate> delegate() const;
    void setDelegate(std::weak_ptr<Kelvo_ICABonjourDelegate> d);
    // 0 the connected-devices list changed, 1 a device is about to go, 2 it went.
    void updateBonjour(unsigned what);
    // The maker filter of model strings (share/orbellina/device/MakerModelFilter.plist).
    static bool isVessa(const std::string& model);

    // Callbacks (device thread).
    void didFindService(bonjour::NetServiceBrowser& browser, const std::shared_ptr<bonjour::NetService>& service,
                        bool moreComing) override;
    void didRemoveService(bonjour::NetServiceBrowser& browser, const std::shared_ptr<bonjour::NetService>& service,
                          bool moreGoing) override;
    void netServiceDidResolveAddress(bonjour::NetService& service) override;
    void netServiceDidNotResolve(bonjour::NetService& service, long errorCode) override;

    // The wait of one accepted service for its image-capture device (a global queue runs it).
    void waitForICADevice(const std::shared_ptr<Kelvo_ICABonjourDevice>& device);

  private:
    Kelvo_ICABonjour(std::shared_ptr<bonjour::Backend> backend, DeviceSource devices);
    std::shared_ptr<bonjour::Backend> backend();

    mutable std::mutex backendMutex_;
    std::shared_ptr<bonjour::Backend> backend_;
    bool backendChosen_ = false;
    DeviceSource devices_;
    std::atomic<bool> searching_{false};
    std::vector<std::shared_ptr<bonjour::NetServiceBrowser>> browsers_;  // device thread only
    std::map<std::string, int> timeoutDic_;                              // device thread only
    mutable std::mutex servicesMutex_;
    std::vector<std::shared_ptr<bonjour::NetService>> services_;
    mutable std::mutex bonjourDevicesMutex_;
    std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> bonjourDevices_;
    mutable std::mutex resolvedMutex_;
    std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> resolved_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<Kelvo_ICABonjourDelegate> delegate_;
    Kelvo_ICASignal _found_browser_signal;
    foundation::ObserverGuard foundBrowserObserver_;
    std::atomic<int> activeWaits_{0};
    std::atomic<int> sleepingWaits_{0};
};
