// The handle behind the exported functions, and the wrapper that turns every
// exception of the controller into a stored code and a plain result.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Class/UC_UIController.h"
#include "UIController.h"

namespace fennick {

class WrapUIController {
  public:
    uint32_t GetLastError() const { return lastError_; }
    void SetLastError(uint32_t code) { lastError_ = code; }
    UC_UIController* controller() { return controller_.get(); }
    // Destroys the controller; the wrapper keeps its last error, and a later
    // Terminate answers 1.
    void EndController() { controller_.reset(); }

    // Each answers 1 / 0 (GetValue 0xFFFFFFFF, GetString null on failure) and
    // keeps the failure's code.
    unsigned int Initialize();
    unsigned int Terminate();
    unsigned int Update(uint32_t kind);
    unsigned int SetUIAction(int actionKind, int controlId, int value);
    uint32_t GetValue(uint32_t uiid);
    unsigned int SetValue(uint32_t uiid, int value);
    const std::string* GetString(uint32_t uiid);
    unsigned int SetString(uint32_t uiid, const char* text, uint32_t length);
    unsigned int GetScanningParam(ISM_SCAN_PARAM* param);
    unsigned int SetScanningParam(const UTLP_ScannedParam* param);
    unsigned int GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase);
    unsigned int GetSaveParam(UTLP_SaveParam* param);
    unsigned int SetPushScan(const uint8_t* event, uint32_t size);
    unsigned int GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose);
    unsigned int DeletePreference(const char* subfolder, uint32_t mode);
    unsigned int SaveSetting();
    unsigned int GetWarningInfo(std::vector<uint32_t>* warnings);

  private:
    // Runs body; a thrown code, out of memory (0xE9801) or any other
    // exception (logged, 0xECA01) becomes the last error and false.
    template <typename Body>
    bool Guard(Body&& body);
    // The controller; 0xECA01 when its construction failed.
    UC_UIController& C();
    // The ends of an Update: its answer, the files whose read failed kept
    // aside, a lock time-out stopping the save at Terminate.
    unsigned int Updated(UC_UIController& c);
    unsigned int UpdateFailed(UC_UIController& c, uint32_t code);

    uint32_t lastError_ = 0;
    std::unique_ptr<UC_UIController> controller_;
};

}  // namespace fennick

struct YSQUC_Context_struct {
    uint32_t lastError = 0;  // failures of the exported layer itself
    std::unique_ptr<fennick::WrapUIController> wrapper;
    // Serialises the calls on this handle; every call but Initialize takes it.
    std::mutex mutex;
};
