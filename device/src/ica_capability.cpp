/*
 * Probes one scanner by running a whole session as its delegate: open, select the units, for some
 * drivers make a tiny test scan, then close. GetCapability takes the delegate slot and posts the
 * open; after that the device's callbacks choose the next request, which is posted to the device
 * thread in turn. Findings collect in dic_ under m_, and a good result is handed to the probe's
 * own delegate by the task that didCloseSession queues. Flags such as finish_ record how far the
 * probe has come, and broadcast wakes whoever waits on them. Once cancel_ is set, queued opens,
 * selections and scans end the probe instead.
 */
#include "lorrow/ica_capability.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/timer.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/wstring.h"
#include "imagecapture/device_thread.h"
#include "lorrow/exif_custom_rendered.h"
#include "lorrow/push_support.h"
#include "ysqcml_func.h"

using foundation::Value;
using imagecapture::FunctionalUnitType;
using namespace std::chrono_literals;

ysqica_capability_delegate::~ysqica_capability_delegate() = default;
// Empty by default, so a delegate that only wants the final result need not override it.
void ysqica_capability_delegate::GotUnits(ysqica_capability&) {}

namespace {

// Used both to make the folders and to find leftover ones, so changing it would leave folders
// under the old prefix uncollected.
constexpr std::string_view kProbeFolderPrefix = "probe";

// The test scan's folder, owned by this process so that the next program
// removes it when this one is killed first.
std::filesystem::path makeProbeFolder() {
    // An empty path means there is no work folder or its lock was not obtained; GetCRFlag then
    // closes the session without a scan. The lock is held until the folder is made and marked,
    // which collectDeadProbeFolders depends on when it judges a folder without an owner.
    const std::filesystem::path work = foundation::Paths::workFolder();
    if (work.empty()) return {};
    foundation::OwnedFoldersLock lock(work);
    if (!lock.held()) return {};
    return foundation::makeOwnedFolder(work, kProbeFolderPrefix);
}

// Removes the test scan's folder. A driver may still be removing a page it
// gave up, which can make one pass fail part way (a file gone under it).
void removeProbeFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Up to three passes, ending as soon as the folder is gone. Errors land in ec and are not
    // reported, so a folder that resists is left behind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::remove_all(folder, ec);
        if (!std::filesystem::exists(folder, ec)) return;
    }
}

bool hasType(const std::vector<FunctionalUnitType>& types, FunctionalUnitType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Maps a push type to the value stored under "push": 130 gives 124, 129 gives 114 and 1 stays 1.
// Anything else, such as the 255 for "NotSupported", gives 0.
int pushValue(int type) {
    switch (type) {
        case 130:
            return 124;
        case 129:
            return 114;
        case 1:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// The probe has to be owned by a shared_ptr from the start, since its queued steps call
// shared_from_this().
std::shared_ptr<ysqica_capability> ysqica_capability::initWith(std::string model, std::int64_t interface) {
    return std::shared_ptr<ysqica_capability>(new ysqica_capability(std::move(model), interface));
}

ysqica_capability::ysqica_capability(std::string model, std::int64_t interface)
    : model_(std::move(model)), interface_(interface) {
    // The default check, which setPushCheck can replace. It is called only from the close task and
    // only for devices that do not use the emulator driver.
    pushCheck_ = [](const std::string& name, const imagecapture::ICDevice& device, int* type) {
        return Kelvo_PushSupport().isAvailablePush(name, &device, type);
    };
}

ysqica_capability::~ysqica_capability() {
    std::error_code ec;
    // Covers a probe that never reached its close task, which otherwise removes the folder. A
    // folder already gone is no error here.
    if (!scanFolder_.empty()) std::filesystem::remove_all(scanFolder_, ec);
}

void ysqica_capability::setDelegate(std::weak_ptr<ysqica_capability_delegate> d) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    delegate_ = std::move(d);
}

void ysqica_capability::setPushCheck(PushCheck check) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    pushCheck_ = std::move(check);
}

Value ysqica_capability::GetDic() const {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Returns a copy made under the lock, so the caller's value does not change while the probe
    // goes on writing.
    return dic_;
}

std::shared_ptr<imagecapture::ICScannerDevice> ysqica_capability::device() const {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return device_;
}

std::filesystem::path ysqica_capability::testScanFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return scanFolder_;
}

void ysqica_capability::setCancel(bool on) {
    // Raised before anything is queued, so steps posted earlier but not yet run see it and unwind.
    cancel_ = on;
    if (on) {
        // A test scan under way stops now rather than after the lamp's warm-up
        // and a whole page; the probe then closes its session and ends.
        auto self = shared_from_this();
        imagecapture::postToDeviceThread([self] {
            std::lock_guard<std::recursive_mutex> lock(self->m_);
            // The scan is cancelled only if it was requested, no close has begun and this probe is
            // still the delegate; otherwise the cancel could hit someone else's scan. Closing is
            // left to the callbacks that follow.
            if (self->requestScan_ && !self->closeStarted_ && self->mine(self->device_)) self->device_->cancelScan();
        });
    }
    broadcast();
}

// Works in two passes under one lock: first the marked folders whose owner is dead, then the empty
// ones that never got or already lost their owner file. Does nothing without a work folder or its
// lock.
void collectDeadProbeFolders() {
    const std::filesystem::path work = foundation::Paths::workFolder();
    if (work.empty()) return;
    foundation::OwnedFoldersLock lock(work);
    if (!lock.held()) return;
    foundation::collectDeadFolders(work, kProbeFolderPrefix);
    // A program killed while it made its probe folder, or while it removed
    // it, leaves it empty and without its owner. A live program's folder is
    // never seen so (it is made and marked under this lock); an empty one
    // has nothing to keep, and rmdir takes only an empty folder.
    std::vector<std::filesystem::path> unowned;
    std::error_code ec;
    // Candidates are collected first and removed after the loop, so the directory does not change
    // while it is being walked. An iteration error ends the loop, and what was found by then is
    // still handled.
    for (std::filesystem::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // Symbolic links are ruled out separately because is_directory follows them and would
        // accept a link to a folder.
        if (it->path().filename().string().rfind(kProbeFolderPrefix, 0) != 0 || it->is_symlink(typeError) ||
            !it->is_directory(typeError)) {
            continue;
        }
        if (!std::filesystem::exists(it->path() / foundation::kOwnerFileName, typeError)) unowned.push_back(it->path());
    }
    for (const auto& folder : unowned) ::rmdir(folder.c_str());
}

void ysqica_capability::broadcast() { _cap_signal.makeSignalBroadcast(); }

bool ysqica_capability::isICAEmulatorDriver(const imagecapture::ICDevice& device) {
    return device.modulePath() == kEmulatorDriverPath;
}

bool ysqica_capability::isSaneDriver(const imagecapture::ICDevice& device) {
    return device.modulePath().rfind("sane:", 0) == 0;
}

// Reads the type from a bracketed list in the service name. "Scan[Type2]" gives 130, and a name
// without brackets or with empty ones gives 1. In "Scan[Type1,NotSupported]" the last known item
// wins and gives 255. Items must match exactly, so one with a leading space is ignored. A missing
// closing bracket takes the rest of the name.
int ysqica_capability::getPushTypeICAEmulatorDriver(const imagecapture::ICDevice& device) {
    const std::string& name = device.info().bonjourServiceName;
    const auto open = name.find('[');
    if (open == std::string::npos) return 1;
    std::string inner = name.substr(open + 1);
    inner = inner.substr(0, inner.find(']'));
    if (inner.empty()) return 1;
    int result = 1;
    std::size_t at = 0;
    // The loop ends because at becomes one past the end after the last item. A trailing comma only
    // adds an empty item, which matches nothing.
    while (at <= inner.size()) {
        auto end = inner.find(',', at);
        if (end == std::string::npos) end = inner.size();
        const std::string item = inner.substr(at, end - at);
        if (item == "Type1")
            result = 129;
        else if (item == "Type2")
            result = 130;
        else if (item == "NotSupported")
            result = 255;
        at = end + 1;
    }
    return result;
}

// Makes a file name from the device's name and location: "Scan 1" with location "Desk/2" becomes
// "Scan_1_Desk_2". Replacement works byte by byte, so a multi-byte character can turn into several
// underscores, and the result is cut at 64 characters.
std::string ysqica_capability::testScanName(const imagecapture::ICDevice& device) {
    const std::string raw =
        device.locationDescription().empty() ? device.name() : device.name() + "_" + device.locationDescription();
    std::string out;
    for (const unsigned char c : raw) {
        out += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    // Only letters, digits, '-' and '_' are left: no separator, dot or "..".
    if (out.empty()) out = "probe";
    return out.substr(0, 64);
}

// Lets the close task accept a probe without flatbed data, but only for a SANE device that offers
// no flatbed and whose feeder was read.
bool ysqica_capability::feederOnlySane() const {
    return device_ && isSaneDriver(*device_) && feederDone_ &&
           !hasType(device_->availableFunctionalUnitTypes(), FunctionalUnitType::Flatbed);
}

// Checked again inside the queued steps, because another party may have become the delegate
// between posting and running.
bool ysqica_capability::mine(const std::shared_ptr<imagecapture::ICDevice>& device) const {
    return device && device == device_ && device->isDelegate(this);
}

// Takes only an empty slot and returns false for a missing device; clear_delegate in turn empties
// the slot only if this probe holds it.
bool ysqica_capability::set_delegate() { return device_ && device_->compareAndSetDelegate(nullptr, weak_from_this()); }

void ysqica_capability::clear_delegate() {
    if (device_) device_->compareAndSetDelegate(this, {});
}

void ysqica_capability::GetCapability(const std::shared_ptr<imagecapture::ICScannerDevice>& device) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_);
        // A device that is in use, by an open session or by a delegate, is not probed. finish_ is
        // set at once so that a waiter does not wait for callbacks that will not come.
        if (!device || device->hasOpenSession() || device->delegate()) {
            finish_ = true;
            broadcast();
            return;
        }
        device_ = device;
        // The basic entries are written once per probe, so a repeated call keeps what was already
        // gathered.
        if (!haveDic_) {
            dic_ = Value{Value::Dictionary{}};
            dic_.set("name", device->name());
            dic_.set("locationDescription", device->locationDescription());
            dic_.set("modulePath", device->modulePath());
            dic_.set("UUIDString", device->UUIDString());
            dic_.set("transportType", device->transportType());
            haveDic_ = true;
        }
        // The earlier look at the delegate does not settle it: someone may have taken the slot
        // since. This compare-and-set decides.
        if (!set_delegate()) {
            finish_ = true;
            broadcast();
            return;
        }
    }
    requestOpenSession();
}

void ysqica_capability::requestOpenSession() {
    auto self = shared_from_this();
    // The task holds the probe strongly, so it stays alive until the step has run even if its
    // creator lets go.
    imagecapture::postToDeviceThread([self] {
        std::lock_guard<std::recursive_mutex> lock(self->m_);
        if (!self->mine(self->device_)) {
            // Recorded apart from cancel_: a request made without being the delegate also bars the
            // result in the close task.
            self->cannotRequest_ = true;
            self->finish_ = true;
        } else if (self->cancel_) {
            self->clear_delegate();
            self->finish_ = true;
        } else {
            self->device_->requestOpenSession();
            self->requestOpen_ = true;
        }
        self->broadcast();
    });
}

void ysqica_capability::requestSelect(FunctionalUnitType type) {
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self, type] {
        std::lock_guard<std::recursive_mutex> lock(self->m_);
        if (!self->mine(self->device_)) {
            self->cannotRequest_ = true;
            self->finish_ = true;
        } else if (self->cancel_) {
            // With the slot emptied, didCloseSession will not reach this probe, so finish_ is set
            // here while the close runs on its own.
            self->clear_delegate();
            self->requestCloseSession();
            self->finish_ = true;
        } else {
            self->device_->requestSelectFunctionalUnit(type);
            (type == FunctionalUnitType::Flatbed ? self->requestFlatbed_ : self->requestFeeder_) = true;
        }
        self->broadcast();
    });
}

void ysqica_capability::requestCloseSession() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (closeStarted_) return;  // at most once per probe
    // Set when the close is asked for and not when it runs, so several callers, such as a cancel
    // and a completed scan, queue a single close.
    closeStarted_ = true;
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self] {
        std::lock_guard<std::recursive_mutex> lock(self->m_);
        // If the open was never requested there is no session to close, and requestClose_ stays
        // false.
        if (!self->requestOpen_ || !self->device_) return;
        self->device_->requestCloseSession();
        if (self->device_->transportType() == imagecapture::kTransportTypeTCPIP) {
            self->device_->requestEjectOrDisconnect();
        }
        self->requestClose_ = true;
    });
}

void ysqica_capability::didOpenSession(const std::shared_ptr<imagecapture::ICDevice>& device,
                                       const foundation::Error& error) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (device != device_) {
        // A session opened for another device spoils this probe's result, whereas the other
        // callbacks simply ignore a foreign device.
        illegal_ = true;
        return;
    }
    if (cancel_) {
        clear_delegate();
        if (!error.isSet()) requestCloseSession();
        finish_ = true;
    } else if (error.isSet()) {
        openError_ = error;
        if (openRetries_ > 9) {
            finish_ = true;  // the eleventh failure ends the probe
        } else {
            ++openRetries_;
            // The slot is given up during the wait, so others can use the device meanwhile;
            // retryOpen has to win it back before it asks again.
            clear_delegate();
            retryOpen();
        }
    } else {
        // Errors of earlier attempts must not linger, because the close task rejects a probe whose
        // openError_ is set.
        openError_.clear();
        opened_ = true;
    }
    broadcast();
}

void ysqica_capability::retryOpen() {
    auto self = shared_from_this();
    dispatch::after(1s, dispatch::globalQueue(dispatch::Priority::Default), [self] {
        // One second of delay plus 29 sleeps of a second make about 30 seconds between attempts.
        // The wait is cut into slices so that a cancel is noticed within about a second.
        for (int i = 0; i < 29 && !self->cancel_; ++i) dispatch::sleepFor(1s);
        std::lock_guard<std::recursive_mutex> lock(self->m_);
        // Fails also when another party took the slot during the wait; the probe then ends rather
        // than trying further.
        if (!self->cancel_ && self->set_delegate()) {
            self->requestOpenSession();
        } else {
            self->finish_ = true;
            self->broadcast();
        }
    });
}

void ysqica_capability::deviceDidBecomeReady(const std::shared_ptr<imagecapture::ICDevice>&) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    ready_ = true;
    broadcast();
}

void ysqica_capability::didSelectFunctionalUnit(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                                                const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                                const foundation::Error& error) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (scanner != device_) return;
    if (error.isSet()) {
        selectError_ = error;
        // With selectError_ set and no unit, testStep goes directly to the close, and the error
        // later keeps the result from being told.
        testStep(nullptr);
        broadcast();
        return;
    }
    const auto types = scanner->availableFunctionalUnitTypes();
    if (unit && haveDic_) {
        if (unit->type() == FunctionalUnitType::Flatbed && !flatbedDone_) {
            // The size is read twice: here in the unit's present measurement unit and again after
            // the switch to pixels. Moving the switch up would store pixel values under
            // flatbed_width and flatbed_height.
            const auto size = unit->physicalSize();
            dic_.set("flatbed_width", size.width);
            dic_.set("flatbed_height", size.height);
            dic_.set("resolution", static_cast<double>(unit->resolution()));
            unit->setMeasurementUnit(imagecapture::kUnitPixels);
            const auto pixels = unit->physicalSize();
            dic_.set("flatbed_width_pixel", pixels.width);
            dic_.set("flatbed_height_pixel", pixels.height);
            dic_.set("flatbed_native_resolution", unit->nativeXResolution());
            flatbedDone_ = true;
        } else if (unit->type() == FunctionalUnitType::DocumentFeeder && !feederDone_) {
            dic_.set("supportsDuplexScanning", unit->supportsDuplexScanning());
            unit->setMeasurementUnit(imagecapture::kUnitPixels);
            const auto pixels = unit->physicalSize();
            dic_.set("adf_width_pixel", pixels.width);
            dic_.set("adf_height_pixel", pixels.height);
            dic_.set("adf_native_resolution", unit->nativeXResolution());
            feederDone_ = true;
        }
        // Asks for the units not yet read, the flatbed first. With both units and the flatbed
        // selected first, the feeder is requested next; after it testStep asks for the flatbed
        // again, and that selection, with both done, leads to GetCRFlag.
        const bool askFlatbed = !flatbedDone_ && hasType(types, FunctionalUnitType::Flatbed);
        const bool askFeeder = !feederDone_ && hasType(types, FunctionalUnitType::DocumentFeeder);
        if (askFlatbed)
            requestSelect(FunctionalUnitType::Flatbed);
        else if (askFeeder)
            requestSelect(FunctionalUnitType::DocumentFeeder);
        else
            testStep(unit);
    } else if (!unit) {
        if (!flatbedDone_ && hasType(types, FunctionalUnitType::Flatbed))
            requestSelect(FunctionalUnitType::Flatbed);
        else if (!feederDone_ && hasType(types, FunctionalUnitType::DocumentFeeder)) {
            requestSelect(FunctionalUnitType::DocumentFeeder);
        }
    } else {
        testStep(unit);
    }
    broadcast();
}

// The test scan runs on the flatbed only. From another unit it switches to the flatbed if the
// device has one; with none, or after a selection error, the session is closed without a scan.
void ysqica_capability::testStep(const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit) {
    if (unit && unit->type() == FunctionalUnitType::Flatbed) {
        GetCRFlag();
    } else if (!selectError_.isSet() && device_ &&
               hasType(device_->availableFunctionalUnitTypes(), FunctionalUnitType::Flatbed)) {
        requestSelect(FunctionalUnitType::Flatbed);
    } else {
        requestCloseSession();
    }
}

// Decides whether a test scan is worth making and sets it up. Each way out that does not scan asks
// for the close, since no scan callback would do it.
void ysqica_capability::GetCRFlag() {
    const std::string path = lower(device_->modulePath());
    const bool tcp = device_->transportType() == imagecapture::kTransportTypeTCPIP;
    // SANE drivers are never test scanned and the emulator driver is, on any transport. Other
    // devices must be on TCP/IP with a module outside /Library/Image Capture/Devices/, so one
    // under /System/Library qualifies. Both sides are lower-cased, which makes the path test
    // ignore case.
    const bool test = !isSaneDriver(*device_) &&
                      (isICAEmulatorDriver(*device_) ||
                       (tcp && path.rfind(lower("/Library/Image Capture/Devices/Vessa ZuvScanner"), 0) != 0 &&
                        path.rfind(lower("/Library/Image Capture/Devices/Vessa TreskScanner"), 0) != 0 &&
                        path.rfind(lower("/Library/Image Capture/Devices/"), 0) != 0));
    // Closing without a scan can still give a good result: requestScan_ stays false, so the close
    // task does not ask for a file, and "cr" is simply absent.
    if (!test) {
        requestCloseSession();
        return;
    }
    // The device chosen for this run is not scanned to probe it (read here,
    // before the units are told and the refresh may end and clear the choice).
    if (const auto selected = strOptionBonjourSelectGlobal.get(); selected && selected->toUtf8() == device_->name()) {
        // Sets the state a successful test scan with cr 0 would leave, so the close task accepts
        // the probe and goes on to find "push".
        requestScan_ = gotFile_ = true;
        crFlag_ = 0;
        dic_.set("cr", 0);
        requestCloseSession();
        return;
    }
    if (scanFolder_.empty()) scanFolder_ = makeProbeFolder();
    if (scanFolder_.empty()) {
        requestCloseSession();
        return;
    }
    device_->setDocumentUTI(imagecapture::kDocumentUTIJPEG);
    device_->setDownloadsDirectory(scanFolder_);
    device_->setDocumentName(testScanName(*device_));
    device_->setTransferMode(imagecapture::TransferMode::FileBased);
    if (auto unit = device_->selectedFunctionalUnit()) {
        unit->setPixelDataType(imagecapture::kPixelRGB);
        unit->setBitDepth(8);
        // The measurement unit is set before the scan area, so that 32 by 32 means pixels: a tiny
        // patch at resolution 300.
        unit->setMeasurementUnit(imagecapture::kUnitPixels);
        unit->setResolution(300);
        unit->setScanArea({0, 0, 32, 32});
        unit->setScanAreaOrientation(1);
        // No automatic source-type report: a driver message would end the probe.
        unit->setSourceTypeWanted(false);
    }
    tellUnits();
    requestScan();
}

void ysqica_capability::tellUnits() {
    // A network scanner's push check needs the refresh's Bonjour discovery,
    // which ends with the refresh: its probe holds the refresh to its end.
    if (device_->transportType() == imagecapture::kTransportTypeTCPIP) return;
    // exchange makes the telling happen once per probe even if two threads arrive together. A
    // cancelled probe does not use up that one time.
    if (cancel_ || listed_.exchange(true)) return;
    // Counted before the test scan starts, so that the probe cannot end (the
    // scan's close task runs on another worker) before its units are told.
    ++tellingUnits_;
    auto self = shared_from_this();
    dispatch::globalQueue(dispatch::Priority::Default)->post([self] {
        if (!self->cancel_) {
            std::shared_ptr<ysqica_capability_delegate> d;
            {
                std::lock_guard<std::recursive_mutex> lock(self->m_);
                // The delegate is fetched under the lock but called outside it, so it can use the
                // probe from another thread's point of view without blocking on m_.
                d = self->delegate_.lock();
            }
            if (d) d->GotUnits(*self);
        }
        // Lowered on each path, also when cancelled or without a delegate, or a waiter for the
        // count would never see it return.
        --self->tellingUnits_;
        self->broadcast();
    });
}

void ysqica_capability::requestScan() {
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self] {
        std::lock_guard<std::recursive_mutex> lock(self->m_);
        if (!self->mine(self->device_)) {
            self->cannotRequest_ = true;
            self->finish_ = true;
        } else if (self->cancel_) {
            self->clear_delegate();
            self->requestCloseSession();
            self->finish_ = true;
        } else {
            self->device_->requestScan();
            // From here the close task demands gotFile_ as well, so a scan that delivers no JPEG
            // makes the result invalid.
            self->requestScan_ = true;
        }
        self->broadcast();
    });
}

void ysqica_capability::didScanToURL(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                                     const std::filesystem::path& url) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (scanner != device_) return;
    std::ifstream in(url, std::ios::binary);
    unsigned char soi[2] = {0, 0};
    in.read(reinterpret_cast<char*>(soi), 2);
    // FF D8 are the bytes a JPEG starts with. A missing file or one shorter than two bytes fails
    // the stream test and leaves gotFile_ as it was.
    if (in && soi[0] == 0xFF && soi[1] == 0xD8) {
        gotFile_ = true;
        if (const auto cr = readCustomRenderedFile(url)) {
            // Keeps the value of the latest page. If one page gives 0 and a later one gives 1,
            // "cr" was already written, and the close task takes it out again because crFlag_ is
            // above 0.
            crFlag_ = *cr;
            if (*cr == 0) dic_.set("cr", 0);
        }
    }
    // Closed before the removal, so the file is not deleted while this method still has it open.
    in.close();
    std::error_code ec;
    std::filesystem::remove(url, ec);
    broadcast();
}

void ysqica_capability::didCompleteScan(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                                        const foundation::Error& error) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (scanner != device_) return;
    if (error.isSet()) scanError_ = error;
    // The session is closed whether the scan succeeded or not; a recorded scanError_ makes the
    // close task withhold the result.
    requestCloseSession();
    broadcast();
}

void ysqica_capability::didCloseSession(const std::shared_ptr<imagecapture::ICDevice>& device,
                                        const foundation::Error& error) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_);
        if (device != device_) return;
        closeError_ = error;
        // The device is given up as soon as its session is closed, before the slower work below,
        // so others can take it while the result is worked out.
        clear_delegate();
    }
    auto self = shared_from_this();
    // Judging the result, the push check and the telling run on a worker, so the thread that
    // delivered the callback is not held up by them.
    dispatch::globalQueue(dispatch::Priority::Default)->post([self] {
        std::shared_ptr<ysqica_capability_delegate> d;
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_);
            self->closed_ = true;
            // The session is closed: the test scan's folder goes now, not when
            // the probe is dropped (the program may end first).
            if (!self->scanFolder_.empty()) removeProbeFolder(self->scanFolder_);
            // What was requested must also have been delivered: a requested feeder has to be read
            // and a requested scan has to have left a file. A single error or a cancel means the
            // delegate hears nothing, though finish_ is still set.
            const bool ok = !self->illegal_ && !self->openError_.isSet() && !self->selectError_.isSet() &&
                            !self->scanError_.isSet() && self->haveDic_ && !self->cannotRequest_ &&
                            (self->flatbedDone_ || self->feederOnlySane()) &&
                            (!self->requestFeeder_ || self->feederDone_) && (!self->requestScan_ || self->gotFile_) &&
                            !self->cancel_;
            if (ok) {
                const Value* cr = self->dic_.find("cr");
                // "push" is looked up only if "cr" is present and 0; without it the result is told
                // with no "push" entry.
                if (cr != nullptr && cr->asInteger() == 0) {
                    int type = 0;
                    if (isICAEmulatorDriver(*self->device_)) {
                        type = getPushTypeICAEmulatorDriver(*self->device_);
                    } else if (!self->pushCheck_ || !self->pushCheck_(self->model_, *self->device_, &type)) {
                        // A failed push check ends the probe without telling the delegate, so no
                        // result lacking its "push" value is passed on.
                        self->finish_ = true;
                        self->broadcast();
                        return;
                    }
                    self->dic_.set("push", pushValue(type));
                }
                if (self->crFlag_ > 0) {
                    auto* entries = self->dic_.asDictionary();
                    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                                  [](const auto& kv) { return kv.first == "cr"; }),
                                   entries->end());
                }
                d = self->delegate_.lock();
                self->told_ = true;
            }
        }
        // Called without m_ held, and before finish_ is set, so whoever waits for finish_ finds
        // the delegate's work already done.
        if (d) d->GotCapability(*self);
        self->finish_ = true;
        self->broadcast();
    });
}

void ysqica_capability::didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (device != device_) return;
    clear_delegate();
    removed_ = true;
    // No close is asked for, as the device is gone. The flag stops steps still in the queue, and
    // finish_ is set here because no further callback is due.
    cancel_ = true;
    finish_ = true;
    broadcast();
}

void ysqica_capability::deviceDidChangeName(const std::shared_ptr<imagecapture::ICDevice>& device) {
    // The name is part of what was recorded and of the test scan's file name, so a change during
    // the probe is handled like a device error.
    didEncounterError(device, foundation::Error{"probe", 1, "name changed"});
}

void ysqica_capability::didEncounterError(const std::shared_ptr<imagecapture::ICDevice>& device,
                                          const foundation::Error& error) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Messages about another device, or without an actual error, do not disturb the probe.
    if (device != device_ || !error.isSet()) return;
    cancel_ = true;
    // A close is requested only if this probe still holds the device, a session is open and the
    // close has not already gone out.
    if (mine(device_) && (device_->hasOpenSession() || (requestOpen_ && opened_)) &&
        !(closeStarted_ && requestClose_)) {
        // The slot is emptied first, so didCloseSession does not come back to judge a failed
        // probe; finish_ is set below in its place.
        clear_delegate();
        requestCloseSession();
    }
    finish_ = true;
    broadcast();
}
