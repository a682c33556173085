// The settings model's queries of the user-interface tables: each is one
// category, a fixed set of conditions and a fixed way of turning the rows into
// a list or a control-property record. Queries go through the table reader's
// CS* functions with the size of the result list as its capacity; a failed
// query, an overflow or a wrong row count throws 0xECA03.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Class/UC_Control.h"
#include "quillet/quillet.h"

namespace fennick {

// Row flags of the user-interface tables.
inline constexpr int32_t kListEntry = 9000;
inline constexpr int32_t kDefaultEntry = 9002;
// Closes the lists of dependent ids and of search items.
inline constexpr int32_t kEndMark = 3691;

struct YSQUC_SearchItem_struct {
    int32_t pageId = 0;
    int32_t controlId = 0;
    int32_t value = 0;
    int32_t slot = 0;

    bool operator==(const YSQUC_SearchItem_struct&) const = default;
};

// How a decision settles a control's value: 0 take the default, 1 take the
// value given, 2 keep the present value while it stays valid.
enum UPDATE_VALUE : uint32_t {
    UPDATE_VALUE_DEFAULT = 0,
    UPDATE_VALUE_GIVEN = 1,
    UPDATE_VALUE_KEEP = 2,
};

// The table file and its folder.
class UC_Drumlet {
  public:
    virtual ~UC_Drumlet() = default;

    void Initialize() {}
    // A full path: split into folder and file name.
    void SetDrumletTablePath(const std::string& path, uint32_t maxLength);
    void SetDrumletTablePath(const std::string& folder, const std::string& name);
    const std::string& GetDrumletTablePath() const { return folder_; }
    const std::string& GetDrumletTableName() const { return name_; }

    // The rows of a category under the conditions, at most results->size();
    // returns how many were written.
    uint32_t GetCategoryInfoV(int32_t category, const std::vector<tagCSCommonV>& conditions,
                              std::vector<tagCSCommonV>* results) const;
    uint32_t GetCategoryInfoS(int32_t category, const std::vector<tagCSCommonV>& conditions,
                              std::vector<tagResultS>* results) const;
    static tagCSCommonV Condition(int32_t slot, int32_t value) { return tagCSCommonV{slot, value, kListEntry}; }

  private:
    std::string folder_;
    std::string name_;
};

class UC_UIDrumlet : public UC_Drumlet {
  public:
    // Result list sizes of the queries.
    static constexpr uint32_t kLongList = 1024;
    static constexpr uint32_t kPropertyRows = 13;
    static constexpr uint32_t kSearchRows = 20;
    static constexpr uint32_t kStringRows = 32;
    static constexpr uint32_t kStateRows = 3;

    // The page ids to build (category 3000).
    void GetInitializeList(std::vector<int32_t>* pages) const;
    // The control-list category of a page (3001; exactly one row).
    int32_t GetInitializeTable(int32_t pageId) const;
    // The control ids of a control-list category.
    void GetControlIDList(std::vector<int32_t>* controls, int32_t category) const;
    // The control-property record of a control (3022; exactly 13 rows).
    void GetControlProperty(YSQUC_CtrlProperty_struct* record, int32_t controlId) const;
    // The table a control takes on a page when its reference is 3149 (3023).
    int32_t GetTableNoFromOtherList(int32_t controlId, int32_t pageId) const;
    // The (page, control) pairs a control's decision depends on (3024 or 3025).
    void GetSearchItemList(std::vector<YSQUC_SearchItem_struct>* items, int32_t controlId, bool flag) const;
    // The ids depending on a page (kind 3) or control (kind 5), with their
    // dependants in turn, in order of discovery; another kind throws 0xECA01.
    void GetListDependOnSearchID(std::vector<int32_t>* ids, int32_t kind, int32_t id) const;
    // The controls saved per document kind (3028).
    void GetCtrlsSavedEveryDocs(std::vector<int32_t>* controls) const;
    // Application strings; unchanged when the table has no row.
    void GetInsuranceApplication(int32_t controlId, std::string* text) const;
    void GetAppFhw(std::string* text) const;
    void GetAppNone(std::string* text) const;
    void GetAppPrinter(std::string* text) const;
    // The four transfer types (5150 / 5151) from the twelve scan values, in
    // slot order 46, 121, 115, 116, 117, 75, 51, 15, 16, 152, 10, 11; a result
    // no row names stays as it was.
    void GetXferTypeFromListTable(const int32_t values[12], int32_t results[4]) const;

    // The record's list, value object and value from its list table.
    void DecideValueFromListTable(YSQUC_CtrlProperty_struct* record, const std::vector<YSQUC_SearchItem_struct>& items,
                                  UPDATE_VALUE mode, int32_t value) const;
    // The record's visibility, enable state and value from its state table
    // (exactly three rows).
    void DecideValueFromStateTable(YSQUC_CtrlProperty_struct* record, const std::vector<YSQUC_SearchItem_struct>& items,
                                   UPDATE_VALUE mode, int32_t value, int32_t callerId) const;
    // The record's list strings from its string table (mode 0: the default first).
    void DecideValueFromStringTable(const YSQUC_CtrlProperty_struct& record, std::vector<std::string>* strings,
                                    const std::vector<YSQUC_SearchItem_struct>& items, UPDATE_VALUE mode) const;

    // The flatbed check of a default width (valueObject 71) or height (72), in
    // 1/19,200 inch against the flatbed in centimetres.
    static int32_t FlatbedClamp(int32_t value, int32_t valueObject, double flatbedWidthCm, double flatbedHeightCm);

  private:
    std::vector<int32_t> ValueList(int32_t category, const std::vector<tagCSCommonV>& conditions) const;
    void FirstString(int32_t category, std::string* text) const;
    static std::vector<tagCSCommonV> Conditions(const std::vector<YSQUC_SearchItem_struct>& items);
};

}  // namespace fennick
