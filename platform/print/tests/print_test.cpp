// Printing to the virtual PDF printer on Qt's offscreen platform, checked with
// poppler's pdfinfo and pdftoppm.
#include "print/print.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "uitest/qt_app.h"

namespace fs = std::filesystem;

namespace {

// Gives the command's standard output, joined from chunks so that long lines stay whole. It is
// empty when the command can't be started; the exit status isn't looked at.
std::string run(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Picks one value from pdfinfo's "Name:   value" lines, without the padding. "Pages:   3" gives
// "3"; a field that isn't there gives an empty string.
std::string infoField(const fs::path& pdf, const std::string& field) {
    const std::string info = run("pdfinfo '" + pdf.string() + "'");
    const auto at = info.find(field + ":");
    if (at == std::string::npos) return {};
    auto v = info.substr(at + field.size() + 1, info.find('\n', at) - at - field.size() - 1);
    return v.substr(v.find_first_not_of(' '));
}

// Page n of the PDF at 72 dpi (one pixel a point).
QImage render(const fs::path& pdf, int page) {
    // The same picture file is overwritten by each call. That is fine because QImage has read it
    // before the function returns.
    const fs::path out = pdf.parent_path() / "render";
    // With -singlefile no page number is added to the name, so the result is "render.png".
    run("pdftoppm -r 72 -png -f " + std::to_string(page) + " -l " + std::to_string(page) + " -singlefile '" +
        pdf.string() + "' '" + out.string() + "'");
    return QImage(QString::fromStdString(out.string() + ".png"));
}

// The middle of the grey range separates ink from paper, leaving room for smoothed edges. The
// point must lie inside the image.
bool inked(const QImage& img, int x, int y) { return qGray(img.pixel(x, y)) < 128; }

// Sends jobs to the virtual printer and supplies black test images. The expected file names count
// from 1, so a test needs the output folder to be empty when it starts. It also needs a machine
// without real printers, since configure prefers those to the virtual one.
class PrintTest : public ::testing::Test {
  protected:
    // The variable is set before the toolkit starts its threads and is only
    // ever replaced afterwards: adding or removing one while another thread
    // reads the environment (the clock does at first use) can read freed
    // memory.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / "printed";
        ::setenv(print::kPrinterEnv, ("pdf:" + folder_.string()).c_str(), 1);
        uitest::app();
    }
    // A black image of w x h pixels at 72 dpi (one pixel a point).
    fs::path image(const std::string& name, int w, int h) {
        QImage img(w, h, QImage::Format_RGB888);
        img.fill(Qt::black);
        // PNG stores dots per metre: 2835 x 0.0254 is about 72.01 dpi, so sizes in points match
        // the pixels to within a fraction.
        img.setDotsPerMeterX(2835);  // 72 dpi
        img.setDotsPerMeterY(2835);
        const fs::path p = fs::temp_directory_path() / name;
        EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
        return p;
    }
    fs::path folder_;
};

TEST_F(PrintTest, LandscapeImageTurnedAndFittedOnPortraitPaper) {
    EXPECT_GE(print::GetPrinters(), 1);
    const auto r = print::PrintFiles({image("wide.png", 800, 400)}, print::kOptionFitTurned, 100);
    ASSERT_TRUE(r.ok()) << r.error;
    // The first free number in a fresh folder is 1.
    EXPECT_EQ(r.outputFile, folder_ / "ScanToCopy-1.pdf");
    EXPECT_EQ(infoField(r.outputFile, "Pages"), "1");
    EXPECT_NE(infoField(r.outputFile, "Page size").find("(A4)"), std::string::npos);
    EXPECT_EQ(infoField(r.outputFile, "Title"), "ScanToCopy");
    const QImage page = render(r.outputFile, 1);
    // A4 at 72 dpi is 595 pixels wide; a failed rendering gives a null image and stops here,
    // before any pixel is read.
    ASSERT_EQ(page.width(), 595);
    // Turned and fitted: 421 x 842 points.
    EXPECT_TRUE(inked(page, 10, 10));
    // Just inside the far corner, while the next point lies just right of the 421 point edge.
    // Together they pin both the turn and the fitted size.
    EXPECT_TRUE(inked(page, 415, 835));
    EXPECT_FALSE(inked(page, 428, 400));
}

TEST_F(PrintTest, ScaleClampedToThePaperAndTheSettingsFactorAppliedOnce) {
    auto r = print::PrintFiles({image("a.png", 500, 300)}, print::kOptionScale, 150);
    ASSERT_TRUE(r.ok()) << r.error;
    QImage page = render(r.outputFile, 1);
    EXPECT_TRUE(inked(page, 590, 445));  // 750 x 450, clipped at 595
    // Just below the image's 450 point height, so this is bare paper.
    EXPECT_FALSE(inked(page, 300, 456));
    print::PrintSettings s = print::DefaultPrintSettings();
    s.scale = 0.5;
    // PrintFiles loads the settings anew for each job, so the saved factor takes effect in the
    // next call.
    ASSERT_TRUE(print::SavePrintSettings(s));
    r = print::PrintFiles({image("b.png", 400, 200)}, print::kOption100, 100);
    ASSERT_TRUE(r.ok()) << r.error;
    // The first job's file still exists, so the second gets the next number.
    EXPECT_EQ(r.outputFile, folder_ / "ScanToCopy-2.pdf");
    page = render(r.outputFile, 1);
    EXPECT_TRUE(inked(page, 195, 95));  // 200 x 100
    // Halving twice would give 100 x 50 and no halving 400 x 200; the inked point and the two bare
    // ones rule out both.
    EXPECT_FALSE(inked(page, 205, 50));
    EXPECT_FALSE(inked(page, 50, 105));
}

TEST_F(PrintTest, OnePagePerFileAndAMissingFileIsABlankPageNamed) {
    const fs::path missing = fs::temp_directory_path() / "missing.png";
    const auto r =
        print::PrintFiles({image("a.png", 100, 100), missing, image("c.png", 100, 100)}, print::kOption100, 100);
    // The job itself finishes, yet the result isn't ok because one file failed.
    EXPECT_TRUE(r.spooled);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pages, 3);
    EXPECT_EQ(r.pagesDrawn, 2);
    EXPECT_EQ(r.failedFiles, std::vector<fs::path>{missing});
    EXPECT_EQ(infoField(r.outputFile, "Pages"), "3");
    // The middle page belongs to the missing file. Ink on the third shows that drawing goes on
    // after a failure.
    EXPECT_FALSE(inked(render(r.outputFile, 2), 50, 50));
    EXPECT_TRUE(inked(render(r.outputFile, 3), 50, 50));
}

TEST_F(PrintTest, NoPrinterIsAFailureNotASuccess) {
    ::setenv(print::kPrinterEnv, "none", 1);  // no virtual printer
    // With a real printer the job below would come out on paper, so the test is skipped there.
    if (print::GetPrinters() > 0) GTEST_SKIP() << "this machine has a printer";
    const auto r = print::PrintFiles({image("a.png", 10, 10)}, print::kOption100, 100);
    EXPECT_FALSE(r.spooled);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
}

TEST_F(PrintTest, CancelledPageSetupStillSavesTheSettings) {
    // The file must not exist beforehand, or its presence at the end would prove nothing.
    ASSERT_FALSE(fs::exists(print::PrintSettingsFile()));
    // Set up before the sheet opens, because OpenPageSetup doesn't return until the sheet is
    // closed; the timer fires while it waits.
    QTimer::singleShot(50, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "OrbellinaPageSetup") static_cast<QDialog*>(w)->reject();
        }
    });
    EXPECT_EQ(print::OpenPageSetup(nullptr), 2);
    EXPECT_TRUE(fs::exists(print::PrintSettingsFile()));
    const auto s = print::LoadPrintSettings();
    // Nothing was stored under this name; it comes from the virtual printer that configure fell
    // back to.
    EXPECT_EQ(s.printerName, "PDF");
    // Allows for rounding when the size passes through Qt's page size.
    EXPECT_NEAR(s.paperWidth, 595, 1);
}

}  // namespace
