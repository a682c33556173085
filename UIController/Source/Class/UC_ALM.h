// The settings model's side of the usage log: facts gathered as they happen,
// handed over once per start (CountUpBootData) and once per scan job
// (CountUpScanData), each as one whole cycle of the log's interface
// (YsqALM_Initialize, one count, YsqALM_Terminate).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ALMModule.h"

namespace fennick {

class UC_ALM {
  public:
    // The four texts of YsqALM_Initialize (the third is the version, the
    // fourth the number of registered devices); each may be absent. Makes the
    // two records when missing.
    void Initialize(std::optional<std::string> text1, std::optional<std::string> text2,
                    std::optional<std::string> version, std::optional<std::string> devices);
    void Terminate();
    bool IsInitialized() const { return boot_ != nullptr; }

    void SetVersion(const std::string& version);
    // An empty text clears the launch source.
    void SetLaunchApp(const std::string& source);
    void SetScannedPage(uint32_t pages);
    void SetImageType(uint32_t type);
    void SetSelectOpenApp(uint32_t app);
    void SetOpenAppName(const std::string& name);
    void SetRotateImage(uint8_t rotated);
    void IncrementHelpMain();
    void IncrementHelpScan();
    void IncrementHelpStitch();
    void IncrementHelpSpecial();
    void IncrementHelpAcrobatDCOK();
    void IncrementHelpAcrobatDCCalcel();
    void IncrementHelpErrorPage();
    void IncrementSetPassword();
    void IncrementPageMove();
    void IncrementDispZoomImage();
    void IncrementAddImage();
    void IncrementDeleteImage();
    // The next CountUpScanData counts.
    void InitParameter() { counted_ = false; }

    // One start; nothing before Initialize.
    void CountUpBootData(uint8_t startFlag);
    // One scan job, counted once however often it is reported.
    void CountUpScanData(const ISM_SCAN_PARAM* scanParam, const ISM_XFORM_INFO* xform);

    // The log is linked in: nothing is loaded.
    void LoadALMLibrary(const std::string&) {}
    void UnLoadALMLibrary() {}

  private:
    static const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

    std::unique_ptr<YsqALM_BootData> boot_;
    std::unique_ptr<YsqALM_ScanExtraData> scan_;
    bool counted_ = false;
    std::optional<std::string> texts_[4];
    std::optional<std::string> version_;
    std::optional<std::string> launchSource_;
    std::optional<std::string> openAppName_;
};

}  // namespace fennick
