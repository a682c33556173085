// The Avahi backend: one client on a threaded poll for the process. Browsers
// and resolvers live on the poll thread; their results go out through the
// callbacks, which the service and browser objects post to their targets.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "bonjour/bonjour.h"
#include "bonjour/sim_directory.h"

namespace bonjour {

// Results carry AF_ values while callers compare with kIPv4 and kIPv6, so a platform that numbers
// AF_INET6 other than 10 has to fail the build here.
static_assert(kIPv4 == AF_INET && kIPv6 == AF_INET6, "bonjour's address families are the system's");

namespace {

// Each Browse and Resolve handle keeps a shared_ptr to this object, so the client and its poll
// thread outlive the handles made from them.
class Avahi : public Backend, public std::enable_shared_from_this<Avahi> {
  public:
    static std::shared_ptr<Avahi> make() {
        auto a = std::shared_ptr<Avahi>(new Avahi);
        a->poll_ = avahi_threaded_poll_new();
        if (a->poll_ == nullptr) return nullptr;
        int error = 0;
        // The poll thread has not started yet, so no lock is needed. Without AVAHI_CLIENT_NO_FAIL
        // this call fails when no daemon runs, which is how make() comes to return null.
        a->client_ = avahi_client_new(avahi_threaded_poll_get(a->poll_), static_cast<AvahiClientFlags>(0),
                                      &Avahi::clientCallback, nullptr, &error);
        if (a->client_ == nullptr) {
            std::fprintf(stderr, "bonjour: no Avahi daemon: %s\n", avahi_strerror(error));
            return nullptr;
        }
        if (avahi_threaded_poll_start(a->poll_) < 0) return nullptr;
        return a;
    }
    // Also cleans up after a make() that gave up halfway, hence the null checks. Stopping comes
    // first so that no callback runs while the client is freed; the poll goes last because the
    // client is built on it.
    ~Avahi() override {
        if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }

    // Avahi calls made outside the poll thread need this lock. Callbacks already run with it held
    // and must not take it again, so a handle must not be destroyed from inside a callback.
    class Lock {
      public:
        explicit Lock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
        ~Lock() { avahi_threaded_poll_unlock(p_); }

      private:
        AvahiThreadedPoll* p_;
    };

    struct Browse : Handle {
        std::shared_ptr<Avahi> owner;
        AvahiServiceBrowser* browser = nullptr;
        FoundFn fn;
        // A service counts once, however many interfaces and protocols show it.
        std::map<std::tuple<std::string, std::string, std::string>, int> seen;
        // The lock is a local of the body, so it is released before the owner member goes. If that
        // was the last reference, ~Avahi then stops a poll that is no longer locked.
        ~Browse() override {
            Lock lock(owner->poll_);
            if (browser != nullptr) avahi_service_browser_free(browser);
        }
    };

    struct Resolve : Handle {
        std::shared_ptr<Avahi> owner;
        AvahiServiceResolver* resolvers[2] = {nullptr, nullptr};
        ResolvedFn fn;
        // Resolvers still to answer, one per address family; the service's answer goes out when
        // this reaches 0.
        int left = 2;
        long firstError = 0;
        Resolved result;
        bool answered = false;
        ~Resolve() override {
            Lock lock(owner->poll_);
            for (auto* r : resolvers) {
                if (r != nullptr) avahi_service_resolver_free(r);
            }
        }
    };

    std::unique_ptr<Handle> browse(const std::string& type, const std::string& domain, FoundFn fn) override {
        auto h = std::make_unique<Browse>();
        h->owner = shared_from_this();
        h->fn = std::move(fn);
        Lock lock(poll_);
        // The raw handle pointer is the callback's userdata; it stays valid when the unique_ptr is
        // moved to the caller. An empty domain is passed as null, which Avahi takes as its default
        // domain.
        h->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, normalType(type).c_str(),
                                               domain.empty() ? nullptr : domain.c_str(),
                                               static_cast<AvahiLookupFlags>(0), &Avahi::browseCallback, h.get());
        return h;
    }

    std::unique_ptr<Handle> resolve(const Key& key, ResolvedFn fn) override {
        auto h = std::make_unique<Resolve>();
        h->owner = shared_from_this();
        h->fn = std::move(fn);
        // Holds callbacks back until both resolvers are stored and left is correct.
        Lock lock(poll_);
        const AvahiProtocol families[2] = {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};
        for (int i = 0; i < 2; ++i) {
            h->resolvers[i] = avahi_service_resolver_new(
                client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key.name.c_str(), normalType(key.type).c_str(),
                key.domain.empty() ? nullptr : key.domain.c_str(), families[i], static_cast<AvahiLookupFlags>(0),
                &Avahi::resolveCallback, h.get());
            // A family whose resolver cannot be made counts as answered with an error, and the
            // other may still succeed. If both fail, left goes from 2 to 0 and the caller hears
            // the error before resolve() returns.
            if (h->resolvers[i] == nullptr) {
                --h->left;
                h->firstError = kNSNetServicesUnknownError;
            }
        }
        if (h->left == 0) {
            h->answered = true;
            h->fn(kNSNetServicesUnknownError, {});
        }
        return h;
    }

  private:
    Avahi() = default;

    static void clientCallback(AvahiClient*, AvahiClientState, void*) {}

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                               const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                               void* userdata) {
        auto* h = static_cast<Browse*>(userdata);
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || name == nullptr || type == nullptr) {
            return;
        }
        const std::string d = domain != nullptr ? domain : "";
        auto key = std::make_tuple(std::string(name), std::string(type), d);
        // Shown on one interface over IPv4 and IPv6, a service gives two NEW events: the count
        // goes 0, 1, 2 and only the first is reported. Two REMOVE events take it 2, 1, 0 and only
        // the last is reported.
        int& count = h->seen[key];
        if (event == AVAHI_BROWSER_NEW) {
            // Avahi gives the type without the final dot; it is added here in both reports, so the
            // keys of an arrival and its removal compare equal.
            if (count++ == 0) h->fn(Key{name, std::string(type) + ".", d}, true);
        } else if (count > 0 && --count == 0) {
            // This ends the life of the entry that count refers to, so count must not be used
            // below.
            h->seen.erase(key);
            h->fn(Key{name, std::string(type) + ".", d}, false);
        }
    }

    static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol,
                                AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                                const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                                void* userdata) {
        auto* h = static_cast<Resolve*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && a != nullptr) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, a);
            Address addr;
            addr.family = a->proto == AVAHI_PROTO_INET6 ? AF_INET6 : AF_INET;
            addr.text = text;
            // A negative index is Avahi's "unspecified" and becomes 0 rather than wrapping to a
            // huge unsigned number.
            addr.interfaceIndex = interface >= 0 ? static_cast<std::uint32_t>(interface) : 0;
            h->result.addresses.push_back(addr);
            h->result.port = port;
            if (hostName != nullptr) h->result.hostName = hostName;
            // Both families describe the same service, so the TXT record is taken once; appending
            // the second one would double its keys.
            if (h->result.txt.empty()) {
                for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
                    char* k = nullptr;
                    char* v = nullptr;
                    size_t n = 0;
                    if (avahi_string_list_get_pair(l, &k, &v, &n) == 0) {
                        std::vector<std::uint8_t> value;
                        // A TXT entry without "=" has a null value and is kept as a key with no
                        // bytes. The key and value are allocated by Avahi and must go back through
                        // avahi_free.
                        if (v != nullptr) value.assign(v, v + n);
                        h->result.txt.emplace_back(k, std::move(value));
                        avahi_free(k);
                        avahi_free(v);
                    }
                }
            }
        } else if (h->firstError == 0) {
            const int err = avahi_client_errno(avahi_service_resolver_get_client(r));
            h->firstError = err == AVAHI_ERR_TIMEOUT ? kNSNetServicesTimeoutError : kNSNetServicesUnknownError;
        }
        // Each resolver answers once; the service's answer waits for both families.
        for (auto*& own : h->resolvers) {
            // Freeing the resolver stops further events from it, which would otherwise lower left
            // again; the null keeps ~Resolve from freeing it twice.
            if (own == r) {
                avahi_service_resolver_free(own);
                own = nullptr;
            }
        }
        // One address is enough for success. If IPv4 is found, left drops to 1 and nothing is
        // sent; if IPv6 then fails, left is 0 and the answer is error 0 with the IPv4 address.
        // This runs under the poll lock, so fn should do no more than post.
        if (--h->left > 0 || h->answered) return;
        h->answered = true;
        if (!h->result.addresses.empty())
            h->fn(0, h->result);
        else
            h->fn(h->firstError != 0 ? h->firstError : kNSNetServicesUnknownError, {});
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
};

}  // namespace

// The weak pointer shares one client among its current users and lets it go with the last of them.
// A failed make() leaves it empty, so the next call tries again.
std::shared_ptr<Backend> avahiBackend() {
    static std::mutex m;
    static std::weak_ptr<Avahi> kept;
    std::lock_guard<std::mutex> lock(m);
    if (auto a = kept.lock()) return a;
    auto a = Avahi::make();
    kept = a;
    return a;
}

}  // namespace bonjour
