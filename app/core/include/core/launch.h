// Reaching other programs: descriptions of after-scan targets, launching an
// application with files and options, the help (local help book or the web
// help redirector), and the button agent with the network push-scan choice.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lorrow/nw_records.h"

namespace core {

// Entry ids of the maker's stand-in applications (absent is normal).
inline constexpr const char* kPhotoAppId = "vessa-fernhollow";
inline constexpr const char* kSelectorAppId = "vessa-palisander";
inline constexpr const char* kOcrAppId = "vessa-ocr";

struct AppDescription {
    std::string name;
    std::string path;  // application, entry or folder; "" when none
    std::string icon;  // icon name or file; "" for none
};

// Name and icon of an after-scan target (a path or an "@" keyword); nullopt
// where nothing is set (an unknown keyword).
std::optional<AppDescription> GetPathDescription(const std::string& target, int context);
// The default mail program; both empty when there is none.
AppDescription GetMAPIMailer();
std::optional<AppDescription> GetOCRApplication();
// The photo application with its start option -f="<view>"; name and path
// empty when it is not installed.
AppDescription GetNewApplication(std::string* option, int context, int kind);
bool GetHessomInstallStatus(const std::string& folder, const std::vector<std::string>& names);
bool IsNetworkDevice(const std::string&);

// The settings table file for a model: VsxUIL02.TBL when the connected-devices
// list has the model with capability "cr" = 0, else VsxUIL01.TBL (both in the
// resources folder). Without lookUp the model string itself.
std::string GetDrumletPath(const std::string& model, bool lookUp);

// Own programs are told apart by file name (orbellina, brisklet, and those
// registered here); they get an event, every other program workspace::launch.
void RegisterOwnProgram(const std::string& fileName, const std::string& bundleId);
bool LaunchApplicationWithFilesAndOptions(const std::string& appPath, const std::vector<std::string>& files,
                                          const std::vector<std::string>& options);

// Starts the network scanner selector with "-f VSXYSQ"; 0 when it is not
// installed or did not start, else 1.
int LaunchSelector();

// The manual's model name; nullopt when the name cannot name a help book file
// ("/", a zero byte, "..").
std::optional<std::string> GetManualName(const std::string& model);
// The web help address for a page (the host from resources/app/webhelp.toml).
std::string WebHelpUrl(int page, int context);
bool LaunchManual(int page, int context);

bool IsRunningNWScanAgent();
// 4080 starts the agent, 4081 stops it; waits at most 10 s of the process
// clock in 100 ms steps for it to come up or go.
void SetNWScanAgent(int value);
// Replaces how SetNWScanAgent switches the agent (null: the login item, as
// above). Unattended runs install one that only logs, so that they write no
// autostart entry.
void SetAgentSwitch(std::function<void(bool enable)> agentSwitch);

// The network scanner selection as the device layer keeps it (its facade's
// YsqICA_GetNWDevices and YsqICA_SetNWDevices, which also hands it to the
// running agent).
class NetworkSelectionPort {
  public:
    virtual ~NetworkSelectionPort();
    // Nullopt when there is none.
    virtual std::optional<Kelvo_ICANWSelect> get() = 0;
    virtual void set(Kelvo_ICANWSelect& selection) = 0;
};
// Installed by the program (the device layer); none: SetNWPushScanSettings
// finds no selection.
void SetNetworkSelectionPort(std::shared_ptr<NetworkSelectionPort> port);
// Applies the choice; the agent switch and the hand-back run in order on one
// serial queue, without waiting. Always 1.
int SetNWPushScanSettings(int, int context, bool allPush, bool pull, bool push);
// Waits until the queued switches have run (tests, quit).
void DrainAgentQueue();

}  // namespace core
