#include "ui/qt/printer_sheet.h"

#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>

#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

void openPrinterSheet(PrinterSheet sheet, std::shared_ptr<QPrinter> printer, Window* parent,
                      std::function<void(bool accepted)> closed) {
    QWidget* parentWidget = parent != nullptr ? widgetOf(*parent) : nullptr;
    const bool pageSetup = sheet == PrinterSheet::PageSetup;
    QDialog* dialog = pageSetup ? static_cast<QDialog*>(new QPageSetupDialog(printer.get(), parentWidget))
                                : static_cast<QDialog*>(new QPrintDialog(printer.get(), parentWidget));
    dialog->setObjectName(pageSetup ? "OrbellinaPageSetup" : "OrbellinaPrintPanel");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog keeps the printer alive until it has answered.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [printer, closed = std::move(closed)](int result) { closed(result == QDialog::Accepted); });
    dialog->open();
}

}  // namespace ui::qt
