// The device layer's shared helpers (class methods only): errors, locations,
// record tests, driver messages, button information, page files and their
// properties, the polling waits, and the connected-devices helpers. Each takes
// what it needs; the few that act on the process's browser (the waits on a
// scan's callbacks, updating or adding a device, isConnectDevice and
// timeSinceAppLaunch) pass to its parts from ica_browse_shared.cpp.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/ica_device_records.h"
#include "lorrow/ica_errors.h"
#include "lorrow/ica_scan_state.h"
#include "sm_scan_param.h"

class Kelvo_ICAScanParam;

// Exported string constants.
inline constexpr const char* YSQICA_NW_DS_SUFFIX = " Network";
inline constexpr const char* YSQICA_KELVNWSELECTOR_FILE_PATH = "Preferences/Vessa/Orbellina/KelvNWSelector.plist";
inline constexpr const char* YSQICA_KELVCONNECTDEVICE_FILE_PATH =
    "Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist";
inline constexpr const char* YSQICA_KELVOAGENT_FILE_PATH = "Contents/Library/LoginItems/Brisklet.app";
inline constexpr const char* YSQICA_KELVPUSHSUPPORTDEVICE_FILE_PATH = "Contents/Resources/KelvPSupportDevices.plist";
inline constexpr const char* YSQICA_MESSAGE_YSQ_KEY = "AppName";
inline constexpr const char* YSQICA_MESSAGE_YSQ_OBJ = "Vessa Orbelle";
inline constexpr const char* YSQICA_MPPS_KEY_CONNECTION = "Connection";
inline constexpr const char* YSQICA_MPPS_VAL_CONNECTION_USB = "USB";
inline constexpr const char* YSQICA_MPPS_VAL_CONNECTION_LAN = "LAN";
inline constexpr const char* YSQICA_MPPS_KEY_DEVICE_NAME = "DeviceName";
inline constexpr const char* YSQICA_MPPS_KEY_EVENTDATA = "EventData";
inline constexpr const char* YSQICA_MPPS_KEY_FILEID = "FileID";
inline constexpr const char* YSQICA_MPPS_KEY_PORTNAME = "PortName";
inline constexpr const char* YSQICA_MPPS_KEY_VERSION = "Version";
inline constexpr const char* YSQICA_MPPS_KEY_EVENTTIME = "EventTime";
inline constexpr const char* YSQICA_MPDF_STR_NOTIFICATION_START = "CCAP_MULTIPAGE_SCAN_START";
inline constexpr const char* YSQICA_MPDF_STR_NOTIFICATION_END = "CCAP_MULTIPAGE_SCAN_END";
inline constexpr const char* YSQICA_STR_NW_PUSH_SCAN = "ERROR: Network Push Scan";
// The cross-process lock around the connected-devices list.
inline constexpr const char* YSQICA_DEVICE_LIST_LOCK = "VessaOrbelleDeviceList";

// The smallest reply limit of a vendor message, and the largest reply decoded.
inline constexpr std::size_t kYsqICAMessageReplyLimit = 64 * 1024;

class LORROW_EXPORT Kelvo_ICAUtility {
  public:
    // ---- Locations (null path when the folder cannot be made) ----------------
    static std::filesystem::path nwSelectorPlistURL();
    static std::filesystem::path connectDevicePlistURL();
    static std::filesystem::path agentURL();
    static std::filesystem::path pushSupportDevicePlistURL();

    // ---- Errors ----------------------------------------------------------------
    static foundation::Error errorWithYsqICAError(std::int64_t code);
    static foundation::Error errorWithNotConnectErrorWithScanParam(const ISM_SCAN_PARAM* record,
                                                                   bool isDelegateTimeout);
    static foundation::Error errorWithNotConnectErrorWithYsqDevice(const Kelvo_ICADevice* device,
                                                                   bool isDelegateTimeout);
    // The error an exception stands for (see ica_errors.h); empty for none.
    static foundation::Error errorWithException(std::exception_ptr e);
    static foundation::Error sizeErrorWithICAParameter(const Kelvo_ICAScanParam* param, std::uint32_t width,
                                                       std::uint32_t length);
    static bool isRetryError(const foundation::Error& e);

    // ---- Record tests (NO for a null record) ---------------------------------------
    static bool isUSBScan(const ISM_SCAN_PARAM* p);
    static bool isLANScan(const ISM_SCAN_PARAM* p);
    static bool isUSBPull(const ISM_SCAN_PARAM* p);
    static bool isUSBPush(const ISM_SCAN_PARAM* p);
    static bool isLANPull(const ISM_SCAN_PARAM* p);
    static bool isLANPush(const ISM_SCAN_PARAM* p);
    static bool isPushMultiPagePDF(const ISM_SCAN_PARAM* p);
    static bool isADFPossibility(const ISM_SCAN_PARAM* p);
    static bool isBothADFPossibility(const ISM_SCAN_PARAM* p);
    static int GetICScannerDocumentTypeWithScanParam(const ISM_SCAN_PARAM* p);
    static bool isCommingSourceType(const Kelvo_ICAScanParam* param);
    static bool isAlreadyComeSourceType(const Kelvo_ICADeviceCommon& common);
    static bool isADFSupport(const std::vector<imagecapture::FunctionalUnitType>& types);
    static bool isFilmSupport(const std::vector<imagecapture::FunctionalUnitType>& types);

    // ---- Driver messages carried as errors ------------------------------------------
    struct AutoResult {
        bool isAlreadyAutoImageProcess = false;
        std::uint64_t photoOrDoc = 0;
        std::uint64_t bookOrFilm = 0;
        std::uint64_t bookOrADF = 0;
    };
    // True (a real error) unless the message begins with "CCAP_SOURCE_TYPE".
    static bool isErrorWithAnalyzeErrorMessage(const foundation::Error* e, AutoResult* out, bool isAuto);
    static bool getNWPushScanWithError(const foundation::Error* e);
    // 1 start, 2 end (with the count behind the comma in *pushButton), 0 neither.
    static int getMultiPDFNotification(const foundation::Error* e, std::int64_t* pushButton);
    struct Decoded {
        AutoResult autoResult;
        bool nwPush = false;
        int mPDF = 0;
        std::int64_t mPDF_PushButton = 0;
    };
    static bool isRealError(const foundation::Error* e, Decoded* out, bool isAuto);
    static bool isRealError(const foundation::Error* e);

    // ---- Button information -----------------------------------------------------------
    static foundation::Value dictionaryMPPSInfo();
    // Asks the device with the vendor message 'mged' and waits up to 10 s (never
    // on the device thread). On time-out 0xF9C01; otherwise no error and the
    // information, or nothing for a reply that is empty, bounded out or not a
    // dictionary.
    static foundation::Error dictionaryOfButtonInfo(const std::shared_ptr<imagecapture::ICDevice>& device,
                                                    std::optional<foundation::Value>* buttonInfo);
    // Decodes a reply (a binary or XML property list, at most
    // kYsqICAMessageReplyLimit bytes); nullopt for anything else.
    static std::optional<foundation::Value> receiveButtonEventMessage(const std::vector<std::uint8_t>& reply);
    static std::optional<foundation::Value> dictionaryRealButtonInfo(const std::optional<foundation::Value>& info);
    static bool isOldEvnetData(const foundation::Value* info);
    static bool hasPushSettingForButtonInfo(const foundation::Value* info);
    static bool sendMessageOfCapability(imagecapture::ICScannerDevice& device, const Kelvo_ICAScanParam* param);

    // ---- Page files ---------------------------------------------------------------------
    static std::filesystem::path fileNameWithNumber(const std::filesystem::path& url);
    static void deleteFileWithURL(const std::filesystem::path& url);
    static bool GetImageSizeWithURL(const std::filesystem::path& url, std::uint32_t* width, std::uint32_t* height);
    // No caller: the driver's TIFF conversion of a page or page data.
    static std::optional<std::filesystem::path> convertImageToTiff(const std::filesystem::path* url,
                                                                   const std::vector<std::uint8_t>* data,
                                                                   const Kelvo_ICAScanParam* param,
                                                                   foundation::Error* error);
    // Describes the page and appends it to the common state; the size error, if any.
    static foundation::Error addImageProperty(const imagecapture::ICScannerDevice& device,
                                              Kelvo_ICADeviceCommon& common, const std::filesystem::path& url,
                                              const Kelvo_ICAScanParam* param, const foundation::Value* scanInfo);
    static void setImagePropertyOfAutoResult(Kelvo_ICADeviceCommon& common);

    // ---- Waits ----------------------------------------------------------------------------
    // On the device thread turns its run loop; elsewhere sleeps on the clock.
    static void waitMainThread(double seconds);
    // Waits for a change of the scan's common state taken after `token` (see
    // Kelvo_ICADeviceCommon::changeToken), for at most `seconds`; on the
    // device thread turns its run loop for that time instead.
    static void waitCommonChange(const Kelvo_ICADeviceCommon& common, std::uint64_t token, double seconds);
    static void waitICADelegate(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                std::uint64_t detailStatus, bool waitFU, bool isTimeout, double timeout);
    static void waitDetailStatus(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                 std::uint64_t detailStatus, double timeout);
    static void waitFunctionUnit(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                 double timeout);

    // ---- Device lists --------------------------------------------------------------------
    static std::shared_ptr<Kelvo_ICADevice> createYsqDevice(const imagecapture::ICDevice& device);
    static void UpdateDeviceList(const std::string& model, std::int64_t interface);
    static bool updateConnectDevicePlist(const std::string& model, std::int64_t interface);
    // Adds the device to the connected-devices list under the cross-process
    // lock; NO (and nothing changed) when the lock is not had in 20 s.
    static bool addConnectDevicePlistWithDSName(const std::string& name);
    static bool hasBeforeConnectDevice();
    static std::vector<std::string> mergeConnectDevicePlistWithDSNames(const std::vector<std::string>& names);
    static bool updateNWPushLatest(Kelvo_ICANWSelect& select);
    static bool updateNWPull(Kelvo_ICANWSelect& select);
    static bool updateNWPush(Kelvo_ICANWSelect& select);
    static bool isConnectDevice(const Kelvo_ICADevice& device);
    static std::string RemoveNetworkSuffix(const std::string& name);
    static std::string getUUIDStringFromUUIDFormat(const std::string& uuid);
    static std::optional<std::string> getUUIDStringFromBonjourUUID_AddZeroFromStart(const std::string& uuid);
    static std::optional<std::string> getUUIDStringFromBonjourUUID_AddZeroFromEnd(const std::string& uuid);
    static bool isSuppotDevice(const imagecapture::ICDevice& device);
    static bool isSupportICADriver(const std::string* modulePath);
    // Seconds of the clock since the browser was made.
    static double timeSinceAppLaunch();

    // The connected-devices list read as an array; nullopt when missing or not an array.
    static std::optional<foundation::Value::Array> readConnectDevicePlist();
};
