// Building pages from the UI tables and deciding their controls.
#include <fnmatch.h>

#include <algorithm>

#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_PageSteps.h"
#include "Class/UC_UIController.h"
#include "Class/UC_Utility.h"
#include "Header/uc_codes.h"
#include "foundation/error.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// When the main page names this value as the owner of a sub dialog, DecideCtrlValue reads the
// automatic page in its place.
constexpr int32_t kAutoPageMark = 4055;
constexpr uint32_t kStringMax = 256;

bool In(int32_t v, std::initializer_list<int32_t> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// An entry packs the control id into the lower 32 bits and the kind into the upper 32: 0x100000E00
// is control 0xE00 with kind 1. Kind 1 stands for the state table and kind 0 for the list and
// string tables. An entry of -1 is finished, so callers test for it before unpacking.
int32_t EntryControl(int64_t entry) { return static_cast<int32_t>(static_cast<uint64_t>(entry) & 0xFFFFFFFFu); }
uint32_t EntryKind(int64_t entry) { return static_cast<uint32_t>(static_cast<uint64_t>(entry) >> 32); }

}  // namespace

// SetUIAction checks for positions past the end of a list only for these controls.
bool IS_DROPDOWN_ENABLE_ADD_DEL_ITEM(int32_t id) {
    return In(id, {ids::control::kOpenWith, ids::control::kMailWith, ids::control::kPrintWith,
                   ids::control::kDocumentWith, ids::control::kOcrWith, ids::control::kSendTo, ids::control::kFolder});
}
// ControlProperty limits the list entries of these controls to the allowed formats.
bool IS_FILE_FORMAT_CONTROL(int32_t id) { return In(id, {ids::control::kFormat, 3590, 3591}); }
bool IS_OPEN_SUB_DIALOG(int32_t page) {
    return In(page, {ids::page::kDuplexOptions, ids::page::kOptions, ids::page::kBinding});
}
// UpdateControlForOpen shows the fold button only if one of these is visible. The range takes in
// each id from 3602 to kDust, so a new id placed between them becomes an image control too.
bool IS_IMAGE_CONTROL(int32_t id) {
    return id == ids::control::kRestoreFading || id == 3600 || (id >= 3602 && id <= ids::control::kDust) ||
           id == ids::control::kShowThrough;
}
bool IS_FOLDBUTTON_DISP_CTRL(int32_t id) {
    return In(id, {3602, ids::control::kUnsharp, ids::control::kDescreen, ids::control::kBacklight, ids::control::kDust,
                   ids::control::kShowThrough});
}
bool IS_TRANSFER_SETTING_PAGEID(int32_t page) {
    return In(page, {ids::page::kAuto, ids::page::kPhoto, ids::page::kDocument, ids::page::kDriver, ids::page::kStitch,
                     ids::page::kCustom, ids::page::kPushAutomatic, ids::page::kPushCopy, ids::page::kPushPdf,
                     ids::page::kGeneral, ids::page::kDuplexOptions, ids::page::kOcr, ids::page::kEmail,
                     ids::page::kPushSend, ids::page::kPushButton, ids::page::kDocumentDuplex});
}
bool IS_DELETE_WARNING_TYPE(int32_t type) { return type == 3419; }
// SetUIAction sends these ids to RunCommand instead of storing a value. An id inside the ranges
// that has no case there does nothing, apart from kPreferences, which SetUIAction stores.
bool IS_COMMAND_CONTROL(int32_t id) {
    return (id >= ids::control::kHelp && id <= 3637) || id == ids::control::kRotateLeft ||
           id == ids::control::kRotateRight || (id >= 0x50027 && id <= 0x5003E);
}

// Being in the map is not enough: the page needs a table, and that table needs the feeder size
// control.
bool IsEffectiveAutoPage(const PageMap& pages) {
    auto it = pages.find(ids::page::kAuto);
    return it != pages.end() && it->second && it->second->GetCtrlIDExist(ids::control::kFeederSize) != 0;
}

// SetWarningInfo relies on 0 for a page without a warning, so no page may be given 0 as its
// string.
uint32_t WarningStringForPage(int32_t page) {
    switch (page) {
        case ids::page::kAuto:
            return 3871;
        case ids::page::kPhoto:
            return 3872;
        case ids::page::kDocument:
            return 3873;
        case ids::page::kDriver:
            return 3875;
        case ids::page::kStitch:
            return 3876;
        case ids::page::kCustom:
            return 3877;
        case ids::page::kPushAutomatic:
            return 3891;
        case ids::page::kPushCopy:
            return 3892;
        case ids::page::kPushPdf:
            return 3894;
        case ids::page::kOcr:
            return 3906;
        case ids::page::kEmail:
            return 3907;
        case ids::page::kPushSend:
            return 3910;
        case ids::page::kPushButton:
            return 3931;
        case ids::page::kDocumentDuplex:
            return 3940;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Building pages

void UC_PageSteps::AddEntries(int32_t pageId, YSQUC_CtrlProperty_struct& record, std::vector<int64_t>& entries) {
    // Queues what has to be decided for one control: a kind 1 entry for its state table, and one
    // kind 0 entry shared by its list and string tables. A control with none of the three adds
    // nothing.
    UC_UIDrumlet* ui = c_.uiDrumlet();
    if (record.stateTable != kNoTable) {
        // The table number can depend on the page. It is looked up once and written into the
        // caller's record, so later steps find the real number there.
        if (record.stateTable == kTableFromOtherList) {
            record.stateTable = ui->GetTableNoFromOtherList(record.id, pageId);
        }
        entries.push_back(UndecidedEntry(record.id, 1));
    }
    if (record.listTable != kNoTable || record.stringTable != kNoTable) {
        if (record.listTable == kTableFromOtherList) {
            record.listTable = ui->GetTableNoFromOtherList(record.id, pageId);
        }
        if (record.stringTable == kTableFromOtherList) {
            record.stringTable = ui->GetTableNoFromOtherList(record.id, pageId);
        }
        entries.push_back(UndecidedEntry(record.id, 0));
    }
}

// Creates the pages that do not exist yet and collects their open decisions in undecided. Nothing
// is decided here, because a control may depend on a page built later in the same loop.
// DecideCtrlValue has to follow.
void UC_PageSteps::MakePage(UndecidedControls& undecided, const std::vector<int32_t>& extraPages, uint32_t pageId) {
    UC_UIDrumlet* ui = c_.uiDrumlet();
    std::vector<int32_t> list;
    std::size_t tablePages = 1;
    if (pageId == kAllPages) {
        ui->GetInitializeList(&list);
        // Marks where the extra pages begin. With 12 listed pages and 2 extra ones, positions 0 to
        // 11 must build and 12 and 13 may fail. A single requested page is position 0 with a limit
        // of 1, so its failure is passed on.
        tablePages = list.size();
        list.insert(list.end(), extraPages.begin(), extraPages.end());
    } else {
        list.push_back(static_cast<int32_t>(pageId));
    }
    for (std::size_t n = 0; n < list.size(); ++n) {
        const int32_t page = list[n];
        // A page that is already there keeps its values, so calling this again does not reset it.
        // It also covers an extra page that the table lists as well.
        if (c_.pages().count(page)) {
            continue;
        }
        // The table is read whole before the page joins the map, so that a
        // failed query leaves no half-built page behind.
        auto table = std::make_unique<UC_Control>();
        std::vector<int32_t> ids;
        int32_t category = 0;
        try {
            category = ui->GetInitializeTable(page);
        } catch (const foundation::CodeError&) {
            // A push page the device announces but its table file lacks is not
            // built; every page the table lists must be.
            if (n < tablePages) {
                throw;
            }
            continue;
        }
        ui->GetControlIDList(&ids, category);
        std::vector<int64_t> entries;
        for (int32_t id : ids) {
            auto record = std::make_unique<YSQUC_CtrlProperty_struct>();
            ui->GetControlProperty(record.get(), id);
            // This has to come before the record is moved into the table, since it fills in the
            // table numbers and needs the id.
            AddEntries(page, *record, entries);
            // A control with an id range of its own starts on the first element of that range.
            if (static_cast<uint32_t>(record->uiidStart) != kNoUIID) {
                record->value = record->uiidStart;
            }
            table->AddControlProperty(std::move(record));
        }
        c_.pages()[page] = std::move(table);
        if (!entries.empty()) {
            // Entries are appended, so decisions already waiting for this page from an earlier
            // call stay in the queue.
            auto& pending = undecided[page];
            pending.insert(pending.end(), entries.begin(), entries.end());
        }
    }
}

// ---------------------------------------------------------------------------
// Deciding values

int32_t UC_PageSteps::MainValue(int32_t controlId) {
    // The main page holds the facts about device and platform that other controls are decided
    // from. Without it the answer is -1.
    UC_Control* main = c_.page(ids::page::kStore);
    return main ? main->GetCtrlValue(controlId) : -1;
}

// Works through the entries in passes. An entry whose sources are still open is put off; a decided
// one becomes -1. If A depends on B and comes first, the first pass skips A and decides B, and the
// second decides A. The current page is left at the last one visited, so a caller that needs the
// former page must set it again.
void UC_PageSteps::DecideCtrlValue(UndecidedControls& undecided, CALLED_FROM calledFrom, int32_t trigger) {
    if (!c_.page(ids::page::kStore)) {
        Throw(kErrTable);
    }
    const int32_t platform = MainValue(ids::control::kPlatform);
    UC_UIDrumlet* ui = c_.uiDrumlet();

    std::size_t count = 0;
    // Finished entries may already be in the lists. Counting them would keep the loop waiting for
    // decisions that cannot come.
    for (const auto& [page, entries] : undecided) {
        count +=
            static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](int64_t e) { return e != -1; }));
    }
    // The kind is not compared, so a source with both a state and a list entry holds back its
    // dependents until both are done. A page that is not in undecided has nothing open.
    auto waiting = [&](int32_t page, int32_t control) {
        auto it = undecided.find(page);
        if (it == undecided.end()) {
            return false;
        }
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](int64_t e) { return e != -1 && EntryControl(e) == control; });
    };

    while (count >= 1) {
        std::size_t decided = 0;
        for (auto& [page, entries] : undecided) {
            // The store calls below name no page, so the page being decided is made current first.
            c_.SetPageID(page);
            UC_Control* table = c_.page(page);
            for (int64_t& entry : entries) {
                if (entry == -1) {
                    continue;
                }
                const int32_t id = EntryControl(entry);
                const uint32_t kind = EntryKind(entry);
                // A control no longer on its page (or a page gone) has nothing to decide.
                if (!table || !table->GetCtrlIDExist(id)) {
                    entry = -1;
                    --count;
                    ++decided;
                    continue;
                }
                std::vector<YSQUC_SearchItem_struct> items;
                ui->GetSearchItemList(&items, id, kind == 0);
                bool wait = false;
                for (YSQUC_SearchItem_struct& item : items) {
                    // Two page ids in a search item are placeholders. One means the page being
                    // decided, the other the page that opened the sub dialog, as recorded by
                    // SetVirtualValue.
                    int32_t source = item.pageId;
                    if (source == ids::page::kThis) {
                        source = page;
                    } else if (source == ids::page::kScanPage) {
                        source = MainValue(ids::control::kSubDialogOwner);
                        if (source == kAutoPageMark) {
                            source = ids::page::kAuto;
                        }
                    }
                    // One open source is enough to put the entry off. The values read so far are
                    // dropped and read again in the next pass.
                    if (waiting(source, item.controlId)) {
                        wait = true;
                        break;
                    }
                    UC_Control* from = c_.page(source);
                    if (!from) {
                        Throw(kErrTable);
                    }
                    item.value = from->GetCtrlValue(item.controlId);
                    item.slot = from->GetCtrlValueObject(item.controlId);
                    if (item.value == -1 && item.slot == 0) {
                        // Not on that page: the table's own record, with the type's "off".
                        YSQUC_CtrlProperty_struct own;
                        ui->GetControlProperty(&own, item.controlId);
                        item.slot = own.valueObject;
                        // A control of another type keeps -1, and the tables then see it as having
                        // no value.
                        if (own.type == 3419) {
                            item.value = ids::value::kOff;
                        } else if (own.type == 3420) {
                            item.value = ids::value::kUnselected;
                        } else if (own.type == 3421) {
                            item.value = ids::value::kUnfolded;
                        }
                    }
                }
                if (wait) {
                    continue;
                }

                // The decision is made on a copy, and the page changes when SetCtrlProperty stores
                // it back.
                YSQUC_CtrlProperty_struct record = table->GetCtrlProperty(id);
                UPDATE_VALUE mode = UPDATE_VALUE_DEFAULT;
                int32_t given = 0;
                // Deciding for a page keeps the user's value where the tables allow it, or uses
                // the one remembered for the current document kind. Other callers get the default
                // of the tables.
                if (calledFrom == CALLED_FROM_PAGE) {
                    mode = UPDATE_VALUE_KEEP;
                    const int32_t docKind = table->GetCtrlValue(ids::control::kDocKind);
                    // An entry that was never set (0) is no remembered value.
                    if (docKind != -1 && table->GetIsCtrlIDExistInSavedEveryDocs(docKind, id)) {
                        const int32_t saved = table->GetCtrlValueInSavedEveryDocs(docKind, id);
                        if (saved != 0 && saved != -1) {
                            mode = UPDATE_VALUE_GIVEN;
                            given = saved;
                        }
                    }
                }
                if (kind == 1) {
                    ui->DecideValueFromStateTable(&record, items, mode, given, trigger);
                    // This comes after the state table so that it overrides the table's answer: a
                    // black and white scan hides the compression controls in both save dialogs.
                    if ((id == ids::control::kCompressionCaption || id == ids::control::kCompression) &&
                        (page == ids::page::kSaveDialog || page == ids::page::kSaveDialogPdf)) {
                        UC_Control* scan = c_.secondPage();
                        if (scan && scan->GetCtrlValue(ids::control::kColour) == ids::colour::kBlackWhite) {
                            record.visible = ids::value::kHidden;
                        }
                    }
                    table->SetCtrlProperty(record);
                } else {
                    const uint32_t start = static_cast<uint32_t>(record.uiidStart);
                    if (record.listTable != kNoTable) {
                        ui->DecideValueFromListTable(&record, items, mode, given);
                        if (start != kNoUIID) {
                            // The key holds the decided list, never an earlier one too.
                            c_.UIIDInfo_DelValueAll(start);
                            for (int32_t v : record.list) {
                                c_.UIIDInfo_SetValue(start, v, GetTypeInUIID(start));
                            }
                        }
                        table->SetCtrlProperty(record);
                    }
                    if (record.stringTable != kNoTable && start != kNoUIID) {
                        // Strings from the table are only a starting set. Once the key holds at
                        // least one string, such as a name the user entered, the table is not
                        // consulted again.
                        const uint32_t held = c_.UIIDInfo_GetStringNum(start);
                        if (held == kAbsent || held < 1) {
                            // The folder strings also depend on the platform, which is added as
                            // one more search item. Its slot 93 is the one GetDeviceAndDicInfo
                            // gives the platform control.
                            if (id == ids::control::kFolder) {
                                items.push_back(YSQUC_SearchItem_struct{0, 0, platform, 93});
                            }
                            std::vector<std::string> strings;
                            ui->DecideValueFromStringTable(record, &strings, items, mode);
                            for (std::size_t i = 0; i < strings.size(); ++i) {
                                c_.UIIDInfo_SetString(start, strings[i], kStringMax, static_cast<uint32_t>(i),
                                                      UIID_TYPE_STRING_ELEMENT, id);
                            }
                        }
                    }
                }
                // Reached also when no table applied, for instance when a string list was already
                // filled, so such an entry does not hold up the loop.
                entry = -1;
                --count;
                ++decided;
            }
        }
        if (decided == 0 && count >= 1) {
            // Controls that wait for each other can never be decided.
            Throw(kErrTable);
        }
    }
}

void UC_PageSteps::DecideOne(int32_t pageId, int32_t controlId, uint32_t kind, CALLED_FROM calledFrom,
                             int32_t trigger) {
    // A queue with a single entry. Other controls are not waiting in it, so their current values
    // are used as they stand.
    UndecidedControls undecided;
    undecided[pageId].push_back(UndecidedEntry(controlId, kind));
    DecideCtrlValue(undecided, calledFrom, trigger);
}

// ---------------------------------------------------------------------------
// Device and dictionary facts

uint32_t UC_PageSteps::StoreValue(uint32_t uiid) {
    // An absent key and an empty one give the same answer, so callers need a single test before
    // they use the first element.
    const uint32_t n = c_.UIIDInfo_GetValueNum(uiid);
    if (n == kAbsent || n == 0) {
        return kAbsent;
    }
    return c_.UIIDInfo_GetValue(uiid, 0);
}

std::string UC_PageSteps::HostName() { return c_.MainString(kUIIDHostName); }

void UC_PageSteps::GetDeviceAndDicInfo(uint32_t deviceIndex) {
    // Puts the facts about device, installed dictionaries, host and platform on the main page,
    // where DecideCtrlValue looks them up as sources. It should run once the pages are built,
    // because the send page fact depends on that page being in the map.
    if (!c_.pages().count(ids::page::kStore)) {
        Throw(kErrTable);
    }
    UC_Control* main = c_.page(ids::page::kStore);
    if (!main) {
        return;
    }
    UC_LLDDrumlet* lld = c_.lldDrumlet();
    // An object of -1 leaves the control's slot as it is. The value arrives as 64 bits so that
    // signed and unsigned sources both fit, and is narrowed when stored.
    auto set = [&](int32_t control, int64_t value, int32_t object) {
        main->SetCtrlValue(control, static_cast<int32_t>(value));
        if (object >= 0) {
            main->SetCtrlValueObject(control, object);
        }
    };
    set(ids::control::kDeviceType, lld->GetDeviceType(), -1);
    set(ids::control::kScanMethod, lld->GetScanMethod(), -1);
    set(ids::control::kInterface, lld->GetInterface(), 75);
    set(ids::control::kJpegTransfer, lld->GetJpegTrans(), 87);
    set(ids::control::kSoho, lld->GetSOHO(), 111);
    // One dictionary: the control that shows it, the key it is read from, the value for installed
    // and the slot. The value for not installed is the next number, so 4840 turns into 4841.
    struct Part {
        int32_t control;
        uint32_t uiid;
        int32_t on;
        int32_t object;
    };
    static constexpr Part kParts[] = {
        {ids::control::kOcrJp, 0x1000B, 4800, 82}, {ids::control::kOcrEu, 0x1000C, 4810, 83},
        {ids::control::kOcrSc, 0x1000D, 4820, 84}, {ids::control::kOcrTc, 0x1000E, 4830, 85},
        {ids::control::kOcrKr, 0x1000F, 4840, 86},
    };
    bool anyOcr = false;
    for (const Part& p : kParts) {
        const bool installed = StoreValue(p.uiid) == 4790;
        // One installed dictionary is enough for the summary control, which is set after the loop.
        anyOcr = anyOcr || installed;
        set(p.control, installed ? p.on : p.on + 1, p.object);
    }
    set(ids::control::kOcrAny, anyOcr ? 4790 : 4791, 81);
    set(ids::control::kLocale, StoreValue(0x10009), 70);
    set(ids::control::kOsVersion, StoreValue(0x10020), 164);
    // The index is compared with the length of the list, so a device that is not in it gives
    // kAbsent instead of reading past the end.
    const uint32_t indexes = c_.UIIDInfo_GetValueNum(0x1040001);
    set(ids::control::kDeviceIndex,
        indexes != kAbsent && deviceIndex < indexes ? c_.UIIDInfo_GetValue(0x1040001, deviceIndex) : kAbsent, 76);
    set(ids::control::kWebManual, lld->GetWebManual(), 105);
    const std::string host = HostName();
    int32_t hostKind = 4882;
    // The second pattern is a narrower form of the first and is tried inside it. A host named Fhw1
    // gives 4880, one starting with Fhw_WorkShop gives 4881, and any other name keeps 4882. The
    // match is case-sensitive.
    if (fnmatch("Fhw*", host.c_str(), 0) == 0) {
        hostKind = fnmatch("Fhw_WorkShop*", host.c_str(), 0) == 0 ? 4881 : 4880;
    }
    set(ids::control::kHostKind, hostKind, 90);
    set(ids::control::kPlatform, 4921, 93);
    set(ids::control::kSendPage, c_.pages().count(ids::page::kPushSend) ? 5121 : 5120, 114);
    set(ids::control::kSfsPdf, lld->GetSFS4BTNPDF() == 5180 ? 5180 : 5181, 122);
    set(ids::control::kAdfOneSide, lld->GetADFDocSizeSupportOneside(), 153);
    set(ids::control::kAdfDuplex, lld->GetADFDocSizeSupportDuplex(), 154);

    c_.UIIDInfo_SetValue(0x10015, static_cast<int32_t>(lld->GetReadBasePos()), UIID_TYPE_VALUE);
    c_.UIIDInfo_SetValue(0x10017, static_cast<int32_t>(lld->GetLLDYear()), UIID_TYPE_VALUE);
    c_.UIIDInfo_SetValue(0x10018, static_cast<int32_t>(lld->GetWebManual()), UIID_TYPE_VALUE);
    // A model name without a web-manual key (every SANE and simulated name)
    // keeps an empty key: the start must not fail on it.
    const std::optional<std::string> webDevice = GetDeviceForWebManual(c_.MainString(kUIIDModelName, deviceIndex));
    const std::pair<uint32_t, std::string> strings[] = {
        {0x20012, lld->GetWebManual_FNC()},  {0x20013, webDevice.value_or(std::string())},
        {0x20014, lld->GetWebManual_TYPE()}, {0x20015, lld->GetWebManual_CTV()},
        {0x20016, lld->GetWebManual_CTN(0)}, {0x20017, lld->GetWebManual_CTN(1)},
        {0x20018, lld->GetWebManual_CTN(2)}, {0x20019, lld->GetWebManual_CTN(3)},
    };
    for (const auto& [uiid, text] : strings) {
        c_.UIIDInfo_SetString(uiid, text, kStringMax, 0, UIID_TYPE_STRING, -1);
    }
    // Written only when nothing is stored, so a value that was saved earlier survives the start.
    if (StoreValue(0x5001A) == kAbsent) {
        c_.UIIDInfo_SetValue(0x5001A, 5061, UIID_TYPE_VALUE);
    }
    // Per registered device: 5070 for a device with push functions, else 5071.
    for (uint32_t key : {0x1070001u, 0x1060001u}) {
        // A key that already holds values is left untouched, and the devices are not queried again
        // for it.
        const uint32_t held = c_.UIIDInfo_GetValueNum(key);
        if (held != kAbsent && held > 0) {
            continue;
        }
        const uint32_t devices = c_.RegisteredDeviceCount();
        for (uint32_t i = 0; i < devices; ++i) {
            // Each device is read through an object of its own, so the tables of the current
            // device stay loaded. The path must be set before Update, and Update must run before
            // the push bits are asked for. Missing bits count as no push functions.
            UC_LLDDrumlet each;
            each.SetDrumletTablePath(c_.MainString(kUIIDTableName, i));
            each.Update();
            const std::optional<int64_t> push = each.GetPushBits();
            c_.UIIDInfo_SetValue(key, push && *push != 0 ? 5070 : 5071, UIID_TYPE_VALUE_ELEMENT);
        }
    }
    // These two values are set for this device type only; with another type the keys are not
    // touched here.
    if (lld->GetDeviceType() == 4621) {
        if (StoreValue(0x5001E) == kAbsent) {
            c_.UIIDInfo_SetValue(0x5001E, 5091, UIID_TYPE_VALUE);
        }
        c_.UIIDInfo_SetValue(0x1001D, static_cast<int32_t>(lld->GetSFSButtonNum()), UIID_TYPE_VALUE);
    }
}

// ---------------------------------------------------------------------------
// The general page

void UC_PageSteps::AdjustSettingPageCtrls(const std::string& settingsFolder, PageMap& savedPages) {
    // Brings the general page into line with the current UI table. Controls the table lists keep
    // their record or get a new one, and the rest are dropped. The new set is built completely
    // before the old one is deleted, so a failing table query leaves the page as it was.
    UC_Control* page = c_.page(ids::page::kGeneral);
    if (!page) {
        Throw(kErrTable);
    }
    UC_UIDrumlet* ui = c_.uiDrumlet();
    std::vector<int32_t> ids;
    ui->GetControlIDList(&ids, ui->GetInitializeTable(ids::page::kGeneral));
    std::vector<std::unique_ptr<YSQUC_CtrlProperty_struct>> fresh;
    for (int32_t id : ids) {
        auto record = std::make_unique<YSQUC_CtrlProperty_struct>();
        // The record is copied, not pointed to, because the page's own records are deleted further
        // down.
        if (const YSQUC_CtrlProperty_struct* present = page->GetCtrlPropertyAddr(id)) {
            *record = *present;
        } else {
            ui->GetControlProperty(record.get(), id);
            // AddEntries is called here for the table numbers it writes into the record. The
            // entries are thrown away, so a new control is not decided at this point.
            std::vector<int64_t> unused;
            AddEntries(ids::page::kGeneral, *record, unused);
            if (static_cast<uint32_t>(record->uiidStart) != kNoUIID) {
                record->value = record->uiidStart;
            }
        }
        fresh.push_back(std::move(record));
    }
    auto find = [&](int32_t id) -> YSQUC_CtrlProperty_struct* {
        for (auto& r : fresh) {
            if (r->id == id) return r.get();
        }
        return nullptr;
    };
    // The size choice may have been held under the other control's id. It is read from the old
    // page, so this has to happen before the records are deleted.
    if (YSQUC_CtrlProperty_struct* resize = find(ids::control::kResize);
        resize && page->GetCtrlIDExist(ids::control::kSendResize)) {
        resize->value = page->GetCtrlValue(ids::control::kSendResize);
    }
    if (YSQUC_CtrlProperty_struct* send = find(ids::control::kSendResize);
        send && page->GetCtrlIDExist(ids::control::kResize)) {
        send->value = page->GetCtrlValue(ids::control::kResize);
    }
    // Noted now because the page is about to be rebuilt, and the table may add the control.
    const bool hadSharpness = page->GetCtrlIDExist(ids::control::kSharpness) != 0;
    // More controls than the table lists means that some will be dropped. The old page is handed
    // over for saving first, so their settings are not lost.
    if (page->GetCtrlItemNum() > ids.size()) {
        AddSavePageSetting(savedPages, ids::page::kGeneral, *page);
    }
    page->DeleteAllControlProperty();
    for (auto& record : fresh) {
        page->AddControlProperty(std::move(record));
    }
    // A page that lacked this control takes its values from the saved page settings, if they
    // include the general page. A failed read throws instead of going on with defaults.
    if (!hadSharpness) {
        PageMap saved;
        bool exists = false;
        if (!c_.AccessSavePageSettings(settingsFolder, HostName(), FILE_MODE_READ, exists, saved)) {
            Throw(kErrTable);
        }
        auto it = saved.find(ids::page::kGeneral);
        if (it != saved.end() && it->second) {
            const int32_t remembered = c_.GetPageID();
            // The general page is current during the merge and the former page is set again
            // afterwards, unless the id was 0 and no page was open.
            c_.SetPageID(ids::page::kGeneral);
            MergePageStting(ids::page::kGeneral, *page, *it->second);
            if (remembered != 0) {
                c_.SetPageID(remembered);
            }
        }
    }
}

// Opening the general page decides the resize control and its caption as well, even if the table
// names no dependency for them. Testing for the control first avoids queuing it twice.
void UC_PageSteps::AddSearchIDForSettingPage(std::vector<int32_t>& ids) {
    if (c_.GetPageID() == ids::page::kGeneral &&
        std::find(ids.begin(), ids.end(), ids::control::kResize) == ids.end()) {
        ids.push_back(ids::control::kResizeCaption);
        ids.push_back(ids::control::kResize);
    }
}

// ---------------------------------------------------------------------------
// Opening a page

void UC_PageSteps::UpdateControlForOpen() {
    // Decides the controls that depend on the page being open, then works out whether the fold
    // button is needed. GetVirtualValue calls this when the number of controls is asked for.
    const int32_t pageId = c_.GetPageID();
    UC_Control* table = c_.page(pageId);
    std::vector<int32_t> ids;
    c_.uiDrumlet()->GetListDependOnSearchID(&ids, 3, pageId);
    if (pageId == ids::page::kGeneral) {
        AddSearchIDForSettingPage(ids);
        // The two size controls are brought into line before the deciding step, which would
        // otherwise work from the older of the two values.
        SyncFileSizeValue();
    }
    if (table) {
        UndecidedControls undecided;
        std::vector<int64_t>& entries = undecided[pageId];
        for (int32_t id : ids) {
            YSQUC_CtrlProperty_struct* record = table->GetCtrlPropertyAddr(id);
            if (!record) {
                continue;
            }
            AddEntries(pageId, *record, entries);
        }
        // The trigger of -1 says that no control was acted on; SetUIAction passes the type of the
        // acted control here.
        DecideCtrlValue(undecided, CALLED_FROM_PAGE, -1);
    }
    table = c_.page(pageId);
    // The rest concerns the fold button, so a page without one is finished here.
    if (!table || table->GetCtrlValue(ids::control::kFold) == -1) {
        return;
    }
    const int32_t fold = table->GetCtrlValue(ids::control::kFold);
    // The test below needs the visibility the image controls have when unfolded. A folded page is
    // therefore unfolded through SetUIAction, which also decides the dependents, and folded again
    // at the end. The first state is kept in fold, since the page's own value changes in between.
    if (fold == ids::value::kFolded) {
        SetUIAction(0, ids::control::kFold, ids::value::kUnfolded);
    }
    bool anyImage = false;
    for (const auto& record : table->records()) {
        if (record && IS_IMAGE_CONTROL(record->id) && record->visible == ids::value::kShown) {
            anyImage = true;
        }
    }
    // With no image control visible there is nothing to fold, so the button and its caption are
    // hidden together.
    table->SetCtrlVisible(ids::control::kFoldCaption, anyImage ? ids::value::kShown : ids::value::kHidden);
    table->SetCtrlVisible(ids::control::kFold, anyImage ? ids::value::kShown : ids::value::kHidden);
    if (fold == ids::value::kFolded) {
        SetUIAction(0, ids::control::kFold, ids::value::kFolded);
    }
}

// ---------------------------------------------------------------------------
// Per-document memory

void UC_PageSteps::GetSavedEveryDocs(uint32_t pageId) {
    // Makes room in the per-document memory: one entry for each pair of document kind and
    // remembered control. Four kinds and six controls on a page give up to 24 entries. A page
    // whose kind list is empty gets none.
    std::vector<int32_t> controls;
    c_.uiDrumlet()->GetCtrlsSavedEveryDocs(&controls);
    for (auto& [page, table] : c_.pages()) {
        if (!table || (pageId != kAllPages && page != static_cast<int32_t>(pageId))) {
            continue;
        }
        const int32_t kinds = table->GetCtrlListSize(ids::control::kDocKind);
        for (int32_t n = 0; n < kinds; ++n) {
            const int32_t kind = table->GetCtrlList(ids::control::kDocKind, static_cast<uint32_t>(n));
            for (int32_t control : controls) {
                // A control missing from the page gets no entry, and an existing entry is kept, so
                // running this again does not erase remembered values.
                if (table->GetCtrlIDExist(control) && !table->GetIsCtrlIDExistInSavedEveryDocs(kind, control)) {
                    auto entry = std::make_unique<YSQUC_SavedEveryDocs_struct>();
                    // Only the id is filled in. DecideCtrlValue takes a remembered 0 as not set,
                    // so a new entry has no effect until a value is stored in it.
                    entry->id = static_cast<uint32_t>(control);
                    table->AddCtrlToSavedEveryDocs(kind, std::move(entry));
                }
            }
        }
    }
}

}  // namespace fennick
