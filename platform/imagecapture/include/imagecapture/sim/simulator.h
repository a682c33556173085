// The simulated scanner: devices that behave like real scanners on the
// process clock. This header is its control interface for tests, icscan and
// the other doubles; product code reaches the devices only through the browser.
//
// Behaviour, on the clock (SimTiming): devices appear `appear` after a browser
// starts; an open is answered after `open`, ready follows `ready` later and
// then the selected unit is reported; the first scan of a session sends
// WarmingUp and, `warmUp` later, WarmUpDone (devices configured with warmUp);
// a page takes pageOverhead plus its pixels at pixelRate, with progress every
// 5 %. The flatbed gives one page; the feeder gives its load of sheets (front,
// then back with duplex) and is refilled after each scan unless it runs empty.
// A page is written whole under "<documentName>.<ext>" for the first page of a
// scan and "<documentName> <i>.<ext>" after, skipping names that exist or were
// used in the session, and announced with its progress first. After a cancel
// is accepted no page of the scan is announced (a written one is deleted) and
// the scan completes once with kDriverCancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagecapture/browser.h"
#include "imagecapture/scanner_view.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/page.h"

namespace imagecapture::sim {

// One request a simulated device received, with its unit's settings then.
struct CallLogEntry {
    std::string device;
    std::string request;  // "open", "close", "eject", "select", "scan", "cancel", "message"
    std::string detail;   // the selected unit type name, the message code, ...
    // Settings of the selected unit (scan requests and unit selections).
    FunctionalUnitType unit = FunctionalUnitType::Flatbed;
    int pixelDataType = 0;
    unsigned bitDepth = 0;
    unsigned resolution = 0;
    int measurementUnit = 0;
    Rect scanAreaInches;
    int documentType = 0;
    bool duplex = false;
    bool sourceTypeWanted = false;
    std::string documentUTI;
    std::string documentName;
    std::filesystem::path downloadsDirectory;
};

class SimScanner;

class Simulator {
  public:
    // The process's simulator, made with deviceSetFromEnvironment() on first use.
    static Simulator& shared();

    // Replaces every device: those present are removed first.
    void load(const SimDeviceSet& set);
    std::vector<std::string> deviceNames() const;
    // The present device of that name, or null.
    std::shared_ptr<ICScannerDevice> device(const std::string& name) const;

    // Takes a device away: browsers and its delegate are told, a running scan
    // ends without completion, and later requests answer kDriverUnavailable.
    bool removeDevice(const std::string& name);
    // Brings a removed device back as a new device object.
    bool addDevice(const std::string& name);

    void setScript(const std::string& name, SimScript script);
    std::optional<SimScript> script(const std::string& name) const;
    void setTiming(const std::string& name, SimTiming timing);
    // The feeder's load (sheets) and whether it is refilled after a scan.
    void setFeederLoad(const std::string& name, int sheets, bool runEmpty);

    // The page at which the device's running scan waits for releasePause
    // (script pauseAtPage), 0 when it does not wait.
    int pausedAt(const std::string& name) const;
    // Lets the device's running scan go on past its pause (also when the
    // pause is still to come). False without a running scan.
    bool releasePause(const std::string& name);

    // The scanner's button: the browsers get a select request and the device's
    // delegate a button press.
    bool pressButton(const std::string& name, const std::string& button = "scan");

    // A headless scanner view for a device; viewScan hands over one page of
    // file data of the kind asked for (TIFF bytes).
    std::shared_ptr<ICScannerView> makeView(const std::string& name);
    void viewScan(const std::shared_ptr<ICScannerView>& view, ViewData kind);

    std::vector<CallLogEntry> callLog() const;
    void clearCallLog();

    // Browsing, for the backend.
    void startBrowsing(const std::shared_ptr<BackendSink>& sink);
    void stopBrowsing(const std::shared_ptr<BackendSink>& sink);
    // Calls fn on the device thread once every browsing under way has had its
    // first report of the present devices (after their "appear" time).
    void whenLookDone(std::function<void()> fn);

    // Internal: used by the devices.
    void log(CallLogEntry entry);

    struct Impl;

  private:
    Simulator();
    std::unique_ptr<Impl> impl_;
};

// Receives the simulator's diagnostics (a bad device set); the default writes
// nothing more than the stderr line. The device layer routes them to its log.
void setDiagnosticsHandler(std::function<void(const std::string& line)> handler);
void diagnostic(const std::string& line);

}  // namespace imagecapture::sim
