// The facade through which the scan engine and the application reach the
// device layer. Class methods only; each guards its worker on
// Kelvo_ICAScannerMain: an exception below becomes the error, a pending
// network push notice (0xFCA06) is cleared, and boolean methods answer NO
// while an error remains.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "lorrow/export.h"
#include "lorrow/ica_device_records.h"
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"

// The enumerators are unscoped, so they convert to the plain int that YsqICA_SetEvent takes:
// YSQICA_SETEVENT_NEXT arrives as 2. That int parameter also accepts numbers outside 0 to 2, and
// the compiler will not object.
enum YSQICA_SETEVENT_TYPE { YSQICA_SETEVENT_CANCEL = 0, YSQICA_SETEVENT_END_MULTIPAGE = 1, YSQICA_SETEVENT_NEXT = 2 };

// Failure takes a different shape with each return type: false, a null pointer, nullopt or an
// empty vector. The reason travels separately through the error argument.
class LORROW_EXPORT Kelvo_ICAScanner {
  public:
    Kelvo_ICAScanner() = delete;

    static std::optional<std::vector<std::string>> YsqICA_GetDSNames(foundation::Error* error);
    static bool YsqICA_AddDSName(const std::string& name, foundation::Error* error);
    static std::shared_ptr<Kelvo_ICADevice> YsqICA_GetScanDevice(const std::string& name, foundation::Error* error);
    // The record is reached only with three arguments. In a two-argument call the second pointer
    // binds to the error of the overload above.
    static std::shared_ptr<Kelvo_ICADevice> YsqICA_GetScanDevice(const std::string& name,
                                                                 const ISM_SCAN_PARAM* scanParam,
                                                                 foundation::Error* error);
    static std::shared_ptr<Kelvo_ICANWSelect> YsqICA_GetNWDevices(foundation::Error* error);
    // The selection is passed as a non-const pointer, so the caller's own object may be changed by
    // the call.
    static bool YsqICA_SetNWDevices(Kelvo_ICANWSelect* select, foundation::Error* error);
    static bool YsqICA_AddNWDevice(const std::string& model, const std::string& bonjourName, bool nwPushSupport,
                                   foundation::Error* error);
    // A plain vector cannot tell "no device" from "no pages", a difference the worker's optional
    // does carry. After an empty result, look at the error.
    static std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> YsqICA_RequestScanUntilDone(
        const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam, const ICAScanSize* scanSize,
        const std::string* savePath, foundation::Error* error);
    // Only success or failure comes back here. Pages are taken through YsqICA_GetImageProperty and
    // progress is read through YsqICA_GetStatus.
    static bool YsqICA_RequestScan(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam,
                                   const ICAScanSize* scanSize, const std::string* savePath, foundation::Error* error);
    // The page is returned with shared ownership, so it stays valid for the caller after the
    // scan's list has let it go.
    static std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> YsqICA_GetImageProperty(const Kelvo_ICADevice* device,
                                                                           const ISM_SCAN_PARAM* scanParam,
                                                                           foundation::Error* error);
    static bool YsqICA_SetEvent(const Kelvo_ICADevice* device, int eventType, foundation::Error* error);
    // The device is not passed on to GetStatusMain, which has no parameter for it, so the worker
    // cannot choose a status by device.
    static std::optional<Kelvo_ICAStatus> YsqICA_GetStatus(const Kelvo_ICADevice* device, foundation::Error* error);

    // Clears a pending network push notice; true when it did.
    static bool isIgnorError(foundation::Error* error);
};

class LORROW_EXPORT Kelvo_ICAScannerMain {
  public:
    Kelvo_ICAScannerMain() = delete;
    static std::optional<std::vector<std::string>> GetDSNamesMain(foundation::Error* error);
    static bool AddDSNameMain(const std::string& name, foundation::Error* error);
    static std::shared_ptr<Kelvo_ICADevice> GetScanDeviceMain(const std::string& name, const ISM_SCAN_PARAM* record,
                                                              foundation::Error* error);
    static std::shared_ptr<Kelvo_ICANWSelect> GetNWDevicesMain(foundation::Error* error);
    static bool SetNWDevicesMain(Kelvo_ICANWSelect* select, foundation::Error* error);
    static bool AddNWDeviceMain(const std::string& model, const std::string& bonjourName, bool nwPushSupport,
                                foundation::Error* error);
    // Nullopt when there is no device (and the error 0xFCA01).
    static std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>> RequestScanMain(
        const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record, const ICAScanSize* scanSize,
        const std::string* savePath, bool isAllPage, foundation::Error* error);
    // Unlike RequestScanMain, this has no separate "no device" result: null is the one value that
    // stands for no page.
    static std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> GetImageProperty(const Kelvo_ICADevice* device,
                                                                    const ISM_SCAN_PARAM* record,
                                                                    foundation::Error* error);
    static bool SetEventMain(const Kelvo_ICADevice* device, int eventType, foundation::Error* error);
    // The status is returned by value, so it is a snapshot: later changes in the scan do not reach
    // it, and a polling caller must ask again.
    static Kelvo_ICAStatus GetStatusMain(foundation::Error* error);
};
