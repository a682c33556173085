// Shared helpers of the agent's tests: a recording launcher, a scripted
// directory, stand-in pollers and the selection file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/button_event.h"
#include "agent/directory.h"
#include "agent/poller.h"
#include "foundation/plist.h"

namespace agenttest {

// Launches arrive on a poller's thread while the test reads from its own, so every access takes
// the mutex, and records() hands out a copy the test can index while more are appended. A record
// is stored whatever outcome is set, so count() includes launches answered with a failure.
class RecordingLauncher : public agent::Launcher {
  public:
    appleevents::LaunchOutcome launch(const KELVAGENT_ButtonInfo& record) override {
        std::lock_guard<std::mutex> lock(m_);
        records_.push_back(record);
        return outcome_;
    }
    std::vector<KELVAGENT_ButtonInfo> records() const {
        std::lock_guard<std::mutex> lock(m_);
        return records_;
    }
    std::size_t count() const { return records().size(); }
    void setOutcome(appleevents::LaunchOutcome o) {
        std::lock_guard<std::mutex> lock(m_);
        outcome_ = o;
    }

  private:
    mutable std::mutex m_;
    std::vector<KELVAGENT_ButtonInfo> records_;
    appleevents::LaunchOutcome outcome_ = appleevents::LaunchOutcome::Spawned;
};

class FakeDirectory : public agent::ScannerDirectory {
  public:
    // Replaces both addresses of the name at once: leaving out ipv6 clears one set earlier.
    // Pollers may look names up meanwhile, hence the lock.
    void set(const std::string& name, std::optional<std::string> ip, std::optional<std::string> ipv6 = {}) {
        std::lock_guard<std::mutex> lock(m_);
        entries_[name] = {std::move(ip), std::move(ipv6)};
    }
    void remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_);
        entries_.erase(name);
    }
    // An unknown name and a known name set without an IPv4 address both give nullopt, so a caller
    // cannot tell the two apart.
    std::optional<std::string> ipAddressForBonjourName(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = entries_.find(name);
        return it == entries_.end() ? std::nullopt : it->second.first;
    }
    std::optional<std::string> ipAddressV6ForBonjourName(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = entries_.find(name);
        return it == entries_.end() ? std::nullopt : it->second.second;
    }

  private:
    mutable std::mutex m_;
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> entries_;
};

// A poller whose thread only waits for its stop; a stop can be held up. One
// made to end by itself stands for a scanner that asked not to be watched.
class StubPoller : public agent::KELVAGENT_Network_Polling {
  public:
    StubPoller(agent::PollerKind kind, std::function<void()> onStop = {}, bool endsByItself = false)
        : KELVAGENT_Network_Polling(agent::PollerEnvironment{}),
          kind_(kind),
          onStop_(std::move(onStop)),
          endsByItself_(endsByItself) {}
    agent::PollerKind kind() const override { return kind_; }

  protected:
    // The stop flag is checked again after each sleep, so waking early does not end the loop by
    // itself. With endsByItself_ the loop is skipped and the method returns without a stop.
    void startPolling() override {
        while (!endsByItself_ && !stopRequested()) sleep(3600);
        // Runs before startPolling returns, in the self-ending case too, so a callback that blocks
        // keeps the poller from finishing.
        if (onStop_) onStop_();
    }

  private:
    agent::PollerKind kind_;
    std::function<void()> onStop_;
    bool endsByItself_;
};

struct Entry {
    std::string name;
    bool push = true;
    bool pull = false;
    // When false the nwPull key is left out of the file altogether, which is a different case from
    // pull being false.
    bool hasPull = true;
    std::int64_t interface = 2;
    std::int64_t usbLocationID = 0;
    std::string uuid = "";
    std::string model = "";
};

// Builds the property list in memory and writes it in one call, creating the parent folders first.
// With no entries the file still holds nwDevices, as an empty array.
inline void writeSelection(const std::filesystem::path& file, const std::vector<Entry>& entries, bool allPush = true) {
    foundation::Value::Array devices;
    for (const auto& e : entries) {
        foundation::Value d{foundation::Value::Dictionary{}};
        // An entry without a model uses its name for both modelName and bonjourName, so tests that
        // don't care about models need only set the name.
        d.set("modelName", e.model.empty() ? e.name : e.model);
        d.set("bonjourName", e.name);
        d.set("nwConnect", true);
        if (e.hasPull) d.set("nwPull", e.pull);
        d.set("nwPush", e.push);
        d.set("interface", e.interface);
        d.set("uuid", e.uuid);
        d.set("usbLocationID", e.usbLocationID);
        devices.push_back(d);
    }
    foundation::Value root{foundation::Value::Dictionary{}};
    root.set("nwAllPush", allPush);
    root.set("nwDevices", devices);
    std::filesystem::create_directories(file.parent_path());
    foundation::plist::writeFile(file, root);
}

// Real time, bounded: for processes and threads the test does not drive.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try after the deadline catches a change made during the final sleep, and means a
    // zero limit still tests the predicate once.
    return pred();
}

}  // namespace agenttest
