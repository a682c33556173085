/*
 * Searches the network for scanners announced over Bonjour and lists those for which an
 * image-capture device with a driver also turns up. startBonjour opens one browser per service
 * type on the device thread; a found service is resolved, filtered by its TXT record and handed to
 * a worker that waits for the matching device. Only then does it enter bonjourDevices_ and the
 * ready notification go out. searching_ gates the resolve callbacks and the waits, so stopBonjour
 * lowers it before emptying the lists, which have a mutex each.
 */
#include "lorrow/ica_bonjour.h"

#include <algorithm>
#include <chrono>

#include "device_names.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "imagecapture/device_thread.h"
#include "lorrow/ica_maker.h"

namespace {
// A resolve that has not answered after this long counts as timed out.
constexpr double kResolveSeconds = 5.0;
// Time-outs in a row after which a service is given up (13 resolves in all).
constexpr int kMaxTimeoutCount = 11;
// How long an accepted service waits for its image-capture device's driver.
constexpr auto kDriverWait = std::chrono::seconds(30);
}  // namespace

std::shared_ptr<Kelvo_ICABonjour> Kelvo_ICABonjour::create(std::shared_ptr<bonjour::Backend> backend,
                                                           DeviceSource devices) {
    std::shared_ptr<Kelvo_ICABonjour> b(new Kelvo_ICABonjour(std::move(backend), std::move(devices)));
    auto& centre = foundation::NotificationCenter::defaultCenter();
    // The observer is added here and not in the constructor, because a weak pointer needs a
    // shared_ptr that already owns the object. Being weak, it does not keep the object alive. Its
    // broadcast wakes the workers sleeping in waitForICADevice.
    std::weak_ptr<Kelvo_ICABonjour> weak = b;
    b->foundBrowserObserver_ = foundation::ObserverGuard(
        centre, centre.addObserver(YSQICA_NOTIFICATION_FOUND_BROWSER, nullptr, [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->_found_browser_signal.makeSignalBroadcast();
        }));
    return b;
}

Kelvo_ICABonjour::Kelvo_ICABonjour(std::shared_ptr<bonjour::Backend> backend, DeviceSource devices)
    : backend_(std::move(backend)), backendChosen_(backend_ != nullptr), devices_(std::move(devices)) {}

Kelvo_ICABonjour::~Kelvo_ICABonjour() = default;

std::shared_ptr<bonjour::Backend> Kelvo_ICABonjour::backend() {
    std::lock_guard<std::mutex> lock(backendMutex_);
    // A separate flag, not a null test, marks the choice as made: a null backend from the
    // environment is kept and not asked for again. A backend passed to create sets the flag from
    // the start.
    if (!backendChosen_) {
        backend_ = bonjour::backendFromEnvironment();
        backendChosen_ = true;
    }
    return backend_;
}

bool Kelvo_ICABonjour::isVessa(const std::string& model) { return makerModelFilter().accepts(model); }

std::shared_ptr<Kelvo_ICABonjourDelegate> Kelvo_ICABonjour::delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    // The result is null once the delegate is gone; otherwise the caller's strong pointer keeps it
    // alive during the call.
    return delegate_.lock();
}

void Kelvo_ICABonjour::setDelegate(std::weak_ptr<Kelvo_ICABonjourDelegate> d) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = std::move(d);
}

void Kelvo_ICABonjour::updateBonjour(unsigned what) {
    // The main window knows 0 (list changed), 1 (about to go) and 2 (gone) only.
    if (what > 2) return;
    if (auto d = delegate()) d->updateBonjourDevice(static_cast<int>(what));
}

std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> Kelvo_ICABonjour::getBonjourDevices() const {
    std::lock_guard<std::mutex> lock(bonjourDevicesMutex_);
    return bonjourDevices_;
}

std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>> Kelvo_ICABonjour::getResolvedBonjourDevices() const {
    std::lock_guard<std::mutex> lock(resolvedMutex_);
    return resolved_;
}

std::vector<std::shared_ptr<bonjour::NetService>> Kelvo_ICABonjour::getServices() const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    return services_;
}

void Kelvo_ICABonjour::startBonjour() {
    imagecapture::onDeviceThread([this] {
        if (searching_.load()) return;
        searching_ = true;
        // Needs an object owned by a shared_ptr, which create provides.
        auto self = shared_from_this();
        for (const char* type : kServiceTypes) {
            auto browser = bonjour::NetServiceBrowser::create(backend(), imagecapture::deviceLoop());
            browser->setDelegate(self);
            browser->searchForServicesOfType(type, "");
            browsers_.push_back(std::move(browser));
        }
    });
}

void Kelvo_ICABonjour::stopBonjour() {
    imagecapture::onDeviceThread([this] {
        if (searching_.load()) {
            for (auto& b : browsers_) {
                // Detached before the stop, so that stopping does not call back into this object.
                b->setDelegate({});
                b->stop();
            }
            browsers_.clear();
            searching_ = false;
        }
        // The list is swapped out under the lock, so the services are stopped without holding
        // servicesMutex_.
        std::vector<std::shared_ptr<bonjour::NetService>> services;
        {
            std::lock_guard<std::mutex> lock(servicesMutex_);
            services.swap(services_);
        }
        for (auto& s : services) {
            s->setDelegate({});
            s->stop();
        }
        {
            std::lock_guard<std::mutex> lock(resolvedMutex_);
            resolved_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(bonjourDevicesMutex_);
            bonjourDevices_.clear();
        }
        // This map has no mutex of its own; here it is changed on the device thread, to which the
        // browsers are bound as well.
        timeoutDic_.clear();
    });
}

void Kelvo_ICABonjour::didFindService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& service,
                                      bool) {
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        services_.push_back(service);
    }
    service->setDelegate(shared_from_this());
    service->resolveWithTimeout(kResolveSeconds);
}

void Kelvo_ICABonjour::netServiceDidNotResolve(bonjour::NetService& service, long errorCode) {
    // Only the time-out is retried; any other failure gives the service up.
    if (!searching_.load() || errorCode != bonjour::kNSNetServicesTimeoutError) return;
    // The count belongs to the service name. It goes from 1 to 12 over twelve time-outs, each
    // followed by a new resolve; the thirteenth finds 12 > 11, drops the entry and stops.
    auto it = timeoutDic_.find(service.name());
    if (it == timeoutDic_.end()) {
        timeoutDic_[service.name()] = 1;
    } else if (it->second > kMaxTimeoutCount) {
        timeoutDic_.erase(it);
        return;
    } else {
        ++it->second;
    }
    service.resolveWithTimeout(kResolveSeconds);
}

void Kelvo_ICABonjour::netServiceDidResolveAddress(bonjour::NetService& service) {
    if (!searching_.load() || service.name().empty()) return;
    // A success ends the row of time-outs, so a later failure of this name starts at 1 again.
    timeoutDic_.erase(service.name());
    const bonjour::Resolved r = service.resolved();
    if (!isVessa(bonjour::txtValue(r.txt, "ty"))) return;
    auto device = std::make_shared<Kelvo_ICABonjourDevice>();
    // Both fields take the service name; the "ty" text serves only for the filter above.
    device->model = device->bonjourName = service.name();
    device->uuid = bonjour::txtValue(r.txt, "uuid");
    device->netService = std::static_pointer_cast<bonjour::NetService>(service.shared_from_this());
    {
        std::lock_guard<std::mutex> lock(resolvedMutex_);
        for (const auto& d : resolved_) {
            if (d->bonjourName == device->bonjourName) return;  // recorded already: no second wait
        }
        resolved_.push_back(device);
    }
    // Raised before the post, since the job may run and lower it before post returns. A refused
    // post is undone below.
    ++activeWaits_;
    std::weak_ptr<Kelvo_ICABonjour> weak = weak_from_this();
    const bool posted = dispatch::globalQueue(dispatch::Priority::Default)->post([weak, device] {
        // The strong pointer keeps the object alive for the whole wait. If the object went before
        // the job ran, there is no counter left to lower.
        if (auto self = weak.lock()) {
            self->waitForICADevice(device);
            --self->activeWaits_;
        }
    });
    if (!posted) --activeWaits_;
}

void Kelvo_ICABonjour::waitForICADevice(const std::shared_ptr<Kelvo_ICABonjourDevice>& device) {
    if (!searching_.load()) return;
    foundation::NotificationCenter::defaultCenter().post(YSQICA_NOTIFICATION_FOUND_BONJOUR, this);
    const auto start = dispatch::now();
    while (searching_.load()) {
        std::shared_ptr<imagecapture::ICDevice> match;
        // Without a device source the list counts as empty, and the wait runs to its limit unless
        // the search stops.
        for (const auto& icd : devices_ ? devices_() : std::vector<std::shared_ptr<imagecapture::ICDevice>>{}) {
            if (icd->transportType() == imagecapture::kTransportTypeTCPIP &&
                lorrow::matchesBonjourName(device->bonjourName, *icd)) {
                match = icd;
                break;
            }
        }
        // A match without a module path has no driver yet, so the loop keeps waiting for it.
        if (match && !match->modulePath().empty()) {
            {
                std::lock_guard<std::mutex> lock(bonjourDevicesMutex_);
                // Tested again under the lock, because stopBonjour lowers the flag before taking
                // this lock to clear the list. A device is thus either added before the clearing
                // and removed by it, or not added.
                if (!searching_.load()) return;
                bonjourDevices_.push_back(device);
            }
            // The device list probes the scanner of that model again.
            foundation::Value info;
            info.set("model", device->model);
            foundation::NotificationCenter::defaultCenter().post(YSQICA_NOTIFICATION_BONJOUR_DEVICE_READY, this,
                                                                 std::move(info));
            return;
        }
        // Woken when the browser finds a device, at least once a second.
        ++sleepingWaits_;
        _found_browser_signal.waitSignal();
        --sleepingWaits_;
        // The limit is tested only after a wake-up, so a wait can run somewhat past 30 seconds.
        if (dispatch::now() - start > kDriverWait) return;
    }
}

void Kelvo_ICABonjour::didRemoveService(bonjour::NetServiceBrowser&,
                                        const std::shared_ptr<bonjour::NetService>& service, bool) {
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(bonjourDevicesMutex_);
        any = std::any_of(bonjourDevices_.begin(), bonjourDevices_.end(),
                          [&](const auto& d) { return d->bonjourName == service->name(); });
    }
    if (any) {
        // The delegate hears 1 while the device is still listed and 2 after it has left. The mutex
        // is free during both calls, so the delegate can call getBonjourDevices without a
        // deadlock.
        updateBonjour(1);
        {
            std::lock_guard<std::mutex> lock(bonjourDevicesMutex_);
            bonjourDevices_.erase(std::remove_if(bonjourDevices_.begin(), bonjourDevices_.end(),
                                                 [&](const auto& d) { return d->bonjourName == service->name(); }),
                                  bonjourDevices_.end());
        }
        updateBonjour(2);
    }
    std::lock_guard<std::mutex> lock(servicesMutex_);
    service->setDelegate({});
    // Compares pointers, not names: another service object with the same name stays in the list.
    services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
}
