// orbellina: the application. A thin main over runApplication with the Qt
// toolkit, the device layer's browser and the process's scan driver.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/handoff.h"
#include "core/launch.h"
#include "core/scan_driver.h"
#include "core/scan_module.h"
#include "core/scan_road_binding.h"
#include "core/startup.h"
#include "dialogs/dlg_main_port.h"
#include "dialogs/ui_probe.h"
#include "dispatch/runloop.h"
#include "foundation/process.h"
#include "foundation/program_info.h"
#include "foundation/wstring.h"
#include "lorrow/button_info.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/nw_records.h"
#include "lorrow/process_start.h"
#include "lorrow/scanner_views.h"
#include "orbellina/application.h"
#include "orbellina/command_line.h"
#include "orbellina/run_application.h"
#include "orbellina/unattended.h"
#include "print/print.h"
#include "settingsui/core_services.h"
#include "settingsui/preferences_port_qt.h"
#include "stitch/stitch_port_qt.h"
#include "ui/qt/qt_application.h"
#include "ysqcml_func.h"

namespace {

// The device layer's browser as the start-up uses it, and its button
// callback handed to the application on the main queue.
class LorrowBrowser final : public core::DeviceBrowserPort, public Kelvo_ICABrowseDelegate {
  public:
    std::vector<std::string> ConnectedDevices() override {
        std::vector<std::string> names;
        const auto list = Kelvo_ICABrowse::sharedInstance().GetSettledDevicePlist();
        if (!list) return names;
        for (const foundation::Value& entry : *list) {
            const auto device = Kelvo_ConnectDevice::initWithDictionary(&entry);
            if (device && device->modelName) names.push_back(*device->modelName);
        }
        return names;
    }
    void RefreshList(const std::string& bonjourSelection) override {
        if (!bonjourSelection.empty()) {
            const foundation::WString name = foundation::WString::fromUtf8Lossless(bonjourSelection);
            strOptionBonjourSelectGlobal.set(&name);
        }
        Kelvo_ICABrowse& browser = Kelvo_ICABrowse::sharedInstance();
        browser.RefreshList_Start();
        browser.RefreshList_Wait();
        browser.RefreshList_Stop();
        strOptionBonjourSelectGlobal.set(nullptr);
    }

    void SetDeviceAddedHandler(std::function<void()> handler) override {
        std::lock_guard<std::mutex> lock(m_);
        added_ = std::move(handler);
    }

    // The findings mark of each entry: its "cr" and "push" capabilities.
    std::map<std::string, std::string> FindingsMarks() override {
        std::map<std::string, std::string> marks;
        const auto list = Kelvo_ICABrowse::sharedInstance().GetSettledDevicePlist();
        if (!list) return marks;
        const auto key = [](const foundation::Value* caps, const char* name) -> std::string {
            const foundation::Value* v = caps != nullptr ? caps->find(name) : nullptr;
            const auto n = v != nullptr ? v->asInteger() : std::nullopt;
            return n ? std::to_string(*n) : std::string("-");
        };
        for (const foundation::Value& entry : *list) {
            const foundation::Value* model = entry.find("modelName");
            if (model == nullptr || model->asString() == nullptr) continue;
            const foundation::Value* caps = entry.find("capabilities");
            marks[*model->asString()] = "cr " + key(caps, "cr") + " push " + key(caps, "push");
        }
        return marks;
    }

    bool respondsTo(Method m) const override {
        return m == kRecieveButtonInfo || m == kAddDevice || m == kChangeDevice;
    }
    void changeDevice() override { addDevice(); }
    void addDevice() override {
        std::function<void()> added;
        {
            std::lock_guard<std::mutex> lock(m_);
            added = added_;
        }
        if (added) added();
    }
    void recieveButtonInfo(const foundation::Value& info) override {
        const KELVAGENT_ButtonInfo record = buttonRecord(info);
        std::weak_ptr<orbellina::Application> weak = app;
        dispatch::mainLoop()->post([weak, record] {
            if (auto a = weak.lock()) a->buttonInfo(record);
        });
    }

    std::weak_ptr<orbellina::Application> app;

  private:
    std::mutex m_;
    std::function<void()> added_;

    static KELVAGENT_ButtonInfo buttonRecord(const foundation::Value& info) {
        KELVAGENT_ButtonInfo r;
        auto text = [&info](const char* key) -> std::optional<std::string> {
            const foundation::Value* v = info.find(key);
            if (v == nullptr) return std::nullopt;
            if (const std::string* s = v->asString()) return *s;
            return std::nullopt;
        };
        r.appName = text(KELVOAGENT_MPPS_KEY_APP_NAME);
        r.connection = text(KELVOAGENT_MPPS_KEY_CONNECTION);
        r.deviceName = text(KELVOAGENT_MPPS_KEY_DEVICE_NAME);
        if (const foundation::Value* v = info.find(KELVOAGENT_MPPS_KEY_EVENTDATA))
            if (const foundation::Value::Data* d = v->asData()) r.eventData = *d;
        r.fileID = text(KELVOAGENT_MPPS_KEY_FILEID);
        r.version = text(KELVOAGENT_MPPS_KEY_VERSION);
        r.bonjourName = text(KELVOAGENT_MPPS_KEY_BONJOUR_NAME);
        r.eventTime = text(KELVOAGENT_MPPS_KEY_EVENTTIME);
        return r;
    }
};

// The network scanner selection of the device layer: read from the
// connected-devices list and the saved choice, saved and handed to the
// running agent. An agent that does not run misses the hand-over (the
// saved file carries the choice); nothing is reported.
class LorrowNetworkSelection final : public core::NetworkSelectionPort {
  public:
    std::optional<Kelvo_ICANWSelect> get() override {
        foundation::Error error;
        const std::shared_ptr<Kelvo_ICANWSelect> select = Kelvo_ICAScanner::YsqICA_GetNWDevices(&error);
        if (!select) return std::nullopt;
        return *select;
    }
    void set(Kelvo_ICANWSelect& selection) override {
        foundation::Error error;
        Kelvo_ICAScanner::YsqICA_SetNWDevices(&selection, &error);
    }
};

// The process's scan driver: the engine's driver, its ports bound to the
// start-up's device registration, hand-off and quit, to printing and to the
// open preferences windows.
void BindScanDriver(const orbellina::RunContext& context) {
    core::BindStartupPorts(core::m_ScanModule);
    core::ScanRoadPorts ports = core::m_ScanModule.Ports();
    ports.printerCount = &print::GetPrinters;
    ports.pushScanEvent = &settingsui::PushScanEventToPreferences;
    core::m_ScanModule.SetPorts(std::move(ports));
    core::SetPrintFilesHook(&print::PrintFiles);
    core::SetScanDriver(core::MakeScanModuleDriver(core::m_ScanModule));
    // Without a screen the progress windows run the driver's jobs on the
    // calling worker, and a job that reached the printer with every page is
    // reported like any other hand-off.
    if (context.unattended) {
        std::weak_ptr<orbellina::UnattendedRun> run = context.unattended;
        core::SetPrintFilesHook([run](const std::vector<std::filesystem::path>& files, int option, int scale) {
            print::PrintResult result = print::PrintFiles(files, option, scale);
            if (result.ok())
                if (auto r = run.lock()) r->handedOff("the printer", files);
            return result;
        });
        context.unattended->setProgressJob(
            [](const orbellina::ProgressRequest& r, const core::ProgressCallback& progress) {
                return core::m_ScanModule.RunProgressJob(r.scanId, r.argument, r.xformType, r.messageId, progress);
            });
    }
}

// The windows behind the core's window ports. An unattended run keeps its
// headless hosts unless it asked for the windows (--windows); otherwise the
// control engine's services over the core and the factories of the toolkit's
// windows are installed here: preferences, the generic dialog window and
// stitching. With --windows the dialogs answer from the run's script and each
// window shown is logged.
void InstallWindows(const orbellina::RunContext& context) {
    if (context.unattended && !context.commandLine.windows) return;
    settingsui::InstallCoreServices();
    settingsui::InstallPreferencesWindows();
    dialogs::DialogServices services;
    if (const std::shared_ptr<orbellina::UnattendedRun> run = context.unattended) {
        services.scripted = [run](int dialogId, const std::string& title) -> std::optional<int> {
            return run->answerDialog(dialogId, title);
        };
        services.shown = [run](int dialogId, const std::string& title) { run->windowShown(dialogId, title); };
    }
    dialogs::InstallDialogWindows(std::move(services));
    stitch::InstallStitchWindows();
}

}  // namespace

int main(int argc, char** argv) {
    // Before any display, lock or socket is touched.
    if (const std::optional<int> code = foundation::answerInfoRequest(argc, argv, "orbellina", orbellina::Usage()))
        return *code;
    foundation::runWithOneRecognitionThread(argv);
    // Before any thread starts: it sets an environment variable.
    PrepareScannerLibraries();
    auto browser = std::make_shared<LorrowBrowser>();
    orbellina::Bindings bindings;
    bindings.install = [browser](const orbellina::RunContext& context) {
        BindScanDriver(context);
        InstallWindows(context);
        core::SetDeviceBrowserPort(browser);
        core::SetNetworkSelectionPort(std::make_shared<LorrowNetworkSelection>());
        Kelvo_ICABrowse::sharedInstance().setDelegate(browser);
        Kelvo_ICABrowse::sharedInstance().startBrowse();
        return true;
    };
    // The toolkit, and the scanner views of the device layer's backends that
    // the driver-dialog function shows in the driver's own window.
    bindings.startToolkit = [](int& argc, char** argv, std::function<void(bool)> onActiveChanged,
                               std::function<void()> onQuitAsked) {
        std::shared_ptr<void> app =
            ui::qt::startApplication(argc, argv, std::move(onActiveChanged), std::move(onQuitAsked));
        if (app) Kelvo_InstallScannerViews();
        return app;
    };
    bindings.ready = [browser](const std::shared_ptr<orbellina::Application>& app) {
        browser->app = app;
        // The probe watches the toolkit's windows, which exist from here on.
        dialogs::InstallUiProbe();
    };
    const int code = orbellina::runApplication(argc, argv, bindings);
    // A choice applied just before the end (a registration by launch option)
    // reaches the agent and its file first.
    core::DrainAgentQueue();
    // A refresh lists scanners before their probes' test scans end; those
    // scans end (their findings stored, their work folders removed) before
    // the process goes. A probe past the bound is cancelled.
    endCapabilityProbes(10);
    Kelvo_ICABrowse::sharedInstance().stopBrowse();
    // The device layer's threads run until the process ends: the SANE
    // backends' own exit-time objects are gone before any exit handler could
    // end SANE (sane_exit then crashes in a backend), so the process ends here.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
