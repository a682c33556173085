// The backends' panels. Each is a widget inside the scanner view; it talks to
// its device off the GUI thread and hands pages to the view.
#pragma once

#include <QWidget>
#include <memory>

#include "imagecapture/device.h"
#include "imagecapture/scanner_view.h"

namespace scannerview {

// The simulated scanner's panel; null for a device that is not simulated.
QWidget* makeSimPanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                      std::weak_ptr<imagecapture::ICScannerView> view);
// The SANE panel; null for a device that SANE does not serve.
QWidget* makeSanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                       std::weak_ptr<imagecapture::ICScannerView> view);

// Closes the window the widget is in.
void closeWindowOf(QWidget* widget);

}  // namespace scannerview
