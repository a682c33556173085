// The print settings buttons of the copy function's page (3627 page setup,
// 3628 print panel) through the core's services: the sheet opens over the
// window of the controls, what it shows is kept in "printer.dat" when it
// closes, and the next copy job uses it (the virtual PDF printer, read back
// with pdfinfo).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "print/print.h"
#include "settingsui/core_services.h"
#include "settingsui/seams.h"
#include "uitest/qt_app.h"

namespace fs = std::filesystem;

namespace {

std::string pdfinfo(const fs::path& pdf) {
    std::string out;
    if (std::FILE* p = ::popen(("pdfinfo '" + pdf.string() + "'").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Acts on the sheet named `name` once it shows: the page-setup sheet runs a
// modal loop of its own, inside which only the event loop's timers run.
void whenShown(const char* name, std::function<void(QDialog*)> act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, name, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<QDialog*>(w);
            if (d == nullptr || w->objectName() != name || !w->isVisible()) continue;
            timer->stop();
            timer->deleteLater();
            act(d);
            return;
        }
    });
    timer->start(10);
}

class PrintPanels : public ::testing::Test {
  protected:
    void SetUp() override {
        // Before the toolkit starts its threads (see the printing tests).
        ::setenv(print::kPrinterEnv, ("pdf:" + (fs::temp_directory_path() / "copies").string()).c_str(), 1);
        uitest::app();
        settingsui::InstallCoreServices();
        window_ = std::make_unique<QWidget>();
        window_->resize(400, 300);
        window_->show();
    }
    void TearDown() override {
        window_.reset();
        settingsui::installServices({});
    }

    std::unique_ptr<QWidget> window_;
};

TEST_F(PrintPanels, EachOpensOverTheSettingsWindowAndIsKeptWhenItCloses) {
    struct Case {
        int ctrlId;
        const char* sheet;
    };
    for (const Case c : {Case{3627, "OrbellinaPageSetup"}, Case{3628, "OrbellinaPrintPanel"}}) {
        SCOPED_TRACE(c.ctrlId);
        fs::remove(print::PrintSettingsFile());
        QWidget* parent = nullptr;
        Qt::WindowModality modality = Qt::NonModal;
        whenShown(c.sheet, [&](QDialog* sheet) {
            parent = sheet->parentWidget();
            modality = sheet->windowModality();
            sheet->reject();
        });
        auto app = settingsui::services().app;
        ASSERT_TRUE(app);
        if (c.ctrlId == 3627)
            app->OpenPrintLayout(window_.get(), 123456);
        else
            app->OpenPrintPanel(window_.get(), 123456);
        ASSERT_TRUE(uitest::pumpUntil([] { return fs::exists(print::PrintSettingsFile()); })) << "no " << c.sheet;
        EXPECT_EQ(parent, window_.get());
        EXPECT_EQ(modality, Qt::WindowModal);
        EXPECT_EQ(print::LoadPrintSettings().printerName, print::kVirtualPrinter);
    }
}

TEST_F(PrintPanels, ALandscapePageSetupGivesTheNextCopyALandscapePage) {
    bool found = false;
    whenShown("OrbellinaPageSetup", [&](QDialog* sheet) {
        if (auto* landscape = sheet->findChild<QRadioButton*>("landscape")) {
            found = true;
            landscape->click();
        }
        sheet->accept();
    });
    settingsui::services().app->OpenPrintLayout(window_.get(), 123456);
    ASSERT_TRUE(uitest::pumpUntil([] { return fs::exists(print::PrintSettingsFile()); }));
    ASSERT_TRUE(found);
    EXPECT_TRUE(print::LoadPrintSettings().landscape);

    QImage page(200, 300, QImage::Format_RGB888);
    page.fill(Qt::black);
    const fs::path file = fs::temp_directory_path() / "page.png";
    ASSERT_TRUE(page.save(QString::fromStdString(file.string())));
    const print::PrintResult copy = print::PrintFiles({file}, print::kOption100, 100);
    ASSERT_TRUE(copy.ok()) << copy.error;
    const std::string info = pdfinfo(copy.outputFile);
    // A4 turned: wider than high.
    EXPECT_NE(info.find("Page size:       842 x 595 pts (A4)"), std::string::npos) << info;
}

}  // namespace
