// The application's life without a toolkit: the main start-up of every start
// (first launch, reopen, an open-application event, a scanner button), the
// end of a start, the push events, and the quit decision. The program calls
// it from its event loop and supplies the quit itself (RequestQuit).
//
// Two start slots: slot 0 for the first start (token 123456), slot 1 for
// every later one (654321). A start owns its slot only once it has
// initialised it; only the owner ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"
#include "core/locks.h"
#include "dispatch/target.h"
#include "dispatch/timer.h"
#include "lorrow/button_info.h"
#include "orb_ids.h"

namespace core {

// The device layer's list of connected devices, as the start-up uses it.
class DeviceBrowserPort {
  public:
    virtual ~DeviceBrowserPort();
    // Model names of the connected-devices list; empty when there is none.
    virtual std::vector<std::string> ConnectedDevices() = 0;
    // Refreshes the list (start, wait, stop). A non-empty bonjourSelection is
    // published to the device layer for the refresh only.
    virtual void RefreshList(const std::string& bonjourSelection) = 0;
    // Called (on any thread) each time a device is added to the list, during
    // a refresh or after it (a network scanner found late), and each time a
    // listed device's record gains its test scan's findings; a null handler
    // ends the calls.
    virtual void SetDeviceAddedHandler(std::function<void()> handler);
    // A mark of each listed device's test-scan findings (model name to mark):
    // a device whose mark changes after it was registered has its settings
    // pages built again. None by default.
    virtual std::map<std::string, std::string> FindingsMarks();
};
// Installed by the program; without one no refresh runs and the list is empty.
void SetDeviceBrowserPort(std::shared_ptr<DeviceBrowserPort> port);
std::shared_ptr<DeviceBrowserPort> GetDeviceBrowserPort();
// Held around every device-list refresh; paths that must not wait only try it.
std::mutex& RefreshLock();
// Whether the device list is being refreshed beside the open main window (its
// scanner list shows that it is looking).
bool DeviceRefreshBeside();

// Push page of event data (byte 19): 3344, 3317, 3316, 3339, 3319, 3319,
// 3334 (cancel); 0 for higher bytes or data under 20 bytes.
inline constexpr uint32_t kPushPageCancel = ids::page::kPushCancel;
uint32_t GetPushScanPageID(const std::vector<uint8_t>& eventData);
// The button record of an event: its flattened items when they hold event
// bytes, at least eight items with the bytes at the fourth; else none.
std::optional<KELVAGENT_ButtonInfo> ExtractPushEventData(const appleevents::AppleEvent& event);

// When the running agent is not the application's own agent program, it is
// switched off and on again from the own program, waiting up to 2 s of clock
// for each. Nothing when no agent runs or it runs from the own program. Runs
// on a worker at launch (it may wait up to 4 s).
void CheckAgentPath();

enum class TerminateReply { Now, Cancel };

class AppDelegate {
  public:
    // `main` runs what the main thread runs (the button retry); the start
    // itself runs on the high-priority global queue.
    explicit AppDelegate(std::shared_ptr<dispatch::TaskTarget> main);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The command-line arguments (without the program path and without the
    // program's own "--" options).
    void SetArguments(std::vector<std::string> arguments);

    // Launching finished: keeps the launching event, reads its button
    // record and starts with 123456. False when the record's page is cancel:
    // the application then quits at once and nothing starts. checkAgent runs
    // CheckAgentPath on a worker (an unattended run leaves the agent alone).
    bool DidFinishLaunching(std::optional<appleevents::AppleEvent> launchingEvent, bool checkAgent = true);

    // Posts a start; sets the start-pending mark at once, so that events
    // arriving before the worker runs do not start a second one.
    void StartOrbelle(int token);
    // The start itself (what StartOrbelle runs on the worker).
    void StartOrbelleMain(int token);
    void EndOrbelle(int token);

    // A reopen, an 'aevt'/'oapp' event and a button record arriving while a
    // start runs, a scan runs or the device list is refreshed are not lost:
    // one request waits and starts as soon as the start ends (or, while only
    // a scan runs, at the next check, each second of clock). A newer request
    // takes the waiting one's place, except that a reopen never replaces a
    // request of its own (it would lose its options or record).

    // A reopen (main thread): the open windows come to the front; true when
    // a start began now, false when it waits or is refused.
    bool ShouldHandleReopen(std::optional<appleevents::AppleEvent> event);
    // An 'aevt'/'oapp' event while running.
    void HandleAppleEvent(const appleevents::AppleEvent& event);
    // 1 when the event answered an open next-page question, else 0.
    int ExecutePushEvent();
    // The device layer's button callback.
    void RecieveButtonInfo(const KELVAGENT_ButtonInfo& record);
    // Whether a request waits for the program to be free.
    bool RequestWaiting() const;
    // Forgets a waiting request (an interrupt: nothing new starts).
    void DropWaitingRequest();
    // Told the token of every start that has ended (on the start's worker,
    // before a waiting request starts); set before the first start.
    void OnStartEnded(std::function<void(int token)> observer);

    // Cancel while a scan, a start or a waiting request is in progress.
    TerminateReply ShouldTerminate();
    // Ends the first start's slot (quit).
    void WillTerminate();
    // Releases the cross-process locks of both slots without ending their
    // starts, for a program that ends at once (any thread; skipped while a
    // start takes or releases its locks).
    void ReleaseLocksNow();

    bool StartPending() const { return startPending_.load(); }
    bool SlotInitialized(int token) const;
    bool SlotLocksHeld(int token) const;
    // Waits (real time, at most `limit`) until no start is pending; tests.
    bool WaitIdle(std::chrono::milliseconds limit) const;

  private:
    static int slotOf(int token) { return token == 654321 ? 1 : 0; }
    void startEnded(int token);
    // The main window opens with the scanners registered so far; the refresh
    // an empty list needs runs beside it on a worker, and every device added
    // (then or later) reaches the first start's model and the main window.
    void RefreshBeside(int token, std::shared_ptr<DeviceBrowserPort> browser);
    // Gives each device the browser adds, now or later, to the model.
    void WatchDevices(int token, const std::shared_ptr<DeviceBrowserPort>& browser);
    // Registers the list's devices not registered yet, registers again those
    // whose findings mark changed since they were registered, and lays the
    // main window out again when there were any or when the look has ended
    // (lookEnded); waits while a scan runs or another window is open, and
    // does nothing while the list is empty or the slot ended.
    void ApplyDevices(int token, bool lookEnded);
    struct Beside;
    bool refreshBusy();
    // A request held while the program is busy.
    struct WaitingRequest {
        enum class Kind { Reopen, Event, Button } kind;
        std::optional<appleevents::AppleEvent> event;
        std::optional<KELVAGENT_ButtonInfo> record;
    };
    // Callers hold m_.
    bool busyLocked();
    // Keeps the request as the waiting one (a reopen does not replace an
    // event or a record) and starts it when the program is free, else
    // retries each second; true when it started now.
    bool requestLocked(WaitingRequest request);
    // Starts the waiting request when the program is free; true when it did.
    bool startWaitingLocked();
    void retryWaiting();

    std::shared_ptr<dispatch::TaskTarget> main_;
    mutable std::recursive_mutex slotMutex_;  // EndOrbelle and slot state
    bool initialized_[2] = {false, false};
    StartLocks locks_[2];

    mutable std::mutex m_;  // the fields below
    std::vector<std::string> arguments_;
    std::optional<appleevents::AppleEvent> currentEvent_;
    std::optional<KELVAGENT_ButtonInfo> mpps_;  // handed to the next start
    std::optional<WaitingRequest> waiting_;     // retried each second while busy
    dispatch::Timer retry_;
    std::function<void(int)> startEndedObserver_;
    bool reopen_ = false;
    int uicid_ = 0;

    std::atomic<bool> startPending_{false};
    std::atomic<bool> terminateCancel_{false};
    mutable std::mutex idleMutex_;
    mutable std::condition_variable idle_;
    std::shared_ptr<Beside> beside_;
    std::atomic<bool> applying_{false};        // devices found beside the main window are registered
    std::atomic<bool> quitAfterApply_{false};  // a quit came during that registration
    std::atomic<bool> quitAfterStart_{false};  // a quit came while a function was finishing
};

}  // namespace core
