// From a device's SANE options to image-capture functional units, and from a
// unit's settings back to SANE option values for a scan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagecapture/functional_unit.h"
#include "imagecapture/sane/options.h"

namespace imagecapture::sane {

// The unit type a "source" string stands for; *duplex tells a duplex variant.
// Flatbed 0; "ADF", "Feeder", "Automatic Document Feeder" 3; "Transparency",
// "TMA", "Slide", "Positive" 1; "Negative", "Film" 2. Unknown: nullopt.
std::optional<FunctionalUnitType> unitTypeForSource(const std::string& source, bool* duplex);

// One unit of a device and the "source" values that select it.
struct UnitSource {
    FunctionalUnitType type = FunctionalUnitType::Flatbed;
    std::string source;        // empty: the device has no "source" option
    std::string duplexSource;  // a duplex variant, or empty
};

// The units of the options, flatbed first when present. A device without a
// "source" option is a flatbed only.
std::vector<UnitSource> unitSources(const OptionSet& options);
// The unit type the current "source" value selects (the first unit when it
// says nothing known).
FunctionalUnitType currentUnitType(const OptionSet& options, const std::vector<UnitSource>& units);

// What a unit supports, read from the current options: resolutions (a word
// list, or every quantum step of a range, thinned to at most kMaxResolutions),
// bit depths, pixel types (pixel type 0 always, scanned as Gray when the device
// has no line-art mode), the physical size from the br-x and br-y maxima, the
// native resolution (the highest), document type 1 and duplex for a feeder.
inline constexpr std::size_t kMaxResolutions = 4096;
FunctionalUnitSpec unitSpec(const OptionSet& options, const UnitSource& unit, bool duplexBoolean);

// The "mode" value for a pixel type, or empty when the device has no "mode".
std::string modeFor(const OptionSet& options, int pixelType);

// Writes a unit's settings to the options before a scan: mode, depth,
// resolution, scan area (from inches to the options' unit, clamped and
// quantised; an empty area is the whole glass), threshold. Options the device
// lacks or may not write are left alone.
void applyUnitSettings(OptionSet& options, const ICScannerFunctionalUnit& unit);

// The feeder's paper sensor ("page-loaded" or "adf-loaded"); YES without one.
bool documentLoaded(const OptionSet& options);

}  // namespace imagecapture::sane
