// Merging saved page settings after the pages were rebuilt from the tables.
#include <algorithm>
#include <map>

#include "Class/UC_PageSteps.h"
#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// Ends a merge quietly: the update goes on with the settings built from the tables.
struct MergeStop {
    // Differs at each throw, so the value tells which check ended the merge.
    int code;
};

bool Listed(const YSQUC_CtrlProperty_struct& record, int32_t value) {
    return std::find(record.list.begin(), record.list.end(), value) != record.list.end();
}

}  // namespace

// The first page stored under an ID wins and later ones are ignored, so the order of calls sets
// the priority. The map gets a clone, which leaves the caller's page where it was.
void UC_PageSteps::AddSavePageSetting(PageMap& kept, int32_t pageId, const UC_Control& page) {
    if (!kept.count(pageId)) {
        kept[pageId] = page.Clone();
    }
}

// Runs as a chain in which each step needs the one before: load the stores and pages, merge the
// stores, merge the pages, then look for what was lost. The first step that returns false ends the
// chain.
void UC_PageSteps::MergePreDevSettings(const std::string& settingsFolder, uint32_t updateKind, PageMap& savedPages) {
    ClearWarningInfo();
    StoreMap stores;
    PageMap pages;
    try {
        if (!c_.GetDevUserSettings(settingsFolder, &stores, &pages)) {
            throw MergeStop{7301};
        }
        if (!c_.MergeUIIDInfo(stores)) {
            throw MergeStop{7309};
        }
        if (!MergemapPage(pages, settingsFolder, updateKind)) {
            throw MergeStop{7317};
        }
        // Runs after the page merge and only for kind 2. It writes pages that no longer exist back
        // to the save file, with savedPages as a second source.
        if (updateKind == 2 && !CheckDecreasedCtrl(pages, settingsFolder, savedPages)) {
            throw MergeStop{7327};
        }
    } catch (const MergeStop&) {
        // The merge ends here; what was merged so far stays.
    }
}

// Chooses for each transfer page in the current set which old page to merge from, and leaves the
// page as built when there is none. Returns false without touching a page if the folder is empty,
// no page is current, or the save file cannot be read.
bool UC_PageSteps::MergemapPage(PageMap& given, const std::string& folder, uint32_t updateKind) {
    const int32_t remembered = c_.GetPageID();
    if (folder.empty() || remembered == 0) {
        return false;
    }
    PageMap saved;
    // For other kinds the saved map stays empty, so a page missing from the given ones keeps its
    // table values.
    if (updateKind >= 1 && updateKind <= 3) {
        bool exists = false;
        if (!c_.AccessSavePageSettings(folder, HostName(), FILE_MODE_READ, exists, saved)) {
            return false;
        }
    }
    // Gives null both for a missing page and for an entry that holds no page.
    auto from = [](PageMap& map, int32_t page) -> UC_Control* {
        auto it = map.find(page);
        return it == map.end() ? nullptr : it->second.get();
    };
    // The IDs are collected first so that no iterator into the page map is held while merging runs
    // decisions and UI actions.
    std::vector<int32_t> ids;
    for (const auto& [page, table] : c_.pages()) {
        if (IS_TRANSFER_SETTING_PAGEID(page)) {
            ids.push_back(page);
        }
    }
    for (int32_t page : ids) {
        UC_Control* table = c_.page(page);
        if (!table) {
            continue;
        }
        // The page has to be current before its merge, because SetUIAction is called there without
        // a page ID.
        c_.SetPageID(page);
        UC_Control* source = nullptr;
        if (!given.count(page)) {
            source = from(saved, page);
        } else if (page != ids::page::kAuto) {
            // A given page goes before the saved one. The auto page has a further condition: it
            // must be effective in the current set, or it gets no source at all, and the given
            // copy is used only if it is effective there too.
            source = from(given, page);
        } else if (IsEffectiveAutoPage(c_.pages())) {
            source = IsEffectiveAutoPage(given) ? from(given, page) : from(saved, page);
        }
        if (source) {
            MergePageStting(page, *table, *source);
        }
    }
    c_.SetPageID(remembered);
    return true;
}

// Carries old values over control by control, then replays the recorded changes as UI actions.
// Controls found on only one side are skipped, so new controls keep their table value.
void UC_PageSteps::MergePageStting(int32_t pageId, UC_Control& page, const UC_Control& saved) {
    // Collected during the loop and replayed after it, so that actions run when the old values are
    // already in place.
    std::map<int32_t, int32_t> changed;
    std::vector<int32_t> ids;
    for (const auto& record : page.records()) {
        if (record) {
            ids.push_back(record->id);
        }
    }
    // Records are looked up again by ID on each turn, as earlier turns write to the page and may
    // run a decision.
    for (int32_t id : ids) {
        const YSQUC_CtrlProperty_struct* old = saved.GetCtrlPropertyAddr(id);
        YSQUC_CtrlProperty_struct* now = page.GetCtrlPropertyAddr(id);
        // Commands are never replayed: 3635 would delete this page, 3636 save mid-merge.
        if (!old || !now || IS_COMMAND_CONTROL(id)) {
            continue;
        }
        if (now->type == kPopupType) {
            if (id == 3585 || id == 3586) {
                continue;
            }
            if (Listed(*now, old->value)) {
                // On the general page a choice that is still listed is not carried over; the
                // table's value stays.
                if (pageId != ids::page::kGeneral) {
                    // Copied before the write: now points at the page's record, so a later read
                    // could give the new value and hide the change.
                    const int32_t before = now->value;
                    page.SetCtrlValue(id, old->value);
                    if (old->value != before) {
                        changed[id] = old->value;
                    }
                }
                continue;
            }
            // These lists can hold entries the table does not know, so the old value is accepted
            // unlisted. It is not recorded for replay.
            if (IS_DROPDOWN_ENABLE_ADD_DEL_ITEM(id) || id == ids::control::kOpenHugeWith) {
                page.SetCtrlValue(id, old->value);
                continue;
            }
            // Zero means no substitute. For example, an old kDocument that is no longer listed
            // becomes 4174 if that is listed, and the reverse holds too. In a model folder merge,
            // kFeeder, kDuplex and 4171 become 4173 if listed.
            int32_t substitute = 0;
            if (id == ids::control::kDocKind) {
                if (old->value == ids::kind::kDocument && Listed(*now, 4174)) {
                    substitute = 4174;
                } else if (old->value == 4174 && Listed(*now, ids::kind::kDocument)) {
                    substitute = ids::kind::kDocument;
                } else if (c_.modelFolderMerge() &&
                           (old->value == ids::kind::kFeeder || old->value == ids::kind::kDuplex ||
                            old->value == 4171) &&
                           Listed(*now, 4173)) {
                    substitute = 4173;
                    if (old->value == ids::kind::kFeeder) {
                        page.SetCtrlValue(ids::control::kLongPaper, ids::value::kOff);
                    }
                }
            }
            if (substitute != 0) {
                page.SetCtrlValue(id, substitute);
            } else {
                // Without a substitute the control is decided afresh, and its record is fetched
                // again because the list may have changed. The old value is then restored if
                // listed, or if it is 4274 or 4275; otherwise the decided value stays and the page
                // gets a warning.
                DecideOne(pageId, id, 0, CALLED_FROM_PAGE, -1);
                const YSQUC_CtrlProperty_struct* decided = page.GetCtrlPropertyAddr(id);
                if (decided && (Listed(*decided, old->value) || old->value == 4274 || old->value == 4275)) {
                    page.SetCtrlValue(id, old->value);
                } else {
                    SetWarningInfo(pageId);
                }
            }
            changed[id] = page.GetCtrlValue(id);
            continue;
        }
        // Keeps the old long paper value from overwriting the one set with the kFeeder substitute
        // above.
        if (c_.modelFolderMerge() && id == ids::control::kLongPaper) {
            continue;
        }
        // Fold buttons take the old state only when enabled on both sides, and are not replayed as
        // actions.
        if (IS_FOLDBUTTON_DISP_CTRL(id)) {
            if (now->enable == ids::value::kEnabled && old->enable == ids::value::kEnabled &&
                now->value != old->value) {
                page.SetCtrlValue(id, old->value);
            }
            continue;
        }
        if (old->value != now->value) {
            page.SetCtrlValue(id, old->value);
            changed[id] = old->value;
        }
    }
    // The per-document memory comes back with the page.
    std::vector<int32_t> kinds;
    saved.GetSavedEveryDocsKeyList(&kinds);
    for (int32_t kind : kinds) {
        for (const auto& entry : saved.savedEveryDocs().at(kind)) {
            // Zero entries are not copied, so they cannot replace a value already held for that
            // kind.
            if (entry && entry->value != 0) {
                page.SetCtrlValueInSavedEveryDocs(kind, static_cast<int32_t>(entry->id),
                                                  static_cast<int32_t>(entry->value));
            }
        }
    }
    for (const auto& [id, value] : changed) {
        SetUIAction(0, id, value);
    }
    // Comes after the replay so that the actions cannot undo it.
    if ((pageId == ids::page::kCustom || pageId == ids::page::kEmail) &&
        page.GetCtrlValue(ids::control::kDocKind) == ids::kind::kAuto) {
        page.SetCtrlValue(ids::control::kSaveDialog, ids::value::kOff);
    }
}

// Compares the given pages with the current ones. A page that is gone is kept for the save file; a
// control that is gone or hidden can raise a warning.
bool UC_PageSteps::CheckDecreasedCtrl(PageMap& given, const std::string& folder, PageMap& kept) {
    if (folder.empty()) {
        return false;
    }
    PageMap keep;
    bool anyKept = false;
    const bool autoGiven = IsEffectiveAutoPage(given);
    const bool autoNow = IsEffectiveAutoPage(c_.pages());
    try {
        for (auto& [pageId, old] : given) {
            if (!old || !IS_TRANSFER_SETTING_PAGEID(pageId) || (pageId == ids::page::kAuto && !autoGiven)) {
                continue;
            }
            UC_Control* now = c_.page(pageId);
            if (!now || (pageId == ids::page::kAuto && !autoNow)) {
                AddSavePageSetting(keep, pageId, *old);
                anyKept = true;
                continue;
            }
            for (const auto& record : old->records()) {
                if (!record || !(record->visible == ids::value::kShown || IS_FOLDBUTTON_DISP_CTRL(record->id))) {
                    continue;
                }
                const int32_t id = record->id;
                // Long paper counts as present only while enabled; for other controls existing is
                // enough.
                const bool present = now->GetCtrlIDExist(id) &&
                                     (id != ids::control::kLongPaper || now->GetCtrlEnable(id) == ids::value::kEnabled);
                if (!present) {
                    if (record->type == 3419 && (id == 3602 || id == ids::control::kShowThrough)) {
                        const int32_t kind = old->GetCtrlValue(ids::control::kDocKind);
                        const int32_t colour = old->GetCtrlValue(ids::control::kColour);
                        // No warning for black and white, nor for the auto kind on the custom and
                        // email pages, even if show-through was on.
                        const bool quiet =
                            colour == ids::colour::kBlackWhite ||
                            ((pageId == ids::page::kCustom || pageId == ids::page::kEmail) && kind == ids::kind::kAuto);
                        if (!quiet && old->GetCtrlValue(ids::control::kShowThrough) == ids::value::kOn) {
                            SetWarningInfo(pageId);
                        }
                    }
                    continue;
                }
                const bool fold = IS_FOLDBUTTON_DISP_CTRL(id);
                const bool hiddenNow = fold ? now->GetCtrlEnable(id) != ids::value::kEnabled
                                            : now->GetCtrlVisible(id) != ids::value::kShown;
                const bool shownBefore =
                    fold ? record->enable == ids::value::kEnabled : record->visible == ids::value::kShown;
                // The default is worked out last, as it reads the previous table and can throw. A
                // value equal to that default was not a changed setting, so hiding it needs no
                // warning.
                if (hiddenNow && shownBefore && IS_DELETE_WARNING_TYPE(record->type) &&
                    record->value != PreScannerDefault(pageId, *record, given)) {
                    SetWarningInfo(pageId);
                }
            }
        }
    } catch (const MergeStop&) {
        return false;
    }
    if (!anyKept) {
        return true;
    }
    // Pages lost in this update are already in keep and win over these, which in turn win over
    // those read from the file below.
    for (auto& [pageId, page] : kept) {
        if (page) {
            AddSavePageSetting(keep, pageId, *page);
        }
    }
    PageMap saved;
    bool exists = false;
    if (!c_.AccessSavePageSettings(folder, HostName(), FILE_MODE_READ, exists, saved)) {
        return false;
    }
    for (auto& [pageId, page] : saved) {
        if (page) {
            AddSavePageSetting(keep, pageId, *page);
        }
    }
    // The file's own pages were added to keep first, so the map written still contains them.
    return c_.AccessSavePageSettings(folder, HostName(), FILE_MODE_WRITE, exists, keep);
}

// Works out the value the previous table would have given this control, using the given pages as
// the state. Throws MergeStop if the table path or a needed page is missing, which makes
// CheckDecreasedCtrl return false before it writes.
int32_t UC_PageSteps::PreScannerDefault(int32_t pageId, const YSQUC_CtrlProperty_struct& record, PageMap& given) {
    const std::string* path = c_.UIIDInfo_GetString(kUIIDPreviousTable, 0);
    if (!path || path->empty()) {
        throw MergeStop{8696};
    }
    UC_UIDrumlet previous;
    previous.SetDrumletTablePath(*path, 1024);
    // With no state table to evaluate, the default is simply the value in the control's own table
    // record.
    if (record.stateTable == kNoTable || record.stateTable == kTableFromOtherList) {
        YSQUC_CtrlProperty_struct own;
        previous.GetControlProperty(&own, record.id);
        return own.value;
    }
    std::vector<YSQUC_SearchItem_struct> items;
    previous.GetSearchItemList(&items, record.id, false);
    for (YSQUC_SearchItem_struct& item : items) {
        const int32_t source = item.pageId == ids::page::kThis ? pageId : item.pageId;
        auto it = given.find(source);
        if (it == given.end()) {
            throw MergeStop{8720};
        }
        if (!it->second) {
            throw MergeStop{8727};
        }
        // The page ID control is answered with the page's own ID instead of a stored value.
        item.value = item.controlId == ids::control::kPageId ? source : it->second->GetCtrlValue(item.controlId);
        item.slot = it->second->GetCtrlValueObject(item.controlId);
        if (item.value == -1 && item.slot == 0) {
            // Not on that page: as in a decision, the table's record with its type's "off".
            YSQUC_CtrlProperty_struct own;
            previous.GetControlProperty(&own, item.controlId);
            item.slot = own.valueObject;
            item.value = own.type == 3419   ? ids::value::kOff
                         : own.type == 3420 ? ids::value::kUnselected
                         : own.type == 3421 ? ids::value::kUnfolded
                                            : -1;
        }
    }
    // The decision works on a copy, so the record being checked keeps its old value.
    YSQUC_CtrlProperty_struct decided = record;
    previous.DecideValueFromStateTable(&decided, items, UPDATE_VALUE_DEFAULT, 0, 0);
    return decided.value;
}

// Brings the push button page back from the save file if the current set has none. An existing
// page is never replaced, and a failed read or an absent page changes nothing.
void UC_PageSteps::AddAAPPushPage(const std::string& settingsFolder) {
    if (c_.pages().count(ids::page::kPushButton)) {
        return;
    }
    PageMap saved;
    bool exists = false;
    if (!c_.AccessSavePageSettings(settingsFolder, HostName(), FILE_MODE_READ, exists, saved)) {
        return;
    }
    auto it = saved.find(ids::page::kPushButton);
    if (it != saved.end() && it->second) {
        // Cloned because the saved map ends with this method.
        c_.pages()[ids::page::kPushButton] = it->second->Clone();
    }
}

}  // namespace fennick
