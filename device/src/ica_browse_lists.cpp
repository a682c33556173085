// Keeping the scanner lists as the browser adds and removes devices, and
// matching devices to names. Probing new devices and refreshing the list come
// with the list maintenance; without a refresh every scanner is accepted.
#include <algorithm>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"

using foundation::Error;
using foundation::Value;
using imagecapture::ICDevice;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// The type is tested as a bit, so a device whose type combines the scanner bit with others still
// passes. An empty module path fails the check, which keeps such a device out of both lists.
bool Kelvo_ICABrowse::SimpleCheck(const ICDevice& device) {
    return (device.type() & imagecapture::kDeviceTypeScanner) != 0 && !device.modulePath().empty();
}

void Kelvo_ICABrowse::deviceBrowser_didAddDeviceLite(const std::shared_ptr<ICDevice>& device, bool) {
    didAddDeviceAll(device);
    didAddDeviceScanners(device);
}

void Kelvo_ICABrowse::didAddDeviceAll(const std::shared_ptr<ICDevice>& device) {
    if (!SimpleCheck(*device)) return;
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    // Devices are compared by pointer, so a repeated add of the same object leaves one entry,
    // while two objects with equal names are both kept.
    if (std::find(_browse_all.begin(), _browse_all.end(), device) == _browse_all.end()) _browse_all.push_back(device);
}

void Kelvo_ICABrowse::didAddDeviceScanners(const std::shared_ptr<ICDevice>& device) {
    if (!SimpleCheck(*device)) return;
    // Sampled at the call and carried into the task, which may run after a refresh has begun. A
    // false value there means this call added nothing to the refresh's counts, so the task must
    // leave the device alone.
    const bool counted = _refresh_status.RefreshList();
    if (counted) {
        // Counted before the task is queued, so the refresh's numbers already include the device
        // while the task is still waiting for a worker.
        _refresh_status.AddFound();
        _refresh_status.AddPending();
    }
    // The queued task holds the browser weakly and the device strongly: it does not prolong the
    // browser's life, and does nothing when the browser has gone.
    std::weak_ptr<Kelvo_ICABrowse> weak = weak_from_this();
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
            // browseAllLock_ is taken here while scannersLock_ is held. Code that needs both locks
            // must nest them in this order, or two threads could block each other.
            if (std::find(self->_browse_all.begin(), self->_browse_all.end(), device) == self->_browse_all.end()) {
                return;
            }
        }
        if (std::find(self->_scanners.begin(), self->_scanners.end(), device) == self->_scanners.end()) {
            self->_scanners.push_back(device);
        }
    });
}

void Kelvo_ICABrowse::deviceBrowser_didRemoveDeviceLite(const std::shared_ptr<ICDevice>& device, bool) {
    // The delegate, which may be a probe rather than this browser, hears of the removal first,
    // while it still holds the slot; clear_delegate further down empties the slot only if this
    // browser is in it.
    if (auto d = device->delegate()) d->didRemoveDevice(device);
    // A probe between two openings is no delegate of its device: it ends too.
    cancelProbesOf(device);
    {
        std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
        if (_open_info.TargetDevice == device) {
            // From here requestCloseSession_mt refuses this device, since it checks Removed
            // together with TargetDevice under the same lock.
            _open_info.Removed = true;
            // The scan's device is gone: its waits end on this error.
            Error lost = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
            // The domain must be replaced before setError, as the waits are ended with the error
            // as it stands at that call.
            lost.domain = YSQICA_ERROR_DOMAIN_ICADRIVER;
            deviceCommon_->setError(lost);
            ++activity_;
            std::weak_ptr<Kelvo_ICABrowse> weak = weak_from_this();
            _ScanToQueue->post([weak] {
                auto self = weak.lock();
                if (!self) return;
                {
                    std::lock_guard<std::recursive_mutex> taken(self->_open_info.lock);
                    // Set from _ScanToQueue rather than here, so Removed can be true for a while
                    // before RemovalTakenIn is. The lock is released before noteChange, so whoever
                    // that wakes can take it at once.
                    self->_open_info.RemovalTakenIn = true;
                }
                self->deviceCommon_->noteChange();
            });
            // The driver's window of that scan closes with it.
            if (auto window = uion()) window->closeWindow(lost);
        }
    }
    clear_delegate(*device);
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        // Erasing a device that is not in the list changes nothing, so a removal needs no earlier
        // add.
        _scanners.erase(std::remove(_scanners.begin(), _scanners.end(), device), _scanners.end());
    }
    {
        std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
        _browse_all.erase(std::remove(_browse_all.begin(), _browse_all.end(), device), _browse_all.end());
    }
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        if (_targetScannerDevice == device) _targetScannerDevice.reset();
    }
    // The delegate is told last, after both lists and the target have dropped the device and with
    // none of this method's locks held, so it can read the lists and find them up to date.
    auto d = delegate();
    if (d && d->respondsTo(Kelvo_ICABrowseDelegate::kRemoveDevice)) d->removeDevice();
}

// Sorts into four groups and joins them, keeping the incoming order inside each group. USB is
// tested first, so a USB device's path does not matter. For example a network device under
// /Library/Image Capture/Devices/, USB A, a device with another path and USB B come out as USB A,
// USB B, the /Library device, then the other one.
std::vector<std::shared_ptr<ICDevice>> Kelvo_ICABrowse::GetSortedDevices(
    const std::vector<std::shared_ptr<ICDevice>>& devices) {
    std::vector<std::shared_ptr<ICDevice>> groups[4];
    for (const auto& d : devices) {
        if (d->transportType() == imagecapture::kTransportTypeUSB) {
            groups[0].push_back(d);
        } else if (startsWith(d->modulePath(), "/System/Library/Image Capture/Devices/")) {
            groups[1].push_back(d);
        } else if (startsWith(d->modulePath(), "/Library/Image Capture/Devices/")) {
            groups[2].push_back(d);
        } else {
            groups[3].push_back(d);
        }
    }
    std::vector<std::shared_ptr<ICDevice>> out;
    for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

std::vector<std::shared_ptr<ICDevice>> Kelvo_ICABrowse::GetBrowseDevices() {
    // The lock covers the sort as well; the caller gets its own vector and can walk it without the
    // lock while devices come and go.
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    return GetSortedDevices(_browse_all);
}

std::vector<std::shared_ptr<ICDevice>> Kelvo_ICABrowse::GetVessaDevices_for_ICABrowse() { return GetBrowseDevices(); }

// Reads the name out of the device's description text: a line "bonjourServiceName : Desk" leaves
// ": Desk" after the key and gives "Desk". Only the first occurrence of the key is looked at.
// Without a colon after it the result is nullopt, but a colon followed by nothing gives an empty
// string.
std::optional<std::string> Kelvo_ICABrowse::getBonjourNameUD(const ICDevice& device) {
    const std::string text = device.description();
    const std::string key = "bonjourServiceName";
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + key.size();
    const auto eol = text.find('\n', from);
    std::string rest = trim(text.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    return trim(rest.substr(1));
}

// Builds the names a network device may be known by. Name "Scan" with location "Desk" gives Scan,
// ScanDesk, "Scan Desk", "Scan _Desk" and Desk; location "Scan 2" gives just Scan and "Scan 2",
// because it already starts with the name. The list can hold the same name twice.
std::vector<std::string> Kelvo_ICABrowse::getBonjourNames(const ICDevice& device) {
    std::vector<std::string> names;
    const std::string& name = device.name();
    const std::string& location = device.locationDescription();
    names.push_back(name);
    if (!location.empty()) {
        if (startsWith(location, name)) {
            names.push_back(location);
        } else if (endsWith(name, location)) {
            names.push_back(name);
        } else {
            names.push_back(name + location);
            names.push_back(name + " " + location);
            names.push_back(name + " _" + location);
            names.push_back(location);
        }
    } else {
        names.push_back(name);
    }
    if (auto ud = getBonjourNameUD(device)) {
        auto it = std::find(names.begin(), names.end(), *ud);
        // The name from the description moves to the front rather than being added again. Only its
        // first equal entry is erased, so a name that was pushed twice still appears once further
        // down.
        if (it != names.end()) names.erase(it);
        names.insert(names.begin(), *ud);
    }
    return names;
}

// For any transport but TCP/IP there is one accepted form, the device name plus " USB": device
// "Scan" matches "Scan USB" and not "Scan". TCP/IP devices match on any candidate from
// getBonjourNames.
bool Kelvo_ICABrowse::matchBonjourName(const std::string& name, const ICDevice& device) {
    if (device.transportType() != imagecapture::kTransportTypeTCPIP) return device.name() + " USB" == name;
    const auto names = getBonjourNames(device);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns a copy of the first matching entry in the list, so with several matches their order
// decides. Entries whose modelName is absent or not a string are passed over.
std::optional<Value> Kelvo_ICABrowse::copyConnectEntry(const ICDevice& device) {
    auto list = Kelvo_ICAUtility::readConnectDevicePlist();
    if (!list) return std::nullopt;
    for (const auto& e : *list) {
        const Value* m = e.find("modelName");
        if (m == nullptr || m->asString() == nullptr) continue;
        const bool match = device.transportType() == imagecapture::kTransportTypeTCPIP
                               ? matchBonjourName(*m->asString(), device)
                               : *m->asString() == device.name() + " USB";
        if (match) return e;
    }
    return std::nullopt;
}

// Gives nullopt alike for a device without an entry, an entry without connectLatest and a value
// that is not a date. initWithDevice compares two such results.
std::optional<foundation::PlistDate> Kelvo_ICABrowse::copyUpdateTime(const ICDevice& device) {
    const auto entry = copyConnectEntry(device);
    const Value* t = entry ? entry->find("connectLatest") : nullptr;
    if (t == nullptr || !t->asDate()) return std::nullopt;
    return *t->asDate();
}

namespace {
// How long a re-probe waits for the device's probe (its test scan) to end.
constexpr auto kReprobeWait = std::chrono::seconds(120);
}  // namespace

bool Kelvo_ICABrowse::initWithDevice(const std::shared_ptr<ICDevice>& device) {
    // Must be read before the probe runs, as it is the baseline for the comparison on the last
    // line.
    const auto before = copyUpdateTime(*device);
    // The probe takes the device's delegate while it runs.
    clear_delegate(*device);
    init_common();
    didAddDeviceAll(device);
    // A refresh of this device alone: only what its probe writes now counts.
    _refresh_status.StartRefresh();
    // Has to follow StartRefresh: didAddDeviceScanners samples RefreshList() when called, and a
    // device left uncounted would be dropped undecided by its task.
    didAddDeviceScanners(device);
    _refresh_status.SettleWhenLooked();
    _refresh_status.waitRefreshEnd();
    // A listed scanner's test scan goes on after the refresh; its findings
    // ("cr", "push") are part of what is compared.
    waitProbesOf(device, kReprobeWait);
    initWithDevices(false);
    // set_delegate takes only an empty slot, so this comes after the waits, when the probe should
    // have given the slot back.
    set_delegate(*device);
    // True means the stored time changed, including from no date to a date. A probe that stored
    // nothing leaves both sides equal and gives false, which requestOpenSession reports as a
    // capability that was not read.
    return copyUpdateTime(*device) != before;
}
