// Small readers of the control tables shared by the record builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "Class/UC_Control.h"
#include "Class/UC_PageSteps.h"
#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace fennick::records {

inline constexpr uint32_t kErrScanPage = 0xEEA00;  // the scan page is not among the device's functions
inline constexpr const char* kSoftwareName = "Orbelle";

inline void Must(unsigned int code) {
    if (code != 0) {
        Throw(code);
    }
}

// The control's value; -1 when the table or the control is missing.
inline int32_t Value(const UC_Control* table, int32_t id) { return table ? table->GetCtrlValue(id) : -1; }

// A check box: its value, or off when missing.
inline int32_t CheckBox(const UC_Control* table, int32_t id) {
    const int32_t value = Value(table, id);
    return value == -1 ? ids::value::kOff : value;
}

// A check box that counts only while enabled.
inline int32_t EnabledCheckBox(const UC_Control* table, int32_t id) {
    if (table == nullptr || table->GetCtrlEnable(id) != ids::value::kEnabled) {
        return ids::value::kOff;
    }
    return CheckBox(table, id);
}

// The value, or fallback when the control is missing or hidden.
inline int32_t ShownValue(const UC_Control* table, int32_t id, int32_t fallback) {
    const int32_t value = Value(table, id);
    if (value == -1 || table->GetCtrlVisible(id) == ids::value::kHidden) {
        return fallback;
    }
    return value;
}

// The first of ids whose radio entry is selected; the first of ids when none is.
inline int32_t Radio(const UC_Control* table, std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
        if (Value(table, id) == ids::value::kSelected) {
            return id;
        }
    }
    return *ids.begin();
}

// A scalar value of the main store, 0 when absent.
inline uint32_t MainValue(UC_UIController& c, uint32_t uiid) {
    const uint32_t count = c.UIIDInfo_GetValueNum(uiid);
    if (count == 0 || count == kAbsent) {
        return 0;
    }
    return c.UIIDInfo_GetValue(uiid, 0);
}

inline int32_t OcrLanguage(const UC_Control* general) {
    const int32_t value = Value(general, ids::control::kOcrLanguage);
    if (value == -1 || general->GetCtrlVisible(ids::control::kOcrLanguage) != ids::value::kShown) {
        return 4423;
    }
    return value;
}

inline int32_t UnsharpLevel(const UC_Control* general) {
    const int32_t value = Value(general, ids::control::kSharpness);
    return (value >= 5400 && value <= 5404) ? value : 5401;
}

// Sets a string field of a record from UTF-8 text.
template <class Record>
void SetString(Record* record, unsigned int (Record::*setter)(const foundation::WString*), const std::string& text) {
    const foundation::WString wide = foundation::WString::fromUtf8Lossless(text);
    Must((record->*setter)(&wide));
}

}  // namespace fennick::records
