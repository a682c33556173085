// The scan session's core: the kept error, detail status and progress, the
// scan sequence, the page hand-out, cancel, status and the button sequence.
// Its device-thread requests: scan_session_requests.cpp; the device's
// callbacks and the pages: scan_session_callbacks.cpp.
#include "scan_session.h"

#include <algorithm>
#include <chrono>

#include "dispatch/clock.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/driver_codes.h"
#include "lorrow/ica_utility.h"
#include "orb_ids.h"

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;

namespace lorrow {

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

ScanSession::ScanSession(const void* sender, DeviceList& list, const DeviceDelegateSlot& slot,
                         const AppDelegateSlot& app, Kelvo_ICADeviceCommon& common, Kelvo_ICAFiles& files)
    : sender_(sender), list_(list), slot_(slot), app_(app), common_(common), files_(files) {
    _ScanToQueue = dispatch::SerialQueue::create(YSQICA_STR_SCANTO_QUEUE_YSQICA);
    _FinalizeQueue = dispatch::SerialQueue::create(YSQICA_STR_FINALIZE_QUEUE_YSQICA);
}

std::shared_ptr<ICDevice> ScanSession::targetScannerDevice() const {
    std::lock_guard<std::mutex> lock(targetMutex_);
    return _targetScannerDevice;
}

void ScanSession::recordTarget(const std::shared_ptr<ICDevice>& device) {
    std::lock_guard<std::mutex> lock(targetMutex_);
    _targetScannerDevice = device;
}

std::shared_ptr<Kelvo_ICAScanParam> ScanSession::scanParam() const {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return _scanParam;
}

Error ScanSession::notConnected(bool timeout) const {
    auto p = scanParam();
    return Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(p ? p->scanParam() : nullptr, timeout);
}

// ---- Kept error, detail status, progress -------------------------------------------------------

void ScanSession::setError(const Error& e) {
    if (!e.isSet() || !Kelvo_ICAUtility::isRealError(&e)) return;
    Error kept = e;
    if (e.domain != YSQICA_ERROR_DOMAIN_YSQICA) kept.domain = YSQICA_ERROR_DOMAIN_ICADRIVER;
    common_.setError(kept);
    common_.setProgress(0);
    ++activity_;
}

void ScanSession::setDetailStatus(std::uint64_t status, const fs::path* url) {
    if (status == 7) common_.setProgress(0);
    common_.setDetailStatus(status);
    if (url != nullptr && !url->empty()) files_.addFile(Kelvo_ICAFile{*url, !common_.hasError()});
    ++activity_;
}

void ScanSession::setError(const Error& e, std::uint64_t status, const fs::path* url) {
    if (e.isSet() && Kelvo_ICAUtility::isRealError(&e)) {
        setError(e);
    } else {
        setDetailStatus(status, url);
    }
}

void ScanSession::setProgress(double value) {
    if (progress_.load() == value) return;
    progress_.store(value);
    common_.setProgress(static_cast<std::uint32_t>(value));
    ++activity_;
    auto& c = common_;
    if (!c.isPageCountDone() && value != 0 && c.receive_pages() >= c.scanPage()) {
        c.setScanPage(c.receive_pages() + 1);
        c.setIsPageCountDone(true);
    }
}

std::shared_ptr<Kelvo_ICAUIOn> ScanSession::uion() const {
    std::lock_guard<std::mutex> lock(uionMutex_);
    return _uion;
}

bool ScanSession::removedDuringScan() {
    std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
    return _open_info.Removed;
}

bool ScanSession::waitDeviceClose(const std::shared_ptr<ICDevice>& device, bool* isTimeout,
                                  std::optional<std::uint64_t> cancelsAtStart) {
    const auto deadline = after(30);
    *isTimeout = false;
    while (device->hasOpenSession()) {
        if (cancelsAtStart && cancels_.load() != *cancelsAtStart) return false;
        if (dispatch::now() > deadline) {
            *isTimeout = true;
            return false;
        }
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    return true;
}

// ---- Opening, units, closing, scanning --------------------------------------------------------------

void ScanSession::requestOpenSessionUntilDone(const std::shared_ptr<ICScannerDevice>& device, bool isRetryMode) {
    const auto budget = after(5);
    auto p = scanParam();
    const ISM_SCAN_PARAM* record = p ? p->scanParam() : nullptr;
    for (;;) {
        common_.resetParameter();
        while (!slot_.set(*device)) {
            if (dispatch::now() >= budget) break;
            Kelvo_ICAUtility::waitMainThread(0.05);
        }
        // Held by someone else (a probe): no open request, and no error here.
        if (!slot_.isDelegateOf(*device)) return;
        _didOpenSessionWithError_signal.clear();
        _deviceDidBecomeReady_signal.clear();
        _didCloseSessionWithError_signal.clear();
        _didSelectFunctionalUnit_signal.clear();
        requestOpenSession(device);
        if (!common_.hasError()) {
            waitSignalFor(_didOpenSessionWithError_signal, 90);
            waitICADelegate(device.get(), record, 3, false, true, 1);
        }
        const Error e = common_.error();
        if (!e.isSet()) return;
        if (common_.detailStatus() >= 4) {
            // The device is ready already: the late open error does not count.
            common_.setError({});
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

void ScanSession::retryFunctionalUnit(const std::shared_ptr<ICScannerDevice>& device, int type) {
    if (type == 3) {
        requestSelectFunctionalUnitDocumentFeeder(device);
    } else if (type == 0) {
        requestSelectFunctionalUnitFlatbed(device);
    } else {
        // Film units are asked for from the calling thread; their answer is
        // taken like the others' (a film request flag stands for it).
        _didSelectFunctionalUnit_signal.clear();
        common_.setIsCommingFU(false);
        filmRequest_.store(type);
        device->requestSelectFunctionalUnit(static_cast<imagecapture::FunctionalUnitType>(type));
    }
}

void ScanSession::requestFunctionalUnitUntilDone(const std::shared_ptr<ICScannerDevice>& device,
                                                 const ISM_SCAN_PARAM* record) {
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    int type = unitTypeForScanType(scanType);
    bool probe = false;
    if (scanType == ids::kind::kAuto && record->GetYsqDrumletNumber() >= 5 &&
        Kelvo_ICAUtility::isADFSupport(device->availableFunctionalUnitTypes())) {
        type = 3;
        probe = true;
    }
    waitSignalFor(_deviceDidBecomeReady_signal, 10);
    waitICADelegate(device.get(), record, 4, false, true, 10);
    if (common_.hasError()) return;
    auto select = [&](int t) {
        retryFunctionalUnit(device, t);
        waitSignalFor(_didSelectFunctionalUnit_signal, 10);
        waitICADelegate(device.get(), record, 0, true, true, 10);
    };
    select(type);
    if (common_.hasError()) return;
    if (scanType == ids::kind::kScanner || probe) {
        auto unit = device->selectedFunctionalUnit();
        const bool loaded = unit && unit->documentLoaded();
        common_.setDocAutoDetect(loaded ? 2 : 1);
        if (!loaded || probe) select(0);
    }
}

void ScanSession::requestCloseSessionUntilDone(const std::shared_ptr<ICScannerDevice>& device) {
    _didCloseSessionWithError_signal.clear();
    // A close that was not sent (the session already closed by an error, a
    // removed device, another delegate) gets no answer: nothing to wait for.
    if (!requestCloseSession(device)) return;
    auto p = scanParam();
    waitSignalFor(_didCloseSessionWithError_signal, 10);
    waitICADelegate(device.get(), p ? p->scanParam() : nullptr, 10, false, true, 10);
}

void ScanSession::requestScanUntilDone(const std::shared_ptr<ICScannerDevice>& device, bool isAllPage) {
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
        if (common_.hasError() || common_.detailStatus() >= target) break;
        const std::uint64_t now = activity_.load();
        if (now != seen || common_.detailStatus() == 8) {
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

Error ScanSession::RequestScanSequence(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record,
                                       const ICAScanSize* scanSize, const std::string* savePath, bool isAllPage) {
    const bool push = _notOpenScanSequence.exchange(false);
    const std::uint64_t cancelsAtStart = cancels_.load();
    if (device == nullptr || record == nullptr || savePath == nullptr) {
        return Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_MISSING_ARGUMENT);
    }
    auto param = std::make_shared<Kelvo_ICAScanParam>();
    param->setParameter(record, scanSize, *savePath);
    {
        std::lock_guard<std::mutex> lock(paramMutex_);
        _scanParam = param;
    }
    if (!push) common_.setDetailStatus(1);

    // Found before the lock is taken: the search waits up to 30 s, and the
    // device thread takes the same lock when a device goes.
    std::shared_ptr<ICScannerDevice> icd = list_.GetICDevice(*device);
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
        if (!waitDeviceClose(icd, &timeout, cancelsAtStart)) {
            // Cancelled while another client held the scanner: the scan ends
            // as cancelled, not as a scanner that cannot be reached.
            if (cancels_.load() != cancelsAtStart) {
                Error cancelled;
                cancelled.domain = YSQICA_ERROR_DOMAIN_ICADRIVER;
                cancelled.code = imagecapture::kDriverCancelled;
                return cancelled;
            }
            return Kelvo_ICAUtility::errorWithNotConnectErrorWithYsqDevice(device, false);
        }
    }
    if (record->GetUIMode() != ids::value::kOff) {
        // The driver's own panel scans.
        common_.resetParameter();
        common_.setDetailStatus(2);
        auto host = std::make_shared<Kelvo_ICAUIOn>(*savePath);
        host->setDelegate(windowDelegate_);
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
        // The window hands its pages to the device thread before it says a
        // scan ended; a person may close it at once. The pages queued before
        // the close are taken in before the hand-out looks for them.
        if (shown) imagecapture::onDeviceThread([] {});
        // Nothing was shown: no page can come, and nothing is waited for.
        if (!shown) return Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_EXCEPTION);
        _uionFlg = true;
        const Error e = common_.error();
        if (e.isSet() && (e.domain == YSQICA_ERROR_DOMAIN_YSQICA || removedDuringScan())) return e;
        return {};
    }
    if (!push) {
        requestOpenSessionUntilDone(icd, true);
        if (common_.hasError()) return common_.error();
    }
    requestFunctionalUnitUntilDone(icd, record);
    if (common_.hasError()) return common_.error();
    // No capability message is sent; its "no" is not a failure.
    Kelvo_ICAUtility::sendMessageOfCapability(*icd, param.get());
    if (auto unit = icd->selectedFunctionalUnit()) param->setFunctionUtnit(*unit, record);
    param->setICScannerDevice(*icd);
    requestScanUntilDone(icd, isAllPage);
    if ((isAllPage && !Kelvo_ICAUtility::isPushMultiPagePDF(record)) || common_.hasError()) {
        requestCloseSessionUntilDone(icd);
        if (common_.hasError()) return common_.error();
    }
    return {};
}

// ---- Pages, cancel, status --------------------------------------------------------------------------

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> ScanSession::extractImageProperty(const ISM_SCAN_PARAM* record, Error* error) {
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
        const std::uint64_t token = common_.changeToken();
        if (common_.isCanceled()) {
            // A cancelled scan hands out no further page; their files go.
            while (auto p = common_.takeFirstImageProperty()) Kelvo_ICAUtility::deleteFileWithURL(p->imageURL);
        }
        if (auto p = common_.firstImageProperty()) {
            if (Kelvo_ICAUtility::isCommingSourceType(param.get()) &&
                !Kelvo_ICAUtility::isAlreadyComeSourceType(common_)) {
                // Wait for the page's source type, polling, for at most 30 s.
                if (!sourceTypeSince) sourceTypeSince = dispatch::now();
                if (common_.hasError() || common_.isCanceled()) {
                    return end(common_.error());
                }
                if (dispatch::now() - *sourceTypeSince >= std::chrono::seconds(static_cast<int>(kSourceTypeSeconds))) {
                    setError(Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(record, true));
                    return end(common_.error());
                }
                Kelvo_ICAUtility::waitCommonChange(common_, token, 0.05);
                continue;
            }
            return common_.takeFirstImageProperty();
        }
        if (driverUI) return nullptr;
        // A removal ends the hand-out once the scan-to queue has reached it:
        // the pages the driver reported before it are handed out first.
        bool removalPending = false;
        {
            std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
            removalPending = _open_info.Removed && !_open_info.RemovalTakenIn;
        }
        if (!removalPending && common_.hasError()) return end(common_.error());
        if (common_.detailStatus() >= 9) return end({});
        if (!removalPending) {
            std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
            if (_open_info.Removed) {
                const Error lost = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
                common_.setError(lost);
                if (error != nullptr) *error = lost;
                return nullptr;
            }
        }
        const std::uint64_t now = activity_.load();
        if (now != seen || common_.detailStatus() == 8) {
            seen = now;
            quietSince = dispatch::now();
        } else if (dispatch::now() - quietSince >= std::chrono::seconds(static_cast<int>(kStallSeconds))) {
            // Nothing moved for 120 s: the scan is given up.
            setError(Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(record, true));
            if (scanning) scanning->cancelScan();
            continue;
        }
        Kelvo_ICAUtility::waitCommonChange(common_, token, 0.05);
    }
}

std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> ScanSession::arrayImageProperties() const {
    return common_.imageProperties();
}

void ScanSession::SetEvent(int eventType) {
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
    common_.setIsCanceled(true);
    ++cancels_;
}

Kelvo_ICAStatus ScanSession::GetStatus() {
    Kelvo_ICAStatus s;
    s.setError(common_.error());
    const auto detail = common_.detailStatus();
    s.setDetailStatus(detail);
    auto p = scanParam();
    s.SetScanStatus(detail, p.get(), common_.progress(), common_);
    return s;
}

Error ScanSession::GetButtonEventSequence(const std::shared_ptr<ICScannerDevice>& device,
                                          std::optional<Value>* buttonInfo) {
    if (buttonInfo != nullptr) buttonInfo->reset();
    bool timeout = false;
    if (!waitDeviceClose(device, &timeout) || common_.isOpenAnyDevice() || device->hasOpenSession()) return {};
    requestOpenSessionUntilDone(device, false);
    if (common_.hasError()) return common_.error();
    std::optional<Value> info;
    if (Error e = Kelvo_ICAUtility::dictionaryOfButtonInfo(device, &info); e.isSet()) return e;
    if (info && !Kelvo_ICAUtility::isOldEvnetData(&*info) && Kelvo_ICAUtility::hasPushSettingForButtonInfo(&*info)) {
        _notOpenScanSequence = true;
        if (buttonInfo != nullptr) *buttonInfo = info;
        return {};
    }
    requestCloseSessionUntilDone(device);
    if (!common_.hasError()) return {};  // the information is dropped
    return common_.error();
}

// ---- Waits on the scan's callbacks ------------------------------------------------------------------

void ScanSession::waitICADelegate(const ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                  std::uint64_t detailStatus, bool waitFU, bool isTimeout, double timeout) {
    if (device == nullptr) setError(ysqicaError(YSQICA_ERR_MISSING_ARGUMENT));
    const auto deadline =
        isTimeout
            ? dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(timeout))
            : dispatch::SteadyTime::max();
    for (;;) {
        const std::uint64_t token = common_.changeToken();
        if (dispatch::now() >= deadline) {
            setError(Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(record, true));
            return;
        }
        const auto status = GetStatus();
        if (status.error().isSet()) {
            setError(status.error());
            return;
        }
        if (waitFU ? common_.isCommingFU() : status.detailStatus() >= detailStatus) return;
        Kelvo_ICAUtility::waitCommonChange(common_, token, 0.05);
    }
}

}  // namespace lorrow
