#include "ui/qt/qt_application.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

#include <string>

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

std::shared_ptr<void> startApplication(int& argc, char** argv, std::function<void(bool active)> onActiveChanged) {
    std::shared_ptr<QApplication> app(new QApplication(argc, argv), [](QApplication* a) {
        ui::setModalRunner(nullptr);
        ui::setToolkit(nullptr);
        delete a;
    });
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    if (!install()) return nullptr;
    if (onActiveChanged) {
        QObject::connect(app.get(), &QGuiApplication::applicationStateChanged,
                         [onActiveChanged](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) onActiveChanged(true);
                             if (state == Qt::ApplicationInactive) onActiveChanged(false);
                         });
    }
    return app;
}

}  // namespace ui::qt
