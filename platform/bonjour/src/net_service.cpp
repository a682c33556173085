/*
 * Turns backend answers, which may come on any thread, into delegate calls on the task target.
 * Each service or browser keeps its data in a State; backend callbacks and timers refer to it
 * weakly and end up in finish() or found() on the target. The generation number taken when the
 * work began is compared there, so results posted before a stop() or a newer resolve are dropped.
 * Delegates are called, and old backend handles destroyed, after the State mutex is released.
 */
#include <arpa/inet.h>

#include <mutex>

#include "bonjour/bonjour.h"
#include "bonjour/sim_directory.h"
#include "dispatch/timer.h"

namespace bonjour {

NetServiceDelegate::~NetServiceDelegate() = default;
void NetServiceDelegate::netServiceDidResolveAddress(NetService&) {}
void NetServiceDelegate::netServiceDidNotResolve(NetService&, long) {}
NetServiceBrowserDelegate::~NetServiceBrowserDelegate() = default;
void NetServiceBrowserDelegate::didFindService(NetServiceBrowser&, const std::shared_ptr<NetService>&, bool) {}
void NetServiceBrowserDelegate::didRemoveService(NetServiceBrowser&, const std::shared_ptr<NetService>&, bool) {}
Backend::~Backend() = default;
Backend::Handle::~Handle() = default;

// The first entry with exactly this key wins, and its bytes are copied unchanged. A key with an
// empty value gives the same result as a missing key.
std::string txtValue(const TXTRecord& txt, const std::string& key) {
    for (const auto& [k, v] : txt) {
        if (k == key) return std::string(v.begin(), v.end());
    }
    return {};
}

// ---- NetService -----------------------------------------------------------------------

struct NetService::State {
    std::mutex m;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<dispatch::TaskTarget> target;
    std::weak_ptr<NetServiceDelegate> delegate;
    std::unique_ptr<Backend::Handle> handle;
    dispatch::Timer timer;
    // Raised by each resolve and each stop. If a resolve starts as 1 and stop() makes it 2, an
    // answer already posted with 1 no longer matches and is ignored.
    std::uint64_t generation = 0;
    bool pending = false;
    Resolved resolved;
    NetService* owner = nullptr;
    std::weak_ptr<NetService> self;

    // On the target: the first answer of the current resolve wins.
    void finish(std::uint64_t gen, long error, const Resolved& result) {
        std::unique_ptr<Backend::Handle> done;
        // Keeps the service alive through the delegate call, even if the delegate drops its own
        // last reference there. It is null once the service is being destroyed, and then nothing
        // is reported.
        std::shared_ptr<NetService> keep = self.lock();
        std::shared_ptr<NetServiceDelegate> d;
        {
            std::lock_guard<std::mutex> lock(m);
            if (!keep || gen != generation || !pending) return;
            // The backend's answer and the time-out may both be queued with the same generation;
            // clearing this flag makes the second one return without effect.
            pending = false;
            timer.cancel();
            done = std::move(handle);
            // A failure leaves the previous successful result in place.
            if (error == 0) resolved = result;
            d = delegate.lock();
        }
        // Destroying a handle can wait for the backend's own lock, so it happens outside the
        // mutex. It also comes before the delegate call, in which a new resolve may be started.
        done.reset();
        if (!d) return;
        if (error == 0)
            d->netServiceDidResolveAddress(*keep);
        else
            d->netServiceDidNotResolve(*keep, error);
    }
};

NetService::NetService(std::shared_ptr<Backend> backend, std::shared_ptr<dispatch::TaskTarget> target, std::string name,
                       std::string type, std::string domain)
    : s_(std::make_shared<State>()), name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {
    s_->backend = std::move(backend);
    s_->target = std::move(target);
    s_->owner = this;
}

NetService::~NetService() { stop(); }

Resolved NetService::resolved() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->resolved;
}

void NetService::setDelegate(std::weak_ptr<NetServiceDelegate> d) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->delegate = std::move(d);
}

std::shared_ptr<NetServiceDelegate> NetService::delegate() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->delegate.lock();
}

void NetService::resolveWithTimeout(double seconds) {
    std::unique_ptr<Backend::Handle> old;
    std::weak_ptr<State> weak = s_;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        // weak_from_this() gives nothing inside the constructor, so the pointer that finish()
        // needs is set here; the service must be owned by a shared_ptr.
        s_->self = weak_from_this();
        s_->timer.cancel();
        old = std::move(s_->handle);
        // A resolve still under way is replaced without telling the delegate: its handle and timer
        // go, and its generation becomes stale.
        const std::uint64_t gen = ++s_->generation;
        s_->pending = true;
        auto target = s_->target;
        if (s_->backend) {
            // The backend may call back before resolve() returns, while the mutex is held. The
            // callback therefore only posts; calling finish() directly would lock the same mutex
            // twice.
            s_->handle = s_->backend->resolve(Backend::Key{name_, type_, domain_},
                                              [weak, gen, target](long error, const Resolved& r) {
                                                  target->post([weak, gen, error, r] {
                                                      if (auto s = weak.lock()) s->finish(gen, error, r);
                                                  });
                                              });
        }
        const auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
        // Set even without a backend, in which case this timer is what ends the resolve, with the
        // time-out error.
        s_->timer = dispatch::after(delay, target, [weak, gen] {
            if (auto s = weak.lock()) s->finish(gen, kNSNetServicesTimeoutError, {});
        });
    }
    old.reset();
}

void NetService::stop() {
    // Declared outside the locked block so that the handle is destroyed after the mutex is
    // released.
    std::unique_ptr<Backend::Handle> old;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        ++s_->generation;
        s_->pending = false;
        s_->timer.cancel();
        old = std::move(s_->handle);
    }
}

// ---- NetServiceBrowser ----------------------------------------------------------------

struct NetServiceBrowser::State {
    std::mutex m;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<dispatch::TaskTarget> target;
    std::weak_ptr<NetServiceBrowserDelegate> delegate;
    std::vector<std::unique_ptr<Backend::Handle>> handles;
    // The services now known, by key. The same NetService object is handed out when a service is
    // found and when it is removed.
    std::vector<std::pair<Backend::Key, std::shared_ptr<NetService>>> services;
    std::uint64_t generation = 0;
    std::weak_ptr<NetServiceBrowser> self;

    void found(std::uint64_t gen, const Backend::Key& key, bool added) {
        auto browser = self.lock();
        std::shared_ptr<NetService> service;
        std::shared_ptr<NetServiceBrowserDelegate> d;
        {
            std::lock_guard<std::mutex> lock(m);
            if (!browser || gen != generation) return;
            auto it = services.begin();
            while (it != services.end() && !(it->first == key)) ++it;
            if (added) {
                // Repeated arrivals are ignored, as when two searches overlap; a removal of an
                // unknown service is ignored below in the same way.
                if (it != services.end()) return;
                service = std::make_shared<NetService>(backend, target, key.name, key.type, key.domain);
                services.emplace_back(key, service);
            } else {
                if (it == services.end()) return;
                service = it->second;
                services.erase(it);
            }
            // The list is updated before this point, so it stays right while no delegate is set.
            d = delegate.lock();
        }
        if (!d) return;
        if (added)
            d->didFindService(*browser, service, false);
        else
            d->didRemoveService(*browser, service, false);
    }
};

NetServiceBrowser::NetServiceBrowser(std::shared_ptr<State> s) : s_(std::move(s)) {}

NetServiceBrowser::~NetServiceBrowser() { stop(); }

std::shared_ptr<NetServiceBrowser> NetServiceBrowser::create(std::shared_ptr<dispatch::TaskTarget> target) {
    return create(backendFromEnvironment(), std::move(target));
}

std::shared_ptr<NetServiceBrowser> NetServiceBrowser::create(std::shared_ptr<Backend> backend,
                                                             std::shared_ptr<dispatch::TaskTarget> target) {
    auto s = std::make_shared<State>();
    s->backend = std::move(backend);
    s->target = std::move(target);
    // The constructor is private, which rules out make_shared. The State points back weakly, so it
    // does not keep the browser alive.
    std::shared_ptr<NetServiceBrowser> b(new NetServiceBrowser(s));
    s->self = b;
    return b;
}

void NetServiceBrowser::setDelegate(std::weak_ptr<NetServiceBrowserDelegate> d) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->delegate = std::move(d);
}

void NetServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& domain) {
    std::lock_guard<std::mutex> lock(s_->m);
    if (!s_->backend) return;
    std::weak_ptr<State> weak = s_;
    // The generation is read but not raised, so several searches can run side by side and share
    // one service list until stop() ends them all.
    const std::uint64_t gen = s_->generation;
    auto target = s_->target;
    s_->handles.push_back(s_->backend->browse(type, domain, [weak, gen, target](const Backend::Key& key, bool added) {
        target->post([weak, gen, key, added] {
            if (auto s = weak.lock()) s->found(gen, key, added);
        });
    }));
}

// Forgets the known services without reporting them as removed, so a later search reports them as
// found again. The locals take the handles and services out and destroy them once the mutex is
// released.
void NetServiceBrowser::stop() {
    std::vector<std::unique_ptr<Backend::Handle>> handles;
    std::vector<std::pair<Backend::Key, std::shared_ptr<NetService>>> services;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        ++s_->generation;
        handles = std::move(s_->handles);
        services = std::move(s_->services);
        s_->handles.clear();
        s_->services.clear();
    }
}

// Only the exact value "sim" selects the scripted directory; an unset or different value gives
// Avahi.
std::shared_ptr<Backend> backendFromEnvironment() {
    const char* env = std::getenv("ORBELLINA_BONJOUR");
    if (env != nullptr && std::string(env) == "sim") return SimDirectory::shared();
    return avahiBackend();
}

}  // namespace bonjour
