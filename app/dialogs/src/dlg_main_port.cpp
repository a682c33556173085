/*
 * Gives the core and the settings controls their dialogs as plain interfaces, so neither has to
 * know the window class. One adapter shares ownership of a single window and passes its setters
 * and file lists to the GUI thread through two small templates; the other opens a window, fills it
 * from a request and runs it as one GUI-thread task. Installing completes the services with
 * defaults, publishes them, and then registers the window factory and the control dialog port. It
 * has to run before the core asks for a window. Uninstalling removes the factory before it empties
 * the dialog services.
 */
#include "dialogs/dlg_main_port.h"

#include "core/startup.h"
#include "dialogs/dlg_main.h"
#include "settingsui/seams.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

// One window as the core sees it: every call reaches the window on the GUI
// thread; the window lives while this or its own work holds it.
class DlgMainPort final : public core::DlgMain {
  public:
    explicit DlgMainPort(std::shared_ptr<Kelvo_DlgMain> w) : w_(std::move(w)) {}
    void SetUICID(int token) override {
        on([token](Kelvo_DlgMain& w) { w.SetUICID(token); });
    }
    void setCtrlID(int id) override {
        on([id](Kelvo_DlgMain& w) { w.setCtrlID(id); });
    }
    void setWindowTitle(int id) override {
        on([id](Kelvo_DlgMain& w) { w.setWindowTitle(id); });
    }
    void setScanID(int id) override {
        on([id](Kelvo_DlgMain& w) { w.setScanID(id); });
    }
    void setArgument(std::shared_ptr<void> argument) override {
        // The argument is captured by reference and moved out on the GUI thread. That works
        // because the GUI-thread call has finished before on() returns.
        on([&argument](Kelvo_DlgMain& w) { w.setArgument(std::move(argument)); });
    }
    void setXFromType(int type) override {
        on([type](Kelvo_DlgMain& w) { w.setXFromType(type); });
    }
    void setMessageID(int id) override {
        on([id](Kelvo_DlgMain& w) { w.setMessageID(id); });
    }
    void setValue(int value) override {
        on([value](Kelvo_DlgMain& w) { w.setValue(value); });
    }
    void setFunction(std::function<void(int)> completion) override {
        on([&completion](Kelvo_DlgMain& w) {
            // The completion is copied into the lambda because the window may call it after this
            // setter has returned. The core receives the code alone; the value and the pointer are
            // dropped here, and an empty completion is skipped.
            w.setFunction([completion](int code, int, void*) {
                if (completion) completion(code);
            });
        });
    }
    int DoModal(ui::Window* parent, int showMode) override {
        QWidget* p = parent ? ui::qt::widgetOf(*parent) : nullptr;
        return w_->DoModal(p, showMode);
    }
    uint32_t RetCode() const override { return w_->RetCode(); }
    bool SetFileList(const std::vector<core::ImageObject>& files) override { return w_->SetFileList(files); }
    void SetPDFPixelLimits(int limit) override {
        on([limit](Kelvo_DlgMain& w) { w.SetPDFPixelLimits(static_cast<uint32_t>(limit)); });
    }
    std::vector<core::ImageObject> InFiles() const override {
        return get([](Kelvo_DlgMain& w) { return w.InFiles(); }, std::vector<core::ImageObject>{});
    }
    std::vector<core::ImageObject> OutFiles() const override {
        return get([](Kelvo_DlgMain& w) { return w.OutFiles(); }, std::vector<core::ImageObject>{});
    }
    int getCtrlID() const override {
        return get([](Kelvo_DlgMain& w) { return w.getCtrlID(); }, 0);
    }
    void ctrlOK() override { w_->ctrlOK(); }
    void ctrlCancel() override { w_->ctrlCancel(); }
    void UpdateUILayout() override {
        on([](Kelvo_DlgMain& w) { w.UpdateUILayout(); });
    }
    void UpdateUI() override {
        on([](Kelvo_DlgMain& w) { w.UpdateUI(); });
    }
    bool ShouldCloseWindow() override { return w_->ShouldCloseWindow(); }

  private:
    template <class F>
    void on(F f) {
        // A StoppedError from dispatch is swallowed, so a setter called after the dispatcher has
        // stopped does nothing and doesn't throw into the core.
        try {
            ui::onMainThread([&] { f(*w_); });
        } catch (const dispatch::StoppedError&) {
        }
    }
    template <class F, class R>
    R get(F f, R fallback) const {
        // Once dispatch has stopped, the caller gets the fallback: getCtrlID() answers 0 and the
        // file lists come back empty, which looks the same as a window that holds those values.
        try {
            return ui::onMainThread([&] { return f(*w_); });
        } catch (const dispatch::StoppedError&) {
            return fallback;
        }
    }
    // Never null when built by MakeDlgMainPort, so the methods dereference it without a check.
    std::shared_ptr<Kelvo_DlgMain> w_;
};

// The control engine's dialogs (sub-dialogs, lists, custom values).
class ControlDialogs final : public settingsui::DialogPort {
  public:
    int Open(const settingsui::DialogRequest& r) override {
        std::shared_ptr<Kelvo_DlgMain> w = Kelvo_DlgMain::dlgMain();
        // The lambda returns DoModal's result, so the calling thread waits for the dialog and the
        // request can be captured by reference.
        return ui::onMainThread([&] {
            w->SetUICID(r.uicid);
            // A negative mode or index means "not given" and leaves the window's own value alone;
            // 0 is a real value and is passed on.
            if (r.applicationMode >= 0) w->setApplicationMode(r.applicationMode);
            if (r.applicationIndex >= 0) w->setApplicationIndex(r.applicationIndex);
            w->setCtrlID(r.dialogId);
            w->setWindowTitle(r.titleStringId);
            w->setValue(r.value);
            w->setScanID(r.scanId);
            w->setMessageID(r.messageId);
            // Copied out of the request, which belongs to the caller and may be gone when the
            // window reports its answer.
            auto completion = r.completion;
            w->setFunction([completion](int code, int value, void*) {
                if (completion) completion(code, value);
            });
            return w->DoModal(r.parent, r.showMode);
        });
    }
};

}  // namespace

std::unique_ptr<core::DlgMain> MakeDlgMainPort() {
    std::shared_ptr<Kelvo_DlgMain> w = Kelvo_DlgMain::dlgMain();
    if (!w) return nullptr;
    return std::make_unique<DlgMainPort>(std::move(w));
}

std::shared_ptr<settingsui::DialogPort> MakeControlDialogPort() { return std::make_shared<ControlDialogs>(); }

void InstallDialogWindows(DialogServices services) {
    // Only empty services get a default, so a caller can put in its own driver or network
    // selection.
    if (!services.driver) services.driver = MakeScanModuleDialogDriver();
    if (!services.network) services.network = MakeDeviceNetworkSelection();
    if (!services.lookingForDevices) services.lookingForDevices = [] { return core::DeviceRefreshBeside(); };
    installDialogServices(std::move(services));
    core::SetDlgMainFactory([] { return MakeDlgMainPort(); });
    // The settings services are read, changed in one field and put back, which keeps the fields
    // that others have installed.
    settingsui::Services s = settingsui::services();
    s.dialogs = MakeControlDialogPort();
    settingsui::installServices(std::move(s));
}

void UninstallDialogWindows() {
    core::SetDlgMainFactory(nullptr);
    installDialogServices({});
}

}  // namespace dialogs
