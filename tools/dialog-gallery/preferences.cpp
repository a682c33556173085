// The preferences window: each tab of its toolbar with the first function of
// the tab selected.
#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QToolBar>

#include "gallery.h"
#include "settingsui/icon_table.h"
#include "settingsui/preferences_window.h"
#include "uitest/qt_app.h"

namespace {

void Preferences(gallery::Session& s) {
    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(s.setup().uicid);
    dlg->setCtrlID(3324);
    if (dlg->DoModal(nullptr, 2) != 3 || !uitest::pumpUntil([&] { return dlg && dlg->isVisible(); }, 20000)) {
        s.fail("3324", "the preferences window was not shown");
        if (dlg) dlg->close();
        return;
    }
    for (QAction* tab : dlg->toolBar()->actions()) {
        if (!tab->isVisible() || !tab->isEnabled()) continue;
        tab->trigger();
        uitest::pump();
        s.shoot("3324-" + std::to_string(tab->data().toInt()), dlg.data(), &dlg->Items());
    }
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    uitest::pumpUntil([&] { return dlg.isNull(); }, 20000);
}

}  // namespace

GALLERY_WINDOWS("20-preferences", Preferences);
