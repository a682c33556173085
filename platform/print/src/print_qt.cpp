// Printing with Qt Print Support on the GUI thread: a QPrinter set up from the
// stored settings (full page, zero margins), one QPainter page per file, each
// image decoded through the imaging layer and drawn at its laid-out size.
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPointer>
#include <QPrinter>
#include <QPrinterInfo>
#include <QThread>
#include <QTransform>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "imaging/decoder.h"
#include "print/print.h"
#include "ui/modal.h"
#include "ui/qt/printer_sheet.h"
#include "ui/toolkit.h"

namespace fs = std::filesystem;

namespace print {

namespace {

// Takes only "pdf:" followed by an absolute path with something after the slash: "pdf:/tmp" gives
// "/tmp", while "pdf:/" is too short and gives nullopt.
std::optional<fs::path> virtualFolder() {
    const char* v = std::getenv(kPrinterEnv);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    if (!s.starts_with("pdf:") || s.size() < 6 || s[4] != '/') return std::nullopt;
    return fs::path(std::string(s.substr(4)));
}

// Counts up from 1 to the first unused name, so an earlier job's file is kept. With numbers 1 and
// 3 present the next one is 2.
fs::path nextJobFile(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (int n = 1;; ++n) {
        fs::path f = folder / ("ScanToCopy-" + std::to_string(n) + ".pdf");
        if (!fs::exists(f, ec)) return f;
    }
}

// True on the thread that may paint (the GUI thread).
bool onGuiThread() {
    // The instance is tested first, because its thread can't be asked for without an application.
    return QGuiApplication::instance() != nullptr && QThread::currentThread() == QGuiApplication::instance()->thread();
}

// Runs f on the GUI thread and hands back its result, directly when the caller is already there.
// Without a toolkit f isn't run and an empty result comes back, so PrintFiles rules that case out
// beforehand.
template <class F>
auto onGui(F f) -> decltype(f()) {
    if (onGuiThread()) return f();
    if (ui::toolkit()) return ui::onMainThread(f);
    return decltype(f()){};
}

// Sets the printer up from settings; false when the named printer is gone and
// there is nothing to print to.
bool configure(QPrinter& printer, const PrintSettings& s, fs::path* pdfFile) {
    const std::optional<fs::path> folder = virtualFolder();
    std::string name = s.printerName;
    const QStringList real = QPrinterInfo::availablePrinterNames();
    // An empty name, or a printer that no longer exists, falls back to the system's default, then
    // to the first real printer, then to the virtual one. The virtual name is exempt from the
    // lookup because Qt's list doesn't hold it.
    if (name.empty() || (name != kVirtualPrinter && !real.contains(QString::fromStdString(name)))) {
        const QString def = QPrinterInfo::defaultPrinterName();
        name = !def.isEmpty() ? def.toStdString() : (!real.isEmpty() ? real.front().toStdString() : std::string());
        if (name.empty() && folder) name = kVirtualPrinter;
    }
    if (name == kVirtualPrinter) {
        // The stored name may still be the virtual printer's while the variable no longer names a
        // folder.
        if (!folder) return false;
        *pdfFile = nextJobFile(*folder);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdfFile->string()));
    } else if (!name.empty()) {
        printer.setPrinterName(QString::fromStdString(name));
    } else {
        return false;
    }
    // Full page puts the painter's origin at the paper's corner instead of the printable area's,
    // which the layout's coordinates rely on.
    printer.setFullPage(true);
    // The fuzzy match lets a stored size close to a standard one, such as 595 x 842, count as that
    // standard paper.
    printer.setPageSize(
        QPageSize(QSizeF(s.paperWidth, s.paperHeight), QPageSize::Point, QString(), QPageSize::FuzzyMatch));
    // The stored width and height are those of the unturned sheet; landscape is applied on top of
    // them.
    printer.setPageOrientation(s.landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    printer.setDocName(kJobTitle);
    printer.setCreator("Orbellina");
    return true;
}

// The reverse of configure, for saving what a sheet left in the printer. It starts from base
// because the scaling factor isn't read from the printer and would otherwise be lost. The size is
// the unturned page size, so landscape doesn't swap the stored width and height.
PrintSettings settingsOf(const QPrinter& printer, PrintSettings base) {
    const QPageLayout layout = printer.pageLayout();
    const QSizeF size = layout.pageSize().size(QPageSize::Point);
    base.paperWidth = size.width();
    base.paperHeight = size.height();
    base.pageSizeId = layout.pageSize().key().toStdString();
    base.landscape = layout.orientation() == QPageLayout::Landscape;
    // PDF output with a file name marks the virtual printer; its name is stored, not the job's
    // path.
    if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
        base.printerName = kVirtualPrinter;
    } else if (!printer.printerName().isEmpty()) {
        base.printerName = printer.printerName().toStdString();
    }
    return base;
}

// The decoded image as a QImage (8-bit samples), and its size in points.
bool loadImage(const fs::path& file, QImage* out, SizeF* points) {
    imaging::Image img;
    imaging::ImageProperties props;
    // On failure the outputs stay untouched; an image without width or height counts as a failure
    // too.
    if (imaging::DecodeImage(file, &img, {}, &props) != imaging::Error::None || img.width == 0 || img.height == 0)
        return false;
    const auto w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    const imaging::RowLayout& l = img.layout;
    QImage q;
    if (l.bitsPerSample == 1 && l.colourSamples == 1) {
        q = QImage(w, h, QImage::Format_Mono);
        q.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});  // a set bit is white
    } else if (l.colourSamples == 1) {
        q = QImage(w, h, QImage::Format_Grayscale8);
    } else {
        q = QImage(w, h, QImage::Format_RGB888);
    }
    if (q.isNull()) return false;
    // A pixel may hold more samples than colours. The source advances by all samples and the
    // target by colours alone, dropping the rest: with 4 samples and 3 colours, pixel 2 is read
    // from samples 8 to 10 and written to bytes 6 to 8.
    const std::uint32_t samples = l.samples();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = img.Row(static_cast<std::uint32_t>(y));
        // Rows are fetched one by one because QImage pads its scan lines to 32-bit boundaries.
        uchar* dst = q.scanLine(y);
        if (l.bitsPerSample == 1) {
            // Packed bits are copied as they are, rounded up to whole bytes: 10 pixels take 2
            // bytes.
            std::memcpy(dst, src, static_cast<std::size_t>((w + 7) / 8));
            continue;
        }
        const std::uint32_t colour = l.colourSamples;
        for (int x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < colour; ++c) {
                const std::size_t i = static_cast<std::size_t>(x) * samples + c;
                // 16-bit samples: low byte first; the high byte is the 8-bit value.
                dst[static_cast<std::size_t>(x) * colour + c] = l.bitsPerSample == 16 ? src[i * 2 + 1] : src[i];
            }
        }
    }
    *out = std::move(q);
    // Without a known resolution one pixel counts as one point. At 300 dpi, 600 pixels make 144
    // points.
    const double dx = props.resolution.known ? props.resolution.x : 72;
    const double dy = props.resolution.known ? props.resolution.y : 72;
    *points = {PixelsToPoints(w, dx), PixelsToPoints(h, dy)};
    return true;
}

// Runs one job from start to end on the GUI thread. The printer is configured before the painter
// begins, since page size and output can't be freely changed once printing is under way. A file
// that can't be decoded costs its own page but doesn't stop the job.
PrintResult printOnGui(const std::vector<fs::path>& files, int option, int scale) {
    PrintResult r;
    if (files.empty()) {
        r.error = "nothing to print";
        return r;
    }
    const PrintSettings settings = LoadPrintSettings();
    QPrinter printer(QPrinter::HighResolution);
    fs::path pdf;
    if (!configure(printer, settings, &pdf)) {
        r.error = "no printer";
        return r;
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
        r.error = "the printer could not be opened";
        return r;
    }
    // The paper is read back from the printer, not taken from the settings, so its sides are
    // already swapped for landscape.
    const QSizeF paperPt = printer.pageLayout().fullRect(QPageLayout::Point).size();
    const SizeF paper{paperPt.width(), paperPt.height()};
    // Device dots per point: a 1200 dpi printer gives about 16.67.
    const double unit = printer.resolution() / 72.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // begin() has already opened the first page, so a new one is needed only between files.
        if (i > 0) printer.newPage();
        // Counted before decoding, so pages matches the files while pagesDrawn leaves out the
        // failed ones.
        ++r.pages;
        QImage image;
        SizeF size;
        if (!loadImage(files[i], &image, &size)) {
            r.failedFiles.push_back(files[i]);  // the page stays blank
            continue;
        }
        const PageLayout layout = LayoutPage(option, scale, size, paper, settings.scale);
        // The drawn size already has its sides exchanged; without rotating the pixels as well,
        // drawImage would stretch the image into it.
        if (layout.turned) image = image.transformed(QTransform().rotate(90));
        painter.save();
        // From here on coordinates are points. The save and restore around it keep the scale and
        // the clip from carrying over to the next page.
        painter.scale(unit, unit);
        // The clip is the page while the image is drawn at its full size, so any excess is cut at
        // the right and bottom.
        painter.setClipRect(QRectF(0, 0, layout.page.width, layout.page.height));
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, layout.drawn.width, layout.drawn.height), image);
        painter.restore();
        ++r.pagesDrawn;
    }
    // The job is complete only once the painter has ended, so success is taken from this call.
    r.spooled = painter.end();
    if (!r.spooled) r.error = "the job could not be finished";
    // Stays empty when a real printer was used.
    r.outputFile = pdf;
    return r;
}

// Opens a sheet on a printer set up from the stored settings; its end saves
// what it shows.
template <class Parent>
void beginSheet(Parent* parent, bool pageSetup, std::function<void(int)> done) {
    // Shared with the callback below, which reads the printer after this function has returned.
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    const PrintSettings settings = LoadPrintSettings();
    fs::path pdf;
    configure(*printer, settings, &pdf);
    const auto sheet = pageSetup ? ui::qt::PrinterSheet::PageSetup : ui::qt::PrinterSheet::Print;
    ui::qt::openPrinterSheet(sheet, printer, parent, [printer, settings, done = std::move(done)](bool accepted) {
        // Saved whatever the answer, as the settings dialog expects.
        SavePrintSettings(settingsOf(*printer, settings));
        // 1 means accepted, 2 means dismissed.
        if (done) done(accepted ? 1 : 2);
    });
}

void beginOverWidget(QWidget* parent, bool pageSetup, std::function<void(int)> closed) {
    if (QGuiApplication::instance() == nullptr) return;
    // The guard turns null if the widget is destroyed before the sheet opens. hadParent tells that
    // case from a call made without a parent, which still gets its sheet.
    QPointer<QWidget> guard = parent;
    auto open = [guard, hadParent = parent != nullptr, pageSetup, closed = std::move(closed)]() mutable {
        // A window that went meanwhile takes no sheet.
        if (hadParent && !guard) return;
        beginSheet(guard.data(), pageSetup, std::move(closed));
    };
    // With neither the GUI thread nor a toolkit no sheet opens, and closed isn't called.
    if (onGuiThread()) {
        open();
    } else if (ui::toolkit()) {
        ui::postToMainThread(std::move(open));
    }
}

// Blocks until the sheet has ended; the result is the 1 or 2 that beginSheet passes to done.
int openSheet(ui::Window* parent, bool pageSetup) {
    return ui::runModal(
        [parent, pageSetup](std::function<void(int)> done) { beginSheet(parent, pageSetup, std::move(done)); });
}

}  // namespace

std::vector<std::string> PrinterNames() {
    std::vector<std::string> out;
    for (const QString& n : QPrinterInfo::availablePrinterNames()) out.push_back(n.toStdString());
    if (virtualFolder()) out.push_back(kVirtualPrinter);
    return out;
}

int GetPrinters() { return static_cast<int>(PrinterNames().size()); }

PrintResult PrintFiles(const std::vector<fs::path>& files, int option, int scale) {
    // Both checks come before onGui so that the caller gets a reason instead of an empty result.
    if (QGuiApplication::instance() == nullptr) {
        PrintResult r;
        r.error = "no display to print from";
        return r;
    }
    if (!onGuiThread() && !ui::toolkit()) {
        PrintResult r;
        r.error = "printing needs the GUI thread";
        return r;
    }
    // The lambda may capture by reference because onGui returns only once it has the result.
    return onGui([&] { return printOnGui(files, option, scale); });
}

int OpenPageSetup(ui::Window* parent) { return openSheet(parent, true); }
int OpenPrintPanel(ui::Window* parent) { return openSheet(parent, false); }

void BeginPageSetup(QWidget* parent, std::function<void(int)> closed) {
    beginOverWidget(parent, true, std::move(closed));
}
void BeginPrintPanel(QWidget* parent, std::function<void(int)> closed) {
    beginOverWidget(parent, false, std::move(closed));
}

}  // namespace print
