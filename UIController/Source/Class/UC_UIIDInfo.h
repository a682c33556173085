// The value store: integer lists and string lists of the settings, keyed by
// store key (GetKeyInUIID), in ascending key order, and their sections in the
// settings record files. An absent key and a key with an empty list differ:
// the counts answer 0xFFFFFFFF for the first and 0 for the second.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "UIController.h"
#include "orb_ids.h"

namespace fennick {

class UC_Dat;

inline constexpr uint32_t kAbsent = 0xFFFFFFFF;
inline constexpr int32_t kHistoryControl = ids::control::kFileName;  // the output file-name field keeps a history
inline constexpr std::size_t kHistoryLength = 10;
inline constexpr uint32_t kPageListKey = 0x1020000;

// A stored string: its UTF-8 text and the maximum length it was made with
// (kept, not enforced).
struct UC_String {
    std::string text;
    uint32_t maxLength = 0;

    bool operator==(const UC_String&) const = default;
};

class UC_UIIDInfo {
  public:
    void Initialize() {}
    void Terminate() {}

    // The integer at index; kAbsent for an absent key; throws 0xE9802 when
    // index is not below the length.
    uint32_t GetValue(uint32_t key, uint32_t index) const;
    uint32_t GetValueNum(uint32_t key) const;
    // How many page ids of the list 0x1020000 are push-scan pages.
    uint32_t GetPushValueNum() const;
    // Kind 0 makes the list hold only value; other kinds append.
    void SetValue(uint32_t key, int32_t value, UIID_TYPE type);
    void SetValueNum(uint32_t key, uint32_t count);
    void DelValueAll(uint32_t key);
    uint32_t IsValue(uint32_t key, int32_t value) const;

    // Null for an absent key; throws 0xE9802 when index is not below the length.
    const std::string* GetString(uint32_t key, uint32_t index) const;
    const UC_String* GetStringCls(uint32_t key, uint32_t index) const;
    uint32_t GetStringNum(uint32_t key) const;
    void SetString(uint32_t key, const std::string& text, uint32_t maxLength, uint32_t index, UIID_TYPE type,
                   int32_t controlId);
    void SetStringNum(uint32_t key, uint32_t count);
    void DelStringAll(uint32_t key);
    // Moves element index to the front.
    void SwapString(uint32_t key, uint32_t index);

    uint32_t GetValueKeyList(std::vector<uint32_t>* keys) const;
    uint32_t GetStringKeyList(std::vector<uint32_t>* keys) const;
    void DeAllocateMemory();

    // fileKind 0: device settings file, 1: common settings file. Writes the
    // part of the store that the file keeps, or reads it back (entries already
    // in the store win). A null file throws 0xECA01.
    void AccessUCUIIDInfo(UC_Dat* file, int8_t fileKind);

    const std::map<uint32_t, std::vector<int32_t>>& values() const { return values_; }
    const std::map<uint32_t, std::vector<UC_String>>& strings() const { return strings_; }
    bool operator==(const UC_UIIDInfo&) const = default;

  private:
    void AccessMapValue(UC_Dat* file, int8_t fileKind);
    void AccessMapString(UC_Dat* file, int8_t fileKind);

    std::map<uint32_t, std::vector<int32_t>> values_;
    std::map<uint32_t, std::vector<UC_String>> strings_;
};

}  // namespace fennick
