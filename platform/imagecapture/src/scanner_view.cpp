/*
 * Keeps a scanner view's settings behind one mutex and passes scan results to its delegate on the
 * device thread. Getters return copies made under the lock, so a result stays usable after another
 * thread changes the setting. deliverPage and deliverError wrap their arguments in a task, and the
 * delegate is looked up when that task runs, not when it is posted.
 */
#include "imagecapture/scanner_view.h"

#include "imagecapture/device_thread.h"

namespace imagecapture {

ICScannerViewDelegate::~ICScannerViewDelegate() = default;
void ICScannerViewDelegate::didScanToURL(ICScannerView&, const std::filesystem::path&, const std::vector<std::uint8_t>&,
                                         const Error&) {}
void ICScannerViewDelegate::didEncounterError(ICScannerView&, const Error&) {}

ICScannerView::ICScannerView() = default;
ICScannerView::~ICScannerView() = default;

std::shared_ptr<ICScannerDevice> ICScannerView::scannerDevice() const {
    std::lock_guard<std::mutex> lock(m_);
    return device_;
}
void ICScannerView::setScannerDevice(std::shared_ptr<ICScannerDevice> device) {
    std::lock_guard<std::mutex> lock(m_);
    device_ = std::move(device);
}
std::shared_ptr<ICScannerViewDelegate> ICScannerView::delegate() const {
    std::lock_guard<std::mutex> lock(m_);
    return delegate_.lock();
}
void ICScannerView::setDelegate(std::weak_ptr<ICScannerViewDelegate> d) {
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = std::move(d);
}
TransferMode ICScannerView::transferMode() const {
    std::lock_guard<std::mutex> lock(m_);
    return mode_;
}
void ICScannerView::setTransferMode(TransferMode mode) {
    std::lock_guard<std::mutex> lock(m_);
    mode_ = mode;
}
std::string ICScannerView::documentName() const {
    std::lock_guard<std::mutex> lock(m_);
    return documentName_;
}
void ICScannerView::setDocumentName(std::string name) {
    std::lock_guard<std::mutex> lock(m_);
    documentName_ = std::move(name);
}

void ICScannerView::deliverPage(std::filesystem::path url, std::vector<std::uint8_t> fileData, Error error) {
    // The weak capture keeps a pending task from prolonging the view's life. If the view is gone
    // by then, the result is dropped.
    std::weak_ptr<ICScannerView> self = weak_from_this();
    postToDeviceThread([self, url = std::move(url), data = std::move(fileData), error = std::move(error)] {
        auto view = self.lock();
        if (!view) return;
        // delegate() has released m_ before the callback starts, so the delegate can call the
        // view's getters and setters without deadlock.
        if (auto d = view->delegate()) d->didScanToURL(*view, url, data, error);
    });
}

void ICScannerView::deliverError(Error error) {
    std::weak_ptr<ICScannerView> self = weak_from_this();
    postToDeviceThread([self, error = std::move(error)] {
        auto view = self.lock();
        if (!view) return;
        if (auto d = view->delegate()) d->didEncounterError(*view, error);
    });
}

}  // namespace imagecapture
