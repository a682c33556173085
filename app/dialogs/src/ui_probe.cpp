/*
 * Writes compact JSON lines about the application's windows and menus to a file, which an outside
 * program can follow. An event filter on the application notices windows being shown, hidden,
 * retitled or reporting a state property, and controls being enabled or disabled. A window just
 * shown is polled until it is exposed, then gets its shown line and, if a folder is set, a
 * picture; changes noticed before then write no updated line. Later changes are merged into one
 * updated line per turn of the event loop. The shown, exposed and pending sets carry this state
 * between the filter and its timers.
 */
#include "dialogs/ui_probe.h"

#include <cxxabi.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QWindow>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <typeinfo>

#include "dialogs/dlg_main.h"
#include "settingsui/preferences_window.h"
#include "settingsui/ui_item_core.h"

namespace dialogs {

namespace {

// Answers 0 for a window of neither class, and the rest of the probe reads 0 as "no dialog id".
int DialogIdOf(QWidget* w) {
    if (auto* d = qobject_cast<Kelvo_DlgMain*>(w)) return d->CtrlID();
    if (auto* p = qobject_cast<settingsui::Kelvo_DlgPreference*>(w)) return p->CtrlID();
    return 0;
}

QString TextOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

// Logical coordinates on the screen times the device pixel ratio: what an X
// client such as xdotool calls screen pixels.
QJsonArray ScreenRect(QWidget* w, QRect r) {
    // Only the corner is mapped to the screen; the size is taken as it is, and the ratio is
    // applied last. With ratio 2, a 30 by 10 rectangle whose corner lands at (100, 50) becomes
    // [200, 100, 60, 20]. Fractions are cut off, not rounded.
    const QPoint at = w->mapToGlobal(r.topLeft());
    const qreal k = w->devicePixelRatioF();
    return QJsonArray{int(at.x() * k), int(at.y() * k), int(r.width() * k), int(r.height() * k)};
}
QJsonArray ScreenRect(QWidget* w) { return ScreenRect(w, w->rect()); }

// The C++ type of a window (its class may be a plain Qt one).
QString TypeOf(QWidget* w) {
    int status = 0;
    // The demangled name is allocated with malloc, so it must go back through free and not delete.
    // On failure the pointer is null, the raw type name is used, and freeing null does nothing.
    char* name = abi::__cxa_demangle(typeid(*w).name(), nullptr, nullptr, &status);
    const QString type = QString::fromLatin1(status == 0 && name ? name : typeid(*w).name());
    std::free(name);
    return type;
}

bool IsMenu(QWidget* w) { return qobject_cast<QMenu*>(w) != nullptr; }

// A button or label known by a name of its own (the scanner's own window,
// a message box), not by a control id; Qt's inner widgets are left out.
bool IsNamedPart(QWidget* w) {
    const QString name = w->objectName();
    bool numeric = false;
    // toInt is called for its flag alone: a name that reads as a number is a control id and
    // belongs to the controls list instead.
    name.toInt(&numeric);
    return !name.isEmpty() && !numeric && !name.startsWith(QLatin1String("qt_")) &&
           (qobject_cast<QAbstractButton*>(w) != nullptr || qobject_cast<QLabel*>(w) != nullptr);
}

// A menu's line: its items by tag.
std::string MenuLine(const char* event, QMenu* menu) {
    QJsonObject o;
    o["event"] = QString::fromLatin1(event);
    o["dialog"] = 0;
    o["class"] = QStringLiteral("QMenu");
    o["title"] = menu->title();
    // internalWinId only reads the handle, whereas winId would create a native window as a side
    // effect of being asked.
    o["window"] = QString::number(quint64(menu->internalWinId()));
    o["rect"] = ScreenRect(menu);
    QJsonArray items;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        QJsonObject item;
        // An action whose data is not convertible to an integer reports tag 0.
        item["tag"] = a->data().toInt();
        item["text"] = a->text();
        item["enabled"] = a->isEnabled();
        item["shortcut"] = a->shortcut().toString();
        item["rect"] = ScreenRect(menu, menu->actionGeometry(a));
        items.append(item);
    }
    o["items"] = items;
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The sets hold bare pointers as keys for lookup; whatever is used later from a timer goes through
// a QPointer, since the window may be gone by then.
class Probe final : public QObject {
  public:
    Probe(std::string file, std::string shots) : file_(std::move(file)), shots_(std::move(shots)) {}

    // Each path returns false, so the probe watches events without ever taking one from its
    // receiver.
    bool eventFilter(QObject* watched, QEvent* e) override {
        const QEvent::Type type = e->type();
        if (type == QEvent::EnabledChange) {
            // A control enabled or disabled: its window's line follows.
            // So does a named button of a window without dialog id.
            auto* c = qobject_cast<QWidget*>(watched);
            bool numeric = false;
            // The window must already have its shown line. The comma expression runs toInt for its
            // flag and then tests the flag, so a control with a numeric name counts in whatever
            // window it sits, while a named button counts only where the dialog id is 0.
            if (c && !c->isWindow() && exposed_.count(c->window()) > 0 &&
                ((c->objectName().toInt(&numeric), numeric) ||
                 (qobject_cast<QAbstractButton*>(c) && IsNamedPart(c) && DialogIdOf(c->window()) == 0)))
                updated(c->window());
            return false;
        }
        if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::DynamicPropertyChange &&
            type != QEvent::WindowTitleChange)
            return false;
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || !w->isWindow()) return false;
        if (type == QEvent::WindowTitleChange) {
            // A new title (the preferences' function page) follows a change.
            if (shown_.count(w) > 0 && exposed_.count(w) > 0) updated(w);
            return false;
        }
        if (type == QEvent::DynamicPropertyChange) {
            if (static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == kProbeStateProperty &&
                shown_.count(w) > 0 && exposed_.count(w) > 0)
                updated(w);
            return false;
        }
        // Menus are let through first because their window type is a popup, which the type test
        // would turn away along with tooltips and other popups.
        if (!IsMenu(w) && w->windowType() != Qt::Dialog && w->windowType() != Qt::Window) return false;
        if (type == QEvent::Show) {
            // insert reports whether the window was new, so a second Show without a Hide between
            // them starts no second wait. In the same way, a Hide for a window not in the set
            // writes nothing.
            if (shown_.insert(w).second) whenExposed(w, 0);
        } else if (shown_.erase(w) > 0) {
            exposed_.erase(w);
            write(IsMenu(w) ? MenuLine("closed", static_cast<QMenu*>(w)) : UiProbeLine("closed", w));
        }
        return false;
    }

  private:
    // The line and the picture once the window is on the screen and laid out
    // (checked every 20 ms, at most 3 s).
    void whenExposed(QWidget* w, int tries) {
        QPointer<QWidget> guard(w);
        QTimer::singleShot(20, this, [this, guard, tries] {
            // The window may have been destroyed or hidden during the 20 ms, in which case the
            // wait ends without a line.
            if (!guard || !guard->isVisible()) return;
            QWindow* handle = guard->windowHandle();
            // After the 150th retry the line is written even if the window is still not exposed. A
            // window without a handle is not waited for.
            if (handle && !handle->isExposed() && tries < 150) {
                whenExposed(guard, tries + 1);
                return;
            }
            // Entered before the line is written; from here on the filter lets changes of this
            // window through to updated().
            exposed_.insert(guard.data());
            if (auto* menu = qobject_cast<QMenu*>(guard.data())) {
                write(MenuLine("shown", menu));
                return;
            }
            write(UiProbeLine("shown", guard));
            if (!shots_.empty()) {
                QScreen* screen = guard->screen();
                // Grabbing from the screen takes what is displayed there, while the fallback has
                // the widget paint itself. The running number leads the file name, so the first
                // picture of dialog 3300 is 1-3300.png.
                const QPixmap shot = screen ? screen->grabWindow(guard->winId()) : guard->grab();
                shot.save(QString::fromStdString(shots_ + "/" + std::to_string(++shot_) + "-" +
                                                 std::to_string(DialogIdOf(guard)) + ".png"),
                          "PNG");
            }
        });
    }

    // A change the window reported: its line once the events queued by the
    // change (layout, geometry) have run.
    void updated(QWidget* w) {
        if (!pending_.insert(w).second) return;  // one line for the changes of one turn
        QPointer<QWidget> guard(w);
        // The bare pointer is captured beside the guard because the key must leave the pending set
        // even when the window has died and the guard is null. It is compared, never dereferenced.
        // A stale key would silence a later window at the same address.
        QTimer::singleShot(0, this, [this, guard, w] {
            pending_.erase(w);
            // Checked again because the window may have been hidden since the change was noticed.
            if (guard && shown_.count(guard.data()) > 0) write(UiProbeLine("updated", guard));
        });
    }

    void write(const std::string& line) {
        // The file is opened in append mode and closed again for each line, so earlier lines stay
        // and a finished line is flushed before the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream out(file_, std::ios::app);
        out << line << '\n';
    }

    std::string file_, shots_;
    std::set<QWidget*> shown_;
    std::set<QWidget*> exposed_;  // shown and its "shown" line written
    std::set<QWidget*> pending_;  // an "updated" line is on its way
    std::mutex mutex_;
    int shot_ = 0;
};

}  // namespace

// Builds the line from the window's state at the time of the call, so it can be called apart from
// the probe. The window must not be null.
std::string UiProbeLine(const char* event, QWidget* window) {
    QJsonObject o;
    o["event"] = QString::fromLatin1(event);
    o["dialog"] = DialogIdOf(window);
    o["class"] = QString::fromLatin1(window->metaObject()->className());
    o["type"] = TypeOf(window);
    o["title"] = window->windowTitle();
    o["window"] = QString::number(quint64(window->internalWinId()));
    o["rect"] = ScreenRect(window);
    QJsonArray controls;
    for (QWidget* c : window->findChildren<QWidget*>()) {
        bool numeric = false;
        const int id = c->objectName().toInt(&numeric);
        // Visibility is asked relative to the window, not the screen, so the controls are still
        // listed in the closed line, when the window itself is already hidden.
        if (!numeric || !c->isVisibleTo(window)) continue;
        QJsonObject control;
        control["id"] = id;
        control["type"] = c->property(settingsui::kCtrlTypeProperty).toInt();
        control["enabled"] = c->isEnabled();
        control["text"] = TextOf(c);
        control["rect"] = ScreenRect(c);
        if (auto* view = qobject_cast<QAbstractItemView*>(c); view && view->model()) {
            QJsonArray rows;
            for (int r = 0; r < view->model()->rowCount(); ++r) {
                const QModelIndex index = view->model()->index(r, 0);
                QJsonObject row;
                row["text"] = index.data().toString();
                // visualRect answers in the viewport's coordinates, so the mapping starts from the
                // viewport and not from the view around it.
                row["rect"] = ScreenRect(view->viewport(), view->visualRect(index));
                rows.append(row);
            }
            control["rows"] = rows;
        }
        controls.append(control);
    }
    o["controls"] = controls;
    // The key appears only if the window carries the property, so an absent busy differs from busy
    // being false.
    if (const QVariant busy = window->property(kProbeBusyProperty); busy.isValid()) o["busy"] = busy.toBool();
    if (const QVariant looking = window->property(kProbeLookingProperty); looking.isValid())
        o["looking"] = looking.toBool();
    // Direct children only, so a menu bar nested deeper in the window is not taken for the
    // window's own.
    if (auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly)) {
        QJsonArray menus;
        for (QAction* a : bar->actions()) {
            QJsonObject menu;
            menu["title"] = a->text();
            menu["rect"] = ScreenRect(bar, bar->actionGeometry(a));
            menus.append(menu);
        }
        o["menus"] = menus;
    }
    QJsonArray tools;
    for (QToolBar* bar : window->findChildren<QToolBar*>()) {
        if (!bar->isVisibleTo(window)) continue;
        for (QAction* a : bar->actions()) {
            QWidget* button = bar->widgetForAction(a);
            // Without a widget there is no rectangle to report, so such an action is left out, as
            // are hidden ones.
            if (!a->isVisible() || button == nullptr) continue;
            QJsonObject tool;
            tool["text"] = a->text();
            tool["checked"] = a->isChecked();
            tool["enabled"] = a->isEnabled();
            tool["rect"] = ScreenRect(button);
            tools.append(tool);
        }
    }
    if (!tools.isEmpty()) o["tools"] = tools;
    // A window without control ids (a message box) is known by its texts.
    if (controls.isEmpty()) {
        QJsonArray texts;
        for (QLabel* l : window->findChildren<QLabel*>())
            if (l->isVisibleTo(window) && !l->text().isEmpty()) texts.append(l->text());
        o["texts"] = texts;
        QJsonObject named;
        for (QWidget* c : window->findChildren<QWidget*>()) {
            if (!IsNamedPart(c) || !c->isVisibleTo(window)) continue;
            QJsonObject part;
            part["text"] = TextOf(c);
            part["enabled"] = c->isEnabled();
            part["rect"] = ScreenRect(c);
            // Keyed by object name, so of two visible parts with the same name the later one
            // replaces the earlier.
            named[c->objectName()] = part;
        }
        if (!named.isEmpty()) o["named"] = named;
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The application owns the probe as its parent; the returned pointer is for reference, not for the
// caller to keep alive.
QObject* InstallUiProbe(const std::string& file, const std::string& shots) {
    auto* probe = new Probe(file, shots);
    probe->setParent(qApp);
    qApp->installEventFilter(probe);
    return probe;
}

// Needs both the variable naming the file and an existing application object, and answers false
// without installing anything if either is lacking. The folder for pictures is optional.
bool InstallUiProbe() {
    const char* file = std::getenv("ORBELLINA_UI_PROBE");
    if (!file || !*file || !qApp) return false;
    const char* shots = std::getenv("ORBELLINA_UI_PROBE_SHOTS");
    InstallUiProbe(file, shots ? shots : "");
    return true;
}

}  // namespace dialogs
