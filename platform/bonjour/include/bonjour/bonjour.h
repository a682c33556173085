// Bonjour service browsing and resolving. A browser reports the services of
// one type as they come and go; a service resolves to its host, port, TXT
// record and addresses. Every callback runs on the task target the browser was
// made with (the device thread in the device layer).
//
// Backends: Avahi (the default), or the scripted directory of SimDirectory
// when ORBELLINA_BONJOUR=sim.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/target.h"

namespace bonjour {

// Error codes of a failed resolve.
inline constexpr long kNSNetServicesUnknownError = -72000;
inline constexpr long kNSNetServicesNotFoundError = -72002;
inline constexpr long kNSNetServicesTimeoutError = -72007;

// Address families as the system numbers them (AF_INET, AF_INET6).
inline constexpr int kIPv4 = 2;
inline constexpr int kIPv6 = 10;

struct Address {
    int family = 0;    // kIPv4 or kIPv6
    std::string text;  // without scope
    std::uint32_t interfaceIndex = 0;
    bool operator==(const Address&) const = default;
};

using TXTRecord = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
// The value of a TXT key as text, or empty when missing.
std::string txtValue(const TXTRecord& txt, const std::string& key);

struct Resolved {
    std::string hostName;
    int port = 0;
    TXTRecord txt;
    std::vector<Address> addresses;
};

class NetService;

class NetServiceDelegate {
  public:
    virtual ~NetServiceDelegate();
    virtual void netServiceDidResolveAddress(NetService& service);
    virtual void netServiceDidNotResolve(NetService& service, long errorCode);
};

class Backend;

class NetService : public std::enable_shared_from_this<NetService> {
  public:
    NetService(std::shared_ptr<Backend> backend, std::shared_ptr<dispatch::TaskTarget> target, std::string name,
               std::string type, std::string domain);
    ~NetService();
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    // What the last successful resolve gave.
    Resolved resolved() const;
    void setDelegate(std::weak_ptr<NetServiceDelegate> d);
    std::shared_ptr<NetServiceDelegate> delegate() const;
    // Resolves; the delegate hears once: success, the backend's error, or
    // kNSNetServicesTimeoutError when `seconds` of the process clock pass first.
    void resolveWithTimeout(double seconds);
    // Ends a resolve under way without an answer.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> s_;
    std::string name_, type_, domain_;
};

class NetServiceBrowser;

class NetServiceBrowserDelegate {
  public:
    virtual ~NetServiceBrowserDelegate();
    virtual void didFindService(NetServiceBrowser& browser, const std::shared_ptr<NetService>& service,
                                bool moreComing);
    virtual void didRemoveService(NetServiceBrowser& browser, const std::shared_ptr<NetService>& service,
                                  bool moreGoing);
};

class NetServiceBrowser : public std::enable_shared_from_this<NetServiceBrowser> {
  public:
    // With the backend of the environment.
    static std::shared_ptr<NetServiceBrowser> create(std::shared_ptr<dispatch::TaskTarget> target);
    static std::shared_ptr<NetServiceBrowser> create(std::shared_ptr<Backend> backend,
                                                     std::shared_ptr<dispatch::TaskTarget> target);
    ~NetServiceBrowser();
    void setDelegate(std::weak_ptr<NetServiceBrowserDelegate> d);
    // Type such as "_uscan._tcp." (the trailing dot is optional); an empty
    // domain is the default one.
    void searchForServicesOfType(const std::string& type, const std::string& domain);
    void stop();

  private:
    struct State;
    explicit NetServiceBrowser(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

// ---- Backends -------------------------------------------------------------------------

// Calls of a backend may come on any thread of its own; the browser and the
// service post them to their target.
class Backend {
  public:
    struct Key {
        std::string name, type, domain;
        bool operator==(const Key&) const = default;
    };
    class Handle {
      public:
        virtual ~Handle();  // stops what it stands for; no call after it returns
    };
    using FoundFn = std::function<void(const Key& key, bool added)>;
    using ResolvedFn = std::function<void(long errorCode, const Resolved& result)>;
    virtual ~Backend();
    virtual std::unique_ptr<Handle> browse(const std::string& type, const std::string& domain, FoundFn fn) = 0;
    // Answers at most once; never when the handle went first.
    virtual std::unique_ptr<Handle> resolve(const Key& key, ResolvedFn fn) = 0;
};

// The backend ORBELLINA_BONJOUR asks for: "sim" the scripted directory, else
// Avahi. Null when Avahi cannot be reached (no daemon): browsing then finds nothing.
std::shared_ptr<Backend> backendFromEnvironment();
std::shared_ptr<Backend> avahiBackend();

}  // namespace bonjour
