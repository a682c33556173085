// Fennick, the settings model: every setting of the application addressed by a
// UIID, the pages and controls of each function, the settings record files in
// the preferences folder, and the records handed to the scan engine.
//
// The 18 UIController_* functions are the whole interface. A caller opens a
// handle with UIController_Initialize, gives it the start-up facts through
// UIController_SetValue/SetString, runs UIController_Update with kind 0 and
// then kind 1, reads and writes settings, and ends with UIController_Terminate
// (which saves the settings files). Two handles are independent objects that
// share only the settings files and the cross-process settings lock.
//
// Results: 1 for success, 0 for failure (then UIController_GetLastError gives
// the code); UIController_GetValue answers the value, 0xFFFFFFFF on failure and
// 0 for a null handle. Strings are UTF-8. Each handle serialises its own calls,
// so it may be called from any thread; calls that touch files (Update,
// SaveSetting, Terminate, DeletePreference) belong on workers, since they may
// wait up to 20 s for the settings lock. No callback ever leaves the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sm_scan_param.h"
#include "sm_xform_info.h"

#define FENNICK_EXPORT __attribute__((visibility("default")))
#define FENNICK_API extern "C" FENNICK_EXPORT

// The handle: opaque to callers.
struct YSQUC_Context_struct;

// ---------------------------------------------------------------------------
// UIIDs
//
// A UIID is a 32-bit key. With any of bits 24-31 set it is an array UIID: its
// low 16 bits select the whole list (0), one element (1..0xFFFE, index + 1) or
// the element count (0xFFFF); bit 24 marks an integer list. Otherwise it is a
// scalar UIID whose bit 16 marks an integer. Bits 18/19 of a scalar UIID (26/27
// of an array UIID) say whether it is saved in the device or common settings
// file.

enum UIID_TYPE : uint32_t {
    UIID_TYPE_VALUE = 0,           // scalar integer
    UIID_TYPE_STRING = 1,          // scalar string
    UIID_TYPE_VALUE_ELEMENT = 2,   // one element of an integer list
    UIID_TYPE_STRING_ELEMENT = 3,  // one element of a string list
    UIID_TYPE_STRING_COUNT = 4,    // element count of a string list
    UIID_TYPE_VALUE_COUNT = 5,     // element count of an integer list
    UIID_TYPE_VALUE_ARRAY = 6,     // a whole integer list
    UIID_TYPE_STRING_ARRAY = 7,    // a whole string list
};

inline constexpr bool IS_ARRAY_UIID(uint32_t uiid) { return (uiid & 0xFF000000u) != 0; }

// The store key: the UIID itself for a scalar, the UIID without its element
// selector for an array (element n is key + n + 1).
inline constexpr uint32_t GetKeyInUIID(uint32_t uiid) { return IS_ARRAY_UIID(uiid) ? (uiid & 0xFFFF0000u) : uiid; }

inline constexpr UIID_TYPE GetTypeInUIID(uint32_t uiid) {
    if (!IS_ARRAY_UIID(uiid)) {
        return (uiid & 0x10000u) ? UIID_TYPE_VALUE : UIID_TYPE_STRING;
    }
    const bool values = (uiid & 0x1000000u) != 0;
    const uint32_t selector = uiid & 0xFFFFu;
    if (selector == 0) {
        return values ? UIID_TYPE_VALUE_ARRAY : UIID_TYPE_STRING_ARRAY;
    }
    if (selector == 0xFFFFu) {
        return values ? UIID_TYPE_VALUE_COUNT : UIID_TYPE_STRING_COUNT;
    }
    return values ? UIID_TYPE_VALUE_ELEMENT : UIID_TYPE_STRING_ELEMENT;
}

// Which settings file keeps the UIID: 0 none, 1 the common file, 2 and 3 the
// device file (3: both bits set).
inline constexpr uint32_t GetSaveFile(uint32_t uiid) {
    if (uiid == 0x7FFFFFFFu) {
        return 0;
    }
    const uint32_t deviceBit = IS_ARRAY_UIID(uiid) ? 0x4000000u : 0x40000u;
    const uint32_t commonBit = IS_ARRAY_UIID(uiid) ? 0x8000000u : 0x80000u;
    const bool device = (uiid & deviceBit) != 0;
    const bool common = (uiid & commonBit) != 0;
    if (device && common) {
        return 3;
    }
    if (common) {
        return 1;
    }
    return device ? 2 : 0;
}

// The settings files this handle's updates found damaged and kept aside, as
// the paths of the copies (a string list: element n at 0x2070001 + n, the
// count at 0x207FFFF). Each file's settings started again from the tables.
// Setting the count to 0 empties the list (once the user has been told).
inline constexpr uint32_t kUIIDSettingsKeptAside = 0x2070000;

// The cross-process lock on the settings files, in the preferences folder
// (UIID 0x20007): its name, so that a caller told CMERR_LOCK_TIMEOUT can say
// which program holds it.
inline constexpr const char* kSettingsLockName = "VessaOrbelleUserSetting";

// The page ids of push scans (a scanner button started the function).
inline constexpr bool IS_PUSH_SCAN(int32_t pageId) {
    return (pageId >= 3308 && pageId <= 3322) || pageId == 3334 || pageId == 3339 || pageId == 3340 || pageId == 3344;
}

// ---------------------------------------------------------------------------
// Records exchanged around a scan. Each begins with its own size in bytes.

// Filled by the application after a scan (size 24).
struct UTLP_ScannedParam {
    uint64_t size;
    uint32_t scannedPages;
    uint32_t imageType;
    uint32_t filmDetect;
    uint32_t reserved;  // the application writes 0; not read
};

// Filled by the model; the caller's size stays (88).
struct UTLP_SaveParam {
    uint64_t size;
    // 0 save without a dialog, 1 show the save dialog, 3 single-page PDF from
    // the driver or automatic page, 4 multi-page PDF.
    uint32_t saveMode;
    // String UIIDs of the applications to hand the files to, the chosen one
    // first; entries past appCount are 0.
    uint32_t appList[16];
    uint16_t appCount;
    // String UIID of the fallback application (0 for the photo application).
    uint32_t fallbackApp;
};

// Whether another page is wanted (size 16): 0 none, 1 ask for the next page,
// 2-5 the manual duplex runs by orientation and binding.
struct UTLP_RequireNextParam {
    uint64_t size;
    uint32_t request;
};

static_assert(sizeof(UTLP_ScannedParam) == 24, "UTLP_ScannedParam layout");
static_assert(sizeof(UTLP_SaveParam) == 88, "UTLP_SaveParam layout");
static_assert(sizeof(UTLP_RequireNextParam) == 16, "UTLP_RequireNextParam layout");
static_assert(offsetof(UTLP_ScannedParam, scannedPages) == 8 && offsetof(UTLP_ScannedParam, imageType) == 12 &&
                  offsetof(UTLP_ScannedParam, filmDetect) == 16 && offsetof(UTLP_ScannedParam, reserved) == 20,
              "UTLP_ScannedParam layout");
static_assert(offsetof(UTLP_SaveParam, saveMode) == 8 && offsetof(UTLP_SaveParam, appList) == 12 &&
                  offsetof(UTLP_SaveParam, appCount) == 76 && offsetof(UTLP_SaveParam, fallbackApp) == 80,
              "UTLP_SaveParam layout");
static_assert(offsetof(UTLP_RequireNextParam, request) == 8, "UTLP_RequireNextParam layout");

// ---------------------------------------------------------------------------
// The 18 functions.

// Makes a handle and stores it through handle at once; answers 0 when the
// model could not start (the handle then stays for UIController_GetLastError
// and must still be ended with UIController_Terminate).
FENNICK_API unsigned int UIController_Initialize(YSQUC_Context_struct** handle);
// Counts the start in the usage log, writes the version, common and device
// settings files (none after DeletePreference mode 0), frees the handle and
// sets *handle to null. When the save failed it answers 0 and keeps the handle
// for UIController_GetLastError, with the model ended: the caller reads the
// code, then calls UIController_Terminate once more, which frees the handle.
FENNICK_API unsigned int UIController_Terminate(YSQUC_Context_struct** handle);
// kind 0: first load (version check, start-up pages, common settings);
// 1: build the pages and merge the saved settings; 2: after a change of device;
// 3: reload the saved settings. A kind above 3 changes nothing.
FENNICK_API unsigned int UIController_Update(YSQUC_Context_struct* handle, uint32_t kind);
// A user action on a control of the current page.
FENNICK_API unsigned int UIController_SetUIAction(YSQUC_Context_struct* handle, int actionKind, int controlId,
                                                  int value);
FENNICK_API uint32_t UIController_GetValue(YSQUC_Context_struct* handle, uint32_t uiid);
FENNICK_API unsigned int UIController_SetValue(YSQUC_Context_struct* handle, uint32_t uiid, int value);
// 1 with a copy of the string in *out; 0 when the string does not exist or the
// call failed (*out is then left as it was).
FENNICK_API unsigned int UIController_GetString(YSQUC_Context_struct* handle, uint32_t uiid, std::string* out);
// text is UTF-8 (invalid UTF-8 fails with 0xE9801); length is the field's
// maximum in UTF-16 units, kept but not enforced.
FENNICK_API unsigned int UIController_SetString(YSQUC_Context_struct* handle, uint32_t uiid, const char* text,
                                                uint32_t length);
// Initialises the record, then fills it with the current function's settings.
FENNICK_API unsigned int UIController_GetScanningParam(YSQUC_Context_struct* handle, ISM_SCAN_PARAM* param);
FENNICK_API unsigned int UIController_SetScanningParam(YSQUC_Context_struct* handle, const UTLP_ScannedParam* param);
FENNICK_API unsigned int UIController_GetRequireNextParam(YSQUC_Context_struct* handle, UTLP_RequireNextParam* param,
                                                          uint32_t phase);
// The record's size word is set to 88.
FENNICK_API unsigned int UIController_GetSaveParam(YSQUC_Context_struct* handle, UTLP_SaveParam* param);
// The bytes of a scanner-button event: the next scan is a push scan.
FENNICK_API unsigned int UIController_SetPushScan(YSQUC_Context_struct* handle, const uint8_t* event, uint32_t size);
// purpose 0-3: the conversion the record is for.
FENNICK_API unsigned int UIController_GetXFormInfo(YSQUC_Context_struct* handle, ISM_XFORM_INFO* info,
                                                   uint32_t purpose);
// Deletes settings files of this host. subfolder null: the preferences folder,
// and mode 0 also stops the save at UIController_Terminate. A subfolder must
// be one real folder name below the preferences folder.
FENNICK_API unsigned int UIController_DeletePreference(YSQUC_Context_struct* handle, const char* subfolder,
                                                       uint32_t mode);
// The code of the last failure (sticky: success does not clear it).
FENNICK_API unsigned int UIController_GetLastError(YSQUC_Context_struct* handle, uint32_t* code);
// Writes the settings files now. Answers 1 also when the save failed; the
// code is then in UIController_GetLastError.
FENNICK_API unsigned int UIController_SaveSetting(YSQUC_Context_struct* handle);
// The pending warning string ids (the list is not emptied).
FENNICK_API unsigned int UIController_GetWarningInfo(YSQUC_Context_struct* handle, std::vector<uint32_t>* warnings);
