// What the control engine uses of the settings model, the application core,
// the device layer and the windows, as narrow interfaces. The application
// installs its bindings once (installServices); tests install the recording
// fakes of testing/settings_page. Every interface is called on the thread the
// comment names; "any" means the engine may call it from the click's worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWidget;

namespace settingsui {

class CUIItemCore;

// The settings model through the application core's bridge (any thread).
class SettingsBridge {
  public:
    virtual ~SettingsBridge();
    virtual int GetValue(int uicid, int itemId) = 0;
    virtual void SetValue(int uicid, int itemId, int value) = 0;
    // kind 0 click, 1 new selection, 2 end of editing.
    virtual void SetUIAction(int uicid, int kind, int ctrlId, int value) = 0;
    virtual void Update(int uicid, unsigned occasion) = 0;
    virtual void GetWarningInfo(int uicid, std::vector<unsigned>& warnings) = 0;
    virtual void SaveSettings(int uicid) = 0;
};

// A path or keyword as the user sees it.
struct PathDescription {
    std::string text;
    std::string iconName;  // image resource name; empty for none
};

// Texts, lengths, paths, help and printing of the application core (any thread
// unless noted).
class AppServices {
  public:
    virtual ~AppServices();
    // Text of a string id: "" below 1, the settings model's string above
    // 0xEFFF, else the application's own string.
    virtual std::string ReadStringData(int uicid, int id) = 0;
    virtual void WriteStringData(int uicid, int id, const std::string& text) = 0;
    virtual std::string LengthToString(int length, int unit) = 0;
    // Length in 1/19200 inch; `read` tells whether a number was read.
    virtual int StringToLength(const std::string& text, int unit, bool& read) = 0;
    virtual PathDescription GetPathDescription(const std::string& path) = 0;
    virtual bool IsVisibleFileName(const std::string& name) = 0;
    virtual int LaunchManual(int id, int uicid) = 0;
    virtual int SetNWPushScanSettings(int id, int uicid, bool allPush, bool pull, bool push) = 0;
    // GUI thread.
    virtual void OpenPrintPanel(QWidget* window, int uicid) = 0;
    virtual void OpenPrintLayout(QWidget* window, int uicid) = 0;
};

// Message boxes (GUI thread; they wait for a person).
class MessageHost {
  public:
    virtual ~MessageHost();
    // 1 when the first button was pressed, else 2.
    virtual int ErrorMessageBox(QWidget* window, unsigned code, int uicid) = 0;
    // A warning with a free text and one button (it reports no failure).
    virtual void RunAlert(QWidget* window, const std::string& message, const std::string& button) = 0;
    // A question in a text of its own with two buttons; 1 when the first was
    // pressed, else 2.
    virtual int Ask(QWidget* window, const std::string& question, const std::vector<std::string>& buttons,
                    int uicid) = 0;
};

// The window registry's enabling (GUI thread).
class WindowRegistry {
  public:
    virtual ~WindowRegistry();
    virtual void EnableWindow(QWidget* window, bool enable) = 0;
};

// The scan-engine driver (any thread).
class ScanDriver {
  public:
    virtual ~ScanDriver();
    // 3: the function ends later and runs the registered item's hook itself.
    virtual int ExecFunction(QWidget* window, int functionId, int uicid) = 0;
    // The descriptor stays valid until its hook has run (it is owned by the
    // pending action, not by the list).
    virtual void SetCallbackUIItem(CUIItemCore* item) = 0;
    virtual void SetNotSupportScanErrorFlg(bool on) = 0;
    virtual uint32_t GetScanModuleLastError() = 0;
    virtual void UpdateDeviceInfomation(int uicid) = 0;
    virtual void SetUpdateDeviceFlg(bool on) = 0;
};

// A dialog window opened by an action (GUI thread).
struct DialogRequest {
    int uicid = 0;
    int dialogId = 0;
    int titleStringId = 0;
    int value = 0;
    int applicationMode = -1;   // add-application dialogs only
    int applicationIndex = -1;  // add-application dialogs only
    int scanId = 0;             // progress dialog only
    int messageId = 0;          // progress dialog only
    int showMode = 0;           // 0 sheet on the parent, 1 modal, 2 modeless
    QWidget* parent = nullptr;
    // Called on the GUI thread after the window closed: (1 OK | 2 Cancel, result).
    std::function<void(int code, int result)> completion;
};
class DialogPort {
  public:
    virtual ~DialogPort();
    // 1 OK, 2 Cancel, 3 shown without waiting.
    virtual int Open(const DialogRequest& request) = 0;
};

// The device browser's refresh (any thread but the GUI thread).
class DeviceBrowser {
  public:
    virtual ~DeviceBrowser();
    virtual void RefreshList_Start() = 0;
    virtual void RefreshList_Wait() = 0;
    virtual void RefreshList_Stop() = 0;
    // True when the connected-devices list exists and is not empty.
    virtual bool HasDevices() = 0;
    // The application's lock around the three refresh calls.
    virtual std::mutex& RefreshLock() = 0;
};

// The folder chooser (GUI thread): completion (1 OK | 2 Cancel, path).
class FolderChooser {
  public:
    virtual ~FolderChooser();
    virtual void SelectFolder(QWidget* parent, const std::string& startFolder,
                              std::function<void(int code, const std::string& path)> completion) = 0;
};

// Makers of the custom list controls (types 3433, 3434, 3499), GUI thread.
// Null when the type has no maker yet.
class ControlMakers {
  public:
    virtual ~ControlMakers();
    virtual QWidget* Make(int ctrlType, int ctrlId, QWidget* parent) = 0;
};

// The installed services; a null member makes its calls do nothing and
// answer 0 (or "", Cancel).
struct Services {
    std::shared_ptr<SettingsBridge> bridge;
    std::shared_ptr<AppServices> app;
    std::shared_ptr<MessageHost> messages;
    std::shared_ptr<WindowRegistry> windows;
    std::shared_ptr<ScanDriver> driver;
    std::shared_ptr<DialogPort> dialogs;
    std::shared_ptr<DeviceBrowser> browser;
    std::shared_ptr<FolderChooser> chooser;
    std::shared_ptr<ControlMakers> makers;
};

void installServices(Services services);
// A snapshot of the installed services (callers keep it for one step).
Services services();

// The application mutex around "load the current device's flatbed size, then
// test sizes" (the flatbed globals are process-wide).
std::mutex& flatbedMutex();

}  // namespace settingsui
