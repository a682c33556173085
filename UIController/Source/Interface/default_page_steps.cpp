// The production PageSteps. The pages are not built yet: every step fails with
// 0xECA03 (as a table gap would), and no UIID is virtual, so that the store
// rows of GetValue and SetValue answer.
#include "Header/uc_codes.h"
#include "Interface/page_steps.h"

namespace fennick {

namespace {

class UnbuiltPageSteps final : public PageSteps {
public:
    void MakePage(UndecidedControls&, const std::vector<int32_t>&, uint32_t) override { Throw(kErrTable); }
    void GetDeviceAndDicInfo(uint32_t) override { Throw(kErrTable); }
    void AdjustSettingPageCtrls(const std::string&, PageMap&) override { Throw(kErrTable); }
    void DecideCtrlValue(UndecidedControls&, CALLED_FROM, int32_t) override { Throw(kErrTable); }
    void MergePreDevSettings(const std::string&, uint32_t, PageMap&) override { Throw(kErrTable); }
    void AddAAPPushPage(const std::string&) override { Throw(kErrTable); }
    void GetSavedEveryDocs(uint32_t) override { Throw(kErrTable); }
    bool GetVirtualValue(uint32_t, uint32_t*) override { return false; }
    bool SetVirtualValue(uint32_t, int32_t) override { return false; }
    void SetUIAction(int32_t, int32_t, int32_t) override { Throw(kErrTable); }
    void GetWarningInfo(std::vector<uint32_t>*) override { Throw(kErrTable); }
};

}  // namespace

std::unique_ptr<PageSteps> MakeDefaultPageSteps(UC_UIController&)
{
    return std::make_unique<UnbuiltPageSteps>();
}

}  // namespace fennick
