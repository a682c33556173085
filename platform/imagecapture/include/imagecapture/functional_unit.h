// A scanner's functional unit (flatbed, transparency unit, document feeder) and
// its vendor features. The object holds the unit's settings and enforces what
// the unit supports; backends read the settings when they scan. Every member is
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imagecapture/types.h"

namespace imagecapture {

// A vendor feature: an enumeration (values, current, default) or a boolean.
class ICScannerFeature {
  public:
    static std::shared_ptr<ICScannerFeature> enumeration(std::string internalName, std::vector<std::int64_t> values,
                                                         std::int64_t current, std::int64_t defaultValue);
    static std::shared_ptr<ICScannerFeature> boolean(std::string internalName, bool value);

    FeatureType type() const { return type_; }
    const std::string& internalName() const { return name_; }

    // Enumeration.
    const std::vector<std::int64_t>& values() const { return values_; }
    std::int64_t defaultValue() const { return default_; }
    // The current value; it may lie outside values() when the device says so.
    std::int64_t currentValue() const;
    // Only a value among values() is taken; answers whether it was.
    bool setCurrentValue(std::int64_t v);
    bool hasValue(std::int64_t v) const;

    // Boolean.
    bool value() const;
    void setValue(bool v);

  private:
    ICScannerFeature(FeatureType t, std::string name) : type_(t), name_(std::move(name)) {}
    FeatureType type_;
    std::string name_;
    std::vector<std::int64_t> values_;
    std::int64_t default_ = 0;
    mutable std::mutex m_;
    std::int64_t current_ = 0;
    bool bool_ = false;
};

// What a unit is and supports; fixed for its life.
struct FunctionalUnitSpec {
    FunctionalUnitType type = FunctionalUnitType::Flatbed;
    Size physicalSizeInches;  // the glass (or the largest sheet of a feeder)
    double nativeXResolution = 600;
    double nativeYResolution = 600;
    std::vector<unsigned> resolutions;  // ascending
    std::vector<unsigned> bitDepths;    // ascending
    std::vector<int> pixelTypes;        // PixelDataType values
    std::vector<int> documentTypes;     // feeder only
    bool supportsDuplex = false;
    std::vector<std::shared_ptr<ICScannerFeature>> features;
};

class ICScannerFunctionalUnit {
  public:
    explicit ICScannerFunctionalUnit(FunctionalUnitSpec spec);

    FunctionalUnitType type() const { return spec_.type; }
    const FunctionalUnitSpec& spec() const { return spec_; }

    // Settings. A setter given an unsupported value keeps the old one and
    // answers false.
    int pixelDataType() const;
    bool setPixelDataType(int type);
    const std::vector<unsigned>& supportedBitDepths() const { return spec_.bitDepths; }
    unsigned bitDepth() const;
    bool setBitDepth(unsigned depth);
    const std::vector<unsigned>& supportedResolutions() const { return spec_.resolutions; }
    bool supportsResolution(unsigned dpi) const;
    unsigned resolution() const;
    bool setResolution(unsigned dpi);
    double nativeXResolution() const { return spec_.nativeXResolution; }
    double nativeYResolution() const { return spec_.nativeYResolution; }
    int measurementUnit() const;
    bool setMeasurementUnit(int unit);  // inches (0) or pixels (5)
    // In inches, or in pixels at the native resolution.
    Size physicalSize() const;
    // In inches, or in pixels at the current resolution.
    Rect scanArea() const;
    void setScanArea(const Rect& area);
    // The area in inches, whatever the unit.
    Rect scanAreaInches() const;
    int scanAreaOrientation() const;
    void setScanAreaOrientation(int o);
    double scaleFactor() const;
    void setScaleFactor(double f);
    bool usesThresholdForBlackAndWhite() const;
    void setUsesThresholdForBlackAndWhite(bool on);
    std::uint8_t thresholdForBlackAndWhite() const;
    void setThresholdForBlackAndWhite(std::uint8_t t);
    unsigned overviewResolution() const;
    void setOverviewResolution(unsigned dpi);

    // Document feeder.
    const std::vector<int>& supportedDocumentTypes() const { return spec_.documentTypes; }
    int documentType() const;
    bool setDocumentType(int t);
    bool documentLoaded() const;
    bool supportsDuplexScanning() const { return spec_.supportsDuplex; }
    bool duplexScanningEnabled() const;
    void setDuplexScanningEnabled(bool on);  // ignored without duplex support
    int oddPageOrientation() const;
    void setOddPageOrientation(int o);
    int evenPageOrientation() const;
    void setEvenPageOrientation(int o);

    // Asks the backend for the driver's automatic source-type report before
    // each page (set only when the caller wants it).
    bool sourceTypeWanted() const;
    void setSourceTypeWanted(bool on);

    const std::vector<std::shared_ptr<ICScannerFeature>>& vendorFeatures() const { return spec_.features; }

    // Scanning state, written by the backend.
    bool scanInProgress() const;
    double scanProgressPercentDone() const;

    // Observers of scanProgressPercentDone ("progress"), called on the thread
    // that changes it (the device thread).
    using ProgressObserver = std::function<void(double percent)>;
    std::uint64_t addProgressObserver(ProgressObserver fn);
    void removeProgressObserver(std::uint64_t token);

    // Backend side.
    void setDocumentLoaded(bool on);
    void setScanInProgress(bool on);
    void setScanProgressPercentDone(double percent);

  private:
    FunctionalUnitSpec spec_;
    mutable std::mutex m_;
    int pixelType_;
    unsigned bitDepth_;
    unsigned resolution_;
    int unit_ = kUnitInches;
    Rect areaInches_;
    int areaOrientation_ = 1;
    double scale_ = 100;
    bool useThreshold_ = false;
    std::uint8_t threshold_ = 128;
    unsigned overview_ = 75;
    int docType_ = 1;
    bool loaded_ = false;
    bool duplex_ = false;
    int oddOrientation_ = 1;
    int evenOrientation_ = 1;
    bool sourceTypeWanted_ = false;
    bool inProgress_ = false;
    double progress_ = 0;
    std::uint64_t nextObserver_ = 1;
    std::vector<std::pair<std::uint64_t, ProgressObserver>> observers_;
};

const char* functionalUnitTypeName(FunctionalUnitType t);

}  // namespace imagecapture
