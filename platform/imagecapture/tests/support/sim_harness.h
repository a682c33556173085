// Test harness of the image-capture layer: a manual clock, a browser on the
// simulated scanner, delegates that record every callback, and a page writer
// that keeps raw rows so tests can look at the pixels without codecs.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "imagecapture/browser.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/page.h"
#include "imagecapture/sim/simulator.h"
#include "support/test_clock.h"

namespace ictest {

using namespace imagecapture;

struct Event {
    std::string what;    // "add", "remove", "select-request", "open", "close", "ready", "status", "error",
                         // "button", "unit", "page", "complete", "progress", "eject", "removed"
    std::string detail;  // device name, status notice, message text, file path, unit type
    long code = 0;       // error code (0 none)
    bool onDeviceThread = false;
    double at = 0;  // seconds of the clock since the harness began
};

// Records browser and device callbacks, in order.
class Recorder : public ICDeviceBrowserDelegate, public ICDeviceDelegate {
  public:
    explicit Recorder(const dispatch::SteadyTime& start) : start_(start) {}

    void didAddDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>& d, bool) override { add("add", d->name()); }
    void didRemoveDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>& d, bool) override {
        add("remove", d->name());
    }
    void requestsSelectDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>& d) override {
        add("select-request", d->name());
    }
    void didRemoveDevice(const std::shared_ptr<ICDevice>& d) override { add("removed", d->name()); }
    void didOpenSession(const std::shared_ptr<ICDevice>&, const Error& e) override { add("open", "", e); }
    void didCloseSession(const std::shared_ptr<ICDevice>&, const Error& e) override { add("close", "", e); }
    void deviceDidBecomeReady(const std::shared_ptr<ICDevice>&) override { add("ready", ""); }
    void didReceiveStatusInformation(const std::shared_ptr<ICDevice>&, const std::string& n) override {
        add("status", n);
    }
    void didEncounterError(const std::shared_ptr<ICDevice>&, const Error& e) override { add("error", e.message, e); }
    void didReceiveButtonPress(const std::shared_ptr<ICDevice>&, const std::string& b) override { add("button", b); }
    void didEjectOrDisconnect(const std::shared_ptr<ICDevice>&, const Error& e) override { add("eject", "", e); }
    void didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                 const std::shared_ptr<ICScannerFunctionalUnit>& u, const Error& e) override {
        add("unit", u ? functionalUnitTypeName(u->type()) : "none", e);
    }
    void didScanToURL(const std::shared_ptr<ICScannerDevice>&, const std::filesystem::path& url) override {
        add("page", url.string());
    }
    void didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error& e) override { add("complete", "", e); }
    void progress(double percent) { add("progress", std::to_string(static_cast<int>(percent))); }

    std::vector<Event> events() const;
    std::vector<Event> events(const std::string& what) const;
    std::size_t count(const std::string& what) const { return events(what).size(); }
    bool has(const std::string& what) const { return count(what) > 0; }
    void clear();

  private:
    void add(const std::string& what, const std::string& detail, const Error& e = {});
    dispatch::SteadyTime start_;
    mutable std::mutex m_;
    std::vector<Event> events_;
};

// A page file as the raw writer leaves it.
struct RawPage {
    sim::PageFormat format;
    std::vector<std::uint8_t> rows;
    // The page as 8-bit grey (for stamps and sizes).
    sim::GreyImage grey() const;
};
// Installs the raw writer (a small header line, then the rows), written
// atomically like the real encoders.
void installRawPageWriter();
std::optional<RawPage> readRawPage(const std::filesystem::path& path);
// Turns a grey image by quarter turns clockwise.
sim::GreyImage turn(const sim::GreyImage& in, int quarterTurns);

// The clock of a harness moves only when the system under test is quiet:
// every thread that works for it (the device thread, the executor's workers,
// the queue-timer thread, SANE's worker, threads started with spawn() and any
// named with watchThreads()) sleeps in a wait on the clock whose deadline is
// still ahead, no task waits for a worker, and no other thread runs or is due
// on the clock. It then moves straight to the earliest deadline, so every
// timer, poll and bound fires at its own instant.
class Harness {
  public:
    // rawPages: pages are written raw (see RawPage), else by the real encoders.
    explicit Harness(bool rawPages = true);
    ~Harness();

    TestClock& clock() { return *clock_; }
    double seconds() const;  // clock time since the harness began
    const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
    const std::shared_ptr<ICDeviceBrowser>& browser() const { return browser_; }
    std::filesystem::path folder() const { return folder_; }

    // Moves the clock, one deadline at a time, until pred holds (checked
    // whenever the system is quiet) or `limit` seconds of clock time have
    // passed. A maxStep above 0 also stops the clock at least that often.
    bool advanceUntil(const std::function<bool()>& pred, double limit = 60, double maxStep = 0);
    void advance(double seconds, double maxStep = 0);
    // Lets the device thread run everything queued so far.
    void settle();
    // Waits (in real time) until the system under test is quiet.
    void quiesce();

    // Runs f on a new thread that counts as part of the system under test
    // until f returns. Join it before the harness ends.
    std::thread spawn(std::function<void()> f);
    // Threads of this name (as the kernel knows them) work for the system
    // under test.
    void watchThreads(const std::string& name);
    // While stuck() holds, a thread asleep outside the clock's waits is taken
    // for stuck (a backend hung in a call) and time moves on without it.
    void setStuck(std::function<bool()> stuck) { stuck_ = std::move(stuck); }

    // Starts browsing and waits for the device; makes the recorder its delegate.
    std::shared_ptr<ICScannerDevice> findDevice(const std::string& name);
    // Opens a session and waits for ready and the unit report.
    std::shared_ptr<ICScannerDevice> openDevice(const std::string& name);
    // Sets the scan up: file transfer into folder(), document name, type.
    void prepare(const std::shared_ptr<ICScannerDevice>& d, const std::string& uti = kDocumentUTIJPEG);
    // Observes the selected unit's progress into the recorder.
    void watchProgress(const std::shared_ptr<ICScannerDevice>& d);
    // Scans and waits for the completion.
    Error scan(const std::shared_ptr<ICScannerDevice>& d, double limit = 600);

  private:
    struct Spawned;
    // Whether the system is quiet now; else why not.
    bool quiet(std::string* why);

    std::shared_ptr<TestClock> clock_;
    std::unique_ptr<dispatch::ScopedClock> scoped_;
    dispatch::SteadyTime start_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<ICDeviceBrowser> browser_;
    std::filesystem::path folder_;
    std::set<std::string> watched_;
    std::function<bool()> stuck_;
    std::shared_ptr<Spawned> spawned_;
};

}  // namespace ictest
