// A scan driver that passes every call to another one: the base of drivers
// that change one or two calls (an unattended run's guard, a host's log).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/scan_driver.h"

namespace orbellina {

// Passes each call with its arguments unchanged to the driver it holds and returns that driver's
// answer, so a subclass overrides just the calls it changes and reaches the original through
// inner(). A virtual added to core::ScanDriver needs a forward here too: a pure one would leave
// this class abstract, and one with a default body would run that default instead of the wrapped
// driver's.
class ForwardingDriver : public core::ScanDriver {
  public:
    // Ownership is shared, so the wrapped driver lives at least as long as this object. It must
    // not be null, since the forwards dereference it unchecked.
    explicit ForwardingDriver(std::shared_ptr<core::ScanDriver> inner) : inner_(std::move(inner)) {}
    void LoadModule() override { inner_->LoadModule(); }
    void ReleaseModule() override { inner_->ReleaseModule(); }
    int ExecFunction(ui::Window* window, int functionID, int uicid) override {
        return inner_->ExecFunction(window, functionID, uicid);
    }
    bool InitializeDeviceInfomation(int uicid) override { return inner_->InitializeDeviceInfomation(uicid); }
    bool UpdateDeviceInfomation(int uicid) override { return inner_->UpdateDeviceInfomation(uicid); }
    int AddNewDevices(int uicid) override { return inner_->AddNewDevices(uicid); }
    void SetUpdateDeviceFlg(int on) override { inner_->SetUpdateDeviceFlg(on); }
    bool IsScanning() const override { return inner_->IsScanning(); }
    bool IsImageSaving() const override { return inner_->IsImageSaving(); }
    std::uint32_t GetScanModuleLastError() const override { return inner_->GetScanModuleLastError(); }
    std::size_t GetSavedFileCount() const override { return inner_->GetSavedFileCount(); }
    std::vector<std::string> GetPlacedFiles() const override { return inner_->GetPlacedFiles(); }
    std::string GetRecoveredFolder() const override { return inner_->GetRecoveredFolder(); }
    std::string GetBonjourName() const override { return inner_->GetBonjourName(); }
    std::vector<core::ImageObject>* GetScanedImage() override { return inner_->GetScanedImage(); }
    void CancelScan() override { inner_->CancelScan(); }

  protected:
    const std::shared_ptr<core::ScanDriver>& inner() const { return inner_; }

  private:
    std::shared_ptr<core::ScanDriver> inner_;
};

}  // namespace orbellina
