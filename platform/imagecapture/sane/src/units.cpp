/*
 * Translates between a scanner's SANE options and functional units. unitSources groups the names
 * in the source option into units, unitSpec describes one unit from the options as they stand, and
 * applyUnitSettings goes the other way, writing a unit's mode, depth, resolution, area and
 * threshold to the device. No state is kept here: everything is read through the OptionSet, so the
 * answers follow what is currently set on the device.
 */
#include "imagecapture/sane/units.h"

#include <sane/saneopts.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace imagecapture::sane {

namespace {

constexpr double kMmPerInch = 25.4;

// Matches word anywhere in s, so "ADF Duplex" contains both "adf" and "duplex". An empty word
// matches nothing.
bool containsNoCase(const std::string& s, const char* word) {
    const std::size_t n = std::strlen(word);
    if (n == 0 || s.size() < n) return false;
    for (std::size_t i = 0; i + n <= s.size(); ++i) {
        if (strncasecmp(s.c_str() + i, word, n) == 0) return true;
    }
    return false;
}

// Some devices have separate x and y resolutions; x then stands for both.
const OptionDescriptor* resolutionOption(const OptionSet& options) {
    if (const auto* o = options.find(SANE_NAME_SCAN_RESOLUTION)) return o;
    return options.find(SANE_NAME_SCAN_X_RESOLUTION);
}

// The result is sorted and free of duplicates; unitSpec relies on that to take the last entry as
// the highest. It is empty when the device gives no usable value.
std::vector<unsigned> resolutionsOf(const OptionSet& options) {
    std::vector<unsigned> out;
    const OptionDescriptor* o = resolutionOption(options);
    if (o == nullptr || !o->isNumber()) return out;
    auto add = [&](double v) {
        // The limits also drop NaN and keep the conversion to unsigned within range.
        if (std::isfinite(v) && v >= 1 && v <= 1e6) out.push_back(static_cast<unsigned>(std::lround(v)));
    };
    if (o->constraint == ConstraintKind::WordList) {
        for (SANE_Word w : o->words) add(o->toReal(w));
    } else if (o->constraint == ConstraintKind::Range) {
        const double lo = std::max(1.0, o->rangeMin()), hi = o->rangeMax();
        double step = o->quant > 0 ? o->toReal(o->quant) : 1.0;
        if (!(step > 0)) step = 1.0;
        if (hi >= lo) {
            const double count = std::floor((hi - lo) / step) + 1;
            // A long range is thinned by a whole multiple of its step, so the values still fall on
            // steps counted from lo. If kMaxResolutions were 100, 1200 values one apart would get
            // a step of 12.
            if (count > double(kMaxResolutions)) step *= std::ceil(count / double(kMaxResolutions));
            // The small margin keeps hi in the list when added fractions come out slightly above
            // it.
            for (double v = lo; v <= hi + 1e-9 && out.size() < kMaxResolutions; v += step) add(v);
            // The steps may stop short of hi, which must be present as the highest resolution:
            // 50..600 by 100 ends at 550, and 600 is added. The list can therefore hold one more
            // than kMaxResolutions.
            if (!out.empty() && out.back() != static_cast<unsigned>(std::lround(hi))) add(hi);
        }
    } else if (auto v = options.number(o->name)) {
        // Without a constraint the current value is the only one known.
        add(*v);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<unsigned> depthsOf(const OptionSet& options) {
    std::vector<unsigned> out;
    const OptionDescriptor* o = options.find(SANE_NAME_BIT_DEPTH);
    auto add = [&](double v) {
        // Other depths a device lists, such as 12 or 14, are not offered.
        if (v == 1 || v == 8 || v == 16) out.push_back(static_cast<unsigned>(v));
    };
    if (o != nullptr && o->isNumber()) {
        if (o->constraint == ConstraintKind::WordList) {
            for (SANE_Word w : o->words) add(o->toReal(w));
        } else if (o->constraint == ConstraintKind::Range) {
            // A range is tested at these three depths instead of being walked: 8..16 gives 8 and
            // 16.
            for (double v : {1.0, 8.0, 16.0}) {
                if (v >= o->rangeMin() && v <= o->rangeMax()) add(v);
            }
        } else if (auto v = options.number(o->name)) {
            add(*v);
        }
    }
    out.push_back(8);  // grey and colour are always delivered as 8 bits at least
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Mode names vary between backends, so they are recognised by a word within them, in upper or
// lower case.
bool isLineartMode(const std::string& m) {
    return containsNoCase(m, "lineart") || containsNoCase(m, "binary") || containsNoCase(m, "halftone");
}
bool isGrayMode(const std::string& m) { return containsNoCase(m, "gray") || containsNoCase(m, "grey"); }
bool isColorMode(const std::string& m) { return containsNoCase(m, "color") || containsNoCase(m, "colour"); }

// A geometry option's value in millimetres, at dpi for pixel units.
double toMm(const OptionDescriptor& o, double v, double dpi) {
    // 300 pixels at 150 dpi are 2 inches, or 50.8 mm. Without a resolution the result is 0, which
    // unitSpec takes as an unknown size. Units other than pixels are taken as millimetres.
    if (o.unit == SANE_UNIT_PIXEL) return dpi > 0 ? v / dpi * kMmPerInch : 0;
    return v;
}
double fromMm(const OptionDescriptor& o, double mm, double dpi) {
    if (o.unit == SANE_UNIT_PIXEL) return mm / kMmPerInch * dpi;
    return mm;
}

double currentResolution(const OptionSet& options, double fallback) {
    const OptionDescriptor* o = resolutionOption(options);
    if (o == nullptr) return fallback;
    auto v = options.number(o->name);
    return v && *v > 0 ? *v : fallback;
}

}  // namespace

// The order of the tests decides when a name has words of two kinds: "Negative Transparency" is
// caught as negative before "transparency" is looked for. duplex is set from the name even when no
// type is found.
std::optional<FunctionalUnitType> unitTypeForSource(const std::string& source, bool* duplex) {
    if (duplex != nullptr) *duplex = containsNoCase(source, "duplex");
    if (containsNoCase(source, "negative") || containsNoCase(source, "film")) {
        return FunctionalUnitType::NegativeTransparency;
    }
    if (containsNoCase(source, "transparency") || containsNoCase(source, "tma") || containsNoCase(source, "slide") ||
        containsNoCase(source, "positive")) {
        return FunctionalUnitType::PositiveTransparency;
    }
    if (containsNoCase(source, "adf") || containsNoCase(source, "feeder")) return FunctionalUnitType::DocumentFeeder;
    if (containsNoCase(source, "flatbed")) return FunctionalUnitType::Flatbed;
    return std::nullopt;
}

// Makes one unit per type, holding a one-sided and a duplex source: "Flatbed", "ADF" and "ADF
// Duplex" give two units, the feeder with both of its names. The first name of each kind is kept,
// and names of no known type are left out.
std::vector<UnitSource> unitSources(const OptionSet& options) {
    std::vector<UnitSource> units;
    const OptionDescriptor* o = options.find(SANE_NAME_SCAN_SOURCE);
    if (o != nullptr && o->type == SANE_TYPE_STRING && o->constraint == ConstraintKind::StringList) {
        for (const auto& s : o->strings) {
            bool duplex = false;
            auto type = unitTypeForSource(s, &duplex);
            if (!type) continue;
            auto it = std::find_if(units.begin(), units.end(), [&](const UnitSource& u) { return u.type == *type; });
            if (it == units.end()) {
                units.push_back(UnitSource{*type, duplex ? std::string() : s, duplex ? s : std::string()});
            } else if (duplex && it->duplexSource.empty()) {
                it->duplexSource = s;
            } else if (!duplex && it->source.empty()) {
                it->source = s;
            }
        }
        // A unit offered only as duplex scans its duplex source.
        for (auto& u : units) {
            if (u.source.empty()) u.source = u.duplexSource;
        }
    }
    // A device with no recognised source counts as a flatbed with no source name, so the list is
    // never empty.
    if (units.empty()) units.push_back(UnitSource{FunctionalUnitType::Flatbed, {}, {}});
    // Sorted by the enumeration's values, so the order does not depend on how the device lists its
    // sources.
    std::stable_sort(units.begin(), units.end(),
                     [](const UnitSource& a, const UnitSource& b) { return int(a.type) < int(b.type); });
    return units;
}

// When the source cannot be read, or its name was not kept in a unit, the first unit is taken.
FunctionalUnitType currentUnitType(const OptionSet& options, const std::vector<UnitSource>& units) {
    if (auto s = options.string(SANE_NAME_SCAN_SOURCE)) {
        for (const auto& u : units) {
            if (u.source == *s || u.duplexSource == *s) return u.type;
        }
    }
    return units.empty() ? FunctionalUnitType::Flatbed : units.front().type;
}

// Returns the device's own name for the mode, or an empty string when there is none to set. Black
// and white falls back to gray, colour has no fallback: with "Color" and "Gray", kPixelBW gives
// "Gray".
std::string modeFor(const OptionSet& options, int pixelType) {
    const OptionDescriptor* o = options.find(SANE_NAME_SCAN_MODE);
    if (o == nullptr || o->constraint != ConstraintKind::StringList) return {};
    auto pick = [&](bool (*test)(const std::string&)) -> std::string {
        for (const auto& s : o->strings) {
            if (test(s)) return s;
        }
        return {};
    };
    std::string m;
    if (pixelType == kPixelRGB) m = pick(isColorMode);
    if (pixelType == kPixelBW) m = pick(isLineartMode);
    if (m.empty() && pixelType != kPixelRGB) m = pick(isGrayMode);
    return m;
}

// Does not select the unit's source. On a device whose limits depend on the source, the caller
// must select it first, or the limits are those of another unit.
FunctionalUnitSpec unitSpec(const OptionSet& options, const UnitSource& unit, bool duplexBoolean) {
    FunctionalUnitSpec spec;
    spec.type = unit.type;
    spec.resolutions = resolutionsOf(options);
    // Also guarantees that back() below has an element to return.
    if (spec.resolutions.empty()) spec.resolutions = {300};
    spec.bitDepths = depthsOf(options);
    const double native = spec.resolutions.back();
    spec.nativeXResolution = spec.nativeYResolution = native;

    if (const OptionDescriptor* mode = options.find(SANE_NAME_SCAN_MODE);
        mode != nullptr && mode->constraint == ConstraintKind::StringList) {
        bool gray = false, color = false;
        for (const auto& s : mode->strings) {
            gray = gray || isGrayMode(s);
            color = color || isColorMode(s);
        }
        spec.pixelTypes.push_back(kPixelBW);  // line art, or Gray where the device has none
        if (gray) spec.pixelTypes.push_back(kPixelGray);
        if (color) spec.pixelTypes.push_back(kPixelRGB);
    }  // else every type, and the parameters tell what came

    // Limits given in pixels are converted at the resolution now set on the device, not at the
    // highest one.
    const double dpi = currentResolution(options, native);
    // The far end of the bottom-right range is taken as the size of the glass; 0 stands for
    // unknown.
    auto maxMm = [&](const char* name) {
        const OptionDescriptor* o = options.find(name);
        if (o == nullptr || !o->isNumber() || o->constraint != ConstraintKind::Range) return 0.0;
        const double mm = toMm(*o, o->rangeMax(), dpi);
        return std::isfinite(mm) && mm > 0 ? mm : 0.0;
    };
    spec.physicalSizeInches = Size{maxMm(SANE_NAME_SCAN_BR_X) / kMmPerInch, maxMm(SANE_NAME_SCAN_BR_Y) / kMmPerInch};

    if (unit.type == FunctionalUnitType::DocumentFeeder) {
        spec.documentTypes = {1};
        // Duplex needs either a source of its own or duplexBoolean from the caller.
        spec.supportsDuplex = !unit.duplexSource.empty() || duplexBoolean;
    }
    return spec;
}

// The mode goes first because it can change which depths and resolutions the device allows. Any
// setter may reload the descriptors, so options are looked up again at each step and no pointer is
// kept across a write.
void applyUnitSettings(OptionSet& options, const ICScannerFunctionalUnit& unit) {
    const std::string mode = modeFor(options, unit.pixelDataType());
    if (!mode.empty()) options.setString(SANE_NAME_SCAN_MODE, mode);
    // Line art fixes the depth itself. Black and white scanned in a gray mode still needs its
    // depth set.
    if (unit.pixelDataType() != kPixelBW || mode.empty() || !isLineartMode(mode)) {
        options.setNumber(SANE_NAME_BIT_DEPTH, unit.bitDepth());
    }
    const double dpi = unit.resolution();
    if (options.find(SANE_NAME_SCAN_RESOLUTION) != nullptr) {
        options.setNumber(SANE_NAME_SCAN_RESOLUTION, dpi);
    } else {
        options.setNumber(SANE_NAME_SCAN_X_RESOLUTION, dpi);
        options.setNumber(SANE_NAME_SCAN_Y_RESOLUTION, dpi);
    }

    // The area, in millimetres; an empty one is the whole glass.
    const Rect in = unit.scanAreaInches();
    const Size glass = unit.spec().physicalSizeInches;
    double x0 = in.x, y0 = in.y, x1 = in.x + in.width, y1 = in.y + in.height;
    // Written as negated comparisons so that NaN counts as an empty area too.
    if (!(in.width > 0) || !(in.height > 0)) {
        x0 = y0 = 0;
        x1 = glass.width;
        y1 = glass.height;
    }
    auto setMm = [&](const char* name, double inches) {
        const OptionDescriptor* o = options.find(name);
        if (o == nullptr) return;
        // Pixel options are converted at the resolution asked for above: 2 inches at 300 dpi are
        // 600 pixels. setNumber then brings the value within the option's range.
        options.setNumber(name, fromMm(*o, inches * kMmPerInch, dpi));
    };
    // Top-left first, so that the bottom-right is never set above it.
    setMm(SANE_NAME_SCAN_TL_X, x0);
    setMm(SANE_NAME_SCAN_TL_Y, y0);
    setMm(SANE_NAME_SCAN_BR_X, x1);
    setMm(SANE_NAME_SCAN_BR_Y, y1);

    if (unit.usesThresholdForBlackAndWhite()) {
        if (const OptionDescriptor* t = options.find(SANE_NAME_THRESHOLD);
            t != nullptr && t->constraint == ConstraintKind::Range) {
            // Maps 0..255 onto the device's own range: 128 on a range of 0..100 gives about 50.2.
            const double v = t->rangeMin() + (t->rangeMax() - t->rangeMin()) * unit.thresholdForBlackAndWhite() / 255.0;
            options.setNumber(SANE_NAME_THRESHOLD, v);
        }
    }
}

// The first of the two options that can be read decides. A device with neither counts as loaded,
// so its scans are not held back.
bool documentLoaded(const OptionSet& options) {
    for (const char* name : {SANE_NAME_PAGE_LOADED, "adf-loaded"}) {
        if (auto v = options.boolean(name)) return *v;
    }
    return true;
}

}  // namespace imagecapture::sane
