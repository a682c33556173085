// Printing scanned pages, one image file a page, with the stored settings and
// no print panel; and the page-setup and print sheets that change those
// settings. Everything runs on the GUI thread (a worker's call waits for it).
//
// ORBELLINA_PRINTER=pdf:<folder> adds one virtual printer, "PDF", that writes
// each job as <folder>/ScanToCopy-<n>.pdf (tests and unattended runs).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "print/layout.h"
#include "print/settings.h"

class QWidget;

namespace ui {
class Window;
}

namespace print {

inline constexpr const char* kPrinterEnv = "ORBELLINA_PRINTER";
inline constexpr const char* kVirtualPrinter = "PDF";
inline constexpr const char* kJobTitle = "ScanToCopy";

struct PrintResult {
    bool spooled = false;                            // the job reached the printer (or its file)
    int pages = 0;                                   // pages in the job
    int pagesDrawn = 0;                              // pages whose image was drawn
    std::vector<std::filesystem::path> failedFiles;  // printed as blank pages
    std::string error;                               // why nothing was spooled
    std::filesystem::path outputFile;                // the virtual printer's file
    bool ok() const { return spooled && failedFiles.empty() && pagesDrawn == pages; }
};

// The names of the printers: the system's and the virtual one.
std::vector<std::string> PrinterNames();
int GetPrinters();

PrintResult PrintFiles(const std::vector<std::filesystem::path>& files, int option, int scale);

// The page-setup and print sheets. The settings they show are saved whatever
// the answer (1 accepted, 2 cancelled, 0 not shown).
int OpenPageSetup(ui::Window* parent);
int OpenPrintPanel(ui::Window* parent);

// The same sheets over a window of the settings controls (window-modal to it,
// application-modal without one), opened on the GUI thread without waiting:
// the call returns at once, and when the sheet closes its settings are saved
// and `closed` runs there with the answer (1 accepted, 2 cancelled). The next
// print job uses them.
void BeginPageSetup(QWidget* parent, std::function<void(int)> closed = {});
void BeginPrintPanel(QWidget* parent, std::function<void(int)> closed = {});

}  // namespace print
