// The driver's own window as the program meets it: the device layer is the
// shared library, and the program installs the toolkit and the device layer's
// scanner views (as orbellina does). Nothing of the device layer is compiled
// into this program, so the window shows only when the toolkit the program
// installed reaches the library, and the panel only when the library makes it
// on its own scanners. The clock runs 20 times faster than real time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <thread>

#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_utility.h"
#include "lorrow/scanner_views.h"
#include "sm_scan_param.h"
#include "uitest/qt_app.h"

namespace {

using foundation::Value;

// The simulated scanners the library browses, listed as connected.
void listConnected(const std::vector<std::shared_ptr<imagecapture::ICDevice>>& devices) {
    Value::Array entries;
    for (const auto& d : devices) {
        Value caps;
        caps.set("name", d->name());
        caps.set("modulePath", d->modulePath());
        caps.set("UUIDString", d->UUIDString());
        caps.set("transportType", d->transportType());
        Value e;
        const bool usb = d->transportType() == "ICTransportTypeUSB";
        e.set("modelName", usb ? d->name() + " USB" : d->name());
        e.set("interface", usb ? 0 : 2);
        e.set("capabilities", caps);
        entries.push_back(e);
    }
    ASSERT_TRUE(foundation::plist::writeFile(Kelvo_ICAUtility::connectDevicePlistURL(), Value(entries)));
}

// The top-level window titled `title` holding a push button named `name`.
QPushButton* buttonOfWindow(const QString& title, const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowTitle() != title) continue;
        if (auto* b = w->findChild<QPushButton*>(name)) return b;
    }
    return nullptr;
}

TEST(DriverWindowOfTheSharedLibrary, ShowsTheSimulatedPanelWhoseScanReachesTheHandOut) {
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    dispatch::ScopedClock clock{std::make_shared<dispatch::ScaledClock>(20)};
    uitest::app();
    Kelvo_InstallScannerViews();
    Kelvo_ICABrowse& browser = Kelvo_ICABrowse::sharedInstance();
    browser.startBrowse();
    ASSERT_TRUE(uitest::pumpUntil([&] {
        for (const auto& d : browser.scanners())
            if (d->name() == "Vessa ZA210") return true;
        return false;
    }));
    listConnected(browser.scanners());

    ISM_SCAN_PARAM* record = nullptr;
    NEW_SM_SCAN_PARAM(&record);
    record->SetUIMode(4080);
    record->SetScanType(4162);
    record->SetColorMode(4220);
    record->SetResolution(4280);
    record->SetPaperSize(4258);
    record->SetInterface(4720);
    record->SetMaxImageWidth(21000);
    record->SetMaxImageLength(30000);
    foundation::Error error;
    std::shared_ptr<Kelvo_ICADevice> device = Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", record, &error);
    ASSERT_TRUE(device) << std::hex << error.code;

    std::atomic<bool> done{false};
    bool requested = false;
    foundation::Error requestError;
    const std::string savePath = (foundation::Paths::home() / "IMG").string();
    std::thread worker([&] {
        ICAScanSize size{600, 600};
        requested = Kelvo_ICAScanner::YsqICA_RequestScan(device.get(), record, &size, &savePath, &requestError);
        done = true;
    });
    QPushButton* scan = nullptr;
    const bool shown = uitest::pumpUntil([&] {
        scan = buttonOfWindow("Vessa ZA210", "scan");
        return (scan && scan->isEnabled()) || done.load();
    });
    if (!shown || !scan) {
        uitest::pumpUntil([&] { return done.load(); });
        worker.join();
        DELETE_SM_SCAN_PARAM(&record);
        FAIL() << "no panel; the request answered " << requested << " with " << std::hex << requestError.code;
    }
    QTest::mouseClick(scan, Qt::LeftButton);
    QWidget* panel = scan->parentWidget();
    ASSERT_TRUE(uitest::pumpUntil([&] { return panel->findChild<QLabel*>("status")->text() == "Scanned."; }))
        << panel->findChild<QLabel*>("status")->text().toStdString();
    QTest::mouseClick(buttonOfWindow("Vessa ZA210", "close"), Qt::LeftButton);
    ASSERT_TRUE(uitest::pumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(requested) << std::hex << requestError.code;

    foundation::Error none;
    std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> page =
        Kelvo_ICAScanner::YsqICA_GetImageProperty(device.get(), record, &none);
    ASSERT_TRUE(page) << std::hex << none.code;
    EXPECT_GT(page->imageProperty.width, 0u);
    EXPECT_TRUE(std::filesystem::exists(page->imageURL));
    DELETE_SM_SCAN_PARAM(&record);
    browser.stopBrowse();
}

}  // namespace
