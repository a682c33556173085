// The SANE panel in the driver's window (Qt offscreen) on sane-backends' test
// device: every option kind as its editor, changes written through with what
// depends on them read again, a scan, its failures and cancel, and a page
// through the device layer's UI-mode hand-out. SANE runs threads of its own,
// so the process clock stays real; every wait is bounded.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <fstream>

#include "driver_window/window_road.h"
#include "foundation/paths.h"
#include "imagecapture/sane/backend.h"
#include "imagefixtures/tools.h"
#include "lorrow/ica_scanner.h"
#include "orbtest/sandbox.h"
#include "sanetest/harness.h"
#include "scannerview/scannerview.h"
#include "support/device_harness.h"
#include "uitest/qt_app.h"

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using windowtest::findIn;
using windowtest::HostDelegate;

std::string savePath() { return (foundation::Paths::home() / "IMG").string(); }

// The text of the panel's status line.
std::string statusOf(QWidget* panel) {
    auto* label = qobject_cast<QLabel*>(findIn(panel, "status"));
    return label ? label->text().toStdString() : std::string("(no status line)");
}

// Chooses an entry of a combo box as the user does.
void choose(QWidget* w, const QString& text) {
    auto* combo = qobject_cast<QComboBox*>(w);
    ASSERT_NE(combo, nullptr);
    const int i = combo->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    combo->setCurrentIndex(i);
    emit combo->activated(i);
}

// Types a value into a spin box or line edit and leaves it.
void enter(QWidget* w, const QString& text) {
    ASSERT_NE(w, nullptr);
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
        spin->setFocus();
        spin->selectAll();
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setFocus();
        edit->selectAll();
    }
    QTest::keyClicks(w, text);
    QTest::keyClick(w, Qt::Key_Return);
}

class SanePanel : public ::testing::Test {
  protected:
    void SetUp() override {
        sanetest::useTestDeviceConfig();
        uitest::app();
        ASSERT_TRUE(scannerview::install());
    }

    // The test device test:0, listed.
    void browse() {
        auto backend = imagecapture::sane::SaneBackend::shared();
        backend->startBrowsing(rec_);
        ASSERT_TRUE(rec_->waitFor("add", 2));
        for (const auto& d : rec_->devices()) {
            if (d->locationDescription() == "test:0")
                device_ = std::static_pointer_cast<imagecapture::ICScannerDevice>(d);
        }
        ASSERT_TRUE(device_);
    }
    // Its window and panel, ready to scan unless told otherwise.
    void show(bool ready = true) {
        if (!device_) {
            ASSERT_NO_FATAL_FAILURE(browse());
        }
        host_ = std::make_unique<Kelvo_ICAUIOn>(savePath());
        host_->setDelegate(delegate_);
        ASSERT_TRUE(host_->displayUIofICA(device_));
        panel_ = scannerview::panelOf(*host_->view());
        ASSERT_NE(panel_, nullptr);
        ASSERT_EQ(panel_->objectName(), "sanePanel");
        if (ready) {
            ASSERT_TRUE(uitest::pumpUntil([&] { return findIn(panel_, "scan")->isEnabled(); })) << statusOf(panel_);
        }
    }
    void TearDown() override {
        if (host_ && host_->window()) host_->window()->close();
        uitest::pump();
        host_.reset();
        imagecapture::sane::SaneBackend::shared()->stopBrowsing(rec_);
    }

    // The option's editor once the panel shows it enabled (after a write
    // came back).
    QWidget* enabledEditor(const char* name) {
        QWidget* w = nullptr;
        uitest::pumpUntil([&] {
            w = findIn(panel_, name);
            return w != nullptr && w->isEnabled();
        });
        return w;
    }
    // Turns on the test device's options of every kind, and shows the
    // advanced ones.
    void showEveryKind() {
        auto* tests = qobject_cast<QCheckBox*>(findIn(panel_, "enable-test-options"));
        ASSERT_NE(tests, nullptr);
        tests->click();
        qobject_cast<QCheckBox*>(findIn(panel_, "advanced"))->click();
        ASSERT_NE(enabledEditor("int-constraint-word-list"), nullptr) << statusOf(panel_);
    }
    bool scanEnded() {
        return uitest::pumpUntil([&] { return findIn(panel_, "scan")->isEnabled(); });
    }

    std::shared_ptr<sanetest::Recorder> rec_ = std::make_shared<sanetest::Recorder>();
    std::shared_ptr<imagecapture::ICScannerDevice> device_;
    std::shared_ptr<HostDelegate> delegate_ = std::make_shared<HostDelegate>();
    std::unique_ptr<Kelvo_ICAUIOn> host_;
    QWidget* panel_ = nullptr;
};

TEST_F(SanePanel, EveryOptionKindHasItsEditor) {
    show();
    // Advanced options wait behind the toggle; the test options start inactive.
    EXPECT_EQ(findIn(panel_, "gamma-table"), nullptr);
    EXPECT_EQ(findIn(panel_, "bool-soft-select-soft-detect"), nullptr);
    ASSERT_NE(findIn(panel_, "string"), nullptr);
    EXPECT_FALSE(findIn(panel_, "string")->isEnabled());
    showEveryKind();

    struct Case {
        const char* option;
        const char* editor;
        bool enabled;
    };
    const Case cases[] = {
        {"mode", "QComboBox", true},                          // string list
        {"depth", "QComboBox", true},                         // integer word list
        {"resolution", "QDoubleSpinBox", true},               // fixed range
        {"hand-scanner", "QCheckBox", true},                  // boolean
        {"three-pass", "QCheckBox", false},                   // inactive in grey
        {"bool-soft-select-soft-detect", "QCheckBox", true},  // advanced
        {"bool-soft-detect", "QCheckBox", false},             // read-only
        {"bool-hard-select", "QCheckBox", false},             // set at the device only
        {"int", "QSpinBox", true},                            // no constraint
        {"int-constraint-range", "QSpinBox", true},
        {"int-constraint-word-list", "QComboBox", true},
        {"int-constraint-array", "QLineEdit", true},  // arrays
        {"int-constraint-array-constraint-range", "QLineEdit", true},
        {"gamma-table", "QLineEdit", true},
        {"fixed", "QDoubleSpinBox", true},
        {"fixed-constraint-range", "QDoubleSpinBox", true},
        {"fixed-constraint-word-list", "QComboBox", true},
        {"string", "QLineEdit", true},  // free string
        {"string-constraint-string-list", "QComboBox", true},
        {"button", "QPushButton", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        QWidget* w = findIn(panel_, c.option);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.editor);
        EXPECT_EQ(w->isEnabled(), c.enabled);
        EXPECT_FALSE(w->toolTip().isEmpty());  // the option's description
    }
    // Editors carry the constraint and the value the device has.
    auto* range = qobject_cast<QSpinBox*>(findIn(panel_, "int-constraint-range"));
    EXPECT_EQ(range->minimum(), 4);
    EXPECT_EQ(range->maximum(), 192);
    EXPECT_EQ(range->singleStep(), 2);
    EXPECT_EQ(range->value(), 26);
    auto* words = qobject_cast<QComboBox*>(findIn(panel_, "int-constraint-word-list"));
    EXPECT_EQ(words->count(), 9);
    EXPECT_EQ(words->currentText(), "42");
    auto* fixedWords = qobject_cast<QComboBox*>(findIn(panel_, "fixed-constraint-word-list"));
    EXPECT_EQ(fixedWords->itemText(0), "-32.7");
    auto* fixedRange = qobject_cast<QDoubleSpinBox*>(findIn(panel_, "fixed-constraint-range"));
    EXPECT_NEAR(fixedRange->minimum(), -42.17, 1e-4);
    EXPECT_NEAR(fixedRange->value(), 41.83, 1e-4);
    EXPECT_EQ(qobject_cast<QComboBox*>(findIn(panel_, "mode"))->currentText(), "Gray");
    // Each group in a box of its own title.
    for (const char* group : {"Scan Mode", "Geometry", "Bool test options", "Int test options", "Fixed test options",
                              "String test options", "Button test options"}) {
        SCOPED_TRACE(group);
        auto* box = panel_->findChild<QGroupBox*>(QString("group:") + group);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title(), group);
    }
}

TEST_F(SanePanel, AChangeIsWrittenAndWhatDependsOnItIsReadAgain) {
    show();
    showEveryKind();
    // A choice turns a dependent option on (the device asks for a reload).
    choose(findIn(panel_, "mode"), "Color");
    ASSERT_NE(enabledEditor("three-pass"), nullptr) << statusOf(panel_);
    EXPECT_EQ(qobject_cast<QComboBox*>(findIn(panel_, "mode"))->currentText(), "Color");
    qobject_cast<QCheckBox*>(findIn(panel_, "read-limit"))->click();
    ASSERT_NE(enabledEditor("read-limit-size"), nullptr) << statusOf(panel_);

    // The device's own value shows where it changed the one written.
    enter(findIn(panel_, "int-inexact"), "5");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto* spin = qobject_cast<QSpinBox*>(findIn(panel_, "int-inexact"));
        return spin != nullptr && spin->value() == 6;
    }));
    // Values outside a range are brought inside it; arrays are filled up.
    enter(findIn(panel_, "int-constraint-range"), "7");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto* spin = qobject_cast<QSpinBox*>(findIn(panel_, "int-constraint-range"));
        return spin != nullptr && spin->value() == 8;
    }));
    enter(findIn(panel_, "int-constraint-array-constraint-range"), "5, 300");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto* edit = qobject_cast<QLineEdit*>(findIn(panel_, "int-constraint-array-constraint-range"));
        return edit != nullptr && edit->text().startsWith("6, 192, 192");
    })) << qobject_cast<QLineEdit*>(findIn(panel_, "int-constraint-array-constraint-range"))->text().toStdString();
    enter(findIn(panel_, "string"), "Hello");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto* edit = qobject_cast<QLineEdit*>(findIn(panel_, "string"));
        return edit != nullptr && edit->text() == "Hello" && statusOf(panel_) == "Ready.";
    }));
    // Text that is not a list of numbers is refused before the device.
    enter(findIn(panel_, "int-constraint-array"), "1, two");
    EXPECT_EQ(statusOf(panel_), "Each value must be a number, separated by commas.");
    // The editor that had the focus has it again after the options are shown anew.
    enter(findIn(panel_, "fixed"), "12.5");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto* spin = qobject_cast<QDoubleSpinBox*>(findIn(panel_, "fixed"));
        return spin != nullptr && spin->value() == 12.5 && spin->hasFocus();
    }));
}

TEST_F(SanePanel, AFormShownAnewKeepsItsScrollPosition) {
    show();
    showEveryKind();
    auto* area = panel_->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_TRUE(uitest::pumpUntil([&] { return bar->maximum() > 3; })) << "the form fits the window";
    const int scrolled = bar->maximum() / 3;
    bar->setValue(scrolled);
    // A choice the device answers with a reload: the form is built again.
    QWidget* before = area->widget();
    choose(findIn(panel_, "mode"), "Color");
    EXPECT_TRUE(uitest::pumpUntil([&] {
        return area->widget() != before && statusOf(panel_) == "Ready." && bar->value() == scrolled;
    })) << "at "
        << bar->value() << " of " << bar->maximum() << ", was " << scrolled << "; "
        << (area->widget() != before ? "built again" : "not built again") << "; " << statusOf(panel_);
}

TEST_F(SanePanel, ScanHandsOnePageToTheViewAsTiff) {
    show();
    choose(findIn(panel_, "mode"), "Color");
    ASSERT_TRUE(uitest::pumpUntil([&] {
        auto* mode = qobject_cast<QComboBox*>(findIn(panel_, "mode"));
        return mode != nullptr && mode->currentText() == "Color" && statusOf(panel_) == "Ready.";
    }));
    enter(findIn(panel_, "resolution"), "25");
    ASSERT_TRUE(uitest::pumpUntil([&] {
        auto* spin = qobject_cast<QDoubleSpinBox*>(findIn(panel_, "resolution"));
        return spin != nullptr && spin->value() == 25;
    }));
    QTest::mouseClick(findIn(panel_, "scan"), Qt::LeftButton);
    EXPECT_FALSE(findIn(panel_, "scan")->isEnabled());
    EXPECT_TRUE(findIn(panel_, "cancel")->isEnabled());
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(statusOf(panel_), "Scanned.");
    ASSERT_TRUE(uitest::pumpUntil([&] { return delegate_->pages.load() == 1; }));

    // The default area, 80 x 100 mm, at 25 dpi in colour.
    const fs::path file = orbtest::sandboxRoot() / "page.tiff";
    const auto data = delegate_->lastPageData();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    const auto info = imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(file));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 78 Image Length: 98"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Resolution: 25, 25 pixels/inch"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Samples/Pixel: 3"), std::string::npos) << info.output;
}

TEST_F(SanePanel, FailedAndCancelledScansHandNothingOver) {
    show();
    struct Case {
        const char* what;
        const char* readReturns;
        bool cancel;
        const char* status;
    };
    const Case cases[] = {
        {"jam", "SANE_STATUS_JAMMED", false, "The scan failed: The document feeder is jammed."},
        {"cover", "SANE_STATUS_COVER_OPEN", false, "The scan failed: The scanner cover is open."},
        {"cancel", "Default", true, "The scan was cancelled."},
    };
    // Slow reads, so that a cancel comes mid-page.
    qobject_cast<QCheckBox*>(findIn(panel_, "read-delay"))->click();
    ASSERT_NE(enabledEditor("read-delay-duration"), nullptr);
    enter(findIn(panel_, "read-delay-duration"), "200000");
    ASSERT_TRUE(uitest::pumpUntil([&] { return statusOf(panel_) == "Ready."; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        choose(findIn(panel_, "read-return-value"), c.readReturns);
        ASSERT_TRUE(uitest::pumpUntil([&] {
            auto* r = qobject_cast<QComboBox*>(findIn(panel_, "read-return-value"));
            return r != nullptr && r->currentText() == c.readReturns && statusOf(panel_) == "Ready.";
        }));
        QTest::mouseClick(findIn(panel_, "scan"), Qt::LeftButton);
        if (c.cancel) QTest::mouseClick(findIn(panel_, "cancel"), Qt::LeftButton);
        ASSERT_TRUE(scanEnded());
        EXPECT_EQ(statusOf(panel_), c.status);
        EXPECT_FALSE(findIn(panel_, "cancel")->isEnabled());
    }
    uitest::pump();
    EXPECT_EQ(delegate_->pages, 0);
}

TEST_F(SanePanel, AScannerInUseSaysSoAndCannotScan) {
    browse();
    // The device layer has the device open: the test device takes one handle at a time.
    device_->setDelegate(rec_);
    device_->requestOpenSession();
    ASSERT_TRUE(rec_->waitFor("open"));
    ASSERT_EQ(rec_->events("open").at(0).code, 0);
    show(/*ready=*/false);
    EXPECT_TRUE(uitest::pumpUntil([&] {
        return statusOf(panel_) == "The scanner could not be opened: The scanner is busy. Try again in a moment.";
    })) << statusOf(panel_);
    EXPECT_FALSE(findIn(panel_, "scan")->isEnabled());
    EXPECT_FALSE(findIn(panel_, "cancel")->isEnabled());
    device_->requestCloseSession();
    EXPECT_TRUE(rec_->waitFor("close"));
}

// ---- Through the facade ------------------------------------------------------------------------

TEST(SanePanelScan, ThePanelsPageComesThroughTheUIModeHandOut) {
    sanetest::useTestDeviceConfig();
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sane", 1);
    uitest::app();
    ASSERT_TRUE(scannerview::install());
    constexpr const char* kModel = "Noname frontend-tester";
    lorrowtest::writeConnectedDevices({lorrowtest::connectEntry(kModel, "sane:test")});
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    browser.startBrowse();
    lorrowtest::Record r;
    windowtest::fillDriverWindowRecord(r.p);
    Error e;
    auto device = Kelvo_ICAScanner::YsqICA_GetScanDevice(std::string(kModel) + " USB", r.get(), &e);
    ASSERT_TRUE(device) << std::hex << e.code;

    windowtest::WindowRequest request;
    request.start(device, r.get(), savePath());
    auto host = windowtest::WindowRequest::shown();
    ASSERT_TRUE(host);
    QWidget* panel = scannerview::panelOf(*host->view());
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->objectName(), "sanePanel");
    auto* scan = findIn(panel, "scan");
    ASSERT_TRUE(uitest::pumpUntil([&] { return scan->isEnabled(); })) << statusOf(panel);
    enter(findIn(panel, "resolution"), "50");
    ASSERT_TRUE(uitest::pumpUntil([&] {
        auto* spin = qobject_cast<QDoubleSpinBox*>(findIn(panel, "resolution"));
        return spin != nullptr && spin->value() == 50 && statusOf(panel) == "Ready.";
    }));
    QTest::mouseClick(scan, Qt::LeftButton);
    ASSERT_TRUE(uitest::pumpUntil([&] { return browser.arrayImageProperties().size() == 1; })) << statusOf(panel);
    // The request waits for the window.
    EXPECT_FALSE(request.done);
    QTest::mouseClick(findIn(panel, "close"), Qt::LeftButton);
    ASSERT_TRUE(request.finished());
    EXPECT_TRUE(request.requested) << std::hex << request.error.code;

    auto page = Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &e);
    ASSERT_TRUE(page);
    // The test device's default area, 80 x 100 mm, in grey, at 50 dpi.
    const auto& p = page->imageProperty;
    EXPECT_EQ(p.width, 157u);
    EXPECT_EQ(p.height, 196u);
    EXPECT_EQ(p.samplesPerPixel, 1u);
    EXPECT_DOUBLE_EQ(p.xResolution, 50);
    const auto info = imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(page->imageURL));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 157 Image Length: 196"), std::string::npos) << info.output;
    Error none;
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), r.get(), &none));
    EXPECT_FALSE(none.isSet());
    browser.stopBrowse();
}

}  // namespace
