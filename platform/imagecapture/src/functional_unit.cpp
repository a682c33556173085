/*
 * Stores the settings of scanner features and functional units, with one mutex per object. Setters
 * for values the unit lists check the request first and return false, keeping the old value, if it
 * is not offered. The constructor completes the spec, and those checks read it before taking the
 * lock because nothing here changes it afterwards. The scan area is kept in inches whatever the
 * measurement unit, and progress changes reach observers after the mutex is released.
 */
#include "imagecapture/functional_unit.h"

#include <algorithm>
#include <cmath>

namespace imagecapture {

namespace {
// T is deduced from both arguments, so x must have exactly the element type; this is why callers
// write int(kPixelRGB) and 8u.
template <class T>
bool contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

// ---- ICScannerFeature ----------------------------------------------------------

std::shared_ptr<ICScannerFeature> ICScannerFeature::enumeration(std::string internalName,
                                                                std::vector<std::int64_t> values, std::int64_t current,
                                                                std::int64_t defaultValue) {
    std::shared_ptr<ICScannerFeature> f(new ICScannerFeature(FeatureType::Enumeration, std::move(internalName)));
    // No lock is needed yet, as no other thread can see f before it is returned.
    f->values_ = std::move(values);
    f->current_ = current;
    f->default_ = defaultValue;
    return f;
}

std::shared_ptr<ICScannerFeature> ICScannerFeature::boolean(std::string internalName, bool value) {
    std::shared_ptr<ICScannerFeature> f(new ICScannerFeature(FeatureType::Boolean, std::move(internalName)));
    f->bool_ = value;
    return f;
}

std::int64_t ICScannerFeature::currentValue() const {
    std::lock_guard<std::mutex> lock(m_);
    return current_;
}

bool ICScannerFeature::hasValue(std::int64_t v) const { return contains(values_, v); }

bool ICScannerFeature::setCurrentValue(std::int64_t v) {
    // Fails for a Boolean feature as well as for a value outside the list.
    if (type_ != FeatureType::Enumeration || !hasValue(v)) return false;
    std::lock_guard<std::mutex> lock(m_);
    current_ = v;
    return true;
}

bool ICScannerFeature::value() const {
    std::lock_guard<std::mutex> lock(m_);
    return bool_;
}

void ICScannerFeature::setValue(bool v) {
    // Ignored without notice on other feature types, unlike setCurrentValue(), which returns
    // false.
    if (type_ != FeatureType::Boolean) return;
    std::lock_guard<std::mutex> lock(m_);
    bool_ = v;
}

// ---- ICScannerFunctionalUnit ------------------------------------------------------

ICScannerFunctionalUnit::ICScannerFunctionalUnit(FunctionalUnitSpec spec) : spec_(std::move(spec)) {
    // Sorted so that front() below is the lowest value: {600, 150, 200} without 300 starts at 150.
    // Pixel and document types keep the order of the spec, so there front() is the first one
    // listed.
    std::sort(spec_.resolutions.begin(), spec_.resolutions.end());
    std::sort(spec_.bitDepths.begin(), spec_.bitDepths.end());
    // The fallback lists also ensure that front() has an element to return below. They come after
    // the sort, so the bit depths must be written in ascending order.
    if (spec_.pixelTypes.empty()) spec_.pixelTypes = {kPixelBW, kPixelGray, kPixelRGB};
    if (spec_.bitDepths.empty()) spec_.bitDepths = {1, 8};
    pixelType_ = contains(spec_.pixelTypes, int(kPixelRGB)) ? int(kPixelRGB) : spec_.pixelTypes.front();
    bitDepth_ = contains(spec_.bitDepths, 8u) ? 8u : spec_.bitDepths.front();
    // A unit may support no resolution at all; it then reports 0.
    resolution_ = spec_.resolutions.empty() ? 0u : contains(spec_.resolutions, 300u) ? 300u : spec_.resolutions.front();
    // Starts with the full physical size, in inches like every value stored in areaInches_.
    areaInches_ = Rect{0, 0, spec_.physicalSizeInches.width, spec_.physicalSizeInches.height};
    // With no document types listed, docType_ keeps its initial value and setDocumentType()
    // refuses every request.
    if (!spec_.documentTypes.empty()) docType_ = spec_.documentTypes.front();
}

int ICScannerFunctionalUnit::pixelDataType() const {
    std::lock_guard<std::mutex> lock(m_);
    return pixelType_;
}

bool ICScannerFunctionalUnit::setPixelDataType(int type) {
    if (!contains(spec_.pixelTypes, type)) return false;
    std::lock_guard<std::mutex> lock(m_);
    pixelType_ = type;
    return true;
}

unsigned ICScannerFunctionalUnit::bitDepth() const {
    std::lock_guard<std::mutex> lock(m_);
    return bitDepth_;
}

bool ICScannerFunctionalUnit::setBitDepth(unsigned depth) {
    if (!contains(spec_.bitDepths, depth)) return false;
    std::lock_guard<std::mutex> lock(m_);
    bitDepth_ = depth;
    return true;
}

bool ICScannerFunctionalUnit::supportsResolution(unsigned dpi) const { return contains(spec_.resolutions, dpi); }

unsigned ICScannerFunctionalUnit::resolution() const {
    std::lock_guard<std::mutex> lock(m_);
    return resolution_;
}

bool ICScannerFunctionalUnit::setResolution(unsigned dpi) {
    // A unit without resolutions refuses every value and so stays at 0.
    if (!supportsResolution(dpi)) return false;
    std::lock_guard<std::mutex> lock(m_);
    resolution_ = dpi;
    return true;
}

int ICScannerFunctionalUnit::measurementUnit() const {
    std::lock_guard<std::mutex> lock(m_);
    return unit_;
}

bool ICScannerFunctionalUnit::setMeasurementUnit(int unit) {
    if (unit != kUnitInches && unit != kUnitPixels) return false;
    std::lock_guard<std::mutex> lock(m_);
    // Nothing stored is converted; the unit only decides how sizes and areas are read and written
    // from now on.
    unit_ = unit;
    return true;
}

Size ICScannerFunctionalUnit::physicalSize() const {
    std::lock_guard<std::mutex> lock(m_);
    Size s = spec_.physicalSizeInches;
    // Pixels here follow the native resolution, while scanArea() uses the selected one. A width of
    // 8.5 inches with 600 native is 5100 here, but 2550 as a scan area at 300.
    if (unit_ == kUnitPixels) {
        s.width *= spec_.nativeXResolution;
        s.height *= spec_.nativeYResolution;
    }
    return s;
}

Rect ICScannerFunctionalUnit::scanArea() const {
    std::lock_guard<std::mutex> lock(m_);
    Rect r = areaInches_;
    if (unit_ == kUnitPixels) {
        // Kept in inches; pixels come back as they went in, without the
        // rounding noise of the division.
        const double f = resolution_;
        // Rounds to six decimals, not to whole pixels, so a position of 100.5 survives the round
        // trip.
        auto px = [f](double v) { return std::round(v * f * 1e6) / 1e6; };
        r = Rect{px(r.x), px(r.y), px(r.width), px(r.height)};
    }
    return r;
}

// Pixels are converted at the resolution selected at the time of the call, so set the resolution
// first. A width of 300 at 300 dpi is stored as 1 inch and reads back as 600 after a change to 600
// dpi: the physical area stays, the pixel count moves.
void ICScannerFunctionalUnit::setScanArea(const Rect& area) {
    std::lock_guard<std::mutex> lock(m_);
    if (unit_ == kUnitPixels) {
        const double f = resolution_;
        areaInches_ = Rect{area.x / f, area.y / f, area.width / f, area.height / f};
    } else {
        areaInches_ = area;
    }
}

// Gives inches even while the measurement unit is pixels, so callers need not switch the unit.
Rect ICScannerFunctionalUnit::scanAreaInches() const {
    std::lock_guard<std::mutex> lock(m_);
    return areaInches_;
}

// Defines a locked getter and setter pair for a field. The setter stores any value of its type
// unchecked, so a field limited by the spec needs a written-out setter like setDocumentType().
#define ORB_UNIT_FIELD(Type, Getter, Setter, member) \
    Type ICScannerFunctionalUnit::Getter() const {   \
        std::lock_guard<std::mutex> lock(m_);        \
        return member;                               \
    }                                                \
    void ICScannerFunctionalUnit::Setter(Type v) {   \
        std::lock_guard<std::mutex> lock(m_);        \
        member = v;                                  \
    }

ORB_UNIT_FIELD(int, scanAreaOrientation, setScanAreaOrientation, areaOrientation_)
ORB_UNIT_FIELD(double, scaleFactor, setScaleFactor, scale_)
ORB_UNIT_FIELD(bool, usesThresholdForBlackAndWhite, setUsesThresholdForBlackAndWhite, useThreshold_)
ORB_UNIT_FIELD(std::uint8_t, thresholdForBlackAndWhite, setThresholdForBlackAndWhite, threshold_)
ORB_UNIT_FIELD(unsigned, overviewResolution, setOverviewResolution, overview_)
ORB_UNIT_FIELD(int, oddPageOrientation, setOddPageOrientation, oddOrientation_)
ORB_UNIT_FIELD(int, evenPageOrientation, setEvenPageOrientation, evenOrientation_)
ORB_UNIT_FIELD(bool, sourceTypeWanted, setSourceTypeWanted, sourceTypeWanted_)
ORB_UNIT_FIELD(bool, documentLoaded, setDocumentLoaded, loaded_)
ORB_UNIT_FIELD(bool, scanInProgress, setScanInProgress, inProgress_)
#undef ORB_UNIT_FIELD

int ICScannerFunctionalUnit::documentType() const {
    std::lock_guard<std::mutex> lock(m_);
    return docType_;
}

bool ICScannerFunctionalUnit::setDocumentType(int t) {
    if (!contains(spec_.documentTypes, t)) return false;
    std::lock_guard<std::mutex> lock(m_);
    docType_ = t;
    return true;
}

bool ICScannerFunctionalUnit::duplexScanningEnabled() const {
    std::lock_guard<std::mutex> lock(m_);
    return duplex_;
}

void ICScannerFunctionalUnit::setDuplexScanningEnabled(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    // Asking for duplex on a unit without it leaves it off and reports nothing; read the getter to
    // see the result.
    duplex_ = on && spec_.supportsDuplex;
}

double ICScannerFunctionalUnit::scanProgressPercentDone() const {
    std::lock_guard<std::mutex> lock(m_);
    return progress_;
}

// The observer hears of later changes only and is not called with the current progress. Keep the
// returned token, as it is the only way to remove the observer.
std::uint64_t ICScannerFunctionalUnit::addProgressObserver(ProgressObserver fn) {
    std::lock_guard<std::mutex> lock(m_);
    observers_.emplace_back(nextObserver_, std::move(fn));
    // Tokens count upwards and are not reused, so an old token cannot remove a newer observer.
    return nextObserver_++;
}

// An unknown token changes nothing. A progress change that has already copied the list may still
// call the observer once after this returns, so what it uses must outlive that call.
void ICScannerFunctionalUnit::removeProgressObserver(std::uint64_t token) {
    std::lock_guard<std::mutex> lock(m_);
    observers_.erase(
        std::remove_if(observers_.begin(), observers_.end(), [token](const auto& o) { return o.first == token; }),
        observers_.end());
}

void ICScannerFunctionalUnit::setScanProgressPercentDone(double percent) {
    std::vector<ProgressObserver> toCall;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Repeating the same percentage notifies nobody.
        if (progress_ == percent) return;
        progress_ = percent;
        // Copied so that the calls below run without the mutex: an observer may then read the
        // progress or remove itself without deadlock or upsetting this loop.
        for (const auto& o : observers_) toCall.push_back(o.second);
    }
    for (const auto& fn : toCall) fn(percent);
}

const char* functionalUnitTypeName(FunctionalUnitType t) {
    switch (t) {
        case FunctionalUnitType::Flatbed:
            return "flatbed";
        case FunctionalUnitType::PositiveTransparency:
            return "positive";
        case FunctionalUnitType::NegativeTransparency:
            return "negative";
        case FunctionalUnitType::DocumentFeeder:
            return "feeder";
    }
    // Reached only for a value outside the four cases. With no default label, compilers can warn
    // when a new enumerator is left out of the switch.
    return "unknown";
}

}  // namespace imagecapture
