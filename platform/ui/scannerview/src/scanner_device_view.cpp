// The Qt scanner view: a widget that holds the panel of the device's backend.
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "imagecapture/device.h"
#include "panels.h"
#include "scannerview/scannerview.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"

namespace scannerview {

namespace {

class QtScannerDeviceView final : public ui::ScannerDeviceView, public ui::qt::WidgetView {
  public:
    explicit QtScannerDeviceView(const ui::Rect& frame) : frame_(frame), root_(new QWidget) {
        root_->setObjectName("scannerView");
        root_->setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
        // The layout installs itself on root_, which owns it; showDevice reaches it again through
        // root_->layout().
        new QVBoxLayout(root_);
    }

    ~QtScannerDeviceView() override {
        // The widget (and the panel's session with it) ends on the GUI thread,
        // later: this may run inside one of the panel's own handlers.
        QPointer<QWidget> root = root_;
        // Widgets may only be deleted on the GUI thread. The posted task captures the QPointer and
        // not this, because the view is gone by the time it runs; the pointer is null if Qt
        // deleted the widget first.
        if (ui::isMainThread()) {
            if (root) root->deleteLater();
        } else {
            ui::postToMainThread([root] {
                if (root) root->deleteLater();
            });
        }
    }

    QWidget* widget() const override { return root_.data(); }
    ui::Rect frame() const override { return frame_; }
    unsigned autoresizingMask() const override { return mask_; }
    void setAutoresizingMask(unsigned mask) override { mask_ = mask; }

    void showDevice(const std::shared_ptr<imagecapture::ICScannerDevice>& device) override {
        // Showing the same device again keeps its panel and the state in it. If that panel has
        // been deleted meanwhile, panel_ is null and a new one is built.
        if (device == shown_ && (panel_ || !device)) return;
        if (panel_) {
            // deleteLater waits for the event loop, so the old panel is hidden at once to keep it
            // from showing beside the new one.
            panel_->hide();
            panel_->deleteLater();
            panel_ = nullptr;
        }
        shown_ = device;
        if (!device || !root_) return;
        // The panel gets a weak reference so that it does not keep alive the view that holds it.
        // shared_from_this needs the view to be owned by a shared_ptr already.
        std::weak_ptr<imagecapture::ICScannerView> self =
            std::static_pointer_cast<imagecapture::ICScannerView>(shared_from_this());
        // Each maker returns null for a device it does not serve, and the label stands in when
        // both do, so panel is set by the time it is added.
        QWidget* panel = makeSanePanel(device, self);
        if (panel == nullptr) panel = makeSimPanel(device, self);
        if (panel == nullptr) {
            auto* none = new QLabel(QString::fromStdString("This scanner offers no settings here: " + device->name()));
            none->setObjectName("noPanel");
            none->setWordWrap(true);
            panel = none;
        }
        panel_ = panel;
        // Adding the panel to the layout makes it a child of root_, which deletes it along with
        // itself.
        root_->layout()->addWidget(panel);
    }

    QWidget* panel() const { return panel_.data(); }

    bool hasDisplayModeSimple() const override { return simple_; }
    void setHasDisplayModeSimple(bool on) override { simple_ = on; }
    bool hasDisplayModeAdvanced() const override { return advanced_; }
    void setHasDisplayModeAdvanced(bool on) override { advanced_ = on; }
    ui::ScannerViewMode mode() const override { return mode_; }
    void setMode(ui::ScannerViewMode mode) override { mode_ = mode; }
    bool displaysDownloadsDirectoryControl() const override { return downloads_; }
    void setDisplaysDownloadsDirectoryControl(bool on) override { downloads_ = on; }
    bool displaysPostProcessApplicationControl() const override { return postProcess_; }
    void setDisplaysPostProcessApplicationControl(bool on) override { postProcess_ = on; }

  private:
    ui::Rect frame_;
    unsigned mask_ = 0;
    // Qt can delete either widget first, for example with a parent window; the QPointer then turns
    // null.
    QPointer<QWidget> root_;
    QPointer<QWidget> panel_;
    std::shared_ptr<imagecapture::ICScannerDevice> shown_;
    bool simple_ = true;
    bool advanced_ = true;
    ui::ScannerViewMode mode_ = ui::ScannerViewMode::Simple;
    bool downloads_ = true;
    bool postProcess_ = true;
};

}  // namespace

// window() is the topmost ancestor, so a panel nested in the view closes the whole window around
// it.
void closeWindowOf(QWidget* widget) {
    if (widget != nullptr && widget->window() != nullptr) widget->window()->close();
}

std::shared_ptr<ui::ScannerDeviceView> makeScannerDeviceView(const ui::Rect& frame) {
    return std::make_shared<QtScannerDeviceView>(frame);
}

// The pointer cast gives null, not an exception, for a view of another class.
QWidget* panelOf(const ui::ScannerDeviceView& view) {
    const auto* v = dynamic_cast<const QtScannerDeviceView*>(&view);
    return v != nullptr ? v->panel() : nullptr;
}

}  // namespace scannerview
