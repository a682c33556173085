#include "lorrow/ica_scan_param.h"

#include <algorithm>
#include <cstring>

#include "lorrow/ica_errors.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_utility.h"

using foundation::Value;
using imagecapture::FunctionalUnitType;

Kelvo_ICAScanParam::Kelvo_ICAScanParam() = default;

Kelvo_ICAScanParam::~Kelvo_ICAScanParam() {
    if (scanParam_ != nullptr) DELETE_SM_SCAN_PARAM(&scanParam_);
}

std::uint64_t Kelvo_ICAScanParam::resolutionForId(std::uint32_t id) {
    static const std::uint64_t kDpi[] = {75,   100,  150,  200,  300,  400,  600,   800,  1200,
                                         1600, 2400, 3200, 4800, 6400, 9600, 12800, 300};
    if (id < 4280 || id > 4296) return 300;
    return kDpi[id - 4280];
}

void Kelvo_ICAScanParam::colourMode(std::uint32_t mode, std::uint64_t* pixelType, std::uint64_t* bitDepth) {
    switch (mode) {
        case 4221:
            *pixelType = 1, *bitDepth = 8;
            break;
        case 4222:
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

int Kelvo_ICAScanParam::documentTypeForPaper(std::uint32_t paper) {
    switch (paper) {
        case 4242:
        case 4244:
            return 53;
        case 4245:
            return 62;
        case 4247:
            return 61;
        case 4251:
        case 4253:
            return 63;
        case 4255:
            return 5;
        case 4257:
            return 2;
        case 4258:
            return 1;
        case 4259:
            return 3;
        case 4260:
            return 4;
        case 4266:
            return 13;
        case 4268:
            return 10;
        default:
            return 0;
    }
}

bool Kelvo_ICAScanParam::IsPageDisplayValue(const ISM_SCAN_PARAM* record) {
    if (record == nullptr) return true;
    const auto t = record->GetPullPushButtonType();
    return !(t == 3305 || t == 3306);
}

void Kelvo_ICAScanParam::setParameter(const ISM_SCAN_PARAM* record, const ICAScanSize* scanSize,
                                      const std::string& savePath) {
    if (record == nullptr) return;
    if (scanParam_ != nullptr) DELETE_SM_SCAN_PARAM(&scanParam_);
    if (NEW_SM_SCAN_PARAM_CLONE(&scanParam_, record) != 0) throw std::bad_alloc();
    if (record->GetUIMode() == 4081) {
        isUION_ = false;
        isPageDisplay_ = IsPageDisplayValue(record);
        resolution_ = resolutionForId(record->GetResolution());
        colourMode(record->GetColorMode(), &pixelDataType_, &bitDepth_);
        scanArea_ = imagecapture::Rect{0, 0, scanSize != nullptr ? scanSize->width : 0,
                                       scanSize != nullptr ? scanSize->height : 0};
        documentUTI_ = record->GetDeviceCompression() == 4080 ? imagecapture::kDocumentUTIJPEG
                                                               : imagecapture::kDocumentUTITIFF;
    } else {
        isUION_ = true;
    }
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

bool Kelvo_ICAScanParam::isPlatenScan() const {
    if (scanParam_ != nullptr) {
        const auto paper = scanParam_->GetPaperSize();
        if (paper == 4240 || paper == 4241 || paper == 4261 || paper == 4264) return true;
        if (scanParam_->GetScanType() == 4170) return true;
    }
    return scanArea_.width == 0 && scanArea_.height == 0;
}

void Kelvo_ICAScanParam::setFunctionUtnit(imagecapture::ICScannerFunctionalUnit& unit, const ISM_SCAN_PARAM* record) {
    icdParamError_ = 0;
    unit.setPixelDataType(static_cast<int>(pixelDataType_));
    unit.setBitDepth(static_cast<unsigned>(bitDepth_));
    unit.setMeasurementUnit(imagecapture::kUnitPixels);
    unit.setResolution(static_cast<unsigned>(resolution_));
    unit.setScaleFactor(100);
    if (isPlatenScan()) {
        const auto glass = unit.physicalSize();  // pixels at the native resolution
        const double nx = unit.nativeXResolution(), ny = unit.nativeYResolution();
        const double res = static_cast<double>(resolution_);
        if (nx > 0 && ny > 0 && glass.width > 0 && glass.height > 0) {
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
    if (record != nullptr) unit.setThresholdForBlackAndWhite(static_cast<std::uint8_t>(record->GetThreshold()));
    unit.setOverviewResolution(75);
    if (unit.type() == FunctionalUnitType::DocumentFeeder) {
        int docType = documentTypeForPaper(record != nullptr ? record->GetPaperSize() : 0);
        const auto& supported = unit.supportedDocumentTypes();
        if (std::find(supported.begin(), supported.end(), docType) == supported.end()) docType = 1;
        unit.setDocumentType(docType);
        const bool duplex = (record != nullptr && record->GetADFDuplexForAutoScan() == 4080) ||
                            (scanParam_ != nullptr &&
                             (scanParam_->GetScanType() == 4169 || scanParam_->GetScanType() == 4171));
        unit.setDuplexScanningEnabled(duplex);
        unit.setOddPageOrientation(1);
        unit.setEvenPageOrientation(1);
    }
}

std::int64_t Kelvo_ICAScanParam::getEnumerationObject(const std::vector<std::int64_t>& values, std::uint64_t value) {
    for (auto v : values) {
        if (static_cast<std::uint64_t>(v) == value) return v;
    }
    throw YsqICA_NSError_Data(ysqicaError(YSQICA_ERR_NO_ELEMENT));
}

void Kelvo_ICAScanParam::setValue(imagecapture::ICScannerFeature& feature, std::uint64_t value) {
    if (feature.type() == imagecapture::FeatureType::Boolean) {
        feature.setValue(value != 0);
    } else if (feature.type() == imagecapture::FeatureType::Enumeration) {
        feature.setCurrentValue(getEnumerationObject(feature.values(), value));
    }
}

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
            static const std::uint64_t kAdjust[] = {1, 3, 2, 2, 1, 1, 1, 2, 2, 2, 4, 2, 0, 2, 2};
            const auto t = r != nullptr ? r->GetScanType() : 0;
            setValue(*f, t >= 4160 && t <= 4174 ? kAdjust[t - 4160] : 0);
        } else if (n == YSQICA_CVF_NAME_DRUV || n == YSQICA_CVF_NAME_REDUCE_DUST ||
                   n == YSQICA_CVF_NAME_FADING_CORRECTION || n == YSQICA_CVF_NAME_GRAIN_CORRECTION ||
                   n == YSQICA_CVF_NAME_CALIBRATION) {
            setValue(*f, 0);
        } else if (n == YSQICA_CVF_NAME_CUBS) {
            if (isEnum) setValue(*f, r != nullptr && r->GetCuBS() == 4080 ? 2 : 0);
        } else if (n == YSQICA_CVF_NAME_USM) {
            setValue(*f, on(r != nullptr && r->GetUSM() == 4080));
        } else if (n == YSQICA_CVF_NAME_DESCREEN) {
            setValue(*f, on(r != nullptr && r->GetDescreen() == 4080));
        } else if (n == YSQICA_CVF_NAME_REDUCE_SHOW_THROGHT) {
            setValue(*f, on(r != nullptr && r->GetReduceShowThrough() == 4080));
        } else if (n == YSQICA_CVF_NAME_ADF_REJECTION) {
            setValue(*f, on(r != nullptr && r->GetADFRejection() == 3618));
        } else if (f->type() == imagecapture::FeatureType::Boolean) {
            f->setValue(false);
        } else if (isEnum) {
            f->setCurrentValue(f->defaultValue());
        }
    }
}

Value Kelvo_ICAScanParam::dictionayOfCCapWithType(const std::string& type, std::int64_t value) {
    Value d;
    d.set(YSQICA_CAP_TYP, type);
    d.set(YSQICA_CAP_VAL, value);
    return d;
}

Value Kelvo_ICAScanParam::dictionaryOfCustomCapability(imagecapture::ICScannerDevice& device,
                                                       const Kelvo_ICADeviceCommon& common) const {
    // No caller: the scan request sends no capability message.
    const ISM_SCAN_PARAM* r = scanParam_;
    if (r == nullptr) return Value();
    Value d;
    auto put = [&](const char* name, std::int64_t v) { d.set(name, dictionayOfCCapWithType(YSQICA_CCAP_TYP_ONEVALUE, v)); };
    if (r->GetUIMode() == 4081) {
        const auto scanType = r->GetScanType();
        const auto paper = r->GetPaperSize();
        put("CCAP_AUTO_IMAGE_PROCESS", r->GetAutoImageProcess() != 4080 ? 0 : (scanType == 4170 ? 3 : 2));
        put("CCAP_COLOR_MATCHING", 0);
        const std::uint32_t xfer = (scanType == 4170 || scanType == 4163)
                                       ? (common.docAutoDetect() == 2 ? r->GetXferTypeAutoADF() : r->GetXferTypeAutoBook())
                                       : r->GetDeviceXferType();
        if (r->GetYsqDrumletNumber() > 4) {
            put("CCAP_DATA_FORMAT", xfer == 5151 ? 2 : 0);
            if (xfer == 5151) {
                const auto q = r->GetJPEGXferQuality();
                put("CCAP_JPEG_COMPRESSION", q == 5162 ? 3 : (q == 5161 ? 2 : 1));
            }
        } else if (r->GetDeviceCompression() == 4080) {
            put("CCAP_DATA_FORMAT", 1);
            put("CCAP_JPEG_COMPRESSION", 1);
        }
        put("CCAP_AUTOSCAN", scanType == 4170 ? 3 : 0);
        put("CCAP_MULTICROP_SLANT", paper == 4241 ? 2 : (paper == 4240 ? 1 : 0));
        if (scanType >= 4164 && scanType <= 4166) {
            const auto colour = r->GetColorMode();
            std::int64_t film = 4;
            if (scanType == 4164 && colour == 4220) film = 0;
            else if (scanType == 4165 && colour == 4220) film = 1;
            else if (scanType == 4164 && colour == 4221) film = 2;
            else if (scanType == 4165 && colour == 4221) film = 3;
            put("CCAP_FILMTYPE", film);
            put("CCAP_FILMSCAN", r->GetShowThumbnailWizard() == 4080 ? 1 : 0);
        }
        if (paper == 4242) put("CCAP_AUTOROTATE_IMAGE", 3);
        const auto selected = device.selectedFunctionalUnit();
        const bool flatbedSelected = selected && selected->type() == FunctionalUnitType::Flatbed;
        if (Kelvo_ICAUtility::isBothADFPossibility(r) && (scanType != 4163 || !flatbedSelected)) {
            put("CCAP_ROTATE_REAR_IMAGE", 0);
        }
        put("CCAP_ADF_ASYNCHRONOUS_READ", r->GetADFAsynchronousRead() == 4080 ? 1 : 0);
        put("CCAP_PULL_PUSH", r->GetPullPushScan() == 4771 ? 1 : 2);
        put("CCAP_MULTIPAGE_SCAN",
            Kelvo_ICAUtility::isPushMultiPagePDF(r) && (scanType == 4160 || scanType == 4161 || scanType == 4162) ? 1
                                                                                                                : 0);
        if (r->GetPullPushScan() == 4771) {
            std::int64_t button = 8;
            switch (r->GetPullPushButtonType()) {
                case 3316: button = 5; break;
                case 3317: button = 6; break;
                case 3318: button = 7; break;
                case 3319: button = 3; break;
                case 3320: button = 0; break;
                case 3321: button = 1; break;
                case 3322: button = 2; break;
                case 3334: button = 4; break;
                case 3339: button = 9; break;
                default: break;
            }
            put("CCAP_PUSH_BUTTON", button);
        }
        if (Kelvo_ICAUtility::isADFSupport(device.availableFunctionalUnitTypes()) && scanType == 4170) {
            put("CCAP_DUPLEXENABLED", r->GetADFDuplexForAutoScan() == 4080 ? 1 : 0);
        }
        if (r->GetColorMode() != 4222) put("CCAP_BRIGHTNESS", r->GetBrightness());
    }
    d.set(YSQICA_MESSAGE_YSQ_KEY, YSQICA_MESSAGE_YSQ_OBJ);
    return d;
}
