// One scan request turned into what the image-capture layer needs: resolution,
// pixel type, depth and area for the functional unit; folder, name and type for
// the device. Also the functional-unit set-up and the "CVF_" / "CCAP_" mapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "sm_scan_param.h"

class Kelvo_ICADeviceCommon;

// The scan size passed to a scan request (16 bytes: width, then height).
struct ICAScanSize {
    double width = 0;
    double height = 0;
};

// The settings of a unit kept around an automatic feeder probe.
struct KeptUnitSettings {
    int documentType = 0;
    int pixelDataType = 0;
    unsigned bitDepth = 0;
    int measurementUnit = 0;
    unsigned resolution = 0;
    double scaleFactor = 100;
    imagecapture::Rect scanArea;
    int scanAreaOrientation = 1;
    bool usesThresholdForBlackAndWhite = false;
    std::uint8_t thresholdForBlackAndWhite = 128;
    unsigned overviewResolution = 75;
};

class LORROW_EXPORT Kelvo_ICAScanParam {
  public:
    Kelvo_ICAScanParam();
    ~Kelvo_ICAScanParam();
    Kelvo_ICAScanParam(const Kelvo_ICAScanParam&) = delete;
    Kelvo_ICAScanParam& operator=(const Kelvo_ICAScanParam&) = delete;

    // Keeps a clone of the record and reads the scan settings from it; does
    // nothing for a null record.
    void setParameter(const ISM_SCAN_PARAM* record, const ICAScanSize* scanSize, const std::string& savePath);
    static bool IsPageDisplayValue(const ISM_SCAN_PARAM* record);
    // File transfer, folder, name and type on the device.
    void setICScannerDevice(imagecapture::ICScannerDevice& device) const;

    const ISM_SCAN_PARAM* scanParam() const { return scanParam_; }
    bool isUION() const { return isUION_; }
    bool isPageDisplay() const { return isPageDisplay_; }
    std::uint64_t resolution() const { return resolution_; }
    std::uint64_t pixelDataType() const { return pixelDataType_; }
    std::uint64_t bitDepth() const { return bitDepth_; }
    imagecapture::Rect scanArea() const { return scanArea_; }
    const std::filesystem::path& savePath() const { return savePath_; }
    const std::filesystem::path& downloadsDirectory() const { return downloadsDirectory_; }
    const std::string& documentName() const { return documentName_; }
    const std::string& documentUTI() const { return documentUTI_; }
    void setDocumentUTI(std::string uti) { documentUTI_ = std::move(uti); }
    std::int64_t icdParamError() const { return icdParamError_; }

    // Functional unit.
    bool isPlatenScan() const;
    void setFunctionUtnit(imagecapture::ICScannerFunctionalUnit& unit, const ISM_SCAN_PARAM* record);
    void setVendorFeature(const std::vector<std::shared_ptr<imagecapture::ICScannerFeature>>& features) const;
    static void setValue(imagecapture::ICScannerFeature& feature, std::uint64_t value);
    // The element of values equal to value; throws YsqICA_NSError_Data (0xFCA07)
    // when there is none.
    static std::int64_t getEnumerationObject(const std::vector<std::int64_t>& values, std::uint64_t value);

    // Capability messages.
    static foundation::Value dictionayOfCCapWithType(const std::string& type, std::int64_t value);
    foundation::Value dictionaryOfCustomCapability(imagecapture::ICScannerDevice& device,
                                                   const Kelvo_ICADeviceCommon& common) const;

    // Resolution ids and colour modes.
    static std::uint64_t resolutionForId(std::uint32_t id);
    static void colourMode(std::uint32_t mode, std::uint64_t* pixelType, std::uint64_t* bitDepth);
    static int documentTypeForPaper(std::uint32_t paper);

  private:
    ISM_SCAN_PARAM* scanParam_ = nullptr;
    bool isUION_ = false;
    bool isPageDisplay_ = false;
    std::uint64_t resolution_ = 300;
    std::uint64_t pixelDataType_ = 1;
    std::uint64_t bitDepth_ = 8;
    imagecapture::Rect scanArea_;
    std::filesystem::path savePath_;
    std::filesystem::path downloadsDirectory_;
    std::string documentName_;
    std::string documentUTI_;
    std::int64_t icdParamError_ = 0;
};

// Exported names of the "CVF_" features and "CCAP_" capability messages.
inline constexpr const char* YSQICA_CVF_NAME_IMAGE_ADJUSTMENT = "CVF_IMAGE_ADJUSTMENT";
inline constexpr const char* YSQICA_CVF_NAME_DRUV = "CVF_DRUV";
inline constexpr const char* YSQICA_CVF_NAME_REDUCE_DUST = "CVF_REDUCE_DUST";
inline constexpr const char* YSQICA_CVF_NAME_FADING_CORRECTION = "CVF_FADING_CORRECTION";
inline constexpr const char* YSQICA_CVF_NAME_GRAIN_CORRECTION = "CVF_GRAIN_CORRECTION";
inline constexpr const char* YSQICA_CVF_NAME_CUBS = "CVF_CUBS";
inline constexpr const char* YSQICA_CVF_NAME_USM = "CVF_USM";
inline constexpr const char* YSQICA_CVF_NAME_DESCREEN = "CVF_DESCREEN";
inline constexpr const char* YSQICA_CVF_NAME_REDUCE_SHOW_THROGHT = "CVF_REDUCE_SHOW_THROGHT";
inline constexpr const char* YSQICA_CVF_NAME_ADF_REJECTION = "CVF_ADF_REJECTION";
inline constexpr const char* YSQICA_CVF_NAME_CALIBRATION = "CVF_CALIBRATION";
inline constexpr const char* YSQICA_CAP_TYP = "type";
inline constexpr const char* YSQICA_CAP_VAL = "value";
inline constexpr const char* YSQICA_CCAP_TYP_ONEVALUE = "TWON_ONEVALUE";
inline constexpr const char* YSQICA_CCAP_MSG_SOURCE_TYPE = "CCAP_SOURCE_TYPE";
