// The production RecordSteps. The scan records are not built yet: each record
// call fails with 0xECA00, and no push scan runs.
#include "Header/uc_codes.h"
#include "Interface/record_steps.h"

namespace fennick {

namespace {

class UnbuiltRecordSteps final : public RecordSteps {
public:
    void GetScanningParam(ISM_SCAN_PARAM*) override { Throw(kErrRecordSteps); }
    void SetScanningParam(const UTLP_ScannedParam*) override { Throw(kErrRecordSteps); }
    void GetRequireNextParam(UTLP_RequireNextParam*, uint32_t) override { Throw(kErrRecordSteps); }
    void GetSaveParam(UTLP_SaveParam*) override { Throw(kErrRecordSteps); }
    void SetPushScan(const uint8_t*, uint32_t) override { Throw(kErrRecordSteps); }
    void GetXFormInfo(ISM_XFORM_INFO*, uint32_t) override { Throw(kErrRecordSteps); }
    bool GetPushScanning() override { return false; }
    uint32_t GetPushScanPageID() override { return 0; }
};

}  // namespace

std::unique_ptr<RecordSteps> MakeDefaultRecordSteps(UC_UIController&)
{
    return std::make_unique<UnbuiltRecordSteps>();
}

}  // namespace fennick
