// Image-capture devices and their delegates. Requests may be made from any
// thread and never call a delegate themselves: every answer is posted to the
// device thread, in order. Delegates are held weakly; an answer for a delegate
// that is gone is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "imagecapture/functional_unit.h"
#include "imagecapture/types.h"

namespace imagecapture {

using foundation::Error;

class ICDevice;
class ICScannerDevice;

// Every callback runs on the device thread. The default bodies do nothing.
class ICDeviceDelegate {
  public:
    virtual ~ICDeviceDelegate();
    virtual void didRemoveDevice(const std::shared_ptr<ICDevice>& device);
    virtual void didOpenSession(const std::shared_ptr<ICDevice>& device, const Error& error);
    virtual void didCloseSession(const std::shared_ptr<ICDevice>& device, const Error& error);
    virtual void deviceDidBecomeReady(const std::shared_ptr<ICDevice>& device);
    virtual void didReceiveStatusInformation(const std::shared_ptr<ICDevice>& device, const std::string& notice);
    virtual void didEncounterError(const std::shared_ptr<ICDevice>& device, const Error& error);
    virtual void didReceiveButtonPress(const std::shared_ptr<ICDevice>& device, const std::string& button);
    virtual void deviceDidChangeName(const std::shared_ptr<ICDevice>& device);
    virtual void didEjectOrDisconnect(const std::shared_ptr<ICDevice>& device, const Error& error);

    // Scanner devices.
    virtual void didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>& scanner,
                                         const std::shared_ptr<ICScannerFunctionalUnit>& unit, const Error& error);
    virtual void didScanToURL(const std::shared_ptr<ICScannerDevice>& scanner, const std::filesystem::path& url);
    virtual void didCompleteScan(const std::shared_ptr<ICScannerDevice>& scanner, const Error& error);
};

// What identifies a device; fixed for its life.
struct DeviceInfo {
    std::string name;
    std::string locationDescription;
    std::string modulePath;
    std::string UUIDString;
    std::uint32_t type = kDeviceTypeScanner | kDeviceLocationLocal;
    std::string transportType = kTransportTypeUSB;
    std::uint32_t usbVendorID = 0;
    std::uint32_t usbProductID = 0;
    std::uint32_t usbLocationID = 0;
    std::string bonjourServiceName;  // network devices; shown in description()
};

class ICDevice : public std::enable_shared_from_this<ICDevice> {
  public:
    explicit ICDevice(DeviceInfo info);
    virtual ~ICDevice();

    const DeviceInfo& info() const { return info_; }
    const std::string& name() const { return info_.name; }
    const std::string& locationDescription() const { return info_.locationDescription; }
    const std::string& modulePath() const { return info_.modulePath; }
    const std::string& UUIDString() const { return info_.UUIDString; }
    std::uint32_t type() const { return info_.type; }
    bool isScanner() const { return (info_.type & kDeviceTypeScanner) != 0; }
    const std::string& transportType() const { return info_.transportType; }
    std::uint32_t usbVendorID() const { return info_.usbVendorID; }
    std::uint32_t usbProductID() const { return info_.usbProductID; }
    std::uint32_t usbLocationID() const { return info_.usbLocationID; }
    // A readable text of the device's properties, one "key: value" per line,
    // with "bonjourServiceName: <name>" for a network device that has one.
    std::string description() const;

    virtual bool hasOpenSession() const = 0;

    std::shared_ptr<ICDeviceDelegate> delegate() const;
    // True when `d` is the delegate now (null: when there is none).
    bool isDelegate(const ICDeviceDelegate* d) const;
    void setDelegate(std::weak_ptr<ICDeviceDelegate> d);
    // One compare-and-set: installs `desired` (may be empty) only when the
    // current delegate is `expected` (null: none, or one that is gone).
    bool compareAndSetDelegate(const ICDeviceDelegate* expected, std::weak_ptr<ICDeviceDelegate> desired);

    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;
    virtual void requestEjectOrDisconnect() = 0;
    // A vendor message. The reply (at most maxReturnedDataSize bytes, else an
    // error) comes to `completion` on the device thread.
    using MessageCompletion = std::function<void(const Error& error, const std::vector<std::uint8_t>& reply)>;
    virtual void requestSendMessage(std::uint32_t code, std::vector<std::uint8_t> data, std::size_t maxReturnedDataSize,
                                    MessageCompletion completion) = 0;

  private:
    DeviceInfo info_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<ICDeviceDelegate> delegate_;
    const ICDeviceDelegate* delegateRaw_ = nullptr;
};

class ICScannerDevice : public ICDevice {
  public:
    using ICDevice::ICDevice;

    virtual std::vector<FunctionalUnitType> availableFunctionalUnitTypes() const = 0;
    // Null before a session opened.
    virtual std::shared_ptr<ICScannerFunctionalUnit> selectedFunctionalUnit() const = 0;
    virtual void requestSelectFunctionalUnit(FunctionalUnitType type) = 0;
    virtual void requestScan() = 0;
    // Any thread; never waits.
    virtual void cancelScan() = 0;

    TransferMode transferMode() const;
    void setTransferMode(TransferMode mode);
    std::filesystem::path downloadsDirectory() const;
    void setDownloadsDirectory(std::filesystem::path dir);
    std::string documentName() const;
    void setDocumentName(std::string name);
    std::string documentUTI() const;
    void setDocumentUTI(std::string uti);

    std::shared_ptr<ICScannerDevice> sharedScanner() {
        return std::static_pointer_cast<ICScannerDevice>(shared_from_this());
    }

  private:
    mutable std::mutex settingsMutex_;
    TransferMode transferMode_ = TransferMode::FileBased;
    std::filesystem::path downloads_;
    std::string documentName_ = "Scan";
    std::string documentUTI_ = kDocumentUTIJPEG;
};

}  // namespace imagecapture
