// The scanner view: the driver's own scanning panel for one scanner. With
// memory transfer it hands each page over as file data. A window hosts it in
// the application; the simulated scanner drives a headless one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagecapture/device.h"

namespace imagecapture {

class ICScannerView;

// Called on the device thread.
class ICScannerViewDelegate {
  public:
    virtual ~ICScannerViewDelegate();
    virtual void didScanToURL(ICScannerView& view, const std::filesystem::path& url,
                              const std::vector<std::uint8_t>& fileData, const Error& error);
    virtual void didEncounterError(ICScannerView& view, const Error& error);
};

class ICScannerView : public std::enable_shared_from_this<ICScannerView> {
  public:
    ICScannerView();
    virtual ~ICScannerView();

    std::shared_ptr<ICScannerDevice> scannerDevice() const;
    void setScannerDevice(std::shared_ptr<ICScannerDevice> device);
    std::shared_ptr<ICScannerViewDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ICScannerViewDelegate> d);
    TransferMode transferMode() const;
    void setTransferMode(TransferMode mode);
    std::string documentName() const;
    void setDocumentName(std::string name);

    // Hands a page to the delegate on the device thread: with memory transfer
    // as file data (url empty), else as the file at url.
    void deliverPage(std::filesystem::path url, std::vector<std::uint8_t> fileData, Error error = {});
    void deliverError(Error error);

  private:
    mutable std::mutex m_;
    std::shared_ptr<ICScannerDevice> device_;
    std::weak_ptr<ICScannerViewDelegate> delegate_;
    TransferMode mode_ = TransferMode::MemoryBased;
    std::string documentName_;
};

}  // namespace imagecapture
