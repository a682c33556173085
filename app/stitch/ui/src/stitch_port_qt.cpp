/*
 * Connects the core's stitch dialog with the Qt stitch window in both directions. The core gets a
 * StitchWindowPort from the installed factory, and it creates the window and forwards calls to it;
 * the window in turn calls a CoreStitchPort, which hands scans and joins to the stitch driver and
 * settings to the settings services. Both sides share that one CoreStitchPort, whose parent
 * DoModal sets before the window runs. A completion has to be set before DoModal, which copies it
 * into the window.
 */
#include "stitch/stitch_port_qt.h"

#include <QPointer>

#include "core/stitch_port.h"
#include "settingsui/seams.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"

namespace stitch {

namespace {

// An open stitch window as the join reads it. The window's model is read on
// the GUI thread; the bitmaps stay with the window (the join loads the pieces
// at full size itself).
class WindowStitchObject final : public core::StitchObject {
  public:
    explicit WindowStitchObject(Kelvo_DlgImageMerge* window) : window_(window) {}
    std::string GetFileName() const override {
        return ui::onMainThread([&] { return window_ ? window_->GetFileName() : std::string(); });
    }
    int GetImageCount() const override {
        return ui::onMainThread([&] { return window_ ? window_->GetImageCount() : 0; });
    }
    std::vector<core::SMergeItem> GetItem() const override {
        // The count and the items are read in a single GUI-thread call, so the copy describes one
        // state of the window. A window already gone gives an empty list.
        return ui::onMainThread([&] {
            std::vector<core::SMergeItem> out;
            const SMergeItem* items = window_ ? window_->GetItem() : nullptr;
            for (int i = 0; items && i < window_->GetImageCount(); ++i) {
                out.push_back(items[i]);
                // The copied item would otherwise still point at a bitmap the window owns.
                out.back().stitch.pImage = nullptr;
            }
            return out;
        });
    }
    // Bounded on the GUI thread's answer; no answer gives no rectangle, which
    // fails the join.
    core::StitchRect GetCrop() const override {
        Kelvo_DlgImageMerge* w = window_;
        return w ? w->GetCrop().value_or(core::StitchRect{}) : core::StitchRect{};
    }

  private:
    QPointer<Kelvo_DlgImageMerge> window_;
};

// One stitch window as the core opens it. The window owns itself once shown
// and is deleted after its completion ran and its click's work (a piece still
// loading) ended; this only forwards on the GUI thread while the window lives.
class StitchWindowPort final : public core::DlgImageMerge {
  public:
    // The initialisers follow the order of the fields: the window needs port_, and object_ needs
    // the window. Reordering the fields would hand over an unset pointer.
    StitchWindowPort()
        : port_(std::make_shared<CoreStitchPort>()),
          window_(ui::onMainThread([this] { return new Kelvo_DlgImageMerge(port_); })),
          object_(window_.data()) {}
    ~StitchWindowPort() override {
        if (shown_) return;  // a window never shown is ours to end
        // The posted task outlives this object, so it takes its own QPointer. If the window has
        // gone by then, the delete acts on null and does nothing.
        QPointer<Kelvo_DlgImageMerge> w = window_;
        ui::postToMainThread([w] { delete w.data(); });
    }
    void SetUICID(int token) override {
        on([token](Kelvo_DlgImageMerge& w) { w.SetUICID(token); });
    }
    void setCtrlID(int id) override {
        on([id](Kelvo_DlgImageMerge& w) { w.setCtrlID(id); });
    }
    void setWindowTitle(int id) override {
        on([id](Kelvo_DlgImageMerge& w) { w.setWindowTitle(id); });
    }
    void setFunction(std::function<void(ui::Window*, int)> completion) override { completion_ = std::move(completion); }
    int DoModal(ui::Window* parent, int mode) override {
        port_->setParent(parent);
        return ui::onMainThread([&] {
            // Leaves shown_ false and does not run the completion; the caller sees a plain cancel.
            if (!window_) return core::kAnswerCancel;
            QPointer<Kelvo_DlgImageMerge> w = window_;
            // Captures copies and not this, so the window can still finish after this port is
            // released. The completion gets the core's parent, not the QWidget the window passes.
            window_->setFunction([done = completion_, parent, w](QWidget*, int token) {
                if (done) done(parent, token);
                // Posted, not called directly, so the window is not deleted inside its own
                // callback.
                ui::postToMainThread([w] {
                    if (w) w->DeleteWhenIdle();
                });
            });
            // Set before the window runs: from here the destructor leaves the window alone, and
            // DeleteWhenIdle ends it.
            shown_ = true;
            return window_->DoModal(parent ? ui::qt::widgetOf(*parent) : nullptr, mode);
        });
    }
    // A window that no longer exists counts as ready to close.
    bool ShouldCloseWindow() override {
        return ui::onMainThread([&] { return !window_ || window_->ShouldCloseWindow(); });
    }
    std::string GetFileName() const override { return object_.GetFileName(); }
    int GetImageCount() const override { return object_.GetImageCount(); }
    std::vector<core::SMergeItem> GetItem() const override { return object_.GetItem(); }
    core::StitchRect GetCrop() const override { return object_.GetCrop(); }

  private:
    template <class F>
    void on(F f) {
        ui::onMainThread([&] {
            if (window_) f(*window_);
        });
    }
    std::shared_ptr<CoreStitchPort> port_;
    QPointer<Kelvo_DlgImageMerge> window_;
    WindowStitchObject object_;
    std::function<void(ui::Window*, int)> completion_;
    bool shown_ = false;
};

// Fetched anew for each call and possibly null. The caller's shared_ptr keeps the driver alive
// until its call returns.
std::shared_ptr<core::StitchDriver> Driver() { return core::GetStitchDriver(); }

}  // namespace

// Without a driver a join is answered with kStitchJoinKept, and any other code comes back
// unchanged. The object passed to the driver lives on this stack frame, so its pointer is valid
// only during the call.
int CoreStitchPort::EndStitchScan(int code, Kelvo_DlgImageMerge* window, int uicid) {
    auto driver = Driver();
    if (!driver) return code == core::kStitchJoin ? core::kStitchJoinKept : code;
    WindowStitchObject object(window);
    return driver->EndStitchScan(code, &object, parent_.load(), uicid);
}

int CoreStitchPort::RequireNextScan(int functionId, int uicid, int extra) {
    auto driver = Driver();
    return driver ? driver->RequireNextScan(parent_.load(), functionId, uicid, extra) : 0;
}

std::vector<core::ImageObject> CoreStitchPort::GetScanedImage() {
    auto driver = Driver();
    return driver ? driver->GetScanedImage() : std::vector<core::ImageObject>{};
}

void CoreStitchPort::ClearScanedImage() {
    if (auto driver = Driver()) driver->ClearScanedImage();
}

uint32_t CoreStitchPort::GetScanModuleLastError() {
    auto driver = Driver();
    return driver ? driver->GetScanModuleLastError() : 0;
}

std::unique_ptr<std::uint8_t[]> CoreStitchPort::LoadRawImageData(int uicid, const std::string& path,
                                                                 core::ImageInfo& info, int mode, int size) {
    auto driver = Driver();
    return driver ? driver->LoadRawImageData(uicid, path, info, mode, size) : nullptr;
}

// Without a bridge the answer is 0, which a caller cannot tell from a stored 0.
int CoreStitchPort::GetValue(int uicid, int itemId) {
    auto bridge = settingsui::services().bridge;
    return bridge ? bridge->GetValue(uicid, itemId) : 0;
}

void CoreStitchPort::SetValue(int uicid, int itemId, int value) {
    if (auto bridge = settingsui::services().bridge) bridge->SetValue(uicid, itemId, value);
}

void CoreStitchPort::LaunchManual(int id, int uicid) {
    if (auto app = settingsui::services().app) app->LaunchManual(id, uicid);
}

void CoreStitchPort::SetUIAction(int uicid, int kind, int ctrlId, int value) {
    if (auto bridge = settingsui::services().bridge) bridge->SetUIAction(uicid, kind, ctrlId, value);
}

void InstallStitchWindows() {
    core::SetDlgImageMergeFactory([] { return std::make_shared<StitchWindowPort>(); });
}

}  // namespace stitch
