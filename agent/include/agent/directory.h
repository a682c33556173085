// The agent's directory of scanners published with Bonjour: browses
// "_uscan._tcp." and "_uscans._tcp.", resolves each name once, and keeps its
// IPv4 and IPv6 addresses and the uuid of its TXT record. A newly resolved
// scanner makes it ask for a refresh of the pollers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bonjour/bonjour.h"

namespace agent {

struct KELVAGENT_BonjourDevice {
    std::string bonjourName;
    std::optional<std::string> ipAddress;    // dotted IPv4
    std::optional<std::string> ipAddressV6;  // address "%" interface index
    std::optional<std::string> uuid;
    bool operator==(const KELVAGENT_BonjourDevice&) const = default;
};

// What the poller manager asks of a directory.
class ScannerDirectory {
  public:
    virtual ~ScannerDirectory();
    virtual std::optional<std::string> ipAddressForBonjourName(const std::string& name) const = 0;
    virtual std::optional<std::string> ipAddressV6ForBonjourName(const std::string& name) const = 0;
};

class KELVAGENT_Bonjour final : public ScannerDirectory,
                                public bonjour::NetServiceBrowserDelegate,
                                public bonjour::NetServiceDelegate,
                                public std::enable_shared_from_this<KELVAGENT_Bonjour> {
  public:
    static constexpr double kResolveSeconds = 5.0;
    static constexpr const char* kTypes[2] = {"_uscan._tcp.", "_uscans._tcp."};

    // Callbacks run on `queue` (a serial queue of the agent).
    static std::shared_ptr<KELVAGENT_Bonjour> create(std::shared_ptr<bonjour::Backend> backend,
                                                     std::shared_ptr<dispatch::TaskTarget> queue);
    ~KELVAGENT_Bonjour() override;
    // Called (on the directory's queue) when a name resolves for the first time.
    void setUpdateHandler(std::function<void()> handler);
    void startBrowse();
    // Ends browsing and every resolve under way.
    void stopBrowse();

    std::optional<KELVAGENT_BonjourDevice> bonjourDeviceFromBonjourName(const std::string& name) const;
    std::optional<std::string> ipAddressForBonjourName(const std::string& name) const override;
    std::optional<std::string> ipAddressV6ForBonjourName(const std::string& name) const override;
    std::vector<KELVAGENT_BonjourDevice> devices() const;
    // The "UUID" value of a TXT record, its key in any case; null without one.
    static std::optional<std::string> UUIDStringFromTXTRecord(const bonjour::TXTRecord& txt);

    void didFindService(bonjour::NetServiceBrowser& browser, const std::shared_ptr<bonjour::NetService>& service,
                        bool moreComing) override;
    void didRemoveService(bonjour::NetServiceBrowser& browser, const std::shared_ptr<bonjour::NetService>& service,
                          bool moreGoing) override;
    void netServiceDidResolveAddress(bonjour::NetService& service) override;

  private:
    KELVAGENT_Bonjour(std::shared_ptr<bonjour::Backend> backend, std::shared_ptr<dispatch::TaskTarget> queue);
    struct Service {
        std::set<std::string> types;  // the types that publish the name now
        std::shared_ptr<bonjour::NetService> service;
    };
    std::shared_ptr<bonjour::Backend> backend_;
    std::shared_ptr<dispatch::TaskTarget> queue_;
    std::mutex servicesMutex_;
    std::map<std::string, Service> services_;
    std::vector<std::shared_ptr<bonjour::NetServiceBrowser>> browsers_;
    bool stopped_ = false;
    mutable std::mutex devicesMutex_;
    std::vector<KELVAGENT_BonjourDevice> devices_;
    std::function<void()> update_;
};

}  // namespace agent
