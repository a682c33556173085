// The simulated scanner's panel: resolution and colour mode of the unit the
// session opens on, Scan and Close. It opens its own session on the device
// (as the device's delegate, on the device thread), scans with file transfer
// into the private temporary folder as TIFF and hands each page's bytes to
// the view.
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

#include "foundation/paths.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "imagecapture/types.h"
#include "page_bytes.h"
#include "panels.h"
#include "ui/toolkit.h"

namespace scannerview {

namespace {

using imagecapture::Error;
using imagecapture::ICScannerDevice;
using imagecapture::ICScannerFunctionalUnit;

// A snapshot taken from the functional unit on the device thread. The panel fills its lists from
// this copy on the main queue and so never touches the unit itself.
struct UnitChoices {
    std::vector<unsigned> resolutions;
    unsigned resolution = 0;
    std::vector<int> pixelTypes;
    int pixelType = imagecapture::kPixelRGB;
};

class SimPanel;

// The panel's session on the device; its callbacks come on the device thread
// and reach the panel on the main queue.
class SimSession final : public imagecapture::ICDeviceDelegate, public std::enable_shared_from_this<SimSession> {
  public:
    // The device is shared, but the view is held weakly: a running scan does not keep a closed
    // view alive, and pages that arrive after it has gone are dropped.
    SimSession(std::shared_ptr<ICScannerDevice> device, std::weak_ptr<imagecapture::ICScannerView> view)
        : device_(std::move(device)), view_(std::move(view)) {}

    // Must come before open(), because toPanel() silently drops whatever it is given while no
    // panel is set.
    void attach(SimPanel* panel);
    void open();
    void scan(unsigned dpi, int pixelType);
    // Ends a running scan and the session, and lets the device go.
    void close();

    void didOpenSession(const std::shared_ptr<imagecapture::ICDevice>&, const Error& error) override;
    void didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                 const std::shared_ptr<ICScannerFunctionalUnit>& unit, const Error& error) override;
    void didScanToURL(const std::shared_ptr<ICScannerDevice>&, const std::filesystem::path& url) override;
    void didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error& error) override;
    void didCloseSession(const std::shared_ptr<imagecapture::ICDevice>&, const Error&) override;
    void didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>&) override;

  private:
    void toPanel(std::function<void(SimPanel&)> f);
    void release();

    std::shared_ptr<ICScannerDevice> device_;
    std::weak_ptr<imagecapture::ICScannerView> view_;
    // Becomes null by itself when the panel is destroyed, which is how late answers are
    // recognised.
    QPointer<SimPanel> panel_;  // read on the main queue only
    // Device thread only.
    bool owner_ = false;
    // Set by close() and never reset, so a closed session cannot be used again: scan() refuses and
    // pages are no longer passed on.
    bool closing_ = false;
    // True from the scan request until didCompleteScan(); tells close() whether there is a scan to
    // cancel.
    bool scanning_ = false;
    // Made by the first scan, reused by later ones and deleted with its contents in release().
    std::filesystem::path folder_;
};

class SimPanel final : public QWidget {
  public:
    // The device is copied into the session, not moved, since the body still reads its name for
    // the title. It must not be null.
    SimPanel(std::shared_ptr<ICScannerDevice> device, std::weak_ptr<imagecapture::ICScannerView> view)
        : session_(std::make_shared<SimSession>(device, std::move(view))) {
        setObjectName("simPanel");
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(QString::fromStdString(device->name()), this);
        layout->addWidget(title);
        auto* form = new QFormLayout;
        resolution_ = new QComboBox(this);
        resolution_->setObjectName("resolution");
        colourMode_ = new QComboBox(this);
        colourMode_->setObjectName("colourMode");
        form->addRow("Resolution", resolution_);
        form->addRow("Colour mode", colourMode_);
        layout->addLayout(form);
        status_ = new QLabel("Connecting to the scanner…", this);
        status_->setObjectName("status");
        layout->addWidget(status_);
        layout->addStretch(1);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        scan_ = new QPushButton("Scan", this);
        scan_->setObjectName("scan");
        scan_->setEnabled(false);
        auto* close = new QPushButton("Close", this);
        close->setObjectName("close");
        buttons->addWidget(close);
        buttons->addWidget(scan_);
        layout->addLayout(buttons);
        resolution_->setEnabled(false);
        colourMode_->setEnabled(false);
        connect(scan_, &QPushButton::clicked, this, [this] { startScan(); });
        connect(close, &QPushButton::clicked, this, [this] { closeWindowOf(this); });
        // The order matters: open() can lead to an answer on the other thread at once, and that
        // answer needs the panel to be attached.
        session_->attach(this);
        session_->open();
    }

    // Does not wait. close() posts a task that holds its own reference to the session, so the
    // session outlives the panel until the device thread has dealt with it.
    ~SimPanel() override { session_->close(); }

    // Clears both lists before filling them, so another unit selection replaces the choices
    // instead of adding to them. Scan becomes usable here for the first time.
    void unitReady(const UnitChoices& c) {
        resolution_->clear();
        for (unsigned r : c.resolutions) resolution_->addItem(QString("%1 dpi").arg(r), r);
        // findData() gives -1 when the unit's current value is not in the list, and the first
        // entry is taken then. With 150, 300 and 600 offered, a current 300 selects index 1, while
        // a current 200 gives -1 and so selects 150.
        const int r = resolution_->findData(c.resolution);
        resolution_->setCurrentIndex(r >= 0 ? r : 0);
        colourMode_->clear();
        // Fixes the order in which the modes appear, whatever order the unit lists its pixel types
        // in. Types without an entry here are not offered.
        static const std::pair<int, const char*> kModes[] = {{imagecapture::kPixelRGB, "Colour"},
                                                             {imagecapture::kPixelGray, "Grey"},
                                                             {imagecapture::kPixelBW, "Black and white"}};
        for (const auto& [type, name] : kModes) {
            if (std::find(c.pixelTypes.begin(), c.pixelTypes.end(), type) != c.pixelTypes.end()) {
                colourMode_->addItem(name, type);
            }
        }
        const int m = colourMode_->findData(c.pixelType);
        colourMode_->setCurrentIndex(m >= 0 ? m : 0);
        const bool usable = resolution_->count() > 0 && colourMode_->count() > 0;
        resolution_->setEnabled(usable);
        colourMode_->setEnabled(usable);
        scan_->setEnabled(usable);
        status_->setText(usable ? "Ready." : "The scanner offers no setting to scan with.");
    }
    void showStatus(const QString& text) { status_->setText(text); }
    // Also the answer to a scan that was refused before it started, so that the button startScan()
    // disabled comes back in either case.
    void scanEnded(const Error& error) {
        scan_->setEnabled(true);
        status_->setText(error.isSet() ? QString::fromStdString("The scan failed: " + error.message) : "Scanned.");
    }
    void lost(const QString& text) {
        scan_->setEnabled(false);
        resolution_->setEnabled(false);
        colourMode_->setEnabled(false);
        status_->setText(text);
    }

  private:
    // With an empty list currentData() would be invalid and turn into 0, so nothing is sent then.
    // The button stays disabled until scanEnded(), which keeps a second click from queueing
    // another scan.
    void startScan() {
        if (resolution_->count() == 0 || colourMode_->count() == 0) return;
        scan_->setEnabled(false);
        status_->setText("Scanning…");
        session_->scan(resolution_->currentData().toUInt(), colourMode_->currentData().toInt());
    }

    std::shared_ptr<SimSession> session_;
    QComboBox* resolution_ = nullptr;
    QComboBox* colourMode_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scan_ = nullptr;
};

void SimSession::attach(SimPanel* panel) { panel_ = panel; }

// The captured reference keeps the session alive until the task has run. The panel is tested
// inside the task, not before posting, because it may be destroyed while the task waits in the
// queue.
void SimSession::toPanel(std::function<void(SimPanel&)> f) {
    auto self = shared_from_this();
    ui::postToMainThread([self, f = std::move(f)] {
        if (self->panel_) f(*self->panel_);
    });
}

void SimSession::open() {
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self] {
        // The panel works the device itself, as its delegate; a device some
        // other part holds is busy.
        if (!self->device_->compareAndSetDelegate(nullptr, self)) {
            self->toPanel([](SimPanel& p) { p.lost("The scanner is busy. Close this window and try again later."); });
            return;
        }
        // Set before the request, because release() does nothing without it and a failed opening
        // has to give the delegate back. When the claim above fails it stays false, and close()
        // then leaves the other holder's device alone.
        self->owner_ = true;
        self->device_->requestOpenSession();
    });
}

void SimSession::scan(unsigned dpi, int pixelType) {
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self, dpi, pixelType] {
        auto unit = self->device_->selectedFunctionalUnit();
        // The panel's button can run ahead of the device thread, so the state is checked again
        // here, where it is owned. The refusal goes through scanEnded() to enable the button
        // again.
        if (!self->owner_ || self->closing_ || !unit) {
            self->toPanel([](SimPanel& p) {
                p.scanEnded(imagecapture::driverError(imagecapture::kDriverSessionBusy, "the scanner is not open"));
            });
            return;
        }
        if (self->folder_.empty()) {
            foundation::Error e;
            self->folder_ = foundation::Paths::makeWorkFolder("simpanel", &e);
        }
        unit->setResolution(dpi);
        // Black and white needs a depth of one bit. A unit with depths 1 and 8 is set to kPixelBW
        // at 1 bit; one with only 8 is set to kPixelGray at 8 bits instead. Colour and grey use 8
        // bits in either case.
        const bool bw = pixelType == imagecapture::kPixelBW;
        const auto& depths = unit->supportedBitDepths();
        const bool oneBit = std::find(depths.begin(), depths.end(), 1u) != depths.end();
        unit->setPixelDataType(bw && !oneBit ? imagecapture::kPixelGray : pixelType);
        unit->setBitDepth(bw && oneBit ? 1 : 8);
        self->device_->setTransferMode(imagecapture::TransferMode::FileBased);
        self->device_->setDownloadsDirectory(self->folder_);
        self->device_->setDocumentName("page");
        self->device_->setDocumentUTI(imagecapture::kDocumentUTITIFF);
        // Set before the request, so that the completion, whenever it comes, is the last to write
        // the flag.
        self->scanning_ = true;
        self->device_->requestScan();
    });
}

void SimSession::close() {
    auto self = shared_from_this();
    imagecapture::postToDeviceThread([self] {
        // Comes before the cancel, so that the pages and the completion that may still follow are
        // not passed on to the view or the panel.
        self->closing_ = true;
        if (!self->owner_) return;
        if (self->scanning_) self->device_->cancelScan();
        if (self->device_->hasOpenSession()) {
            self->device_->requestCloseSession();  // the answer lets the device go
        } else {
            self->release();
        }
    });
}

// Gives the delegate slot back and deletes the work folder. It is reached from several callbacks
// and from close(); owner_ makes every call after the first a no-op. The slot is cleared by
// comparison with this session, and a folder that cannot be deleted is ignored through the error
// code instead of throwing.
void SimSession::release() {
    if (!owner_) return;
    owner_ = false;
    device_->compareAndSetDelegate(this, {});
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

// Success needs no action here: the panel is filled when the functional unit is reported. A
// failure gives the device back and leaves the panel with the reason.
void SimSession::didOpenSession(const std::shared_ptr<imagecapture::ICDevice>&, const Error& error) {
    if (!error.isSet()) return;
    release();
    const QString text = QString::fromStdString("The scanner could not be opened: " + error.message);
    toPanel([text](SimPanel& p) { p.lost(text); });
}

void SimSession::didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                         const std::shared_ptr<ICScannerFunctionalUnit>& unit, const Error& error) {
    if (error.isSet() || !unit) return;
    // The panel was closed while the unit was being selected. The session is closed instead of
    // filling the lists, and didCloseSession() then releases the device.
    if (closing_) {
        device_->requestCloseSession();
        return;
    }
    UnitChoices c;
    c.resolutions = unit->supportedResolutions();
    c.resolution = unit->resolution();
    c.pixelTypes = unit->spec().pixelTypes;
    c.pixelType = unit->pixelDataType();
    toPanel([c](SimPanel& p) { p.unitReady(c); });
}

// Runs on the device thread and calls the view directly from there, not through toPanel(). The
// file is taken before the view is checked, and a page that cannot be read reaches the view as an
// I/O error carrying the reason.
void SimSession::didScanToURL(const std::shared_ptr<ICScannerDevice>&, const std::filesystem::path& url) {
    std::string why;
    auto bytes = takeFile(url, &why);
    auto view = view_.lock();
    if (!view || closing_) return;
    if (!bytes) {
        view->deliverError(imagecapture::driverError(imagecapture::kDriverIOFailure, why));
        return;
    }
    view->deliverPage({}, std::move(*bytes));
}

// The flag is cleared even while closing; only the message to the panel is skipped.
void SimSession::didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error& error) {
    scanning_ = false;
    if (closing_) return;
    toPanel([error](SimPanel& p) { p.scanEnded(error); });
}

void SimSession::didCloseSession(const std::shared_ptr<imagecapture::ICDevice>&, const Error&) { release(); }

// No close request is made for a device that is gone; the session releases it directly and the
// panel keeps nothing but Close enabled.
void SimSession::didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>&) {
    release();
    toPanel([](SimPanel& p) { p.lost("The scanner is no longer connected."); });
}

}  // namespace

// Gives null unless the simulator holds this very object under the device's name; an equal name
// alone is not enough. The panel has no parent, so the caller takes ownership, and its constructor
// already starts opening the session.
QWidget* makeSimPanel(const std::shared_ptr<ICScannerDevice>& device, std::weak_ptr<imagecapture::ICScannerView> view) {
    if (!device || imagecapture::sim::Simulator::shared().device(device->name()) != device) return nullptr;
    return new SimPanel(device, std::move(view));
}

}  // namespace scannerview
