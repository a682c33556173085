/*
 * Merges the devices reported by one or more backends into a single list and tells a delegate
 * about changes. start() hands the backends a sink, which posts each report to the device thread;
 * there the browser filters it, updates the list under the mutex, and calls the delegate once the
 * mutex is released. Additions count only between start() and stop(), so a report still queued
 * when browsing ends adds nothing.
 */
#include "imagecapture/browser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagecapture/device_thread.h"
#include "imagecapture/sane/backend.h"

namespace imagecapture {

ICDeviceBrowserDelegate::~ICDeviceBrowserDelegate() = default;
void ICDeviceBrowserDelegate::requestsSelectDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>&) {}
BackendSink::~BackendSink() = default;
Backend::~Backend() = default;
// The base version has no look to wait for, so it posts fn at once. Going through the device
// thread still matters, because refresh() counts callbacks without a lock.
void Backend::whenLookDone(std::function<void()> fn) { postToDeviceThread(std::move(fn)); }

// Unset and empty both mean Auto, and an unknown value falls back to Auto with a warning. The
// match is exact, so "SANE" in capitals is unknown.
BackendChoice backendChoice(const char* value) {
    if (value == nullptr || *value == '\0') return BackendChoice::Auto;
    if (std::strcmp(value, "all") == 0) return BackendChoice::All;
    if (std::strcmp(value, "sim") == 0) return BackendChoice::Sim;
    if (std::strcmp(value, "sane") == 0) return BackendChoice::Sane;
    std::fprintf(stderr, "ORBELLINA_SCANNER_BACKEND=%s is not sim, sane or all; using the default\n", value);
    return BackendChoice::Auto;
}

std::shared_ptr<Backend> simulatedBackend();  // sim/backend.cpp

std::vector<std::shared_ptr<Backend>> backendsFor(BackendChoice choice) {
    // Returns before SaneBackend::shared() is evaluated, so this choice does not touch the SANE
    // backend here.
    if (choice == BackendChoice::Sim) return {simulatedBackend()};
    return sane::backendsForChoice(choice, sane::SaneBackend::shared(), simulatedBackend());
}

std::vector<std::shared_ptr<Backend>> backendsFromEnvironment() {
    return backendsFor(backendChoice(std::getenv("ORBELLINA_SCANNER_BACKEND")));
}

// Forwards a backend's reports to the device thread while its browser lives.
struct ICDeviceBrowser::Sink final : BackendSink {
    // Weak, because the browser owns the sink: a strong pointer would form a cycle and keep both
    // alive.
    std::weak_ptr<ICDeviceBrowser> browser;
    void deviceAdded(const std::shared_ptr<ICDevice>& device, bool moreComing) override {
        // The task captures a copy of the weak pointer instead of this, since the sink may be gone
        // when the task runs.
        auto b = browser;
        postToDeviceThread([b, device, moreComing] {
            if (auto strong = b.lock()) strong->added(device, moreComing);
        });
    }
    void deviceRemoved(const std::shared_ptr<ICDevice>& device, bool moreGoing) override {
        auto b = browser;
        postToDeviceThread([b, device, moreGoing] {
            if (auto strong = b.lock()) strong->removed(device, moreGoing);
        });
    }
    void selectRequested(const std::shared_ptr<ICDevice>& device) override {
        auto b = browser;
        postToDeviceThread([b, device] {
            if (auto strong = b.lock()) strong->selectRequested(device);
        });
    }
};

std::shared_ptr<ICDeviceBrowser> ICDeviceBrowser::create() { return create(backendsFromEnvironment()); }

// The browser must be owned by a shared_ptr: start() uses weak_from_this(), which would otherwise
// give the sink an empty pointer and lose the reports.
std::shared_ptr<ICDeviceBrowser> ICDeviceBrowser::create(std::vector<std::shared_ptr<Backend>> backends) {
    return std::shared_ptr<ICDeviceBrowser>(new ICDeviceBrowser(std::move(backends)));
}

ICDeviceBrowser::ICDeviceBrowser(std::vector<std::shared_ptr<Backend>> backends) : backends_(std::move(backends)) {}

ICDeviceBrowser::~ICDeviceBrowser() {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard<std::mutex> lock(m_);
        sink = std::move(sink_);
    }
    // Null if start() was not called or stop() has already taken the sink, so the backends are not
    // stopped twice.
    if (sink) {
        for (const auto& b : backends_) b->stopBrowsing(sink);
    }
}

std::shared_ptr<ICDeviceBrowserDelegate> ICDeviceBrowser::delegate() const {
    std::lock_guard<std::mutex> lock(m_);
    return delegate_.lock();
}

void ICDeviceBrowser::setDelegate(std::weak_ptr<ICDeviceBrowserDelegate> d) {
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = std::move(d);
}

std::uint32_t ICDeviceBrowser::browsedDeviceTypeMask() const {
    std::lock_guard<std::mutex> lock(m_);
    return mask_;
}

// Applies to later additions only; devices already listed are not tested again.
void ICDeviceBrowser::setBrowsedDeviceTypeMask(std::uint32_t mask) {
    std::lock_guard<std::mutex> lock(m_);
    mask_ = mask;
}

void ICDeviceBrowser::start() {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (browsing_) return;
        browsing_ = true;
        // Drops the previous session's list without calling didRemoveDevice.
        devices_.clear();
        sink_ = std::make_shared<Sink>();
        sink_->browser = weak_from_this();
        sink = sink_;
    }
    // Works on the local copy with the mutex released, so a backend is free to call back into the
    // browser.
    for (const auto& b : backends_) b->startBrowsing(sink);
}

void ICDeviceBrowser::stop() {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!browsing_) return;
        browsing_ = false;
        sink = std::move(sink_);
    }
    // The list is kept, so devices() still answers after a stop; start() is what clears it.
    for (const auto& b : backends_) b->stopBrowsing(sink);
}

void ICDeviceBrowser::refresh(std::function<void()> lookDone) {
    for (const auto& b : backends_) b->refresh();
    if (!lookDone) return;
    // Without backends no callback would bring the count down, so lookDone is posted directly.
    if (backends_.empty()) {
        postToDeviceThread(std::move(lookDone));
        return;
    }
    // Every callback runs on the device thread: a plain count will do.
    auto left = std::make_shared<std::size_t>(backends_.size());
    auto done = std::make_shared<std::function<void()>>(std::move(lookDone));
    for (const auto& b : backends_) {
        // With two backends the count goes 2, 1, 0 and lookDone runs on the second callback. Each
        // backend must call back exactly once, or lookDone runs early or not at all.
        b->whenLookDone([left, done] {
            if (--*left == 0) (*done)();
        });
    }
}

bool ICDeviceBrowser::isBrowsing() const {
    std::lock_guard<std::mutex> lock(m_);
    return browsing_;
}

std::vector<std::shared_ptr<ICDevice>> ICDeviceBrowser::devices() const {
    std::lock_guard<std::mutex> lock(m_);
    return devices_;
}

// The caller holds m_. The low byte of the mask must share a bit with the type; the next byte
// restricts only if it is non-zero. Type 0x0202 passes mask 0x0002 but fails 0x0102. A mask with
// an empty low byte matches nothing.
bool ICDeviceBrowser::wanted(const ICDevice& device) const {
    const std::uint32_t kinds = mask_ & 0xFF;
    if ((device.type() & kinds) == 0) return false;
    const std::uint32_t places = mask_ & 0xFF00;
    return places == 0 || (device.type() & places) != 0;
}

void ICDeviceBrowser::added(const std::shared_ptr<ICDevice>& device, bool moreComing) {
    std::shared_ptr<ICDeviceBrowserDelegate> d;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!browsing_ || !wanted(*device)) return;
        // Compares pointers, so a repeated report of one object is announced once.
        if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) return;
        devices_.push_back(device);
        d = delegate_.lock();
    }
    // Called without the mutex, so the delegate may call devices() or stop() without deadlock.
    if (d) d->didAddDevice(*this, device, moreComing);
}

void ICDeviceBrowser::removed(const std::shared_ptr<ICDevice>& device, bool moreGoing) {
    std::shared_ptr<ICDeviceBrowserDelegate> d;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Being listed is the only test: a device is still reported as removed after the mask has
        // changed.
        auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end()) return;
        devices_.erase(it);
        d = delegate_.lock();
    }
    if (d) d->didRemoveDevice(*this, device, moreGoing);
}

void ICDeviceBrowser::selectRequested(const std::shared_ptr<ICDevice>& device) {
    std::shared_ptr<ICDeviceBrowserDelegate> d;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Requests for devices that were filtered out or have gone are dropped.
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) return;
        d = delegate_.lock();
    }
    if (d) d->requestsSelectDevice(*this, device);
}

}  // namespace imagecapture
