// The scripted Bonjour directory of tests (ORBELLINA_BONJOUR=sim): services
// that tests add and remove, resolves that time out a given number of times or
// fail with a given code. Fed from the "bonjour" sections of the simulator
// configuration (ORBELLINA_SIMSCANNER) when it is first made:
//
//   "bonjour": {"services": [{"name", "type", "domain", "hostName", "port",
//               "txt": {key: text}, "addresses": ["127.0.0.1", "::1%1"],
//               "timeouts", "error", "removeAfter", "reappearAfter"}]}
//
// removeAfter and reappearAfter are seconds of the process clock from loading.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bonjour/bonjour.h"
#include "foundation/plist.h"

namespace bonjour {

struct SimServiceSpec {
    std::string name;
    std::string type;
    std::string domain = "local.";
    std::string hostName;
    int port = 0;
    TXTRecord txt;
    std::vector<Address> addresses;
    int timeouts = 0;  // resolves that never answer (the resolve's own time-out ends them)
    long error = 0;    // after those, every resolve fails with this code
};

class SimDirectory : public Backend, public std::enable_shared_from_this<SimDirectory> {
  public:
    static std::shared_ptr<SimDirectory> shared();
    SimDirectory() = default;

    // Adds a service, or makes a removed one appear again; browsers of its type hear of it.
    void add(const SimServiceSpec& spec);
    void remove(const std::string& name, const std::string& type);
    void clear();
    // Resolves asked so far for a service name.
    int resolveCount(const std::string& name) const;
    // The "bonjour" sections of a simulator configuration; false with *why when malformed.
    bool load(const foundation::Value& root, std::string* why);

    std::unique_ptr<Handle> browse(const std::string& type, const std::string& domain, FoundFn fn) override;
    std::unique_ptr<Handle> resolve(const Key& key, ResolvedFn fn) override;

  private:
    struct Entry {
        SimServiceSpec spec;
        bool present = true;
        int resolves = 0;
    };
    struct Watcher {
        std::string type;
        FoundFn fn;
    };
    class WatchHandle;
    void notify(const std::string& type, const Key& key, bool added);

    mutable std::mutex m_;
    std::vector<Entry> entries_;
    std::map<int, Watcher> watchers_;
    int nextWatcher_ = 1;
};

// "_uscan._tcp." and "_uscan._tcp" name the same type.
std::string normalType(const std::string& type);
// "127.0.0.1", "::1", "fe80::1%2": nullopt for anything else.
std::optional<Address> parseAddress(const std::string& text);

}  // namespace bonjour
