// A stand-in of the scan-engine driver for the image and conversion
// operations: it initialises and terminates the bound engine as the driver
// does (engine mutex, temporary and dictionary folders), keeps the pending and
// last errors, and records every error its Terminate would show.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/driver_port.h"

namespace coretest {

class DriverDouble : public core::DriverPort {
  public:
    // temporaryFolder: where the engine's session folder goes (must exist).
    explicit DriverDouble(std::string temporaryFolder);
    ~DriverDouble() override;

    bool Initialize(bool forScan, ui::Window* window, int functionID, int uicid) override;
    void Terminate(ui::Window* window, int functionID, int uicid) override;
    uint32_t PendingError() const override;
    void SetPendingError(uint32_t code) override;
    void SetLastError(uint32_t code) override;
    bool IsCancel() const override { return cancel_.load(); }
    void ClearCancel() override { cancel_ = false; }
    bool ConversionAutoImageProcess() const override { return conversionAuto; }
    bool MergeAutoImageProcess() const override { return mergeAuto; }
    std::string TemporaryFolder() const override { return temporaryFolder_; }
    std::vector<core::ImageObject>& ScannedImages() override { return scanned_; }
    void AddStitchOutput(const std::string& path) override;

    void SetCancel() { cancel_ = true; }
    uint32_t LastError() const;
    // Codes Terminate showed, in order.
    std::vector<uint32_t> Shown() const;
    std::vector<std::string> StitchOutputs() const;
    int InitializeCount() const { return initializeCount_.load(); }
    // Whether the engine is initialised now (between Initialize and Terminate).
    bool EngineHeld() const;

    bool conversionAuto = false;
    bool mergeAuto = false;

  private:
    std::string temporaryFolder_;
    mutable std::mutex mutex_;
    uint32_t pending_ = 0;
    uint32_t last_ = 0;
    bool initialised_ = false;
    bool holdsEngine_ = false;
    std::vector<uint32_t> shown_;
    std::vector<std::string> stitchOutputs_;
    std::vector<core::ImageObject> scanned_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> initializeCount_{0};
};

}  // namespace coretest
