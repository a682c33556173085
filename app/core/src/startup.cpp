// The main start-up, the end of a start, push events and the quit decision.
#include "core/startup.h"

#include <algorithm>
#include <map>
#include <set>

#include "appleevents/transport.h"
#include "core/dialogs.h"
#include "core/interface.h"
#include "core/launch.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"
#include "core/stitch_port.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "orb_ids.h"

namespace core {

DeviceBrowserPort::~DeviceBrowserPort() = default;
void DeviceBrowserPort::SetDeviceAddedHandler(std::function<void()>) {}
std::map<std::string, std::string> DeviceBrowserPort::FindingsMarks() { return {}; }

namespace {

std::mutex& browserMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<DeviceBrowserPort>& browserSlot() {
    static std::shared_ptr<DeviceBrowserPort> p;
    return p;
}

// A failing step of the start, named after the step.
struct StartFailure {
    const char* step;
};

constexpr int kProgressRefresh = 8126;

}  // namespace

void SetDeviceBrowserPort(std::shared_ptr<DeviceBrowserPort> port) {
    std::lock_guard<std::mutex> lock(browserMutex());
    browserSlot() = std::move(port);
}

std::shared_ptr<DeviceBrowserPort> GetDeviceBrowserPort() {
    std::lock_guard<std::mutex> lock(browserMutex());
    return browserSlot();
}

std::mutex& RefreshLock() {
    static std::mutex m;
    return m;
}

namespace {
std::atomic<bool> g_refreshBeside{false};
}  // namespace

bool DeviceRefreshBeside() { return g_refreshBeside.load(); }

// What the refresh beside the main window shares with its workers: they reach
// the delegate only while it lives.
struct AppDelegate::Beside {
    std::mutex m;
    AppDelegate* app = nullptr;  // null once the delegate is gone
    bool applyQueued = false;    // an ApplyDevices is queued and has not begun
    bool registered = false;     // this start's devices are registered
    // The names of the device list when the devices were registered: a
    // device reported again does not ask the engine again.
    std::set<std::string> known;
    // The findings marks of the devices as they were registered: a device
    // whose test scan ends after it was registered is registered again.
    std::map<std::string, std::string> marks;
};

namespace {

// Waits up to 2 s of clock, in 100 ms steps, for the agent to run or not.
bool waitAgent(bool running) {
    for (int i = 0; i < 20; ++i) {
        if (loginitem::isRunning(foundation::kAgentBundleId) == running) return true;
        dispatch::sleepFor(std::chrono::milliseconds(100));
    }
    return loginitem::isRunning(foundation::kAgentBundleId) == running;
}

}  // namespace

void CheckAgentPath() {
    appleevents::Peer peer;
    if (!appleevents::isRunning(foundation::kAgentBundleId, &peer) || peer.pid <= 0) return;
    std::error_code ec;
    const std::filesystem::path running =
        std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec);
    const std::filesystem::path own = std::filesystem::weakly_canonical(loginitem::agentProgram(), ec);
    if (!running.empty() && running == own) return;
    loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, false);
    waitAgent(false);
    loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, true);
    waitAgent(true);
}

AppDelegate::AppDelegate(std::shared_ptr<dispatch::TaskTarget> main)
    : main_(std::move(main)), beside_(std::make_shared<Beside>()) {
    beside_->app = this;
    SetEndOrbelleHook([this](int token) { EndOrbelle(token); });
    // The last window closed ends the program (refused while a start or a
    // scan runs: a start that ends without windows asks again).
    WindowRegistry::shared().setLastClosedObserver([] { RequestQuitWithoutWindows(); });
}

AppDelegate::~AppDelegate() {
    WindowRegistry::shared().setLastClosedObserver(nullptr);
    SetEndOrbelleHook(nullptr);
    {
        // Waits for an ApplyDevices under way; none begins after this.
        std::lock_guard<std::mutex> lock(beside_->m);
        beside_->app = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_);
    retry_.cancel();
}

void AppDelegate::SetArguments(std::vector<std::string> arguments) {
    std::lock_guard<std::mutex> lock(m_);
    arguments_ = std::move(arguments);
}

bool AppDelegate::DidFinishLaunching(std::optional<appleevents::AppleEvent> launchingEvent, bool checkAgent) {
    {
        std::lock_guard<std::mutex> lock(m_);
        currentEvent_ = launchingEvent;
        reopen_ = false;
    }
    if (checkAgent) dispatch::globalQueue(dispatch::Priority::Default)->post([] { CheckAgentPath(); });
    if (launchingEvent) {
        if (const auto record = ExtractPushEventData(*launchingEvent); record && record->eventData) {
            const uint32_t page = GetPushScanPageID(*record->eventData);
            if (page == kPushPageCancel) return false;
            m_pageID = page;
        }
    }
    StartOrbelle(kFirstStartToken);
    return true;
}

void AppDelegate::StartOrbelle(int token) {
    startPending_ = true;
    dispatch::globalQueue(dispatch::Priority::High)->post([this, token] { StartOrbelleMain(token); });
}

void AppDelegate::StartOrbelleMain(int token) {
    startPending_ = true;
    terminateCancel_ = true;
    const int slot = slotOf(token);
    bool owner = false;  // whether this start initialised its slot
    std::shared_ptr<ScanDriver> driver = GetScanDriver();
    try {
        std::optional<appleevents::AppleEvent> event;
        std::optional<KELVAGENT_ButtonInfo> record;
        std::vector<std::string> arguments;
        {
            std::lock_guard<std::mutex> lock(m_);
            uicid_ = token;
            if (token == kSecondStartToken) {
                reopen_ = true;
            } else if (reopen_) {
                throw StartFailure{"Exception Error"};
            }
            event = currentEvent_;
            record = std::move(mpps_);
            mpps_.reset();
            // A later start takes its options from its own event only: the
            // command line is the first launch's.
            if (token != kSecondStartToken) arguments = arguments_;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(slotMutex_);
            // A slot still in use by a running start is not touched.
            if (initialized_[slot] || locks_[slot].held())
                throw StartFailure{"m_pLockByCategory or m_pLockByCtrlID is not NULL"};
            if (!driver) throw StartFailure{"m_ScanModule.LoadModule"};
            driver->LoadModule();
            if (!m_UIControll.IsLoaded()) m_UIControll.LoadModule();
            if (!m_UIControll.Initialize(token)) {
                driver->ReleaseModule();
                throw StartFailure{"m_UIControll.Initialize"};
            }
            initialized_[slot] = true;
            owner = true;
        }

        CInterface::InitializeOSInfomation(token);

        signed char refresh = 0;
        LaunchInput input;
        input.event = event ? &*event : nullptr;
        input.arguments = std::move(arguments);
        if (!CInterface::AnalysisOption(token, record, input, refresh))
            throw StartFailure{"CInterface::AnalysisOption"};

        const std::shared_ptr<DeviceBrowserPort> browser = GetDeviceBrowserPort();
        const bool listEmpty = !browser || browser->ConnectedDevices().empty();
        std::map<std::string, std::string> marks;  // read before the devices are registered
        // The main window does not wait for the scanners: an empty list is
        // refreshed beside it. Everything else needs the list first.
        const bool beside = browser && listEmpty && refresh == 0 && token == kFirstStartToken &&
                            m_UIControll.GetValue(token, 0x10002) == kDlgMainWindow;
        const bool refreshed = browser && (listEmpty || refresh != 0) && !beside;
        int page = 0;
        if (refreshed) {
            page = m_UIControll.GetValue(token, 0x10002);
            driver->SetUpdateDeviceFlg(1);
            // The start window waits while the refresh flag is set.
            dispatch::globalQueue(dispatch::Priority::High)->post([token] {
                std::unique_ptr<DlgMain> dlg = MakeDlgMain();
                if (!dlg) return;
                dlg->SetUICID(token);
                dlg->setScanID(kProgressRefresh);
                dlg->setCtrlID(kDlgProgress);
                dlg->setWindowTitle(9153);
                dlg->setArgument(nullptr);
                dlg->setXFromType(0);
                dlg->setMessageID(1);
                dlg->DoModal(nullptr, kShowModal);
            });
            std::lock_guard<std::mutex> lock(RefreshLock());
            browser->RefreshList("");
        }
        if (browser && !beside && token == kFirstStartToken) marks = browser->FindingsMarks();

        if (!SettingsUsable(token, m_UIControll.Update(token, 0))) {
            driver->SetUpdateDeviceFlg(0);
            throw StartFailure{"m_UIControll.Update"};
        }
        if (beside) {
            // Nothing registered yet: the devices come with the refresh.
        } else if (listEmpty || refresh == 0) {
            if (!driver->InitializeDeviceInfomation(token)) {
                driver->SetUpdateDeviceFlg(0);
                throw StartFailure{"m_ScanModule.InitializeDeviceInfomation"};
            }
        } else if (!driver->UpdateDeviceInfomation(token)) {
            driver->SetUpdateDeviceFlg(0);
            throw StartFailure{"m_ScanModule.UpdateDeviceInfomation"};
        }
        if (!SettingsUsable(token, m_UIControll.Update(token, 1))) {
            driver->SetUpdateDeviceFlg(0);
            throw StartFailure{"m_UIControll.Update"};
        }
        if (refreshed) {
            SetNWPushScanSettings(ids::control::kDevice, token, false, true, false);
            driver->SetUpdateDeviceFlg(0);
            m_UIControll.SetValue(token, 0x10002, page);
        }

        CInterface::InitializeOSInfomation2(token);

        const int function = m_UIControll.GetValue(token, 0x10002);
        const std::string caller = m_UIControll.GetString(token, 0x20001);
        {
            std::lock_guard<std::recursive_mutex> lock(slotMutex_);
            if (locks_[slot].take(token, function, caller) != LockAnswer::Taken) throw StartFailure{"Exception Error"};
        }

        if (browser && token == kFirstStartToken && function == kDlgMainWindow) {
            // The main window takes the devices found from now on.
            {
                std::lock_guard<std::mutex> lock(beside_->m);
                beside_->registered = !beside;
                beside_->known.clear();
                beside_->marks = std::move(marks);
                if (!beside) {
                    for (const std::string& name : browser->ConnectedDevices()) beside_->known.insert(name);
                }
            }
            WatchDevices(token, browser);
            if (beside) RefreshBeside(token, browser);
        }
        const int answer = driver->ExecFunction(nullptr, m_UIControll.GetValue(token, 0x10002), token);

        if (((driver->GetScanModuleLastError() >> 8) & 0xFF) == 0xEA) {
            // The device's capabilities changed: register again and rebuild the windows.
            driver->UpdateDeviceInfomation(token);
            m_UIControll.Update(token, 2);
            if (main_) {
                main_->post([] {
                    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
                        if (w.kind == WindowKind::MainDialog && w.relayout) w.relayout();
                    }
                });
            }
        }
        if (token != kSecondStartToken && answer == kExecFinished) EndOrbelle(token);
    } catch (const StartFailure&) {
        if (token == kSecondStartToken && owner) EndOrbelle(token);
        terminateCancel_ = false;
    } catch (...) {
        // Any other failure ends the start the same way and is passed on.
        if (token == kSecondStartToken && owner) EndOrbelle(token);
        startEnded(token);
        throw;
    }
    startEnded(token);
}

void AppDelegate::WatchDevices(int token, const std::shared_ptr<DeviceBrowserPort>& browser) {
    std::weak_ptr<Beside> weak = beside_;
    // Each device added, now or later, is given to the model once the applies
    // queued before it have run (a burst of devices makes one apply).
    browser->SetDeviceAddedHandler([weak, token] {
        const std::shared_ptr<Beside> b = weak.lock();
        if (!b) return;
        {
            std::lock_guard<std::mutex> lock(b->m);
            if (b->app == nullptr || b->applyQueued) return;
            b->applyQueued = true;
        }
        dispatch::globalQueue(dispatch::Priority::Default)->post([weak, token] {
            const std::shared_ptr<Beside> b = weak.lock();
            if (!b) return;
            std::lock_guard<std::mutex> lock(b->m);
            b->applyQueued = false;
            if (b->app != nullptr) b->app->ApplyDevices(token, false);
        });
    });
}

void AppDelegate::RefreshBeside(int token, std::shared_ptr<DeviceBrowserPort> browser) {
    std::weak_ptr<Beside> weak = beside_;
    g_refreshBeside = true;
    // A scan asked for meanwhile waits for the list, as after a refresh at the start.
    if (std::shared_ptr<ScanDriver> driver = GetScanDriver()) driver->SetUpdateDeviceFlg(1);
    dispatch::globalQueue(dispatch::Priority::Default)->post([weak, token, browser] {
        {
            std::lock_guard<std::mutex> lock(RefreshLock());
            browser->RefreshList("");
        }
        const std::shared_ptr<Beside> b = weak.lock();
        g_refreshBeside = false;
        if (std::shared_ptr<ScanDriver> driver = GetScanDriver()) driver->SetUpdateDeviceFlg(0);
        if (!b) return;
        std::lock_guard<std::mutex> lock(b->m);
        // The last apply also takes the busy mark off the main window's scanner list.
        if (b->app != nullptr) b->app->ApplyDevices(token, true);
    });
}

namespace {

// Whether a window other than the main one is open: a box over the main
// window, the preferences, a function's window or page.
bool OtherWindowOpen() {
    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
        if (w.kind != WindowKind::MainDialog || w.dialogId != kDlgMainWindow) return true;
    }
    return false;
}

}  // namespace

void AppDelegate::ApplyDevices(int token, bool lookEnded) {
    const std::shared_ptr<DeviceBrowserPort> browser = GetDeviceBrowserPort();
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(slotMutex_);
        if (!initialized_[slotOf(token)] || !driver) return;
    }
    {
        // The first devices are registered when the look ends, all at once
        // and in their order, as a start that waited for them would; those
        // found after it join them.
        if (!beside_->registered && !lookEnded) return;
        // A scan keeps the devices it began with, and a window open over the
        // main one keeps the page it shows: the list follows once they end.
        if (driver->IsScanning() || OtherWindowOpen()) {
            std::weak_ptr<Beside> weak = beside_;
            dispatch::after(std::chrono::seconds(1), dispatch::globalQueue(dispatch::Priority::Default),
                            [weak, token, lookEnded] {
                                const std::shared_ptr<Beside> b = weak.lock();
                                if (!b) return;
                                std::lock_guard<std::mutex> lock(b->m);
                                if (b->app != nullptr) b->app->ApplyDevices(token, lookEnded);
                            });
            return;
        }
        const std::vector<std::string> listed = browser ? browser->ConnectedDevices() : std::vector<std::string>{};
        const std::map<std::string, std::string> marks =
            browser ? browser->FindingsMarks() : std::map<std::string, std::string>{};
        // Only a name neither known nor registered asks the engine.
        std::map<std::string, int> registered;  // name to slot
        const int count = std::max(0, m_UIControll.GetValue(token, 0x200FFFF));
        for (int slot = 0; slot < count; ++slot)
            registered.emplace(m_UIControll.GetString(token, 0x2000001 + slot), slot);
        const bool fresh = std::any_of(listed.begin(), listed.end(), [&](const std::string& name) {
            return beside_->known.count(name) == 0 && registered.count(name) == 0;
        });
        // Registered devices whose findings (a test scan ending after the
        // look) changed since: their tables and pages depend on them.
        std::vector<std::pair<std::string, int>> stale;
        if (beside_->registered) {
            for (const auto& [name, mark] : beside_->marks) {
                const auto now = marks.find(name);
                const auto slot = registered.find(name);
                if (now != marks.end() && now->second != mark && slot != registered.end())
                    stale.emplace_back(name, slot->second);
            }
        }
        if (fresh || !stale.empty()) {
            // The first devices are registered and their settings read as at
            // the start; later ones join them as at a refresh of the list,
            // and the current device stays the current one. The engine's
            // calls end on the main thread: no lock the main thread takes is
            // held meanwhile, and a quit waits until the devices are in.
            applying_ = true;
            struct Applied {
                AppDelegate& app;
                ~Applied() {
                    app.applying_ = false;
                    // A quit asked meanwhile goes on now.
                    if (app.quitAfterApply_.exchange(false)) RequestQuit();
                }
            } applied{*this};
            // A device registered again keeps its slot; the model's update
            // for a device change then builds its pages from the findings and
            // keeps what the person set.
            bool redone = false;
            for (const auto& [name, slot] : stale) {
                if (CInterface::SetDevice(token, name, slot)) {
                    redone = true;
                    beside_->marks[name] = marks.at(name);
                }
            }
            bool answered = false;
            bool added = false;
            if (fresh && !beside_->registered) {
                answered = added = beside_->registered = driver->InitializeDeviceInfomation(token);
                if (added) m_UIControll.Update(token, 1);
            } else {
                if (fresh) {
                    const int joined = driver->AddNewDevices(token);
                    answered = joined >= 0;
                    added = joined > 0;
                }
                if (added || redone) m_UIControll.Update(token, 2);
            }
            if (answered) {
                beside_->known.insert(listed.begin(), listed.end());
                // The marks of the devices as now registered.
                for (const std::string& name : listed) {
                    if (const auto it = marks.find(name); it != marks.end()) beside_->marks.emplace(name, it->second);
                }
            }
            changed = added || redone;
            if (changed) SetNWPushScanSettings(ids::control::kDevice, token, false, true, false);
        }
    }
    // The main window is laid out again only for new or changed devices or
    // to take its busy mark away.
    if (!main_ || (!changed && !lookEnded)) return;
    main_->post([] {
        for (const OpenWindow& w : WindowRegistry::shared().windows()) {
            if (w.kind == WindowKind::MainDialog && w.dialogId == kDlgMainWindow && w.relayout) w.relayout();
        }
    });
}

void AppDelegate::startEnded(int token) {
    std::function<void(int)> observer;
    {
        std::lock_guard<std::mutex> lock(m_);
        observer = startEndedObserver_;
    }
    if (observer) observer(token);
    bool started = false;
    {
        // A request that arrived while this start ran starts now; the pending
        // mark goes from this start to that one without a gap, so neither a
        // quit nor another request comes between them.
        std::lock_guard<std::mutex> lock(m_);
        std::lock_guard<std::mutex> idle(idleMutex_);
        startPending_ = false;
        started = startWaitingLocked();
    }
    idle_.notify_all();
    if (started) return;
    if (WindowRegistry::shared().empty()) {
        terminateCancel_ = false;
        quitAfterStart_ = false;
        RequestQuitWithoutWindows();
    }
    terminateCancel_ = false;
    if (quitAfterStart_.exchange(false)) RequestQuit();
}

bool AppDelegate::WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(idleMutex_);
    return idle_.wait_for(lock, limit, [this] { return !startPending_.load(); });
}

void AppDelegate::EndOrbelle(int token) {
    std::lock_guard<std::recursive_mutex> lock(slotMutex_);
    const int slot = slotOf(token);
    if (!initialized_[slot]) return;
    if (std::shared_ptr<ScanDriver> driver = GetScanDriver()) driver->ReleaseModule();
    m_UIControll.Terminate(token);
    m_UIControll.ReleaseModule(token);
    initialized_[slot] = false;
    locks_[slot].release();
}

void AppDelegate::ReleaseLocksNow() {
    std::unique_lock<std::recursive_mutex> lock(slotMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (StartLocks& l : locks_) l.release();
}

bool AppDelegate::SlotInitialized(int token) const {
    std::lock_guard<std::recursive_mutex> lock(slotMutex_);
    return initialized_[slotOf(token)];
}

bool AppDelegate::SlotLocksHeld(int token) const {
    std::lock_guard<std::recursive_mutex> lock(slotMutex_);
    return locks_[slotOf(token)].held();
}

bool AppDelegate::refreshBusy() {
    if (!RefreshLock().try_lock()) return true;
    RefreshLock().unlock();
    return false;
}

bool AppDelegate::busyLocked() {
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    return (driver && driver->IsScanning()) || mpps_.has_value() || startPending_ || applying_ || refreshBusy();
}

bool AppDelegate::requestLocked(WaitingRequest request) {
    if (request.kind != WaitingRequest::Kind::Reopen || !waiting_ || waiting_->kind == WaitingRequest::Kind::Reopen)
        waiting_ = std::move(request);
    if (startWaitingLocked()) return true;
    if (!retry_.isActive()) retry_ = dispatch::after(std::chrono::seconds(1), main_, [this] { retryWaiting(); });
    return false;
}

bool AppDelegate::startWaitingLocked() {
    if (!waiting_ || busyLocked()) return false;
    WaitingRequest request = std::move(*waiting_);
    waiting_.reset();
    switch (request.kind) {
        case WaitingRequest::Kind::Reopen:
            currentEvent_ = std::move(request.event);
            break;
        case WaitingRequest::Kind::Event:
            if (request.event) {
                if (const auto record = ExtractPushEventData(*request.event); record && record->eventData)
                    m_pageID = GetPushScanPageID(*record->eventData);
            }
            currentEvent_ = std::move(request.event);
            break;
        case WaitingRequest::Kind::Button:
            mpps_ = std::move(request.record);
            break;
    }
    StartOrbelle(kSecondStartToken);
    return true;
}

void AppDelegate::retryWaiting() {
    std::lock_guard<std::mutex> lock(m_);
    if (!waiting_ || startWaitingLocked()) return;
    retry_ = dispatch::after(std::chrono::seconds(1), main_, [this] { retryWaiting(); });
}

bool AppDelegate::RequestWaiting() const {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_.has_value();
}

void AppDelegate::DropWaitingRequest() {
    std::lock_guard<std::mutex> lock(m_);
    waiting_.reset();
}

void AppDelegate::OnStartEnded(std::function<void(int token)> observer) {
    std::lock_guard<std::mutex> lock(m_);
    startEndedObserver_ = std::move(observer);
}

bool AppDelegate::ShouldHandleReopen(std::optional<appleevents::AppleEvent> event) {
    // The open windows come to the front at once, also while the program is
    // busy: a person who starts it again is looking for them.
    WindowRegistry::shared().raiseAll();
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    std::lock_guard<std::mutex> lock(m_);
    // During a scan the event is where a push answer looks for it; a start
    // not yet under way reads its own event, which must stay.
    if (driver && driver->IsScanning()) currentEvent_ = event;
    return requestLocked({WaitingRequest::Kind::Reopen, std::move(event), std::nullopt});
}

void AppDelegate::HandleAppleEvent(const appleevents::AppleEvent& event) {
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    if (driver && driver->IsScanning()) {
        {
            std::lock_guard<std::mutex> lock(m_);
            currentEvent_ = event;
        }
        // Answered the next-page question of the running scan, or waits.
        if (ExecutePushEvent() != 0) return;
    }
    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
        if (w.kind == WindowKind::Stitch) return;
    }
    const auto record = ExtractPushEventData(event);
    if (record && record->eventData && GetPushScanPageID(*record->eventData) == kPushPageCancel) return;
    std::lock_guard<std::mutex> lock(m_);
    requestLocked({WaitingRequest::Kind::Event, event, std::nullopt});
}

int AppDelegate::ExecutePushEvent() {
    std::optional<KELVAGENT_ButtonInfo> record;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (currentEvent_) record = ExtractPushEventData(*currentEvent_);
    }
    if (!record) return 0;
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    std::string device = driver ? driver->GetBonjourName() : std::string();
    if (device.empty()) {
        device = m_UIControll.GetString(kFirstStartToken, m_UIControll.GetValue(kFirstStartToken, 0x2000000));
    }
    if (device != record->bonjourName.value_or("")) return 0;

    std::optional<OpenWindow> question;
    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
        if (w.kind == WindowKind::MainDialog && w.dialogId == kDlgNextPage) {
            question = w;
            break;
        }
    }
    if (!question) return 0;
    if (!record->eventData) return 1;
    const uint32_t page = GetPushScanPageID(*record->eventData);
    if (page == kPushPageCancel) {
        if (question->pressCancel) question->pressCancel();
        m_pageID = 0;
        return 1;
    }
    if (page != ids::page::kPushPdf) return 1;
    const uint32_t current = m_pageID;
    if (current == 0 || current == ids::page::kPushSend || current == ids::page::kPushPdf) {
        if (question->pressOK) question->pressOK();
        m_pageID = ids::page::kPushPdf;
    }
    return 1;
}

void AppDelegate::RecieveButtonInfo(const KELVAGENT_ButtonInfo& record) {
    std::lock_guard<std::mutex> lock(m_);
    requestLocked({WaitingRequest::Kind::Button, std::nullopt, record});
}

TerminateReply AppDelegate::ShouldTerminate() {
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    if (applying_) {
        // Devices are being registered (a moment): the quit follows.
        quitAfterApply_ = true;
        return TerminateReply::Cancel;
    }
    const bool scanning = driver && driver->IsScanning();
    if (scanning || terminateCancel_ || startPending_ || RequestWaiting()) {
        // A function finishing its work (its files handed on, its windows
        // closing) after the scan: the quit follows when it has ended, rather
        // than being dropped. A scan itself or a request waiting refuses it.
        if (!scanning && !RequestWaiting()) quitAfterStart_ = true;
        return TerminateReply::Cancel;
    }
    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
        if (!w.shouldClose) continue;
        const bool closes = w.shouldClose();
        if (closes && w.kind == WindowKind::Stitch) {
            // The stitch window closed as a cancel; quit once its scan is over.
            dispatch::globalQueue(dispatch::Priority::High)->post([driver] {
                while (driver && driver->IsScanning()) dispatch::sleepFor(std::chrono::seconds(1));
                RequestQuit();
            });
            return TerminateReply::Cancel;
        }
        if (!closes) return TerminateReply::Cancel;
    }
    if (driver && driver->IsImageSaving()) return TerminateReply::Cancel;
    return TerminateReply::Now;
}

void AppDelegate::WillTerminate() {
    {
        std::lock_guard<std::mutex> lock(m_);
        retry_.cancel();
        waiting_.reset();
    }
    EndOrbelle(kFirstStartToken);
}

}  // namespace core
