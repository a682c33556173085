/*
 * Creates the application once, on first use, and turns its event loop for tests. Both pumping
 * functions call app() themselves, so they work without prior setup.
 */
#include "uitest/qt_app.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>

#include "ui/qt/qt_toolkit.h"

namespace uitest {

QApplication& app() {
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "orbellina-test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        ui::qt::install();
        return a;
    }();
    return *instance;
}

bool pumpUntil(const std::function<bool()>& pred, int realLimitMs) {
    app();
    QDeadlineTimer deadline(realLimitMs);
    while (!pred()) {
        if (deadline.hasExpired()) return pred();
        QEventLoop loop;
        // Ends each turn after about 2 ms, so a condition that changes without any Qt event is
        // still noticed.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void pump() {
    app();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
}

}  // namespace uitest
