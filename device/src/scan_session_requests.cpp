// The scan session's session, functional-unit and scan requests: the forms
// without suffix may be called from any thread and run their _mt twins on the
// device thread.
#include <algorithm>
#include <cmath>

#include "dispatch/queue.h"
#include "imagecapture/device_thread.h"
#include "lorrow/ica_utility.h"
#include "orb_ids.h"
#include "paper_size.h"
#include "scan_record.h"
#include "scan_session.h"

using foundation::Error;
using foundation::Value;
using imagecapture::FunctionalUnitType;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;
using imagecapture::ICScannerFunctionalUnit;

namespace lorrow {

// ---- Sessions ------------------------------------------------------------------------------------

void ScanSession::requestOpenSession(const std::shared_ptr<ICScannerDevice>& device) {
    // Capabilities that no longer describe the device are read again first.
    if (DeviceList::needUpdate(*device)) {
        // The copy has to be taken before initWithDevice reads the device again, because the old
        // and new capabilities are compared below.
        const auto oldCap = DeviceList::copyCapability(*device);
        if (!list_.initWithDevice(device)) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_CAPABILITY_NOT_READ), 3, nullptr);
            return;
        }
        const auto newCap = DeviceList::copyCapability(*device);
        // With no earlier capability there is nothing to compare, so the open goes ahead. With
        // one, a missing or incompatible new capability ends the request before the device is
        // asked to open.
        if (oldCap && (!newCap || !DeviceList::comaptible_cap(*oldCap, *newCap))) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_CAPABILITY_CHANGED), 3, nullptr);
            return;
        }
    }
    // The lambda holds the device by reference, so this relies on onDeviceThread having run it
    // before it returns, just as requestCloseSession relies on it for its result.
    imagecapture::onDeviceThread([&] { requestOpenSession_mt(device); });
}

void ScanSession::requestOpenSession_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!slot_.isDelegateOf(*device)) return;
    // The page count and both unit requests start afresh with the session. A request flag left set
    // would make selectUnit_mt take a selection as still pending and not ask the device.
    common_.setReceive_pages(0);
    common_.setRequest_fu_flatbed(false);
    common_.setRequest_fu_adf(false);
    device->requestOpenSession();
}

bool ScanSession::requestCloseSession(const std::shared_ptr<ICScannerDevice>& device) {
    return imagecapture::onDeviceThread([&] { return requestCloseSession_mt(device); });
}

// Returns false when the device is already marked as removed or this session is not its delegate.
// True means only that the close was requested, not that it has finished.
bool ScanSession::requestCloseSession_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> info(_open_info.lock);
    if (_open_info.Removed && _open_info.TargetDevice == device) return false;
    // Taken after _open_info.lock. Code that needs both locks must keep this order, or two threads
    // could each hold one and wait for the other.
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!slot_.isDelegateOf(*device)) return false;
    device->requestCloseSession();
    if (device->transportType() == imagecapture::kTransportTypeTCPIP) device->requestEjectOrDisconnect();
    return true;
}

// ---- Units ------------------------------------------------------------------------------------------

void ScanSession::selectUnit_mt(const std::shared_ptr<ICScannerDevice>& device, FunctionalUnitType type) {
    auto unit = device->selectedFunctionalUnit();
    auto& common = common_;
    // A pending request for either unit counts, so a flatbed request made while a feeder request
    // is open is not sent to the device. The callers hold selfLock_, which keeps the test and the
    // setting of the flag together.
    const bool pending = common.request_fu_flatbed() || common.request_fu_adf();
    const bool already = unit && unit->type() == type;
    if (slot_.isDelegateOf(*device) && !pending && !already) {
        if (type == FunctionalUnitType::Flatbed) {
            common.setRequest_fu_flatbed(true);
        } else {
            common.setRequest_fu_adf(true);
        }
        common.setIsCommingFU(false);
        device->requestSelectFunctionalUnit(type);
    } else {
        // Reached when the session is not the delegate, when a request is pending, or when the
        // unit is already selected. The signal is made here because this call sends no selection
        // to the device. It therefore does not prove that the wanted unit is selected, and
        // selectAndCheck asks the device itself.
        common.setIsCommingFU(true);
        _didSelectFunctionalUnit_signal.makeSignal();
    }
}

void ScanSession::requestSelectFunctionalUnitFlatbed(const std::shared_ptr<ICScannerDevice>& device) {
    // Cleared before the twin runs, since selectUnit_mt may make the signal at once. Clearing it
    // afterwards would lose that signal, and not clearing it would let one from an earlier
    // selection end the wait.
    _didSelectFunctionalUnit_signal.clear();
    imagecapture::onDeviceThread([&] { requestSelectFunctionalUnitFlatbed_mt(device); });
}

void ScanSession::requestSelectFunctionalUnitFlatbed_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    selectUnit_mt(device, FunctionalUnitType::Flatbed);
}

void ScanSession::requestSelectFunctionalUnitDocumentFeeder(const std::shared_ptr<ICScannerDevice>& device) {
    _didSelectFunctionalUnit_signal.clear();
    imagecapture::onDeviceThread([&] { requestSelectFunctionalUnitDocumentFeeder_mt(device); });
}

void ScanSession::requestSelectFunctionalUnitDocumentFeeder_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    selectUnit_mt(device, FunctionalUnitType::DocumentFeeder);
}

// Returns 0 once the device reports a selected unit of the wanted type, and -1 if it does not
// within the waits below.
int ScanSession::selectAndCheck(const std::shared_ptr<ICScannerDevice>& device, FunctionalUnitType type) {
    auto selected = [&] {
        auto u = device->selectedFunctionalUnit();
        return u && u->type() == type;
    };
    if (selected()) return 0;
    if (type == FunctionalUnitType::Flatbed) {
        requestSelectFunctionalUnitFlatbed(device);
    } else {
        requestSelectFunctionalUnitDocumentFeeder(device);
    }
    // The signal only shortens the wait; the device's own state decides. The state is read before
    // each of up to 31 waits and once more after the last, so a selection that arrives during the
    // final wait still counts.
    for (int i = 0; i < 31; ++i) {
        if (selected()) return 0;
        _didSelectFunctionalUnit_signal.waitSignal(1);
    }
    return selected() ? 0 : -1;
}

int ScanSession::SelectADF(const std::shared_ptr<ICScannerDevice>& device) {
    return selectAndCheck(device, FunctionalUnitType::DocumentFeeder);
}

int ScanSession::SelectFlatbed(const std::shared_ptr<ICScannerDevice>& device) {
    return selectAndCheck(device, FunctionalUnitType::Flatbed);
}

// Without a selected unit or a record the duplex setting stays as it was. With both, any value
// other than kOn turns duplex off.
void ScanSession::DuplexSet(ICScannerDevice& device, const ISM_SCAN_PARAM* record) {
    auto unit = device.selectedFunctionalUnit();
    if (unit && record != nullptr) unit->setDuplexScanningEnabled(record->GetADFDuplexForAutoScan() == ids::value::kOn);
}

KeptUnitSettings ScanSession::KeepICScannerFunctionalUnit(const ICScannerFunctionalUnit& u) {
    KeptUnitSettings k;
    k.documentType = u.documentType();
    k.pixelDataType = u.pixelDataType();
    k.bitDepth = u.bitDepth();
    k.measurementUnit = u.measurementUnit();
    k.resolution = u.resolution();
    k.scaleFactor = u.scaleFactor();
    k.scanArea = u.scanArea();
    k.scanAreaOrientation = u.scanAreaOrientation();
    k.usesThresholdForBlackAndWhite = u.usesThresholdForBlackAndWhite();
    k.thresholdForBlackAndWhite = u.thresholdForBlackAndWhite();
    k.overviewResolution = u.overviewResolution();
    return k;
}

// Writes back what KeepICScannerFunctionalUnit copied. The two lists must stay in step: a setting
// missing from either one is not restored.
void ScanSession::ResumeICScannerFunctionalUnit(ICScannerFunctionalUnit& u, const KeptUnitSettings& k) {
    u.setDocumentType(k.documentType);
    u.setPixelDataType(k.pixelDataType);
    u.setBitDepth(k.bitDepth);
    u.setMeasurementUnit(k.measurementUnit);
    u.setResolution(k.resolution);
    u.setScaleFactor(k.scaleFactor);
    u.setScanArea(k.scanArea);
    u.setScanAreaOrientation(k.scanAreaOrientation);
    u.setUsesThresholdForBlackAndWhite(k.usesThresholdForBlackAndWhite);
    u.setThresholdForBlackAndWhite(k.thresholdForBlackAndWhite);
    u.setOverviewResolution(k.overviewResolution);
}

// Tries to move the scan to the feeder. True means the feeder is selected and set up; false means
// the scan goes on without it, which requestScan turns into crop mode for kAuto. The auto-detect
// state becomes 1 for an unsuitable paper or an empty feeder and 2 when the feeder is used; the
// other two early returns leave it alone.
bool ScanSession::auto_ADF(const std::shared_ptr<ICScannerDevice>& device, std::uint32_t paperSize,
                           const ISM_SCAN_PARAM* record) {
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    static const std::uint32_t kFeederPapers[] = {ids::paper::kA5,     ids::paper::kB5,    ids::paper::kA4,
                                                  ids::paper::kLetter, ids::paper::kLegal, ids::paper::kB4};
    const bool feederPaper =
        std::find(std::begin(kFeederPapers), std::end(kFeederPapers), paperSize) != std::end(kFeederPapers);
    // A kAuto scan passes with any paper size, other scan types only with one of the six sizes
    // above. The test comes before any unit is selected, so a refused paper leaves the selection
    // untouched.
    if (scanType != ids::kind::kAuto && !feederPaper) {
        common_.setDocAutoDetect(1);
        return false;
    }
    if (!hasFeeder(device->availableFunctionalUnitTypes())) return false;
    // Filled only when the flatbed is selected now, so that its settings can be put back if the
    // feeder turns out to be empty.
    std::optional<KeptUnitSettings> kept;
    if (auto u = device->selectedFunctionalUnit(); u && u->type() == FunctionalUnitType::Flatbed) {
        kept = KeepICScannerFunctionalUnit(*u);
    }
    if (SelectADF(device) != 0) return false;
    auto feeder = device->selectedFunctionalUnit();
    // The loaded test is skipped only for scan type 4174 with legal paper or a size for which
    // isSupportSize gives 0. An empty feeder then stays selected, and requestScan ends with
    // YSQICA_ERR_NO_DOCUMENT instead of going back to the flatbed.
    const bool check =
        !(scanType == 4174 && (paperSize == ids::paper::kLegal || isSupportSize(static_cast<int>(paperSize)) == 0));
    if (check && !feeder->documentLoaded()) {
        common_.setDocAutoDetect(1);
        SelectFlatbed(device);
        if (kept) {
            if (auto flatbed = device->selectedFunctionalUnit()) ResumeICScannerFunctionalUnit(*flatbed, *kept);
        }
        return false;
    }
    common_.setDocAutoDetect(2);
    // kA4 has no case of its own and keeps this 1, as does any unlisted size that a kAuto scan
    // lets through. Letter, for example, becomes 3.
    int docType = 1;
    switch (paperSize) {
        case ids::paper::kA5:
            docType = 5;
            break;
        case ids::paper::kB5:
            docType = 2;
            break;
        case ids::paper::kLetter:
            docType = 3;
            break;
        case ids::paper::kLegal:
            docType = 4;
            break;
        case ids::paper::kB4:
            docType = 10;
            break;
        default:
            break;
    }
    feeder->setDocumentType(docType);
    feeder->setOddPageOrientation(1);
    feeder->setEvenPageOrientation(1);
    // DuplexSet works on whichever unit is selected, so it has to come after SelectADF.
    DuplexSet(*device, record);
    return true;
}

// ---- Vendor features ------------------------------------------------------------------------------

void ScanSession::KeepAndClearVendorFeature(ICScannerDevice& device) {
    auto unit = device.selectedFunctionalUnit();
    std::lock_guard<std::mutex> lock(vfMutex_);
    // Emptied even when no unit is selected, so ResumeFeature cannot apply values from an earlier
    // scan. Call ResumeFeature before calling this again: a second call would save the cleared
    // values over the kept ones.
    vf_array.clear();
    if (!unit) return;
    for (const auto& f : unit->vendorFeatures()) {
        if (f->type() == imagecapture::FeatureType::Enumeration) {
            // With the values 1, 2 and 3 and a current value of 7, for example, 0 is kept;
            // ResumeFeature then finds that 0 is not among the values and leaves the default.
            const std::int64_t current = f->hasValue(f->currentValue()) ? f->currentValue() : 0;
            vf_array.emplace_back(f->internalName(), current);
            f->setCurrentValue(f->defaultValue());
        } else if (f->type() == imagecapture::FeatureType::Boolean) {
            // Kept as 1 or 0 so that both kinds of feature fit the same list of names and
            // integers.
            vf_array.emplace_back(f->internalName(), f->value() ? 1 : 0);
            f->setValue(false);
        }
    }
}

void ScanSession::ResumeFeature(ICScannerDevice& device) {
    auto unit = device.selectedFunctionalUnit();
    std::lock_guard<std::mutex> lock(vfMutex_);
    if (unit) {
        for (const auto& f : unit->vendorFeatures()) {
            // Entries are matched by internal name, not by position, so features that were not
            // kept, or that come in another order, do no harm. The first entry with the name wins.
            for (const auto& [name, value] : vf_array) {
                if (name != f->internalName()) continue;
                if (f->type() == imagecapture::FeatureType::Boolean) {
                    f->setValue(value != 0);
                } else if (f->type() == imagecapture::FeatureType::Enumeration && f->hasValue(value)) {
                    // A value that was not among the feature's values (kept as
                    // 0) has nothing to restore: the default stays.
                    f->setCurrentValue(value);
                }
                break;
            }
        }
    }
    // Cleared even without a unit, so the kept values are used at most once.
    vf_array.clear();
}

// ---- The scan request ------------------------------------------------------------------------------

void ScanSession::requestScan(const std::shared_ptr<ICScannerDevice>& device) {
    auto param = scanParam();
    if (!param) return;
    const ISM_SCAN_PARAM* record = param->scanParam();
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    const std::uint32_t paper = record != nullptr ? record->GetPaperSize() : 0;
    bool crop = false;
    if (scanType == ids::kind::kAuto) {
        // When the feeder cannot be used, the automatic scan goes on in crop mode.
        crop = !auto_ADF(device, record->GetAutoADFPaperSize(), record);
    } else if (paper == ids::paper::kL || paper == ids::paper::k2l) {
        // This test comes before those for 4173 and 4174, so with these two papers neither the
        // duplex setting nor the feeder is touched.
        crop = true;
    } else if (scanType == 4173) {
        DuplexSet(*device, record);
    } else if (scanType == 4174) {
        // The result is not needed: if the feeder is not used, the scan goes on with the selected
        // unit and without crop mode.
        auto_ADF(device, paper, record);
    }
    // Read only now, because auto_ADF may have changed the selected unit.
    auto unit = device->selectedFunctionalUnit();
    if (!unit) {
        setError(notConnected(true));
        return;
    }
    KeepAndClearVendorFeature(*device);
    device->setDocumentUTI(imagecapture::kDocumentUTIJPEG);
    param->setDocumentUTI(imagecapture::kDocumentUTIJPEG);

    // Resolution: at least 600 with descreening, 300 in crop mode; else the
    // next supported one up, else the highest.
    unsigned asked = static_cast<unsigned>(param->resolution());
    unsigned want = asked;
    if (record != nullptr && record->GetDescreen() == ids::value::kOn) want = std::max(want, 600u);
    // Both minimums can apply, and the larger wins. An asked 200 becomes 300 in crop mode and 600
    // with descreening, with or without crop; an asked 400 in crop mode stays 400.
    if (crop) want = std::max(want, 300u);
    const auto& supported = unit->supportedResolutions();
    if (supported.empty()) {
        // Nothing can be scanned: say so, or the scan would be waited for in vain.
        setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_NO_ELEMENT));
        return;
    }
    unsigned set = want;
    if (unit->resolution() != want && !unit->supportsResolution(want)) {
        // lower_bound needs the resolutions in ascending order. With 100, 200, 300 and 600
        // supported, a wanted 250 gives 300 and a wanted 1200 gives 600.
        auto up = std::lower_bound(supported.begin(), supported.end(), want);
        set = up != supported.end() ? *up : supported.back();
    }
    unit->setResolution(set);
    // The area was given in pixels at the asked resolution; a unit that scans
    // at another one (a feeder that tops out below it, too) takes it rescaled,
    // in whole pixels at its own resolution and never more than the asked area:
    // a page brought back to the asked resolution stays inside it.
    if (set != asked && !unit->supportsResolution(asked) && paper != ids::paper::kL && paper != ids::paper::k2l &&
        paper != 4264) {
        const double f = static_cast<double>(set) / asked;
        const auto a = param->scanArea();
        // Rounding down keeps the area within the asked one: asked at 600 and scanned at 300, a
        // width of 4961 gives 2480.5 and so 2480, which is 4960 at 600. The small addend keeps a
        // product that falls just short of a whole number through floating-point error from losing
        // a pixel.
        auto atSet = [f](double v) { return std::floor(v * f + 1e-9); };
        unit->setScanArea(imagecapture::Rect{atSet(a.x), atSet(a.y), atSet(a.width), atSet(a.height)});
    }

    // Pixel type: black and white is scanned as grey at 8 bits and thresholded later.
    if (param->pixelDataType() == 0) {
        // The unit took the asked depth unless it has no 1-bit scans.
        if (param->bitDepth() != 1 || unit->bitDepth() != 1) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_NO_ELEMENT));
            return;
        }
        // Only the unit is changed. The parameters still say type 0, which the crop test below
        // reads.
        unit->setPixelDataType(imagecapture::kPixelGray);
        unit->setBitDepth(8);
    }
    // Must follow the black and white step, since it replaces the grey set there: a type 0 scan in
    // crop mode ends up as RGB with a depth of 8. For type 2 the unit's pixel type is left alone.
    if (crop && param->pixelDataType() != 2) unit->setPixelDataType(imagecapture::kPixelRGB);

    if (unit->type() == FunctionalUnitType::DocumentFeeder && !unit->documentLoaded()) {
        setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_NO_DOCUMENT));
        return;
    }
    // The driver's automatic source type is asked for exactly when it is waited for.
    unit->setSourceTypeWanted(Kelvo_ICAUtility::isCommingSourceType(param.get()));
    imagecapture::onDeviceThread([&] { requestScan_mt(device); });
}

void ScanSession::requestScan_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!slot_.isDelegateOf(*device)) {
        // Someone else holds the device: no scan will come, so the wait must end.
        setError(notConnected(true));
        return;
    }
    // Bound before the scan is requested, so that the first progress reports are not missed.
    bindProgress(device);
    device->requestScan();
    auto param = scanParam();
    if (param && param->icdParamError() != 0) {
        // The parameters never set this slot; kept for the driver's parameter
        // errors: once the unit moves, the scan is cancelled on the device thread.
        auto unit = device->selectedFunctionalUnit();
        // Posted to another queue because the loop would otherwise hold up the device thread and
        // keep selfLock_ taken. The unit and device are captured by value, which keeps them alive
        // until the work ends. Without a unit there is no wait and the cancel follows at once.
        dispatch::globalQueue(dispatch::Priority::Default)->post([unit, device] {
            while (unit && unit->scanProgressPercentDone() == 0) Kelvo_ICAUtility::waitMainThread(0.05);
            imagecapture::onDeviceThread([&] { device->cancelScan(); });
        });
    }
}

void ScanSession::bindProgress(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::mutex> lock(bindMutex_);
    // The token belongs to the unit bound before, so the observer is removed before boundUnit_ is
    // replaced. This keeps a second scan from leaving two observers that both report progress.
    if (_binded && boundUnit_) boundUnit_->removeProgressObserver(bindToken_);
    boundUnit_ = device->selectedFunctionalUnit();
    // _binded may still be true here from an earlier bind, which is why removal tests boundUnit_
    // as well.
    if (!boundUnit_) return;
    // A weak pointer keeps the observer from holding the session alive. A report that arrives
    // after the session is gone does nothing.
    std::weak_ptr<ScanSession> weak = weak_from_this();
    bindToken_ = boundUnit_->addProgressObserver([weak](double p) {
        if (auto b = weak.lock()) b->setProgress(p);
    });
    _binded = true;
}

// May be called again, or without a bind before it: _binded and boundUnit_ are reset, so there is
// then no observer to remove.
void ScanSession::unbindProgress() {
    std::lock_guard<std::mutex> lock(bindMutex_);
    if (_binded && boundUnit_) boundUnit_->removeProgressObserver(bindToken_);
    boundUnit_.reset();
    _binded = false;
}

void ScanSession::uion_windowClosed() { _ui_on_close_signal.makeSignal(); }

}  // namespace lorrow
