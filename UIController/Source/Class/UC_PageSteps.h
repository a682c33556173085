// The settings pages of the production binding: building each page's control
// table from the UI tables, deciding control values, lists, visibility and
// enable state, the device facts of the main store page, the virtual UIIDs of
// GetValue/SetValue, user actions, warnings and the merge of saved pages.
//
// One object per controller, called with the handle's mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Class/UC_Control.h"
#include "Class/UC_UIDrumlet.h"
#include "Interface/page_steps.h"
#include "orb_ids.h"

namespace fennick {

class UC_UIController;

// Controls and values the pages' code names.
inline constexpr int32_t kPopupType = 3424;

// Id predicates shared by the decisions, actions and merges.
bool IS_DROPDOWN_ENABLE_ADD_DEL_ITEM(int32_t controlId);
bool IS_FILE_FORMAT_CONTROL(int32_t controlId);
bool IS_OPEN_SUB_DIALOG(int32_t pageId);
bool IS_IMAGE_CONTROL(int32_t controlId);
bool IS_FOLDBUTTON_DISP_CTRL(int32_t controlId);
bool IS_TRANSFER_SETTING_PAGEID(int32_t pageId);
bool IS_DELETE_WARNING_TYPE(int32_t controlType);
// Controls that are commands rather than settings: acted on, never stored.
bool IS_COMMAND_CONTROL(int32_t controlId);
// Page 3301 holds control 3775.
bool IsEffectiveAutoPage(const PageMap& pages);
// The warning string id of a page; 0 for a page without one.
uint32_t WarningStringForPage(int32_t pageId);

class UC_PageSteps final : public PageSteps {
  public:
    explicit UC_PageSteps(UC_UIController& controller) : c_(controller) {}

    void MakePage(UndecidedControls& undecided, const std::vector<int32_t>& extraPages, uint32_t pageId) override;
    void GetDeviceAndDicInfo(uint32_t deviceIndex) override;
    void AdjustSettingPageCtrls(const std::string& settingsFolder, PageMap& savedPages) override;
    void DecideCtrlValue(UndecidedControls& undecided, CALLED_FROM calledFrom, int32_t trigger) override;
    void MergePreDevSettings(const std::string& settingsFolder, uint32_t updateKind, PageMap& savedPages) override;
    void AddAAPPushPage(const std::string& settingsFolder) override;
    void GetSavedEveryDocs(uint32_t pageId) override;
    bool GetVirtualValue(uint32_t uiid, uint32_t* value) override;
    bool SetVirtualValue(uint32_t uiid, int32_t value) override;
    void SetUIAction(int32_t actionKind, int32_t controlId, int32_t value) override;
    void GetWarningInfo(std::vector<uint32_t>* warnings) override { *warnings = warnings_; }

    // Re-decides the open page's controls that depend on other pages or on
    // the per-document memory, and shows the fold button as its images are.
    void UpdateControlForOpen();
    void SetWarningInfo(int32_t pageId);
    void ClearWarningInfo() { warnings_.clear(); }
    // Copies the save-dialog settings between the open save-dialog page and
    // the scan page: into the dialog (open) or back (close with OK).
    void MergeSaveDlgInfo(bool open);

    // Merge steps (public for their tests).
    bool MergemapPage(PageMap& given, const std::string& folder, uint32_t updateKind);
    void MergePageStting(int32_t pageId, UC_Control& page, const UC_Control& saved);
    bool CheckDecreasedCtrl(PageMap& given, const std::string& folder, PageMap& kept);
    static void AddSavePageSetting(PageMap& kept, int32_t pageId, const UC_Control& page);

  private:
    // Adds the decision entries of one control record of a page, resolving
    // references to the other-list category.
    void AddEntries(int32_t pageId, YSQUC_CtrlProperty_struct& record, std::vector<int64_t>& entries);
    void AddSearchIDForSettingPage(std::vector<int32_t>& ids);
    void SyncFileSizeValue();
    void SynchronizeControl(int32_t controlId, int32_t value);
    void CheckDeletedDropDownItem(int32_t controlId, int32_t value);
    void DecideOne(int32_t pageId, int32_t controlId, uint32_t kind, CALLED_FROM calledFrom, int32_t trigger);
    void RunCommand(int32_t controlId);
    uint32_t ControlProperty(uint32_t uiid);
    uint32_t WholeListValue(uint32_t uiid);
    int32_t PreScannerDefault(int32_t pageId, const YSQUC_CtrlProperty_struct& record, PageMap& given);
    int32_t MainValue(int32_t controlId);
    uint32_t StoreValue(uint32_t uiid);
    int32_t ScanPageId();
    std::string HostName();

    UC_UIController& c_;
    std::vector<uint32_t> warnings_;
    int32_t scanPageId_ = 0;
};

}  // namespace fennick
