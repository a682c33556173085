#include "dialogs/dialog_services.h"

#include <mutex>

#include "core/files.h"
#include "core/raw_image.h"
#include "core/scan_module.h"

namespace dialogs {

DialogDriver::~DialogDriver() = default;

namespace {

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const DialogServices>& servicesSlot() {
    static std::shared_ptr<const DialogServices> slot = std::make_shared<DialogServices>();
    return slot;
}

class ScanModuleDriver final : public DialogDriver {
  public:
    uint32_t RunProgressJob(int scanId, std::shared_ptr<void> argument, int xformType, int messageId,
                            const core::ProgressCallback& callback) override {
        return core::m_ScanModule.RunProgressJob(scanId, std::move(argument), xformType, messageId, callback);
    }
    void CancelScan() override { core::m_ScanModule.CancelScan(); }
    void SFSMultiPageExit() override { core::m_ScanModule.SFSMultiPageExit(); }
    void SFSMultiPageScan() override { core::m_ScanModule.SFSMultiPageScan(); }
    void SetCancel() override { core::m_ScanModule.SetCancel(); }
    bool IsCancel() override { return core::m_ScanModule.IsCancel(); }
    void ClearCancel() override { core::m_ScanModule.ClearCancel(); }
    uint32_t GetRawImageInfo(int uicid, const std::string& path, core::ImageObject& out) override {
        return core::m_ScanModule.GetRawImageInfo(nullptr, uicid, path, out);
    }
    std::unique_ptr<uint8_t[]> LoadThumbnail(int uicid, const std::string& path, core::ImageInfo& info,
                                              int size) override {
        return core::LoadRawImageData(core::m_ScanModule, nullptr, uicid, path, info, core::kRawFitSquare, size, {});
    }
    void SetFilePrefix(std::optional<std::string> prefix) override { core::m_ScanModule.SetFilePrefix(std::move(prefix)); }
    std::string GetBonjourName() override { return core::m_ScanModule.GetBonjourName(); }
};

}  // namespace

void installDialogServices(DialogServices services) {
    auto p = std::make_shared<const DialogServices>(std::move(services));
    std::lock_guard<std::mutex> lock(servicesMutex());
    servicesSlot() = std::move(p);
}

std::shared_ptr<const DialogServices> dialogServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return servicesSlot();
}

std::shared_ptr<DialogDriver> MakeScanModuleDialogDriver() { return std::make_shared<ScanModuleDriver>(); }

}  // namespace dialogs
