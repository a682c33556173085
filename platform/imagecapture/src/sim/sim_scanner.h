// The simulated scanner device (internal to the simulator).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/timer.h"
#include "imagecapture/device.h"
#include "imagecapture/sim/device_set.h"

namespace imagecapture::sim {

class SimScanner;

// One scan request on its worker. Cancel and abort may come from any thread.
class ScanJob : public std::enable_shared_from_this<ScanJob> {
  public:
    // Accepts a cancel while the scan runs (and is not deaf to it).
    bool cancel();
    // Ends the job without a completion (the device went away).
    void abort();
    // A cancel was accepted: no page of this scan is announced any more.
    bool cancelled() const;
    // Neither cancelled, aborted nor completed.
    bool running() const;
    void setDeaf(bool deaf);
    // Waits until the clock reaches the deadline; false when the job stopped
    // running meanwhile.
    bool waitUntil(dispatch::SteadyTime deadline);
    bool wait(double seconds);
    // Waits until the job stops running.
    void waitForStop();
    // Waits at `page` until release() (also one that came earlier) or until
    // the job stops; false when it stopped.
    bool pause(int page);
    void release();
    int pausedAt() const;
    // Marks the completion sent; false when it was already, or the job was
    // aborted. *cancelled tells whether it completes as cancelled.
    bool takeCompletion(bool* cancelled);

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool aborted_ = false;
    bool completed_ = false;
    bool deaf_ = false;
    bool released_ = false;
    int pausedAt_ = 0;
};

class SimScanner final : public ICScannerDevice {
  public:
    explicit SimScanner(SimDeviceConfig config);
    ~SimScanner() override;

    bool hasOpenSession() const override;
    void requestOpenSession() override;
    void requestCloseSession() override;
    void requestEjectOrDisconnect() override;
    void requestSendMessage(std::uint32_t code, std::vector<std::uint8_t> data, std::size_t maxReturnedDataSize,
                            MessageCompletion completion) override;
    std::vector<FunctionalUnitType> availableFunctionalUnitTypes() const override;
    std::shared_ptr<ICScannerFunctionalUnit> selectedFunctionalUnit() const override;
    void requestSelectFunctionalUnit(FunctionalUnitType type) override;
    void requestScan() override;
    void cancelScan() override;

    // Control.
    void setScript(SimScript script);
    SimScript script() const;
    void setTiming(SimTiming timing);
    void setFeederLoad(int sheets, bool runEmpty);
    void markRemoved();
    int pausedAt() const;
    bool releasePause();
    bool present() const;
    const SimDeviceConfig& config() const { return config_; }

    // The scan worker.
    void runScan(const std::shared_ptr<ScanJob>& job);

  private:
    std::shared_ptr<SimScanner> self() { return std::static_pointer_cast<SimScanner>(shared_from_this()); }
    void logRequest(const std::string& request, const std::string& detail);
    void applyHolds();
    void after(double seconds, std::function<void(SimScanner&)> fn);
    void post(std::function<void(SimScanner&)> fn);
    void complete(const std::shared_ptr<ScanJob>& job, foundation::Error error);
    std::filesystem::path nextPagePath(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& ext, int page);
    // Keeps the page just written at path under key: a link to its file (a
    // copy when copy is set or the link cannot be made).
    void keepPage(const std::string& key, const std::filesystem::path& path, bool copy);
    // Puts a kept page at path as a link to its file (a copy when copy is set
    // or the link cannot be made), renamed into place.
    static bool deliverKeptPage(const std::filesystem::path& kept, const std::filesystem::path& path, bool copy,
                                foundation::Error* error);

    const SimDeviceConfig config_;
    mutable std::mutex m_;
    SimScript script_;
    SimTiming timing_;
    std::deque<long> openErrors_;
    bool present_ = true;
    bool session_ = false;
    bool warmedUp_ = false;
    dispatch::SteadyTime foreignSessionUntil_{};
    std::shared_ptr<ICDeviceDelegate> holder_;  // the foreign delegate while it holds the device
    std::map<FunctionalUnitType, std::shared_ptr<ICScannerFunctionalUnit>> units_;
    std::shared_ptr<ICScannerFunctionalUnit> selected_;
    std::set<std::string> usedNames_;
    std::shared_ptr<ScanJob> job_;
    int feederSheets_ = 0;
    bool feederRunEmpty_ = false;
    int feederLoad_ = 0;
    std::vector<dispatch::Timer> timers_;
    // Pages kept for keepRenderedPages, by size, format and stamp: a link to
    // each page file as first written, in keptFolder_ (below the temporary
    // folder), removed with the scanner.
    std::map<std::string, std::filesystem::path> rendered_;
    std::filesystem::path keptFolder_;
};

}  // namespace imagecapture::sim
