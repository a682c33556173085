/*
 * Translates a scan record into settings for an ImageCapture scanner device and its functional
 * unit. setParameter must run first: it clones the record and derives resolution, pixel format,
 * area and output file, which setICScannerDevice and setFunctionUtnit then push out. The object
 * owns the clone and releases it when it is replaced or when the object is destroyed. Vendor
 * features are handled separately, matched by their internal names.
 */
#include "lorrow/ica_scan_param.h"

#include <algorithm>
#include <cstring>

#include "lorrow/ica_errors.h"
#include "orb_ids.h"
#include "scan_record.h"
#include "scan_resolution.h"

using foundation::Value;
using imagecapture::FunctionalUnitType;

Kelvo_ICAScanParam::Kelvo_ICAScanParam() = default;

Kelvo_ICAScanParam::~Kelvo_ICAScanParam() {
    if (scanParam_ != nullptr) DELETE_SM_SCAN_PARAM(&scanParam_);
}

std::uint64_t Kelvo_ICAScanParam::resolutionForId(std::uint32_t id) {
    // The automatic resolution and an unknown id scan at 300 dpi.
    const std::uint32_t dpi = ScanResolutionDpi(id);
    return dpi != 0 ? dpi : 300;
}

// Both outputs are written on every path. Modes 4223 and 4224 use the same pixel types as grey and
// the default, but with 16 bits instead of 8.
void Kelvo_ICAScanParam::colourMode(std::uint32_t mode, std::uint64_t* pixelType, std::uint64_t* bitDepth) {
    switch (mode) {
        case ids::colour::kGrey:
            *pixelType = 1, *bitDepth = 8;
            break;
        case ids::colour::kBlackWhite:
            *pixelType = 0, *bitDepth = 1;
            break;
        case 4223:
            *pixelType = 1, *bitDepth = 16;
            break;
        case 4224:
            *pixelType = 2, *bitDepth = 16;
            break;
        default:  // 4220 and any other
            *pixelType = 2, *bitDepth = 8;
            break;
    }
}

// Several sizes can share one document type. An unmatched paper gives 0, which setFunctionUtnit
// checks against the feeder's own list before using it.
int Kelvo_ICAScanParam::documentTypeForPaper(std::uint32_t paper) {
    switch (paper) {
        case 4242:
        case 4244:
            return 53;
        case ids::paper::kBusinessCard:
            return 62;
        case 4247:
            return 61;
        case 4251:
        case 4253:
            return 63;
        case ids::paper::kA5:
            return 5;
        case ids::paper::kB5:
            return 2;
        case ids::paper::kA4:
            return 1;
        case ids::paper::kLetter:
            return 3;
        case ids::paper::kLegal:
            return 4;
        case ids::paper::kPostcard:
            return 13;
        case ids::paper::kB4:
            return 10;
        default:
            return 0;
    }
}

// A null record counts as showing the page; only the two button types named here turn it off.
bool Kelvo_ICAScanParam::IsPageDisplayValue(const ISM_SCAN_PARAM* record) {
    if (record == nullptr) return true;
    const auto t = record->GetPullPushButtonType();
    return !(t == ids::page::kDriver || t == ids::page::kStitch);
}

// A null record leaves the whole object as it was. The record must not be the clone held here,
// because that clone is deleted before the new copy is made.
void Kelvo_ICAScanParam::setParameter(const ISM_SCAN_PARAM* record, const ICAScanSize* scanSize,
                                      const std::string& savePath) {
    if (record == nullptr) return;
    if (scanParam_ != nullptr) DELETE_SM_SCAN_PARAM(&scanParam_);
    // Any nonzero result is reported as std::bad_alloc, and the fields below keep their earlier
    // values.
    if (NEW_SM_SCAN_PARAM_CLONE(&scanParam_, record) != 0) throw std::bad_alloc();
    if (record->GetUIMode() == ids::value::kOff) {
        isUION_ = false;
        isPageDisplay_ = IsPageDisplayValue(record);
        resolution_ = resolutionForId(record->GetResolution());
        colourMode(record->GetColorMode(), &pixelDataType_, &bitDepth_);
        // Without a scan size the area becomes 0 by 0, which isPlatenScan takes as a request for
        // the whole glass.
        scanArea_ = imagecapture::Rect{0, 0, scanSize != nullptr ? scanSize->width : 0,
                                       scanSize != nullptr ? scanSize->height : 0};
        documentUTI_ = record->GetDeviceCompression() == ids::value::kOn ? imagecapture::kDocumentUTIJPEG
                                                                         : imagecapture::kDocumentUTITIFF;
    } else {
        // Resolution, colour, area and document type are not taken from the record here, so they
        // keep whatever they held before.
        isUION_ = true;
    }
    // The path is split in two: "/tmp/out/page" gives the directory "/tmp/out" and the name
    // "page". An extension would stay in the name, and a trailing slash would leave the name
    // empty.
    savePath_ = std::filesystem::path(savePath);
    downloadsDirectory_ = savePath_.parent_path();
    documentName_ = savePath_.filename().string();
}

void Kelvo_ICAScanParam::setICScannerDevice(imagecapture::ICScannerDevice& device) const {
    device.setTransferMode(imagecapture::TransferMode::FileBased);
    device.setDownloadsDirectory(downloadsDirectory_);
    device.setDocumentName(documentName_);
    device.setDocumentUTI(documentUTI_);
}

// Certain paper sizes and the automatic scan type select the full glass even when an area was
// given. Otherwise both sides must be zero; a single zero side is not enough.
bool Kelvo_ICAScanParam::isPlatenScan() const {
    if (scanParam_ != nullptr) {
        const auto paper = scanParam_->GetPaperSize();
        if (paper == ids::paper::kL || paper == ids::paper::k2l || paper == ids::paper::kScanArea || paper == 4264)
            return true;
        if (scanParam_->GetScanType() == ids::kind::kAuto) return true;
    }
    return scanArea_.width == 0 && scanArea_.height == 0;
}

void Kelvo_ICAScanParam::setFunctionUtnit(imagecapture::ICScannerFunctionalUnit& unit, const ISM_SCAN_PARAM* record) {
    icdParamError_ = 0;
    unit.setPixelDataType(static_cast<int>(pixelDataType_));
    unit.setBitDepth(static_cast<unsigned>(bitDepth_));
    // The scan area set further down is in pixels, so the unit has to be pixels for its numbers to
    // hold.
    unit.setMeasurementUnit(imagecapture::kUnitPixels);
    unit.setResolution(static_cast<unsigned>(resolution_));
    unit.setScaleFactor(100);
    if (isPlatenScan()) {
        const auto glass = unit.physicalSize();  // pixels at the native resolution
        const double nx = unit.nativeXResolution(), ny = unit.nativeYResolution();
        const double res = static_cast<double>(resolution_);
        if (nx > 0 && ny > 0 && glass.width > 0 && glass.height > 0) {
            // Rescales the glass from native pixels to the chosen resolution. A glass of 2550 by
            // 3300 at a native 300 dpi, scanned at 150, becomes 1275 by 1650. The check above also
            // keeps the division away from zero.
            unit.setScanArea(imagecapture::Rect{0, 0, glass.width * res / nx, glass.height * res / ny});
        } else {
            // A device that reports no native resolution or no glass: the area asked for.
            unit.setScanArea(scanArea_);
        }
    } else {
        unit.setScanArea(scanArea_);
    }
    unit.setScanAreaOrientation(1);
    unit.setUsesThresholdForBlackAndWhite(bitDepth_ == 1);
    // The cast keeps only the low 8 bits, so a threshold of 256 would arrive as 0. Without a
    // record the unit keeps its present threshold.
    if (record != nullptr) unit.setThresholdForBlackAndWhite(static_cast<std::uint8_t>(record->GetThreshold()));
    unit.setOverviewResolution(75);
    if (unit.type() == FunctionalUnitType::DocumentFeeder) {
        int docType = documentTypeForPaper(record != nullptr ? record->GetPaperSize() : 0);
        const auto& supported = unit.supportedDocumentTypes();
        // A type the feeder does not list is replaced by 1, the value A4 maps to. This also
        // catches the 0 for unknown paper; the 1 itself is not checked against the list.
        if (std::find(supported.begin(), supported.end(), docType) == supported.end()) docType = 1;
        unit.setDocumentType(docType);
        // Either source can turn duplex on: the record passed in through its flag, or the held
        // clone through its scan type.
        const bool duplex = (record != nullptr && record->GetADFDuplexForAutoScan() == ids::value::kOn) ||
                            (scanParam_ != nullptr &&
                             (scanParam_->GetScanType() == ids::kind::kDuplex || scanParam_->GetScanType() == 4171));
        unit.setDuplexScanningEnabled(duplex);
        unit.setOddPageOrientation(1);
        unit.setEvenPageOrientation(1);
    }
}

// Returns the feature's own matching entry, and throws when the value is not offered, so callers
// never set an unsupported choice.
std::int64_t Kelvo_ICAScanParam::getEnumerationObject(const std::vector<std::int64_t>& values, std::uint64_t value) {
    for (auto v : values) {
        if (static_cast<std::uint64_t>(v) == value) return v;
    }
    throw YsqICA_NSError_Data(ysqicaError(YSQICA_ERR_NO_ELEMENT));
}

// Booleans take any nonzero value as true. Enumerations may throw through getEnumerationObject,
// and features of other types are left alone.
void Kelvo_ICAScanParam::setValue(imagecapture::ICScannerFeature& feature, std::uint64_t value) {
    if (feature.type() == imagecapture::FeatureType::Boolean) {
        feature.setValue(value != 0);
    } else if (feature.type() == imagecapture::FeatureType::Enumeration) {
        feature.setCurrentValue(getEnumerationObject(feature.values(), value));
    }
}

// Named features are tested first; what remains is reset, with booleans set to false and
// enumerations to their default. A null held record is allowed and reads as everything off.
void Kelvo_ICAScanParam::setVendorFeature(
    const std::vector<std::shared_ptr<imagecapture::ICScannerFeature>>& features) const {
    // No caller: the driver's features are kept and cleared around a scan instead.
    const ISM_SCAN_PARAM* r = scanParam_;
    auto on = [&](bool b) -> std::uint64_t { return b ? 1 : 0; };
    for (const auto& f : features) {
        const std::string& n = f->internalName();
        const bool isEnum = f->type() == imagecapture::FeatureType::Enumeration;
        if (n == YSQICA_CVF_NAME_IMAGE_ADJUSTMENT) {
            if (!isEnum) continue;
            // Indexed by scan type minus 4160, with 15 entries for 4160 to 4174. Type 4161 reads
            // index 1 and gives 3. Range and table length must change together; a type outside the
            // range gives 0.
            static const std::uint64_t kAdjust[] = {1, 3, 2, 2, 1, 1, 1, 2, 2, 2, 4, 2, 0, 2, 2};
            const auto t = r != nullptr ? r->GetScanType() : 0;
            setValue(*f, t >= 4160 && t <= 4174 ? kAdjust[t - 4160] : 0);
        } else if (n == YSQICA_CVF_NAME_DRUV || n == YSQICA_CVF_NAME_REDUCE_DUST ||
                   n == YSQICA_CVF_NAME_FADING_CORRECTION || n == YSQICA_CVF_NAME_GRAIN_CORRECTION ||
                   n == YSQICA_CVF_NAME_CALIBRATION) {
            // For an enumeration this needs 0 among the offered values, otherwise setValue throws
            // and the remaining features are not processed.
            setValue(*f, 0);
        } else if (n == YSQICA_CVF_NAME_CUBS) {
            // The on value is 2, not 1. A feature of this name that is not an enumeration is
            // skipped and does not reach the reset below.
            if (isEnum) setValue(*f, r != nullptr && r->GetCuBS() == ids::value::kOn ? 2 : 0);
        } else if (n == YSQICA_CVF_NAME_USM) {
            setValue(*f, on(r != nullptr && r->GetUSM() == ids::value::kOn));
        } else if (n == YSQICA_CVF_NAME_DESCREEN) {
            setValue(*f, on(r != nullptr && r->GetDescreen() == ids::value::kOn));
        } else if (n == YSQICA_CVF_NAME_REDUCE_SHOW_THROGHT) {
            setValue(*f, on(r != nullptr && r->GetReduceShowThrough() == ids::value::kOn));
        } else if (n == YSQICA_CVF_NAME_ADF_REJECTION) {
            // Unlike its neighbours, this setting is compared with kBindingTop rather than kOn.
            setValue(*f, on(r != nullptr && r->GetADFRejection() == ids::control::kBindingTop));
        } else if (f->type() == imagecapture::FeatureType::Boolean) {
            f->setValue(false);
        } else if (isEnum) {
            f->setCurrentValue(f->defaultValue());
        }
    }
}
