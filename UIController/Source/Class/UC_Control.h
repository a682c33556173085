// The control table of one settings page: its controls in page order, each a
// YSQUC_CtrlProperty_struct, and the page's per-document saved values. Lookups
// go by control id and take the first record with that id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace fennick {

class UC_Dat;

inline constexpr int32_t kNoTable = 3150;             // table reference: none
inline constexpr int32_t kTableFromOtherList = 3149;  // table reference: looked up in the other-list category
inline constexpr uint32_t kNoUIID = 0x7FFFFFFF;

struct YSQUC_CtrlProperty_struct {
    int32_t type = 0;         // control type 3400-3499
    int32_t id = 0;           // control id 3500-3799
    int32_t stringId = 0;     // caption text
    int32_t visible = 0;      // 4000 / 4001
    int32_t enable = 0;       // 4020 / 4021
    int32_t value = 0;        // value id, scale position or string UIID of the chosen entry
    int32_t valueObject = 0;  // auxiliary value (the image number of page indicators)
    int32_t listTable = 0;    // first table reference
    int32_t stateTable = 0;   // second table reference
    int32_t stringTable = 0;  // third table reference
    int32_t uiidStart = 0;    // first UIID of the control's string list (kNoUIID: none)
    int32_t uiidEnd = 0;      // last UIID of that list
    int32_t specialRun = 0;
    int32_t save = 0;
    int32_t async = 0;          // 4150: changes go through the synchronisation step
    std::vector<int32_t> list;  // drop-down or radio entries

    bool operator==(const YSQUC_CtrlProperty_struct&) const = default;
};

struct YSQUC_SavedEveryDocs_struct {
    uint32_t id = 0;
    uint32_t value = 0;

    bool operator==(const YSQUC_SavedEveryDocs_struct&) const = default;
};

class UC_Control {
  public:
    using Record = YSQUC_CtrlProperty_struct;

    UC_Control() = default;
    ~UC_Control();
    UC_Control(const UC_Control&) = delete;
    UC_Control& operator=(const UC_Control&) = delete;

    void Initialize() {}
    void Terminate() {}

    // A deep copy (records and saved-every-docs).
    std::unique_ptr<UC_Control> Clone() const;

    // By index.
    uint32_t GetCtrlItemNum() const;
    // Control id at index; -1 for a null entry; throws 0xE9802 past the end.
    int32_t GetCtrlID(uint32_t index) const;

    // By control id; -1 (0 for the value object, 0 for GetCtrlIDExist) when missing.
    int32_t GetCtrlIDExist(int32_t id) const;
    int32_t GetCtrlIDFromUIID(int32_t uiid) const;
    int32_t GetCtrlType(int32_t id) const;
    int32_t GetCtrlStringID(int32_t id) const;
    int32_t GetCtrlVisible(int32_t id) const;
    int32_t GetCtrlEnable(int32_t id) const;
    int32_t GetCtrlValue(int32_t id) const;
    int32_t GetCtrlValueObject(int32_t id) const;
    int32_t GetCtrlUiidDefStart(int32_t id) const;
    int32_t GetCtrlUiidDefEnd(int32_t id) const;
    int32_t GetCtrlSpecialRun(int32_t id) const;
    int32_t GetCtrlSave(int32_t id) const;
    int32_t GetCtrlAsync(int32_t id) const;
    int32_t GetCtrlListSize(int32_t id) const;
    // Entry n of the list; throws 0xE9802 when n is not below the list size.
    int32_t GetCtrlList(int32_t id, uint32_t n) const;
    // A copy; throws 0xECA01 when missing.
    Record GetCtrlProperty(int32_t id) const;
    Record* GetCtrlPropertyAddr(int32_t id);
    const Record* GetCtrlPropertyAddr(int32_t id) const;

    void SetCtrlValue(int32_t id, int32_t value);
    void SetCtrlValueObject(int32_t id, int32_t value);
    void SetCtrlVisible(int32_t id, int32_t value);
    void SetCtrlEnable(int32_t id, int32_t value);
    void SetCtrlList(int32_t id, int32_t value);                  // appends one entry
    void SetCtrlList(int32_t id, int32_t start, uint32_t count);  // start, start+1, ...
    void DelCtrlList(int32_t id);
    void SetCtrlProperty(const Record& record);

    // Table changes; the table takes ownership.
    void AddControlProperty(std::unique_ptr<Record> record);
    void InsertControlProperty(uint32_t index, std::unique_ptr<Record> record);
    void ModControlProperty(std::unique_ptr<Record> record);
    void DeleteAllControlProperty();
    void DeAllocateMemory();

    // Per-document saved values, keyed by a value of control 3572.
    void AddCtrlToSavedEveryDocs(int32_t key, std::unique_ptr<YSQUC_SavedEveryDocs_struct> record);
    int32_t GetIsCtrlIDExistInSavedEveryDocs(int32_t key, int32_t id) const;
    int32_t GetCtrlValueInSavedEveryDocs(int32_t key, int32_t id) const;
    void SetCtrlValueInSavedEveryDocs(int32_t key, int32_t id, int32_t value);
    uint32_t GetSavedEveryDocsKeyList(std::vector<int32_t>* keys) const;

    // Marks the open page on the page-indicator controls.
    void SetIsPageValue(int32_t page);

    // Reads or writes the whole table and the saved-every-docs map (the file's
    // mode says which). Reading appends to what the table holds.
    void AccessUCControl(UC_Dat* file);

    const std::vector<std::unique_ptr<Record>>& records() const { return records_; }
    const std::map<int32_t, std::vector<std::unique_ptr<YSQUC_SavedEveryDocs_struct>>>& savedEveryDocs() const {
        return savedEveryDocs_;
    }

  private:
    std::vector<std::unique_ptr<Record>> records_;
    std::map<int32_t, std::vector<std::unique_ptr<YSQUC_SavedEveryDocs_struct>>> savedEveryDocs_;
};

}  // namespace fennick
