// The seam between the settings controller and its pages: building the control
// pages from the UI tables, deciding control values, merging saved pages, user
// actions, warnings, and the virtual UIIDs of GetValue/SetValue.
//
// The controller owns one PageSteps, made by the bound factory when the
// controller is constructed, and calls it from its own operations (Update,
// RestoreUserSettings, GetValue, SetValue, SetUIAction, GetWarningInfo) while
// the handle's mutex is held. An implementation reaches the controller's pages,
// stores and table access through the UC_UIController it was made for.
// Failures are thrown as foundation::CodeError (fennick::Throw).
//
// The production binding builds the pages from the UI tables
// (Class/UC_PageSteps.h); the tests bind doubles in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fennick {

class UC_Control;
class UC_UIController;

// Control pages by page id.
using PageMap = std::map<int32_t, std::unique_ptr<UC_Control>>;

// Controls still to be decided, by page id. An entry holds the control id in
// its low 32 bits and a kind in its high 32 bits (1: decide the value from the
// state table; 0: decide the list from the list and/or string table); a
// decided entry is overwritten with -1.
using UndecidedControls = std::map<int32_t, std::vector<int64_t>>;

inline constexpr int64_t UndecidedEntry(int32_t controlId, uint32_t kind) {
    return static_cast<int64_t>((static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(controlId));
}

// Who asks for a decision: an update or restore of settings (0), or opening a
// page, a user action or a merge of saved pages (1, the saved per-document
// values take part).
enum CALLED_FROM : uint32_t {
    CALLED_FROM_UPDATE = 0,
    CALLED_FROM_PAGE = 1,
};

inline constexpr uint32_t kAllPages = 0xFFFFFFFF;

class PageSteps {
  public:
    virtual ~PageSteps() = default;

    // Builds the page pageId, or for kAllPages every page of the table's
    // initialise list followed by extraPages; pages already built are skipped.
    // The controls to decide are added to undecided.
    virtual void MakePage(UndecidedControls& undecided, const std::vector<int32_t>& extraPages, uint32_t pageId) = 0;
    // Writes the device and dictionary facts of the device into page 3330 and
    // the store.
    virtual void GetDeviceAndDicInfo(uint32_t deviceIndex) = 0;
    // Rebuilds page 3323 in table order; its previous state goes into
    // savedPages, which the later merge writes to the folder's saved pages.
    virtual void AdjustSettingPageCtrls(const std::string& settingsFolder, PageMap& savedPages) = 0;
    // Decides every entry of undecided. trigger is -1, or the control type of
    // the acted control for a user action.
    virtual void DecideCtrlValue(UndecidedControls& undecided, CALLED_FROM calledFrom, int32_t trigger) = 0;
    // Merges the saved settings of one folder into the pages (device file and
    // saved pages).
    virtual void MergePreDevSettings(const std::string& settingsFolder, uint32_t updateKind, PageMap& savedPages) = 0;
    // Adds page 3344 from the folder's saved pages when the page map lacks it.
    virtual void AddAAPPushPage(const std::string& settingsFolder) = 0;
    // Starts the per-document memory of the page, or of every page for kAllPages.
    virtual void GetSavedEveryDocs(uint32_t pageId) = 0;

    // The virtual rows of GetValue, tried before the store rows: true with
    // *value set when uiid is answered here.
    virtual bool GetVirtualValue(uint32_t uiid, uint32_t* value) = 0;
    // The virtual rows of SetValue, tried before the store rows: true when uiid
    // was handled here.
    virtual bool SetVirtualValue(uint32_t uiid, int32_t value) = 0;

    virtual void SetUIAction(int32_t actionKind, int32_t controlId, int32_t value) = 0;
    // Copies the pending warning string ids (the list stays).
    virtual void GetWarningInfo(std::vector<uint32_t>* warnings) = 0;
};

// Makes the PageSteps of one controller.
using PageStepsFactory = std::function<std::unique_ptr<PageSteps>(UC_UIController&)>;

// The production binding (default_page_steps.cpp).
std::unique_ptr<PageSteps> MakeDefaultPageSteps(UC_UIController& controller);

// Replaces the factory for controllers constructed from now on; an empty
// factory restores the production binding. Returns the previous factory.
PageStepsFactory BindPageSteps(PageStepsFactory factory);
// The factory a new controller uses.
PageStepsFactory CurrentPageStepsFactory();

}  // namespace fennick
