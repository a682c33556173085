// What the tests of the driver's window share: a stand-in for the browser
// core as the host's delegate, and the scan request that runs on a worker
// (as the scan engine's scan thread makes it) until the window closes.
#pragma once

#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/scanner_view.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_ui_host.h"
#include "sm_scan_param.h"
#include "uitest/qt_app.h"

namespace windowtest {

// What the browser core would be for the host: told of the closing, asked
// whether the device went, and given the view's pages.
struct HostDelegate : Kelvo_ICAUIOnDelegate, imagecapture::ICScannerViewDelegate {
    std::atomic<int> closed{0};
    std::atomic<bool> closedOnDeviceThread{false};
    std::atomic<bool> removed{false};
    std::atomic<int> pages{0};
    void uion_windowClosed() override {
        closedOnDeviceThread = imagecapture::isDeviceThread();
        ++closed;
    }
    bool getRemoedInfo_EffectiveAfter1015() override { return removed; }
    void didScanToURL(imagecapture::ICScannerView&, const std::filesystem::path&, const std::vector<std::uint8_t>& data,
                      const foundation::Error&) override {
        if (data.empty()) return;
        {
            std::lock_guard<std::mutex> lock(m);
            lastPage = data;
        }
        ++pages;
    }
    std::vector<std::uint8_t> lastPageData() const {
        std::lock_guard<std::mutex> lock(m);
        return lastPage;
    }

  private:
    mutable std::mutex m;
    std::vector<std::uint8_t> lastPage;
};

// A record for the driver's window: UI mode 4080, a flatbed colour scan at
// 300 dpi, A4, USB, pages up to 21000 x 30000.
inline void fillDriverWindowRecord(ISM_SCAN_PARAM* r) {
    r->SetUIMode(4080);
    r->SetScanType(4162);
    r->SetColorMode(4220);
    r->SetResolution(4280);
    r->SetPaperSize(4258);
    r->SetInterface(4720);
    r->SetMaxImageWidth(21000);
    r->SetMaxImageLength(30000);
}

inline QWidget* findIn(QWidget* root, const char* name) { return root ? root->findChild<QWidget*>(name) : nullptr; }

// The scan request of a driver-window scan through the facade, on a worker.
class WindowRequest {
  public:
    ~WindowRequest() {
        if (worker_.joinable()) worker_.join();
    }

    // Starts the request; it returns when the window closes.
    void start(std::shared_ptr<Kelvo_ICADevice> device, const ISM_SCAN_PARAM* record, std::string savePath) {
        device_ = std::move(device);
        worker_ = std::thread([this, record, savePath] {
            ICAScanSize size{600, 600};
            requested = Kelvo_ICAScanner::YsqICA_RequestScan(device_.get(), record, &size, &savePath, &error);
            done = true;
        });
    }
    // The host once its window shows; null when it did not.
    static std::shared_ptr<Kelvo_ICAUIOn> shown() {
        std::shared_ptr<Kelvo_ICAUIOn> host;
        uitest::pumpUntil([&] {
            host = Kelvo_ICABrowse::sharedInstance().uion();
            return host && host->window() && host->window()->isVisible();
        });
        return host;
    }
    // Waits for the request to return.
    bool finished() {
        if (!uitest::pumpUntil([&] { return done.load(); })) return false;
        worker_.join();
        return true;
    }

    std::atomic<bool> done{false};
    bool requested = false;  // read once finished
    foundation::Error error;

  private:
    std::shared_ptr<Kelvo_ICADevice> device_;
    std::thread worker_;
};

}  // namespace windowtest
