// The main window (3300): a normal top-level window with the application's
// menu bar, the edit and window commands, and the About box.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "core/interface.h"
#include "core/menus.h"
#include "dialogs/dlg_main.h"
#include "orb_ids.h"
#include "settingsui/window_enabler.h"

namespace dialogs {

namespace {

constexpr int kAboutDialog = 8100;
constexpr int kSettingsButton = ids::control::kPreferences;

// The text field a person is typing in, if any (an editable combo box's too).
QLineEdit* FocusedField() {
    QWidget* focus = QApplication::focusWidget();
    if (auto* edit = qobject_cast<QLineEdit*>(focus)) return edit;
    // A combo box that isn't editable has no line edit, so this is null too.
    if (auto* combo = qobject_cast<QComboBox*>(focus)) return combo->lineEdit();
    return nullptr;
}

// The window the window menu acts on: the active one of ours, else `fallback`.
QWidget* ActiveWindow(QWidget* fallback) {
    QWidget* active = QApplication::activeWindow();
    return active ? active : fallback;
}

// A window of fixed size has equal minimum and maximum sizes, and zooming it makes no sense.
bool CanChangeSize(const QWidget* window) { return window->minimumSize() != window->maximumSize(); }

}  // namespace

void Kelvo_DlgMain::SetUpMainWindow() {
    // Runs once per window; a second pass would add another bar with all its menus.
    if (m_menuBar) return;
    // A normal window, never a dialog: the desktop lists it and groups it
    // with the application's launcher.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    m_menuBar = new QMenuBar(this);
    m_menuBar->setNativeMenuBar(false);  // in the window, also where a global menu exists
    // The about and preferences actions are copied into the menus and check this pointer, which
    // turns null if the window is destroyed.
    QPointer<Kelvo_DlgMain> self(this);
    core::MenuActions actions;
    actions.about = [self] {
        if (self) self->ShowAbout();
    };
    actions.preferences = [self] {
        // Acts as a click on the preferences button, and only while the window is open and its
        // layout has that button.
        if (self && !self->m_closed && self->m_UIItems.Find(kSettingsButton)) self->OnClicked(kSettingsButton);
    };
    actions.quit = [] { core::RequestQuit(); };
    for (const core::Menu& m : core::ApplicationMenus(actions, uicid())) {
        QMenu* menu = m_menuBar->addMenu(QString::fromStdString(m.title));
        for (const core::MenuItem& item : m.items) {
            QAction* action = menu->addAction(QString::fromStdString(item.title));
            // The tag travels with the action, so UpdateMenu can tell the commands apart without
            // relying on their translated titles.
            action->setData(item.tag);
            if (!item.shortcut.empty()) {
                action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
                // Quit and minimise work from every window of ours.
                if (item.tag == core::kMenuQuit || item.tag == core::kMenuMinimize)
                    action->setShortcutContext(Qt::ApplicationShortcut);
            }
            // Copied because the menu list is a temporary that is gone after the loop, while the
            // action can fire much later.
            const std::function<void()> run = item.action;
            const int tag = item.tag;
            // An item with its own function runs that; the others are handled by tag in
            // MenuCommand.
            connect(action, &QAction::triggered, this, [this, run, tag] {
                if (run)
                    run();
                else
                    MenuCommand(tag);
            });
        }
        // Enabled states depend on focus, selection and clipboard, so they are worked out each
        // time a menu is about to open.
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { UpdateMenu(menu); });
    }
    // Done last, when the bar is filled and MenuBarHeight() can give its real height.
    ResizeContent(m_UIItems.GetWidth(), m_UIItems.GetHeight());
}

// Zero until SetUpMainWindow has run. The size hint is used because it is valid before the bar has
// been laid out.
int Kelvo_DlgMain::MenuBarHeight() const { return m_menuBar ? m_menuBar->sizeHint().height() : 0; }

void Kelvo_DlgMain::UpdateMenu(QMenu* menu) {
    const QLineEdit* field = FocusedField();
    // Cut, delete and paste change the text and need a writable field; copying also works from a
    // read-only one.
    const bool writable = field && !field->isReadOnly() && field->isEnabled();
    const bool selected = field && field->hasSelectedText();
    const QClipboard* clipboard = QApplication::clipboard();
    for (QAction* action : menu->actions()) {
        switch (action->data().toInt()) {
            case core::kMenuCut:
            case core::kMenuDelete:
                action->setEnabled(writable && selected);
                break;
            case core::kMenuCopy:
                action->setEnabled(selected);
                break;
            case core::kMenuPaste:
                // Paste is offered for text only, so a clipboard that holds just an image leaves
                // it disabled.
                action->setEnabled(writable && clipboard && !clipboard->text().isEmpty());
                break;
            case core::kMenuSelectAll:
                action->setEnabled(field && !field->text().isEmpty());
                break;
            case core::kMenuZoom:
                action->setEnabled(CanChangeSize(ActiveWindow(this)));
                break;
            default:
                break;
        }
    }
}

void Kelvo_DlgMain::MenuCommand(int tag) {
    // A shortcut can arrive without the menu having been opened, so the enabled states may be out
    // of date. The field and the window are looked up afresh, and the edit commands do nothing
    // without a field.
    QLineEdit* field = FocusedField();
    switch (tag) {
        case core::kMenuCut:
            if (field) field->cut();
            break;
        case core::kMenuCopy:
            if (field) field->copy();
            break;
        case core::kMenuPaste:
            if (field) field->paste();
            break;
        // Without a selection, del() would remove the character after the cursor, hence the extra
        // check.
        case core::kMenuDelete:
            // The selection only, as the edit menu's Delete does.
            if (field && field->hasSelectedText() && !field->isReadOnly()) field->del();
            break;
        case core::kMenuSelectAll:
            if (field) field->selectAll();
            break;
        case core::kMenuMinimize:
            // With no active window of the application, the command falls back to this one.
            ActiveWindow(this)->showMinimized();
            break;
        case core::kMenuZoom: {
            QWidget* window = ActiveWindow(this);
            // Checked again for the same reason as the field: a shortcut doesn't pass through
            // UpdateMenu first.
            if (!CanChangeSize(window)) break;
            if (window->isMaximized())
                window->showNormal();
            else
                window->showMaximized();
            break;
        }
        case core::kMenuBringAllToFront:
            core::WindowRegistry::shared().raiseAll();
            break;
        default:
            break;
    }
}

void Kelvo_DlgMain::ShowAbout() {
    // Only one About box is open at a time: an open one is brought to the front, while an expired
    // or closed one is replaced.
    if (auto open = m_about.lock(); open && !open->isClosed()) {
        settingsui::BringToFront(open.get());
        return;
    }
    std::shared_ptr<Kelvo_DlgMain> about = dlgMain();
    about->SetUICID(uicid());
    about->setCtrlID(kAboutDialog);
    about->setWindowTitle(9153);
    // Held weakly, so this window doesn't keep the About box alive. It is stored before the box is
    // shown, so a repeated request finds the same box.
    m_about = about;
    about->DoModal(this, core::kShowModeless);
}

}  // namespace dialogs
