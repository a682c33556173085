// User actions, pending warnings, the virtual UIIDs and the save-dialog copy.
#include <algorithm>

#include "Class/UC_ALM.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_PageSteps.h"
#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// SetVirtualValue uses this to see when a page change enters or leaves a save dialog, which is
// when settings are copied.
bool IsSaveDialogPage(int32_t page) { return page == ids::page::kSaveDialog || page == ids::page::kSaveDialogPdf; }

}  // namespace

// ---------------------------------------------------------------------------
// Actions

void UC_PageSteps::RunCommand(int32_t id) {
    // The counter object may be null. The counting commands then do nothing, while 3635 and 3636
    // still run because they do not use it.
    UC_ALM* alm = c_.alm();
    switch (id) {
        case ids::control::kHelp:
            if (alm) alm->IncrementHelpMain();
            return;
        case 3633:
            if (alm) alm->IncrementHelpScan();
            return;
        case 3634:
            if (alm) alm->IncrementHelpSpecial();
            return;
        case 3637:
            if (alm) alm->IncrementHelpStitch();
            return;
        case ids::control::kRotateLeft:
        case ids::control::kRotateRight:
            if (alm) alm->SetRotateImage(1);
            return;
        case 0x50027:
            if (alm) alm->IncrementHelpAcrobatDCOK();
            return;
        case 0x50028:
            if (alm) alm->IncrementHelpAcrobatDCCalcel();
            return;
        case 0x50029:
            if (alm) alm->IncrementHelpErrorPage();
            return;
        case 0x50030:
            if (alm) alm->IncrementSetPassword();
            return;
        case 0x5003A:
            if (alm) alm->IncrementPageMove();
            return;
        case 0x5003B:
            if (alm) alm->IncrementDispZoomImage();
            return;
        case 0x5003D:
            if (alm) alm->IncrementAddImage();
            return;
        case 0x5003E:
            if (alm) alm->IncrementDeleteImage();
            return;
        case 3635:
            c_.RestoreUserSettings(c_.GetPageID());
            return;
        case 3636: {
            // The chosen file names move to the front of each page's name history.
            const int32_t remembered = c_.GetPageID();
            // The page ids are copied first, so the work below, which switches pages and changes
            // stores, does not run inside an iteration over the live page map.
            std::vector<int32_t> ids;
            for (const auto& [page, table] : c_.pages()) {
                ids.push_back(page);
            }
            for (int32_t page : ids) {
                c_.SetPageID(page);
                UC_Control* table = c_.page(page);
                if (!table || !table->GetCtrlIDExist(ids::control::kFileName)) {
                    continue;
                }
                const int32_t value = table->GetCtrlValue(ids::control::kFileName);
                const int32_t start = table->GetCtrlUiidDefStart(ids::control::kFileName);
                // The history position is value minus start, so start 100 and value 102 give index
                // 2. A value below start would wrap to a huge unsigned index, hence the test
                // before the subtraction.
                if (value == -1 || start == -1 || value < start) {
                    continue;
                }
                const uint32_t key = GetKeyInUIID(static_cast<uint32_t>(start));
                const uint32_t count = c_.UIIDInfo_GetStringNum(key);
                const uint32_t index = static_cast<uint32_t>(value - start);
                // The absent mark has to be excluded on its own, since as a plain number it could
                // let a wrong index pass the comparison.
                if (count != kAbsent && index < count) {
                    // A key whose save file is 3 lives in the page's own store. Other keys, and a
                    // page without a store, go to the main store.
                    if (UC_UIIDInfo* s = c_.store(page); s && GetSaveFile(key) == 3) {
                        s->SwapString(key, index);
                    } else if (UC_UIIDInfo* main = c_.store(ids::page::kStore)) {
                        main->SwapString(key, index);
                    }
                }
                // The chosen name is now first, so the control has to point at the first element
                // again. Without this it would name whichever entry moved into the old position.
                table->SetCtrlValue(ids::control::kFileName, start);
            }
            // The user's page is put back before saving, so the walk over the pages does not leave
            // the last one current.
            c_.SetPageID(remembered);
            c_.SaveSetting();
            return;
        }
        default:
            return;
    }
}

// Stores the value or runs the command, then carries the effects on in a fixed order: shortened
// dropdown lists, the same control on other pages, the per-document memory, the dependent
// controls, and last two rules tied to particular controls. The first parameter is not used.
void UC_PageSteps::SetUIAction(int32_t, int32_t id, int32_t value) {
    // kPreferences is held back from RunCommand and stored as an ordinary value.
    if (IS_COMMAND_CONTROL(id) && id != ids::control::kPreferences) {
        RunCommand(id);
    } else if (UC_Control* page = c_.currentPage()) {
        // The value must be on the page before the dependents are decided further down, because
        // DecideCtrlValue reads its sources from the pages.
        page->SetCtrlValue(id, value);
    }
    UC_Control* page = c_.currentPage();
    const int32_t pageId = c_.GetPageID();
    if (page && IS_DROPDOWN_ENABLE_ADD_DEL_ITEM(id)) {
        CheckDeletedDropDownItem(id, value);
    }
    // A control marked 4150 has one value shared by the pages that carry it.
    if (page && page->GetCtrlAsync(id) == 4150) {
        SynchronizeControl(id, value);
    }
    // The memory is keyed by document kind, so the kind itself is not stored in it. A page without
    // that control reads -1 and has no memory to update.
    if (page && id != ids::control::kDocKind) {
        const int32_t docKind = page->GetCtrlValue(ids::control::kDocKind);
        if (docKind != -1) {
            page->SetCtrlValueInSavedEveryDocs(docKind, id, value);
        }
    }
    // Every control decided from the acted one follows it.
    std::vector<int32_t> dependents;
    c_.uiDrumlet()->GetListDependOnSearchID(&dependents, 5, id);
    if (page && !dependents.empty()) {
        UndecidedControls undecided;
        std::vector<int64_t>& entries = undecided[pageId];
        for (int32_t dependent : dependents) {
            // A dependent that is not on this page gives null and is left out, so only this page's
            // controls are decided again.
            if (YSQUC_CtrlProperty_struct* record = page->GetCtrlPropertyAddr(dependent)) {
                AddEntries(pageId, *record, entries);
            }
        }
        DecideCtrlValue(undecided, CALLED_FROM_PAGE, page->GetCtrlType(id));
        // DecideCtrlValue switches pages while it works, so the pointer is fetched again by the id
        // noted earlier.
        page = c_.page(pageId);
    }
    // This follows the deciding step on purpose: a decision made there for the save dialog would
    // otherwise overwrite the off value.
    if (page && id == ids::control::kDocKind && (pageId == ids::page::kCustom || pageId == ids::page::kEmail) &&
        page->GetCtrlValue(ids::control::kDocKind) == ids::kind::kAuto) {
        page->SetCtrlValue(ids::control::kSaveDialog, ids::value::kOff);
    }
    if (page && id == ids::control::kHugeImage) {
        // At least one action after the scan must stay selected. If each radio in the range reads
        // unselected, the first is selected through a nested call, so that its own dependents
        // follow too. That call acts on kAfterOpen and does not come back into this branch.
        bool allOff = true;
        for (int32_t radio = ids::control::kAfterOpen; radio <= ids::control::kAfterNothing; ++radio) {
            allOff = allOff && page->GetCtrlValue(radio) == ids::value::kUnselected;
        }
        if (allOff) {
            SetUIAction(0, ids::control::kAfterOpen, ids::value::kSelected);
        }
    }
}

// The value is stored on the pages that have the control, the current one included. Dependents on
// those other pages are not decided here; UpdateControlForOpen decides a page's dependents when it
// is opened.
void UC_PageSteps::SynchronizeControl(int32_t id, int32_t value) {
    for (auto& [page, table] : c_.pages()) {
        if (table && table->GetCtrlIDExist(id)) {
            table->SetCtrlValue(id, value);
        }
    }
}

// After entries have left a dropdown list, a page may still point past its end. The value passed
// in also serves as the key whose strings are counted.
void UC_PageSteps::CheckDeletedDropDownItem(int32_t id, int32_t value) {
    const uint32_t held = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(value));
    const int64_t count = held == kAbsent ? 0 : held;
    for (auto& [page, table] : c_.pages()) {
        if (!table || !table->GetCtrlIDExist(id)) {
            continue;
        }
        // Positions count from 1. With start 100 and three strings left, value 102 is position 3
        // and stays, while 103 is position 4 and is replaced by the value passed in. The 64-bit
        // arithmetic keeps the subtraction from overflowing. An absent list counts as 0, so even
        // the first position is replaced.
        const int64_t position = static_cast<int64_t>(table->GetCtrlValue(id)) - table->GetCtrlUiidDefStart(id) + 1;
        if (position > count) {
            table->SetCtrlValue(id, value);
        }
    }
}

// The general page can hold the same size choice in two controls. The one that belongs to the
// device type is the source and the other is brought into line; a page with just one of them is
// left alone.
void UC_PageSteps::SyncFileSizeValue() {
    UC_Control* page = c_.page(ids::page::kGeneral);
    if (!page) {
        Throw(kErrTable);
    }
    if (!page->GetCtrlIDExist(ids::control::kResize) || !page->GetCtrlIDExist(ids::control::kSendResize)) {
        return;
    }
    if (c_.lldDrumlet()->IsSendDevice()) {
        page->SetCtrlValue(ids::control::kResize, page->GetCtrlValue(ids::control::kSendResize));
    } else {
        page->SetCtrlValue(ids::control::kSendResize, page->GetCtrlValue(ids::control::kResize));
    }
}

void UC_PageSteps::SetWarningInfo(int32_t pageId) {
    // A result of 0 means the page has no warning. A warning already pending is not added again,
    // so repeated calls for one page leave one entry.
    const uint32_t warning = WarningStringForPage(pageId);
    if (warning != 0 && std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
        warnings_.push_back(warning);
    }
}

// ---------------------------------------------------------------------------
// Virtual UIIDs

int32_t UC_PageSteps::ScanPageId() { return scanPageId_; }

// The upper half of the id picks what is asked and the lower half is the control's position on the
// current page, counted from 1. So 0x1F5F0003 asks for the value of the third control, and
// 0x102F0003 for an entry of its list.
uint32_t UC_PageSteps::ControlProperty(uint32_t uiid) {
    UC_Control* page = c_.currentPage();
    const uint32_t base = uiid & 0xFFFF0000u;
    // The fourth hex digit must be F in both families. An id such as 0x1F1E0001 lies within the
    // range and is still refused.
    const bool property = base >= 0x1F0F0000u && base <= 0x1F6F0000u && (base & 0x000F0000u) == 0x000F0000u;
    const bool entry = base >= 0x100F0000u && base < 0x1F0F0000u && (base & 0x000F0000u) == 0x000F0000u;
    if (!property && !entry) {
        return kAbsent;  // not a base the model answers
    }
    if (!page) {
        return kAbsent;
    }
    const uint32_t index = (uiid & 0xFFFFu) - 1;
    const int32_t id = page->GetCtrlID(index);
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    if (property) {
        switch (base) {
            case 0x1F0F0000u:
                return u(id);
            case 0x1F1F0000u:
                return u(page->GetCtrlType(id));
            case 0x1F2F0000u:
                return u(page->GetCtrlStringID(id));
            case 0x1F3F0000u:
                return u(page->GetCtrlEnable(id));
            case 0x1F4F0000u:
                return u(page->GetCtrlVisible(id));
            case 0x1F5F0000u:
                return u(page->GetCtrlValue(id));
            default:
                return u(page->GetCtrlListSize(id));
        }
    }
    // Steps of 0x100000 number the list entries: 0x102F0000 minus 0x100F0000 is 0x200000, and
    // shifted by 20 bits that is entry 2, the third.
    const uint32_t n = (base - 0x100F0000u) >> 20;
    const int32_t value = page->GetCtrlList(id, n);
    if (IS_FILE_FORMAT_CONTROL(id)) {
        // The values stored under this key limit which formats are offered. When the key is absent
        // or empty there is no limit, and the list entry is returned as it is.
        const uint32_t allowed = c_.UIIDInfo_GetValueNum(0x1000001);
        if (allowed != kAbsent && allowed >= 1 && !c_.UIIDInfo_IsValue(0x1000001, value)) {
            return kAbsent;
        }
    }
    return u(value);
}

uint32_t UC_PageSteps::WholeListValue(uint32_t uiid) {
    UC_Control* current = c_.currentPage();
    UC_Control* scan = c_.secondPage();
    if (uiid == 0x6020000 && ScanPageId() == ids::page::kPushCopy) {
        return 0xA0009;
    }
    // The id after that of the whole list is its first element, and the control is found by that
    // element. The answer is the control's current value, not the list.
    const int32_t start = static_cast<int32_t>(uiid + 1);
    uint32_t answer = kAbsent;
    if (scan) {
        // With the save dialog on, the user's choice is on the open page, so that page is asked in
        // place of the scanned one.
        UC_Control* from = scan->GetCtrlValue(ids::control::kSaveDialog) != ids::value::kOn ? scan : current;
        if (from) {
            answer = static_cast<uint32_t>(from->GetCtrlValue(from->GetCtrlIDFromUIID(start)));
        }
    }
    // The current page is the second choice, both when there is no scanned page and when that page
    // gave no value.
    if (answer == kAbsent && current) {
        answer = static_cast<uint32_t>(current->GetCtrlValue(current->GetCtrlIDFromUIID(start)));
    }
    return answer;
}

// True means the id is answered here, even when the answer is kAbsent. False leaves value
// untouched and tells the caller that this is not a virtual id.
bool UC_PageSteps::GetVirtualValue(uint32_t uiid, uint32_t* value) {
    UC_Control* current = c_.currentPage();
    auto currentValue = [&](int32_t control) {
        return current ? static_cast<uint32_t>(current->GetCtrlValue(control)) : kAbsent;
    };
    // Asking for the number of controls also prepares the page: dependents are decided and the
    // stores merged. A caller should therefore read this before the properties of single controls,
    // which would otherwise show the state before opening.
    if (uiid == 0x1000FFFF) {
        const int32_t pageId = c_.GetPageID();
        if (!c_.page(pageId)) {
            *value = kAbsent;
            return true;
        }
        c_.SetPageID(pageId);
        *value = c_.page(pageId)->GetCtrlItemNum();
        UpdateControlForOpen();
        c_.MergeUIIDInfo();
        return true;
    }
    if (uiid >= 0x100F0001u && uiid <= 0x1F6FFFFEu) {
        *value = ControlProperty(uiid);
        return true;
    }
    switch (uiid) {
        case 0x10002:
        case 0x10007:
            *value = static_cast<uint32_t>(c_.GetPageID());
            return true;
        case 0x10008:
            *value = currentValue(ids::control::kCopyScaling);
            return true;
        case 0x10019:
            *value = 100;
            return true;
        case 0x1001C: {
            UC_Control* general = c_.page(ids::page::kGeneral);
            *value = general ? static_cast<uint32_t>(general->GetCtrlValue(3697)) : kAbsent;
            return true;
        }
        case 0x1001F: {
            UC_Control* general = c_.page(ids::page::kGeneral);
            // The stored language counts only while its control is shown. A missing page, a
            // missing control or a hidden one gives 4423.
            const int32_t language = general ? general->GetCtrlValue(ids::control::kOcrLanguage) : -1;
            *value = language != -1 && general->GetCtrlVisible(ids::control::kOcrLanguage) == ids::value::kShown
                         ? static_cast<uint32_t>(language)
                         : 4423u;
            return true;
        }
        case 0x50020: {
            UC_Control* scan = c_.secondPage();
            if (!scan) {
                *value = kAbsent;
                return true;
            }
            uint32_t answer = static_cast<uint32_t>(scan->GetCtrlValue(ids::control::kDatedFolder));
            // While a save dialog is open and switched on, its own checkbox is newer than the
            // scanned page's, which is updated when the dialog is left. No answer from either
            // counts as off, but a missing scanned page gives kAbsent.
            if (scan->GetCtrlValue(ids::control::kSaveDialog) == ids::value::kOn && IsSaveDialogPage(c_.GetPageID())) {
                answer = currentValue(ids::control::kDatedFolder);
            }
            *value = answer == kAbsent ? static_cast<uint32_t>(ids::value::kOff) : answer;
            return true;
        }
        case 0x50021:
            *value = 8;
            return true;
        case 0x50022:
            *value = c_.lldDrumlet()->GetSOHO();
            return true;
        case 0x50023:
            *value = currentValue(ids::control::kPassword);
            return true;
        case ids::control::kSaveDialog:
            *value = currentValue(ids::control::kSaveDialog);
            return true;
        case 0x50024:
            *value = c_.lldDrumlet()->GetNWProtocolKwNP();
            return true;
        case 0x50025:
            *value = c_.lldDrumlet()->GetNWProtocolTarn();
            return true;
        case 0x50026:
            *value = currentValue(ids::control::kAfterPrint);
            return true;
        case 0x6050000:
            *value = currentValue(ids::control::kPrintWith);
            return true;
        case ids::control::kAfterDocument:
            *value = currentValue(ids::control::kAfterDocument);
            return true;
        default:
            break;
    }
    const UIID_TYPE type = GetTypeInUIID(uiid);
    if ((type == UIID_TYPE_VALUE_ARRAY || type == UIID_TYPE_STRING_ARRAY) && uiid != 0x2000000) {
        *value = WholeListValue(uiid);
        return true;
    }
    if (type == UIID_TYPE_STRING) {
        // A scalar reads its only element.
        *value = c_.UIIDInfo_GetValue(uiid, 0);
        return true;
    }
    return false;
}

bool UC_PageSteps::SetVirtualValue(uint32_t uiid, int32_t value) {
    if (uiid == 0x10002) {
        const int32_t current = c_.GetPageID();
        // The page that opens a sub dialog is noted on the main page. DecideCtrlValue reads it
        // back when a search item of the sub dialog refers to the scan page.
        if (IS_OPEN_SUB_DIALOG(value)) {
            if (UC_Control* main = c_.page(ids::page::kStore)) {
                main->SetCtrlValue(ids::control::kSubDialogOwner, current);
                main->SetCtrlValueObject(ids::control::kSubDialogOwner, 3);
            }
        }
        // The copy back has to run before the page changes, because MergeSaveDlgInfo takes the
        // current page as the dialog. For the same reason the copy on entering runs after
        // SetPageID. Going from one save dialog straight to the other does both, so the choices
        // travel through the scanned page.
        if (IsSaveDialogPage(current) && value != current) {
            MergeSaveDlgInfo(false);
        }
        const bool entering = IsSaveDialogPage(value) && value != current;
        c_.SetPageID(value);
        if (entering) {
            MergeSaveDlgInfo(true);
        }
        return true;
    }
    if (uiid == 0x1001C) {
        if (UC_Control* general = c_.page(ids::page::kGeneral)) {
            general->SetCtrlValue(3697, value);
        }
        return true;
    }
    if (uiid == 0x10007) {
        // An id without a page leaves the second page as it was, yet the id is still recorded in
        // the store, in scanPageId_ and on the main page.
        if (UC_Control* page = c_.page(value)) {
            c_.setSecondPage(page);
        }
        c_.UIIDInfo_SetValue(uiid, value, UIID_TYPE_VALUE);
        scanPageId_ = value;
        if (UC_Control* main = c_.page(ids::page::kStore)) {
            main->SetCtrlValue(ids::control::kScanPage, value);
            main->SetCtrlValueObject(ids::control::kScanPage, 3);
        }
        return true;
    }
    const UIID_TYPE type = GetTypeInUIID(uiid);
    // A write to a whole list goes to the control that owns its first element, on the current page
    // only. WholeListValue finds the control the same way when reading. Without a current page the
    // write is dropped and still reported as handled.
    if ((type == UIID_TYPE_VALUE_ARRAY || type == UIID_TYPE_STRING_ARRAY) && uiid != 0x2000000) {
        if (UC_Control* current = c_.currentPage()) {
            current->SetCtrlValue(current->GetCtrlIDFromUIID(static_cast<int32_t>(uiid + 1)), value);
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Save dialog

void UC_PageSteps::MergeSaveDlgInfo(bool open) {
    // The current page is the dialog and the other side is the scanned page. Opening copies from
    // scan to dialog, closing copies back. If either is missing, or both are the same page, there
    // is nothing to copy.
    const int32_t dialogId = c_.GetPageID();
    UC_Control* dialog = c_.page(dialogId);
    UC_Control* scan = c_.page(ScanPageId());
    if (!dialog || !scan || scan == dialog) {
        return;
    }
    UC_Control* from = open ? scan : dialog;
    UC_Control* to = open ? dialog : scan;
    if (open) {
        // The old list is removed first, since the entries are added one by one and would
        // otherwise pile up with each opening. The selected format follows once the list is in
        // place. On closing, the scanned page keeps its own list.
        to->DelCtrlList(ids::control::kFormat);
        for (int32_t n = 0; n < from->GetCtrlListSize(ids::control::kFormat); ++n) {
            to->SetCtrlList(ids::control::kFormat, from->GetCtrlList(ids::control::kFormat, static_cast<uint32_t>(n)));
        }
    }
    to->SetCtrlValue(ids::control::kFormat, from->GetCtrlValue(ids::control::kFormat));
    // The file-name history: the dialog's own list under its key, copied in
    // its order (as plain elements, not as newly typed names, which would go
    // first each) so that the chosen position still names the same entry.
    const int32_t start = dialog->GetCtrlUiidDefStart(ids::control::kFileName);
    UC_UIIDInfo* fromStore = c_.store(open ? ScanPageId() : dialogId);
    UC_UIIDInfo* toStore = c_.store(open ? dialogId : ScanPageId());
    // The two stores must differ: the target list is emptied before the source is read, so one
    // shared store would lose the whole history. The key comes from the dialog's control in both
    // directions.
    if (start != -1 && static_cast<uint32_t>(start) != kNoUIID && fromStore && toStore && fromStore != toStore) {
        const uint32_t key = GetKeyInUIID(static_cast<uint32_t>(start));
        toStore->DelStringAll(key);
        const uint32_t count = fromStore->GetStringNum(key);
        for (uint32_t i = 0; count != kAbsent && i < count; ++i) {
            if (const UC_String* text = fromStore->GetStringCls(key, i)) {
                toStore->SetString(key, text->text, text->maxLength, i, UIID_TYPE_STRING_ELEMENT, -1);
            }
        }
    }
    for (int32_t control : {ids::control::kFileName, ids::control::kFolder}) {
        to->SetCtrlValue(control, from->GetCtrlValue(control));
    }
    // These two travel into the dialog only. Closing does not write them back to the scanned page.
    if (open) {
        for (int32_t control : {ids::control::kDeviceCompression, ids::control::kHugeImage}) {
            to->SetCtrlValue(control, from->GetCtrlValue(control));
        }
    }
    std::vector<int32_t> shown = {ids::control::kQualityCaption, ids::control::kQuality,
                                  ids::control::kCompressionCaption, ids::control::kCompression,
                                  ids::control::kSearchable};
    if (dialogId == ids::page::kSaveDialogPdf) {
        shown.push_back(ids::control::kPassword);
    }
    for (int32_t control : shown) {
        // Visibility, enabling and value are copied together, and only when both pages have the
        // control, so a page lacking it does not pass on an answer meant for a missing control.
        if (!to->GetCtrlIDExist(control) || !from->GetCtrlIDExist(control)) {
            continue;
        }
        to->SetCtrlVisible(control, from->GetCtrlVisible(control));
        to->SetCtrlEnable(control, from->GetCtrlEnable(control));
        to->SetCtrlValue(control, from->GetCtrlValue(control));
    }
    to->SetCtrlValue(ids::control::kDatedFolder, from->GetCtrlValue(ids::control::kDatedFolder));
    if (!open) {
        // The scan page's per-document memory takes the dialog's choices, so
        // that the next opening of the page does not bring back older ones.
        const int32_t docKind = to->GetCtrlValue(ids::control::kDocKind);
        // DecideCtrlValue prefers this memory to the page's current value when it is called for a
        // page. A scanned page without a document kind has no such memory.
        if (docKind != -1) {
            for (int32_t control : {ids::control::kFormat, ids::control::kQuality, ids::control::kCompression,
                                    ids::control::kSearchable, ids::control::kDatedFolder}) {
                to->SetCtrlValueInSavedEveryDocs(docKind, control, to->GetCtrlValue(control));
            }
        }
    }
}

}  // namespace fennick
