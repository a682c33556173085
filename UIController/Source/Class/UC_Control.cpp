/*
 * Keeps a page's control records in a vector and its per-document values in a map from key to
 * list. Access by id goes through GetCtrlPropertyAddr, a linear search that the generated getters
 * and setters share; a missing id gives a default answer or no change, except in GetCtrlProperty,
 * which throws. SetIsPageValue uses those setters to show which page is open. AccessUCControl
 * moves both containers to or from a UC_Dat in one fixed order of tags, which the writing and
 * reading branches must keep alike.
 */
#include "Class/UC_Control.h"

#include "Class/UC_Dat.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// Control 3767 is stored with type 3417 while it is 3447 in memory.
constexpr int32_t kTypeMappedControl = ids::control::kRefresh;
constexpr int32_t kTypeInMemory = 3447;
constexpr int32_t kTypeInFile = 3417;

}  // namespace

UC_Control::~UC_Control() = default;

std::unique_ptr<UC_Control> UC_Control::Clone() const {
    auto copy = std::make_unique<UC_Control>();
    for (const auto& record : records_) {
        // A null slot is copied as null, so an index means the same in the copy as in the source.
        copy->records_.push_back(record ? std::make_unique<Record>(*record) : nullptr);
    }
    for (const auto& [key, docs] : savedEveryDocs_) {
        // Taking the slot before the loop also carries over a key whose list is empty.
        auto& out = copy->savedEveryDocs_[key];
        for (const auto& doc : docs) {
            out.push_back(std::make_unique<YSQUC_SavedEveryDocs_struct>(*doc));
        }
    }
    return copy;
}

uint32_t UC_Control::GetCtrlItemNum() const { return static_cast<uint32_t>(records_.size()); }

int32_t UC_Control::GetCtrlID(uint32_t index) const {
    if (index >= records_.size()) {
        Throw(kErrIndex);
    }
    return records_[index] ? records_[index]->id : -1;
}

// The result points at the record itself. It survives growth of the vector, which moves only the
// owning pointers, but not the removal of the record or its replacement by ModControlProperty.
const UC_Control::Record* UC_Control::GetCtrlPropertyAddr(int32_t id) const {
    for (const auto& record : records_) {
        if (record && record->id == id) {
            return record.get();
        }
    }
    return nullptr;
}

UC_Control::Record* UC_Control::GetCtrlPropertyAddr(int32_t id) {
    // The cast is sound because this overload runs only on a non-const table; it lets both
    // overloads share one search.
    return const_cast<Record*>(static_cast<const UC_Control*>(this)->GetCtrlPropertyAddr(id));
}

int32_t UC_Control::GetCtrlIDExist(int32_t id) const { return GetCtrlPropertyAddr(id) ? 1 : 0; }

// Compares with the start of a control's UIID range only: a control with the range 100 to 105 is
// found by 100 and not by 103.
int32_t UC_Control::GetCtrlIDFromUIID(int32_t uiid) const {
    for (const auto& record : records_) {
        if (record && record->uiidStart == uiid) {
            return record->id;
        }
    }
    return -1;
}

// Each use below defines one getter. A field that holds -1 looks the same as a missing control;
// GetCtrlIDExist tells the two apart.
#define FENNICK_FIELD_GETTER(Name, field)               \
    int32_t UC_Control::Name(int32_t id) const {        \
        const Record* record = GetCtrlPropertyAddr(id); \
        return record ? record->field : -1;             \
    }
FENNICK_FIELD_GETTER(GetCtrlType, type)
FENNICK_FIELD_GETTER(GetCtrlStringID, stringId)
FENNICK_FIELD_GETTER(GetCtrlVisible, visible)
FENNICK_FIELD_GETTER(GetCtrlEnable, enable)
FENNICK_FIELD_GETTER(GetCtrlValue, value)
FENNICK_FIELD_GETTER(GetCtrlUiidDefStart, uiidStart)
FENNICK_FIELD_GETTER(GetCtrlUiidDefEnd, uiidEnd)
FENNICK_FIELD_GETTER(GetCtrlSpecialRun, specialRun)
FENNICK_FIELD_GETTER(GetCtrlSave, save)
FENNICK_FIELD_GETTER(GetCtrlAsync, async)
#undef FENNICK_FIELD_GETTER

int32_t UC_Control::GetCtrlValueObject(int32_t id) const {
    const Record* record = GetCtrlPropertyAddr(id);
    // A missing control reads as 0 here, the same as a stored 0.
    return record ? record->valueObject : 0;
}

int32_t UC_Control::GetCtrlListSize(int32_t id) const {
    const Record* record = GetCtrlPropertyAddr(id);
    return record ? static_cast<int32_t>(record->list.size()) : -1;
}

int32_t UC_Control::GetCtrlList(int32_t id, uint32_t n) const {
    const Record* record = GetCtrlPropertyAddr(id);
    if (!record) {
        return -1;
    }
    // A missing control has already answered -1 above, so only a bad index on an existing control
    // throws: with three entries, n = 3 does.
    if (n >= record->list.size()) {
        Throw(kErrIndex);
    }
    return record->list[n];
}

UC_Control::Record UC_Control::GetCtrlProperty(int32_t id) const {
    const Record* record = GetCtrlPropertyAddr(id);
    if (!record) {
        Throw(kErrBadArgument);
    }
    return *record;
}

// Each setter silently skips an id the table lacks. SetIsPageValue relies on this when it writes
// to whole ranges of indicators that a page need not contain.
#define FENNICK_FIELD_SETTER(Name, field)               \
    void UC_Control::Name(int32_t id, int32_t value) {  \
        if (Record* record = GetCtrlPropertyAddr(id)) { \
            record->field = value;                      \
        }                                               \
    }
FENNICK_FIELD_SETTER(SetCtrlValue, value)
FENNICK_FIELD_SETTER(SetCtrlValueObject, valueObject)
FENNICK_FIELD_SETTER(SetCtrlVisible, visible)
FENNICK_FIELD_SETTER(SetCtrlEnable, enable)
#undef FENNICK_FIELD_SETTER

void UC_Control::SetCtrlList(int32_t id, int32_t value) {
    if (Record* record = GetCtrlPropertyAddr(id)) {
        record->list.push_back(value);
    }
}

void UC_Control::SetCtrlList(int32_t id, int32_t start, uint32_t count) {
    if (Record* record = GetCtrlPropertyAddr(id)) {
        // Unlike the overload that appends one entry, this one replaces the whole list; a count of
        // 0 leaves it empty.
        record->list.clear();
        for (uint32_t i = 0; i < count; ++i) {
            // The sum is formed in unsigned arithmetic, where wrapping is defined: start -1 with
            // count 3 gives -1, 0, 1.
            record->list.push_back(static_cast<int32_t>(static_cast<uint32_t>(start) + i));
        }
    }
}

void UC_Control::DelCtrlList(int32_t id) {
    if (Record* record = GetCtrlPropertyAddr(id)) {
        record->list.clear();
    }
}

// Overwrites the record in place, list included, so pointers from GetCtrlPropertyAddr stay valid.
// An unknown id adds nothing.
void UC_Control::SetCtrlProperty(const Record& source) {
    if (Record* record = GetCtrlPropertyAddr(source.id)) {
        *record = source;
    }
}

// Ids are not compared with those already present. A second record with the same id is stored and
// counted, but lookups by id keep reaching the earlier one.
void UC_Control::AddControlProperty(std::unique_ptr<Record> record) { records_.push_back(std::move(record)); }

void UC_Control::InsertControlProperty(uint32_t index, std::unique_ptr<Record> record) {
    // An index past the end is cut to the size and so appends: with 4 records, index 9 inserts at
    // 4.
    const std::size_t at = index < records_.size() ? index : records_.size();
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
}

// Swaps in a new record for the first one with the same id and frees the old one, so pointers to
// the old record must not be used afterwards. When no id matches, the record passed in is
// destroyed on return.
void UC_Control::ModControlProperty(std::unique_ptr<Record> record) {
    if (!record) {
        return;
    }
    for (auto& slot : records_) {
        if (slot && slot->id == record->id) {
            slot = std::move(record);
            // The loop has to end here: after the move record is null, and the next comparison
            // would read through it.
            return;
        }
    }
}

// Leaves the saved per-document values in place; DeAllocateMemory clears both.
void UC_Control::DeleteAllControlProperty() { records_.clear(); }

void UC_Control::DeAllocateMemory() {
    records_.clear();
    savedEveryDocs_.clear();
}

void UC_Control::AddCtrlToSavedEveryDocs(int32_t key, std::unique_ptr<YSQUC_SavedEveryDocs_struct> record) {
    // The key is created on first use. A repeated id is appended, and the lookups below go on
    // finding the earlier entry.
    savedEveryDocs_[key].push_back(std::move(record));
}

int32_t UC_Control::GetIsCtrlIDExistInSavedEveryDocs(int32_t key, int32_t id) const {
    // With no control records the answer is 0 whatever the map holds. GetCtrlValueInSavedEveryDocs
    // does not make this check.
    if (records_.empty()) {
        return 0;
    }
    auto it = savedEveryDocs_.find(key);
    if (it == savedEveryDocs_.end()) {
        return 0;
    }
    for (const auto& doc : it->second) {
        if (doc && doc->id == static_cast<uint32_t>(id)) {
            return 1;
        }
    }
    return 0;
}

int32_t UC_Control::GetCtrlValueInSavedEveryDocs(int32_t key, int32_t id) const {
    auto it = savedEveryDocs_.find(key);
    if (it == savedEveryDocs_.end()) {
        // An unknown key and an unknown id both give -1, and so does a stored 0xFFFFFFFF after the
        // cast.
        return -1;
    }
    for (const auto& doc : it->second) {
        if (doc && doc->id == static_cast<uint32_t>(id)) {
            return static_cast<int32_t>(doc->value);
        }
    }
    return -1;
}

// Changes an existing entry only; new keys and ids come in through AddCtrlToSavedEveryDocs or
// reading.
void UC_Control::SetCtrlValueInSavedEveryDocs(int32_t key, int32_t id, int32_t value) {
    auto it = savedEveryDocs_.find(key);
    if (it == savedEveryDocs_.end()) {
        return;
    }
    for (auto& doc : it->second) {
        if (doc && doc->id == static_cast<uint32_t>(id)) {
            doc->value = static_cast<uint32_t>(value);
            return;
        }
    }
}

// Appends the keys in ascending order, as the map keeps them, without clearing the caller's
// vector. A null pointer just asks for the count.
uint32_t UC_Control::GetSavedEveryDocsKeyList(std::vector<int32_t>* keys) const {
    uint32_t added = 0;
    for (const auto& entry : savedEveryDocs_) {
        if (keys) {
            keys->push_back(entry.first);
        }
        ++added;
    }
    return added;
}

void UC_Control::SetIsPageValue(int32_t page) {
    constexpr int32_t kOpen = 5190;
    constexpr int32_t kClosed = 5191;
    // The first indicator's 123 doubles as the mark that the image numbers are already set. On a
    // page without that indicator the getter answers 0, and the block runs on each call.
    if (GetCtrlValueObject(ids::control::kInd3300) != 123) {
        for (int32_t id = ids::control::kInd3300; id <= ids::control::kInd3312; ++id) {
            // Image numbers rise with the id: the indicator two above kInd3300 gets 125.
            SetCtrlValueObject(id, 123 + (id - ids::control::kInd3300));
        }
        SetCtrlValueObject(ids::control::kInd3340, 155);
        for (int32_t id = ids::control::kInd3313; id <= ids::control::kInd3327; ++id) {
            SetCtrlValueObject(id, 136 + (id - ids::control::kInd3313));
        }
        SetCtrlValueObject(ids::control::kInd3341, 156);
        SetCtrlValueObject(ids::control::kInd3342, 157);
        SetCtrlValueObject(ids::control::kInd3344, 167);
    }
    // These indicators are closed before one is opened, so the one set by an earlier call does not
    // stay open.
    for (int32_t id = ids::control::kInd3300; id <= ids::control::kInd3312; ++id) {
        SetCtrlValue(id, kClosed);
    }
    SetCtrlValue(ids::control::kInd3340, kClosed);
    for (int32_t id = ids::control::kInd3313; id <= ids::control::kInd3327; ++id) {
        SetCtrlValue(id, kClosed);
    }
    SetCtrlValue(ids::control::kInd3341, kClosed);
    SetCtrlValue(ids::control::kInd3342, kClosed);
    SetCtrlValue(ids::control::kInd3344, kClosed);

    int32_t control = 0;
    if (page >= ids::page::kMain && page <= 3312) {
        // Pages and indicators run in step: the page three above kMain opens the indicator three
        // above kInd3300.
        control = ids::control::kInd3300 + (page - ids::page::kMain);
    } else if (page >= 3313 && page <= 3322) {
        // A second run with its own base: page 3315 opens the indicator two above kInd3313.
        control = ids::control::kInd3313 + (page - 3313);
    } else {
        switch (page) {
            case ids::page::kSaveDialog:
                control = ids::control::kInd3327;
                break;
            case ids::page::kPushCancel:
                control = ids::control::kInd3334;
                break;
            case ids::page::kOcr:
                control = ids::control::kInd3336;
                break;
            case ids::page::kEmail:
                control = ids::control::kInd3337;
                break;
            case ids::page::kPdf:
                control = ids::control::kInd3338;
                break;
            case ids::page::kPushSend:
                control = ids::control::kInd3339;
                break;
            case 3340:
                control = ids::control::kInd3340;
                break;
            case ids::page::kSaveDialogPdf:
                control = ids::control::kInd3341;
                break;
            case 3342:
                control = ids::control::kInd3342;
                break;
            case ids::page::kPushButton:
                control = ids::control::kInd3344;
                break;
            case ids::page::kDocumentDuplex:
                control = ids::control::kInd3345;
                break;
            default:
                break;
        }
    }
    // A page with no indicator of its own leaves control at 0, and nothing is opened.
    if (control != 0) {
        SetCtrlValue(control, kOpen);
    }
}

void UC_Control::AccessUCControl(UC_Dat* file) {
    if (!file) {
        Throw(kErrBadArgument);
    }
    // IntAccess takes its value by reference and serves both directions. The tags and their order
    // are the file format, so a change in one branch needs the same change in the other.
    const bool writing = file->GetFileMode() == FILE_MODE_WRITE;

    uint32_t count = static_cast<uint32_t>(records_.size());
    file->IntAccess(0x50000, count);
    if (writing) {
        for (const auto& slot : records_) {
            // Works on a copy, so the type mapping reaches the file but not the table. A null slot
            // is written as a zeroed record to match the count, and comes back as a record with id
            // 0.
            Record record = slot ? *slot : Record{};
            if (record.id == kTypeMappedControl && record.type == kTypeInMemory) {
                record.type = kTypeInFile;
            }
            // The position in this array sets the tag: type, at 0, goes under 0x50001 and async,
            // at 14, under 0x5000F, just below the list size at 0x50010. Reordering it would
            // change the format.
            int32_t* fields[] = {&record.type,       &record.id,          &record.stringId,    &record.visible,
                                 &record.enable,     &record.value,       &record.valueObject, &record.listTable,
                                 &record.stateTable, &record.stringTable, &record.uiidStart,   &record.uiidEnd,
                                 &record.specialRun, &record.save,        &record.async};
            for (uint32_t f = 0; f < 15; ++f) {
                file->IntAccess(0x50001 + f, *fields[f]);
            }
            uint32_t listSize = static_cast<uint32_t>(record.list.size());
            file->IntAccess(0x50010, listSize);
            for (int32_t entry : record.list) {
                file->IntAccess(0x50011, entry);
            }
        }
    } else {
        // Every record consumes bytes, so a lying count ends at the end of the
        // data instead of sizing anything.
        for (uint32_t i = 0; i < count; ++i) {
            auto record = std::make_unique<Record>();
            // Must list the fields in the same order as the writing branch, or values land in the
            // wrong members.
            int32_t* fields[] = {&record->type,       &record->id,          &record->stringId,    &record->visible,
                                 &record->enable,     &record->value,       &record->valueObject, &record->listTable,
                                 &record->stateTable, &record->stringTable, &record->uiidStart,   &record->uiidEnd,
                                 &record->specialRun, &record->save,        &record->async};
            for (uint32_t f = 0; f < 15; ++f) {
                file->IntAccess(0x50001 + f, *fields[f]);
            }
            uint32_t listSize = 0;
            file->IntAccess(0x50010, listSize);
            for (uint32_t n = 0; n < listSize; ++n) {
                int32_t entry = 0;
                file->IntAccess(0x50011, entry);
                record->list.push_back(entry);
            }
            // Undoes the mapping made on writing, for this one control; another control stored
            // with 3417 keeps it.
            if (record->id == kTypeMappedControl && record->type == kTypeInFile) {
                record->type = kTypeInMemory;
            }
            // Added only once complete, so an exception while reading leaves no half-filled record
            // behind, though the records read before it stay.
            records_.push_back(std::move(record));
        }
    }

    uint32_t keys = static_cast<uint32_t>(savedEveryDocs_.size());
    file->IntAccess(0x60000, keys);
    if (writing) {
        for (auto& [key, docs] : savedEveryDocs_) {
            // Map keys are const, so a copy is passed to the by-reference call.
            int32_t k = key;
            file->IntAccess(0x60001, k);
            uint32_t n = static_cast<uint32_t>(docs.size());
            file->IntAccess(0x60002, n);
            for (auto& doc : docs) {
                file->IntAccess(0x60003, doc->id);
                file->IntAccess(0x60004, doc->value);
            }
        }
    } else {
        for (uint32_t i = 0; i < keys; ++i) {
            int32_t key = 0;
            file->IntAccess(0x60001, key);
            uint32_t n = 0;
            file->IntAccess(0x60002, n);
            // A key already in the table is reused and the entries read go behind its old ones. A
            // key with n = 0 is still created.
            auto& docs = savedEveryDocs_[key];
            for (uint32_t j = 0; j < n; ++j) {
                auto doc = std::make_unique<YSQUC_SavedEveryDocs_struct>();
                file->IntAccess(0x60003, doc->id);
                file->IntAccess(0x60004, doc->value);
                docs.push_back(std::move(doc));
            }
        }
    }
}

}  // namespace fennick
