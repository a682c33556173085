/*
 * Replaces the controller's page work with steps that write their call to a shared PageScript. A
 * logged step first appends its text to calls and then runs onStep, which may throw and so stop
 * the step before it has any effect. Beyond logging, MakePage builds pages from the tables,
 * MergePreDevSettings lays saved values over them, and GetWarningInfo hands out the scripted
 * warnings. ScopedPageSteps installs a factory for these steps and puts the previous one back when
 * it ends.
 */
#include "support/scripted_page_steps.h"

#include "Class/UC_Control.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "foundation/error.h"
#include "orb_ids.h"

namespace fennick::test {

std::vector<std::string> PageScript::names() const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
        // Cuts at the first parenthesis: "MakePage(3301)" gives "MakePage". A call without one
        // would come back whole, since substr takes npos as the rest of the string.
        out.push_back(call.substr(0, call.find('(')));
    }
    return out;
}

namespace {

class ScriptedPageSteps final : public PageSteps {
  public:
    ScriptedPageSteps(UC_UIController& controller, std::shared_ptr<PageScript> script)
        : c_(controller), script_(std::move(script)) {}

    void MakePage(UndecidedControls& undecided, const std::vector<int32_t>& extraPages, uint32_t pageId) override {
        Step("MakePage(" + std::to_string(static_cast<int32_t>(pageId)) + ")");
        std::vector<int32_t> list;
        std::size_t tablePages = 1;
        // The table's pages come first and extraPages after them, so n < tablePages tells the two
        // apart below. A single page counts as a table page.
        if (pageId == kAllPages) {
            c_.uiDrumlet()->GetInitializeList(&list);
            tablePages = list.size();
            list.insert(list.end(), extraPages.begin(), extraPages.end());
        } else {
            list.push_back(static_cast<int32_t>(pageId));
        }
        for (std::size_t n = 0; n < list.size(); ++n) {
            const int32_t page = list[n];
            // A page that exists keeps its live values, and one named by both lists is built once.
            if (c_.pages().count(page)) {
                continue;
            }
            auto controls = std::make_unique<UC_Control>();
            std::vector<int32_t> ids;
            c_.uiDrumlet()->GetControlIDList(&ids, c_.uiDrumlet()->GetInitializeTable(page));
            for (int32_t id : ids) {
                auto record = std::make_unique<YSQUC_CtrlProperty_struct>();
                c_.uiDrumlet()->GetControlProperty(record.get(), id);
                controls->AddControlProperty(std::move(record));
                undecided[page].push_back(UndecidedEntry(id, 1));
            }
            c_.pages()[page] = std::move(controls);
            // The functions the device offers: those of the table's list.
            if (n < tablePages && page >= 3300 && page <= 3322) {
                // Pages outside 3300 to 3322 are built but not entered here; 3323, for one, stays
                // out.
                c_.UIIDInfo_SetValue(0x1020001, page, UIID_TYPE_VALUE_ELEMENT);
            }
        }
    }
    void GetDeviceAndDicInfo(uint32_t deviceIndex) override {
        Step("GetDeviceAndDicInfo(" + std::to_string(deviceIndex) + ")");
    }
    void AdjustSettingPageCtrls(const std::string& folder, PageMap&) override {
        Step("AdjustSettingPageCtrls(" + folder + ")");
    }
    void DecideCtrlValue(UndecidedControls&, CALLED_FROM calledFrom, int32_t trigger) override {
        Step("DecideCtrlValue(" + std::to_string(calledFrom) + "," + std::to_string(trigger) + ")");
    }
    void MergePreDevSettings(const std::string& folder, uint32_t kind, PageMap&) override {
        Step("MergePreDevSettings(" + folder + "," + std::to_string(kind) + ")");
        StoreMap stores;
        PageMap saved;
        const bool read = c_.GetDevUserSettings(folder, &stores, &saved);
        // An extra hook between reading and merging. It adds nothing to calls, so a test can throw
        // here with the settings read but not yet applied.
        if (script_->onStep) {
            script_->onStep("MergePreDevSettings:after");
        }
        if (!read) {
            return;
        }
        // The store page is a fallback; a page that is already current stays.
        if (c_.GetPageID() == 0) {
            c_.SetPageID(ids::page::kStore);
        }
        c_.MergeUIIDInfo(stores);
        for (auto& [pageId, savedPage] : saved) {
            UC_Control* live = c_.page(pageId);
            // Saved values go only to pages and controls that exist now; the rest are dropped.
            if (!live) {
                continue;
            }
            for (const auto& record : savedPage->records()) {
                if (record && live->GetCtrlIDExist(record->id)) {
                    live->SetCtrlValue(record->id, record->value);
                }
            }
        }
    }
    void AddAAPPushPage(const std::string& folder) override { Step("AddAAPPushPage(" + folder + ")"); }
    void GetSavedEveryDocs(uint32_t pageId) override {
        Step("GetSavedEveryDocs(" + std::to_string(static_cast<int32_t>(pageId)) + ")");
    }
    // The two virtual-value queries leave no entry in calls and do not run onStep.
    bool GetVirtualValue(uint32_t, uint32_t*) override { return false; }
    bool SetVirtualValue(uint32_t, int32_t) override { return false; }
    void SetUIAction(int32_t kind, int32_t id, int32_t value) override {
        Step("SetUIAction(" + std::to_string(kind) + "," + std::to_string(id) + "," + std::to_string(value) + ")");
    }
    void GetWarningInfo(std::vector<uint32_t>* warnings) override {
        Step("GetWarningInfo()");
        *warnings = script_->warnings;
    }

  private:
    void Step(const std::string& call) {
        script_->calls.push_back(call);
        // The call is recorded before the hook runs, so a step that throws still shows in calls.
        if (script_->onStep) {
            script_->onStep(call.substr(0, call.find('(')));
        }
    }

    UC_UIController& c_;
    std::shared_ptr<PageScript> script_;
};

}  // namespace

ScopedPageSteps::ScopedPageSteps() : script_(std::make_shared<PageScript>()) {
    // The factory captures a copy of the pointer and not this, so a double that outlives the scope
    // still has its script.
    std::shared_ptr<PageScript> script = script_;
    previous_ = BindPageSteps([script](UC_UIController& c) { return std::make_unique<ScriptedPageSteps>(c, script); });
}

// Nested scopes must end in reverse order, or an outer factory is restored too early.
ScopedPageSteps::~ScopedPageSteps() { BindPageSteps(previous_); }

}  // namespace fennick::test
