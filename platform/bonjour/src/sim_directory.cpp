/*
 * Plays the part of a Bonjour network from a list of scripted services. add() and remove() change
 * the list under the mutex and then tell the watchers that browse() registered; resolve() answers
 * from the list at once, on the caller's thread. load() fills the list from the configuration
 * through add() and sets timers that later remove or re-add services. Callbacks are called with
 * the mutex released, because they may come back into the directory and the mutex is not
 * recursive.
 */
#include "bonjour/sim_directory.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "dispatch/queue.h"
#include "dispatch/timer.h"

namespace bonjour {

// Strips one final dot at most, so both spellings compare equal; types are passed through here
// before they are compared.
std::string normalType(const std::string& type) {
    if (!type.empty() && type.back() == '.') return type.substr(0, type.size() - 1);
    return type;
}

std::optional<Address> parseAddress(const std::string& text) {
    Address a;
    std::string s = text;
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a.family = AF_INET;
        a.text = s;
        return a;
    }
    if (const auto pct = s.find('%'); pct != std::string::npos) {
        char* end = nullptr;
        const std::string scope = s.substr(pct + 1);
        const unsigned long n = std::strtoul(scope.c_str(), &end, 10);
        // The scope must be a number that fits 32 bits. "fe80::1%2" gives text "fe80::1" and index
        // 2, while "fe80::1%" and "fe80::1%eth0" are refused.
        if (scope.empty() || *end != '\0' || n > 0xFFFFFFFFul) return std::nullopt;
        a.interfaceIndex = static_cast<std::uint32_t>(n);
        s.resize(pct);
    }
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    a.family = AF_INET6;
    a.text = s;
    return a;
}

class SimDirectory::WatchHandle : public Backend::Handle {
  public:
    // Holds the directory weakly, so a handle may outlive it; the destructor then has nothing to
    // unregister.
    WatchHandle(std::weak_ptr<SimDirectory> dir, int id) : dir_(std::move(dir)), id_(id) {}
    ~WatchHandle() override {
        if (auto d = dir_.lock()) {
            std::lock_guard<std::mutex> lock(d->m_);
            d->watchers_.erase(id_);
        }
    }

  private:
    std::weak_ptr<SimDirectory> dir_;
    int id_;
};

namespace {
// Stands for a resolve that has nothing to stop: it was either answered before resolve() returned
// or will never be answered.
class NoHandle : public Backend::Handle {};
}  // namespace

std::shared_ptr<SimDirectory> SimDirectory::shared() {
    // Made and loaded once, on the first call, and kept for the rest of the process. A
    // configuration that cannot be used is reported on stderr, and the directory is still
    // returned.
    static std::shared_ptr<SimDirectory> dir = [] {
        auto d = std::make_shared<SimDirectory>();
        if (const char* file = std::getenv("ORBELLINA_SIMSCANNER"); file != nullptr && *file != '\0') {
            std::string why;
            const auto root = foundation::plist::readFile(file);
            if (!root || !d->load(*root, &why)) {
                std::fprintf(stderr, "bonjour: the simulator configuration %s has no usable services: %s\n", file,
                             why.c_str());
            }
        }
        return d;
    }();
    return dir;
}

void SimDirectory::notify(const std::string& type, const Key& key, bool added) {
    // The callbacks are copied so that they can run without the mutex; a callback that browses or
    // destroys a handle would otherwise lock it twice or change the map during the loop.
    std::vector<FoundFn> fns;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& [id, w] : watchers_) {
            if (w.type == normalType(type)) fns.push_back(w.fn);
        }
    }
    for (const auto& fn : fns) fn(key, added);
}

// Name and type identify an entry; the domain does not count. A new or absent service is
// announced, while one already present only has its spec replaced, without a word to the watchers.
// The resolve count is kept in both cases.
void SimDirectory::add(const SimServiceSpec& spec) {
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        Entry* found = nullptr;
        for (auto& e : entries_) {
            if (e.spec.name == spec.name && normalType(e.spec.type) == normalType(spec.type)) found = &e;
        }
        if (found == nullptr) {
            entries_.push_back(Entry{spec, true, 0});
            announce = true;
        } else {
            announce = !found->present;
            found->spec = spec;
            found->present = true;
        }
    }
    if (announce) notify(spec.type, Key{spec.name, spec.type, spec.domain}, true);
}

void SimDirectory::remove(const std::string& name, const std::string& type) {
    std::optional<Key> gone;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& e : entries_) {
            if (e.present && e.spec.name == name && normalType(e.spec.type) == normalType(type)) {
                // The entry stays in the list marked absent, so its resolve count survives and a
                // later add() can bring it back.
                e.present = false;
                gone = Key{e.spec.name, e.spec.type, e.spec.domain};
            }
        }
    }
    if (gone) notify(type, *gone, false);
}

// Drops the entries along with their resolve counts. Watchers stay registered and hear of no
// removals.
void SimDirectory::clear() {
    std::lock_guard<std::mutex> lock(m_);
    entries_.clear();
}

// Sums over the types that share this name and includes services that are now absent.
int SimDirectory::resolveCount(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const auto& e : entries_) {
        if (e.spec.name == name) n += e.resolves;
    }
    return n;
}

// The domain is ignored. Services already present are reported before this returns, so fn must be
// ready to run on the caller's thread.
std::unique_ptr<Backend::Handle> SimDirectory::browse(const std::string& type, const std::string&, FoundFn fn) {
    std::vector<Key> present;
    int id;
    {
        std::lock_guard<std::mutex> lock(m_);
        id = nextWatcher_++;
        // Registered under the same lock that takes the list, so a service added meanwhile is not
        // missed. It may be reported twice, once from the list and once by notify(); the browser
        // ignores the repeat.
        watchers_[id] = Watcher{normalType(type), fn};
        for (const auto& e : entries_) {
            if (e.present && normalType(e.spec.type) == normalType(type)) {
                present.push_back(Key{e.spec.name, e.spec.type, e.spec.domain});
            }
        }
    }
    for (const auto& k : present) fn(k, true);
    return std::make_unique<WatchHandle>(weak_from_this(), id);
}

std::unique_ptr<Backend::Handle> SimDirectory::resolve(const Key& key, ResolvedFn fn) {
    // This stands when no present service matches, which includes one that was removed.
    long error = kNSNetServicesNotFoundError;
    Resolved r;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& e : entries_) {
            if (!e.present || e.spec.name != key.name || normalType(e.spec.type) != normalType(key.type)) continue;
            ++e.resolves;
            // With timeouts at 2, the first two resolves get no answer and the third gets the
            // scripted result. The silent ones are still counted in resolves.
            if (e.spec.timeouts > 0) {
                // This one never answers: the resolve's own time-out ends it.
                --e.spec.timeouts;
                return std::make_unique<NoHandle>();
            }
            error = e.spec.error;
            r.hostName = e.spec.hostName;
            r.port = e.spec.port;
            r.txt = e.spec.txt;
            r.addresses = e.spec.addresses;
        }
    }
    // Called after the mutex is released. With a scripted error the result is left empty.
    fn(error, error == 0 ? r : Resolved{});
    return std::make_unique<NoHandle>();
}

// Reads the services of each device that has a "bonjour" section. A missing name or type, or an
// address that does not parse, ends the load with false; services added before that stay. Optional
// fields of the wrong kind are skipped and keep their defaults, such as the domain "local.".
bool SimDirectory::load(const foundation::Value& root, std::string* why) {
    const foundation::Value* devices = root.find("devices");
    if (devices == nullptr || devices->asArray() == nullptr) {
        *why = "no devices array";
        return false;
    }
    for (const auto& dev : *devices->asArray()) {
        const foundation::Value* section = dev.find("bonjour");
        if (section == nullptr) continue;
        const foundation::Value* services = section->find("services");
        if (services == nullptr || services->asArray() == nullptr) {
            *why = "a bonjour section without a services array";
            return false;
        }
        for (const auto& sv : *services->asArray()) {
            SimServiceSpec spec;
            const auto* name = sv.find("name");
            const auto* type = sv.find("type");
            if (name == nullptr || name->asString() == nullptr || type == nullptr || type->asString() == nullptr) {
                *why = "a service without name or type";
                return false;
            }
            spec.name = *name->asString();
            spec.type = *type->asString();
            if (const auto* v = sv.find("domain"); v != nullptr && v->asString() != nullptr)
                spec.domain = *v->asString();
            if (const auto* v = sv.find("hostName"); v != nullptr && v->asString() != nullptr) {
                spec.hostName = *v->asString();
            }
            if (const auto* v = sv.find("port"); v != nullptr && v->asInteger()) {
                spec.port = static_cast<int>(*v->asInteger());
            }
            if (const auto* v = sv.find("timeouts"); v != nullptr && v->asInteger()) {
                spec.timeouts = static_cast<int>(*v->asInteger());
            }
            if (const auto* v = sv.find("error"); v != nullptr && v->asInteger()) spec.error = *v->asInteger();
            if (const auto* txt = sv.find("txt"); txt != nullptr && txt->asDictionary() != nullptr) {
                for (const auto& [k, v] : *txt->asDictionary()) {
                    // TXT values that are not text are left out rather than failing the load.
                    if (v.asString() == nullptr) continue;
                    spec.txt.emplace_back(k, std::vector<std::uint8_t>(v.asString()->begin(), v.asString()->end()));
                }
            }
            if (const auto* list = sv.find("addresses"); list != nullptr && list->asArray() != nullptr) {
                for (const auto& a : *list->asArray()) {
                    const auto addr = a.asString() != nullptr ? parseAddress(*a.asString()) : std::nullopt;
                    if (!addr) {
                        *why = "an address that does not parse";
                        return false;
                    }
                    spec.addresses.push_back(*addr);
                }
            }
            add(spec);
            // The timers must not keep the directory alive, so they hold it weakly and do nothing
            // once it is gone.
            std::weak_ptr<SimDirectory> weak = weak_from_this();
            auto seconds = [&sv](const char* key) -> std::optional<dispatch::Duration> {
                const auto* v = sv.find(key);
                if (v == nullptr || !v->asReal()) return std::nullopt;
                return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(*v->asReal()));
            };
            // Both delays count from loading, not from each other: removeAfter 2 with
            // reappearAfter 5 leaves the service absent for 3 seconds. The spec is copied into the
            // task because the loop variable is gone by then.
            if (auto after = seconds("removeAfter")) {
                dispatch::after(*after, dispatch::globalQueue(), [weak, spec] {
                    if (auto d = weak.lock()) d->remove(spec.name, spec.type);
                });
            }
            if (auto after = seconds("reappearAfter")) {
                dispatch::after(*after, dispatch::globalQueue(), [weak, spec] {
                    // Puts back the spec as it was loaded, so timeouts already used up by earlier
                    // resolves start again at their full number.
                    if (auto d = weak.lock()) d->add(spec);
                });
            }
        }
    }
    return true;
}

}  // namespace bonjour
