// The seam between the settings controller and its scan holder: the records
// exchanged around a scan (scan settings, scanned pages, next page, save,
// conversion) and the push-scan state.
//
// The controller owns one RecordSteps, made by the bound factory when the
// controller is constructed, and calls it with the handle's mutex held.
// Failures are thrown as foundation::CodeError (fennick::Throw). The
// production binding is UC_Records (Class/UC_Records.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "UIController.h"

namespace fennick {

class UC_UIController;

class RecordSteps {
  public:
    virtual ~RecordSteps() = default;

    // The record is initialised already (InitParameter) and not null.
    virtual void GetScanningParam(ISM_SCAN_PARAM* param) = 0;
    virtual void SetScanningParam(const UTLP_ScannedParam* param) = 0;
    // The record's size and request are cleared already.
    virtual void GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase) = 0;
    // The size word is 88 and the application list and fallback are cleared
    // already; the save mode and count are for this call to set.
    virtual void GetSaveParam(UTLP_SaveParam* param) = 0;
    virtual void SetPushScan(const uint8_t* event, uint32_t size) = 0;
    virtual void GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose) = 0;

    // True once the bytes of a scanner-button event were stored.
    virtual bool GetPushScanning() = 0;
    // The page id the event's button selects (0 for none).
    virtual uint32_t GetPushScanPageID() = 0;
};

using RecordStepsFactory = std::function<std::unique_ptr<RecordSteps>(UC_UIController&)>;

// The production binding (default_record_steps.cpp).
std::unique_ptr<RecordSteps> MakeDefaultRecordSteps(UC_UIController& controller);

// Replaces the factory for controllers constructed from now on; an empty
// factory restores the production binding. Returns the previous factory.
RecordStepsFactory BindRecordSteps(RecordStepsFactory factory);
RecordStepsFactory CurrentRecordStepsFactory();

}  // namespace fennick
