// The scanner view a window shows: the image-capture layer's scanner view
// (pages handed to its delegate) drawn as a view of the window, with the
// scanning panel of the device's backend inside. The toolkit makes it
// (Toolkit::makeScannerDeviceView); every method but those of ICScannerView
// runs on the main queue.
#pragma once

#include <memory>
#include <string>

#include "imagecapture/scanner_view.h"
#include "ui/window.h"

namespace ui {

// Which of the view's modes shows.
enum class ScannerViewMode { Simple = 0, Advanced = 1 };

class ScannerDeviceView : public imagecapture::ICScannerView, public View {
  public:
    // Defined here: the view belongs to the image-capture layer's image,
    // which the shared ui library does not hold.
    ~ScannerDeviceView() override = default;

    // Shows the panel of the device's backend for this device (null: none,
    // which also ends a panel shown before and its session).
    virtual void showDevice(const std::shared_ptr<imagecapture::ICScannerDevice>& device) = 0;

    virtual bool hasDisplayModeSimple() const = 0;
    virtual void setHasDisplayModeSimple(bool on) = 0;
    virtual bool hasDisplayModeAdvanced() const = 0;
    virtual void setHasDisplayModeAdvanced(bool on) = 0;
    virtual ScannerViewMode mode() const = 0;
    virtual void setMode(ScannerViewMode mode) = 0;
    virtual bool displaysDownloadsDirectoryControl() const = 0;
    virtual void setDisplaysDownloadsDirectoryControl(bool on) = 0;
    virtual bool displaysPostProcessApplicationControl() const = 0;
    virtual void setDisplaysPostProcessApplicationControl(bool on) = 0;
};

}  // namespace ui
