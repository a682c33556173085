/*
 * Sets up the QApplication and ties its lifetime to the session object handed to the caller.
 * startApplication makes the application first, then sets its names and icon, installs the toolkit
 * and finally hooks up the caller's callbacks. Quit events pass through a filter that consults
 * mainLoopEnding(), the flag set when the program ends its own main loop, to tell that end from a
 * request from outside.
 */
#include "ui/qt/qt_application.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QString>
#include <string>
#include <utility>

#include "foundation/paths.h"
#include "ui/modal.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"

namespace ui::qt {

QIcon applicationIcon() {
    const std::string name = std::string(kApplicationId);
    const auto svg = foundation::Paths::installPrefix() / "share/icons/hicolor/scalable/apps" / (name + ".svg");
    return QIcon::fromTheme(QString::fromStdString(name), QIcon(QString::fromStdString(svg.string())));
}

namespace {

// Takes the application's quit events that the program did not send itself
// (its own end of the main loop sets mainLoopEnding first).
class QuitFilter final : public QObject {
  public:
    explicit QuitFilter(std::function<void()> onQuitAsked, QObject* parent)
        : QObject(parent), onQuitAsked_(std::move(onQuitAsked)) {}

    bool eventFilter(QObject* watched, QEvent* e) override {
        // False lets the event go on to its target, true swallows it. Once mainLoopEnding() is
        // set, the quit must get through or Qt's loop would not end.
        if (e->type() != QEvent::Quit || watched != QCoreApplication::instance() || mainLoopEnding()) return false;
        onQuitAsked_();
        return true;
    }

  private:
    std::function<void()> onQuitAsked_;
};

}  // namespace

// The application must exist already. The filter has no parent, so the caller owns it, and Qt
// drops a filter from its list when the filter is destroyed.
std::unique_ptr<QObject> takeQuitRequests(std::function<void()> onQuitAsked) {
    auto filter = std::make_unique<QuitFilter>(std::move(onQuitAsked), nullptr);
    QCoreApplication::instance()->installEventFilter(filter.get());
    return filter;
}

std::shared_ptr<void> startApplication(int& argc, char** argv, std::function<void(bool active)> onActiveChanged,
                                       std::function<void()> onQuitAsked) {
    // The runner and the toolkit are cleared while the application still exists, since they work
    // with widgets, which need it.
    std::shared_ptr<QApplication> app(new QApplication(argc, argv), [](QApplication* a) {
        ui::setModalRunner(nullptr);
        ui::setToolkit(nullptr);
        delete a;
    });
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    // The desktop entry's name, also as the windows' class (WM_CLASS): a
    // desktop groups the windows with the entry by either.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kApplicationId));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationId));
    // Returning here drops app, so its deleter undoes the setup.
    if (!install()) return nullptr;
    // The filter changes owner from the unique pointer to the application and stays in place as
    // long as that lives.
    if (onQuitAsked) takeQuitRequests(std::move(onQuitAsked)).release()->setParent(app.get());
    if (onActiveChanged) {
        // Qt's other states, hidden and suspended, are not reported.
        QObject::connect(app.get(), &QGuiApplication::applicationStateChanged,
                         [onActiveChanged](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) onActiveChanged(true);
                             if (state == Qt::ApplicationInactive) onActiveChanged(false);
                         });
    }
    return app;
}

}  // namespace ui::qt
