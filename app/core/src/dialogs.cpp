/*
 * Creates modal dialogs through an installed factory and keeps a list of the open windows. The
 * registry copies what it needs under its mutex and runs window callbacks and the last-closed
 * observer after releasing it, so these may call the registry again.
 */
#include "core/dialogs.h"

#include <algorithm>

namespace core {

DlgMain::~DlgMain() = default;

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
DlgMainFactory& factorySlot() {
    static DlgMainFactory f;
    return f;
}

}  // namespace

void SetDlgMainFactory(DlgMainFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

std::unique_ptr<DlgMain> MakeDlgMain() {
    DlgMainFactory f;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        f = factorySlot();
    }
    return f ? f() : nullptr;
}

// Without a factory, or when it returns nothing, the answer is the same as a cancel. The context
// and ids are set before DoModal, which runs the dialog.
int RunDialog(ui::Window* parent, int dialogId, int titleId, int context, int showMode) {
    std::unique_ptr<DlgMain> dlg = MakeDlgMain();
    if (!dlg) return kAnswerCancel;
    dlg->SetUICID(context);
    dlg->setCtrlID(dialogId);
    dlg->setWindowTitle(titleId);
    return dlg->DoModal(parent, showMode);
}

WindowRegistry& WindowRegistry::shared() {
    static WindowRegistry r;
    return r;
}

int WindowRegistry::add(OpenWindow window) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids count upwards and clear() does not reset them, so an old id does not match a window
    // added later.
    const int id = next_++;
    windows_.emplace_back(id, std::move(window));
    return id;
}

void WindowRegistry::remove(int id) {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown id, or one already removed, returns here, so removing twice cannot call the
        // observer twice.
        if (std::erase_if(windows_, [id](const auto& w) { return w.first == id; }) == 0) return;
        if (windows_.empty()) observer = lastClosed_;
    }
    if (observer) observer();
}

void WindowRegistry::setLastClosedObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastClosed_ = std::move(observer);
}

void WindowRegistry::raiseAll() const {
    for (const OpenWindow& w : windows()) {
        if (w.raise) w.raise();
    }
}

std::vector<OpenWindow> WindowRegistry::windows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OpenWindow> out;
    for (const auto& w : windows_) out.push_back(w.second);
    return out;
}

bool WindowRegistry::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.empty();
}

bool WindowRegistry::hasDialog(int dialogId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(windows_.begin(), windows_.end(),
                       [dialogId](const auto& w) { return w.second.dialogId == dialogId; });
}

bool WindowRegistry::allMayClose() const {
    // Asked outside the lock: a window may consult the registry itself.
    for (const OpenWindow& w : windows()) {
        // A window without the callback agrees. The first refusal ends the search, so later
        // windows are not asked.
        if (w.shouldClose && !w.shouldClose()) return false;
    }
    return true;
}

bool WindowRegistry::setEnabled(const ui::Window* window, bool enabled) const {
    if (window == nullptr) return false;
    bool found = false;
    for (const OpenWindow& w : windows()) {
        if (w.window == window) {
            // A match counts even when the window has no setEnabled callback. All entries of the
            // same window are served.
            found = true;
            if (w.setEnabled) w.setEnabled(enabled);
        }
    }
    return found;
}

// Does not call the last-closed observer, unlike removing the last window.
void WindowRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
}

void EnableWindow(ui::Window* window, bool enabled) { WindowRegistry::shared().setEnabled(window, enabled); }

}  // namespace core
