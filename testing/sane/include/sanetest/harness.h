// Harness of the SANE backend's tests: a private configuration folder for
// sane-backends' test device, a browser sink and a device delegate that record
// what arrives, and bounded waits for it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagecapture/browser.h"
#include "imagecapture/device.h"

namespace sanetest {

using namespace imagecapture;

// Writes dll.conf ("test") and test.conf (two devices, a 300 mm glass) into a
// new folder of the test's sandbox and points SANE_CONFIG_DIR at it (no
// trailing colon, so the stock folder is not read). Call before the first
// SANE use of the process.
std::filesystem::path useTestDeviceConfig(const std::string& extraTestConf = {});

struct Event {
    Event(std::string w, std::string d, long c = 0, std::string m = {})
        : what(std::move(w)), detail(std::move(d)), code(c), message(std::move(m)) {}
    std::string what;  // "add", "remove", "open", "close", "ready", "status", "error", "unit", "page",
                       // "complete", "progress", "removed", "eject"
    std::string detail;
    long code = 0;
    std::string message;
};

// Records sink reports and delegate callbacks, in order. Progress values are
// recorded when observe() is given a unit.
class Recorder : public BackendSink, public ICDeviceDelegate, public std::enable_shared_from_this<Recorder> {
  public:
    // "add" and "remove" carry moreComing and moreGoing as their code.
    void deviceAdded(const std::shared_ptr<ICDevice>& d, bool moreComing) override;
    void deviceRemoved(const std::shared_ptr<ICDevice>& d, bool moreGoing) override;
    void selectRequested(const std::shared_ptr<ICDevice>&) override {}

    void didRemoveDevice(const std::shared_ptr<ICDevice>& d) override { add({"removed", d->name()}); }
    void didOpenSession(const std::shared_ptr<ICDevice>&, const Error& e) override {
        add({"open", "", e.code, e.message});
    }
    void didCloseSession(const std::shared_ptr<ICDevice>&, const Error& e) override {
        add({"close", "", e.code, e.message});
    }
    void deviceDidBecomeReady(const std::shared_ptr<ICDevice>&) override { add({"ready", ""}); }
    void didReceiveStatusInformation(const std::shared_ptr<ICDevice>&, const std::string& n) override {
        add({"status", n});
    }
    void didEncounterError(const std::shared_ptr<ICDevice>&, const Error& e) override {
        add({"error", e.message, e.code, e.message});
    }
    void didEjectOrDisconnect(const std::shared_ptr<ICDevice>&, const Error& e) override { add({"eject", "", e.code}); }
    void didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                 const std::shared_ptr<ICScannerFunctionalUnit>& u, const Error& e) override;
    void didScanToURL(const std::shared_ptr<ICScannerDevice>&, const std::filesystem::path& url) override {
        add({"page", url.string()});
    }
    void didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error& e) override {
        add({"complete", "", e.code, e.message});
    }

    // Records the unit's progress from now on.
    void observe(const std::shared_ptr<ICScannerFunctionalUnit>& unit);

    std::vector<Event> events() const;
    std::vector<Event> events(const std::string& what) const;
    std::size_t count(const std::string& what) const { return events(what).size(); }
    // The devices reported and not removed, in order.
    std::vector<std::shared_ptr<ICDevice>> devices() const;
    // Waits (real time, at most `seconds`) until `what` has come `n` times.
    bool waitFor(const std::string& what, std::size_t n = 1, double seconds = 20) const;
    // The latest unit reported by a selection.
    std::shared_ptr<ICScannerFunctionalUnit> unit() const;
    void add(Event e);

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::shared_ptr<ICDevice>> devices_;
    std::shared_ptr<ICScannerFunctionalUnit> unit_;
};

}  // namespace sanetest
