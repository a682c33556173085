// The scan holder of the settings model: the last scan-settings record built,
// the bytes of a scanner-button event (push scan), the flags one scan sets for
// the records built after it, and the copy-scaling and output-resolution
// values. Its ExchangeSMCode... operations turn a setting value into the code
// the scan-settings record carries: most values pass unchanged, the
// placeholders for "as set on the scanner" become the code the event carries.
//
// The event bytes come from the scanner and are untrusted: every read goes
// through PushByte, which fails with 0xECA01 unless a whole event (at least
// 20 bytes) is stored. Failures are thrown as foundation::CodeError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orb_ids.h"

class ISM_SCAN_PARAM;

namespace fennick {

// Bytes of a whole scanner-button event: byte 19, the last one read, selects the page.
inline constexpr uint32_t kPushEventMinSize = 20;
// The longest event SavePushEvent takes.
inline constexpr uint32_t kPushEventMaxSize = 4096;

// Push pages, chosen by byte 19 of the event.

// Placeholder values: the code comes from the event.
inline constexpr int32_t kAsOnScannerResolution = 4297;
// The device's answer that it can report side and duplex output in its events.
inline constexpr int32_t kPushSupportSides = 4710;

// Pages whose show-through, descreen and unsharp-mask settings do not follow
// the device's event.
constexpr bool IS_NOT_DEVICE_DEPEND_PUSHSCAN(int32_t page) {
    return (page >= ids::page::kPushAutomatic && page <= 3322) || page == ids::page::kPushCancel ||
           page == ids::page::kPushSend;
}

class UC_Scan {
  public:
    UC_Scan() = default;
    ~UC_Scan();
    UC_Scan(const UC_Scan&) = delete;
    UC_Scan& operator=(const UC_Scan&) = delete;

    // Reserves room for one event.
    void Initialize();
    // Clears huge image, driver PDF, ask next page and auto film detect; the
    // push state, page id, copy scaling and output dpi stay.
    void InitParameter();

    // The record last built (owned), or null.
    const ISM_SCAN_PARAM* GetSMScanParamRef() const { return scanParam_; }
    // Replaces the owned record by a clone of param; a failing delete or clone
    // is thrown with its code.
    void SetScanningParam(const ISM_SCAN_PARAM* param);

    // Appends an event's bytes and marks the push scan. Null bytes with a
    // nonzero count, or more than kPushEventMaxSize bytes, give 0xECA01 and
    // store nothing.
    void SavePushEvent(const uint8_t* bytes, uint32_t count);
    bool GetPushScanning() const { return pushScanning_; }
    const std::vector<uint8_t>& PushEvent() const { return pushEvent_; }
    // Byte index of the stored event; 0xECA01 when no whole event is stored
    // or the index lies beyond it.
    uint8_t PushByte(size_t index) const;
    // The page byte 19 selects: 0 for an unknown byte and when no event was
    // stored; 0xECA01 for a stored event shorter than a whole one.
    uint32_t GetPushScanPageID() const;
    // Byte 11 asks for high-compression PDF.
    bool GetHCPDF() const;
    // Byte 5 asks to attach the output to an e-mail.
    bool IsAttachToEmail() const;

    bool GetHugeImage() const { return hugeImage_; }
    void SetHugeImage(bool on) { hugeImage_ = on; }
    bool GetDftHPDF() const { return dftHPDF_; }
    void SetDftHPDF(bool on) { dftHPDF_ = on; }
    bool GetYsqAskNextPage() const { return askNextPage_; }
    void SetYsqAskNextPage(bool on) { askNextPage_ = on; }
    uint32_t GetAutoFilmDetect() const { return autoFilmDetect_; }
    void SetAutoFilmDetect(uint32_t value) { autoFilmDetect_ = value; }
    uint32_t GetScanPageID() const { return scanPageId_; }
    void SetScanPageID(uint32_t page) { scanPageId_ = page; }

    // Copy scale in percent from the list value (4500-4510; 4509 gives -1,
    // 4510 custom, any other 100).
    void SetCopyScaling(int32_t value, uint32_t custom);
    int32_t GetCopyScaling() const { return copyScaling_; }
    // Output resolution from the list value (5250 gives 0, the scanned
    // resolution; 5251 custom; any other 300).
    void SetOutputDPI(int32_t value, uint32_t custom);
    uint32_t GetOutputDPI() const { return outputDpi_; }

    // Push-byte tables: the code a byte carries, 0 where the table has none.
    int32_t ExchangeSMCodePScanDocumentType(uint8_t type) const;
    int32_t ExchangeSMCodePScanColorMode(uint8_t colour) const;
    int32_t ExchangeSMCodePScannerType(uint8_t kind, uint8_t side, uint8_t document) const;
    // These consult byte 6 (automatic) and, for resolution, byte 11 first.
    int32_t ExchangeSMCodePScanPaperSize(uint8_t paper) const;
    int32_t ExchangeSMCodePScanDataFormat(uint8_t format) const;
    int32_t ExchangeSMCodePScanResolution(uint8_t resolution) const;

    // Value exchanges: the code for the record, as a signed 16-bit quantity
    // widened to 32 bits.
    int32_t ExchangeSMCodeOutFormat(int32_t value) const;
    int32_t ExchangeSMCodeScanType(int32_t value, int32_t page) const;
    int32_t ExchangeSMCodeColorMode(int32_t value) const;
    int32_t ExchangeSMCodePaperSize(int32_t value) const;
    int32_t ExchangeSMCodeResolution(int32_t value) const;
    int32_t ExchangeSMCodeScanSide(int32_t value, int32_t support) const;
    int32_t ExchangeSMCodeDuplexOutPut(int32_t value, int32_t support) const;
    int32_t ExchangeSMCodeDocDirect(int32_t value, int32_t support) const;
    int32_t ExchangeSMCodeDuplexBind(int32_t value, int32_t support) const;
    int32_t ExchangeSMCodeShowThrough(int32_t value, int32_t support, int32_t page) const;
    int32_t ExchangeSMCodeDescreen(int32_t value, int32_t support, int32_t page) const;
    int32_t ExchangeSMCodeUsm(int32_t value, int32_t support, int32_t page) const;
    // Brightness of scale position 0-7; any other position gives 0xECA01.
    int32_t ExchangeSMCodeBrightness(int32_t index) const;

  private:
    int32_t DeviceDependent(int32_t value, int32_t page, size_t byte) const;

    ISM_SCAN_PARAM* scanParam_ = nullptr;
    std::vector<uint8_t> pushEvent_;
    bool pushScanning_ = false;
    bool hugeImage_ = false;
    bool dftHPDF_ = false;
    bool askNextPage_ = false;
    uint32_t autoFilmDetect_ = 0;
    uint32_t scanPageId_ = 0;
    int32_t copyScaling_ = 100;
    uint32_t outputDpi_ = 300;
};

}  // namespace fennick
