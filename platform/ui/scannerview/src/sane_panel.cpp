// Placeholder until the SANE option editor lands: no device is served.
#include "panels.h"

namespace scannerview {

QWidget* makeSanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>&, std::weak_ptr<imagecapture::ICScannerView>) {
    return nullptr;
}

}  // namespace scannerview
