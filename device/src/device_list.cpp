// Keeping the scanner lists as the browser adds and removes devices, the
// devices as records, and the connected-devices list's entries of a device.
// Probing new devices and refreshing the list: device_list_refresh.cpp.
#include "device_list.h"

#include <algorithm>
#include <chrono>

#include "cmlock_class.h"
#include "device_names.h"
#include "dispatch/queue.h"
#include "foundation/wstring.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_utility.h"

using foundation::Error;
using foundation::Value;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;

namespace lorrow {
namespace {

// Waits bounded by the clock.
dispatch::SteadyTime after(double seconds) {
    // Goes through a duration in double, so that fractions of a second survive down to the clock's
    // tick.
    return dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
}

// Null both for a missing key and for a value that is not a string. Keep the record alive while
// the result is in use.
const std::string* capString(const Value& caps, const char* key) {
    const Value* v = caps.find(key);
    return v != nullptr ? v->asString() : nullptr;
}

const std::string* entryModel(const Value& entry) {
    const Value* m = entry.find("modelName");
    return m != nullptr ? m->asString() : nullptr;
}

}  // namespace

// Creates the browser without starting it; startBrowse does that. The notification handlers hold a
// bare this, so they must not outlive the list.
DeviceList::DeviceList(const void* sender, dispatch::SteadyTime start, const DeviceDelegateSlot& slot,
                       const AppDelegateSlot& app)
    : sender_(sender), startTime_(start), slot_(slot), app_(app) {
    deviceBrowser_ = imagecapture::ICDeviceBrowser::create();
    init_common();
    _refresh_status.setHooks(refreshHooks());
    auto& centre = foundation::NotificationCenter::defaultCenter();
    foundBonjourObserver_ = foundation::ObserverGuard(
        centre, centre.addObserver(YSQICA_NOTIFICATION_FOUND_BONJOUR, nullptr, [this](const foundation::Notification&) {
            _found_bonjour_signal.makeSignalBroadcast();
        }));
    // Bonjour has seen the image-capture device of a network scanner: it is
    // probed again.
    bonjourReadyObserver_ =
        foundation::ObserverGuard(centre, centre.addObserver(YSQICA_NOTIFICATION_BONJOUR_DEVICE_READY, nullptr,
                                                             [this](const foundation::Notification& n) {
                                                                 // A notification without a model string is ignored.
                                                                 // The 1 is the network interface number, as in
                                                                 // scanDevice.
                                                                 const Value* model = n.userInfo.find("model");
                                                                 if (model != nullptr && model->asString() != nullptr) {
                                                                     updateDeviceOf(*model->asString(), 1);
                                                                 }
                                                             }));
}

DeviceList::~DeviceList() = default;

void DeviceList::setRemovalHooks(RemovalHooks hooks) { removal_ = std::move(hooks); }

// Counts from the start time given to the constructor, not from startBrowse. waitDeviceDetect and
// deviceNames use it to cut their waits short.
double DeviceList::secondsSinceStart() const {
    return std::chrono::duration<double>(dispatch::now() - startTime_).count();
}

// Forgets the devices without touching their delegate slots, unlike dealloc_common. The two locks
// are taken one after the other, not nested.
void DeviceList::init_common() {
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        _scanners.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    _browse_all.clear();
}

void DeviceList::dealloc_common() {
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        // The slots must be given back while the list still names the devices. A slot held by
        // another delegate is left as it is.
        for (const auto& d : _scanners) slot_.clear(*d);
        _scanners.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    _browse_all.clear();
}

void DeviceList::startBrowse(const std::shared_ptr<imagecapture::ICDeviceBrowserDelegate>& delegate) {
    // An agent that a refresh stopped and never restarted (the refresh died) comes back.
    RefreshStatus::restoreAgentAfterFailedRefresh();
    // What probes of a killed program left in the work folder goes.
    collectDeadProbeFolders();
    // The lists are emptied and the delegate is set before the start, so that a device reported at
    // once is neither missed nor wiped out again.
    init_common();
    deviceBrowser_->setDelegate(delegate);
    // Adds to the types already in the mask instead of replacing them.
    deviceBrowser_->setBrowsedDeviceTypeMask(deviceBrowser_->browsedDeviceTypeMask() | 0x502);
    deviceBrowser_->start();
}

// The browser is stopped and loses its delegate before the lists are emptied, so the source of new
// devices is cut off first.
void DeviceList::stopBrowse() {
    deviceBrowser_->stop();
    deviceBrowser_->setDelegate({});
    dealloc_common();
}

// ---- The lists ----------------------------------------------------------------------------------

std::vector<DeviceList::DevicePtr> DeviceList::scanners() const {
    // Returns a copy, so callers can loop over it, wait or probe without holding the lock.
    std::lock_guard<std::recursive_mutex> lock(scannersLock_);
    return _scanners;
}

std::vector<DeviceList::DevicePtr> DeviceList::browse_all() const {
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    return _browse_all;
}

std::vector<DeviceList::DevicePtr> DeviceList::GetBrowseDevices() const {
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    return sortedDevices(_browse_all);
}

// Records of the accepted scanners, in sorted order. The interface is not compared: two devices
// with equal model and Bonjour names give one record, that of the first. The result is nullopt
// rather than an empty list.
std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> DeviceList::GetICDevices() const {
    std::vector<std::shared_ptr<Kelvo_ICADevice>> out;
    for (const auto& d : sortedDevices(scanners())) {
        auto rec = Kelvo_ICAUtility::createYsqDevice(*d);
        if (!rec) continue;
        const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) {
            return o->modelName == rec->modelName && o->bonjourName == rec->bonjourName;
        });
        if (!seen) out.push_back(rec);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Works on all browsed devices, not only the accepted scanners, and keeps records apart that
// differ only in interface. nullopt means that nothing was browsed; the list can still be empty
// when no device yields a record, so callers test for both.
std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> DeviceList::vessaDevices() const {
    const auto devices = GetBrowseDevices();
    if (devices.empty()) return std::nullopt;
    std::vector<std::shared_ptr<Kelvo_ICADevice>> out;
    for (const auto& d : devices) {
        auto rec = Kelvo_ICAUtility::createYsqDevice(*d);
        if (!rec) continue;
        bool seen = false;
        for (const auto& o : out) {
            seen = seen || (o->modelName == rec->modelName && o->bonjourName == rec->bonjourName &&
                            o->interface == rec->interface);
        }
        if (!seen) out.push_back(std::move(rec));
    }
    return out;
}

// A USB device is matched by model name alone. For the others the Bonjour name must agree too, so
// that two network devices of one model are told apart.
bool DeviceList::isConnected(const Kelvo_ICADevice& device) const {
    auto list = vessaDevices();
    if (!list) return false;
    for (const auto& d : *list) {
        if (device.isUSB()) {
            if (d->isUSB() && d->modelName == device.modelName) return true;
        } else if (!d->isUSB() && d->modelName == device.modelName && d->bonjourName == device.bonjourName) {
            return true;
        }
    }
    return false;
}

// Polls until the device shows up. The limit applies twice, to this call and to the time since the
// start: with a USB device and 12 seconds gone, there is one check, a wait of 0.05 seconds and a
// last check. isTimeout must not be null, as it is written unconditionally.
bool DeviceList::waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout) const {
    const double limit = device.isUSB() ? 10 : 30;
    const auto deadline = after(limit);
    *isTimeout = false;
    for (;;) {
        if (isConnected(device)) return true;
        Kelvo_ICAUtility::waitMainThread(0.05);
        // Late in the program's life a missing device is given up at once.
        if (dispatch::now() >= deadline || secondsSinceStart() > limit) {
            *isTimeout = !isConnected(device);
            // The last check decides, so a device that appears right at the deadline still counts
            // as found.
            return !*isTimeout;
        }
    }
}

// May block as long as waitDeviceDetect does. That wait looks at the browsed devices and the
// search below at the accepted scanners, so the result can be null even after a successful wait.
std::shared_ptr<ICScannerDevice> DeviceList::GetICDevice(const Kelvo_ICADevice& device) const {
    bool timeout = false;
    if (!waitDeviceDetect(device, &timeout)) return nullptr;
    for (const auto& d : sortedDevices(scanners())) {
        auto scanner = std::dynamic_pointer_cast<ICScannerDevice>(d);
        if (!scanner) continue;
        // A TCP/IP device is matched by its Bonjour name, any other by its name with " USB" added:
        // a device named "X100" answers to the model name "X100 USB".
        if (d->transportType() == imagecapture::kTransportTypeTCPIP) {
            if (device.bonjourName && matchesBonjourName(*device.bonjourName, *d)) return scanner;
        } else if (device.modelName && d->name() + " USB" == *device.modelName) {
            return scanner;
        }
    }
    return nullptr;
}

// Names of the devices found now, merged with those of the stored list and sorted, so a name may
// belong to a device that is not there at the moment. When hasBeforeConnectDevice is true it does
// not wait for devices at all.
std::optional<std::vector<std::string>> DeviceList::deviceNames() const {
    const bool before = Kelvo_ICAUtility::hasBeforeConnectDevice();
    auto list = vessaDevices();
    while ((!list || list->empty()) && !before) {
        // Measured from the start and not from this call: 31 seconds into the run, an empty list
        // ends the loop at once.
        if (secondsSinceStart() > 30) break;
        Kelvo_ICAUtility::waitMainThread(0.05);
        list = vessaDevices();
    }
    const bool found = list && !list->empty();
    // Found only now: the list may still be filling.
    if (found && !before) Kelvo_ICAUtility::waitMainThread(2.0);
    std::vector<std::string> names;
    if (found) {
        for (const auto& d : *list) {
            // USB devices go by model name, the others by Bonjour name. A device without that
            // name, or with one already taken, adds nothing.
            const auto& n = d->isUSB() ? d->modelName : d->bonjourName;
            if (n && std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
        }
    }
    auto merged = Kelvo_ICAUtility::mergeConnectDevicePlistWithDSNames(names);
    if (merged.empty()) return std::nullopt;
    std::sort(merged.begin(), merged.end());
    return merged;
}

// Looks for the model among the accepted scanners for up to 15 seconds, and at least once, since
// the deadline is tested after the look. On failure it returns null and fills error if one was
// given.
std::shared_ptr<Kelvo_ICADevice> DeviceList::scanDevice(const std::string& name, Error* error) const {
    const auto deadline = dispatch::now() + std::chrono::seconds(15);
    for (;;) {
        if (auto devices = GetICDevices()) {
            for (const auto& d : *devices) {
                if (!d->modelName || *d->modelName != name) continue;
                // Records with another interface number are passed over, even when the model name
                // fits.
                if (d->interface != 0 && d->interface != 1) continue;
                auto out = std::make_shared<Kelvo_ICADevice>();
                out->modelName = name;
                out->interface = d->interface;
                // Builds a fresh record instead of returning the found one. Interface 1 sets both
                // network flags and uses the model name as the Bonjour name too; interface 0
                // leaves the flags false and the Bonjour name unset.
                out->nwPull = out->nwConnect = d->interface == 1;
                if (d->interface == 1) out->bonjourName = name;
                return out;
            }
        }
        if (dispatch::now() >= deadline) break;
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    if (error != nullptr) *error = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
    return nullptr;
}

// ---- The browser's callbacks --------------------------------------------------------------------

void DeviceList::didAddDevice(const DevicePtr& device, bool) {
    // The device must be in _browse_all first: the block posted by the second call drops a device
    // it does not find there.
    didAddDeviceAll(device);
    didAddDeviceScanners(device);
}

// Devices are compared by pointer, so a device reported twice is entered once.
void DeviceList::didAddDeviceAll(const DevicePtr& device) {
    if (!isScannerWithDriver(*device)) return;
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    if (std::find(_browse_all.begin(), _browse_all.end(), device) == _browse_all.end()) _browse_all.push_back(device);
}

// Decides on a worker queue whether the device becomes a scanner. During a refresh
// decideMakerScanner judges it; otherwise it goes straight into _scanners.
void DeviceList::didAddDeviceScanners(const DevicePtr& device) {
    if (!isScannerWithDriver(*device)) return;
    // Whether a refresh runs is noted and counted here, before the block is posted, so that the
    // refresh already knows of the pending device while the block still waits in its queue.
    const bool counted = _refresh_status.RefreshList();
    if (counted) {
        _refresh_status.AddFound();
        _refresh_status.AddPending();
    }
    // The block holds only a weak reference, so a queued device does not keep the list alive; once
    // the list is gone the block does nothing.
    std::weak_ptr<DeviceList> weak = weak_from_this();
    dispatch::globalQueue(dispatch::Priority::Default)->post([weak, device, counted] {
        auto self = weak.lock();
        if (!self) return;
        if (self->_refresh_status.RefreshList()) {
            // A device found before the refresh began is decided by the
            // refresh's own replay, which counted it; deciding it here too
            // would end its count early.
            if (counted) self->decideMakerScanner(device);
            return;
        }
        // Without a refresh every device that passed the simple check is a scanner.
        std::lock_guard<std::recursive_mutex> lock(self->scannersLock_);
        {
            // It may have gone meanwhile.
            std::lock_guard<std::recursive_mutex> all(self->browseAllLock_);
            if (std::find(self->_browse_all.begin(), self->_browse_all.end(), device) == self->_browse_all.end()) {
                return;
            }
        }
        // scannersLock_ was taken before browseAllLock_ and is still held. Code that needs both at
        // once must nest them in this order, or two threads could block each other.
        if (std::find(self->_scanners.begin(), self->_scanners.end(), device) == self->_scanners.end()) {
            self->_scanners.push_back(device);
        }
    });
}

void DeviceList::didRemoveDevice(const DevicePtr& device, bool) {
    // The device's own delegate is told first, while it still holds the slot; clearing the slot
    // below would lose our delegate before it heard of the removal.
    if (auto d = device->delegate()) d->didRemoveDevice(device);
    // A probe between two openings is no delegate of its device: it ends too.
    cancelProbesOf(device);
    // Runs while the device is still in both lists; its counterpart gone runs after it has left
    // them. Either hook may be unset.
    if (removal_.going) removal_.going(device);
    slot_.clear(*device);
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        _scanners.erase(std::remove(_scanners.begin(), _scanners.end(), device), _scanners.end());
    }
    {
        std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
        _browse_all.erase(std::remove(_browse_all.begin(), _browse_all.end(), device), _browse_all.end());
    }
    if (removal_.gone) removal_.gone(device);
    // The application is told last, so that it finds the lists already without the device when it
    // asks for them from its callback.
    if (auto d = app_.answering(Kelvo_ICABrowseDelegate::kRemoveDevice)) d->removeDevice();
}

// ---- The connected-devices list -----------------------------------------------------------------

std::optional<Value::Array> DeviceList::GetDevicePlist() const { return Kelvo_ICAUtility::readConnectDevicePlist(); }

std::optional<Value::Array> DeviceList::GetSettledDevicePlist() const {
    // Waits for a refresh elsewhere, bounded by kLongest, so that the list is not read in the
    // middle of its update.
    _refresh_status.waitRefreshElsewhere(RefreshStatus::kLongest);
    return GetDevicePlist();
}

// Returns the first stored entry whose model name fits the device, by the same TCP/IP or " USB"
// rule as GetICDevice. Entries without a model string are skipped.
std::optional<Value> DeviceList::copyConnectEntry(const ICDevice& device) {
    auto list = Kelvo_ICAUtility::readConnectDevicePlist();
    if (!list) return std::nullopt;
    for (const auto& e : *list) {
        const Value* m = e.find("modelName");
        if (m == nullptr || m->asString() == nullptr) continue;
        const bool match = device.transportType() == imagecapture::kTransportTypeTCPIP
                               ? matchesBonjourName(*m->asString(), device)
                               : *m->asString() == device.name() + " USB";
        if (match) return e;
    }
    return std::nullopt;
}

// nullopt covers three cases alike: no entry for the device, no date in it, or a value that is not
// a date.
std::optional<foundation::PlistDate> DeviceList::copyUpdateTime(const ICDevice& device) {
    const auto entry = copyConnectEntry(device);
    const Value* t = entry ? entry->find("connectLatest") : nullptr;
    if (t == nullptr || !t->asDate()) return std::nullopt;
    return *t->asDate();
}

std::optional<Value> DeviceList::copyCapability(const ICDevice& device) {
    const auto entry = copyConnectEntry(device);
    const Value* caps = entry ? entry->find("capabilities") : nullptr;
    // Anything but a dictionary counts as no capabilities, which makes needUpdate ask for a new
    // probe.
    if (caps != nullptr && caps->asDictionary() != nullptr) return *caps;
    return std::nullopt;
}

// Tells whether the stored capabilities no longer fit the device. They must name the same module
// path and transport; USB needs no more than that, while TCP/IP also needs the same UUID.
bool DeviceList::needUpdate(const ICDevice& device) {
    auto caps = copyCapability(device);
    if (!caps) return true;
    const std::string* module = capString(*caps, "modulePath");
    const std::string* transport = capString(*caps, "transportType");
    if (module == nullptr || transport == nullptr || *module != device.modulePath() ||
        *transport != device.transportType()) {
        return true;
    }
    if (device.transportType() == imagecapture::kTransportTypeUSB) return false;
    const std::string* uuid = capString(*caps, "UUIDString");
    // A transport that is neither USB nor TCP/IP fails the first test, so it is reported as
    // needing an update every time.
    return !(device.transportType() == imagecapture::kTransportTypeTCPIP && uuid != nullptr &&
             *uuid == device.UUIDString());
}

// Checks that new capabilities lose nothing the old ones had. Keys absent from the old record set
// no condition, so an old record with neither key accepts any new one.
bool DeviceList::comaptible_cap(const Value& oldCap, const Value& newCap) {
    // Only an old "cr" of 0 binds the new record, which must then hold 0 as well; a missing value
    // is refused.
    if (const Value* cr = oldCap.find("cr"); cr != nullptr && cr->asInteger() == 0) {
        const Value* n = newCap.find("cr");
        if (n == nullptr || n->asInteger() != 0) return false;
    }
    if (const Value* d = oldCap.find("supportsDuplexScanning"); d != nullptr) {
        const Value* n = newCap.find("supportsDuplexScanning");
        if (n == nullptr) return false;
        // Going from duplex to no duplex is refused, while gaining duplex is accepted.
        if (d->asBool() == true && n->asBool() == false) return false;
    }
    return true;
}

bool DeviceList::addDeviceName(const std::string& name) {
    // No caller: the device-name facade that uses it has none either.
    const std::string suffix = YSQICA_NW_DS_SUFFIX;
    // The name must be longer than the suffix: a name that is nothing but the suffix would leave
    // an empty model, so it is taken as a USB name.
    const bool network =
        name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string model = network ? Kelvo_ICAUtility::RemoveNetworkSuffix(name) : name;
    // 0 stands for USB; a network model gets 2 when isEnableTarnScan accepts it and 1 otherwise.
    const std::int64_t interface = network ? (Kelvo_ICASupport::sharedInstance().isEnableTarnScan(model) ? 2 : 1) : 0;
    const auto file = Kelvo_ICAUtility::connectDevicePlistURL();
    if (file.empty()) return false;

    // The probe runs without the lock: it may take minutes.
    Value capabilities;
    const bool probed = RequestCapability(model, &capabilities);

    // Other programs write the same list: re-read and write under the lock.
    const auto folder = foundation::WString::fromUtf8Lossless(file.parent_path().string());
    const auto lockName = foundation::WString::fromUtf8Lossless(YSQICA_DEVICE_LIST_LOCK);
    ICMLOCK_CLASS* lock = nullptr;
    if (NEW_CMLOCK_CLASS(&lock, &folder, &lockName) != 0 || lock == nullptr) return false;
    if (lock->ComLock(20000) != 0) {
        DELETE_CMLOCK_CLASS(&lock);
        return false;
    }
    Value::Array list = Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{});
    bool present = false;
    for (const auto& e : list) {
        const std::string* m = entryModel(e);
        const Value* i = e.find("interface");
        // Model and interface must both agree, so one model can have a USB entry and a network
        // entry side by side.
        if (m != nullptr && *m == model && i != nullptr && i->asInteger() == interface) present = true;
    }
    // A failed probe adds no entry, and an entry already present keeps its old date and
    // capabilities. The list is written back in either case, so a true result means written, not
    // added.
    if (!present && probed) {
        Kelvo_ConnectDevice entry;
        entry.modelName = model;
        entry.interface = interface;
        // The stored date counts from 2001-01-01, hence the shift from Unix time: 978307230
        // becomes 30.0.
        const double seconds =
            std::chrono::duration<double>(dispatch::wallNow().time_since_epoch()).count() - 978307200.0;
        entry.connectLatest = foundation::PlistDate{seconds};
        entry.capabilities = capabilities;
        list.push_back(entry.dictionaryRepresentation());
    }
    const bool written = foundation::plist::writeFile(file, Value(list));
    lock->ComUnLock();
    DELETE_CMLOCK_CLASS(&lock);
    return written;
}

// Updates the first accepted scanner whose record has this model name and does nothing when there
// is none. The loop runs over a copy, so scannersLock_ is not held during the update.
void DeviceList::updateDeviceOf(const std::string& model, std::int64_t interface) {
    for (const auto& d : scanners()) {
        auto rec = Kelvo_ICAUtility::createYsqDevice(*d);
        if (rec && rec->modelName && *rec->modelName == model) {
            UpdateDeviceInfo(d, model, interface);
            return;
        }
    }
}

}  // namespace lorrow
