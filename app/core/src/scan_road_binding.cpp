/*
 * Connects the scan module to the rest of the program in both directions. Calls made through the
 * ScanDriver interface, as the start-up code makes them, are forwarded to the module, while the
 * callbacks placed in its ports let the module reach devices, applications, dialogs and the quit
 * request. Both sides refer to the same module object and neither owns it.
 */
#include "core/scan_road_binding.h"

#include "core/interface.h"
#include "core/preferences_port.h"
#include "core/scan_module.h"
#include "core/stitch_port.h"

namespace core {

namespace {

class ScanModuleDriver final : public ScanDriver {
  public:
    explicit ScanModuleDriver(ScanModuleInterface& m) : m_(m) {}
    void LoadModule() override { m_.LoadModule(); }
    void ReleaseModule() override { m_.ReleaseModule(); }
    int ExecFunction(ui::Window* window, int functionID, int uicid) override {
        return m_.ExecFunction(window, functionID, uicid);
    }
    bool InitializeDeviceInfomation(int uicid) override { return m_.InitializeDeviceInfomation(uicid); }
    bool UpdateDeviceInfomation(int uicid) override { return m_.UpdateDeviceInfomation(uicid); }
    int AddNewDevices(int uicid) override { return m_.AddNewDevices(uicid); }
    // The interface carries the flag as an int and the module takes a bool: 0 clears it, any other
    // value sets it.
    void SetUpdateDeviceFlg(int on) override { m_.SetUpdateDeviceFlg(on != 0); }
    bool IsScanning() const override { return m_.IsScanning(); }
    bool IsImageSaving() const override { return m_.IsImageSaving(); }
    uint32_t GetScanModuleLastError() const override { return m_.GetScanModuleLastError(); }
    std::size_t GetSavedFileCount() const override { return m_.GetSavedFileCount(); }
    std::vector<std::string> GetPlacedFiles() const override { return m_.GetPlacedFiles(); }
    std::string GetRecoveredFolder() const override { return m_.GetRecoveredFolder(); }
    std::string GetBonjourName() const override { return m_.GetBonjourName(); }
    std::vector<ImageObject>* GetScanedImage() override { return m_.GetScanedImage(); }
    void CancelScan() override { m_.CancelScan(); }

  private:
    ScanModuleInterface& m_;
};

}  // namespace

// The shared pointer owns only the adapter, which keeps a reference, so the module must outlive
// every copy of the result.
std::shared_ptr<ScanDriver> MakeScanModuleDriver(ScanModuleInterface& module) {
    return std::make_shared<ScanModuleDriver>(module);
}

void BindStartupPorts(ScanModuleInterface& module) {
    // Works on a copy of the current ports, so entries not assigned below go back to the module
    // unchanged.
    ScanRoadPorts ports = module.Ports();
    ports.setDevice = [](int uicid, const std::string& name, int slot) {
        return CInterface::SetDevice(uicid, name, slot);
    };
    ports.launchApplication = [](ui::Window* window, int uicid, const std::string& application) {
        return CInterface::LaunchApplication(window, uicid, application);
    };
    ports.endOrbelle = [](int uicid) { EndOrbelle(uicid); };
    ports.requestQuit = [] { RequestQuitWithoutWindows(); };
    // Page 0 is one of the values with which AppDelegate::ExecutePushEvent lets a push for
    // kPushPdf press OK on an open next-page question.
    ports.clearPageId = [] { m_pageID = 0; };
    // The callbacks run after this function has returned, so they capture this pointer by value.
    ScanModuleInterface* driver = &module;
    ports.preferences = [driver](ui::Window* window, int uicid) {
        std::shared_ptr<DlgPreference> dlg = MakeDlgPreference();
        // Without a dialog the caller gets 2 and nothing is shown.
        if (!dlg) return 2;
        dlg->SetUICID(uicid);
        dlg->setCtrlID(kDlgPreferences);
        // The end handler is a member function pointer, so the dialog also needs the object to
        // call it on.
        dlg->setThis(driver);
        dlg->setFunction(&ScanModuleInterface::EndPreferences);
        return dlg->DoModal(window, kShowModeless);
    };
    ports.stitchWindow = [driver](ui::Window* window, int uicid) {
        std::shared_ptr<DlgImageMerge> dlg = MakeDlgImageMerge();
        if (!dlg) return 2;
        dlg->SetUICID(uicid);
        dlg->setCtrlID(kDlgStitch);
        dlg->setWindowTitle(kStitchTitle);
        // Here the closure carries the module itself, so no setThis call is needed.
        dlg->setFunction([driver](ui::Window* parent, int token) { driver->DlgImageMergeCallBack(parent, token); });
        return dlg->DoModal(window, kShowModeless);
    };
    module.SetPorts(std::move(ports));
    // The stitch window's driver and the join of its progress dialog.
    InstallStitchDriver(module);
}

}  // namespace core
