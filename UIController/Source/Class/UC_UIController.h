// The settings controller behind every exported call: the value stores of the
// pages, the control pages, the table access, the device capabilities, the
// usage-log client, the settings record files and the four update kinds. Pages
// and actions go through its PageSteps, the scan records through its
// RecordSteps (Interface/page_steps.h, Interface/record_steps.h). Its code by
// subject: lifecycle, update, device and language (UC_UIController.cpp);
// values, pages and stores (UC_ControllerValues.cpp); the settings files and
// the merge of another folder's device settings (UC_SettingsFiles.cpp).
//
// One controller per handle; the handle's mutex serialises every call, so the
// controller itself is single-threaded. File access takes the cross-process
// settings lock around each single open-access-close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Class/UC_Control.h"
#include "Class/UC_Dat.h"
#include "Class/UC_Layouts.h"
#include "Class/UC_UIIDInfo.h"
#include "Interface/page_steps.h"
#include "Interface/record_steps.h"
#include "UIController.h"
#include "foundation/error.h"
#include "orb_ids.h"

namespace fennick {

class UC_ALM;
class UC_Dat;
class UC_LLDDrumlet;
class UC_UIDrumlet;

// Page ids and UIIDs the controller itself uses.
inline constexpr uint32_t kFirstDevice = 0x2000001;  // current device = kFirstDevice + index
inline constexpr uint32_t kUIIDHostName = 0x20001;
inline constexpr uint32_t kUIIDPrefFolder = 0x20007;
inline constexpr uint32_t kUIIDAlmLibrary = 0x2000E;
inline constexpr uint32_t kUIIDAppVersion = 0xA000F;
inline constexpr uint32_t kUIIDNetworkHint = 0xA0010;
inline constexpr uint32_t kUIIDLaunchFolder = 0x6020001;
inline constexpr uint32_t kUIIDModelName = 0x2000001;  // per device (element = index)
inline constexpr uint32_t kUIIDSettingsFolder = 0x2010001;
inline constexpr uint32_t kUIIDTableName = 0x2020001;
inline constexpr uint32_t kUIIDTablePath = 0x2030001;
inline constexpr uint32_t kUIIDInterface = 0x1050001;
inline constexpr uint32_t kUIIDCurrentTable = 0x2050000;
inline constexpr uint32_t kUIIDPreviousTable = 0x2060000;
inline constexpr uint32_t kUIIDLanguage = 0x10006;
inline constexpr uint32_t kUIIDLengthUnit = 0x10001;
inline constexpr uint32_t kUIIDLaunchDevice = 0x10016;
inline constexpr uint32_t kUIIDKeptAside = kUIIDSettingsKeptAside;
inline constexpr uint32_t kSettingsVersion = 23;
inline constexpr const char* kDeviceNoSelect = "DEVICE_NO_SELECT";
inline constexpr const char* kLockName = kSettingsLockName;

class UC_UIController {
  public:
    UC_UIController();
    ~UC_UIController();
    UC_UIController(const UC_UIController&) = delete;
    UC_UIController& operator=(const UC_UIController&) = delete;

    // Lifecycle.
    void Initialize();
    void Terminate();
    void Update(uint32_t kind);

    // The exported operations.
    uint32_t GetValue(uint32_t uiid);
    void SetValue(uint32_t uiid, int32_t value);
    // Null when the string does not exist.
    const std::string* GetString(uint32_t uiid);
    void SetString(uint32_t uiid, const std::string& text, uint32_t length);
    void SetUIAction(int32_t actionKind, int32_t controlId, int32_t value);
    void GetWarningInfo(std::vector<uint32_t>* warnings);
    void SaveSetting();
    // subfolder null: the preferences folder. Never throws.
    void DeletePreference(const std::string* subfolder, uint32_t mode);
    void RestoreUserSettings(int32_t id);

    // Whether the last Update met a failed read of a settings file, and those
    // files (the wrapper's recovery keeps them aside).
    bool UpdateReadFailed() const { return !failedReads_.empty(); }
    const std::vector<std::string>& FailedReads() const { return failedReads_; }
    void ClearFailedReads() { failedReads_.clear(); }
    // Keeps each file whose read failed aside as "<name>.damaged-<time>"
    // (listed under kUIIDSettingsKeptAside), so that its settings start again
    // from the tables while those of the files that read cleanly stay; a file
    // that cannot be moved stays where it is.
    void SetAsideFailedReads();
    // The recovery before the wrapper's second run of a failed Update: the
    // files whose read failed are kept aside.
    void RecoverFromFailedRead() { SetAsideFailedReads(); }
    // Whether a read of the last Update that gives up quietly (saved device
    // settings, saved pages) found the settings lock held by another program.
    bool UpdateReadsHeld() const { return readsHeld_; }

    // Pages.
    int32_t GetPageID() const { return currentPageId_; }
    void SetPageID(int32_t pageId);
    PageMap& pages() { return pages_; }
    StoreMap& stores() { return stores_; }
    UC_Control* page(int32_t pageId);
    UC_UIIDInfo* store(int32_t pageId);
    UC_Control* currentPage() { return currentPage_; }
    UC_Control* secondPage() { return secondPage_; }
    void setCurrentPage(UC_Control* page) { currentPage_ = page; }
    void setSecondPage(UC_Control* page) { secondPage_ = page; }
    // Removes one control page (clearing the pointers that name it).
    void DeletePage(int32_t pageId);

    // Devices.
    uint32_t currentDevice() const { return currentDevice_; }
    void setCurrentDevice(uint32_t device) { currentDevice_ = device; }
    // The smallest count of the four per-device lists.
    uint32_t RegisteredDeviceCount();
    const std::string& lastDeviceName() const { return lastDeviceName_; }
    const std::string& tableFileName() const { return tableFileName_; }
    const std::vector<int32_t>& startupPages() const { return startupPages_; }
    bool allPushPages() const { return allPushPages_; }
    bool noSave() const { return noSave_; }
    // Terminate writes nothing: the settings in the files were not read
    // (another program held them), and these are no better.
    void KeepFilesAsTheyAre() { noSave_ = true; }
    bool modelFolderMerge() const { return modelFolderMerge_; }

    // Parts.
    UC_UIDrumlet* uiDrumlet() { return uiDrumlet_.get(); }
    UC_LLDDrumlet* lldDrumlet() { return lldDrumlet_.get(); }
    UC_ALM* alm() { return alm_.get(); }
    PageSteps& pageSteps() { return *pageSteps_; }
    RecordSteps& recordSteps() { return *recordSteps_; }
    UTLP_SaveParam& saveParam() { return saveParam_; }

    // Store routing: a UIID whose save-file selector is 3 goes to the current
    // page's store, every other to the main store. Without that store getters
    // answer their absent value and setters do nothing.
    uint32_t UIIDInfo_GetValue(uint32_t uiid, uint32_t index);
    void UIIDInfo_SetValue(uint32_t uiid, int32_t value, UIID_TYPE type);
    uint32_t UIIDInfo_GetValueNum(uint32_t uiid);
    void UIIDInfo_SetValueNum(uint32_t uiid, uint32_t count);
    void UIIDInfo_DelValueAll(uint32_t uiid);
    uint32_t UIIDInfo_IsValue(uint32_t uiid, int32_t value);
    const std::string* UIIDInfo_GetString(uint32_t uiid, uint32_t index);
    const UC_String* UIIDInfo_GetStringCls(uint32_t uiid, uint32_t index);
    void UIIDInfo_SetString(uint32_t uiid, const std::string& text, uint32_t maxLength, uint32_t index, UIID_TYPE type,
                            int32_t controlId);
    uint32_t UIIDInfo_GetStringNum(uint32_t uiid);
    void UIIDInfo_SetStringNum(uint32_t uiid, uint32_t count);
    void UIIDInfo_DelStringAll(uint32_t uiid);
    uint32_t UIIDInfo_GetPushValueNum();
    // A string of the main store, or "" when absent.
    std::string MainString(uint32_t uiid, uint32_t index = 0);

    // Memory.
    void DeAllocateMemoryForUIIDInfo(int mode);
    void DeAllocateMemoryForMapObject(int mode);

    // Device selection and language.
    void SearchDeviceList();
    void SearchNetworkDevice();
    void SetOSLanguage();

    // Settings files (exists: whether the file was there before the access).
    void AccessUIVersion(const std::string& folder, FILE_MODE mode, bool& exists);
    void AccessCommonUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode, bool& exists,
                                  bool checkOnly);
    void AccessUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode, bool& exists);
    // Reads or writes the saved-page file of folder; false when anything failed.
    bool AccessSavePageSettings(const std::string& folder, const std::string& host, FILE_MODE mode, bool& exists,
                                PageMap& pages);
    // Copies "BookMark.dat" from modelFolder when settingsFolder has none.
    void ExistSecurityScopeBookmarksAndCopy(const std::string& settingsFolder, const std::string& modelFolder);

    // Saved settings of another folder.
    bool GetDevUserSettings(const std::string& folder, StoreMap* stores, PageMap* pages);
    bool MergeUIIDInfo(StoreMap& stores);
    void MergeUIIDInfo();

  private:
    void UpdateCommon(uint32_t kind, bool& migrate, bool& merge);
    void SyncDeviceChooser();
    void ApplyStartupPages(const std::vector<int32_t>& pushPages);
    void TerminateWrite(bool conditions);
    std::string PrefFolder();
    std::string HostName();
    UC_UIIDInfo* RouteStore(uint32_t uiid);
    void NoteFailedRead(const std::string& path);
    // A read that gives up quietly notes a lock time-out.
    void NoteQuietFailure(const foundation::CodeError& error);

    PageMap pages_;
    StoreMap stores_;
    std::unique_ptr<UC_UIDrumlet> uiDrumlet_;
    std::unique_ptr<UC_LLDDrumlet> lldDrumlet_;
    std::unique_ptr<UC_ALM> alm_;
    std::unique_ptr<PageSteps> pageSteps_;
    std::unique_ptr<RecordSteps> recordSteps_;
    UTLP_SaveParam saveParam_{};
    UC_Control* currentPage_ = nullptr;
    UC_Control* secondPage_ = nullptr;
    UC_UIIDInfo* currentStore_ = nullptr;
    int32_t currentPageId_ = 0;
    uint32_t currentDevice_ = 0;
    bool noSave_ = false;
    std::vector<int32_t> startupPages_;
    bool allPushPages_ = true;
    bool hasLaunchFolder_ = false;
    std::string launchFolder_;
    std::string lastDeviceName_;
    std::string tableFileName_;
    bool modelFolderMerge_ = false;
    std::vector<std::string> failedReads_;
    bool readsHeld_ = false;
    // Files kept aside as damaged and not written since: a version or common
    // file missing for that reason takes no other file with it.
    std::set<std::string> keptAside_;
};

}  // namespace fennick
