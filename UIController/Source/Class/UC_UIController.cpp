#include "Class/UC_UIController.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "Class/UC_ALM.h"
#include "Class/UC_Dat.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_UIDrumlet.h"
#include "Header/uc_codes.h"
#include "Platform/uc_files.h"
#include "dispatch/clock.h"
#include "foundation/atomic_file.h"

namespace fennick {

namespace {

constexpr const char* kVersionName = "UIVER";
constexpr const char* kCommonName = "UICOM";
constexpr const char* kDeviceName = "UIDEV";
constexpr const char* kSavedPagesName = "UIVSP";
constexpr const char* kDeleteAll = "UI*";
constexpr const char* kBookmarkFile = "BookMark.dat";
constexpr int32_t kLaunchDeviceWithTable = 4910;
constexpr uint32_t kMaxNameUnits = 1024;

bool IsCommandLineSettingKey(uint32_t key)
{
    switch (key) {
    case 0x20001:
    case 0x2000000:
    case 0x10016:
    case 0x2040000:
    case 0x20006:
    case 0x6020000:
    case 0x20004:
    case 0x20005: return true;
    default: return false;
    }
}

std::string FileNamePart(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps at most the given number of UTF-16 units of whole characters.
std::string CutToUnits(const std::string& text, uint32_t units)
{
    uint32_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        const uint32_t need = length == 4 ? 2 : 1;
        if (used + need > units) {
            break;
        }
        used += need;
        i += length;
    }
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace

UC_UIController::UC_UIController()
{
    pageSteps_ = CurrentPageStepsFactory()(*this);
    recordSteps_ = CurrentRecordStepsFactory()(*this);
}

UC_UIController::~UC_UIController()
{
    // Pages and page steps may refer to each other: steps go first.
    pageSteps_.reset();
    recordSteps_.reset();
    currentPage_ = nullptr;
    secondPage_ = nullptr;
    currentStore_ = nullptr;
}

// ---------------------------------------------------------------------------
// Lifecycle

void UC_UIController::Initialize()
{
    stores_[kMainPage] = std::make_unique<UC_UIIDInfo>();
    uiDrumlet_ = std::make_unique<UC_UIDrumlet>();
    uiDrumlet_->Initialize();
    lldDrumlet_ = std::make_unique<UC_LLDDrumlet>();
    lldDrumlet_->Initialize();
    alm_ = std::make_unique<UC_ALM>();
    saveParam_ = UTLP_SaveParam{};
    lastDeviceName_ = kDeviceNoSelect;
    tableFileName_.clear();
}

uint32_t UC_UIController::RegisteredDeviceCount()
{
    uint32_t count = kAbsent;
    for (uint32_t key : {0x2000000u, 0x2010000u, 0x2020000u, 0x2030000u}) {
        const uint32_t n = UIIDInfo_GetStringNum(key);
        count = std::min(count, n == kAbsent ? 0u : n);
    }
    return count;
}

void UC_UIController::Terminate()
{
    if (alm_) {
        alm_->CountUpBootData(0);
        alm_->Terminate();
        alm_->UnLoadALMLibrary();
    }
    UC_Control* common = page(kCommonPage);
    if (!common) {
        return;
    }
    // The device chooser names the device to save; a value outside the
    // registered devices falls back to the current device.
    const uint32_t count = RegisteredDeviceCount();
    auto valid = [&](uint32_t device) { return device >= kFirstDevice && device - kFirstDevice < count; };
    const uint32_t chosen = static_cast<uint32_t>(common->GetCtrlValue(kDeviceChooser));
    uint32_t device = valid(chosen) ? chosen : (valid(currentDevice_) ? currentDevice_ : 0);
    if (device != 0) {
        currentDevice_ = device;
    }
    if (noSave_) {
        return;
    }
    const std::string pref = PrefFolder();
    const std::string host = HostName();
    bool exists = false;
    AccessUIVersion(pref, FILE_MODE_WRITE, exists);
    AccessCommonUserSettings(pref, host, FILE_MODE_WRITE, exists, false);
    if (device != 0 && !recordSteps_->GetPushScanning()) {
        AccessUserSettings(MainString(kUIIDSettingsFolder, device - kFirstDevice), host, FILE_MODE_WRITE, exists);
    }
}

void UC_UIController::Update(uint32_t kind)
{
    failedReads_.clear();
    readsHeld_ = false;
    if (kind > 3) {
        return;
    }
    const std::string pref = PrefFolder();
    const std::string host = HostName();
    bool exists = false;

    if (kind == 0) {
        if (alm_) {
            alm_->LoadALMLibrary(MainString(kUIIDAlmLibrary));
        }
        AccessUIVersion(pref, FILE_MODE_READ, exists);
        const uint32_t listed = UIIDInfo_GetValueNum(kPageListKey);
        if (listed != kAbsent && listed > 0) {
            allPushPages_ = false;
            startupPages_.clear();
            for (uint32_t i = 0; i < listed; ++i) {
                const int32_t pageId = static_cast<int32_t>(UIIDInfo_GetValue(kPageListKey, i));
                startupPages_.push_back(pageId);
                if (pageId == 3308) {
                    allPushPages_ = true;
                }
            }
            UIIDInfo_DelValueAll(kPageListKey);
        }
        if (const std::string* folder = UIIDInfo_GetString(kUIIDLaunchFolder, 0)) {
            hasLaunchFolder_ = true;
            launchFolder_ = CutToUnits(*folder, kMaxNameUnits);
        }
        AccessCommonUserSettings(pref, host, FILE_MODE_READ, exists, false);
        if (!exists) {
            // Without a common file the device files go, unless the common
            // file was only kept aside as damaged: they read cleanly.
            if (!keptAside_.count(SettingsFilePath(pref, kCommonName, host))) {
                DeleteMatching(pref, std::string(kDeviceName) + HostPart(host) + ".DAT");
            }
            currentDevice_ = kFirstDevice;
        } else if (recordSteps_->GetPushScanning()) {
            currentDevice_ = kFirstDevice;
        }
        return;
    }

    // Without registered devices there is nothing to load and no file to touch.
    if (RegisteredDeviceCount() == 0) {
        return;
    }

    if (kind == 2) {
        const uint32_t count = RegisteredDeviceCount();
        if (currentDevice_ >= kFirstDevice && currentDevice_ - kFirstDevice < count) {
            AccessUserSettings(MainString(kUIIDSettingsFolder, currentDevice_ - kFirstDevice), host, FILE_MODE_WRITE,
                               exists);
        }
        if (UC_Control* common = page(kCommonPage)) {
            currentDevice_ = static_cast<uint32_t>(common->GetCtrlValue(kDeviceChooser));
        }
        DeAllocateMemoryForUIIDInfo(1);
        DeAllocateMemoryForMapObject(1);
        if (hasLaunchFolder_) {
            UIIDInfo_SetString(kUIIDLaunchFolder, launchFolder_, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
        }
        if (alm_) {
            alm_->CountUpBootData(1);
            alm_->Terminate();
        }
    } else if (kind == 3) {
        AccessCommonUserSettings(pref, host, FILE_MODE_READ, exists, true);
        if (!exists) {
            return;
        }
        DeAllocateMemoryForUIIDInfo(1);
        DeAllocateMemoryForUIIDInfo(2);
        DeAllocateMemoryForMapObject(0);
        currentPage_ = nullptr;
        secondPage_ = nullptr;
        AccessCommonUserSettings(pref, host, FILE_MODE_READ, exists, false);
        if (exists) {
            if (recordSteps_->GetPushScanning()) {
                currentDevice_ = kFirstDevice;
            }
            if (hasLaunchFolder_) {
                UIIDInfo_SetString(kUIIDLaunchFolder, launchFolder_, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
            }
        } else {
            DeleteMatching(pref, kDeleteAll);
            currentDevice_ = kFirstDevice;
        }
    }

    bool migrate = false;
    bool merge = true;
    UpdateCommon(kind, migrate, merge);
}

void UC_UIController::UpdateCommon(uint32_t kind, bool& migrate, bool& merge)
{
    const std::string pref = PrefFolder();
    const std::string host = HostName();
    bool exists = false;

    // 1. A first start of this host, or one that kept its device settings in
    // the older per-model folder.
    if (kind == 1) {
        AccessCommonUserSettings(pref, host, FILE_MODE_READ, exists, true);
        if (exists || keptAside_.count(SettingsFilePath(pref, kCommonName, host))) {
            const std::string folder0 = MainString(kUIIDSettingsFolder, 0);
            if (!FileExists(SettingsFilePath(folder0, kDeviceName, host))) {
                migrate = true;
            }
        } else {
            if (UIIDInfo_GetStringNum(kUIIDNetworkHint) == kAbsent) {
                SearchNetworkDevice();
            }
            merge = false;
        }
    }

    // 2. The current device, within the registered ones.
    if (currentDevice_ == 0) {
        SearchDeviceList();
    }
    const uint32_t tableNames = UIIDInfo_GetStringNum(0x2020000);
    if (currentDevice_ < kFirstDevice || tableNames == kAbsent || currentDevice_ - kFirstDevice >= tableNames) {
        currentDevice_ = kFirstDevice;
    }
    const uint32_t index = currentDevice_ - kFirstDevice;

    // 3. Capabilities and tables of the device.
    const std::string tableName = MainString(kUIIDTableName, index);
    const std::string tablePath = MainString(kUIIDTablePath, index);
    const std::string folder = MainString(kUIIDSettingsFolder, index);
    lldDrumlet_->SetDrumletTablePath(tableName);
    const uint32_t interfaces = UIIDInfo_GetValueNum(kUIIDInterface);
    lldDrumlet_->SetInterface(interfaces != kAbsent && index < interfaces ? UIIDInfo_GetValue(kUIIDInterface, index)
                                                                          : 0);
    lldDrumlet_->Update();
    uiDrumlet_->SetDrumletTablePath(tablePath, kMaxNameUnits);

    // 4, 5. The table in use, and the one before a device change.
    if (kind == 2) {
        const std::string* previous = UIIDInfo_GetString(kUIIDCurrentTable, 0);
        const std::string before = previous ? *previous : std::string();
        if (previous) {
            UIIDInfo_SetString(kUIIDPreviousTable, before, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
        }
        UIIDInfo_SetString(kUIIDCurrentTable, tablePath, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
    } else if (kind == 1) {
        UIIDInfo_SetString(kUIIDCurrentTable, tablePath, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
    }
    tableFileName_ = FileNamePart(tablePath);

    // 6. Pages, device facts, the settings page, decisions, per-document memory.
    const int32_t remembered = currentPageId_;
    std::vector<int32_t> pushPages;
    lldDrumlet_->GetPushPageID(&pushPages, uiDrumlet_->GetDrumletTableName());
    UndecidedControls undecided;
    pageSteps_->MakePage(undecided, pushPages, kAllPages);
    pageSteps_->GetDeviceAndDicInfo(index);
    PageMap savedPages;
    pageSteps_->AdjustSettingPageCtrls(folder, savedPages);
    pageSteps_->DecideCtrlValue(undecided, CALLED_FROM_UPDATE, -1);
    // Per-document memory starts here: nothing else in an update makes its entries.
    pageSteps_->GetSavedEveryDocs(kAllPages);

    // 7. Saved settings. The older per-model folder is used only when the
    // device's table name is one plain folder name.
    if (migrate && IsSafeComponent(tableName)) {
        const std::string modelFolder = folder + "/" + tableName;
        modelFolderMerge_ = true;
        try {
            pageSteps_->MergePreDevSettings(modelFolder, kind, savedPages);
        } catch (...) {
            modelFolderMerge_ = false;
            throw;
        }
        modelFolderMerge_ = false;
        ExistSecurityScopeBookmarksAndCopy(folder, modelFolder);
    } else if (merge) {
        pageSteps_->MergePreDevSettings(folder, kind, savedPages);
    } else {
        SetOSLanguage();
    }
    savedPages.clear();

    // 8. The push page, or back to the page before.
    if (recordSteps_->GetPushScanning()) {
        const uint32_t pushPage = recordSteps_->GetPushScanPageID();
        SetPageID(static_cast<int32_t>(pushPage));
        if (pushPage == 3344) {
            pageSteps_->AddAAPPushPage(folder);
        }
    } else if (remembered != 0) {
        SetPageID(remembered);
    }

    // 9.
    SyncDeviceChooser();
    // 10, 11.
    ApplyStartupPages(pushPages);

    // 12. The usage log of this start.
    if (alm_) {
        const std::optional<std::string> deviceId = lldDrumlet_->GetDeviceID();
        const std::string* version = UIIDInfo_GetString(kUIIDAppVersion, 0);
        alm_->Initialize(MainString(kUIIDModelName, index),
                         deviceId && !deviceId->empty() ? deviceId : std::nullopt,
                         version ? std::optional<std::string>(*version) : std::nullopt,
                         std::to_string(RegisteredDeviceCount()));
        if (version) {
            alm_->SetVersion(*version);
        }
        alm_->SetLaunchApp(HostName());
    }
}

void UC_UIController::SyncDeviceChooser()
{
    if (UC_Control* common = page(kCommonPage)) {
        common->SetCtrlValue(kDeviceChooser, static_cast<int32_t>(currentDevice_));
    }
}

void UC_UIController::ApplyStartupPages(const std::vector<int32_t>& pushPages)
{
    UC_Control* main = page(kMainPage);
    if (!startupPages_.empty()) {
        std::vector<int32_t> offered;
        const uint32_t count = UIIDInfo_GetValueNum(kPageListKey);
        for (uint32_t i = 0; count != kAbsent && i < count; ++i) {
            offered.push_back(static_cast<int32_t>(UIIDInfo_GetValue(kPageListKey, i)));
        }
        if (main) {
            main->DelCtrlList(kPageListControl);
        }
        UIIDInfo_DelValueAll(kPageListKey);
        for (int32_t pageId : startupPages_) {
            if (pageId == 3308 || std::find(offered.begin(), offered.end(), pageId) == offered.end()) {
                continue;
            }
            if (main) {
                main->SetCtrlList(kPageListControl, pageId);
            }
            UIIDInfo_SetValue(kPageListKey + 1, pageId, UIID_TYPE_VALUE_ELEMENT);
        }
    }
    if (allPushPages_) {
        for (int32_t pageId : pushPages) {
            if (main) {
                main->SetCtrlList(kPageListControl, pageId);
            }
            // The cancel page is offered on the control, never as a function.
            if (pageId != 3334) {
                UIIDInfo_SetValue(kPageListKey + 1, pageId, UIID_TYPE_VALUE_ELEMENT);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Values

uint32_t UC_UIController::GetValue(uint32_t uiid)
{
    uint32_t value = 0;
    if (pageSteps_->GetVirtualValue(uiid, &value)) {
        return value;
    }
    const uint32_t key = GetKeyInUIID(uiid);
    switch (GetTypeInUIID(uiid)) {
    case UIID_TYPE_STRING_COUNT: return UIIDInfo_GetStringNum(uiid);
    case UIID_TYPE_VALUE_COUNT: return UIIDInfo_GetValueNum(uiid);
    case UIID_TYPE_VALUE: return UIIDInfo_GetValue(uiid, 0);
    case UIID_TYPE_STRING:
    case UIID_TYPE_VALUE_ELEMENT:
    case UIID_TYPE_STRING_ELEMENT: return UIIDInfo_GetValue(uiid, uiid - key - 1);
    case UIID_TYPE_VALUE_ARRAY:
    case UIID_TYPE_STRING_ARRAY:
        // The current device; the other whole lists answer control values of
        // the pages.
        return uiid == 0x2000000 ? currentDevice_ : kAbsent;
    }
    return kAbsent;
}

void UC_UIController::SetValue(uint32_t uiid, int32_t value)
{
    if (pageSteps_->SetVirtualValue(uiid, value)) {
        return;
    }
    const UIID_TYPE type = GetTypeInUIID(uiid);
    switch (type) {
    case UIID_TYPE_STRING_COUNT: UIIDInfo_SetStringNum(uiid, static_cast<uint32_t>(value)); return;
    case UIID_TYPE_VALUE_COUNT: UIIDInfo_SetValueNum(uiid, static_cast<uint32_t>(value)); return;
    case UIID_TYPE_VALUE_ARRAY:
    case UIID_TYPE_STRING_ARRAY:
        if (uiid == 0x2000000) {
            currentDevice_ = static_cast<uint32_t>(value);
        }
        return;
    default: UIIDInfo_SetValue(uiid, value, type); return;
    }
}

const std::string* UC_UIController::GetString(uint32_t uiid)
{
    const uint32_t key = GetKeyInUIID(uiid);
    const uint32_t index = GetTypeInUIID(uiid) == UIID_TYPE_STRING_ELEMENT ? uiid - key - 1 : 0;
    return UIIDInfo_GetString(uiid, index);
}

void UC_UIController::SetString(uint32_t uiid, const std::string& text, uint32_t length)
{
    const uint32_t key = GetKeyInUIID(uiid);
    const UIID_TYPE type = GetTypeInUIID(uiid);
    const uint32_t index = type == UIID_TYPE_STRING_ELEMENT ? uiid - key - 1 : 0;
    const int32_t controlId = currentPage_ ? currentPage_->GetCtrlIDFromUIID(static_cast<int32_t>(key + 1)) : -1;
    UIIDInfo_SetString(uiid, text, length, index, type, controlId);
}

void UC_UIController::SetUIAction(int32_t actionKind, int32_t controlId, int32_t value)
{
    pageSteps_->SetUIAction(actionKind, controlId, value);
}

void UC_UIController::GetWarningInfo(std::vector<uint32_t>* warnings) { pageSteps_->GetWarningInfo(warnings); }

// ---------------------------------------------------------------------------
// Pages and stores

UC_Control* UC_UIController::page(int32_t pageId)
{
    auto it = pages_.find(pageId);
    return it == pages_.end() ? nullptr : it->second.get();
}

UC_UIIDInfo* UC_UIController::store(int32_t pageId)
{
    auto it = stores_.find(pageId);
    return it == stores_.end() ? nullptr : it->second.get();
}

void UC_UIController::DeletePage(int32_t pageId)
{
    auto it = pages_.find(pageId);
    if (it == pages_.end()) {
        return;
    }
    if (currentPage_ == it->second.get()) {
        currentPage_ = nullptr;
    }
    if (secondPage_ == it->second.get()) {
        secondPage_ = nullptr;
    }
    pages_.erase(it);
}

void UC_UIController::SetPageID(int32_t pageId)
{
    currentPageId_ = pageId;
    auto& slot = stores_[pageId];
    if (!slot) {
        slot = std::make_unique<UC_UIIDInfo>();
    }
    currentStore_ = slot.get();
    if (UC_Control* controls = page(pageId)) {
        currentPage_ = controls;
    }
    if (UC_Control* main = page(kMainPage)) {
        main->SetCtrlValue(3653, pageId);
        main->SetCtrlValueObject(3653, 3);
        main->SetIsPageValue(pageId);
        for (int32_t control = 3658; control <= 3668; ++control) {
            main->SetCtrlValue(control, static_cast<int32_t>(lldDrumlet_->GetPushSupportAnswer()));
            main->SetCtrlValueObject(control, 74);
        }
    }
}

UC_UIIDInfo* UC_UIController::RouteStore(uint32_t uiid)
{
    if (GetSaveFile(uiid) == 3) {
        return currentStore_;
    }
    return store(kMainPage);
}

uint32_t UC_UIController::UIIDInfo_GetValue(uint32_t uiid, uint32_t index)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetValue(GetKeyInUIID(uiid), index) : kAbsent;
}

void UC_UIController::UIIDInfo_SetValue(uint32_t uiid, int32_t value, UIID_TYPE type)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetValue(GetKeyInUIID(uiid), value, type);
    }
}

uint32_t UC_UIController::UIIDInfo_GetValueNum(uint32_t uiid)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetValueNum(GetKeyInUIID(uiid)) : kAbsent;
}

void UC_UIController::UIIDInfo_SetValueNum(uint32_t uiid, uint32_t count)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetValueNum(GetKeyInUIID(uiid), count);
    }
}

void UC_UIController::UIIDInfo_DelValueAll(uint32_t uiid)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->DelValueAll(GetKeyInUIID(uiid));
    }
}

uint32_t UC_UIController::UIIDInfo_IsValue(uint32_t uiid, int32_t value)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->IsValue(GetKeyInUIID(uiid), value) : 0;
}

const std::string* UC_UIController::UIIDInfo_GetString(uint32_t uiid, uint32_t index)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetString(GetKeyInUIID(uiid), index) : nullptr;
}

const UC_String* UC_UIController::UIIDInfo_GetStringCls(uint32_t uiid, uint32_t index)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetStringCls(GetKeyInUIID(uiid), index) : nullptr;
}

void UC_UIController::UIIDInfo_SetString(uint32_t uiid, const std::string& text, uint32_t maxLength, uint32_t index,
                                         UIID_TYPE type, int32_t controlId)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetString(GetKeyInUIID(uiid), text, maxLength, index, type, controlId);
    }
}

uint32_t UC_UIController::UIIDInfo_GetStringNum(uint32_t uiid)
{
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetStringNum(GetKeyInUIID(uiid)) : kAbsent;
}

void UC_UIController::UIIDInfo_SetStringNum(uint32_t uiid, uint32_t count)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetStringNum(GetKeyInUIID(uiid), count);
    }
}

void UC_UIController::UIIDInfo_DelStringAll(uint32_t uiid)
{
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->DelStringAll(GetKeyInUIID(uiid));
    }
}

uint32_t UC_UIController::UIIDInfo_GetPushValueNum()
{
    UC_UIIDInfo* main = store(kMainPage);
    return main ? main->GetPushValueNum() : 0;
}

std::string UC_UIController::MainString(uint32_t uiid, uint32_t index)
{
    UC_UIIDInfo* main = store(kMainPage);
    if (!main) {
        return {};
    }
    const uint32_t key = GetKeyInUIID(uiid);
    if (index >= main->GetStringNum(key) || main->GetStringNum(key) == kAbsent) {
        return {};
    }
    const std::string* text = main->GetString(key, index);
    return text ? *text : std::string();
}

std::string UC_UIController::PrefFolder() { return MainString(kUIIDPrefFolder); }
std::string UC_UIController::HostName() { return MainString(kUIIDHostName); }

void UC_UIController::DeAllocateMemoryForUIIDInfo(int mode)
{
    if (mode == 0) {
        stores_.clear();
        currentStore_ = nullptr;
        return;
    }
    if (mode != 1 && mode != 2) {
        return;
    }
    UC_UIIDInfo* saved = currentStore_;
    for (auto& [pageId, controls] : pages_) {
        if (!controls || (mode == 1) == (pageId == kCommonPage)) {
            continue;
        }
        UC_UIIDInfo* pageStore = store(pageId);
        if (!pageStore) {
            continue;
        }
        currentStore_ = pageStore;
        for (const auto& record : controls->records()) {
            if (!record) {
                continue;
            }
            const uint32_t uiid = static_cast<uint32_t>(record->uiidStart);
            if (record->save == 4141) {
                UIIDInfo_DelValueAll(uiid);
            }
            const uint32_t selector = GetSaveFile(uiid);
            const bool wanted = mode == 1 ? (selector == 2 || selector == 3) : selector == 1;
            if (!wanted) {
                continue;
            }
            const UIID_TYPE type = GetTypeInUIID(uiid);
            if (type == UIID_TYPE_STRING || type == UIID_TYPE_STRING_ELEMENT) {
                UIIDInfo_DelStringAll(uiid);
            } else {
                UIIDInfo_DelValueAll(uiid);
            }
        }
    }
    currentStore_ = saved;
}

void UC_UIController::DeAllocateMemoryForMapObject(int mode)
{
    if (mode == 0) {
        pages_.clear();
        currentPage_ = nullptr;
        secondPage_ = nullptr;
        return;
    }
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->first == kCommonPage) {
            ++it;
            continue;
        }
        if (currentPage_ == it->second.get()) currentPage_ = nullptr;
        if (secondPage_ == it->second.get()) secondPage_ = nullptr;
        it = pages_.erase(it);
    }
}

// ---------------------------------------------------------------------------
// Device selection and language

void UC_UIController::SearchDeviceList()
{
    currentDevice_ = kFirstDevice;
    const uint32_t count = UIIDInfo_GetStringNum(kUIIDModelName);
    for (uint32_t i = 0; count != kAbsent && i < count; ++i) {
        const std::string* name = UIIDInfo_GetString(kUIIDModelName, i);
        if (name && *name == lastDeviceName_) {
            currentDevice_ = kFirstDevice + i;
            return;
        }
    }
}

void UC_UIController::SearchNetworkDevice()
{
    currentDevice_ = kFirstDevice;
    const uint32_t count = UIIDInfo_GetStringNum(kUIIDModelName);
    if (count == kAbsent || count == 0) {
        return;
    }
    const std::string* first = UIIDInfo_GetString(kUIIDModelName, 0);
    const std::string wanted = (first ? *first : std::string()) + " Network";
    for (uint32_t i = 0; i < count; ++i) {
        const std::string* name = UIIDInfo_GetString(kUIIDModelName, i);
        if (name && *name == wanted) {
            currentDevice_ = kFirstDevice + i;
            return;
        }
    }
}

void UC_UIController::SetOSLanguage()
{
    UC_Control* common = page(kCommonPage);
    if (!common) {
        return;
    }
    struct Row {
        uint32_t language;
        uint32_t part;
        int32_t value;
    };
    static constexpr Row kRows[] = {
        {1028, 0x1000e, 4402}, {1041, 0x1000b, 4413}, {1042, 0x1000f, 4414}, {2052, 0x1000d, 4401},
        {1029, 0x1000c, 4403}, {1030, 0x1000c, 4405}, {1031, 0x1000c, 4404}, {1033, 0x1000c, 4423},
        {1034, 0x1000c, 4406}, {1035, 0x1000c, 4407}, {1036, 0x1000c, 4408}, {1038, 0x1000c, 4410},
        {1040, 0x1000c, 4412}, {1043, 0x1000c, 4415}, {1044, 0x1000c, 4416}, {1045, 0x1000c, 4417},
        {1046, 0x1000c, 4418}, {1049, 0x1000c, 4419}, {1053, 0x1000c, 4420}, {1055, 0x1000c, 4422},
    };
    UC_UIIDInfo* main = store(kMainPage);
    if (!main || main->GetValueNum(kUIIDLanguage) == kAbsent || main->GetValueNum(kUIIDLanguage) == 0) {
        return;
    }
    const uint32_t language = main->GetValue(kUIIDLanguage, 0);
    for (const Row& row : kRows) {
        if (row.language != language) {
            continue;
        }
        const uint32_t parts = main->GetValueNum(row.part);
        if (parts != kAbsent && parts > 0 && main->GetValue(row.part, 0) == 4790) {
            common->SetCtrlValue(kOcrLanguage, row.value);
        }
        return;
    }
}

// ---------------------------------------------------------------------------
// Settings files

void UC_UIController::NoteFailedRead(const std::string& path) { failedReads_.push_back(path); }

void UC_UIController::NoteQuietFailure(const foundation::CodeError& error)
{
    if (error.code() == kErrLockTimeout) {
        readsHeld_ = true;
    }
}

void UC_UIController::AccessUIVersion(const std::string& folder, FILE_MODE mode, bool& exists)
{
    SettingsLock lock(PrefFolder());
    const std::string path = folder + "/" + kVersionName + ".DAT";
    exists = FileExists(path);
    if (mode == FILE_MODE_READ && !exists) {
        // Missing because it was kept aside as damaged: the others stay.
        if (!keptAside_.count(path)) {
            DeleteMatching(folder, kDeleteAll);
        }
        return;
    }
    UC_Dat dat;
    if (mode == FILE_MODE_WRITE) {
        dat.Open(path, FILE_MODE_WRITE);
        dat.IntWrite(0, kSettingsVersion);
        dat.Close();
        keptAside_.erase(path);
        return;
    }
    // A version file that cannot be read is damaged, not outdated: it is kept
    // aside after the update, and the other files are read as they are.
    uint32_t version = 0;
    try {
        dat.Open(path, FILE_MODE_READ);
        dat.IntRead(0, version);
        dat.Close();
    } catch (const foundation::CodeError&) {
        NoteFailedRead(path);
        return;
    }
    if (version != kSettingsVersion) {
        DeleteMatching(folder, kDeleteAll);
    }
}

void UC_UIController::AccessCommonUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                               bool& exists, bool checkOnly)
{
    SettingsLock lock(PrefFolder());
    const std::string path = SettingsFilePath(folder, kCommonName, host);
    exists = FileExists(path);
    if (checkOnly || (mode == FILE_MODE_READ && !exists)) {
        return;
    }
    UC_UIIDInfo* main = store(kMainPage);
    if (!main) {
        Throw(kErrBadArgument);
    }
    UC_Dat dat;
    if (mode == FILE_MODE_WRITE) {
        // The current device's name, unless a push scan runs or the launch
        // named a device of its own; then the name remembered stays.
        const uint32_t count = RegisteredDeviceCount();
        const bool deviceValid = currentDevice_ >= kFirstDevice && currentDevice_ - kFirstDevice < count;
        const uint32_t launchCount = main->GetValueNum(kUIIDLaunchDevice);
        const bool launchDevice = launchCount != kAbsent && launchCount > 0 &&
                                  main->GetValue(kUIIDLaunchDevice, 0) == static_cast<uint32_t>(kLaunchDeviceWithTable);
        std::string name = lastDeviceName_;
        if (!recordSteps_->GetPushScanning() && !launchDevice && deviceValid) {
            name = MainString(kUIIDModelName, currentDevice_ - kFirstDevice);
        }
        dat.Open(path, FILE_MODE_WRITE);
        AccessCommonLayout(dat, *main, pages_, name);
        dat.Close();
        keptAside_.erase(path);
        return;
    }
    // A file that fails part-way leaves nothing it held: the main store and a
    // settings page made by the read go back to what they were.
    const UC_UIIDInfo mainBefore = *main;
    const bool hadCommonPage = pages_.count(kCommonPage) != 0;
    try {
        dat.Open(path, FILE_MODE_READ);
        std::string name = lastDeviceName_;
        AccessCommonLayout(dat, *main, pages_, name);
        lastDeviceName_ = CutToUnits(name, kMaxNameUnits);
        dat.Close();
    } catch (...) {
        *main = mainBefore;
        if (!hadCommonPage) {
            pages_.erase(kCommonPage);
        }
        NoteFailedRead(path);
        throw;
    }
}

void UC_UIController::AccessUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                         bool& exists)
{
    SettingsLock lock(PrefFolder());
    const std::string path = SettingsFilePath(folder, kDeviceName, host);
    exists = FileExists(path);
    if (mode == FILE_MODE_READ && !exists) {
        return;
    }
    UC_Dat dat;
    if (mode == FILE_MODE_WRITE) {
        dat.Open(path, FILE_MODE_WRITE);
        AccessDeviceLayout(dat, stores_, pages_);
        dat.Close();
        return;
    }
    try {
        dat.Open(path, FILE_MODE_READ);
        AccessDeviceLayout(dat, stores_, pages_);
        dat.Close();
    } catch (...) {
        NoteFailedRead(path);
        throw;
    }
}

bool UC_UIController::AccessSavePageSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                             bool& exists, PageMap& pagesOut)
{
    const std::string path = SettingsFilePath(folder, kSavedPagesName, host);
    try {
        SettingsLock lock(PrefFolder());
        exists = FileExists(path);
        if (mode == FILE_MODE_READ && !exists) {
            return true;
        }
        UC_Dat dat;
        try {
            dat.Open(path, mode);
            AccessSavedPagesLayout(dat, pagesOut);
            dat.Close();
        } catch (...) {
            if (mode == FILE_MODE_READ) {
                NoteFailedRead(path);
            }
            throw;
        }
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const foundation::CodeError& e) {
        NoteQuietFailure(e);
        return false;
    } catch (...) {
        return false;
    }
}

void UC_UIController::SaveSetting()
{
    const std::string pref = PrefFolder();
    const std::string host = HostName();
    bool exists = false;
    AccessUIVersion(pref, FILE_MODE_WRITE, exists);
    AccessCommonUserSettings(pref, host, FILE_MODE_WRITE, exists, false);
    const uint32_t count = RegisteredDeviceCount();
    if (currentDevice_ >= kFirstDevice && currentDevice_ - kFirstDevice < count) {
        AccessUserSettings(MainString(kUIIDSettingsFolder, currentDevice_ - kFirstDevice), host, FILE_MODE_WRITE,
                           exists);
    }
}

namespace {

// The files of one host in folder, as DeletePreference mode 0 deletes them.
void DeleteHostFiles(const std::string& folder, const std::string& host)
{
    if (host.empty()) {
        DeleteMatching(folder, "UI*.DAT");
    } else if (!HostPart(host).empty()) {
        DeleteMatching(folder, "UI*" + host + ".DAT");
    } else {
        for (const char* name : {"UICOM.DAT", "UIDEV.DAT"}) {
            std::error_code error;
            std::filesystem::remove(folder + "/" + name, error);
            if (error) {
                Throw(CodeForErrno(error.value()));
            }
        }
    }
}

}  // namespace

void UC_UIController::DeletePreference(const std::string* subfolder, uint32_t mode)
{
    try {
        const std::string pref = PrefFolder();
        std::string folder = pref;
        if (subfolder) {
            // One real folder directly below the preferences folder, nothing else.
            struct stat st {};
            if (!IsSafeComponent(*subfolder) || ::lstat((pref + "/" + *subfolder).c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode)) {
                return;
            }
            folder += "/" + *subfolder;
        }
        SettingsLock lock(pref);
        if (mode != 0) {
            return;
        }
        DeleteHostFiles(folder, HostName());
        noSave_ = true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // Failures are swallowed; the no-save flag stays clear.
    }
}

void UC_UIController::SetAsideFailedReads()
{
    std::vector<std::string> damaged = std::move(failedReads_);
    failedReads_.clear();
    std::sort(damaged.begin(), damaged.end());
    damaged.erase(std::unique(damaged.begin(), damaged.end()), damaged.end());
    if (damaged.empty()) {
        return;
    }
    try {
        const std::string pref = PrefFolder();
        SettingsLock lock(pref);
        for (const std::string& path : damaged) {
            if (!FileExists(path)) {
                continue;
            }
            const std::optional<std::filesystem::path> aside = foundation::keepAside(path, dispatch::wallNow());
            if (!aside) {
                continue;  // the next read fails again, and says so
            }
            keptAside_.insert(path);
            const uint32_t count = UIIDInfo_GetStringNum(kUIIDKeptAside);
            UIIDInfo_SetString(kUIIDKeptAside + 1, aside->string(), kMaxNameUnits, count == kAbsent ? 0 : count,
                               UIID_TYPE_STRING_ELEMENT, -1);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // The lock was not obtained: the files stay, and the retry reports
        // what still fails.
    }
}

void UC_UIController::RestoreUserSettings(int32_t id)
{
    if (page(id)) {
        DeletePage(id);
        if (stores_.count(id)) {
            if (currentStore_ == stores_[id].get()) {
                currentStore_ = nullptr;
            }
            stores_.erase(id);
        }
        UndecidedControls undecided;
        pageSteps_->MakePage(undecided, {}, static_cast<uint32_t>(id));
        pageSteps_->DecideCtrlValue(undecided, CALLED_FROM_UPDATE, -1);
        pageSteps_->GetSavedEveryDocs(static_cast<uint32_t>(id));
        if (id == kCommonPage) {
            SyncDeviceChooser();
            SetOSLanguage();
        }
    } else {
        std::vector<int32_t> controls;
        if (id == 3574) {
            controls = {3676, 3677};
        } else if (id == 3584) {
            controls = {3678};
        } else if (id == 3773) {
            controls = {3774};
        }
        UC_Control* main = page(kMainPage);
        if (!controls.empty() && main) {
            // Each control goes back to its table record and is then decided
            // again by the tables that record names (a fixed value names none,
            // and a query of a table it lacks would fail).
            UndecidedControls undecided;
            std::vector<int64_t>& entries = undecided[kMainPage];
            for (int32_t control : controls) {
                if (!main->GetCtrlIDExist(control)) {
                    continue;
                }
                YSQUC_CtrlProperty_struct record = main->GetCtrlProperty(control);
                YSQUC_CtrlProperty_struct table;
                uiDrumlet_->GetControlProperty(&table, control);
                record.value = table.value;
                record.visible = table.visible;
                record.enable = table.enable;
                main->SetCtrlProperty(record);
                if (record.stateTable != kNoTable) {
                    entries.push_back(UndecidedEntry(control, 1));
                }
                if (record.listTable != kNoTable || record.stringTable != kNoTable) {
                    entries.push_back(UndecidedEntry(control, 0));
                }
            }
            if (!entries.empty()) {
                pageSteps_->DecideCtrlValue(undecided, CALLED_FROM_UPDATE, -1);
            }
            if (id == 3574) {
                const uint32_t units = UIIDInfo_GetValueNum(kUIIDLengthUnit);
                const int32_t unit = units != kAbsent && units > 0
                                         ? static_cast<int32_t>(UIIDInfo_GetValue(kUIIDLengthUnit, 0))
                                         : 4662;
                UIIDInfo_SetValue(0x50000, unit, UIID_TYPE_VALUE);
            }
        }
    }
    SetPageID(id);
}

void UC_UIController::ExistSecurityScopeBookmarksAndCopy(const std::string& settingsFolder,
                                                         const std::string& modelFolder)
{
    try {
        if (settingsFolder.empty() || modelFolder.empty()) {
            return;
        }
        const std::string target = settingsFolder + "/" + kBookmarkFile;
        const std::string source = modelFolder + "/" + kBookmarkFile;
        if (FileExists(target) || !FileExists(source)) {
            return;
        }
        std::string bytes;
        ReadWholeFile(source, bytes, UC_Dat::kMaxFileBytes);
        if (FileExists(target)) {
            return;  // never overwrites
        }
        CommitFile(target, bytes);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Saved settings of another folder

bool UC_UIController::GetDevUserSettings(const std::string& folder, StoreMap* storesOut, PageMap* pagesOut)
{
    if (!storesOut || !pagesOut || PrefFolder().empty()) {
        return false;
    }
    const std::string path = SettingsFilePath(folder, kDeviceName, HostName());
    try {
        SettingsLock lock(PrefFolder());
        if (!FileExists(path)) {
            return false;
        }
        try {
            UC_Dat dat;
            dat.Open(path, FILE_MODE_READ);
            AccessDeviceLayout(dat, *storesOut, *pagesOut);
            dat.Close();
        } catch (...) {
            NoteFailedRead(path);
            throw;
        }
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const foundation::CodeError& e) {
        NoteQuietFailure(e);
        return false;
    } catch (...) {
        return false;
    }
}

bool UC_UIController::MergeUIIDInfo(StoreMap& temporary)
{
    const int32_t remembered = currentPageId_;
    if (remembered == 0) {
        return false;
    }
    const std::string host = HostName();
    try {
        for (auto& [pageId, saved] : temporary) {
            if (!saved) {
                continue;
            }
            SetPageID(pageId);
            for (const auto& [key, list] : saved->values()) {
                UIIDInfo_DelValueAll(key);
                for (int32_t value : list) {
                    UIIDInfo_SetValue(key, value, GetTypeInUIID(key));
                }
            }
            for (const auto& [key, list] : saved->strings()) {
                if (IsCommandLineSettingKey(key) && !host.empty() && host != "Pqm") {
                    continue;  // the value given at launch wins
                }
                UIIDInfo_DelStringAll(key);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    UIIDInfo_SetString(key, list[i].text, list[i].maxLength, static_cast<uint32_t>(i),
                                       UIID_TYPE_STRING_ELEMENT, -1);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        SetPageID(remembered);
        throw;
    } catch (...) {
        SetPageID(remembered);
        return false;
    }
    SetPageID(remembered);
    return true;
}

void UC_UIController::MergeUIIDInfo()
{
    if (!currentPage_) {
        return;
    }
    for (const auto& record : currentPage_->records()) {
        if (!record) {
            continue;
        }
        const uint32_t first = static_cast<uint32_t>(record->uiidStart);
        const uint32_t last = static_cast<uint32_t>(record->uiidEnd);
        if (first != kNoUIID && last != kNoUIID && GetTypeInUIID(first) == UIID_TYPE_STRING_ELEMENT) {
            const uint32_t count = UIIDInfo_GetStringNum(first);
            currentPage_->SetCtrlList(record->id, record->uiidStart, count == kAbsent ? 0 : count);
        }
        // A special-run code other than 4056 is an entry of the control's list.
        if (record->specialRun != 4056 &&
            std::find(record->list.begin(), record->list.end(), record->specialRun) == record->list.end()) {
            currentPage_->SetCtrlList(record->id, record->specialRun);
        }
    }
}

}  // namespace fennick
