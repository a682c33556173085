// The state of a device-list refresh: while the user refreshes the scanner
// list the button agent must not hold the scanners, so a refresh stops a
// running agent, starts Bonjour discovery and lets the capability probes run;
// it ends when discovery has settled (every backend's look done, every found
// device decided and every probe stopped), else when the probes are done 30 s
// after its start or later, after 120 s at the latest, or when it is stopped;
// then it starts the agent again.
// A refresh that stopped the agent leaves a marker with its process id in the
// runtime folder until it has restarted it, so that the next start of
// browsing can bring back an agent whose refresh died.
// A refresh also holds a lock on "<runtime dir>/device-refresh.lock" while it
// runs: the device list grows one scanner at a time, so another process that
// reads the list to choose a scanner waits for that refresh to end first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "dispatch/clock.h"
#include "dispatch/timer.h"
#include "lorrow/export.h"
#include "lorrow/ica_signal.h"

class LORROW_EXPORT RefreshStatus {
  public:
    // What a refresh drives; empty hooks do nothing (and probes count as stopped).
    struct Hooks {
        std::function<void()> startBonjour;
        std::function<void()> stopBonjour;
        std::function<bool()> allProbesStopped;
        std::function<void()> stopAllProbes;
        std::function<void()> clearPreviousProbes;
    };
    static constexpr auto kFirstCheck = std::chrono::seconds(30);
    // How often a refresh looks whether discovery has settled: the most a
    // settled refresh runs on (a look is a few reads under its lock).
    static constexpr auto kSettleCheck = std::chrono::milliseconds(100);
    static constexpr auto kLongest = std::chrono::seconds(120);

    RefreshStatus() = default;
    // Waits for a timed check under way to notice and end.
    ~RefreshStatus();
    RefreshStatus(const RefreshStatus&) = delete;
    RefreshStatus& operator=(const RefreshStatus&) = delete;
    void setHooks(Hooks hooks);

    void StartRefresh();
    // Once per start; a second stop, or one without a start, does nothing.
    void StopRefresh();
    // Blocks while a refresh runs or its stop is under way (one-second waits
    // that do not rely on the end signal's flag).
    void waitRefreshEnd();
    void AddFound();
    void FinshAddFound();
    // A device found during the refresh whose decision has not yet started its
    // probe (or found none to start): the refresh does not end meanwhile.
    void AddPending();
    void DonePending();
    // A look for devices under way (a backend's listing, a network device
    // waiting for its Bonjour record): before kFirstCheck the refresh does not
    // end meanwhile; from then on only the probes count, so a look that never
    // ends costs 30 s, not more.
    // AddLook answers the refresh it counts for; DoneLook of another refresh
    // does nothing.
    std::uint64_t AddLook();
    void DoneLook(std::uint64_t refresh);
    // Every look of this refresh has been counted: from now on it may end as
    // soon as discovery has settled. Without it a refresh lasts at least
    // kFirstCheck.
    void SettleWhenLooked();
    // YES when no refresh runs.
    bool CheckCancel() const;
    bool RefreshList() const;
    void setRefreshList(bool on);
    dispatch::WallTime getRefreshStartTime() const;
    int foundCount() const;
    // Passes of waitRefreshEnd's loop so far (tests).
    std::uint64_t waitPasses() const;

    // Waits while a refresh of another process runs, at most `longest`; at once
    // when this object's own refresh runs. False when it gave up waiting.
    bool waitRefreshElsewhere(dispatch::Duration longest) const;
    static std::filesystem::path refreshLockPath();
    // The marker of a refresh that stopped the agent: "<runtime dir>/<agent id>.refresh".
    static std::filesystem::path agentMarkerPath();
    // When a marker is left by a process that is gone, enables the agent again
    // and removes the marker; true when it did.
    static bool restoreAgentAfterFailedRefresh();

  private:
    void timedCheck(std::uint64_t generation);
    void releaseRefreshLock();

    mutable std::recursive_mutex lock_;
    Hooks hooks_;
    bool refreshList_ = false;
    int found_ = 0;
    int pending_ = 0;
    int looks_ = 0;
    bool settleArmed_ = false;
    dispatch::SteadyTime startSteady_{};
    dispatch::WallTime start_{};
    dispatch::WallTime lastFound_{};
    bool agentStopped_ = false;
    bool stopped_ = true;
    bool stopping_ = false;  // a stop is under way
    int refreshLock_ = -1;   // held from the start of a refresh to its stop
    std::uint64_t generation_ = 0;
    std::uint64_t waitPasses_ = 0;
    Kelvo_ICASignal endSignal_;
    // What a timed check may touch after this object went: it checks `closing` first.
    struct Life {
        std::mutex m;
        std::condition_variable wake;  // ends a check's one-second sleep
        std::condition_variable done;  // a check left
        int running = 0;
        bool closing = false;
        dispatch::Timer timer;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
};
