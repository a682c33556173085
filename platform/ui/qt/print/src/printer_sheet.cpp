#include "ui/qt/printer_sheet.h"

#include <QPageSetupDialog>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QTimer>

#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

void openPrinterSheet(PrinterSheet sheet, std::shared_ptr<QPrinter> printer, Window* parent,
                      std::function<void(bool accepted)> closed) {
    openPrinterSheet(sheet, std::move(printer), parent != nullptr ? widgetOf(*parent) : nullptr, std::move(closed));
}

void openPrinterSheet(PrinterSheet sheet, std::shared_ptr<QPrinter> printer, QWidget* parent,
                      std::function<void(bool accepted)> closed) {
    QWidget* parentWidget = parent != nullptr ? parent->window() : nullptr;
    const bool pageSetup = sheet == PrinterSheet::PageSetup;
    QDialog* dialog = pageSetup ? static_cast<QDialog*>(new QPageSetupDialog(printer.get(), parentWidget))
                                : static_cast<QDialog*>(new QPrintDialog(printer.get(), parentWidget));
    dialog->setObjectName(pageSetup ? "OrbellinaPageSetup" : "OrbellinaPrintPanel");
    if (pageSetup) {
        // The page-setup dialog writes its choices into the printer only at the
        // end of exec(), not when it is merely opened and accepted: it runs
        // its own modal loop, started from the event loop so that this call
        // returns at once. The dialog keeps the printer alive until then.
        dialog->setWindowModality(parentWidget != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        QPointer<QDialog> guard = dialog;
        QTimer::singleShot(0, dialog, [guard, printer, closed = std::move(closed)] {
            const int result = guard ? guard->exec() : QDialog::Rejected;
            closed(result == QDialog::Accepted);
            if (guard) guard->deleteLater();
        });
        return;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog keeps the printer alive until it has answered.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [printer, closed = std::move(closed)](int result) { closed(result == QDialog::Accepted); });
    dialog->open();
}

}  // namespace ui::qt
