/*
 * Keeps a list of the scanners Bonjour reports, with their resolved addresses. One browser per
 * service type feeds services_, where finds are merged by name and resolved once; a resolve then
 * adds or refreshes the entry in devices_ that the lookups read. servicesMutex_ guards the
 * browsers and services, devicesMutex_ the devices and the update handler, and the code here takes
 * them one after the other, not nested. stopBrowse is final: a later startBrowse does nothing.
 */
#include "agent/directory.h"

#include <strings.h>

#include "agent/log.h"

namespace agent {

ScannerDirectory::~ScannerDirectory() = default;

KELVAGENT_Bonjour::KELVAGENT_Bonjour(std::shared_ptr<bonjour::Backend> backend,
                                     std::shared_ptr<dispatch::TaskTarget> queue)
    : backend_(std::move(backend)), queue_(std::move(queue)) {}

// The object has to be owned by a shared_ptr, since startBrowse and didFindService call
// shared_from_this.
std::shared_ptr<KELVAGENT_Bonjour> KELVAGENT_Bonjour::create(std::shared_ptr<bonjour::Backend> backend,
                                                             std::shared_ptr<dispatch::TaskTarget> queue) {
    return std::shared_ptr<KELVAGENT_Bonjour>(new KELVAGENT_Bonjour(std::move(backend), std::move(queue)));
}

// Works in a destructor because stopBrowse needs no shared_from_this.
KELVAGENT_Bonjour::~KELVAGENT_Bonjour() { stopBrowse(); }

void KELVAGENT_Bonjour::setUpdateHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    update_ = std::move(handler);
}

// Does nothing while browsers exist, after stopBrowse or without a backend, so calling it twice
// does not double the browsers.
void KELVAGENT_Bonjour::startBrowse() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    if (!browsers_.empty() || stopped_ || !backend_) return;
    for (const char* type : kTypes) {
        auto browser = bonjour::NetServiceBrowser::create(backend_, queue_);
        // A weak delegate, as this object owns the browser and a strong one would keep both alive.
        browser->setDelegate(std::weak_ptr<bonjour::NetServiceBrowserDelegate>(shared_from_this()));
        browser->searchForServicesOfType(type, "");
        browsers_.push_back(std::move(browser));
    }
}

void KELVAGENT_Bonjour::stopBrowse() {
    // Both lists are swapped out under the lock and stopped after it is released, so a callback
    // that wants servicesMutex_ during a stop cannot deadlock with it. A find that comes later
    // sees stopped_ and is dropped.
    std::vector<std::shared_ptr<bonjour::NetServiceBrowser>> browsers;
    std::map<std::string, Service> services;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        stopped_ = true;
        browsers.swap(browsers_);
        services.swap(services_);
    }
    for (auto& b : browsers) b->stop();
    for (auto& [name, s] : services) s.service->stop();
}

void KELVAGENT_Bonjour::didFindService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& service,
                                       bool) {
    try {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        if (stopped_) return;
        // A scanner published under two types is found twice with one name. The second find just
        // adds its type to the entry, so the service is resolved once.
        auto [it, added] = services_.try_emplace(service->name());
        it->second.types.insert(service->type());
        if (!added) return;
        it->second.service = service;
        // The delegate goes in before the resolve starts, or an early answer would have nobody to
        // go to.
        service->setDelegate(std::weak_ptr<bonjour::NetServiceDelegate>(shared_from_this()));
        service->resolveWithTimeout(kResolveSeconds);
    } catch (const std::exception& e) {
        log("directory: a found service was dropped: {}", e.what());
    } catch (...) {
        log("directory: a found service was dropped");
    }
}

void KELVAGENT_Bonjour::didRemoveService(bonjour::NetServiceBrowser&,
                                         const std::shared_ptr<bonjour::NetService>& service, bool) {
    try {
        std::shared_ptr<bonjour::NetService> gone;
        {
            std::lock_guard<std::mutex> lock(servicesMutex_);
            auto it = services_.find(service->name());
            if (it == services_.end()) return;
            it->second.types.erase(service->type());
            // Still published under the other type: it stays.
            if (!it->second.types.empty()) return;
            // Taken out of the map so that it can be stopped once the lock is released.
            gone = std::move(it->second.service);
            services_.erase(it);
        }
        if (gone) gone->stop();
        std::lock_guard<std::mutex> lock(devicesMutex_);
        // The update handler is not called for a removal; the manager notices the missing address
        // at its next refresh and stops the poller then.
        std::erase_if(devices_, [&](const KELVAGENT_BonjourDevice& d) { return d.bonjourName == service->name(); });
    } catch (const std::exception& e) {
        log("directory: a removed service was dropped: {}", e.what());
    } catch (...) {
        log("directory: a removed service was dropped");
    }
}

// Rebuilds the addresses of the named device from the latest answer. When an answer holds several
// addresses of one family, the last one stays.
void KELVAGENT_Bonjour::netServiceDidResolveAddress(bonjour::NetService& service) {
    try {
        const bonjour::Resolved resolved = service.resolved();
        std::function<void()> update;
        {
            std::lock_guard<std::mutex> lock(devicesMutex_);
            KELVAGENT_BonjourDevice* device = nullptr;
            for (auto& d : devices_) {
                if (d.bonjourName == service.name()) device = &d;
            }
            if (device != nullptr) {
                // Cleared first, so a family the new answer no longer has does not keep its old
                // address. The entry itself stays, even with no address left.
                device->ipAddress.reset();
                device->ipAddressV6.reset();
            }
            for (const auto& a : resolved.addresses) {
                std::string text = a.text;
                // The interface index is added as the zone, as in fe80::1%3, because a link-local
                // address cannot be reached without it.
                if (a.family == bonjour::kIPv6)
                    text += "%" + std::to_string(a.interfaceIndex);
                else if (a.family != bonjour::kIPv4)
                    continue;
                if (device == nullptr) {
                    // A device is listed at its first IPv4 or IPv6 address, so an answer with
                    // neither adds nothing. The UUID is read here and is not renewed by later
                    // resolves.
                    devices_.push_back({service.name(), {}, {}, UUIDStringFromTXTRecord(resolved.txt)});
                    device = &devices_.back();
                    // Copied for new devices alone; a mere change of address does not trigger the
                    // handler.
                    update = update_;
                }
                if (a.family == bonjour::kIPv4)
                    device->ipAddress = text;
                else
                    device->ipAddressV6 = text;
            }
        }
        // Called after devicesMutex_ is released, because a handler that looks up an address here
        // would lock the same non-recursive mutex again.
        if (update) update();
    } catch (const std::exception& e) {
        log("directory: a resolved service was dropped: {}", e.what());
    } catch (...) {
        log("directory: a resolved service was dropped");
    }
}

// Returns a copy, which stays valid when the list changes after the lock is gone.
std::optional<KELVAGENT_BonjourDevice> KELVAGENT_Bonjour::bonjourDeviceFromBonjourName(const std::string& name) const {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    for (const auto& d : devices_) {
        if (d.bonjourName == name) return d;
    }
    return std::nullopt;
}

// An unknown name and a known device without an IPv4 address give the same nullopt.
std::optional<std::string> KELVAGENT_Bonjour::ipAddressForBonjourName(const std::string& name) const {
    const auto d = bonjourDeviceFromBonjourName(name);
    return d ? d->ipAddress : std::nullopt;
}

std::optional<std::string> KELVAGENT_Bonjour::ipAddressV6ForBonjourName(const std::string& name) const {
    const auto d = bonjourDeviceFromBonjourName(name);
    return d ? d->ipAddressV6 : std::nullopt;
}

std::vector<KELVAGENT_BonjourDevice> KELVAGENT_Bonjour::devices() const {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    return devices_;
}

// TXT keys are compared without regard to case, as DNS-SD has it, and the first match counts. The
// value's bytes are taken over unchanged.
std::optional<std::string> KELVAGENT_Bonjour::UUIDStringFromTXTRecord(const bonjour::TXTRecord& txt) {
    for (const auto& [key, value] : txt) {
        if (::strcasecmp(key.c_str(), "UUID") == 0) return std::string(value.begin(), value.end());
    }
    return std::nullopt;
}

}  // namespace agent
