/*
 * Connects the settings window's service interfaces to the core and the print module. Each adapter
 * class is stateless and mostly passes its calls on, converting arguments or results where the two
 * sides differ. InstallCoreServices creates the adapters, adds the folder chooser and the control
 * makers, and installs the whole set in one step. It has to run before the settings window relies
 * on any of these services.
 */
#include "settingsui/core_services.h"

#include <QWidget>

#include "core/dialogs.h"
#include "core/files.h"
#include "core/launch.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "core/startup.h"
#include "core/strings.h"
#include "print/print.h"
#include "settingsui/core_bridge.h"
#include "settingsui/custom_controls.h"
#include "settingsui/folder_chooser.h"
#include "settingsui/seams.h"
#include "settingsui/ui_item_core.h"

namespace settingsui {

namespace {

class CoreAppServices final : public AppServices {
  public:
    std::string ReadStringData(int uicid, int id) override { return core::Text(uicid, id); }
    void WriteStringData(int uicid, int id, const std::string& text) override {
        core::WriteStringData(uicid, id, text);
    }
    std::string LengthToString(int length, int unit) override { return core::LengthToString(length, unit); }
    int StringToLength(const std::string& text, int unit, bool& read) override {
        return core::StringToLength(text, unit, read);
    }
    PathDescription GetPathDescription(const std::string& path) override {
        // The context only picks the model's strings of "@" keywords; the
        // first start's context holds them.
        const auto d = core::GetPathDescription(path, core::kFirstStartToken);
        // An unknown path gives an empty description rather than an error. The icon table then
        // falls back to showing the path itself.
        if (!d) return {};
        return {d->name, d->icon};
    }
    bool IsVisibleFileName(const std::string& name) override { return core::IsVisibleFileName(name); }
    int LaunchManual(int id, int uicid) override { return core::LaunchManual(id, uicid) ? 1 : 0; }
    int SetNWPushScanSettings(int id, int uicid, bool allPush, bool pull, bool push) override {
        return core::SetNWPushScanSettings(id, uicid, allPush, pull, push);
    }
    // The print and page-setup sheets over the settings window; what they
    // show is kept for the next copy job.
    void OpenPrintPanel(QWidget* window, int) override { print::BeginPrintPanel(window); }
    void OpenPrintLayout(QWidget* window, int) override { print::BeginPageSetup(window); }
};

// Message boxes of the core. The box is application-modal: the core's
// windows are not toolkit windows here, so it gets no parent.
class CoreMessages final : public MessageHost {
  public:
    int ErrorMessageBox(QWidget*, unsigned code, int uicid) override {
        return core::ErrorMessageBox(nullptr, code, uicid);
    }
    void RunAlert(QWidget*, const std::string& message, const std::string&) override {
        // The interface passes no context id for an alert, so the first start's token stands in
        // for one. The last string is not shown.
        core::ShowWarningText(nullptr, message, core::kFirstStartToken);
    }
    int Ask(QWidget*, const std::string& question, const std::vector<std::string>& buttons, int uicid) override {
        return core::AskQuestion(nullptr, question, buttons, uicid);
    }
};

class CoreWindows final : public WindowRegistry {
  public:
    void EnableWindow(QWidget* window, bool enable) override {
        // A null window is ignored, so callers need not check whether it exists.
        if (window) window->setEnabled(enable);
    }
};

class CoreDriver final : public ScanDriver {
  public:
    int ExecFunction(QWidget*, int functionId, int uicid) override {
        return core::m_ScanModule.ExecFunction(nullptr, functionId, uicid);
    }
    void SetCallbackUIItem(CUIItemCore* item) override {
        // The callback keeps the bare pointer and does not own the item. The item must stay alive
        // for as long as the scan module can still call back.
        core::m_ScanModule.SetCallbackUIItem([item] { item->InvoleCallbackFunction(); });
    }
    void SetNotSupportScanErrorFlg(bool on) override { core::m_ScanModule.SetNotSupportScanErrorFlg(on); }
    uint32_t GetScanModuleLastError() override { return core::m_ScanModule.GetScanModuleLastError(); }
    void UpdateDeviceInfomation(int uicid) override { core::m_ScanModule.UpdateDeviceInfomation(uicid); }
    void SetUpdateDeviceFlg(bool on) override { core::m_ScanModule.SetUpdateDeviceFlg(on ? 1 : 0); }
};

// The core's device-list refresh runs start, wait and stop in one call: it
// runs in the wait.
class CoreBrowser final : public DeviceBrowser {
  public:
    void RefreshList_Start() override {}
    // Callers may keep the order start, wait, stop, but only this step does any work.
    void RefreshList_Wait() override {
        // Without a browser port the wait returns at once, and HasDevices then answers false.
        if (auto port = core::GetDeviceBrowserPort()) port->RefreshList({});
    }
    void RefreshList_Stop() override {}
    bool HasDevices() override {
        auto port = core::GetDeviceBrowserPort();
        return port && !port->ConnectedDevices().empty();
    }
    // Hands out the core's own mutex instead of a second one, so the settings window and the core
    // exclude each other.
    std::mutex& RefreshLock() override { return core::RefreshLock(); }
};

}  // namespace

void InstallCoreServices() {
    // Starts from a copy of the current services, so a member that is not replaced below keeps its
    // value.
    Services s = services();
    s.bridge = std::make_shared<CoreSettingsBridge>();
    s.app = std::make_shared<CoreAppServices>();
    s.messages = std::make_shared<CoreMessages>();
    s.windows = std::make_shared<CoreWindows>();
    s.driver = std::make_shared<CoreDriver>();
    s.browser = std::make_shared<CoreBrowser>();
    s.chooser = std::make_shared<Kelvo_SelectFolderObject>();
    s.makers = std::make_shared<CustomControlMakers>();
    // Installed only once every member is filled in, so no half-replaced set is put in place.
    installServices(std::move(s));
}

}  // namespace settingsui
