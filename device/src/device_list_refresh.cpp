// The device list during a refresh: every new device is decided on a global
// queue (a maker scanner is probed and accepted once its capabilities are in
// the connected-devices list), the probes run under the list's eye, and their
// results are stored under the list's cross-process lock.
#include <algorithm>
#include <mutex>

#include "device_list.h"
#include "device_names.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "foundation/notification.h"
#include "lorrow/connect_device_list.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_maker.h"
#include "lorrow/ica_utility.h"

using imagecapture::ICDevice;

namespace lorrow {
namespace {

// The probes of this refresh and those of the previous one being retired.
class ProbeSet : public ysqica_capability_delegate {
  public:
    static std::shared_ptr<ProbeSet> shared() {
        static auto* s = new std::shared_ptr<ProbeSet>(std::make_shared<ProbeSet>());
        return *s;
    }

    // Starts a probe unless one for the device runs already; `app` is told
    // of findings stored after the scanner was listed.
    void start(const std::shared_ptr<imagecapture::ICScannerDevice>& device, const std::string& model,
               std::int64_t interface, const AppDelegateSlot& app) {
        std::shared_ptr<ysqica_capability> probe;
        {
            std::lock_guard<std::mutex> lock(m_);
            app_ = &app;
            // By the device it was made for: a probe learns its device only when it starts.
            for (const auto& [d, p] : devices_) {
                if (d == device && !p->finish()) return;
            }
            // A probe of an earlier refresh still taking its test scan holds
            // the device: this refresh waits for its findings instead.
            for (const auto& p : retired_) {
                if (!p->finish() && !p->cancel() && p->device() == device && p->GetModel() == model) {
                    sucap_.push_back(p);
                    devices_.emplace_back(device, p);
                    return;
                }
            }
            probe = ysqica_capability::initWith(model, interface);
            probe->setDelegate(shared());
            sucap_.push_back(probe);
            devices_.emplace_back(device, probe);
        }
        dispatch::globalQueue(dispatch::Priority::Default)->post([probe, device] { probe->GetCapability(device); });
    }

    // The probe made for a name has ended (or been cancelled), and what it
    // told is stored: a listed probe's units may still be on their way to the
    // list when its test scan has failed or it was cancelled.
    bool ended(const std::string& model) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& p : sucap_) {
            if (p->GetModel() == model && (p->finish() || (p->cancel() && !p->tellingUnits()))) return true;
        }
        return false;
    }

    void cancelDevice(const std::shared_ptr<imagecapture::ICDevice>& device) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& [d, p] : devices_) {
            if (d == device && !p->finish()) p->setCancel(true);
        }
    }

    // The probes that have not listed their scanner; the others finish their
    // test scans after the refresh (see clearPrevious).
    void stopUnlisted() {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& p : sucap_) {
            if (!p->finish() && !p->listed()) p->setCancel(true);
        }
    }

    bool settled() {
        std::lock_guard<std::mutex> lock(m_);
        return std::all_of(sucap_.begin(), sucap_.end(), [](const auto& p) { return p->finish() || p->listed(); });
    }

    // A probe of the device, of this refresh or an earlier one, still runs.
    bool probing(const std::shared_ptr<imagecapture::ICDevice>& device) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& [d, p] : devices_) {
            if (d == device && !p->finish()) return true;
        }
        for (const auto* list : {&sucap_, &retired_}) {
            for (const auto& p : *list) {
                if (!p->finish() && p->device() == device) return true;
            }
        }
        return false;
    }

    // Every probe, of this refresh and earlier ones, has ended.
    bool allFinished() {
        std::lock_guard<std::mutex> lock(m_);
        auto done = [](const auto& p) { return p->finish(); };
        return std::all_of(sucap_.begin(), sucap_.end(), done) && std::all_of(retired_.begin(), retired_.end(), done);
    }

    // Cancels every probe still running, of this refresh and earlier ones.
    void cancelAll() {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto* list : {&sucap_, &retired_}) {
            for (const auto& p : *list) {
                if (!p->finish()) p->setCancel(true);
            }
        }
    }

    // Moves the probes to the retired list and drops them as they finish; a
    // test scan that has not ended 120 s later is cancelled.
    void clearPrevious() {
        {
            std::lock_guard<std::mutex> lock(m_);
            retired_.insert(retired_.end(), sucap_.begin(), sucap_.end());
            sucap_.clear();
            devices_.clear();
        }
        for (int i = 0; i < 120; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_);
                retired_.erase(
                    std::remove_if(retired_.begin(), retired_.end(), [](const auto& p) { return p->finish(); }),
                    retired_.end());
                if (retired_.empty()) return;
            }
            dispatch::sleepFor(std::chrono::seconds(1));
        }
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& p : retired_) {
            // One taken back by a later refresh is that refresh's to end.
            if (std::find(sucap_.begin(), sucap_.end(), p) == sucap_.end()) p->setCancel(true);
        }
    }

    // The scanner is listed with its units; the test scan's findings follow.
    void GotUnits(ysqica_capability& probe) override {
        {
            std::lock_guard<std::mutex> lock(store_);
            // The findings, once stored, are never replaced by the units alone.
            if (probe.capabilityTold()) return;
            connectlist::store(Kelvo_ConnectDevice::initWithModelName(probe.GetModel(), probe.GetInterface(),
                                                                      connectlist::now(), probe.GetDic()));
        }
        found.makeSignalBroadcast();
    }

    void GotCapability(ysqica_capability& probe) override {
        bool stored;
        {
            std::lock_guard<std::mutex> lock(store_);
            stored = connectlist::store(Kelvo_ConnectDevice::initWithModelName(probe.GetModel(), probe.GetInterface(),
                                                                               connectlist::now(), probe.GetDic()));
        }
        found.makeSignalBroadcast();
        if (!stored) return;
        Kelvo_ICABonjour::sharedInstance().updateBonjour(0);
        // A scanner listed with its units alone: the application took in an
        // entry without the findings and builds its pages again.
        if (!probe.listed()) return;
        const AppDelegateSlot* slot;
        {
            std::lock_guard<std::mutex> lock(m_);
            slot = app_;
        }
        if (slot == nullptr) return;
        if (auto app = slot->answering(Kelvo_ICABrowseDelegate::kChangeDevice)) app->changeDevice();
    }

    // Broadcast whenever a probe stores what it found.
    Kelvo_ICASignal found;

  private:
    std::mutex m_;
    const AppDelegateSlot* app_ = nullptr;  // the browser's, which lives as long as the process
    std::mutex store_;                      // orders a probe's two stores
    std::vector<std::shared_ptr<ysqica_capability>> sucap_;
    std::vector<std::pair<std::shared_ptr<imagecapture::ICScannerDevice>, std::shared_ptr<ysqica_capability>>> devices_;
    std::vector<std::shared_ptr<ysqica_capability>> retired_;
};

}  // namespace

RefreshStatus::Hooks DeviceList::refreshHooks() {
    RefreshStatus::Hooks hooks;
    hooks.startBonjour = [] { Kelvo_ICABonjour::sharedInstance().startBonjour(); };
    hooks.stopBonjour = [] { Kelvo_ICABonjour::sharedInstance().stopBonjour(); };
    // A probe that has listed its scanner counts as stopped: its test scan
    // goes on after the refresh and is not cancelled by its end.
    hooks.allProbesStopped = [] { return ProbeSet::shared()->settled(); };
    hooks.stopAllProbes = [] { ProbeSet::shared()->stopUnlisted(); };
    hooks.clearPreviousProbes = [] { ProbeSet::shared()->clearPrevious(); };
    return hooks;
}

void DeviceList::UpdateDeviceInfo(const std::shared_ptr<ICDevice>& device, const std::string& model,
                                  std::int64_t interface) {
    auto scanner = std::dynamic_pointer_cast<imagecapture::ICScannerDevice>(device);
    if (!scanner) return;
    ProbeSet::shared()->start(scanner, model, interface, app_);
    // A device that went while it was being decided is not waited for.
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    if (std::find(_browse_all.begin(), _browse_all.end(), device) == _browse_all.end()) cancelProbesOf(device);
}

}  // namespace lorrow

bool waitCapabilityProbes(double seconds) {
    using lorrow::ProbeSet;
    const auto deadline =
        dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    while (!ProbeSet::shared()->allFinished()) {
        if (dispatch::now() >= deadline) return false;
        dispatch::sleepFor(std::chrono::milliseconds(50));
    }
    return true;
}

bool endCapabilityProbes(double seconds) {
    if (waitCapabilityProbes(seconds)) return true;
    lorrow::ProbeSet::shared()->cancelAll();
    return waitCapabilityProbes(kProbeCancelBound);
}

namespace lorrow {

bool DeviceList::waitProbesOf(const std::shared_ptr<ICDevice>& device, dispatch::Duration longest) {
    const auto deadline = dispatch::now() + longest;
    while (ProbeSet::shared()->probing(device)) {
        if (dispatch::now() >= deadline) return false;
        dispatch::sleepFor(std::chrono::milliseconds(50));
    }
    return true;
}

void DeviceList::cancelProbesOf(const std::shared_ptr<ICDevice>& device) { ProbeSet::shared()->cancelDevice(device); }

void DeviceList::initWithDevices(bool refresh) {
    for (const auto& d : browse_all()) slot_.clear(*d);
    init_common();
    if (refresh) {
        _refresh_status.StartRefresh();
        // Backends that poll for their devices (SANE) look again at once; the
        // refresh may end early only once their looks are done.
        const auto look = _refresh_status.AddLook();
        std::weak_ptr<DeviceList> weak = weak_from_this();
        deviceBrowser_->refresh([weak, look] {
            if (auto self = weak.lock()) self->_refresh_status.DoneLook(look);
        });
    }
    for (const auto& d : deviceBrowser_->devices()) {
        didAddDeviceAll(d);
        didAddDeviceScanners(d);
    }
    // Every device known now is being decided, and later ones come through the look.
    if (refresh) _refresh_status.SettleWhenLooked();
}

void DeviceList::decideMakerScanner(const std::shared_ptr<ICDevice>& device) {
    // The refresh may end once this decision has started its probe or waits for Bonjour.
    struct Pending {
        RefreshStatus& status;
        bool done = false;
        void finish() {
            if (!done) status.DonePending();
            done = true;
        }
        ~Pending() { finish(); }
    } pending{_refresh_status};
    foundation::NotificationCenter::defaultCenter().post(YSQICA_NOTIFICATION_FOUND_BROWSER, sender_);
    std::string name;
    bool probed = false;
    if (ysqica_capability::isSaneDriver(*device)) {
        // SANE's backends are the drivers on this system: every scanner they
        // reach is one of ours, whatever its maker. A network one goes by its
        // name (it stands for a Bonjour name), a local one by "<name> USB".
        const bool network = device->transportType() == imagecapture::kTransportTypeTCPIP;
        name = network ? device->name() : device->name() + " USB";
        UpdateDeviceInfo(device, name, network ? 1 : 0);
        probed = true;
        pending.finish();
    } else if (device->transportType() == imagecapture::kTransportTypeUSB) {
        const auto& ids = makerUSBIDs();
        const bool excluded = std::find(ids.excludedProductIDs.begin(), ids.excludedProductIDs.end(),
                                        device->usbProductID()) != ids.excludedProductIDs.end();
        if (ids.loaded && device->usbVendorID() == ids.vendorID && !excluded &&
            Kelvo_ICABonjour::isVessa(device->name()) && !device->modulePath().empty()) {
            name = device->name() + " USB";
            // The device is probed under the name its entry will carry.
            UpdateDeviceInfo(device, name, 0);
            probed = true;
        }
        pending.finish();
    } else if (device->transportType() == imagecapture::kTransportTypeTCPIP) {
        // Its Bonjour service may never come: the refresh does not wait for it
        // past its first 30 s, but does not end sooner while it waits.
        struct Look {
            RefreshStatus& status;
            std::uint64_t refresh;
            ~Look() { status.DoneLook(refresh); }
        } look{_refresh_status, _refresh_status.AddLook()};
        pending.finish();
        while (!_refresh_status.CheckCancel()) {
            std::shared_ptr<Kelvo_ICABonjourDevice> match;
            for (const auto& b : Kelvo_ICABonjour::sharedInstance().getResolvedBonjourDevices()) {
                if (matchesBonjourName(b->bonjourName, *device)) {
                    match = b;
                    break;
                }
            }
            if (match) {
                if (!device->modulePath().empty()) {
                    name = match->bonjourName;
                    UpdateDeviceInfo(device, name, Kelvo_ICASupport::sharedInstance().isEnableTarnScan(name) ? 2 : 1);
                    probed = true;
                }
                break;
            }
            _found_bonjour_signal.waitSignal();
        }
    }
    foundation::Value entry;
    if (probed && RequestCapability(name, &entry)) {
        {
            std::lock_guard<std::recursive_mutex> lock(scannersLock_);
            if (std::find(_scanners.begin(), _scanners.end(), device) == _scanners.end()) _scanners.push_back(device);
        }
        if (auto d = app_.answering(Kelvo_ICABrowseDelegate::kAddDevice)) d->addDevice();
    }
    _refresh_status.FinshAddFound();
}

namespace {
// The wait has an end even when no probe will ever write the entry.
constexpr auto kCapabilityWait = std::chrono::seconds(120);
}  // namespace

bool DeviceList::RequestCapability(const std::string& name, foundation::Value* dic) {
    using foundation::Value;
    const auto deadline = dispatch::now() + kCapabilityWait;
    bool lastLook = false;
    for (;;) {
        const bool refreshing = _refresh_status.RefreshList();
        const auto refreshStart = _refresh_status.getRefreshStartTime();
        for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{})) {
            const Value* m = e.find("modelName");
            if (m == nullptr || m->asString() == nullptr || *m->asString() != name) continue;
            if (refreshing) {
                // During a refresh only an entry written by this refresh counts.
                const Value* t = e.find("connectLatest");
                if (t == nullptr || !t->asDate() ||
                    connectlist::wallTime(*t->asDate()) < refreshStart - std::chrono::seconds(1)) {
                    continue;
                }
            }
            if (dic != nullptr) *dic = e;
            return true;
        }
        if (lastLook || dispatch::now() >= deadline) return false;
        // A probe that has ended wrote its entry before it ended, if at all: one more look.
        if (refreshing && ProbeSet::shared()->ended(name)) {
            lastLook = true;
            continue;
        }
        // Woken when a probe stores its result, at least once a second.
        ProbeSet::shared()->found.waitSignal();
    }
}

namespace {
// How long a re-probe waits for the device's probe (its test scan) to end.
constexpr auto kReprobeWait = std::chrono::seconds(120);
}  // namespace

bool DeviceList::initWithDevice(const DevicePtr& device) {
    const auto before = copyUpdateTime(*device);
    // The probe takes the device's delegate while it runs.
    slot_.clear(*device);
    init_common();
    didAddDeviceAll(device);
    // A refresh of this device alone: only what its probe writes now counts.
    _refresh_status.StartRefresh();
    didAddDeviceScanners(device);
    _refresh_status.SettleWhenLooked();
    _refresh_status.waitRefreshEnd();
    // A listed scanner's test scan goes on after the refresh; its findings
    // ("cr", "push") are part of what is compared.
    waitProbesOf(device, kReprobeWait);
    initWithDevices(false);
    slot_.set(*device);
    // Records keep their time in whole seconds: a probe ending in the second
    // of the old record leaves the same time, so a record that now describes
    // the device counts as read too.
    return copyUpdateTime(*device) != before || !needUpdate(*device);
}

// The refresh of the device list, as the application drives it.
void DeviceList::RefreshList_Start() { initWithDevices(true); }
void DeviceList::RefreshList_Wait() { _refresh_status.waitRefreshEnd(); }
void DeviceList::RefreshList_Stop() { _refresh_status.StopRefresh(); }

}  // namespace lorrow
