// The browser's core: creation, browsing, the kept error and detail status,
// the scan sequence, the page hand-out, cancel, status and the button sequence.
#include "lorrow/ica_browse.h"
#include "lorrow/ica_bonjour.h"

#include <algorithm>
#include <chrono>

#include "dispatch/clock.h"
#include "debug_log.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/ica_utility.h"

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;

Kelvo_ICABrowseDelegate::~Kelvo_ICABrowseDelegate() = default;
void Kelvo_ICABrowseDelegate::addDevice() {}
void Kelvo_ICABrowseDelegate::removeDevice() {}
void Kelvo_ICABrowseDelegate::recieveButtonInfo(const Value&) {}
Kelvo_ICABonjourDelegate::~Kelvo_ICABonjourDelegate() = default;

namespace {

// Waits bounded by the clock: `done` is polled every 50 ms.
dispatch::SteadyTime after(double seconds) {
    return dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
}

// Waits on a signal until its flag is set or `seconds` have passed (each
// single wait may end early; the flag decides).
bool waitSignalFor(Kelvo_ICASignal& s, double seconds) {
    const auto deadline = after(seconds);
    while (!s.flag()) {
        if (dispatch::now() >= deadline) return false;
        s.waitSignal_0_1();
    }
    return true;
}

// How long a scan or the page hand-out waits without a sign of life.
constexpr double kStallSeconds = 120;
// How long the hand-out waits for a page's automatic source type.
constexpr double kSourceTypeSeconds = 30;

}  // namespace

Kelvo_ICABrowse& Kelvo_ICABrowse::sharedInstance() { return *sharedPointer(); }

std::shared_ptr<Kelvo_ICABrowse> Kelvo_ICABrowse::sharedPointer() {
    // Process-wide and never destroyed: callbacks may still arrive at exit.
    static std::shared_ptr<Kelvo_ICABrowse>* instance = [] {
        auto* p = new std::shared_ptr<Kelvo_ICABrowse>(new Kelvo_ICABrowse());
        auto weak = std::weak_ptr<Kelvo_ICABrowse>(*p);
        (*p)->foundBonjourObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            YSQICA_NOTIFICATION_FOUND_BONJOUR, nullptr, [weak](const foundation::Notification&) {
                if (auto b = weak.lock()) b->_found_bonjour_signal.makeSignalBroadcast();
            });
        return p;
    }();
    return *instance;
}

Kelvo_ICABrowse::Kelvo_ICABrowse()
    : startTime_(dispatch::now()),
      deviceCommon_(std::make_unique<Kelvo_ICADeviceCommon>()),
      fileURLs_(std::make_unique<Kelvo_ICAFiles>()) {
    // The simulated scanner's complaints (a bad device set) go to the debug log too.
    imagecapture::sim::setDiagnosticsHandler([](const std::string& line) {
        const auto format = foundation::WString::fromUtf8Lossless("%@");
        const auto text = foundation::WString::fromUtf8Lossless(line);
        DebugLogMessageOut(&format, &text);
    });
    deviceBrowser_ = imagecapture::ICDeviceBrowser::create();
    _ScanToQueue = dispatch::SerialQueue::create(YSQICA_STR_SCANTO_QUEUE_YSQICA);
    _FinalizeQueue = dispatch::SerialQueue::create(YSQICA_STR_FINALIZE_QUEUE_YSQICA);
    init_common();
    _refresh_status.setHooks(refreshHooks());
}

Kelvo_ICABrowse::~Kelvo_ICABrowse() = default;

std::shared_ptr<imagecapture::ICDeviceBrowser> Kelvo_ICABrowse::deviceBrowser() const { return deviceBrowser_; }

std::shared_ptr<Kelvo_ICABrowseDelegate> Kelvo_ICABrowse::delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_.lock();
}

void Kelvo_ICABrowse::setDelegate(std::weak_ptr<Kelvo_ICABrowseDelegate> d) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = std::move(d);
}

void Kelvo_ICABrowse::init_common() {
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        _scanners.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    _browse_all.clear();
}

void Kelvo_ICABrowse::dealloc_common() {
    {
        std::lock_guard<std::recursive_mutex> lock(scannersLock_);
        for (const auto& d : _scanners) clear_delegate(*d);
        _scanners.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    _browse_all.clear();
}

void Kelvo_ICABrowse::startBrowse() {
    // An agent that a refresh stopped and never restarted (the refresh died) comes back.
    RefreshStatus::restoreAgentAfterFailedRefresh();
    // What probes of a killed program left in the work folder goes.
    collectDeadProbeFolders();
    init_common();
    deviceBrowser_->setDelegate(std::static_pointer_cast<imagecapture::ICDeviceBrowserDelegate>(shared_from_this()));
    deviceBrowser_->setBrowsedDeviceTypeMask(deviceBrowser_->browsedDeviceTypeMask() | 0x502);
    deviceBrowser_->start();
}

void Kelvo_ICABrowse::stopBrowse() {
    deviceBrowser_->stop();
    deviceBrowser_->setDelegate({});
    dealloc_common();
}

std::shared_ptr<ICDevice> Kelvo_ICABrowse::targetScannerDevice() const {
    std::lock_guard<std::mutex> lock(targetMutex_);
    return _targetScannerDevice;
}

void Kelvo_ICABrowse::recordTarget(const std::shared_ptr<ICDevice>& device) {
    std::lock_guard<std::mutex> lock(targetMutex_);
    _targetScannerDevice = device;
}

std::vector<std::shared_ptr<ICDevice>> Kelvo_ICABrowse::scanners() const {
    std::lock_guard<std::recursive_mutex> lock(scannersLock_);
    return _scanners;
}

std::vector<std::shared_ptr<ICDevice>> Kelvo_ICABrowse::browse_all() const {
    std::lock_guard<std::recursive_mutex> lock(browseAllLock_);
    return _browse_all;
}

std::shared_ptr<Kelvo_ICAScanParam> Kelvo_ICABrowse::scanParam() const {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return _scanParam;
}

bool Kelvo_ICABrowse::isDelegateOf(const ICDevice& device) const {
    return device.isDelegate(static_cast<const imagecapture::ICDeviceDelegate*>(this));
}

Error Kelvo_ICABrowse::notConnected(bool timeout) const {
    auto p = scanParam();
    return Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(p ? p->scanParam() : nullptr, timeout);
}

// ---- Kept error, detail status, progress -------------------------------------------------------

void Kelvo_ICABrowse::setError(const Error& e) {
    if (!e.isSet() || !Kelvo_ICAUtility::isRealError(&e)) return;
    Error kept = e;
    if (e.domain != YSQICA_ERROR_DOMAIN_YSQICA) kept.domain = YSQICA_ERROR_DOMAIN_ICADRIVER;
    deviceCommon_->setError(kept);
    deviceCommon_->setProgress(0);
    ++activity_;
}

void Kelvo_ICABrowse::setDetailStatus(std::uint64_t status, const fs::path* url) {
    if (status == 7) deviceCommon_->setProgress(0);
    deviceCommon_->setDetailStatus(status);
    if (url != nullptr && !url->empty()) fileURLs_->addFile(Kelvo_ICAFile{*url, !deviceCommon_->hasError()});
    ++activity_;
}

void Kelvo_ICABrowse::setError(const Error& e, std::uint64_t status, const fs::path* url) {
    if (e.isSet() && Kelvo_ICAUtility::isRealError(&e)) {
        setError(e);
    } else {
        setDetailStatus(status, url);
    }
}

void Kelvo_ICABrowse::setProgress(double value) {
    if (progress_.load() == value) return;
    progress_.store(value);
    deviceCommon_->setProgress(static_cast<std::uint32_t>(value));
    ++activity_;
    auto& c = *deviceCommon_;
    if (!c.isPageCountDone() && value != 0 && c.receive_pages() >= c.scanPage()) {
        c.setScanPage(c.receive_pages() + 1);
        c.setIsPageCountDone(true);
    }
}

// ---- Devices ---------------------------------------------------------------------------------------

std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICABrowse::GetICDevices() {
    std::vector<std::shared_ptr<Kelvo_ICADevice>> out;
    for (const auto& d : GetSortedDevices(scanners())) {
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

bool Kelvo_ICABrowse::waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout) {
    const double limit = device.isUSB() ? 10 : 30;
    const auto deadline = after(limit);
    *isTimeout = false;
    for (;;) {
        if (Kelvo_ICAUtility::isConnectDevice(device)) return true;
        Kelvo_ICAUtility::waitMainThread(0.05);
        // Late in the program's life a missing device is given up at once.
        if (dispatch::now() >= deadline || Kelvo_ICAUtility::timeSinceAppLaunch() > limit) {
            *isTimeout = !Kelvo_ICAUtility::isConnectDevice(device);
            return !*isTimeout;
        }
    }
}

std::shared_ptr<ICScannerDevice> Kelvo_ICABrowse::GetICDevice(const Kelvo_ICADevice& device) {
    bool timeout = false;
    if (!waitDeviceDetect(device, &timeout)) return nullptr;
    for (const auto& d : GetSortedDevices(scanners())) {
        auto scanner = std::dynamic_pointer_cast<ICScannerDevice>(d);
        if (!scanner) continue;
        if (d->transportType() == imagecapture::kTransportTypeTCPIP) {
            if (device.bonjourName && matchBonjourName(*device.bonjourName, *d)) return scanner;
        } else if (device.modelName && d->name() + " USB" == *device.modelName) {
            return scanner;
        }
    }
    return nullptr;
}

std::optional<Value::Array> Kelvo_ICABrowse::GetDevicePlist() const { return Kelvo_ICAUtility::readConnectDevicePlist(); }

std::optional<Value::Array> Kelvo_ICABrowse::GetSettledDevicePlist() const {
    _refresh_status.waitRefreshElsewhere(RefreshStatus::kLongest);
    return GetDevicePlist();
}

// The refresh of the device list (ica_browse_refresh.cpp), as the application drives it.
void Kelvo_ICABrowse::RefreshList_Start() { initWithDevices(true); }
void Kelvo_ICABrowse::RefreshList_Wait() { _refresh_status.waitRefreshEnd(); }
void Kelvo_ICABrowse::RefreshList_Stop() { _refresh_status.StopRefresh(); }

std::shared_ptr<Kelvo_ICAUIOn> Kelvo_ICABrowse::uion() const {
    std::lock_guard<std::mutex> lock(uionMutex_);
    return _uion;
}

bool Kelvo_ICABrowse::getRemoedInfo_EffectiveAfter1015() {
    std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
    return _open_info.Removed;
}

bool Kelvo_ICABrowse::waitDeviceClose(const std::shared_ptr<ICDevice>& device, bool* isTimeout) {
    const auto deadline = after(30);
    *isTimeout = false;
    while (device->hasOpenSession()) {
        if (dispatch::now() > deadline) {
            *isTimeout = true;
            return false;
        }
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    return true;
}

bool Kelvo_ICABrowse::waitFor(const std::function<bool()>& done, double timeout) {
    const auto deadline = after(timeout);
    while (!done()) {
        if (dispatch::now() >= deadline) return false;
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    return true;
}

// ---- Opening, units, closing, scanning --------------------------------------------------------------

void Kelvo_ICABrowse::requestOpenSessionUntilDone(const std::shared_ptr<ICScannerDevice>& device, bool isRetryMode) {
    const auto budget = after(5);
    auto p = scanParam();
    const ISM_SCAN_PARAM* record = p ? p->scanParam() : nullptr;
    for (;;) {
        deviceCommon_->resetParameter();
        while (!set_delegate(*device)) {
            if (dispatch::now() >= budget) break;
            Kelvo_ICAUtility::waitMainThread(0.05);
        }
        // Held by someone else (a probe): no open request, and no error here.
        if (!isDelegateOf(*device)) return;
        _didOpenSessionWithError_signal.clear();
        _deviceDidBecomeReady_signal.clear();
        _didCloseSessionWithError_signal.clear();
        _didSelectFunctionalUnit_signal.clear();
        requestOpenSession(device);
        if (!deviceCommon_->hasError()) {
            waitSignalFor(_didOpenSessionWithError_signal, 90);
            Kelvo_ICAUtility::waitDetailStatus(device.get(), record, 3, 1);
        }
        const Error e = deviceCommon_->error();
        if (!e.isSet()) return;
        if (deviceCommon_->detailStatus() >= 4) {
            // The device is ready already: the late open error does not count.
            deviceCommon_->setError({});
            return;
        }
        if (isRetryMode && Kelvo_ICAUtility::isRetryError(e) && dispatch::now() < budget) {
            Kelvo_ICAUtility::waitMainThread(0.05);
            continue;
        }
        return;
    }
}

namespace {
int unitTypeForScanType(std::uint32_t scanType) {
    static const int kTypes[] = {3, 2, 1, 2, 3, 3, 3, 0, 3, 0, 3};
    if (scanType < 4163 || scanType > 4173) return 0;
    return kTypes[scanType - 4163];
}
}  // namespace

void Kelvo_ICABrowse::retryFunctionalUnit(const std::shared_ptr<ICScannerDevice>& device, int type) {
    if (type == 3) {
        requestSelectFunctionalUnitDocumentFeeder(device);
    } else if (type == 0) {
        requestSelectFunctionalUnitFlatbed(device);
    } else {
        // Film units are asked for from the calling thread; their answer is
        // taken like the others' (a film request flag stands for it).
        _didSelectFunctionalUnit_signal.clear();
        deviceCommon_->setIsCommingFU(false);
        filmRequest_.store(type);
        device->requestSelectFunctionalUnit(static_cast<imagecapture::FunctionalUnitType>(type));
    }
}

void Kelvo_ICABrowse::requestFunctionalUnitUntilDone(const std::shared_ptr<ICScannerDevice>& device,
                                                     const ISM_SCAN_PARAM* record) {
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    int type = unitTypeForScanType(scanType);
    bool probe = false;
    if (scanType == 4170 && record->GetYsqDrumletNumber() >= 5 &&
        Kelvo_ICAUtility::isADFSupport(device->availableFunctionalUnitTypes())) {
        type = 3;
        probe = true;
    }
    waitSignalFor(_deviceDidBecomeReady_signal, 10);
    Kelvo_ICAUtility::waitDetailStatus(device.get(), record, 4, 10);
    if (deviceCommon_->hasError()) return;
    auto select = [&](int t) {
        retryFunctionalUnit(device, t);
        waitSignalFor(_didSelectFunctionalUnit_signal, 10);
        Kelvo_ICAUtility::waitFunctionUnit(device.get(), record, 10);
    };
    select(type);
    if (deviceCommon_->hasError()) return;
    if (scanType == 4163 || probe) {
        auto unit = device->selectedFunctionalUnit();
        const bool loaded = unit && unit->documentLoaded();
        deviceCommon_->setDocAutoDetect(loaded ? 2 : 1);
        if (!loaded || probe) select(0);
    }
}

void Kelvo_ICABrowse::requestCloseSessionUntilDone(const std::shared_ptr<ICScannerDevice>& device) {
    _didCloseSessionWithError_signal.clear();
    // A close that was not sent (the session already closed by an error, a
    // removed device, another delegate) gets no answer: nothing to wait for.
    if (!requestCloseSession(device)) return;
    auto p = scanParam();
    waitSignalFor(_didCloseSessionWithError_signal, 10);
    Kelvo_ICAUtility::waitDetailStatus(device.get(), p ? p->scanParam() : nullptr, 10, 10);
}

void Kelvo_ICABrowse::requestScanUntilDone(const std::shared_ptr<ICScannerDevice>& device, bool isAllPage) {
    auto unit = device->selectedFunctionalUnit();
    if (!unit || !unit->scanInProgress()) {
        unbindProgress();
        requestScan(device);
    }
    // Ends on the status or a kept error; a scan that shows no progress, page
    // or status change for 120 s is cancelled with the time-out error. A
    // multi-page run that waits for the user (detail status 8) has no bound.
    const std::uint64_t target = isAllPage ? 9 : 6;
    std::uint64_t seen = activity_.load();
    auto quietSince = dispatch::now();
    for (;;) {
        if (deviceCommon_->hasError() || deviceCommon_->detailStatus() >= target) break;
        const std::uint64_t now = activity_.load();
        if (now != seen || deviceCommon_->detailStatus() == 8) {
            seen = now;
            quietSince = dispatch::now();
        } else if (dispatch::now() - quietSince >= std::chrono::seconds(static_cast<int>(kStallSeconds))) {
            setError(notConnected(true));
            device->cancelScan();
            break;
        }
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    if (isAllPage) unbindProgress();
}

// ---- The scan sequence ----------------------------------------------------------------------------

Error Kelvo_ICABrowse::RequestScanSequence(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record,
                                           const ICAScanSize* scanSize, const std::string* savePath,
                                           bool isAllPage) {
    const bool push = _notOpenScanSequence.exchange(false);
    if (device == nullptr || record == nullptr || savePath == nullptr) {
        return Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_MISSING_ARGUMENT);
    }
    auto param = std::make_shared<Kelvo_ICAScanParam>();
    param->setParameter(record, scanSize, *savePath);
    {
        std::lock_guard<std::mutex> lock(paramMutex_);
        _scanParam = param;
    }
    if (!push) deviceCommon_->setDetailStatus(1);

    // Found before the lock is taken: the search waits up to 30 s, and the
    // device thread takes the same lock when a device goes.
    std::shared_ptr<ICScannerDevice> icd = GetICDevice(*device);
    if (!icd) return Kelvo_ICAUtility::errorWithNotConnectErrorWithYsqDevice(device, false);
    {
        std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
        _open_info.TargetDevice = icd;
        _open_info.Removed = false;
        _open_info.RemovalTakenIn = false;
        std::lock_guard<std::mutex> t(targetMutex_);
        _scanningDevice = icd;
    }
    if (!push) {
        bool timeout = false;
        if (!waitDeviceClose(icd, &timeout)) return Kelvo_ICAUtility::errorWithNotConnectErrorWithYsqDevice(device, false);
    }
    if (record->GetUIMode() != 4081) {
        // The driver's own panel scans.
        deviceCommon_->resetParameter();
        deviceCommon_->setDetailStatus(2);
        auto host = std::make_shared<Kelvo_ICAUIOn>(*savePath);
        host->setDelegate(weak_from_this());
        _ui_on_close_signal.clear();
        {
            std::lock_guard<std::mutex> lock(uionMutex_);
            _uion = host;
        }
        const bool shown = host->displayUIofICA(icd);
        // The window is open as long as the user works in it; a single wait
        // could end on a spurious wake-up, so the flag decides.
        while (shown && !_ui_on_close_signal.waitSignal(0)) {
        }
        {
            std::lock_guard<std::mutex> lock(uionMutex_);
            _uion.reset();
        }
        // Nothing was shown: no page can come, and nothing is waited for.
        if (!shown) return Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_EXCEPTION);
        _uionFlg = true;
        const Error e = deviceCommon_->error();
        if (e.isSet() && (e.domain == YSQICA_ERROR_DOMAIN_YSQICA || getRemoedInfo_EffectiveAfter1015())) return e;
        return {};
    }
    if (!push) {
        requestOpenSessionUntilDone(icd, true);
        if (deviceCommon_->hasError()) return deviceCommon_->error();
    }
    requestFunctionalUnitUntilDone(icd, record);
    if (deviceCommon_->hasError()) return deviceCommon_->error();
    // No capability message is sent; its "no" is not a failure.
    Kelvo_ICAUtility::sendMessageOfCapability(*icd, param.get());
    if (auto unit = icd->selectedFunctionalUnit()) param->setFunctionUtnit(*unit, record);
    param->setICScannerDevice(*icd);
    requestScanUntilDone(icd, isAllPage);
    if ((isAllPage && !Kelvo_ICAUtility::isPushMultiPagePDF(record)) || deviceCommon_->hasError()) {
        requestCloseSessionUntilDone(icd);
        if (deviceCommon_->hasError()) return deviceCommon_->error();
    }
    return {};
}

// ---- Pages, cancel, status --------------------------------------------------------------------------

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICABrowse::extractImageProperty(const Kelvo_ICADevice*,
                                                                              const ISM_SCAN_PARAM* record,
                                                                              Error* error) {
    std::shared_ptr<ICScannerDevice> scanning;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        scanning = _scanningDevice;
    }
    auto param = scanParam();
    const bool driverUI = param && param->isUION();
    auto end = [&](const Error& e) -> std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> {
        if (e.isSet() && error != nullptr) *error = e;
        if (error != nullptr && scanning) requestCloseSessionUntilDone(scanning);
        return nullptr;
    };
    std::uint64_t seen = activity_.load();
    auto quietSince = dispatch::now();
    std::optional<dispatch::SteadyTime> sourceTypeSince;
    for (;;) {
        const std::uint64_t token = deviceCommon_->changeToken();
        if (deviceCommon_->isCanceled()) {
            // A cancelled scan hands out no further page; their files go.
            while (auto p = deviceCommon_->takeFirstImageProperty()) Kelvo_ICAUtility::deleteFileWithURL(p->imageURL);
        }
        if (auto p = deviceCommon_->firstImageProperty()) {
            if (Kelvo_ICAUtility::isCommingSourceType(param.get()) &&
                !Kelvo_ICAUtility::isAlreadyComeSourceType(*deviceCommon_)) {
                // Wait for the page's source type, polling, for at most 30 s.
                if (!sourceTypeSince) sourceTypeSince = dispatch::now();
                if (deviceCommon_->hasError() || deviceCommon_->isCanceled()) {
                    return end(deviceCommon_->error());
                }
                if (dispatch::now() - *sourceTypeSince >= std::chrono::seconds(static_cast<int>(kSourceTypeSeconds))) {
                    setError(Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(record, true));
                    return end(deviceCommon_->error());
                }
                Kelvo_ICAUtility::waitCommonChange(*deviceCommon_, token, 0.05);
                continue;
            }
            return deviceCommon_->takeFirstImageProperty();
        }
        if (driverUI) return nullptr;
        // A removal ends the hand-out once the scan-to queue has reached it:
        // the pages the driver reported before it are handed out first.
        bool removalPending = false;
        {
            std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
            removalPending = _open_info.Removed && !_open_info.RemovalTakenIn;
        }
        if (!removalPending && deviceCommon_->hasError()) return end(deviceCommon_->error());
        if (deviceCommon_->detailStatus() >= 9) return end({});
        if (!removalPending) {
            std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
            if (_open_info.Removed) {
                const Error lost = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
                deviceCommon_->setError(lost);
                if (error != nullptr) *error = lost;
                return nullptr;
            }
        }
        const std::uint64_t now = activity_.load();
        if (now != seen || deviceCommon_->detailStatus() == 8) {
            seen = now;
            quietSince = dispatch::now();
        } else if (dispatch::now() - quietSince >= std::chrono::seconds(static_cast<int>(kStallSeconds))) {
            // Nothing moved for 120 s: the scan is given up.
            setError(Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(record, true));
            if (scanning) scanning->cancelScan();
            continue;
        }
        Kelvo_ICAUtility::waitCommonChange(*deviceCommon_, token, 0.05);
    }
}

std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> Kelvo_ICABrowse::arrayImageProperties() const {
    return deviceCommon_->imageProperties();
}

void Kelvo_ICABrowse::SetEvent(const Kelvo_ICADevice*, int eventType) {
    if (eventType != 0) return;
    {
        std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
        std::shared_ptr<ICScannerDevice> scanning;
        {
            std::lock_guard<std::mutex> t(targetMutex_);
            scanning = _scanningDevice;
        }
        const bool removedTarget = _open_info.Removed && scanning && _open_info.TargetDevice == scanning;
        if (scanning && !removedTarget) scanning->cancelScan();
    }
    deviceCommon_->setIsCanceled(true);
}

Kelvo_ICAStatus Kelvo_ICABrowse::GetStatus() {
    Kelvo_ICAStatus s;
    s.setError(deviceCommon_->error());
    const auto detail = deviceCommon_->detailStatus();
    s.setDetailStatus(detail);
    auto p = scanParam();
    s.SetScanStatus(detail, p.get(), deviceCommon_->progress(), *deviceCommon_);
    return s;
}

Error Kelvo_ICABrowse::GetButtonEventSequence(const std::shared_ptr<ICScannerDevice>& device,
                                              std::optional<Value>* buttonInfo) {
    if (buttonInfo != nullptr) buttonInfo->reset();
    bool timeout = false;
    if (!waitDeviceClose(device, &timeout) || deviceCommon_->isOpenAnyDevice() || device->hasOpenSession()) return {};
    requestOpenSessionUntilDone(device, false);
    if (deviceCommon_->hasError()) return deviceCommon_->error();
    std::optional<Value> info;
    if (Error e = Kelvo_ICAUtility::dictionaryOfButtonInfo(device, &info); e.isSet()) return e;
    if (info && !Kelvo_ICAUtility::isOldEvnetData(&*info) && Kelvo_ICAUtility::hasPushSettingForButtonInfo(&*info)) {
        _notOpenScanSequence = true;
        if (buttonInfo != nullptr) *buttonInfo = info;
        return {};
    }
    requestCloseSessionUntilDone(device);
    if (!deviceCommon_->hasError()) return {};  // the information is dropped
    return deviceCommon_->error();
}
