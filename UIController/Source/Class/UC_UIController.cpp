// The controller's lifecycle, its update and the device and language it
// settles on. Its values, pages and stores: UC_ControllerValues.cpp; its
// settings files: UC_SettingsFiles.cpp.
#include "Class/UC_UIController.h"

#include <algorithm>
#include <optional>

#include "Class/UC_ALM.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_SettingsNames.h"
#include "Class/UC_UIDrumlet.h"
#include "Header/uc_codes.h"
#include "Platform/uc_files.h"
#include "orb_ids.h"

namespace fennick {

namespace {

std::string FileNamePart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The factories get this controller while its constructor is still running. The drumlets, the main
// store and the usage log appear only in Initialize, so nothing may use them yet.
UC_UIController::UC_UIController() {
    pageSteps_ = CurrentPageStepsFactory()(*this);
    recordSteps_ = CurrentRecordStepsFactory()(*this);
}

UC_UIController::~UC_UIController() {
    // Pages and page steps may refer to each other: steps go first.
    pageSteps_.reset();
    recordSteps_.reset();
    // Pages and stores are destroyed with the members, after this body. Clearing the raw pointers
    // first leaves none that names a freed page or store.
    currentPage_ = nullptr;
    secondPage_ = nullptr;
    currentStore_ = nullptr;
}

// ---------------------------------------------------------------------------
// Lifecycle

void UC_UIController::Initialize() {
    stores_[ids::page::kStore] = std::make_unique<UC_UIIDInfo>();
    uiDrumlet_ = std::make_unique<UC_UIDrumlet>();
    uiDrumlet_->Initialize();
    lldDrumlet_ = std::make_unique<UC_LLDDrumlet>();
    lldDrumlet_->Initialize();
    alm_ = std::make_unique<UC_ALM>();
    saveParam_ = UTLP_SaveParam{};
    // No model is chosen yet: SearchDeviceList compares this text with the registered model names
    // and settles on the first device when none equals it.
    lastDeviceName_ = kDeviceNoSelect;
    tableFileName_.clear();
}

// An absent list counts as empty, so an index below the result exists in all four lists: counts of
// 3, 3, 2 and 3 give 2, and one absent list gives 0.
uint32_t UC_UIController::RegisteredDeviceCount() {
    uint32_t count = kAbsent;
    for (uint32_t key : {0x2000000u, 0x2010000u, 0x2020000u, 0x2030000u}) {
        const uint32_t n = UIIDInfo_GetStringNum(key);
        count = std::min(count, n == kAbsent ? 0u : n);
    }
    return count;
}

void UC_UIController::Terminate() {
    if (alm_) {
        alm_->CountUpBootData(0);
        alm_->Terminate();
        alm_->UnLoadALMLibrary();
    }
    UC_Control* common = page(ids::page::kGeneral);
    if (!common) {
        return;
    }
    // The device chooser names the device to save; a value outside the
    // registered devices falls back to the current device.
    const uint32_t count = RegisteredDeviceCount();
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // id. With two devices, 0x2000001 and 0x2000002 pass; 0x2000003 gives 2 and fails.
    auto valid = [&](uint32_t device) { return device >= kFirstDevice && device - kFirstDevice < count; };
    const uint32_t chosen = static_cast<uint32_t>(common->GetCtrlValue(ids::control::kDevice));
    // 0 when neither the chosen nor the current device is registered. The version and common files
    // can still be written then; only the device file is skipped.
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

// Kind 0 prepares the library, page list, launch folder and common settings, and has to come
// first. Kind 1 goes straight to UpdateCommon, kind 2 changes the device and kind 3 loads the
// settings files again; these three end in UpdateCommon unless a check stops them.
void UC_UIController::Update(uint32_t kind) {
    // Cleared before the kind is checked, so the failure report belongs to this call even when an
    // unknown kind returns at once.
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
            // The list moves out of the store, which frees the key for the pages offered later;
            // ApplyStartupPages compares the two. Push pages are then added only when the list
            // holds kAllPush. Without a list the flag keeps its value.
            allPushPages_ = false;
            startupPages_.clear();
            for (uint32_t i = 0; i < listed; ++i) {
                const int32_t pageId = static_cast<int32_t>(UIIDInfo_GetValue(kPageListKey, i));
                startupPages_.push_back(pageId);
                if (pageId == ids::page::kAllPush) {
                    allPushPages_ = true;
                }
            }
            UIIDInfo_DelValueAll(kPageListKey);
        }
        if (const std::string* folder = UIIDInfo_GetString(kUIIDLaunchFolder, 0)) {
            // Kinds 2 and 3 release store memory and then put the folder back from this copy.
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
        // The old device's settings are written while currentDevice_ still names it; the chooser's
        // new value replaces it only afterwards. An id out of range skips the write.
        if (currentDevice_ >= kFirstDevice && currentDevice_ - kFirstDevice < count) {
            AccessUserSettings(MainString(kUIIDSettingsFolder, currentDevice_ - kFirstDevice), host, FILE_MODE_WRITE,
                               exists);
        }
        if (UC_Control* common = page(ids::page::kGeneral)) {
            // The new id is not checked here; step 2 of UpdateCommon replaces one without a table
            // name by the first device.
            currentDevice_ = static_cast<uint32_t>(common->GetCtrlValue(ids::control::kDevice));
        }
        DeAllocateMemoryForUIIDInfo(1);
        DeAllocateMemoryForMapObject(1);
        if (hasLaunchFolder_) {
            UIIDInfo_SetString(kUIIDLaunchFolder, launchFolder_, kMaxNameUnits, 0, UIID_TYPE_STRING, -1);
        }
        if (alm_) {
            // The log ends for the old device, but the library stays loaded, because step 12 of
            // UpdateCommon initialises the log again.
            alm_->CountUpBootData(1);
            alm_->Terminate();
        }
    } else if (kind == 3) {
        // The check comes before any release: when the common file is missing, the update stops
        // with stores and pages still in place.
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
            // The file was there at the check but not at the real read. What matches UI* in the
            // preferences folder goes too, and the update continues with the first device.
            DeleteMatching(pref, kDeleteAll);
            currentDevice_ = kFirstDevice;
        }
    }

    bool migrate = false;
    bool merge = true;
    UpdateCommon(kind, migrate, merge);
}

// The order is fixed: the device gives the table paths, the tables give the pages, and the pages
// receive the saved values. The chooser and the start pages come last, so that saved values cannot
// replace them. migrate and merge arrive as false and true, and only kind 1 changes them.
void UC_UIController::UpdateCommon(uint32_t kind, bool& migrate, bool& merge) {
    const std::string pref = PrefFolder();
    const std::string host = HostName();
    bool exists = false;

    // 1. A first start of this host, or one that kept its device settings in
    // the older per-model folder.
    if (kind == 1) {
        AccessCommonUserSettings(pref, host, FILE_MODE_READ, exists, true);
        // A common file kept aside counts as present, so damage is not taken for a first start.
        // The folder at index 0 decides for whichever device is current: no device file there
        // means migrate. With no common file, merge turns false and step 7 takes the language from
        // the system.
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
        // Copied because the pointer refers to a string held by the store, which the writes below
        // change.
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
    // These calls cannot change places: undecided passes from MakePage to DecideCtrlValue, and
    // savedPages from AdjustSettingPageCtrls to the merge in step 7.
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
        // Folder /s and table name T give /s/T. A name that is not one plain component skips this
        // branch; merge is still true then, so the settings come from the folder itself.
        const std::string modelFolder = folder + "/" + tableName;
        modelFolderMerge_ = true;
        try {
            pageSteps_->MergePreDevSettings(modelFolder, kind, savedPages);
        } catch (...) {
            // The flag must not outlive a failed merge, as the same controller can run Update a
            // second time.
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
        if (pushPage == ids::page::kPushButton) {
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
        alm_->Initialize(MainString(kUIIDModelName, index), deviceId && !deviceId->empty() ? deviceId : std::nullopt,
                         version ? std::optional<std::string>(*version) : std::nullopt,
                         std::to_string(RegisteredDeviceCount()));
        if (version) {
            alm_->SetVersion(*version);
        }
        alm_->SetLaunchApp(HostName());
    }
}

// Every page that shows the device chooser (the main window's and the general
// page's) names the current device: pages built again from another device's
// tables start from the table's first entry.
void UC_UIController::SyncDeviceChooser() {
    // Runs after the merge, so a device value loaded from saved settings is replaced as well. Null
    // entries in the page map are skipped.
    for (auto& [id, table] : pages_) {
        if (table && table->GetCtrlIDExist(ids::control::kDevice)) {
            table->SetCtrlValue(ids::control::kDevice, static_cast<int32_t>(currentDevice_));
        }
    }
}

// Keeps the order of the start list but only the pages the store offers: a start list of 5, 9, 7
// with 7 and 9 offered leaves 9, 7. Without a start list nothing is removed, and push pages are
// added to what is there.
void UC_UIController::ApplyStartupPages(const std::vector<int32_t>& pushPages) {
    UC_Control* main = page(ids::page::kStore);
    if (!startupPages_.empty()) {
        std::vector<int32_t> offered;
        const uint32_t count = UIIDInfo_GetValueNum(kPageListKey);
        for (uint32_t i = 0; count != kAbsent && i < count; ++i) {
            offered.push_back(static_cast<int32_t>(UIIDInfo_GetValue(kPageListKey, i)));
        }
        if (main) {
            main->DelCtrlList(ids::control::kFunctions);
        }
        UIIDInfo_DelValueAll(kPageListKey);
        for (int32_t pageId : startupPages_) {
            if (pageId == ids::page::kAllPush || std::find(offered.begin(), offered.end(), pageId) == offered.end()) {
                continue;
            }
            if (main) {
                main->SetCtrlList(ids::control::kFunctions, pageId);
            }
            UIIDInfo_SetValue(kPageListKey + 1, pageId, UIID_TYPE_VALUE_ELEMENT);
        }
    }
    if (allPushPages_) {
        for (int32_t pageId : pushPages) {
            if (main) {
                main->SetCtrlList(ids::control::kFunctions, pageId);
            }
            // The cancel page is offered on the control, never as a function.
            if (pageId != ids::page::kPushCancel) {
                UIIDInfo_SetValue(kPageListKey + 1, pageId, UIID_TYPE_VALUE_ELEMENT);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Device selection and language

void UC_UIController::SearchDeviceList() {
    // The fallback is set first. An exact name match at index 2 gives 0x2000003; no match or no
    // list leaves the first device.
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

// Looks for the first model's name followed by " Network": the models A, B and A Network give
// 0x2000003. Without such a model the first device stays.
void UC_UIController::SearchNetworkDevice() {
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

void UC_UIController::SetOSLanguage() {
    UC_Control* common = page(ids::page::kGeneral);
    if (!common) {
        return;
    }
    struct Row {
        uint32_t language;
        uint32_t part;
        int32_t value;
    };
    // The first row with the language ends the search, so a language may appear only once. The
    // first four rows have a part key of their own; the others share 0x1000c.
    static constexpr Row kRows[] = {
        {1028, 0x1000e, 4402}, {1041, 0x1000b, 4413}, {1042, 0x1000f, 4414}, {2052, 0x1000d, 4401},
        {1029, 0x1000c, 4403}, {1030, 0x1000c, 4405}, {1031, 0x1000c, 4404}, {1033, 0x1000c, 4423},
        {1034, 0x1000c, 4406}, {1035, 0x1000c, 4407}, {1036, 0x1000c, 4408}, {1038, 0x1000c, 4410},
        {1040, 0x1000c, 4412}, {1043, 0x1000c, 4415}, {1044, 0x1000c, 4416}, {1045, 0x1000c, 4417},
        {1046, 0x1000c, 4418}, {1049, 0x1000c, 4419}, {1053, 0x1000c, 4420}, {1055, 0x1000c, 4422},
    };
    UC_UIIDInfo* main = store(ids::page::kStore);
    if (!main || main->GetValueNum(kUIIDLanguage) == kAbsent || main->GetValueNum(kUIIDLanguage) == 0) {
        return;
    }
    const uint32_t language = main->GetValue(kUIIDLanguage, 0);
    for (const Row& row : kRows) {
        if (row.language != language) {
            continue;
        }
        const uint32_t parts = main->GetValueNum(row.part);
        // For language 1041 the first value under 0x1000b has to be 4790 before the control takes
        // 4413. Otherwise the control keeps its value, and no other row is tried.
        if (parts != kAbsent && parts > 0 && main->GetValue(row.part, 0) == 4790) {
            common->SetCtrlValue(ids::control::kOcrLanguage, row.value);
        }
        return;
    }
}

}  // namespace fennick
