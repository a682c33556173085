// The stitch window behind the application core: the window's scan port bound
// to the core's stitch driver and the settings services, and the factory of
// stitch windows the program installs.
#pragma once

#include <atomic>
#include <memory>

#include "stitch/merge_window.h"

namespace ui {
class Window;
}

namespace stitch {

// The window's port on the core: scans' images, raw loads, the join, discard
// and next-scan step through the installed stitch driver
// (core::GetStitchDriver); settings values and help through the settings
// services. The driver gets back the window the stitch window was opened over.
class CoreStitchPort final : public StitchScanPort {
  public:
    void setParent(ui::Window* parent) { parent_ = parent; }
    int EndStitchScan(int code, Kelvo_DlgImageMerge* window, int uicid) override;
    int RequireNextScan(int functionId, int uicid, int extra) override;
    std::vector<core::ImageObject> GetScanedImage() override;
    void ClearScanedImage() override;
    uint32_t GetScanModuleLastError() override;
    std::unique_ptr<std::uint8_t[]> LoadRawImageData(int uicid, const std::string& path, core::ImageInfo& info,
                                                     int mode, int size) override;
    int GetValue(int uicid, int itemId) override;
    void SetValue(int uicid, int itemId, int value) override;
    void LaunchManual(int id, int uicid) override;
    void SetUIAction(int uicid, int kind, int ctrlId, int value) override;

  private:
    std::atomic<ui::Window*> parent_{nullptr};
};

// Installs the core's factory of stitch windows (these Qt windows on a
// CoreStitchPort).
void InstallStitchWindows();

}  // namespace stitch
