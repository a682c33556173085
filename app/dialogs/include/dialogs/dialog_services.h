// What the generic dialog window uses of the scan-engine driver, its coded
// layouts and the unattended run, as narrow interfaces. The program binds the driver to
// the core's m_ScanModule (InstallDialogWindows); tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/driver_port.h"
#include "lorrow/nw_records.h"

namespace dialogs {

class Kelvo_DlgMain;

// The scan-engine driver as the windows use it (any thread unless noted).
class DialogDriver {
  public:
    virtual ~DialogDriver();
    // The progress window's job (on the window's serial queue); its code.
    virtual uint32_t RunProgressJob(int scanId, std::shared_ptr<void> argument, int xformType, int messageId,
                                    const core::ProgressCallback& callback) = 0;
    virtual void CancelScan() = 0;
    virtual void SFSMultiPageExit() = 0;
    virtual void SFSMultiPageScan() = 0;
    virtual void SetCancel() = 0;
    virtual bool IsCancel() = 0;
    virtual void ClearCancel() = 0;
    // 0 and the page's facts, else the failure's code.
    virtual uint32_t GetRawImageInfo(int uicid, const std::string& path, core::ImageObject& out) = 0;
    // The page reduced to fit size x size pixels as [255, R, G, B] pixels;
    // info gets its width and height. Null when it cannot be loaded or the
    // cancel flag was set.
    virtual std::unique_ptr<uint8_t[]> LoadThumbnail(int uicid, const std::string& path, core::ImageInfo& info,
                                                     int size) = 0;
    virtual void SetFilePrefix(std::optional<std::string> prefix) = 0;
    virtual std::string GetBonjourName() = 0;
};

// The network-scanner selection the device layer keeps, the button-event
// agent's switch and the Bonjour browser's reports.
class NetworkSelection {
  public:
    virtual ~NetworkSelection();
    // Read afresh each time; nullopt when there is none.
    virtual std::optional<Kelvo_ICANWSelect> Read() = 0;
    // A failure is not reported.
    virtual void Save(const Kelvo_ICANWSelect& select) = 0;
    // 4080 on, 4081 off; it may wait (called off the GUI thread).
    virtual void SetNWScanAgent(int value) = 0;
    // Reports of the Bonjour browser (0 or 2 the list changed, 1 a device is
    // about to go), on any thread; null stops them.
    virtual void SetBonjourDelegate(std::function<void(int what)> report) = 0;
};

// A coded layout: queues the dialog's rows on the window's control list.
using CodedLayout = std::function<void(Kelvo_DlgMain& window)>;

// The answer an unattended run scripts for a dialog id (shown with its
// title); nullopt for none.
using ScriptedAnswer = std::function<std::optional<int>(int dialogId, const std::string& title)>;

struct DialogServices {
    std::shared_ptr<DialogDriver> driver;
    std::shared_ptr<NetworkSelection> network;
    // Coded layouts by dialog id; ids without one show the settings model's
    // page of that id.
    std::map<int, CodedLayout> layouts;
    // Set while an unattended run answers for a person.
    ScriptedAnswer scripted;
    // Told each dialog id the window shows, with its title (GUI thread).
    std::function<void(int dialogId, const std::string& title)> shown;
    // Whether the scanners are being looked for beside the main window: its
    // scanner list then shows that it is busy (any thread). The program's
    // default asks the core.
    std::function<bool()> lookingForDevices;
};

void installDialogServices(DialogServices services);
std::shared_ptr<const DialogServices> dialogServices();

// The driver bound to the core's m_ScanModule.
std::shared_ptr<DialogDriver> MakeScanModuleDialogDriver();
// The selection of the device layer (Kelvo_ICAScanner, Kelvo_ICABonjour) and
// the core's agent switch.
std::shared_ptr<NetworkSelection> MakeDeviceNetworkSelection();

}  // namespace dialogs
