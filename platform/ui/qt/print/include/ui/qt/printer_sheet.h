// Qt's page-setup and print dialogs for the printing layer, which itself
// draws with Qt Print Support but opens no window of its own.
#pragma once

#include <functional>
#include <memory>

class QPrinter;
class QWidget;

namespace ui {
class Window;
}

namespace ui::qt {

enum class PrinterSheet { PageSetup, Print };

// Opens the sheet on `printer`, window-modal to `parent` (or application-modal
// without one), and returns at once; `closed` runs with whether it was
// accepted when it closes. Call on the GUI thread, typically from a
// ui::runModal body. The dialog's object name is "OrbellinaPageSetup" or
// "OrbellinaPrintPanel".
void openPrinterSheet(PrinterSheet sheet, std::shared_ptr<QPrinter> printer, Window* parent,
                      std::function<void(bool accepted)> closed);
// The same over a widget's window (a window of the settings controls).
void openPrinterSheet(PrinterSheet sheet, std::shared_ptr<QPrinter> printer, QWidget* parent,
                      std::function<void(bool accepted)> closed);

}  // namespace ui::qt
