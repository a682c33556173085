/*
 * Looks up control properties, page lists, values and texts in a device's tables. A lookup sends
 * slot and value conditions through GetCategoryInfoV or GetCategoryInfoS, with the folder and name
 * that SetDrumletTablePath left, and reads the rows by position, slot or list flag; the path
 * therefore has to be set first. The Decide methods turn such rows into the state, value or
 * strings of one control. For a control with a list or string table, the state table gives only
 * visibility and enabling, and the rest comes from that other table.
 */
#include "Class/UC_UIDrumlet.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Header/uc_codes.h"
#include "orb_ids.h"
#include "paper_size.h"

namespace fennick {

namespace {

// A default entry is a list entry too, so it appears in the list as well as supplying the default.
bool IsListRow(int32_t flag) { return flag == kListEntry || flag == kDefaultEntry; }

// A record holding this value still gets its list, but DecideValueFromListTable leaves the value
// itself alone.
constexpr int32_t kKeepValue = 4056;
// A control of this type may hold a value that its list does not contain.
constexpr int32_t kFreeValueType = 3432;
// For this caller DecideValueFromStateTable leaves the old value where it would otherwise take the
// table's.
constexpr int32_t kNoHoldCaller = 3421;

std::string RowText(const tagResultS& row) {
    // Bounded by the array, because a text that fills it may have no terminating zero.
    const std::size_t length = strnlen(row.text, sizeof(row.text));
    return std::string(row.text, length);
}

}  // namespace

// Splits at the last slash: /a/b gives folder /a and name b. A path without a slash clears the
// folder left by an earlier call.
void UC_Drumlet::SetDrumletTablePath(const std::string& path, uint32_t) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder_.clear();
        name_ = path;
    } else {
        folder_ = path.substr(0, slash);
        name_ = path.substr(slash + 1);
    }
}

void UC_Drumlet::SetDrumletTablePath(const std::string& folder, const std::string& name) {
    folder_ = folder;
    name_ = name;
}

// The size of results on entry is the room offered to the library, so the caller sizes it first.
// It is not shrunk afterwards: only rows below the returned count are answers. The number of
// conditions travels as int16_t, hence the limit of 32767 before the cast. A negative count, or
// one beyond the room, throws, so callers can index up to the count without another check.
uint32_t UC_Drumlet::GetCategoryInfoV(int32_t category, const std::vector<tagCSCommonV>& conditions,
                                      std::vector<tagCSCommonV>* results) const {
    if (conditions.size() > static_cast<std::size_t>(std::numeric_limits<int16_t>::max())) {
        Throw(kErrTable);
    }
    const int count =
        CSGetCategoryInfoV(name_.c_str(), folder_.c_str(), category, conditions.empty() ? nullptr : conditions.data(),
                           results->data(), static_cast<int16_t>(conditions.size()), static_cast<int>(results->size()));
    if (count < 0 || static_cast<std::size_t>(count) > results->size()) {
        Throw(kErrTable);
    }
    return static_cast<uint32_t>(count);
}

// Keeps the same contract as GetCategoryInfoV, for rows that carry text.
uint32_t UC_Drumlet::GetCategoryInfoS(int32_t category, const std::vector<tagCSCommonV>& conditions,
                                      std::vector<tagResultS>* results) const {
    if (conditions.size() > static_cast<std::size_t>(std::numeric_limits<int16_t>::max())) {
        Throw(kErrTable);
    }
    const int count =
        CSGetCategoryInfoS(name_.c_str(), folder_.c_str(), category, conditions.empty() ? nullptr : conditions.data(),
                           results->data(), static_cast<int16_t>(conditions.size()), static_cast<int>(results->size()));
    if (count < 0 || static_cast<std::size_t>(count) > results->size()) {
        Throw(kErrTable);
    }
    return static_cast<uint32_t>(count);
}

std::vector<int32_t> UC_UIDrumlet::ValueList(int32_t category, const std::vector<tagCSCommonV>& conditions) const {
    std::vector<tagCSCommonV> rows(kLongList);
    const uint32_t count = GetCategoryInfoV(category, conditions, &rows);
    std::vector<int32_t> values;
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        values.push_back(rows[i].value);
    }
    return values;
}

// Appends, so entries the caller already holds stay in front.
void UC_UIDrumlet::GetInitializeList(std::vector<int32_t>* pages) const {
    const auto values = ValueList(3000, {});
    pages->insert(pages->end(), values.begin(), values.end());
}

int32_t UC_UIDrumlet::GetInitializeTable(int32_t pageId) const {
    std::vector<tagCSCommonV> rows(1);
    // No matching row is an error here, not a default: a page must have its table.
    if (GetCategoryInfoV(3001, {Condition(3, pageId)}, &rows) != 1) {
        Throw(kErrTable);
    }
    return rows[0].value;
}

void UC_UIDrumlet::GetControlIDList(std::vector<int32_t>* controls, int32_t category) const {
    const auto values = ValueList(category, {});
    controls->insert(controls->end(), values.begin(), values.end());
}

void UC_UIDrumlet::GetControlProperty(YSQUC_CtrlProperty_struct* record, int32_t controlId) const {
    std::vector<tagCSCommonV> rows(kPropertyRows);
    // Position alone tells which property a row holds, so the full number of rows must arrive
    // before the record is touched. On an error the record stays as it was.
    if (GetCategoryInfoV(3022, {Condition(5, controlId)}, &rows) != kPropertyRows) {
        Throw(kErrTable);
    }
    record->id = controlId;
    record->type = rows[0].value;
    record->stringId = rows[1].value;
    record->visible = rows[2].value;
    record->enable = rows[3].value;
    record->value = rows[4].value;
    // Taken from the slot of the value row; DecideValueFromListTable later replaces it with the
    // slot of its own first row.
    record->valueObject = rows[4].slot;
    record->stateTable = rows[5].value;
    record->listTable = rows[6].value;
    record->stringTable = rows[7].value;
    record->uiidStart = rows[8].value;
    record->uiidEnd = rows[9].value;
    record->specialRun = rows[10].value;
    record->save = rows[11].value;
    record->async = rows[12].value;
}

int32_t UC_UIDrumlet::GetTableNoFromOtherList(int32_t controlId, int32_t pageId) const {
    std::vector<tagCSCommonV> rows(1);
    if (GetCategoryInfoV(3023, {Condition(5, controlId), Condition(3, pageId)}, &rows) != 1) {
        Throw(kErrTable);
    }
    return rows[0].value;
}

// Slot 3 carries a page and slot 5 a control, in either order. Rows (3, 10), (5, 200), (5, 201),
// (3, 11) give the pairs 10/200 and 11/201. Both halves are reset after a pair, so a page is not
// reused for the next control, and a half pair at the end is dropped.
void UC_UIDrumlet::GetSearchItemList(std::vector<YSQUC_SearchItem_struct>* items, int32_t controlId, bool flag) const {
    std::vector<tagCSCommonV> rows(kSearchRows);
    const uint32_t count = GetCategoryInfoV(flag ? 3024 : 3025, {Condition(5, controlId)}, &rows);
    int32_t page = 0;
    int32_t control = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const tagCSCommonV& row = rows[i];
        if (row.value == ids::page::kNone || row.value == kEndMark) {
            break;
        }
        if (row.slot == 3) {
            page = row.value;
        } else if (row.slot == 5) {
            control = row.value;
        } else {
            Throw(kErrTable);
        }
        if (page != 0 && control != 0) {
            items->push_back(YSQUC_SearchItem_struct{page, control, 0, 0});
            page = 0;
            control = 0;
        }
    }
}

// Kind 3 starts from a page, kind 5 from a control. If control 1 leads to 2 and 3, 2 to 3 and 4,
// and 3 back to 1, the result is 2, 3, 4, 1: the start id is listed only when another id leads to
// it. An id enters the result once and is looked up once, so cycles end.
void UC_UIDrumlet::GetListDependOnSearchID(std::vector<int32_t>* ids, int32_t kind, int32_t id) const {
    if (kind != 3 && kind != 5) {
        Throw(kErrBadArgument);
    }
    auto upToEnd = [](const std::vector<int32_t>& values) {
        // Rows from the end mark on are cut off; a list without the mark is used whole.
        return std::vector<int32_t>(values.begin(), std::find(values.begin(), values.end(), kEndMark));
    };
    std::vector<int32_t> found = upToEnd(ValueList(kind == 3 ? 3027 : 3026, {Condition(kind, id)}));
    std::vector<int32_t> result;
    std::vector<int32_t> pass;
    for (int32_t value : found) {
        if (std::find(result.begin(), result.end(), value) == result.end()) {
            result.push_back(value);
            pass.push_back(value);
        }
    }
    // Passes over the ids added last, until one adds nothing: the closure, in
    // order of discovery. An id seen again ends its branch.
    while (!pass.empty()) {
        std::vector<int32_t> next;
        for (int32_t each : pass) {
            for (int32_t value : upToEnd(ValueList(3026, {Condition(5, each)}))) {
                if (std::find(result.begin(), result.end(), value) == result.end()) {
                    result.push_back(value);
                    next.push_back(value);
                }
            }
        }
        pass = std::move(next);
    }
    ids->insert(ids->end(), result.begin(), result.end());
}

void UC_UIDrumlet::GetCtrlsSavedEveryDocs(std::vector<int32_t>* controls) const {
    const auto values = ValueList(3028, {});
    controls->insert(controls->end(), values.begin(), values.end());
}

void UC_UIDrumlet::GetInsuranceApplication(int32_t controlId, std::string* text) const {
    std::vector<tagResultS> rows(kStringRows);
    const uint32_t count = GetCategoryInfoS(3145, {Condition(5, controlId)}, &rows);
    for (uint32_t i = 0; i < count; ++i) {
        // The first list row wins; without one the caller's text is left unchanged.
        if (IsListRow(rows[i].flag)) {
            *text = RowText(rows[i]);
            return;
        }
    }
}

// Takes the first row whatever its flag, unlike GetInsuranceApplication. With no row the caller's
// text stays.
void UC_UIDrumlet::FirstString(int32_t category, std::string* text) const {
    std::vector<tagResultS> rows(kStringRows);
    if (GetCategoryInfoS(category, {}, &rows) > 0) {
        *text = RowText(rows[0]);
    }
}

void UC_UIDrumlet::GetAppFhw(std::string* text) const { FirstString(3146, text); }
void UC_UIDrumlet::GetAppNone(std::string* text) const { FirstString(3147, text); }
void UC_UIDrumlet::GetAppPrinter(std::string* text) const { FirstString(3148, text); }

// The values pair with kSlots by position, so values[5] goes to slot 75. Row values 5140 to 5143
// select results 0 to 3: a list row of 5142 sets results[2] to 5151, any other row of 5142 sets it
// to 5150. A result without a row keeps what the caller put there, so the caller must fill the
// array first.
void UC_UIDrumlet::GetXferTypeFromListTable(const int32_t values[12], int32_t results[4]) const {
    static constexpr int32_t kSlots[12] = {46, 121, 115, 116, 117, 75, 51, 15, 16, 152, 10, 11};
    std::vector<tagCSCommonV> conditions;
    for (int i = 0; i < 12; ++i) {
        conditions.push_back(Condition(kSlots[i], values[i]));
    }
    std::vector<tagCSCommonV> rows(kLongList);
    const uint32_t count = GetCategoryInfoV(3169, conditions, &rows);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t which = rows[i].value - 5140;
        if (which >= 0 && which < 4) {
            results[which] = IsListRow(rows[i].third) ? 5151 : 5150;
        }
    }
}

std::vector<tagCSCommonV> UC_UIDrumlet::Conditions(const std::vector<YSQUC_SearchItem_struct>& items) {
    std::vector<tagCSCommonV> conditions;
    conditions.reserve(items.size());
    for (const auto& item : items) {
        conditions.push_back(Condition(item.slot, item.value));
    }
    return conditions;
}

// Values count 19200 to the inch, limits are in centimetres: 163200 is 8.5 inches or 21.59 cm.
// Only value objects 71 (width) and 72 (height) are limited; others come back unchanged.
int32_t UC_UIDrumlet::FlatbedClamp(int32_t value, int32_t valueObject, double widthCm, double heightCm) {
    if (valueObject != 71 && valueObject != 72) {
        return value;
    }
    const bool width = valueObject == 71;
    const double limit = width ? widthCm : heightCm;
    if (static_cast<double>(value) * 2.54 / 19200.0 <= limit) {
        return value;
    }
    if (width) {
        // These widths and heights step down to a smaller sheet instead of being cut at the limit:
        // about 21.00 by 29.70 cm becomes 14.80 by 21.00 cm, and 21.59 by 27.94 cm becomes 13.97
        // by 21.59 cm. The step is taken only if the smaller measure fits the limit.
        if (value == 158741 && limit >= 14.799997916666667) return 111875;
        if (value == 163200 && limit >= 13.97) return 105600;
    } else {
        if (value == 224504 && limit >= 21.000111458333333) return 158741;
        if (value == 211200 && limit >= 21.59) return 163200;
    }
    // Anything else is cut to the limit, rounded down: a limit of 20.32 cm is 8 inches and gives
    // 153600.
    return static_cast<int32_t>(limit / 2.54 * 19200.0);
}

void UC_UIDrumlet::DecideValueFromListTable(YSQUC_CtrlProperty_struct* record,
                                            const std::vector<YSQUC_SearchItem_struct>& items, UPDATE_VALUE mode,
                                            int32_t value) const {
    std::vector<tagCSCommonV> rows(kLongList);
    const uint32_t count = GetCategoryInfoV(record->listTable, Conditions(items), &rows);
    record->valueObject = count > 0 ? rows[0].slot : 0;
    record->list.clear();
    int32_t deflt = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (IsListRow(rows[i].third)) {
            record->list.push_back(rows[i].value);
        }
        // 0 stands for no default. If several rows carry the flag, the last one wins.
        if (rows[i].third == kDefaultEntry) {
            deflt = rows[i].value;
        }
    }
    // When the default exceeds the flatbed, the whole list shrinks to the one limited value, so
    // that the checks below cannot pick a larger entry.
    const int32_t clamped = FlatbedClamp(deflt, record->valueObject, flatbed_width, flatbed_height);
    if (clamped != deflt) {
        deflt = clamped;
        record->list.assign(1, deflt);
    }
    // Tested only now, so that the list and the value object are up to date even when the value is
    // kept.
    if (record->value == kKeepValue) {
        return;
    }
    auto inList = [&](int32_t v) {
        return std::find(record->list.begin(), record->list.end(), v) != record->list.end();
    };

    // The paper control is checked against the sizes updatePaperSizeList returns, not just its
    // list. A given value, or a default mode without a default, goes to the switch below instead.
    if (record->id == ids::control::kPaper &&
        ((mode == UPDATE_VALUE_DEFAULT && deflt != 0) || mode == UPDATE_VALUE_KEEP)) {
        // The sizes the device takes, at most the common library's list length.
        unsigned int source[kPaperSizeListLength] = {};
        unsigned int supported[kPaperSizeListLength] = {};
        for (std::size_t i = 0; i < record->list.size() && i < kPaperSizeListLength; ++i) {
            source[i] = static_cast<unsigned int>(record->list[i]);
        }
        foundation::check(updatePaperSizeList(source, supported));
        auto fits = [&](int32_t v) {
            // Unfilled places in the array are 0, so without this test a value of 0 could pass as
            // a supported size.
            if (v == 0) {
                return false;
            }
            return std::find(std::begin(supported), std::end(supported), static_cast<unsigned int>(v)) !=
                   std::end(supported);
        };
        // A current size that fits wins even in default mode. After it come the default, then the
        // default's substitute, and at last 0.
        if (fits(record->value)) {
            return;
        }
        if (fits(deflt)) {
            record->value = deflt;
            return;
        }
        const int32_t mapped =
            deflt == ids::paper::kA4 ? ids::paper::kA5 : (deflt == ids::paper::kLetter ? 4274 : deflt);
        record->value = fits(mapped) ? mapped : 0;
        return;
    }

    switch (mode) {
        case UPDATE_VALUE_DEFAULT:
            if (deflt != 0) {
                record->value = deflt;
            }
            break;
        case UPDATE_VALUE_GIVEN:
            if (value != 0) {
                record->value = value;
                // A given value outside the list falls to the first entry, not to the default:
                // with list 10, 20, default 20 and given 30 the result is 10. An empty list or a
                // free-value control keeps 30.
                if (!record->list.empty() && record->type != kFreeValueType && !inList(value)) {
                    record->value = record->list.front();
                }
            } else {
                record->value = deflt;
            }
            break;
        case UPDATE_VALUE_KEEP:
            if (!(inList(record->value) || record->list.empty() || record->type == kFreeValueType)) {
                record->value = deflt;
            }
            break;
    }
}

void UC_UIDrumlet::DecideValueFromStateTable(YSQUC_CtrlProperty_struct* record,
                                             const std::vector<YSQUC_SearchItem_struct>& items, UPDATE_VALUE mode,
                                             int32_t value, int32_t callerId) const {
    std::vector<tagCSCommonV> rows(kStateRows);
    // The rows are read by position: visibility, enabling, value.
    if (GetCategoryInfoV(record->stateTable, Conditions(items), &rows) != kStateRows) {
        Throw(kErrTable);
    }
    record->visible = rows[0].value;
    record->enable = rows[1].value;
    // Visibility and enabling are already set at this point; the value is left to the list or
    // string table.
    if (record->listTable != kNoTable || record->stringTable != kNoTable) {
        return;
    }
    const int32_t tableValue = rows[2].value;
    switch (mode) {
        case UPDATE_VALUE_DEFAULT:
            record->value = tableValue;
            break;
        case UPDATE_VALUE_GIVEN:
            // A given value counts only for a control that is shown and enabled, and 0 means none
            // was given. Otherwise the table's value is taken.
            if (record->visible == ids::value::kShown && record->enable == ids::value::kEnabled && value != 0) {
                record->value = value;
            } else if (callerId != kNoHoldCaller) {
                record->value = tableValue;
            }
            break;
        case UPDATE_VALUE_KEEP: {
            // A control that is still on keeps its value. One that is off goes back to the table's
            // value, except the held ones, which must still have their old value when they are
            // enabled again.
            const bool off = record->visible == ids::value::kHidden || record->enable == ids::value::kDisabled;
            const bool held = callerId == kNoHoldCaller || record->id == ids::control::kDuplexFrontFirst ||
                              record->id == ids::control::kDuplexBackFirst || record->id == ids::control::kSearchable ||
                              record->id == ids::control::kPassword || record->type == 3419;
            if (off && !held) {
                record->value = tableValue;
            }
            break;
        }
    }
}

void UC_UIDrumlet::DecideValueFromStringTable(const YSQUC_CtrlProperty_struct& record,
                                              std::vector<std::string>* strings,
                                              const std::vector<YSQUC_SearchItem_struct>& items,
                                              UPDATE_VALUE mode) const {
    std::vector<tagResultS> rows(kStringRows);
    const uint32_t count = GetCategoryInfoS(record.stringTable, Conditions(items), &rows);
    // Drops the rows the table did not fill, so the search and the loop below see only answers.
    rows.resize(count);
    if (mode == UPDATE_VALUE_DEFAULT) {
        auto it =
            std::find_if(rows.begin(), rows.end(), [](const tagResultS& row) { return row.flag == kDefaultEntry; });
        if (it != rows.end()) {
            // Moves the first default entry to the front and keeps the order of the rest: a, b, c,
            // d with default c becomes c, a, b, d. Other modes keep the table's order.
            std::rotate(rows.begin(), it, it + 1);
        }
    }
    for (const tagResultS& row : rows) {
        if (IsListRow(row.flag)) {
            strings->push_back(RowText(row));
        }
    }
}

}  // namespace fennick
