// The device browser: lists the devices its backends find and tells its
// delegate, on the device thread, when one comes or goes or asks to be chosen
// (a scanner's button).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagecapture/device.h"

namespace imagecapture {

class ICDeviceBrowser;

class ICDeviceBrowserDelegate {
  public:
    virtual ~ICDeviceBrowserDelegate();
    virtual void didAddDevice(ICDeviceBrowser& browser, const std::shared_ptr<ICDevice>& device, bool moreComing) = 0;
    virtual void didRemoveDevice(ICDeviceBrowser& browser, const std::shared_ptr<ICDevice>& device, bool moreGoing) = 0;
    virtual void requestsSelectDevice(ICDeviceBrowser& browser, const std::shared_ptr<ICDevice>& device);
};

// What a backend reports to the browsers that use it. Calls may come from any
// thread; the browser posts them to the device thread. moreComing and
// moreGoing say that another report of the same kind follows at once (devices
// found or lost together).
class BackendSink {
  public:
    virtual ~BackendSink();
    virtual void deviceAdded(const std::shared_ptr<ICDevice>& device, bool moreComing = false) = 0;
    virtual void deviceRemoved(const std::shared_ptr<ICDevice>& device, bool moreGoing = false) = 0;
    virtual void selectRequested(const std::shared_ptr<ICDevice>& device) = 0;
};

// A source of devices (the simulated scanner, SANE).
class Backend {
  public:
    virtual ~Backend();
    virtual std::string name() const = 0;
    // Starts reporting devices to sink (devices present now and later) until
    // stopBrowsing with the same sink.
    virtual void startBrowsing(const std::shared_ptr<BackendSink>& sink) = 0;
    virtual void stopBrowsing(const std::shared_ptr<BackendSink>& sink) = 0;
    // Looks for devices again at once (a device-list refresh); what changed
    // is reported to the sinks as usual. Backends told of every change by
    // their devices need not look.
    virtual void refresh() {}
    // Calls fn on the device thread once the look begun by the last refresh()
    // or startBrowsing has ended and what it found has been reported. The
    // default, for backends that report every device as it comes: at once.
    virtual void whenLookDone(std::function<void()> fn);
};

// Which backends ORBELLINA_SCANNER_BACKEND asks for: "sim", "sane" or "all".
// Unset or empty is Auto: the SANE devices, and the simulated set only when
// SANE's first poll finds none. Unknown values are reported on stderr and read
// as Auto.
enum class BackendChoice { Sim, Sane, All, Auto };
BackendChoice backendChoice(const char* value);
// The backends of a choice.
std::vector<std::shared_ptr<Backend>> backendsFor(BackendChoice choice);
// backendsFor(backendChoice(getenv("ORBELLINA_SCANNER_BACKEND"))).
std::vector<std::shared_ptr<Backend>> backendsFromEnvironment();

class ICDeviceBrowser : public std::enable_shared_from_this<ICDeviceBrowser> {
  public:
    // With the backends of the environment.
    static std::shared_ptr<ICDeviceBrowser> create();
    static std::shared_ptr<ICDeviceBrowser> create(std::vector<std::shared_ptr<Backend>> backends);
    ~ICDeviceBrowser();

    std::shared_ptr<ICDeviceBrowserDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ICDeviceBrowserDelegate> d);
    std::uint32_t browsedDeviceTypeMask() const;
    void setBrowsedDeviceTypeMask(std::uint32_t mask);

    void start();
    void stop();
    bool isBrowsing() const;
    // Asks every backend to look for devices again at once; lookDone (when
    // given) runs on the device thread once every backend's look has ended,
    // after the delegate heard of what they found.
    void refresh(std::function<void()> lookDone = {});
    // The devices found (of the browsed types), in the order they came.
    std::vector<std::shared_ptr<ICDevice>> devices() const;

  private:
    struct Sink;
    explicit ICDeviceBrowser(std::vector<std::shared_ptr<Backend>> backends);
    void added(const std::shared_ptr<ICDevice>& device, bool moreComing);
    void removed(const std::shared_ptr<ICDevice>& device, bool moreGoing);
    void selectRequested(const std::shared_ptr<ICDevice>& device);
    bool wanted(const ICDevice& device) const;

    std::vector<std::shared_ptr<Backend>> backends_;
    mutable std::mutex m_;
    std::weak_ptr<ICDeviceBrowserDelegate> delegate_;
    std::uint32_t mask_ = 0;
    bool browsing_ = false;
    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<ICDevice>> devices_;
};

}  // namespace imagecapture
