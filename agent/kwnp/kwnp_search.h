// The KwNP device search on the local IPv4 networks. For every interface that
// is up and Ethernet-like a worker broadcasts the discovery request to its
// sub-network and gathers replies for 5 s; each device that answers from the
// address it names, inside that sub-network, is asked its device id (and,
// when its "SOJ" value says so, its service attribute) by a further worker
// and goes into the device list. The search loop repeats the passes until it
// is stopped; every second it registers the devices new to it and posts
// "KelvNtf2_KwNPDeviceNotification" with the list of device records; after
// the first pass a device not seen for 30 s is asked its device id again and
// dropped when it does not answer. Nothing in the agent starts a search.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/plist.h"
#include "kwnp/kwnp.h"

namespace agent {

inline constexpr const char* kKwNPDeviceNotification = "KelvNtf2_KwNPDeviceNotification";
// The key of the device records' array in the notification's user info.
inline constexpr const char* kKwNPDeviceNotificationDevices = "Devices";

// A flag one thread sets and others look at.
class KELVR_SIGNAL {
  public:
    void set();
    bool isSet() const;

  private:
    mutable std::mutex m_;
    bool set_ = false;
};

// One device the search found.
struct KELVAGENT_PrinterItem {
    std::string mac;  // "%02x.%02x.%02x.%02x.%02x.%02x"
    std::string ip;   // "%d.%d.%d.%d"
    std::string product;
    std::string manufacturer;
    std::string soj;
    bool noPush = false;
    dispatch::SteadyTime lastSeen{};

    static constexpr auto kStaleAfter = std::chrono::seconds(30);
    // "<ip>;<mac>;<product>", empty unless all three are known.
    std::string key() const;
    bool stale(dispatch::SteadyTime now) const { return now - lastSeen >= kStaleAfter; }
};

// The devices found, each once by key.
class KELVAGENT_PrinterList {
  public:
    // Adds the item or refreshes the one with its key; an item with the same
    // MAC address under another key (a new address) is replaced. Items
    // without a complete key are not taken (false).
    bool update(const KELVAGENT_PrinterItem& item);
    bool remove(const std::string& key);
    std::vector<KELVAGENT_PrinterItem> copy() const;

  private:
    mutable std::mutex m_;
    std::vector<KELVAGENT_PrinterItem> items_;
};

// One worker thread: its status, and signals for its start and its end.
struct KELVAGENT_THREAD_ITEM {
    enum Status : int { kAsked = 0, kRunning = 1, kEnded = 2 };
    std::atomic<int> status{kAsked};
    KELVR_SIGNAL start;
    KELVR_SIGNAL end;
    std::thread thread;
};

// The workers of a pass.
class KELVAGENT_THREAD_LIST {
  public:
    ~KELVAGENT_THREAD_LIST();
    // Starts `work` on a thread of its own; false when it cannot start.
    bool add(std::function<void()> work);
    bool running() const;
    // Waits for every worker to end and forgets them.
    void joinAll();

  private:
    mutable std::mutex m_;
    std::vector<std::unique_ptr<KELVAGENT_THREAD_ITEM>> items_;
};

// A device as the device manager lists it.
struct KELVAGENT_DeviceInfo {
    std::string deviceName;
    std::string name;
    std::string macAddress;
    std::string ipAddress;
    std::string latestAccess;  // "yyyyMMddHHmmss" and "000"
    bool connect = false;
    bool pc = false;
    bool panel = false;
    bool dummy = false;
    bool bonjour = false;
    bool noPushScan = false;

    static KELVAGENT_DeviceInfo fromItem(const KELVAGENT_PrinterItem& item, dispatch::WallTime seen);
    // "DeviceName", "BonjourName", "MACAdress", "LatestAccess", "PC", "Panel".
    foundation::Value dictionary() const;
    // A dummy: the text of "UI_RADIO_SELECT_NONE"; else the name, else the MAC address.
    std::string displayName() const;
};

// An IPv4 interface the search broadcasts on (addresses in host order).
struct KwNPInterface {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    std::uint32_t broadcast() const { return (address & netmask) | ~netmask; }
    bool contains(std::uint32_t a) const { return (a & netmask) == (address & netmask); }
};
// The interfaces that are up, broadcast-capable and Ethernet-like, with IPv4.
std::vector<KwNPInterface> kwnpInterfaces();

struct KwNPSearchOptions {
    std::uint16_t port = kwnp::kDefaultPort;
    // null: kwnpInterfaces; none found is a failed start of a pass.
    std::function<std::vector<KwNPInterface>()> interfaces;
};

class KELVAGENT_KwNP_Search {
  public:
    using Options = KwNPSearchOptions;
    explicit KELVAGENT_KwNP_Search(Options options = {});
    ~KELVAGENT_KwNP_Search();
    KELVAGENT_KwNP_Search(const KELVAGENT_KwNP_Search&) = delete;
    KELVAGENT_KwNP_Search& operator=(const KELVAGENT_KwNP_Search&) = delete;

    // Starts the search loop on a thread; false when it runs already.
    bool start();
    // Asks the loop and its workers to end and waits for them.
    void stop();
    // The devices registered so far (what the last notification carried).
    std::vector<KELVAGENT_DeviceInfo> devices() const;

    // One device's details by unicast: its device id, and its service
    // attribute when the id asks for it. Null when it does not answer the
    // device id, or its key is incomplete.
    static std::optional<KELVAGENT_PrinterItem> queryDevice(const std::string& ip, const std::string& mac,
                                                            std::uint16_t port, const std::function<bool()>& stop = {});

  private:
    void loop();
    void interfaceWorker(const KwNPInterface& on, KELVAGENT_THREAD_LIST& workers);
    // Registers what the device list holds now; posts when it changed.
    void registerDevices();
    void dropUnanswering();
    bool stopping() const;
    bool pause(dispatch::Duration d);

    Options options_;
    KELVAGENT_PrinterList list_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::string, KELVAGENT_DeviceInfo> registered_;
    std::thread thread_;
};

}  // namespace agent
