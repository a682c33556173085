// The production RecordSteps: the records exchanged around a scan, built from
// the pages of the controller, its device capabilities and its scan holder.
//
// - the scan-settings record (UC_ScanRecord.cpp), which builds the save
//   record on the way and leaves a clone in the scan holder;
// - the save record and the report of a finished scan (UC_SaveRecord.cpp);
// - the next-page question and the conversion record (UC_NextRecord.cpp).
//
// One object per controller, made and ended with it; called with the
// handle's mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Class/UC_Scan.h"
#include "Interface/record_steps.h"
#include "orb_ids.h"

namespace fennick {

class UC_Control;
class UC_UIController;

// Pages and controls the records read.
inline constexpr uint32_t kUIIDScanPage = 0x10007;
inline constexpr uint32_t kUIIDAllowedFormats = 0x1000001;
inline constexpr uint32_t kUIIDBonjourNames = 0x2040000;
// String UIIDs of the hand-off: fallback, photo, no application, printer.
inline constexpr uint32_t kUIIDFallbackApp = 0x2000A;
inline constexpr uint32_t kUIIDPhotoApp = 0x2000B;
inline constexpr uint32_t kUIIDNoApp = 0x2000C;
inline constexpr uint32_t kUIIDPrinterApp = 0x2000D;
// The longest device or Bonjour name the record takes, in bytes.
inline constexpr std::size_t kNameBytes = 1023;

bool IS_PDF_FORMAT(int32_t format);
bool IS_PAGEID_MAIL(int32_t pageId);
// The longest prefix of text of at most limit bytes that ends on a UTF-8
// character boundary.
std::string CutUtf8(const std::string& text, std::size_t limit);

class UC_Records final : public RecordSteps {
  public:
    explicit UC_Records(UC_UIController& controller);

    void GetScanningParam(ISM_SCAN_PARAM* param) override;
    void SetScanningParam(const UTLP_ScannedParam* param) override;
    void GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase) override;
    void GetSaveParam(UTLP_SaveParam* param) override;
    void SetPushScan(const uint8_t* event, uint32_t size) override;
    void GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose) override;
    bool GetPushScanning() override { return scan_.GetPushScanning(); }
    uint32_t GetPushScanPageID() override { return scan_.GetPushScanPageID(); }

    // Builds the kept save record; the scan-record builder calls it.
    void CreateSaveParam();

    UC_Scan& scan() { return scan_; }

  private:
    int32_t ScanPage();
    // Makes the scan page's table and store the current ones; its table or null.
    UC_Control* MakeScanPageCurrent(int32_t scanPage);
    // The device name that control 3592 of the general page chooses, and the
    // Bonjour name beside it; false when there is none.
    bool DeviceNames(std::string* name, std::string* bonjour);
    // The string of a hand-off UIID (element or scalar), or "".
    std::string AppString(uint32_t uiid);
    int32_t AllowedFormat(int32_t format);
    int32_t CheckBox2(const UC_Control* table, int32_t id, int32_t pageId);
    int32_t ResizeFrom(const UC_Control* general, bool wanted);

    UC_UIController& c_;
    UC_Scan scan_;
};

}  // namespace fennick
