// The capabilities of the current device, read from the connected-devices list
// that the device layer writes ("KelvConnectDevicesV3.plist"), and the device
// properties that this product's tables do not vary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist.h"

namespace fennick {

class UC_LLDDrumlet {
  public:
    void Initialize() {}
    // The model name the capabilities are looked up by.
    void SetDrumletTablePath(const std::string& modelName) { modelName_ = modelName; }
    const std::string& GetDrumletTablePath() const { return modelName_; }
    void SetInterface(uint32_t) {}

    // Reloads the capabilities. A missing or unreadable list, or one that is
    // not an array, keeps the present capabilities; a list without an entry
    // for the model clears them.
    void Update();

    // Appends the push-scan pages of the device (none for "VsxUIL01.TBL").
    void GetPushPageID(std::vector<int32_t>* pages, const std::string& tableFileName) const;
    uint32_t IsSendDevice() const;
    // The "push" bits of the capabilities; nullopt when absent.
    std::optional<int64_t> GetPushBits() const { return IntegerKey("push"); }
    uint32_t IsCRFlag() const;
    uint32_t GetDeviceTypeForALM() const;
    uint32_t GetScanMethod() const;
    uint32_t GetInterface() const;
    // "name" of the capabilities; nullopt when absent.
    std::optional<std::string> GetDeviceID() const;
    std::string GetProducer() const { return "Orbellina"; }
    bool HasCapabilities() const { return capabilities_.has_value(); }

    // Fixed answers.
    uint32_t GetDuplexADF() const { return 0; }
    uint32_t GetReadBasePos() const { return 0; }
    uint32_t GetLLDYear() const { return 0; }
    uint32_t GetSFSButtonNum() const { return 0; }
    uint32_t GetDeviceType() const { return 4620; }
    uint32_t GetJpegTrans() const { return 4850; }
    uint32_t GetMaxPDFWidth() const { return 9600; }
    uint32_t GetMaxPDFLength() const { return 9600; }
    uint32_t GetMinPDFWidth() const { return 16; }
    uint32_t GetMinPDFLength() const { return 16; }
    uint32_t GetWebManual() const { return 5050; }
    uint32_t GetSOHO() const { return 5100; }
    std::string GetWebManual_FNC() const { return {}; }
    std::string GetWebManual_DEV() const { return {}; }
    std::string GetWebManual_TYPE() const { return {}; }
    std::string GetWebManual_CTV() const { return {}; }
    std::string GetWebManual_CTN(int) const { return {}; }
    uint32_t GetTransSupportBook() const { return 5132; }
    uint32_t GetTransSupportADF() const { return 5132; }
    uint32_t GetTransSupportFAU() const { return 5132; }
    uint32_t GetDeviceAutoSupport14A() const { return 5171; }
    uint32_t GetJpegXferDeviceCorrect() const { return 5201; }
    uint32_t GetADFDocSizeSupportOneside() const { return 5210; }
    uint32_t GetADFDocSizeSupportDuplex() const { return 5210; }
    uint32_t GetADFScanAdvance() const { return 5230; }
    uint32_t GetSFS4BTNPDF() const { return 5181; }
    // Every push-support answer (colour, document size, resolution, format,
    // ...) is 4711 for this product.
    uint32_t GetPushSupportAnswer() const { return 4711; }
    uint32_t GetNWProtocolKwNP() const { return 5220; }
    uint32_t GetNWProtocolTarn() const { return 5220; }

    // The list's path below the user's Library folder.
    static std::string ListPath();

  private:
    std::optional<int64_t> IntegerKey(const char* key) const;

    std::string modelName_;
    std::optional<foundation::Value> capabilities_;
};

}  // namespace fennick
