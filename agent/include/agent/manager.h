// The poller manager: decides from the agent's copy of the network selection
// and the Bonjour directory which scanner gets which poller, starts and stops
// them, and answers the pollers' address requests.
//
// Candidates: the entries of "nwDevices" from the first, while each has both
// "nwPush" and "nwPull"; an entry with either on and a Bonjour name. An entry
// with "interface" 0 and a nonzero "usbLocationID" gets a USB poller and needs
// no address; every other one needs an address the directory knows and gets
// a notify (Tarn) poller. At most three run, later entries first. The
// event-file folder, while it is a folder of this user, adds an event-file
// poller for every candidate, without a limit.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/directory.h"
#include "agent/poller.h"

namespace agent {

// One device entry a poller may be made for.
struct PollerCandidate {
    PollerKind kind = PollerKind::Tarn;
    std::string bonjourName;
    std::optional<std::string> latest;
    std::optional<std::string> model;
    std::optional<std::string> uuid;
};

using PollerFactory = std::function<std::shared_ptr<KELVAGENT_Network_Polling>(const PollerCandidate& candidate)>;

class KELVAGENT_Polling {
  public:
    static constexpr unsigned kMaxButton = 3;

    struct Config {
        std::filesystem::path selectionFile;
        std::filesystem::path eventFolder;
        std::optional<std::string> bundleVersion;
        std::shared_ptr<const ScannerDirectory> directory;
        PollerFactory factory;  // every kind, event-file pollers included
        // How long a stop may wait for one poller's thread.
        dispatch::Duration stopLimit = std::chrono::seconds(30);
    };

    explicit KELVAGENT_Polling(Config config);
    ~KELVAGENT_Polling();  // stops every poller

    // One refresh: stop the pollers of devices no longer selected, start the
    // new ones, then the event-file pollers. A refresh asked while one runs
    // makes that one run once more. Whether there was any candidate.
    bool refreshPollingThread();
    // Answers a poller's address request from the directory.
    void rcvUpdateBonjourRequest(AddressRequest& request) const;
    // Stops every poller at once (all asked first, then waited for) within
    // the deadline; those past it are left to end on their own.
    void stopAll(dispatch::SteadyTime deadline);

    // The running pollers (tests).
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> pollers() const;
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> eventFilePollers() const;
    // The candidates of the current selection, in list order.
    std::vector<PollerCandidate> candidates(bool eventFiles) const;

  private:
    bool refreshOnce();
    void deletePollingThread(const std::vector<PollerCandidate>& wanted);
    bool detatchPollingThread(const std::vector<PollerCandidate>& wanted);
    void detatchPollingThreadEmulator(const std::vector<PollerCandidate>& wanted);
    void deletePollingThreadEmulator();
    std::shared_ptr<KELVAGENT_Network_Polling> make(const PollerCandidate& c) const;

    Config config_;
    std::mutex refreshMutex_;  // the flag and the "once more" request
    bool nowRefreshing_ = false;
    bool again_ = false;
    std::atomic<bool> closed_{false};  // after stopAll: nothing starts any more
    mutable std::mutex listMutex_;     // the two lists, for readers beside the refresh
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> mPollingObjects;
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> mPollingObjectsEmulator;
};

}  // namespace agent
