/*
 * Connects the dialogs to the scan module and the network device library through two abstract
 * interfaces, and holds the process-wide set of services. installDialogServices replaces that set
 * and dialogServices hands out the current one, both under one mutex. The two Make functions build
 * the device-backed implementations; nothing here puts them into the set, so the installing code
 * has to.
 */
#include "dialogs/dialog_services.h"

#include <mutex>

#include "core/files.h"
#include "core/launch.h"
#include "core/raw_image.h"
#include "core/scan_module.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_scanner.h"

namespace dialogs {

DialogDriver::~DialogDriver() = default;
NetworkSelection::~NetworkSelection() = default;

namespace {

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
// Touch the slot only with servicesMutex held. It starts with a default-built DialogServices, so a
// reader that comes before the first install does not get null.
std::shared_ptr<const DialogServices>& servicesSlot() {
    static std::shared_ptr<const DialogServices> slot = std::make_shared<DialogServices>();
    return slot;
}

// Has no state of its own: every driver forwards to the global core::m_ScanModule, so a cancel set
// through one acts on the module the others ask.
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
    void SetFilePrefix(std::optional<std::string> prefix) override {
        core::m_ScanModule.SetFilePrefix(std::move(prefix));
    }
    std::string GetBonjourName() override { return core::m_ScanModule.GetBonjourName(); }
};

// fn_ is not tested before the call, and calling an empty std::function throws, so construct this
// only with a real function.
class BonjourReports final : public Kelvo_ICABonjourDelegate {
  public:
    explicit BonjourReports(std::function<void(int)> fn) : fn_(std::move(fn)) {}
    void updateBonjourDevice(int what) override { fn_(what); }

  private:
    std::function<void(int)> fn_;
};

class DeviceSelection final : public NetworkSelection {
  public:
    // Gives nullopt when the library returns no record, otherwise a copy of it.
    std::optional<Kelvo_ICANWSelect> Read() override {
        foundation::Error error;
        std::shared_ptr<Kelvo_ICANWSelect> select = Kelvo_ICAScanner::YsqICA_GetNWDevices(&error);
        if (!select) return std::nullopt;
        return *select;
    }
    void Save(const Kelvo_ICANWSelect& select) override {
        Kelvo_ICANWSelect copy = select;
        foundation::Error error;
        Kelvo_ICAScanner::YsqICA_SetNWDevices(&copy, &error);
    }
    void SetNWScanAgent(int value) override { core::SetNWScanAgent(value); }
    void SetBonjourDelegate(std::function<void(int)> report) override {
        // Keeps delegate_ and the library's delegate in step when two threads call at once. An
        // empty report clears both.
        std::lock_guard<std::mutex> lock(m_);
        delegate_ = report ? std::make_shared<BonjourReports>(std::move(report)) : nullptr;
        Kelvo_ICABonjour::sharedInstance().setDelegate(delegate_);
    }

  private:
    std::mutex m_;
    // Keeps the reporter alive until it is replaced or this object is destroyed.
    std::shared_ptr<BonjourReports> delegate_;
};

}  // namespace

void installDialogServices(DialogServices services) {
    // Built before locking, so the mutex covers just the swap. Readers still holding the old set
    // keep it alive through their shared pointers.
    auto p = std::make_shared<const DialogServices>(std::move(services));
    std::lock_guard<std::mutex> lock(servicesMutex());
    servicesSlot() = std::move(p);
}

std::shared_ptr<const DialogServices> dialogServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return servicesSlot();
}

std::shared_ptr<DialogDriver> MakeScanModuleDialogDriver() { return std::make_shared<ScanModuleDriver>(); }
std::shared_ptr<NetworkSelection> MakeDeviceNetworkSelection() { return std::make_shared<DeviceSelection>(); }

}  // namespace dialogs
