// The poller base: one watched scanner's identity and event buffer, its own
// thread with a stop flag and an end status, the address request to the
// manager, the registration name, and the record and launch of a button
// event. Subclasses: the event-file poller (here), the USB poller, the
// notify (Tarn) poller and the KwNP notify poller.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/button_event.h"
#include "dispatch/clock.h"
#include "lorrow/button_info.h"

namespace agent {

// A poller's request for its scanner's addresses, answered by the manager
// from the Bonjour directory: flag set and the addresses it knows.
struct AddressRequest {
    bool flag = false;
    std::string bonjourName;
    std::optional<std::string> ip;
    std::optional<std::string> ipv6;
};

// What every poller takes from the agent; each member may be left empty in
// tests that do not reach it.
struct PollerEnvironment {
    std::function<void(AddressRequest&)> addresses;
    std::shared_ptr<Launcher> launcher;
    std::function<std::optional<std::string>()> userName = systemUserName;
    std::function<std::string()> computerName = systemComputerName;
    std::filesystem::path eventFolder;  // of the event-file pollers
    // The time the whole agent must be done by, once it shuts down.
    std::shared_ptr<std::atomic<std::int64_t>> shutdownDeadline;
};

// KwNP: the KwNP notify poller (agent/kwnp), which the manager never makes.
enum class PollerKind { USB, Tarn, File, KwNP };
const char* kindName(PollerKind kind);

class KELVAGENT_Network_Polling : public std::enable_shared_from_this<KELVAGENT_Network_Polling> {
  public:
    enum ThreadStatus : int { kAsked = 0, kRunning = 1, kEnded = 2 };
    static constexpr std::size_t kIntDataBytes = 258;

    explicit KELVAGENT_Network_Polling(PollerEnvironment env);
    virtual ~KELVAGENT_Network_Polling();
    virtual PollerKind kind() const = 0;

    // Each given value is kept; a Bonjour name also marks the poller searched.
    void setPollingInfo(const std::optional<std::string>& bonjourName, const std::optional<std::string>& latest,
                        const std::optional<std::string>& model, const std::optional<std::string>& uuid);
    void setEventSize(std::optional<int> size);
    void setBundleVersion(std::optional<std::string> version);
    const std::string& getBonjourName() const { return mBonjourName; }
    const std::string& getUUID() const { return mUUID; }

    // Starts the thread; a thread that cannot start counts as ended (false).
    virtual bool detatchPollingThread();
    // Asks the thread to end; returns at once.
    void requestStop();
    // Asks the thread to end and waits for it within `limit` of the clock;
    // past that it is logged and left to end on its own (it keeps what it
    // uses alive). Whether it ended.
    virtual bool deletePollingThread(dispatch::Duration limit = std::chrono::seconds(30));
    int threadStatus() const { return mThreadStatus.load(); }
    bool stopRequested() const { return mStopFlg.load(); }

    // The event buffer: 4 header bytes and the event bytes (tests).
    std::array<std::uint8_t, kIntDataBytes> intData() const;
    int intDataSize() const;
    // The record of the last event (tests).
    std::optional<KELVAGENT_ButtonInfo> lastButtonInfo() const;
    const std::array<std::uint8_t, 64>& registrationName() const { return mCName; }

    // Builds the record of the event in mIntData; false when it cannot be made.
    bool setButtonInfo();
    // Hands the record to the launcher and drops it; whether it went out.
    bool launchPushScanApplication();
    std::string deviceName() const;
    // Refreshes the registration name: kind 0 unchanged, 1 changed, 2 first
    // time; false without a user name.
    bool renewComptureName(int* kind);

  protected:
    // The subclass's loop; runs on the poller's thread until the stop flag.
    virtual void startPolling() = 0;
    // Waits on the process clock; a stop ends it at once. False when stopped.
    bool sleep(double seconds);
    // Asks the manager for the addresses until answered; false when stopped first.
    bool getIP_FromBonjourName();
    // Puts event bytes after the header: zeroes bytes 4-35 first, copies at most 32.
    void storeEventBytes(const std::uint8_t* bytes, std::size_t count);

    PollerEnvironment env_;
    std::atomic<bool> mStopFlg{false};
    std::atomic<int> mThreadStatus{kAsked};
    mutable std::mutex dataMutex_;
    std::array<std::uint8_t, kIntDataBytes> mIntData{};
    int mIntDataSize = 0;
    std::string mBonjourName;
    std::string mIP;
    std::string mIPv6;
    std::string mLatestAccess;
    std::string mMDL;
    std::string mUUID;
    bool mBonjourSearch = false;
    int mEventSize = 16;
    std::array<std::uint8_t, 64> mCName{};
    std::string mBundleVersion;
    std::optional<std::string> mHostName;
    std::optional<KELVAGENT_ButtonInfo> mButtonInfo;
    std::optional<KELVAGENT_ButtonInfo> lastInfo_;

  private:
    void threadBody();
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    std::thread thread_;
};

// The event-file poller: a file "<folder>/<Bonjour name>.bin" is one button
// event; it is read (at most 256 bytes) and deleted.
class File_Polling final : public KELVAGENT_Network_Polling {
  public:
    using KELVAGENT_Network_Polling::KELVAGENT_Network_Polling;
    PollerKind kind() const override { return PollerKind::File; }
    // Whether a Bonjour name may name an event file: not empty, no "/" or NUL,
    // not starting with ".", short enough for the file system.
    static bool acceptableName(const std::string& name);
    // Whether the folder may hold event files: a real folder (no link) of this user.
    static bool usableFolder(const std::filesystem::path& folder);

  protected:
    void startPolling() override;

  private:
    // Reads and deletes the event file; the bytes read, or null.
    std::optional<std::vector<std::uint8_t>> takeEventFile();
    // The entry of the event file's name that is no plain file (a folder, a
    // FIFO), logged once and skipped while it stays.
    std::optional<std::pair<dev_t, ino_t>> skipped_;
};

}  // namespace agent
