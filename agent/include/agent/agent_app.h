// The agent application: listens for the network selection and the quit
// event on its bundle id, keeps the Bonjour directory and the poller
// manager, and refreshes the pollers on one serial queue (every 20 s, 1 s
// after start, after a stored selection and when the directory learns a
// scanner). It shuts down pollers first (all at once, within a deadline),
// then the directory, then its socket.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/directory.h"
#include "agent/manager.h"
#include "appleevents/transport.h"
#include "dispatch/queue.h"
#include "dispatch/timer.h"
#include "usb/usb.h"

namespace agent {

struct AgentOptions {
    std::string bundleId = kAgentBundleId;
    std::string version;
    std::filesystem::path selectionFile;  // empty: agentSelectionFile()
    std::filesystem::path eventFolder;    // empty: eventFileFolder()
    std::shared_ptr<bonjour::Backend> bonjourBackend;
    std::shared_ptr<usb::Context> usbContext;
    std::uint16_t usbVendorID = 0;
    std::shared_ptr<Launcher> launcher;
    std::function<std::optional<std::string>()> userName = systemUserName;
    std::function<std::string()> computerName = systemComputerName;
    // Replaces the real pollers (tests).
    PollerFactory factory;
    // The time shutdown may take before the process must be gone.
    dispatch::Duration shutdownBudget = std::chrono::milliseconds(4000);
};

class KELVAGENT_AppDelegate {
  public:
    explicit KELVAGENT_AppDelegate(AgentOptions options);
    ~KELVAGENT_AppDelegate();

    // Listens on the bundle id; false with *error set when it cannot
    // (kErrAlreadyRunning: another agent answers).
    bool applicationWillFinishLaunching(foundation::Error* error = nullptr);
    // Browsing, the manager, the 20 s timer and the first refresh 1 s later.
    void applicationDidFinishLaunching();
    // Pollers, then the directory, then the socket.
    void applicationWillTerminate();

    // Queues a refresh on the agent's serial queue.
    void updatePolling();
    // Called when the quit event arrives (on the receiver's thread).
    void setQuitHandler(std::function<void()> handler) { quit_ = std::move(handler); }
    // The event handler of the socket: 0 for accepted events.
    int handleAppleEvent(const appleevents::AppleEvent& event);

    KELVAGENT_Polling* polling() const { return polling_.get(); }
    std::shared_ptr<KELVAGENT_Bonjour> directory() const { return directory_; }
    const std::filesystem::path& selectionFile() const { return selectionFile_; }

  private:
    std::shared_ptr<KELVAGENT_Network_Polling> makePoller(const PollerCandidate& c);

    AgentOptions options_;
    std::filesystem::path selectionFile_;
    std::filesystem::path eventFolder_;
    std::shared_ptr<dispatch::SerialQueue> queue_;           // refreshes
    std::shared_ptr<dispatch::SerialQueue> directoryQueue_;  // Bonjour callbacks, never behind a refresh
    std::shared_ptr<KELVAGENT_Bonjour> directory_;
    std::shared_ptr<KELVAGENT_Polling> polling_;
    std::unique_ptr<appleevents::Receiver> receiver_;
    std::shared_ptr<std::atomic<std::int64_t>> shutdownDeadline_;
    dispatch::Timer timer_;
    dispatch::Timer first_;
    std::atomic<bool> terminating_{false};
    std::function<void()> quit_;
};

}  // namespace agent
