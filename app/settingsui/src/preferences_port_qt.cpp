/*
 * Lets the core drive a preferences window through an abstract interface while the widget stays on
 * the GUI thread. The installed factory makes a port, whose constructor creates the window, and
 * most later calls go through on(), which drops them once the window is gone. The completion is
 * held in the port until DoModal wraps it for the window.
 */
#include "settingsui/preferences_port_qt.h"

#include <QPointer>

#include "core/dialogs.h"
#include "core/preferences_port.h"
#include "settingsui/preferences_window.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"

namespace settingsui {

namespace {

// One window as the core sees it. The window owns itself once shown; this
// only forwards, on the GUI thread, while the window lives.
class PreferencesPort final : public core::DlgPreference {
  public:
    PreferencesPort() : window_(ui::onMainThread([] { return Kelvo_DlgPreference::dlgPreference(); })) {}
    ~PreferencesPort() override {
        // A window never shown is ours to end.
        if (shown_) return;
        // The posted work may run after this port is gone, so it holds its own guarded pointer
        // instead of this.
        QPointer<Kelvo_DlgPreference> w = window_;
        ui::postToMainThread([w] { delete w.data(); });
    }
    void SetUICID(int token) override {
        on([token](Kelvo_DlgPreference& w) { w.SetUICID(token); });
    }
    void setCtrlID(int id) override {
        on([id](Kelvo_DlgPreference& w) { w.setCtrlID(id); });
    }
    void setThis(void* driver) override {
        on([driver](Kelvo_DlgPreference& w) { w.setThis(driver); });
    }
    void setFunction(std::function<void(void*, ui::Window*)> completion) override {
        completion_ = std::move(completion);
    }
    int DoModal(ui::Window* parent, int mode) override {
        return ui::onMainThread([&] {
            // 2 means the window is already gone; the window itself answers 1 for a bad mode and 3
            // once shown.
            if (!window_) return 2;
            auto done = completion_;
            // Copies of the completion and parent go into the window, because it can outlive this
            // port.
            window_->setFunction([done, parent](void* object, QWidget*) {
                if (done) done(object, parent);
            });
            // Set before the call, since from here the window deletes itself, even when it rejects
            // the mode.
            shown_ = true;
            return window_->DoModal(parent ? ui::qt::widgetOf(*parent) : nullptr, mode);
        });
    }
    void OnPushScanEvent() override {
        on([](Kelvo_DlgPreference& w) { w.OnPushScanEvent(); });
    }
    void setEnabled(bool enabled) override {
        on([enabled](Kelvo_DlgPreference& w) { w.setEnabled(enabled); });
    }

  private:
    template <class F>
    void on(F f) {
        ui::onMainThread([&] {
            if (window_) f(*window_);
        });
    }
    QPointer<Kelvo_DlgPreference> window_;
    std::function<void(void*, ui::Window*)> completion_;
    bool shown_ = false;
};

}  // namespace

void InstallPreferencesWindows() {
    core::SetDlgPreferenceFactory([] { return std::make_shared<PreferencesPort>(); });
}

void PushScanEventToPreferences() {
    for (const core::OpenWindow& w : core::WindowRegistry::shared().windows())
        if (w.kind == core::WindowKind::Preferences && w.pushScanEvent) w.pushScanEvent();
}

}  // namespace settingsui
