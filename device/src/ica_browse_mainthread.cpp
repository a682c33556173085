// Session, functional-unit and scan requests: the forms without suffix may be
// called from any thread and run their _mt twins on the device thread.
#include <algorithm>
#include <cmath>

#include "dispatch/queue.h"
#include "imagecapture/device_thread.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"
#include "paper_size.h"

using foundation::Error;
using foundation::Value;
using imagecapture::FunctionalUnitType;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;
using imagecapture::ICScannerFunctionalUnit;

namespace {

// Null stands both for a missing key and for a value that is not a string. The pointer refers into
// caps and is valid only as long as caps lives unchanged.
const std::string* capString(const Value& caps, const char* key) {
    const Value* v = caps.find(key);
    return v != nullptr ? v->asString() : nullptr;
}


}  // namespace

// ---- Delegate slot ------------------------------------------------------------------------------

bool Kelvo_ICABrowse::set_delegate(ICDevice& device) {
    // Being the delegate already counts as success. Otherwise the slot is taken only if it is
    // empty, so a probe or another client is not displaced.
    if (isDelegateOf(device)) return true;
    return device.compareAndSetDelegate(nullptr, std::static_pointer_cast<imagecapture::ICDeviceDelegate>(shared_from_this()));
}

void Kelvo_ICABrowse::clear_delegate(ICDevice& device) {
    // Compares with this object first, so calling it while someone else is the delegate leaves
    // their slot alone.
    device.compareAndSetDelegate(static_cast<const imagecapture::ICDeviceDelegate*>(this), {});
}

// ---- Capabilities before opening -------------------------------------------------------------------

std::optional<Value> Kelvo_ICABrowse::copyCapability(const ICDevice& device) {
    const auto entry = copyConnectEntry(device);
    const Value* caps = entry ? entry->find("capabilities") : nullptr;
    // Returned by value because caps points into the local entry, which ends with this method.
    if (caps != nullptr && caps->asDictionary() != nullptr) return *caps;
    return std::nullopt;
}

// True asks for a new probe. The stored module path and transport must both equal the device's;
// that is enough for USB, while TCP/IP also needs the stored UUID to match. Any other transport
// gives true each time.
bool Kelvo_ICABrowse::needUpdate(const ICDevice& device) {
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
    return !(device.transportType() == imagecapture::kTransportTypeTCPIP && uuid != nullptr &&
             *uuid == device.UUIDString());
}

// Compares in one direction only: the new capabilities may gain but not lose. A stored cr of 0
// must still be 0, and duplex may go from false to true but not from true to false. If the old
// value has a duplex entry, the new one must have one too, whatever it says.
bool Kelvo_ICABrowse::comaptible_cap(const Value& oldCap, const Value& newCap) {
    if (const Value* cr = oldCap.find("cr"); cr != nullptr && cr->asInteger() == 0) {
        const Value* n = newCap.find("cr");
        if (n == nullptr || n->asInteger() != 0) return false;
    }
    if (const Value* d = oldCap.find("supportsDuplexScanning"); d != nullptr) {
        const Value* n = newCap.find("supportsDuplexScanning");
        if (n == nullptr) return false;
        if (d->asBool() == true && n->asBool() == false) return false;
    }
    return true;
}

// A needed probe runs on the calling thread and can block it for a long time, since initWithDevice
// waits for the refresh and the test scan. Only the opening itself is handed to the device thread.
void Kelvo_ICABrowse::requestOpenSession(const std::shared_ptr<ICScannerDevice>& device) {
    if (needUpdate(*device)) {
        const auto oldCap = copyCapability(*device);
        if (!initWithDevice(device)) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_CAPABILITY_NOT_READ), 3, nullptr);
            return;
        }
        const auto newCap = copyCapability(*device);
        // Without stored capabilities there is nothing to compare, so a first successful probe
        // goes straight on to the opening.
        if (oldCap && (!newCap || !comaptible_cap(*oldCap, *newCap))) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_CAPABILITY_CHANGED), 3, nullptr);
            return;
        }
    }
    // Keeps the browser alive across the call. Capturing by reference is sound because
    // onDeviceThread hands back the call's result, as requestCloseSession uses it, and so returns
    // only when the call is done.
    auto self = shared_from_this();
    imagecapture::onDeviceThread([&] { requestOpenSession_mt(device); });
}

void Kelvo_ICABrowse::requestOpenSession_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!isDelegateOf(*device)) return;
    // A new session starts with no pages counted and no unit request pending. A request flag left
    // over from an earlier session would make selectUnit_mt refuse to ask for a unit.
    deviceCommon_->setReceive_pages(0);
    deviceCommon_->setRequest_fu_flatbed(false);
    deviceCommon_->setRequest_fu_adf(false);
    device->requestOpenSession();
}

bool Kelvo_ICABrowse::requestCloseSession(const std::shared_ptr<ICScannerDevice>& device) {
    return imagecapture::onDeviceThread([&] { return requestCloseSession_mt(device); });
}

// Returns false, with nothing requested, when the device was removed during its scan or when this
// browser is not its delegate. _open_info.lock is taken before selfLock_; other code that needs
// both should follow that order.
bool Kelvo_ICABrowse::requestCloseSession_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> info(_open_info.lock);
    if (_open_info.Removed && _open_info.TargetDevice == device) return false;
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!isDelegateOf(*device)) return false;
    device->requestCloseSession();
    // A network device is also disconnected, and only after the close has been requested.
    if (device->transportType() == imagecapture::kTransportTypeTCPIP) device->requestEjectOrDisconnect();
    return true;
}

// ---- Units ------------------------------------------------------------------------------------------

namespace {
// Sends a request only if the browser is the delegate, no unit request is pending and the wanted
// unit is not already selected. Otherwise it raises the signal at once so that a waiter does not
// sit out its time. The signal therefore means "answered", not "selected": the caller has to look
// at the unit itself, as selectAndCheck does.
void selectUnit_mt(Kelvo_ICABrowse& b, Kelvo_ICADeviceCommon& common, const std::shared_ptr<ICScannerDevice>& device,
                   FunctionalUnitType type, bool isDelegate) {
    auto unit = device->selectedFunctionalUnit();
    const bool pending = common.request_fu_flatbed() || common.request_fu_adf();
    const bool already = unit && unit->type() == type;
    if (isDelegate && !pending && !already) {
        if (type == FunctionalUnitType::Flatbed) {
            common.setRequest_fu_flatbed(true);
        } else {
            common.setRequest_fu_adf(true);
        }
        // The request flag and this one are set before the request goes out, so that an answer
        // arriving quickly is not overwritten by them.
        common.setIsCommingFU(false);
        device->requestSelectFunctionalUnit(type);
    } else {
        common.setIsCommingFU(true);
        b._didSelectFunctionalUnit_signal.makeSignal();
    }
}
}  // namespace

void Kelvo_ICABrowse::requestSelectFunctionalUnitFlatbed(const std::shared_ptr<ICScannerDevice>& device) {
    // Cleared before the device thread gets the request: selectUnit_mt may raise the signal during
    // that very call, and clearing it afterwards would lose the answer.
    _didSelectFunctionalUnit_signal.clear();
    imagecapture::onDeviceThread([&] { requestSelectFunctionalUnitFlatbed_mt(device); });
}

void Kelvo_ICABrowse::requestSelectFunctionalUnitFlatbed_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    selectUnit_mt(*this, *deviceCommon_, device, FunctionalUnitType::Flatbed, isDelegateOf(*device));
}

void Kelvo_ICABrowse::requestSelectFunctionalUnitDocumentFeeder(const std::shared_ptr<ICScannerDevice>& device) {
    _didSelectFunctionalUnit_signal.clear();
    imagecapture::onDeviceThread([&] { requestSelectFunctionalUnitDocumentFeeder_mt(device); });
}

void Kelvo_ICABrowse::requestSelectFunctionalUnitDocumentFeeder_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    selectUnit_mt(*this, *deviceCommon_, device, FunctionalUnitType::DocumentFeeder, isDelegateOf(*device));
}

namespace {
// Returns 0 when the device reports the wanted unit and -1 when it still does not after the waits.
// The unit's reported type decides; the signal merely shortens the wait.
int selectAndCheck(Kelvo_ICABrowse& b, const std::shared_ptr<ICScannerDevice>& device, FunctionalUnitType type) {
    auto selected = [&] {
        auto u = device->selectedFunctionalUnit();
        return u && u->type() == type;
    };
    if (selected()) return 0;
    if (type == FunctionalUnitType::Flatbed) {
        b.requestSelectFunctionalUnitFlatbed(device);
    } else {
        b.requestSelectFunctionalUnitDocumentFeeder(device);
    }
    // At most 31 rounds, each looking at the unit before it waits, so a selection that completed
    // without a signal is still noticed one round later.
    for (int i = 0; i < 31; ++i) {
        if (selected()) return 0;
        b._didSelectFunctionalUnit_signal.waitSignal(1);
    }
    // Looks once more, because the unit may have changed during the last wait.
    return selected() ? 0 : -1;
}
}  // namespace

int Kelvo_ICABrowse::SelectADF(const std::shared_ptr<ICScannerDevice>& device) {
    return selectAndCheck(*this, device, FunctionalUnitType::DocumentFeeder);
}

int Kelvo_ICABrowse::SelectFlatbed(const std::shared_ptr<ICScannerDevice>& device) {
    return selectAndCheck(*this, device, FunctionalUnitType::Flatbed);
}

// Writes the setting in both directions: 4080 turns duplex on and any other value turns it off. A
// null record or a device without a selected unit leaves things as they are.
void Kelvo_ICABrowse::DuplexSet(ICScannerDevice& device, const ISM_SCAN_PARAM* record) {
    auto unit = device.selectedFunctionalUnit();
    if (unit && record != nullptr) unit->setDuplexScanningEnabled(record->GetADFDuplexForAutoScan() == 4080);
}

// The counterpart of ResumeICScannerFunctionalUnit; a setting added to one has to be added to the
// other, or it is lost when auto_ADF goes back to the flatbed.
KeptUnitSettings Kelvo_ICABrowse::KeepICScannerFunctionalUnit(const ICScannerFunctionalUnit& u) {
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

void Kelvo_ICABrowse::ResumeICScannerFunctionalUnit(ICScannerFunctionalUnit& u, const KeptUnitSettings& k) {
    u.setDocumentType(k.documentType);
    u.setPixelDataType(k.pixelDataType);
    u.setBitDepth(k.bitDepth);
    // The measurement unit is restored before the scan area, because the area's numbers are
    // expressed in that unit.
    u.setMeasurementUnit(k.measurementUnit);
    u.setResolution(k.resolution);
    u.setScaleFactor(k.scaleFactor);
    u.setScanArea(k.scanArea);
    u.setScanAreaOrientation(k.scanAreaOrientation);
    u.setUsesThresholdForBlackAndWhite(k.usesThresholdForBlackAndWhite);
    u.setThresholdForBlackAndWhite(k.thresholdForBlackAndWhite);
    u.setOverviewResolution(k.overviewResolution);
}

// Tries to move the scan to the feeder. True means the feeder is selected and set up. False means
// the caller goes on with whatever unit is selected. DocAutoDetect becomes 2 for the feeder and 1
// when the feeder is not wanted or has no document; it stays unchanged when the device has no
// feeder or the feeder cannot be selected.
bool Kelvo_ICABrowse::auto_ADF(const std::shared_ptr<ICScannerDevice>& device, std::uint32_t paperSize,
                               const ISM_SCAN_PARAM* record) {
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    static const std::uint32_t kFeederPapers[] = {4255, 4257, 4258, 4259, 4260, 4268};
    const bool feederPaper = std::find(std::begin(kFeederPapers), std::end(kFeederPapers), paperSize) !=
                             std::end(kFeederPapers);
    // Scan type 4170 tries the feeder with any paper size; other scan types need one of the listed
    // sizes. A null record counts as scan type 0, so there the paper size alone decides.
    if (scanType != 4170 && !feederPaper) {
        deviceCommon_->setDocAutoDetect(1);
        return false;
    }
    if (!Kelvo_ICAUtility::isADFSupport(device->availableFunctionalUnitTypes())) return false;
    std::optional<KeptUnitSettings> kept;
    // Saved before SelectADF changes the selection, and only if the flatbed is the selected unit,
    // so that another unit's settings are not later written to the flatbed.
    if (auto u = device->selectedFunctionalUnit(); u && u->type() == FunctionalUnitType::Flatbed) {
        kept = KeepICScannerFunctionalUnit(*u);
    }
    if (SelectADF(device) != 0) return false;
    auto feeder = device->selectedFunctionalUnit();
    // The loaded check is skipped only for scan type 4174 with paper 4260 or a size for which
    // isSupportSize gives 0. So 4174 with 4260 accepts an empty feeder here, while 4170 with 4260
    // does not.
    const bool check = !(scanType == 4174 && (paperSize == 4260 || isSupportSize(static_cast<int>(paperSize)) == 0));
    if (check && !feeder->documentLoaded()) {
        deviceCommon_->setDocAutoDetect(1);
        // Goes back to the flatbed and then restores its settings; the order matters because the
        // settings are written to whichever unit is selected at that point.
        SelectFlatbed(device);
        if (kept) {
            if (auto flatbed = device->selectedFunctionalUnit()) ResumeICScannerFunctionalUnit(*flatbed, *kept);
        }
        return false;
    }
    deviceCommon_->setDocAutoDetect(2);
    // The value for sizes the switch does not name. Paper 4258 keeps 1 although it is in
    // kFeederPapers, as does any unlisted size that came in through scan type 4170.
    int docType = 1;
    switch (paperSize) {
        case 4255: docType = 5; break;
        case 4257: docType = 2; break;
        case 4259: docType = 3; break;
        case 4260: docType = 4; break;
        case 4268: docType = 10; break;
        default: break;
    }
    feeder->setDocumentType(docType);
    feeder->setOddPageOrientation(1);
    feeder->setEvenPageOrientation(1);
    DuplexSet(*device, record);
    return true;
}

// ---- Vendor features ------------------------------------------------------------------------------

void Kelvo_ICABrowse::KeepAndClearVendorFeature(ICScannerDevice& device) {
    auto unit = device.selectedFunctionalUnit();
    std::lock_guard<std::mutex> lock(vfMutex_);
    // Cleared before the unit is looked at, so a device without a unit leaves no values of an
    // earlier one for ResumeFeature to apply.
    vf_array.clear();
    if (!unit) return;
    for (const auto& f : unit->vendorFeatures()) {
        if (f->type() == imagecapture::FeatureType::Enumeration) {
            // A current value that is not among the feature's own values is kept as 0, since it
            // could not be set again later.
            const std::int64_t current = f->hasValue(f->currentValue()) ? f->currentValue() : 0;
            vf_array.emplace_back(f->internalName(), current);
            f->setCurrentValue(f->defaultValue());
        } else if (f->type() == imagecapture::FeatureType::Boolean) {
            vf_array.emplace_back(f->internalName(), f->value() ? 1 : 0);
            f->setValue(false);
        }
    }
}

void Kelvo_ICABrowse::ResumeFeature(ICScannerDevice& device) {
    auto unit = device.selectedFunctionalUnit();
    std::lock_guard<std::mutex> lock(vfMutex_);
    if (unit) {
        for (const auto& f : unit->vendorFeatures()) {
            // Matched by internal name and not by position, so features may come back in another
            // order or be missing. A feature without a kept entry is left alone.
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
    // Emptied even if there was no unit to restore, so a second call has nothing left to apply.
    vf_array.clear();
}

// ---- The scan request ------------------------------------------------------------------------------

void Kelvo_ICABrowse::requestScan(const std::shared_ptr<ICScannerDevice>& device) {
    // Turns the scan parameters into settings of the selected unit, then starts the scan on the
    // device thread. Without parameters it returns silently; later failures go through setError,
    // because a caller may be waiting for the scan to end.
    auto param = scanParam();
    if (!param) return;
    const ISM_SCAN_PARAM* record = param->scanParam();
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;
    const std::uint32_t paper = record != nullptr ? record->GetPaperSize() : 0;
    bool crop = false;
    // A scan type of 4170 also proves that record is not null, since a null record gives scan type
    // 0.
    if (scanType == 4170) {
        // Crop mode is the fallback here: it is on exactly when auto_ADF did not set up the
        // feeder.
        crop = !auto_ADF(device, record->GetAutoADFPaperSize(), record);
    } else if (paper == 4240 || paper == 4241) {
        crop = true;
    } else if (scanType == 4173) {
        DuplexSet(*device, record);
    } else if (scanType == 4174) {
        auto_ADF(device, paper, record);
    }
    // Read only now because auto_ADF may have changed the selected unit. Everything below, the
    // vendor features included, must apply to the unit that will scan.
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
    // asked stays untouched while want is raised, because the scan area was measured at asked. For
    // example 200 asked with both descreening and crop gives a want of 600.
    unsigned want = asked;
    if (record != nullptr && record->GetDescreen() == 4080) want = std::max(want, 600u);
    if (crop) want = std::max(want, 300u);
    const auto& supported = unit->supportedResolutions();
    if (supported.empty()) {
        // Nothing can be scanned: say so, or the scan would be waited for in vain.
        setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_NO_ELEMENT));
        return;
    }
    unsigned set = want;
    if (unit->resolution() != want && !unit->supportsResolution(want)) {
        // With 100, 200, 300 and 600 supported, a want of 250 becomes 300 and a want of 1200
        // becomes 600. lower_bound relies on the supported list being in ascending order.
        auto up = std::lower_bound(supported.begin(), supported.end(), want);
        set = up != supported.end() ? *up : supported.back();
    }
    unit->setResolution(set);
    // The area was given in pixels at the asked resolution; a unit that scans
    // at another one (a feeder that tops out below it, too) takes it rescaled,
    // in whole pixels at its own resolution and never more than the asked area:
    // a page brought back to the asked resolution stays inside it.
    if (set != asked && !unit->supportsResolution(asked) && paper != 4240 && paper != 4241 && paper != 4264) {
        // With 600 asked and 300 set the factor is 0.5, so a width of 2551 becomes 1275.5 and is
        // cut to 1275. The small addition in atSet keeps a product that rounding left just below a
        // whole number from losing a pixel.
        const double f = static_cast<double>(set) / asked;
        const auto a = param->scanArea();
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
        unit->setPixelDataType(imagecapture::kPixelGray);
        unit->setBitDepth(8);
    }
    // Comes after the black and white step on purpose of order: in crop mode it replaces the grey
    // type set there, so such a scan runs in RGB at 8 bits.
    if (crop && param->pixelDataType() != 2) unit->setPixelDataType(imagecapture::kPixelRGB);

    // Also catches the feeder that auto_ADF accepted without its loaded check, as with scan type
    // 4174 and paper 4260.
    if (unit->type() == FunctionalUnitType::DocumentFeeder && !unit->documentLoaded()) {
        setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_NO_DOCUMENT));
        return;
    }
    // The driver's automatic source type is asked for exactly when it is waited for.
    unit->setSourceTypeWanted(Kelvo_ICAUtility::isCommingSourceType(param.get()));
    imagecapture::onDeviceThread([&] { requestScan_mt(device); });
}

void Kelvo_ICABrowse::requestScan_mt(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::recursive_mutex> lock(selfLock_);
    if (!isDelegateOf(*device)) {
        // Someone else holds the device: no scan will come, so the wait must end.
        setError(notConnected(true));
        return;
    }
    // The observer is attached before the scan is requested, so the first progress report already
    // has somewhere to go.
    bindProgress(device);
    device->requestScan();
    auto param = scanParam();
    if (param && param->icdParamError() != 0) {
        // The parameters never set this slot; kept for the driver's parameter
        // errors: once the unit moves, the scan is cancelled on the device thread.
        auto unit = device->selectedFunctionalUnit();
        // The polling runs on a worker, and only the cancel goes to the device thread, which stays
        // free meanwhile. With no selected unit the loop ends at once and the cancel follows
        // directly.
        dispatch::globalQueue(dispatch::Priority::Default)->post([unit, device] {
            while (unit && unit->scanProgressPercentDone() == 0) Kelvo_ICAUtility::waitMainThread(0.05);
            imagecapture::onDeviceThread([&] { device->cancelScan(); });
        });
    }
}

void Kelvo_ICABrowse::bindProgress(const std::shared_ptr<ICScannerDevice>& device) {
    std::lock_guard<std::mutex> lock(bindMutex_);
    // The previous observer goes first, so at most one unit feeds setProgress at a time.
    if (_binded && boundUnit_) boundUnit_->removeProgressObserver(bindToken_);
    boundUnit_ = device->selectedFunctionalUnit();
    // boundUnit_ is now null while _binded may still be true from before; that is why both methods
    // test the two together before removing an observer.
    if (!boundUnit_) return;
    // The unit keeps the observer, so a strong reference here would let the unit keep the browser
    // alive.
    std::weak_ptr<Kelvo_ICABrowse> weak = weak_from_this();
    bindToken_ = boundUnit_->addProgressObserver([weak](double p) {
        if (auto b = weak.lock()) b->setProgress(p);
    });
    _binded = true;
}

// Can be called again or without a binding: the observer is removed only if there is one, and the
// members are reset either way.
void Kelvo_ICABrowse::unbindProgress() {
    std::lock_guard<std::mutex> lock(bindMutex_);
    if (_binded && boundUnit_) boundUnit_->removeProgressObserver(bindToken_);
    boundUnit_.reset();
    _binded = false;
}

// Only raises the signal, so whoever waits on it goes on with the closing in its own thread.
void Kelvo_ICABrowse::uion_windowClosed() { _ui_on_close_signal.makeSignal(); }
