// The preferences window: each tab of its toolbar with the first function of
// the tab selected; then, with a scanner that has buttons chosen, every page
// of the scanner buttons' tab.
#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QToolBar>
#include <algorithm>

#include "core/model_bridge.h"
#include "gallery.h"
#include "settingsui/icon_table.h"
#include "settingsui/preferences_window.h"
#include "uitest/qt_app.h"

namespace {

constexpr int kScannerButtonsTab = 861;
constexpr int kFirstDevice = 0x2000001;

// Reports the failure itself and returns null, so callers only have to stop. The QPointer turns
// null when the window is destroyed, which the wait below and Close() depend on.
QPointer<settingsui::Kelvo_DlgPreference> Open(gallery::Session& s) {
    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(s.setup().uicid);
    dlg->setCtrlID(3324);
    if (dlg->DoModal(nullptr, 2) != 3 || !uitest::pumpUntil([&] { return dlg && dlg->isVisible(); }, 20000)) {
        s.fail("3324", "the preferences window was not shown");
        if (dlg) dlg->close();
        return nullptr;
    }
    return dlg;
}

// Returns once the window is destroyed, not merely hidden, or when the wait runs out.
void Close(QPointer<settingsui::Kelvo_DlgPreference>& dlg) {
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    uitest::pumpUntil([&] { return dlg.isNull(); }, 20000);
}

// The current device chosen in the general page's list, as a person does.
void ChooseDevice(int uicid, int device) {
    core::m_UIControll.SetValue(uicid, 0x10002, 3323);
    core::m_UIControll.SetUIAction(uicid, 1, 3592, device);
    core::m_UIControll.Update(uicid, 2);
}

void Preferences(gallery::Session& s) {
    QPointer<settingsui::Kelvo_DlgPreference> dlg = Open(s);
    if (!dlg) return;
    for (QAction* tab : dlg->toolBar()->actions()) {
        if (!tab->isVisible() || !tab->isEnabled()) continue;
        tab->trigger();
        uitest::pump();
        // The tab's number goes into the picture's name: data of 861 gives "3324-861".
        s.shoot("3324-" + std::to_string(tab->data().toInt()), dlg.data(), &dlg->Items());
    }
    Close(dlg);
}

void ScannerButtons(gallery::Session& s) {
    const int u = s.setup().uicid;
    const int before = core::m_UIControll.GetValue(u, 0x2000000);
    const int count = std::max(0, core::m_UIControll.GetValue(u, 0x200FFFF));
    int withButtons = 0;
    // Stops at the first slot whose name matches exactly; slot 2 would give 0x2000003. Zero can
    // mean "not found" because the ids start at 0x2000001.
    for (int slot = 0; slot < count && withButtons == 0; ++slot)
        if (core::m_UIControll.GetString(u, kFirstDevice + slot) == "Vessa NW40 Network")
            withButtons = kFirstDevice + slot;
    if (withButtons == 0) {
        s.fail("3324-861", "no scanner with buttons is registered");
        return;
    }
    ChooseDevice(u, withButtons);
    QPointer<settingsui::Kelvo_DlgPreference> dlg = Open(s);
    if (dlg) {
        if (QAction* tab = dlg->tabAction(kScannerButtonsTab)) {
            tab->trigger();
            uitest::pump();
            // The row number indexes both the function list and rowEntries(), so the two must keep
            // the same order for the picture's name to match the row shown.
            for (int row = 0; row < dlg->functionList()->ItemsCount(); ++row) {
                dlg->functionList()->setSelected(row);
                uitest::pump();
                const auto& entry = dlg->rowEntries()[static_cast<size_t>(row)];
                s.shoot("3324-861-" + std::to_string(entry.nFunctionId), dlg.data(), &dlg->Items());
            }
        } else {
            s.fail("3324-861", "the scanner buttons' tab is missing with a scanner that has buttons");
        }
        Close(dlg);
    }
    // Reached also when the window did not open, so the groups that follow find the device that
    // was current before. The early return above has changed nothing to undo.
    ChooseDevice(u, before);
}

}  // namespace

// The key sets the order of the groups and is what --only searches: "scanner" runs the second of
// these two but not the first.
GALLERY_WINDOWS("20-preferences", Preferences);
GALLERY_WINDOWS("21-scanner-buttons", ScannerButtons);
