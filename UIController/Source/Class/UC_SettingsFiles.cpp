// The controller's settings files: the version, common, device and saved-page
// files read and written under the settings lock, deleted, set aside when
// damaged and restored; and the device settings of another folder read and
// merged into the current ones.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "Class/UC_Dat.h"
#include "Class/UC_SettingsNames.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "Header/uc_codes.h"
#include "Platform/uc_files.h"
#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// The file names start with UI and get the ending .DAT, which is what lets DeleteHostFiles find
// them by the pattern "UI*.DAT".
constexpr const char* kVersionName = "UIVER";
constexpr const char* kSavedPagesName = "UIVSP";
// The name does not begin with UI, so deleting the preferences by pattern leaves the bookmark file
// in place.
constexpr const char* kBookmarkFile = "BookMark.dat";
constexpr int32_t kLaunchDeviceWithTable = 4910;

// String keys that MergeUIIDInfo skips when a host name other than "Pqm" is set, so that saved
// settings do not replace what was given at launch.
bool IsCommandLineSettingKey(uint32_t key) {
    switch (key) {
        case 0x20001:
        case 0x2000000:
        case 0x10016:
        case 0x2040000:
        case 0x20006:
        case 0x6020000:
        case 0x20004:
        case 0x20005:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings files

void UC_UIController::NoteFailedRead(const std::string& path) { failedReads_.push_back(path); }

// Called where an error is swallowed and the caller sees just false. A lock timeout says nothing
// about the file's contents, so it is kept apart in readsHeld_. Other codes leave the flag as it
// is.
void UC_UIController::NoteQuietFailure(const foundation::CodeError& error) {
    if (error.code() == kErrLockTimeout) {
        readsHeld_ = true;
    }
}

// A read acts as a gate for the whole folder: if the version file is missing or holds another
// version, the settings files there are deleted. It therefore has to come before the other files
// are read. exists tells whether the file was there when the call began, so it can be false after
// a successful write and true after the folder was cleared.
void UC_UIController::AccessUIVersion(const std::string& folder, FILE_MODE mode, bool& exists) {
    // The lock is taken on the preferences folder even when folder is a device's own, so one lock
    // guards the files in all the folders.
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
        // A new version file now stands at this path. If it goes missing later, that again means
        // outdated settings and not a file kept aside.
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
    // Any difference counts, whether the stored version is lower or higher.
    if (version != kSettingsVersion) {
        DeleteMatching(folder, kDeleteAll);
    }
}

// Reads or writes the common file, depending on how the file was opened; one layout routine serves
// both directions, which keeps the order of the fields the same. With checkOnly the call just
// reports through exists whether the file is there.
void UC_UIController::AccessCommonUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                               bool& exists, bool checkOnly) {
    SettingsLock lock(PrefFolder());
    const std::string path = SettingsFilePath(folder, kCommonName, host);
    exists = FileExists(path);
    if (checkOnly || (mode == FILE_MODE_READ && !exists)) {
        return;
    }
    UC_UIIDInfo* main = store(ids::page::kStore);
    // The layout needs the main store in both directions, so a call made before that store exists
    // is refused before the file is opened.
    if (!main) {
        Throw(kErrBadArgument);
    }
    UC_Dat dat;
    if (mode == FILE_MODE_WRITE) {
        // The current device's name, unless a push scan runs or the launch
        // named a device of its own; then the name remembered stays.
        const uint32_t count = RegisteredDeviceCount();
        // Device numbers begin at kFirstDevice. The lower bound is tested first, so the
        // subtraction is made only when it cannot go below zero. With a count of 3, kFirstDevice +
        // 2 is index 2 and valid, and kFirstDevice + 3 is not.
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
        // The path now holds a freshly written file, so it no longer counts as kept aside.
        keptAside_.erase(path);
        return;
    }
    // A file that fails part-way leaves nothing it held: the main store and a
    // settings page made by the read go back to what they were.
    const UC_UIIDInfo mainBefore = *main;
    const bool hadCommonPage = pages_.count(ids::page::kGeneral) != 0;
    try {
        dat.Open(path, FILE_MODE_READ);
        // The layout works on a copy of the name. The remembered name changes only after the whole
        // layout has been read, so a read that breaks off earlier leaves it alone.
        std::string name = lastDeviceName_;
        AccessCommonLayout(dat, *main, pages_, name);
        lastDeviceName_ = CutToUnits(name, kMaxNameUnits);
        dat.Close();
    } catch (...) {
        *main = mainBefore;
        if (!hadCommonPage) {
            pages_.erase(ids::page::kGeneral);
        }
        // The path is noted for SetAsideFailedReads, and the error still goes on to the caller.
        NoteFailedRead(path);
        throw;
    }
}

// Works like the common file, but on all stores and pages at once. A missing file is no error on a
// read: the call returns with exists false and the current settings unchanged.
void UC_UIController::AccessUserSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                         bool& exists) {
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
        // Only reads get here, since a write has returned above. A failed write thus does not mark
        // the file as damaged.
        NoteFailedRead(path);
        throw;
    }
}

// Reports failure by its result instead of throwing, apart from running out of memory. True with
// exists false means that nothing has been saved yet; false means that the file could not be
// locked, read or written.
bool UC_UIController::AccessSavePageSettings(const std::string& folder, const std::string& host, FILE_MODE mode,
                                             bool& exists, PageMap& pagesOut) {
    const std::string path = SettingsFilePath(folder, kSavedPagesName, host);
    try {
        SettingsLock lock(PrefFolder());
        exists = FileExists(path);
        if (mode == FILE_MODE_READ && !exists) {
            return true;
        }
        UC_Dat dat;
        // The inner try lies inside the lock and covers just the file itself. A lock that times
        // out skips it, so the path is not put on the list of damaged files.
        try {
            dat.Open(path, mode);
            AccessSavedPagesLayout(dat, pagesOut);
            dat.Close();
        } catch (...) {
            // A write that fails says nothing about whether the file can be read, so only reads
            // are noted.
            if (mode == FILE_MODE_READ) {
                NoteFailedRead(path);
            }
            throw;
        }
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const foundation::CodeError& e) {
        // The error ends here, so a lock timeout has to be noted before false is returned.
        NoteQuietFailure(e);
        return false;
    } catch (...) {
        return false;
    }
}

// Writes the version file, then the common file, then the settings of the current device. The
// version file is needed for the others to last: a later read that finds none clears the folder.
// The device's file goes into that device's own folder and is left out when no registered device
// is current.
void UC_UIController::SaveSetting() {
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
void DeleteHostFiles(const std::string& folder, const std::string& host) {
    // Three cases. Without a host name, the files of all hosts go. With a usable host part, only
    // the names ending in it go: the host "Abc" gives the pattern "UI*Abc.DAT". If the host has no
    // usable part, just the two files with plain names are removed.
    if (host.empty()) {
        DeleteMatching(folder, "UI*.DAT");
    } else if (!HostPart(host).empty()) {
        DeleteMatching(folder, "UI*" + host + ".DAT");
    } else {
        for (const char* name : {"UICOM.DAT", "UIDEV.DAT"}) {
            std::error_code error;
            // With an error code passed in, removing a file that is not there counts as success.
            // An error therefore means that an existing file could not be removed, and the rest is
            // given up.
            std::filesystem::remove(folder + "/" + name, error);
            if (error) {
                Throw(CodeForErrno(error.value()));
            }
        }
    }
}

}  // namespace

// Deletes this host's settings in the preferences folder, or in one subfolder of it when a name is
// given. Mode 0 is the one that deletes; other modes return with the files and the no-save flag
// unchanged.
void UC_UIController::DeletePreference(const std::string* subfolder, uint32_t mode) {
    try {
        const std::string pref = PrefFolder();
        std::string folder = pref;
        if (subfolder) {
            // One real folder directly below the preferences folder, nothing else.
            struct stat st {};
            // The name is checked first, so an unsuitable one never becomes part of a path. lstat
            // does not follow symbolic links, so a link that points to a folder fails the
            // directory test and is refused.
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
        // The flag on the next line is set only after the deletion has gone through, so an error
        // on the way skips it.
        DeleteHostFiles(folder, HostName());
        noSave_ = true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // Failures are swallowed; the no-save flag stays clear.
    }
}

// Moves the files that failed to read out of the way, so that the next read finds them missing
// instead of failing again. The paths come from NoteFailedRead, which the read functions call.
void UC_UIController::SetAsideFailedReads() {
    std::vector<std::string> damaged = std::move(failedReads_);
    // A vector that has been moved from is valid, but its contents are not specified, so it is
    // cleared explicitly. Paths noted from here on start a new list.
    failedReads_.clear();
    // The same file may have failed in several reads. Sorting puts equal paths side by side, which
    // unique needs: b, a, b becomes a, b, and each file is moved once.
    std::sort(damaged.begin(), damaged.end());
    damaged.erase(std::unique(damaged.begin(), damaged.end()), damaged.end());
    if (damaged.empty()) {
        return;
    }
    try {
        const std::string pref = PrefFolder();
        SettingsLock lock(pref);
        for (const std::string& path : damaged) {
            // The file may have been deleted or moved since its read failed.
            if (!FileExists(path)) {
                continue;
            }
            const std::optional<std::filesystem::path> aside = foundation::keepAside(path, dispatch::wallNow());
            if (!aside) {
                continue;  // the next read fails again, and says so
            }
            // AccessUIVersion looks here when the version file is missing. Without this entry it
            // would take the folder for outdated and delete the other settings too.
            keptAside_.insert(path);
            // The count serves as the index of the new entry, so the path is added at the end.
            // With two entries it goes to index 2, and an absent list begins at 0.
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

// The id can name a page or a control. An existing page is thrown away and built again. For three
// particular controls, the custom values that belong to them are reset; other ids reset nothing.
void UC_UIController::RestoreUserSettings(int32_t id) {
    if (page(id)) {
        DeletePage(id);
        if (stores_.count(id)) {
            // currentStore_ is a plain pointer to a store that the map holds. It must be cleared
            // before the erase, or it would point to freed memory.
            if (currentStore_ == stores_[id].get()) {
                currentStore_ = nullptr;
            }
            stores_.erase(id);
        }
        // MakePage collects the controls whose values are still open, and DecideCtrlValue settles
        // them. The saved documents are fetched after that, when the page is complete.
        UndecidedControls undecided;
        pageSteps_->MakePage(undecided, {}, static_cast<uint32_t>(id));
        pageSteps_->DecideCtrlValue(undecided, CALLED_FROM_UPDATE, -1);
        pageSteps_->GetSavedEveryDocs(static_cast<uint32_t>(id));
        if (id == ids::page::kGeneral) {
            SyncDeviceChooser();
            SetOSLanguage();
        }
    } else {
        // Paper size resets the custom width and height, copy scaling and output resolution one
        // control each. The list stays empty for any other id, and the whole step below is then
        // skipped.
        std::vector<int32_t> controls;
        if (id == ids::control::kPaper) {
            controls = {ids::control::kCustomWidth, ids::control::kCustomHeight};
        } else if (id == ids::control::kCopyScaling) {
            controls = {ids::control::kCustomUnit};
        } else if (id == ids::control::kOutputResolution) {
            controls = {ids::control::kCustomRotation};
        }
        UC_Control* main = page(ids::page::kStore);
        if (!controls.empty() && main) {
            // Each control goes back to its table record and is then decided
            // again by the tables that record names (a fixed value names none,
            // and a query of a table it lacks would fail).
            UndecidedControls undecided;
            std::vector<int64_t>& entries = undecided[ids::page::kStore];
            for (int32_t control : controls) {
                if (!main->GetCtrlIDExist(control)) {
                    continue;
                }
                // The record is a copy, so changes take effect only through SetCtrlProperty.
                // Value, visibility and enabled state come from the table; the rest, including the
                // table numbers tested below, stays as it is.
                YSQUC_CtrlProperty_struct record = main->GetCtrlProperty(control);
                YSQUC_CtrlProperty_struct table;
                uiDrumlet_->GetControlProperty(&table, control);
                record.value = table.value;
                record.visible = table.visible;
                record.enable = table.enable;
                main->SetCtrlProperty(record);
                // The second argument separates the two kinds of decision: 1 for the state table,
                // 0 for the list or string table. A control with both kinds gets two entries.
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
            // The unit in the main window's data follows the length unit that is set, or 4662 when
            // none is stored.
            if (id == ids::control::kPaper) {
                const uint32_t units = UIIDInfo_GetValueNum(kUIIDLengthUnit);
                const int32_t unit =
                    units != kAbsent && units > 0 ? static_cast<int32_t>(UIIDInfo_GetValue(kUIIDLengthUnit, 0)) : 4662;
                UIIDInfo_SetValue(0x50000, unit, UIID_TYPE_VALUE);
            }
        }
    }
    SetPageID(id);
}

void UC_UIController::ExistSecurityScopeBookmarksAndCopy(const std::string& settingsFolder,
                                                         const std::string& modelFolder) {
    // Copies the model's bookmark file into the settings folder if that folder has none yet.
    // Errors are swallowed, and since nothing is returned, the caller cannot tell a copy from a
    // skip.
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

bool UC_UIController::GetDevUserSettings(const std::string& folder, StoreMap* storesOut, PageMap* pagesOut) {
    // The settings go into the caller's two maps, not into the controller's own stores and pages,
    // so nothing current changes until MergeUIIDInfo is called. False covers a missing file as
    // well as a failed read. Use the maps only after true, as a read that breaks off may leave
    // them partly filled.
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
            // Noted in the inner try, so a file that fails to read is listed for
            // SetAsideFailedReads, whereas a lock that was not obtained is not.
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

// Copies saved stores over the current ones, page by page. Each page is made current first, since
// the UIIDInfo calls below take no page id. Every way out of the loop switches back to the
// remembered page. After a failure, the keys already merged keep their new values. Without a
// current page nothing is merged.
bool UC_UIController::MergeUIIDInfo(StoreMap& temporary) {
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
                // The old list goes first, so that a shorter saved list leaves no old entries
                // behind: 5, 6, 7 with a saved 9 ends as 9 alone.
                UIIDInfo_DelValueAll(key);
                for (int32_t value : list) {
                    UIIDInfo_SetValue(key, value, GetTypeInUIID(key));
                }
            }
            for (const auto& [key, list] : saved->strings()) {
                // The test comes before the deletion, so a skipped key keeps its present strings.
                // It covers strings only; the numbers above are merged whatever their key.
                if (IsCommandLineSettingKey(key) && !host.empty() && host != "Pqm") {
                    continue;  // the value given at launch wins
                }
                UIIDInfo_DelStringAll(key);
                // Each string is written with its own index, which keeps the saved order, and with
                // its own saved length limit.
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

// Brings the controls of the current page into line with the strings now stored, as their lists
// may have grown or shrunk. Does nothing without a current page.
void UC_UIController::MergeUIIDInfo() {
    if (!currentPage_) {
        return;
    }
    for (const auto& record : currentPage_->records()) {
        if (!record) {
            continue;
        }
        // A control takes part only if both ends of its id range are set and the range is of
        // string elements. Its list is then set from the start id and the number of strings; an
        // absent list counts as 0.
        const uint32_t first = static_cast<uint32_t>(record->uiidStart);
        const uint32_t last = static_cast<uint32_t>(record->uiidEnd);
        if (first != kNoUIID && last != kNoUIID && GetTypeInUIID(first) == UIID_TYPE_STRING_ELEMENT) {
            const uint32_t count = UIIDInfo_GetStringNum(first);
            currentPage_->SetCtrlList(record->id, record->uiidStart, count == kAbsent ? 0 : count);
        }
        // A special-run code other than 4056 is an entry of the control's list.
        if (record->specialRun != 4056 &&
            std::find(record->list.begin(), record->list.end(), record->specialRun) == record->list.end()) {
            // This step follows the refresh above, so the code is looked for in the new list. One
            // that is already there is not added a second time.
            currentPage_->SetCtrlList(record->id, record->specialRun);
        }
    }
}

}  // namespace fennick
