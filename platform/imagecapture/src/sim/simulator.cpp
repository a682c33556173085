/*
 * Keeps the table of simulated scanners and joins it to the browsing sinks, the controls that
 * change a scanner from outside and the call log. An entry pairs a configuration with a live
 * device, so a scanner can go away and come back with its settings. Methods change the table under
 * one mutex, copy out the devices and sinks they need, and call the sinks only after unlocking. A
 * new browsing learns of the present devices from a timer, and whenLookDone holds its callers back
 * until no browsing still owes that first report. The backend at the end forwards to the one
 * shared simulator.
 */
#include "imagecapture/sim/simulator.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "dispatch/timer.h"
#include "imagecapture/device_thread.h"
#include "sim/sim_scanner.h"
#include "sim/view_data.h"

namespace imagecapture {

namespace sim {

namespace {

std::mutex g_diagMutex;
// Allocated once and never freed, so the handler object stays valid while other statics are being
// destroyed. Callers hold g_diagMutex while they touch it.
std::function<void(const std::string&)>& diagHandler() {
    static auto* h = new std::function<void(const std::string&)>();
    return *h;
}

}  // namespace

// An empty function switches the handler off; lines still go to stderr. A call already under way
// may finish with the old handler, because diagnostic() works on a copy.
void setDiagnosticsHandler(std::function<void(const std::string& line)> handler) {
    std::lock_guard<std::mutex> lock(g_diagMutex);
    diagHandler() = std::move(handler);
}

void diagnostic(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::function<void(const std::string&)> h;
    {
        // Copied under the lock but called outside it, so a handler may itself call diagnostic()
        // or setDiagnosticsHandler() without deadlocking.
        std::lock_guard<std::mutex> lock(g_diagMutex);
        h = diagHandler();
    }
    if (h) h(line);
}

// The simulator's whole state. find() and reported() do not lock, so their callers must hold m.
struct Simulator::Impl {
    // The configuration outlives the device: removeDevice() empties only the pointer, and
    // addDevice() builds the next device from what is left.
    struct Entry {
        SimDeviceConfig config;
        std::shared_ptr<SimScanner> device;  // null while removed
    };
    // Guards everything below. It is not recursive, so log(), device() and removeDevice(), which
    // take it themselves, must be called without it.
    mutable std::mutex m;
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<BackendSink>> sinks;
    std::vector<CallLogEntry> log;
    std::vector<dispatch::Timer> timers;
    // Browsings whose first report of the present devices is still to come,
    // and what waits for them (whenLookDone).
    std::vector<const BackendSink*> unreported;
    // Filled only while unreported has entries, and emptied when the last of those goes.
    std::vector<std::function<void()>> lookWaiters;

    // Forgets the browsing's first report; what waited for the last one left.
    std::vector<std::function<void()>> reported(const BackendSink* sink) {
        // The pointer is only compared, never followed, and a sink that is no longer listed is no
        // error. With browsings A and B outstanding, A's report returns nothing and B's returns
        // all the waiters.
        unreported.erase(std::remove(unreported.begin(), unreported.end(), sink), unreported.end());
        std::vector<std::function<void()>> out;
        // The swap also empties the member, so each waiter is handed out once.
        if (unreported.empty()) out.swap(lookWaiters);
        return out;
    }

    // The result points into entries and is valid only while m stays held, since load() clears the
    // vector. With duplicate names the first entry wins.
    Entry* find(const std::string& name) {
        for (auto& e : entries) {
            if (e.config.info.name == name) return &e;
        }
        return nullptr;
    }
    static std::shared_ptr<SimScanner> make(const SimDeviceConfig& config) {
        auto device = std::make_shared<SimScanner>(config);
        device->setScript(config.script);
        return device;
    }
};

Simulator& Simulator::shared() {
    // Never destroyed: devices may outlive static destruction order.
    static Simulator* s = [] {
        // Loaded before the pointer is published, so the first caller already sees the devices.
        // Nothing that load() runs here may call shared(), because re-entering a static's
        // initialisation is undefined.
        auto* sim = new Simulator();
        sim->load(deviceSetFromEnvironment());
        return sim;
    }();
    return *s;
}

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

void Simulator::load(const SimDeviceSet& set) {
    // Names are collected first because removeDevice() takes the lock itself. Going through it
    // tells sinks and delegates that the old devices left before their entries are cleared.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        for (const auto& e : impl_->entries) {
            if (e.device) names.push_back(e.config.info.name);
        }
    }
    for (const auto& n : names) removeDevice(n);
    std::vector<std::shared_ptr<BackendSink>> sinks;
    std::vector<std::shared_ptr<SimScanner>> added;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->entries.clear();
        for (const auto& c : set.devices) {
            auto device = Impl::make(c);
            impl_->entries.push_back({c, device});
            added.push_back(device);
        }
        sinks = impl_->sinks;
    }
    for (const auto& s : sinks) {
        for (const auto& d : added) s->deviceAdded(d);
    }
}

std::vector<std::string> Simulator::deviceNames() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::vector<std::string> out;
    for (const auto& e : impl_->entries) {
        if (e.device) out.push_back(e.config.info.name);
    }
    return out;
}

// Null both for an unknown name and for a removed device.
std::shared_ptr<ICScannerDevice> Simulator::device(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    for (const auto& e : impl_->entries) {
        if (e.config.info.name == name) return e.device;
    }
    return nullptr;
}

bool Simulator::removeDevice(const std::string& name) {
    std::shared_ptr<SimScanner> device;
    std::vector<std::shared_ptr<BackendSink>> sinks;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr || !e->device) return false;
        // Moving the pointer out marks the entry as removed, so a second call returns false and
        // announces nothing.
        device = std::move(e->device);
        sinks = impl_->sinks;
    }
    // Marked before anyone is told, so a sink or delegate that reacts finds the device already
    // marked as removed.
    device->markRemoved();
    for (const auto& s : sinks) s->deviceRemoved(device);
    // The capture keeps the device alive until the task has run. The delegate is looked up then,
    // not now, so one set in between still gets the call.
    postToDeviceThread([device] {
        if (auto d = device->delegate()) d->didRemoveDevice(device);
    });
    return true;
}

// Makes a new object instead of reviving the old one; whoever still holds the old pointer keeps a
// removed device. Script, timing and feeder changes made meanwhile carry over through the entry's
// configuration.
bool Simulator::addDevice(const std::string& name) {
    std::shared_ptr<SimScanner> device;
    std::vector<std::shared_ptr<BackendSink>> sinks;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr || e->device) return false;
        e->device = Impl::make(e->config);
        device = e->device;
        sinks = impl_->sinks;
    }
    for (const auto& s : sinks) s->deviceAdded(device);
    return true;
}

void Simulator::setScript(const std::string& name, SimScript script) {
    std::shared_ptr<SimScanner> device;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr) return;
        e->config.script = script;  // a re-added device keeps it
        device = e->device;
    }
    if (device) device->setScript(std::move(script));
}

std::optional<SimScript> Simulator::script(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    for (const auto& e : impl_->entries) {
        // A present device answers for itself, a removed one through its stored configuration. The
        // device is asked with m held, so SimScanner::script() must not call back into a simulator
        // method that locks.
        if (e.config.info.name == name) return e.device ? e.device->script() : e.config.script;
    }
    return std::nullopt;
}

void Simulator::setTiming(const std::string& name, SimTiming timing) {
    std::shared_ptr<SimScanner> device;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr) return;
        // Stored as well as passed on, so the change also reaches a device that is removed now and
        // added later.
        e->config.timing = timing;
        device = e->device;
    }
    if (device) device->setTiming(timing);
}

void Simulator::setFeederLoad(const std::string& name, int sheets, bool runEmpty) {
    std::shared_ptr<SimScanner> device;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr) return;
        // Only feeder units change in the stored configuration; a configuration without one stays
        // as it was, though the device is still told.
        for (auto& u : e->config.units) {
            if (u.spec.type == FunctionalUnitType::DocumentFeeder) {
                u.sheets = sheets;
                u.runEmpty = runEmpty;
            }
        }
        device = e->device;
    }
    if (device) device->setFeederLoad(sheets, runEmpty);
}

// Also gives 0 for an unknown name or a removed device.
int Simulator::pausedAt(const std::string& name) const {
    std::shared_ptr<SimScanner> device;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr) return 0;
        device = e->device;
    }
    return device ? device->pausedAt() : 0;
}

bool Simulator::releasePause(const std::string& name) {
    std::shared_ptr<SimScanner> device;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr) return false;
        device = e->device;
    }
    return device && device->releasePause();
}

bool Simulator::pressButton(const std::string& name, const std::string& button) {
    std::shared_ptr<SimScanner> device;
    std::vector<std::shared_ptr<BackendSink>> sinks;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        auto* e = impl_->find(name);
        if (e == nullptr || !e->device) return false;
        device = e->device;
        sinks = impl_->sinks;
    }
    // Logged after the block above has released m, which log() takes again.
    CallLogEntry entry;
    entry.device = name;
    entry.request = "button";
    entry.detail = button;
    log(std::move(entry));
    // The delegate hears of the press later on the device thread, while the sinks below are called
    // at once on the caller's thread. Neither may rely on the other having run.
    postToDeviceThread([device, button] {
        if (auto d = device->delegate()) d->didReceiveButtonPress(device, button);
    });
    for (const auto& s : sinks) s->selectRequested(device);
    return true;
}

std::shared_ptr<ICScannerView> Simulator::makeView(const std::string& name) {
    auto device = this->device(name);
    if (!device) return nullptr;
    auto view = std::make_shared<ICScannerView>();
    view->setScannerDevice(device);
    view->setTransferMode(TransferMode::MemoryBased);
    return view;
}

// Hands over a prepared file directly on the calling thread; no scanner, script or scan job takes
// part.
void Simulator::viewScan(const std::shared_ptr<ICScannerView>& view, ViewData kind) {
    if (!view) return;
    view->deliverPage({}, viewFileData(kind));
}

std::vector<CallLogEntry> Simulator::callLog() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->log;
}

void Simulator::clearCallLog() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->log.clear();
}

void Simulator::log(CallLogEntry entry) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->log.push_back(std::move(entry));
}

void Simulator::startBrowsing(const std::shared_ptr<BackendSink>& sink) {
    // Used only when the table is empty.
    double appear = 0.2;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->sinks.push_back(sink);
        // Starting from the first entry keeps the 0.2 out of the minimum: delays of 0.5 and 0.3
        // give 0.3. Removed devices count too.
        if (!impl_->entries.empty()) appear = impl_->entries.front().config.timing.appear;
        for (const auto& e : impl_->entries) appear = std::min(appear, e.config.timing.appear);
    }
    auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(appear));
    // The pending timer must not keep the sink alive, so it holds only a weak reference.
    std::weak_ptr<BackendSink> weak = sink;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // Entered before the timer exists; otherwise even a very short delay could report first
        // and leave an entry that nothing clears.
        impl_->unreported.push_back(sink.get());
    }
    auto timer = dispatch::after(delay, deviceLoop(), [this, weak] {
        auto s = weak.lock();
        if (!s) return;
        std::vector<std::shared_ptr<SimScanner>> present;
        {
            std::lock_guard<std::mutex> lock(impl_->m);
            // The browsing was stopped during the delay. stopBrowsing() has already settled its
            // report, so there is nothing left to do.
            if (std::find(impl_->sinks.begin(), impl_->sinks.end(), s) == impl_->sinks.end()) return;
            // Read when the timer fires, so devices added or removed during the delay are taken
            // into account.
            for (const auto& e : impl_->entries) {
                if (e.device) present.push_back(e.device);
            }
        }
        for (const auto& d : present) s->deviceAdded(d);
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard<std::mutex> lock(impl_->m);
            waiters = impl_->reported(s.get());
        }
        // Queued after the reports, which reach their browsers through the
        // device thread too.
        for (auto& fn : waiters) postToDeviceThread(std::move(fn));
    });
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->timers.push_back(timer);
}

// Either way fn runs through the device thread, never inside this call. Testing and queueing under
// one lock keeps the last report from slipping in between and leaving fn behind.
void Simulator::whenLookDone(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        if (!impl_->unreported.empty()) {
            impl_->lookWaiters.push_back(std::move(fn));
            return;
        }
    }
    postToDeviceThread(std::move(fn));
}

void Simulator::stopBrowsing(const std::shared_ptr<BackendSink>& sink) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->sinks.erase(std::remove(impl_->sinks.begin(), impl_->sinks.end(), sink), impl_->sinks.end());
        // Stopping counts as the first report; without this, waiters would hang on a browsing that
        // will never deliver one.
        waiters = impl_->reported(sink.get());
    }
    for (auto& fn : waiters) postToDeviceThread(std::move(fn));
}

}  // namespace sim

namespace {

// Holds no state. The shared simulator, and with it the device set, is created on the first
// forwarded call, not when the backend is made.
class SimBackend final : public Backend {
  public:
    std::string name() const override { return "sim"; }
    void startBrowsing(const std::shared_ptr<BackendSink>& sink) override {
        sim::Simulator::shared().startBrowsing(sink);
    }
    void stopBrowsing(const std::shared_ptr<BackendSink>& sink) override {
        sim::Simulator::shared().stopBrowsing(sink);
    }
    void whenLookDone(std::function<void()> fn) override { sim::Simulator::shared().whenLookDone(std::move(fn)); }
};

}  // namespace

std::shared_ptr<Backend> simulatedBackend() {
    static auto* backend = new std::shared_ptr<Backend>(std::make_shared<SimBackend>());
    return *backend;
}

}  // namespace imagecapture
