/*
 * Gives the device delegate its empty defaults and keeps a device's delegate and scanner settings
 * usable from several threads. The delegate is held as a weak pointer, which shows whether it
 * still lives, and as a raw address, which serves for identity checks; both change together under
 * one mutex. The scanner settings have a mutex of their own.
 */
#include "imagecapture/device.h"

#include <fmt/format.h>

namespace imagecapture {

ICDeviceDelegate::~ICDeviceDelegate() = default;
// The empty bodies let a delegate override just the events it handles.
void ICDeviceDelegate::didRemoveDevice(const std::shared_ptr<ICDevice>&) {}
void ICDeviceDelegate::didOpenSession(const std::shared_ptr<ICDevice>&, const Error&) {}
void ICDeviceDelegate::didCloseSession(const std::shared_ptr<ICDevice>&, const Error&) {}
void ICDeviceDelegate::deviceDidBecomeReady(const std::shared_ptr<ICDevice>&) {}
void ICDeviceDelegate::didReceiveStatusInformation(const std::shared_ptr<ICDevice>&, const std::string&) {}
void ICDeviceDelegate::didEncounterError(const std::shared_ptr<ICDevice>&, const Error&) {}
void ICDeviceDelegate::didReceiveButtonPress(const std::shared_ptr<ICDevice>&, const std::string&) {}
void ICDeviceDelegate::deviceDidChangeName(const std::shared_ptr<ICDevice>&) {}
void ICDeviceDelegate::didEjectOrDisconnect(const std::shared_ptr<ICDevice>&, const Error&) {}
void ICDeviceDelegate::didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                               const std::shared_ptr<ICScannerFunctionalUnit>&, const Error&) {}
void ICDeviceDelegate::didScanToURL(const std::shared_ptr<ICScannerDevice>&, const std::filesystem::path&) {}
void ICDeviceDelegate::didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error&) {}

ICDevice::ICDevice(DeviceInfo info) : info_(std::move(info)) {}
ICDevice::~ICDevice() = default;

std::string ICDevice::description() const {
    std::string s =
        fmt::format("name: {}\nlocationDescription: {}\nmodulePath: {}\nUUIDString: {}\ntransportType: {}\n",
                    info_.name, info_.locationDescription, info_.modulePath, info_.UUIDString, info_.transportType);
    // The USB numbers are printed only for USB devices, zero-padded to fixed width: vendor 0x4A9
    // appears as 0x04A9.
    if (info_.transportType == kTransportTypeUSB) {
        s += fmt::format("usbVendorID: 0x{:04X}\nusbProductID: 0x{:04X}\nusbLocationID: 0x{:08X}\n", info_.usbVendorID,
                         info_.usbProductID, info_.usbLocationID);
    }
    if (!info_.bonjourServiceName.empty()) s += fmt::format("bonjourServiceName: {}\n", info_.bonjourServiceName);
    return s;
}

std::shared_ptr<ICDeviceDelegate> ICDevice::delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_.lock();
}

bool ICDevice::isDelegate(const ICDeviceDelegate* d) const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    // delegateRaw_ is not cleared when the delegate dies, so expired() is tested first; otherwise
    // a new object at the same address could match. A dead delegate counts as none, and
    // isDelegate(nullptr) is then true.
    const ICDeviceDelegate* current = delegate_.expired() ? nullptr : delegateRaw_;
    return current == d;
}

void ICDevice::setDelegate(std::weak_ptr<ICDeviceDelegate> d) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    // Must come before the move below, which empties d. An empty or expired d gives a null
    // address.
    auto strong = d.lock();
    delegateRaw_ = strong.get();
    delegate_ = std::move(d);
}

// Compares and replaces under one lock, so a delegate set by another thread in between is not
// overwritten. Passing nullptr as expected installs the new delegate only if no living one is set.
bool ICDevice::compareAndSetDelegate(const ICDeviceDelegate* expected, std::weak_ptr<ICDeviceDelegate> desired) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    // Repeats the test from isDelegate() instead of calling it, because delegateMutex_ is not
    // recursive and is already held.
    const ICDeviceDelegate* current = delegate_.expired() ? nullptr : delegateRaw_;
    if (current != expected) return false;
    auto strong = desired.lock();
    delegateRaw_ = strong.get();
    delegate_ = std::move(desired);
    return true;
}

// Each setting is locked for its own call only. Code that reads two of them in turn may see one
// from before a change and one from after it.
TransferMode ICScannerDevice::transferMode() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return transferMode_;
}
void ICScannerDevice::setTransferMode(TransferMode mode) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    transferMode_ = mode;
}
// Returns a copy, so a later setDownloadsDirectory() does not alter a path the caller already
// holds.
std::filesystem::path ICScannerDevice::downloadsDirectory() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return downloads_;
}
void ICScannerDevice::setDownloadsDirectory(std::filesystem::path dir) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    downloads_ = std::move(dir);
}
std::string ICScannerDevice::documentName() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return documentName_;
}
void ICScannerDevice::setDocumentName(std::string name) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    documentName_ = std::move(name);
}
std::string ICScannerDevice::documentUTI() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return documentUTI_;
}
void ICScannerDevice::setDocumentUTI(std::string uti) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    documentUTI_ = std::move(uti);
}

}  // namespace imagecapture
