/*
 * Adapts the calls of Kelvo_ICAScanner to the engine's ScanDeviceFacade interface, so that callers
 * see neither its device type nor its page and status types. YsqICA_GetScanDevice wraps the device
 * it gets in a LorrowDevice; the caller hands that back to the later calls, which unwrap it to the
 * raw pointer. Results are copied field by field into the engine's own structs. A failure stays a
 * null, false or empty result, and the error argument is passed through as it came.
 */
#include "lorrow_facade.h"

namespace pardew {
namespace {

// Shares ownership of the device, so the pointer from get() stays valid at least as long as this
// wrapper lives.
class LorrowDevice : public ScanDevice {
  public:
    explicit LorrowDevice(std::shared_ptr<Kelvo_ICADevice> device) : device_(std::move(device)) {}
    const Kelvo_ICADevice* get() const { return device_.get(); }

  private:
    std::shared_ptr<Kelvo_ICADevice> device_;
};

// The cast yields null for a null device and also for a ScanDevice of another class; in both cases
// the call goes on with a null pointer.
const Kelvo_ICADevice* Unwrap(const std::shared_ptr<ScanDevice>& device) {
    const auto* d = dynamic_cast<const LorrowDevice*>(device.get());
    return d != nullptr ? d->get() : nullptr;
}

class LorrowFacade : public ScanDeviceFacade {
  public:
    std::optional<std::vector<std::string>> YsqICA_GetDSNames(foundation::Error* error) override {
        return Kelvo_ICAScanner::YsqICA_GetDSNames(error);
    }

    std::shared_ptr<ScanDevice> YsqICA_GetScanDevice(const std::string& productName, const ISM_SCAN_PARAM* scanParam,
                                                     foundation::Error* error) override {
        std::shared_ptr<Kelvo_ICADevice> device = Kelvo_ICAScanner::YsqICA_GetScanDevice(productName, scanParam, error);
        // Tested before wrapping: a LorrowDevice around null would itself be non-null and look
        // like a found device.
        if (!device) return nullptr;
        return std::make_shared<LorrowDevice>(std::move(device));
    }

    bool YsqICA_RequestScan(const std::shared_ptr<ScanDevice>& device, const ISM_SCAN_PARAM* scanParam,
                            const ScanSize* scanSize, const std::string& savePath, foundation::Error* error) override {
        // The callee gets the address of this local even when scanSize is null, and that address
        // is good only until the call returns.
        ICAScanSize size;
        if (scanSize != nullptr) size = {scanSize->width, scanSize->height};
        return Kelvo_ICAScanner::YsqICA_RequestScan(Unwrap(device), scanParam, &size, &savePath, error);
    }

    std::optional<ScannedPage> YsqICA_GetImageProperty(const std::shared_ptr<ScanDevice>& device,
                                                       const ISM_SCAN_PARAM* scanParam,
                                                       foundation::Error* error) override {
        const std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> property =
            Kelvo_ICAScanner::YsqICA_GetImageProperty(Unwrap(device), scanParam, error);
        if (!property) return std::nullopt;
        ScannedPage page;
        page.imageURL = property->imageURL.string();
        page.imageProperty = property->imageProperty;
        page.imageType = property->imageType;
        page.autoDetect = property->autoDetect;
        page.docAutoDetect = property->docAutoDetect;
        page.isAlreadyAutoImageProcess = property->isAlreadyAutoImageProcess;
        return page;
    }

    bool YsqICA_SetEvent(const std::shared_ptr<ScanDevice>& device, YSQICA_SETEVENT_TYPE eventType,
                         foundation::Error* error) override {
        return Kelvo_ICAScanner::YsqICA_SetEvent(Unwrap(device), eventType, error);
    }

    std::optional<ScanStatus> YsqICA_GetStatus(const std::shared_ptr<ScanDevice>& device,
                                               foundation::Error* error) override {
        const std::optional<Kelvo_ICAStatus> status = Kelvo_ICAScanner::YsqICA_GetStatus(Unwrap(device), error);
        if (!status) return std::nullopt;
        ScanStatus out;
        out.progress = status->progress();
        out.scanStatus = status->scanStatus();
        // The casts bring these three to unsigned 32-bit codes; a negative value would wrap, -1
        // becoming 4294967295.
        out.scanStatusMsg = static_cast<std::uint32_t>(status->scanStatusMsg());
        out.scanStatusProgressInfo = static_cast<std::uint32_t>(status->scanStatusProgressInfo());
        out.scanStatusCancelButton = static_cast<std::uint32_t>(status->scanStatusCancelButton());
        out.scanPage = status->scanPage();
        return out;
    }
};

}  // namespace

// The facade has no fields, and Unwrap looks only at the class of the device, so a device obtained
// through one instance also works with another.
std::shared_ptr<ScanDeviceFacade> MakeLorrowFacade() { return std::make_shared<LorrowFacade>(); }

}  // namespace pardew
