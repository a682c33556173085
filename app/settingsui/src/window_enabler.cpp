/*
 * Blocks closing a window while its content is disabled, and brings a visible window to the front.
 * setEnabled() disables only the content widget and records the flag; the event filter reads that
 * flag at each close event.
 */
#include "settingsui/window_enabler.h"

#include <QCloseEvent>

namespace settingsui {

ListWindowEnabler::ListWindowEnabler(QWidget* window, QWidget* content)
    : QObject(window), window_(window), content_(content) {
    if (window) window->installEventFilter(this);
}

void ListWindowEnabler::setEnabled(bool enable) {
    enabled_ = enable;
    if (content_) content_->setEnabled(enable);
}

bool ListWindowEnabler::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !enabled_) {
        event->ignore();  // work on this window is under way
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void BringToFront(QWidget* window) {
    if (!window || !window->isVisible()) return;
    // Clearing just the minimized bit lets a maximized window come back maximized.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

}  // namespace settingsui
