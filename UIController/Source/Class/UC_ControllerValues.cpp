// The controller's values by UIID, its pages and the value store of each.
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

// ---------------------------------------------------------------------------
// Values

uint32_t UC_UIController::GetValue(uint32_t uiid) {
    uint32_t value = 0;
    // The page steps get the first say: a UIID they answer as virtual never reaches the stores.
    // SetValue asks in the same order, so reads and writes of one UIID meet in the same place.
    if (pageSteps_->GetVirtualValue(uiid, &value)) {
        return value;
    }
    const uint32_t key = GetKeyInUIID(uiid);
    switch (GetTypeInUIID(uiid)) {
        case UIID_TYPE_STRING_COUNT:
            return UIIDInfo_GetStringNum(uiid);
        case UIID_TYPE_VALUE_COUNT:
            return UIIDInfo_GetValueNum(uiid);
        case UIID_TYPE_VALUE:
            return UIIDInfo_GetValue(uiid, 0);
        case UIID_TYPE_STRING:
        case UIID_TYPE_VALUE_ELEMENT:
        case UIID_TYPE_STRING_ELEMENT:
            // Elements are numbered from one above the key: key + 1 is index 0 and key + 3 is
            // index 2.
            return UIIDInfo_GetValue(uiid, uiid - key - 1);
        case UIID_TYPE_VALUE_ARRAY:
        case UIID_TYPE_STRING_ARRAY:
            // The current device; the other whole lists answer control values of
            // the pages.
            return uiid == 0x2000000 ? currentDevice_ : kAbsent;
    }
    return kAbsent;
}

void UC_UIController::SetValue(uint32_t uiid, int32_t value) {
    if (pageSteps_->SetVirtualValue(uiid, value)) {
        return;
    }
    const UIID_TYPE type = GetTypeInUIID(uiid);
    switch (type) {
        case UIID_TYPE_STRING_COUNT:
            UIIDInfo_SetStringNum(uiid, static_cast<uint32_t>(value));
            return;
        case UIID_TYPE_VALUE_COUNT:
            UIIDInfo_SetValueNum(uiid, static_cast<uint32_t>(value));
            return;
        case UIID_TYPE_VALUE_ARRAY:
        case UIID_TYPE_STRING_ARRAY:
            // Of the whole lists only the current device can be set; a write to another one is
            // dropped.
            if (uiid == 0x2000000) {
                currentDevice_ = static_cast<uint32_t>(value);
            }
            return;
        default:
            // The type goes along because the store receives only the key, which no longer tells
            // which form of UIID was used.
            UIIDInfo_SetValue(uiid, value, type);
            return;
    }
}

const std::string* UC_UIController::GetString(uint32_t uiid) {
    const uint32_t key = GetKeyInUIID(uiid);
    // Only a string element carries an index, so key + 2 reads index 1; other types read the first
    // string.
    const uint32_t index = GetTypeInUIID(uiid) == UIID_TYPE_STRING_ELEMENT ? uiid - key - 1 : 0;
    return UIIDInfo_GetString(uiid, index);
}

void UC_UIController::SetString(uint32_t uiid, const std::string& text, uint32_t length) {
    const uint32_t key = GetKeyInUIID(uiid);
    const UIID_TYPE type = GetTypeInUIID(uiid);
    const uint32_t index = type == UIID_TYPE_STRING_ELEMENT ? uiid - key - 1 : 0;
    // A page's control is found by the first UIID of its list, key + 1, since GetCtrlIDFromUIID
    // compares with uiidStart. No current page gives -1, the same as no match.
    const int32_t controlId = currentPage_ ? currentPage_->GetCtrlIDFromUIID(static_cast<int32_t>(key + 1)) : -1;
    UIIDInfo_SetString(uiid, text, length, index, type, controlId);
}

void UC_UIController::SetUIAction(int32_t actionKind, int32_t controlId, int32_t value) {
    pageSteps_->SetUIAction(actionKind, controlId, value);
}

void UC_UIController::GetWarningInfo(std::vector<uint32_t>* warnings) { pageSteps_->GetWarningInfo(warnings); }

// ---------------------------------------------------------------------------
// Pages and stores

UC_Control* UC_UIController::page(int32_t pageId) {
    // Uses find rather than the index operator, so asking for an unknown page does not create an
    // empty entry.
    auto it = pages_.find(pageId);
    return it == pages_.end() ? nullptr : it->second.get();
}

UC_UIIDInfo* UC_UIController::store(int32_t pageId) {
    auto it = stores_.find(pageId);
    return it == stores_.end() ? nullptr : it->second.get();
}

void UC_UIController::DeletePage(int32_t pageId) {
    auto it = pages_.find(pageId);
    if (it == pages_.end()) {
        return;
    }
    // currentPage_ and secondPage_ are plain pointers into pages_, so they are cleared before
    // erase frees the page. The page's store is left alone, and its values outlive the page.
    if (currentPage_ == it->second.get()) {
        currentPage_ = nullptr;
    }
    if (secondPage_ == it->second.get()) {
        secondPage_ = nullptr;
    }
    pages_.erase(it);
}

void UC_UIController::SetPageID(int32_t pageId) {
    currentPageId_ = pageId;
    // The store is made the first time a page is set and reused afterwards, so coming back to a
    // page finds its earlier values.
    auto& slot = stores_[pageId];
    if (!slot) {
        slot = std::make_unique<UC_UIIDInfo>();
    }
    currentStore_ = slot.get();
    // With no page under this id, currentPage_ keeps its former value although the id and the
    // store have already changed. The two pointers therefore need not belong to the same page.
    if (UC_Control* controls = page(pageId)) {
        currentPage_ = controls;
    }
    // The kStore page mirrors the switch: it receives the page id, the open indicator and the push
    // support answer for each control from kPushColour to kPushOutput. This is skipped while that
    // page does not exist.
    if (UC_Control* main = page(ids::page::kStore)) {
        main->SetCtrlValue(ids::control::kPageId, pageId);
        main->SetCtrlValueObject(ids::control::kPageId, 3);
        main->SetIsPageValue(pageId);
        for (int32_t control = ids::control::kPushColour; control <= ids::control::kPushOutput; ++control) {
            main->SetCtrlValue(control, static_cast<int32_t>(lldDrumlet_->GetPushSupportAnswer()));
            main->SetCtrlValueObject(control, 74);
        }
    }
}

// Selector 3 marks values that belong to the current page; other selectors share the store of
// kStore. The result is null when the store asked for does not exist, so the UIIDInfo methods
// below test it before use.
UC_UIIDInfo* UC_UIController::RouteStore(uint32_t uiid) {
    if (GetSaveFile(uiid) == 3) {
        return currentStore_;
    }
    return store(ids::page::kStore);
}

uint32_t UC_UIController::UIIDInfo_GetValue(uint32_t uiid, uint32_t index) {
    UC_UIIDInfo* s = RouteStore(uiid);
    // The full UIID picks the store, and only its key is looked up inside. A missing store reads
    // as kAbsent.
    return s ? s->GetValue(GetKeyInUIID(uiid), index) : kAbsent;
}

void UC_UIController::UIIDInfo_SetValue(uint32_t uiid, int32_t value, UIID_TYPE type) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetValue(GetKeyInUIID(uiid), value, type);
    }
}

uint32_t UC_UIController::UIIDInfo_GetValueNum(uint32_t uiid) {
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetValueNum(GetKeyInUIID(uiid)) : kAbsent;
}

void UC_UIController::UIIDInfo_SetValueNum(uint32_t uiid, uint32_t count) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetValueNum(GetKeyInUIID(uiid), count);
    }
}

void UC_UIController::UIIDInfo_DelValueAll(uint32_t uiid) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->DelValueAll(GetKeyInUIID(uiid));
    }
}

uint32_t UC_UIController::UIIDInfo_IsValue(uint32_t uiid, int32_t value) {
    UC_UIIDInfo* s = RouteStore(uiid);
    // Without a store the answer is 0, not the kAbsent of the value getters.
    return s ? s->IsValue(GetKeyInUIID(uiid), value) : 0;
}

const std::string* UC_UIController::UIIDInfo_GetString(uint32_t uiid, uint32_t index) {
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetString(GetKeyInUIID(uiid), index) : nullptr;
}

const UC_String* UC_UIController::UIIDInfo_GetStringCls(uint32_t uiid, uint32_t index) {
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetStringCls(GetKeyInUIID(uiid), index) : nullptr;
}

void UC_UIController::UIIDInfo_SetString(uint32_t uiid, const std::string& text, uint32_t maxLength, uint32_t index,
                                         UIID_TYPE type, int32_t controlId) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetString(GetKeyInUIID(uiid), text, maxLength, index, type, controlId);
    }
}

uint32_t UC_UIController::UIIDInfo_GetStringNum(uint32_t uiid) {
    UC_UIIDInfo* s = RouteStore(uiid);
    return s ? s->GetStringNum(GetKeyInUIID(uiid)) : kAbsent;
}

void UC_UIController::UIIDInfo_SetStringNum(uint32_t uiid, uint32_t count) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->SetStringNum(GetKeyInUIID(uiid), count);
    }
}

void UC_UIController::UIIDInfo_DelStringAll(uint32_t uiid) {
    if (UC_UIIDInfo* s = RouteStore(uiid)) {
        s->DelStringAll(GetKeyInUIID(uiid));
    }
}

uint32_t UC_UIController::UIIDInfo_GetPushValueNum() {
    UC_UIIDInfo* main = store(ids::page::kStore);
    return main ? main->GetPushValueNum() : 0;
}

// Reads from the store of kStore whatever the UIID's selector or the current page. It returns a
// copy, so the text stays valid when the store changes, and an empty text stands for anything
// missing.
std::string UC_UIController::MainString(uint32_t uiid, uint32_t index) {
    UC_UIIDInfo* main = store(ids::page::kStore);
    if (!main) {
        return {};
    }
    const uint32_t key = GetKeyInUIID(uiid);
    // kAbsent is tested by itself because, taken as a plain count, it could let the index through.
    if (index >= main->GetStringNum(key) || main->GetStringNum(key) == kAbsent) {
        return {};
    }
    const std::string* text = main->GetString(key, index);
    return text ? *text : std::string();
}

std::string UC_UIController::PrefFolder() { return MainString(kUIIDPrefFolder); }
std::string UC_UIController::HostName() { return MainString(kUIIDHostName); }

void UC_UIController::DeAllocateMemoryForUIIDInfo(int mode) {
    if (mode == 0) {
        stores_.clear();
        // The pointer referred to a store that was just freed.
        currentStore_ = nullptr;
        return;
    }
    if (mode != 1 && mode != 2) {
        return;
    }
    UC_UIIDInfo* saved = currentStore_;
    for (auto& [pageId, controls] : pages_) {
        // Mode 1 visits the pages other than kGeneral, mode 2 visits kGeneral alone.
        if (!controls || (mode == 1) == (pageId == ids::page::kGeneral)) {
            continue;
        }
        UC_UIIDInfo* pageStore = store(pageId);
        if (!pageStore) {
            continue;
        }
        // RouteStore answers selector 3 with currentStore_, so it is pointed at each page's store
        // in turn to make the deletions hit that page. The saved pointer is put back after the
        // loop.
        currentStore_ = pageStore;
        for (const auto& record : controls->records()) {
            if (!record) {
                continue;
            }
            const uint32_t uiid = static_cast<uint32_t>(record->uiidStart);
            // Controls with save 4141 lose their values before the selector is looked at, so this
            // applies in both modes.
            if (record->save == 4141) {
                UIIDInfo_DelValueAll(uiid);
            }
            const uint32_t selector = GetSaveFile(uiid);
            // A control with selector 1 on an ordinary page therefore keeps its values in mode 1,
            // unless its save is 4141.
            const bool wanted = mode == 1 ? (selector == 2 || selector == 3) : selector == 1;
            if (!wanted) {
                continue;
            }
            const UIID_TYPE type = GetTypeInUIID(uiid);
            // Strings and values are deleted by separate calls, so the UIID's type decides which
            // one applies.
            if (type == UIID_TYPE_STRING || type == UIID_TYPE_STRING_ELEMENT) {
                UIIDInfo_DelStringAll(uiid);
            } else {
                UIIDInfo_DelValueAll(uiid);
            }
        }
    }
    currentStore_ = saved;
}

// Mode 0 drops all pages; any other mode keeps kGeneral. The stores are not touched.
void UC_UIController::DeAllocateMemoryForMapObject(int mode) {
    if (mode == 0) {
        pages_.clear();
        currentPage_ = nullptr;
        secondPage_ = nullptr;
        return;
    }
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->first == ids::page::kGeneral) {
            ++it;
            continue;
        }
        if (currentPage_ == it->second.get()) currentPage_ = nullptr;
        if (secondPage_ == it->second.get()) secondPage_ = nullptr;
        // erase returns the next position; advancing the erased iterator would be undefined.
        it = pages_.erase(it);
    }
}

}  // namespace fennick
