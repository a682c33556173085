/*
 * Keeps two ordered maps from store key to list, one of integers and one of strings, and moves
 * parts of them to and from a settings file. The setters create a key on first use, and the
 * getters never add one. Saving and loading share one record layout, integers before strings, so
 * the writing and reading halves must change together. GetSaveFile gives each key a selector that
 * decides which file carries it, and it is applied both when writing and when reading. Loading
 * merges into the maps, so a caller that wants the file's values to win must empty the store
 * first.
 */
#include "Class/UC_UIIDInfo.h"

#include <algorithm>

#include "Class/UC_Dat.h"
#include "Header/uc_codes.h"

namespace fennick {

// A stored -1 also comes back as 0xFFFFFFFF, the same as an absent key; GetValueNum tells the two
// apart.
uint32_t UC_UIIDInfo::GetValue(uint32_t key, uint32_t index) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return kAbsent;
    }
    if (index >= it->second.size()) {
        Throw(kErrIndex);
    }
    return static_cast<uint32_t>(it->second[index]);
}

uint32_t UC_UIIDInfo::GetValueNum(uint32_t key) const {
    auto it = values_.find(key);
    return it == values_.end() ? kAbsent : static_cast<uint32_t>(it->second.size());
}

// An absent page list counts as 0 here, not as kAbsent as in GetValueNum, so the result can be
// used directly as a number.
uint32_t UC_UIIDInfo::GetPushValueNum() const {
    auto it = values_.find(kPageListKey);
    if (it == values_.end()) {
        return 0;
    }
    return static_cast<uint32_t>(
        std::count_if(it->second.begin(), it->second.end(), [](int32_t page) { return IS_PUSH_SCAN(page); }));
}

// For a new key the type makes no difference: the list starts with this one value. Append kinds
// keep duplicates.
void UC_UIIDInfo::SetValue(uint32_t key, int32_t value, UIID_TYPE type) {
    auto it = values_.find(key);
    if (it == values_.end()) {
        values_.emplace(key, std::vector<int32_t>{value});
        return;
    }
    if (type == UIID_TYPE_VALUE) {
        it->second.assign(1, value);
    } else {
        it->second.push_back(value);
    }
}

// Leaves the key present with an empty list, whatever it held before; the count is not stored.
// GetValueNum then answers 0 until SetValue appends.
void UC_UIIDInfo::SetValueNum(uint32_t key, uint32_t count) {
    auto& list = values_[key];
    list.clear();
    // Room is a hint only: a count from a caller never sizes more than a page.
    list.reserve(std::min<uint32_t>(count, 1024));
}

void UC_UIIDInfo::DelValueAll(uint32_t key) { values_.erase(key); }

uint32_t UC_UIIDInfo::IsValue(uint32_t key, int32_t value) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return 0;
    }
    return std::find(it->second.begin(), it->second.end(), value) != it->second.end() ? 1 : 0;
}

// The pointer refers into the stored list, so a later SetString, SwapString or delete on the same
// key can invalidate it or change what it shows.
const UC_String* UC_UIIDInfo::GetStringCls(uint32_t key, uint32_t index) const {
    auto it = strings_.find(key);
    if (it == strings_.end()) {
        return nullptr;
    }
    if (index >= it->second.size()) {
        Throw(kErrIndex);
    }
    return &it->second[index];
}

const std::string* UC_UIIDInfo::GetString(uint32_t key, uint32_t index) const {
    const UC_String* s = GetStringCls(key, index);
    return s ? &s->text : nullptr;
}

uint32_t UC_UIIDInfo::GetStringNum(uint32_t key) const {
    auto it = strings_.find(key);
    return it == strings_.end() ? kAbsent : static_cast<uint32_t>(it->second.size());
}

// The index counts only for an existing key outside the history control: below the length it
// replaces, otherwise the text goes to the end without filling a gap. With three strings, index 1
// overwrites the second and index 7 adds a fourth.
void UC_UIIDInfo::SetString(uint32_t key, const std::string& text, uint32_t maxLength, uint32_t index, UIID_TYPE type,
                            int32_t controlId) {
    UC_String made{text, maxLength};
    auto it = strings_.find(key);
    if (it == strings_.end()) {
        strings_.emplace(key, std::vector<UC_String>{std::move(made)});
        return;
    }
    auto& list = it->second;
    // Once cleared, the list is shorter than any index, so the new text ends up as its only
    // element on either path below.
    if (type == UIID_TYPE_STRING) {
        list.clear();
    }
    // Newest first: at ten entries the oldest, at the back, goes before the new one enters, so the
    // list stays at ten. Equal texts are not merged.
    if (controlId == kHistoryControl) {
        if (list.size() >= kHistoryLength) {
            list.pop_back();
        }
        list.insert(list.begin(), std::move(made));
        return;
    }
    if (index < list.size()) {
        list[index] = std::move(made);
    } else {
        list.push_back(std::move(made));
    }
}

void UC_UIIDInfo::SetStringNum(uint32_t key, uint32_t count) {
    auto& list = strings_[key];
    list.clear();
    list.reserve(std::min<uint32_t>(count, 1024));
}

void UC_UIIDInfo::DelStringAll(uint32_t key) { strings_.erase(key); }

void UC_UIIDInfo::SwapString(uint32_t key, uint32_t index) {
    auto it = strings_.find(key);
    // The sum is taken in 64 bits because index 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and
    // pass the length check.
    if (index == 0 || it == strings_.end() || static_cast<uint64_t>(index) + 1 > it->second.size()) {
        return;
    }
    auto& list = it->second;
    // The elements before index each move back one place and keep their order: with index 2, a b c
    // d becomes c a b d.
    std::rotate(list.begin(), list.begin() + index, list.begin() + index + 1);
}

// Appends to the caller's vector without clearing it; the return value counts only the keys of
// this store.
uint32_t UC_UIIDInfo::GetValueKeyList(std::vector<uint32_t>* keys) const {
    for (const auto& entry : values_) {
        keys->push_back(entry.first);
    }
    return static_cast<uint32_t>(values_.size());
}

uint32_t UC_UIIDInfo::GetStringKeyList(std::vector<uint32_t>* keys) const {
    for (const auto& entry : strings_) {
        keys->push_back(entry.first);
    }
    return static_cast<uint32_t>(strings_.size());
}

void UC_UIIDInfo::DeAllocateMemory() {
    values_.clear();
    strings_.clear();
}

void UC_UIIDInfo::AccessUCUIIDInfo(UC_Dat* file, int8_t fileKind) {
    AccessMapValue(file, fileKind);
    AccessMapString(file, fileKind);
}

// Kind 1 returns before the null check, so a null common file is caught only in AccessMapString.
void UC_UIIDInfo::AccessMapValue(UC_Dat* file, int8_t fileKind) {
    if (fileKind == 1) {
        return;  // the common file carries no integer settings
    }
    if (!file) {
        Throw(kErrBadArgument);
    }
    if (file->GetFileMode() == FILE_MODE_WRITE) {
        // The number of entries precedes them in the file, so the keys to keep are gathered first.
        std::vector<uint32_t> keys;
        for (const auto& [key, list] : values_) {
            const uint32_t selector = GetSaveFile(key);
            if (selector == 2 || selector == 3) {
                keys.push_back(key);
            }
        }
        file->IntWrite(0x20000, static_cast<uint32_t>(keys.size()));
        for (uint32_t key : keys) {
            const auto& list = values_.at(key);
            file->IntWrite(0x20001, key);
            file->IntWrite(0x20002, static_cast<uint32_t>(list.size()));
            for (int32_t value : list) {
                file->IntWrite(0x2003, static_cast<uint32_t>(value));
            }
        }
        return;
    }
    uint32_t count = 0;
    file->IntRead(0x20000, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        uint32_t n = 0;
        file->IntRead(0x20001, key);
        file->IntRead(0x20002, n);
        // The list is read in full before the selector is checked; skipping it early would leave
        // the next read in the middle of this entry.
        std::vector<int32_t> list;
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t value = 0;
            file->IntRead(0x2003, value);
            list.push_back(static_cast<int32_t>(value));
        }
        // An entry in memory stays; one this file does not keep is dropped.
        const uint32_t selector = GetSaveFile(key);
        if (selector == 2 || selector == 3) {
            values_.emplace(key, std::move(list));
        }
    }
}

void UC_UIIDInfo::AccessMapString(UC_Dat* file, int8_t fileKind) {
    if (!file) {
        Throw(kErrBadArgument);
    }
    if (file->GetFileMode() == FILE_MODE_WRITE) {
        std::vector<uint32_t> keys;
        for (const auto& [key, list] : strings_) {
            const uint32_t selector = GetSaveFile(key);
            // The common file takes selector 1 and the device file 2 and 3, so no string key is
            // written to both.
            const bool wanted = fileKind == 1 ? selector == 1 : (selector == 2 || selector == 3);
            if (wanted) {
                keys.push_back(key);
            }
        }
        file->IntWrite(0x30000, static_cast<uint32_t>(keys.size()));
        for (uint32_t key : keys) {
            const auto& list = strings_.at(key);
            file->IntWrite(0x30001, key);
            file->IntWrite(0x30002, static_cast<uint32_t>(list.size()));
            for (const UC_String& s : list) {
                file->StrWrite(0x3003, s.text);
            }
        }
        return;
    }
    uint32_t count = 0;
    file->IntRead(0x30000, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        uint32_t n = 0;
        file->IntRead(0x30001, key);
        file->IntRead(0x30002, n);
        std::vector<UC_String> list;
        for (uint32_t j = 0; j < n; ++j) {
            std::string text;
            uint32_t length = 0;
            file->StrRead(0x3003, text, length);
            // Strings read with length 0 are left out, so a loaded list can be shorter than its
            // stored count and later elements move up. The length read becomes maxLength, since
            // the original maximum is not written.
            if (length != 0) {
                list.push_back(UC_String{std::move(text), length});
            }
        }
        const uint32_t selector = GetSaveFile(key);
        const bool kept = fileKind == 1 ? selector == 1 : (selector == 2 || selector == 3);
        if (kept) {
            strings_.emplace(key, std::move(list));
        }
    }
}

}  // namespace fennick
