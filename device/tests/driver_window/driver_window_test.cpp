// The driver's own window on the Qt toolkit (offscreen): how it is made and
// shown, the simulated scanner's panel scanning a page into the UI-mode
// hand-out, close requests, the disconnect on closing, the activation levels,
// and what happens without a window. The clock runs 20 times faster than real
// time, so the simulated scanner's delays and the device layer's polls cost
// little real waiting; Qt's event loop turns while the tests wait.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <mutex>
#include <thread>

#include "dispatch/clock.h"
#include "foundation/notification.h"
#include "foundation/paths.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "imagefixtures/tools.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_errors.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_ui_host.h"
#include "scannerview/scannerview.h"
#include "support/device_harness.h"
#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"
#include "uitest/qt_app.h"
#include "window_road.h"

namespace {

namespace fs = std::filesystem;
namespace sim = imagecapture::sim;
using foundation::Error;
using lorrowtest::Record;
using windowtest::findIn;
using windowtest::HostDelegate;

class DriverWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is made, so this comes ahead of
        // the scanner view's installation.
        uitest::app();
        ASSERT_TRUE(scannerview::install());
    }

    static std::shared_ptr<imagecapture::ICScannerDevice> device(const std::string& name) {
        auto d = sim::Simulator::shared().device(name);
        // An EXPECT is used because the ASSERT macros return without a value and so work only in
        // void functions. For an unknown name the caller still gets the null pointer.
        EXPECT_TRUE(d) << name;
        return d;
    }
    static std::string savePath() { return (foundation::Paths::home() / "IMG").string(); }

    // As a member, the scaled clock is in place before SetUp runs and stays until the fixture is
    // destroyed, so a derived fixture's SetUp and TearDown run under it too.
    dispatch::ScopedClock clock_{std::make_shared<dispatch::ScaledClock>(20)};
};

TEST_F(DriverWindow, TheWindowAndItsViewAsShown) {
    auto scanner = device("Vessa ZA210");
    auto delegate = std::make_shared<HostDelegate>();
    Kelvo_ICAUIOn host(savePath());
    host.setDelegate(delegate);
    ASSERT_TRUE(host.displayUIofICA(scanner));

    auto window = host.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->contentRect().size(), (ui::Size{800, 600}));
    EXPECT_EQ(window->minSize(), (ui::Size{800, 600}));
    EXPECT_EQ(window->styleMask(), 11u);
    EXPECT_EQ(window->level(), ui::kNormalWindowLevel);
    EXPECT_EQ(window->title(), "Vessa ZA210");
    QWidget* q = ui::qt::widgetOf(*window);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->windowFlags().testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(q->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(q->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));  // resizable
    EXPECT_FALSE(q->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(q->minimumSize(), QSize(800, 600));
    // A window of fixed size would have its maximum equal to its minimum. The difference shows
    // that it can grow, which the resize below relies on.
    EXPECT_NE(q->maximumSize(), QSize(800, 600));

    auto view = host.view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->frame(), (ui::Rect{0, 0, 800, 600}));
    EXPECT_EQ(view->autoresizingMask(), 18u);
    EXPECT_EQ(view->transferMode(), imagecapture::TransferMode::MemoryBased);
    EXPECT_FALSE(view->hasDisplayModeSimple());
    EXPECT_TRUE(view->hasDisplayModeAdvanced());
    EXPECT_EQ(view->mode(), ui::ScannerViewMode::Advanced);
    EXPECT_FALSE(view->displaysDownloadsDirectoryControl());
    EXPECT_FALSE(view->displaysPostProcessApplicationControl());
    EXPECT_EQ(view->documentName(), "IMG");
    EXPECT_EQ(view->scannerDevice(), scanner);
    EXPECT_EQ(view->delegate(), delegate);
    QWidget* panel = scannerview::panelOf(*view);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), "simPanel");

    // The view fills the window as it grows.
    q->resize(1000, 700);
    // Qt has to deliver the resize events before the view's new geometry can be read.
    uitest::pump();
    EXPECT_EQ(q->findChild<QWidget*>("scannerView")->geometry(), QRect(0, 0, 1000, 700));

    // Closing by the user: the view lets the device go, the browser hears it
    // on the device thread.
    q->close();
    // The close is reported from another thread, so the event loop has to turn until it arrives.
    // HostDelegate stores closedOnDeviceThread before it raises the count, so once the count is 1
    // the flag read next is valid.
    ASSERT_TRUE(uitest::pumpUntil([&] { return delegate->closed.load() == 1; }));
    EXPECT_TRUE(delegate->closedOnDeviceThread);
    EXPECT_FALSE(host.view());
    // The local pointer keeps the view alive after the host has dropped it, which is what makes
    // its cleared device and delegate readable here.
    EXPECT_FALSE(view->scannerDevice());
    EXPECT_FALSE(view->delegate());
    EXPECT_FALSE(window->isVisible());
}

// A toolkit that makes windows but has no scanner views.
struct NoViews : ui::Toolkit {
    // Taken when the object is constructed, so a NoViews has to be made while the real toolkit is
    // still installed.
    std::shared_ptr<ui::Toolkit> real = ui::toolkit();
    std::shared_ptr<ui::Window> makeWindow(const ui::WindowSpec& spec) override { return real->makeWindow(spec); }
    std::shared_ptr<ui::ScannerDeviceView> makeScannerDeviceView(const ui::Rect&) override { return nullptr; }
};

TEST_F(DriverWindow, WithoutAWindowOrAViewNothingShows) {
    auto scanner = device("Vessa ZA210");
    // The installed toolkit is kept here because the loop replaces it, and it is put back after
    // the last case.
    const auto qt = ui::toolkit();
    struct Case {
        const char* what;
        std::shared_ptr<ui::Toolkit> toolkit;
        bool window;
    };
    // Both cases are built before the loop starts. NoViews therefore picks up the Qt toolkit and
    // not the null one that the headless case installs. The second case does get a window, but
    // without a view it must never be shown.
    const Case cases[] = {{"headless", nullptr, false}, {"no scanner view", std::make_shared<NoViews>(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui::setToolkit(c.toolkit);
        auto delegate = std::make_shared<HostDelegate>();
        {
            // The inner block destroys the host before the events are pumped and the count is
            // read, so a close reported by the destructor would be noticed as well.
            Kelvo_ICAUIOn host(savePath());
            host.setDelegate(delegate);
            EXPECT_EQ(bool(host.window()), c.window);
            EXPECT_FALSE(host.displayUIofICA(scanner));
            if (host.window()) {
                EXPECT_FALSE(host.window()->isVisible());
            }
            // Asking to close a window that was never shown has to be harmless, and the delegate
            // must not hear of a close.
            host.closeWindow(Error{YSQICA_ERROR_DOMAIN_YSQICA, 1, "x"});
        }
        uitest::pump();
        EXPECT_EQ(delegate->closed, 0);
    }
    ui::setToolkit(qt);
}

TEST_F(DriverWindow, CloseRequestsKeepTheWindowForDriverErrorsUnlessTheDeviceWent) {
    struct Case {
        const char* domain;
        bool removed;
        bool closes;
    };
    // The error code is the same in each case, so only the domain and the removed flag decide. A
    // driver error leaves the window open while the device is present and closes it once the
    // device is gone. An error of the other domain closes it even with the device present.
    const Case cases[] = {
        {YSQICA_ERROR_DOMAIN_ICADRIVER, false, false},
        {YSQICA_ERROR_DOMAIN_ICADRIVER, true, true},
        {YSQICA_ERROR_DOMAIN_YSQICA, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.domain << " removed " << c.removed);
        auto delegate = std::make_shared<HostDelegate>();
        // Set before the host knows the delegate. The host asks for it through
        // getRemoedInfo_EffectiveAfter1015.
        delegate->removed = c.removed;
        Kelvo_ICAUIOn host(savePath());
        host.setDelegate(delegate);
        ASSERT_TRUE(host.displayUIofICA(device("Vessa ZA210")));
        // Asked from the device thread, as the removal and the page intake do.
        imagecapture::onDeviceThread([&] { host.closeWindow(Error{c.domain, 0xF9200, "gone"}); });
        if (c.closes) {
            EXPECT_TRUE(uitest::pumpUntil([&] { return delegate->closed.load() == 1; }));
            EXPECT_FALSE(host.window()->isVisible());
        } else {
            // Nothing is expected to happen, so the loop turns for a bounded time to let a wrong
            // close arrive. The result is ignored because the next two lines make the check.
            uitest::pumpUntil([&] { return delegate->closed.load() != 0; }, 100);
            EXPECT_EQ(delegate->closed, 0);
            EXPECT_TRUE(host.window()->isVisible());
            // Ends the window that was rightly kept, so that it does not stay open into the next
            // case.
            host.window()->close();
        }
    }
}

TEST_F(DriverWindow, ClosingDisconnectsANetworkScannerButNotAUsbOne) {
    sim::SimDeviceSet set = sim::builtInDeviceSet();
    // The network scanner is a copy of the first built-in device with its own name, UUID and
    // transport, and with the USB ids cleared. It is added to the set, so the USB scanner stays
    // available for the first case.
    sim::SimDeviceConfig net = set.devices.front();
    net.info.name = "Vessa ZA210 Network";
    net.info.transportType = imagecapture::kTransportTypeTCPIP;
    net.info.usbVendorID = net.info.usbProductID = net.info.usbLocationID = 0;
    net.info.bonjourServiceName = "Vessa ZA210 Network";
    net.info.UUIDString = "6F1C1C2A-0000-4000-8000-00000000A210";
    set.devices.push_back(net);
    sim::Simulator::shared().load(set);
    struct Case {
        const char* name;
        std::size_t ejects;
    };
    for (const Case& c : {Case{"Vessa ZA210", 0}, Case{"Vessa ZA210 Network", 1}}) {
        SCOPED_TRACE(c.name);
        // The log belongs to the shared simulator, so without clearing it the count would include
        // requests made before this case.
        sim::Simulator::shared().clearCallLog();
        auto delegate = std::make_shared<HostDelegate>();
        Kelvo_ICAUIOn host(savePath());
        host.setDelegate(delegate);
        ASSERT_TRUE(host.displayUIofICA(device(c.name)));
        host.window()->close();
        ASSERT_TRUE(uitest::pumpUntil([&] { return delegate->closed.load() == 1; }));
        // The eject is asked on the device thread before the browser hears of the close.
        std::size_t ejects = 0;
        // The log is read on the thread that asks for the eject, after work already done there.
        // The count is used right after this call, which relies on the block having run by the
        // time the call returns.
        imagecapture::onDeviceThread([&] {
            for (const auto& e : sim::Simulator::shared().callLog())
                ejects += e.request == "eject" && e.device == c.name;
        });
        EXPECT_EQ(ejects, c.ejects);
    }
}

TEST_F(DriverWindow, TheApplicationsActivationSwitchesTheLevel) {
    auto delegate = std::make_shared<HostDelegate>();
    Kelvo_ICAUIOn host(savePath());
    host.setDelegate(delegate);
    ASSERT_TRUE(host.displayUIofICA(device("Vessa ZA210")));
    auto window = host.window();
    QWidget* q = ui::qt::widgetOf(*window);
    auto& centre = foundation::NotificationCenter::defaultCenter();
    struct Step {
        const char* notification;
        int level;
    };
    // The last step leaves the level at 1 on purpose. After the close, a resign notification that
    // was still followed would take it to 0, and the check for 1 at the end would fail.
    for (const Step& s :
         {Step{YSQICA_NOTIFICATION_APP_BECOME_ACTIVE, 1}, Step{YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE, 0},
          Step{YSQICA_NOTIFICATION_APP_BECOME_ACTIVE, 1}}) {
        SCOPED_TRACE(s.notification);
        // Posted from a worker, as the application may: the window changes on the main thread.
        std::thread poster([&] { centre.post(s.notification); });
        // The thread is joined before the ASSERT below, which may return early: destroying a
        // thread that is still joinable ends the program.
        poster.join();
        ASSERT_TRUE(uitest::pumpUntil([&] { return window->level() == s.level; }));
        EXPECT_EQ(q->windowFlags().testFlag(Qt::WindowStaysOnTopHint), s.level == 1);
        // Qt hides a widget when its window flags change until it is shown again, so each switch
        // of the stay-on-top flag could leave the window hidden.
        EXPECT_TRUE(window->isVisible());
    }
    // Once closed it no longer follows: no notification shows it again.
    window->close();
    centre.post(YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE);
    // The condition is never true, so the loop turns for the whole time and a late reaction to the
    // notification would show.
    uitest::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(window->level(), 1);
    EXPECT_FALSE(window->isVisible());
}

// ---- Through the facade ------------------------------------------------------------------------

class DriverWindowScan : public DriverWindow {
  protected:
    void SetUp() override {
        DriverWindow::SetUp();
        std::vector<foundation::Value> entries;
        // The entries are built from the simulator's own set, so that the list on disk and the
        // simulated devices agree on name, module path, transport and UUID. The list is written
        // before browsing starts.
        for (const auto& d : sim::builtInDeviceSet().devices) {
            entries.push_back(
                lorrowtest::connectEntry(d.info.name, d.info.modulePath, d.info.transportType, d.info.UUIDString));
        }
        lorrowtest::writeConnectedDevices(entries);
        auto& b = browser();
        b.startBrowse();
        // Browsing finds devices while the event loop turns, so the scanner is awaited by name
        // before the facade is asked for it.
        ASSERT_TRUE(uitest::pumpUntil([&] {
            for (const auto& d : b.scanners()) {
                if (d->name() == "Vessa ZA210") return true;
            }
            return false;
        }));
        windowtest::fillDriverWindowRecord(r_.p);
        Error e;
        // The facade is given the scanner's name with " USB" added, while the browser lists the
        // plain name.
        device_ = Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA210 USB", r_.get(), &e);
        ASSERT_TRUE(device_) << std::hex << e.code;
    }
    void TearDown() override {
        // Destroying the request joins its worker, which is inside the facade and uses the browser
        // and the record. It has to go before browsing stops.
        request_.reset();
        browser().stopBrowse();
    }

    static Kelvo_ICABrowse& browser() { return Kelvo_ICABrowse::sharedInstance(); }

    // Returns at once, because the facade's call blocks on a worker until the window closes. The
    // main thread must stay free to turn Qt's loop, or the window could neither show nor close.
    void request() { request_->start(device_, r_.get(), savePath()); }

    Record r_;
    std::shared_ptr<Kelvo_ICADevice> device_;
    // The worker holds a plain pointer to the record. Members are destroyed in reverse order, so
    // declaring the request last makes it join the worker before the record and the device go.
    std::unique_ptr<windowtest::WindowRequest> request_ = std::make_unique<windowtest::WindowRequest>();
};

TEST_F(DriverWindowScan, TheSimulatedPanelsPageComesThroughTheHandOut) {
    request();
    auto host = windowtest::WindowRequest::shown();
    ASSERT_TRUE(host);
    QWidget* panel = scannerview::panelOf(*host->view());
    ASSERT_NE(panel, nullptr);
    auto* scan = qobject_cast<QPushButton*>(findIn(panel, "scan"));
    // A click on a disabled button does nothing, so the test waits until the panel allows
    // scanning.
    ASSERT_TRUE(uitest::pumpUntil([&] { return scan->isEnabled(); }));
    auto* resolution = qobject_cast<QComboBox*>(findIn(panel, "resolution"));
    auto* mode = qobject_cast<QComboBox*>(findIn(panel, "colourMode"));
    resolution->setCurrentIndex(resolution->findData(75u));
    mode->setCurrentIndex(mode->findText("Grey"));
    // If the panel did not offer 75, findData would give -1 and leave no current item, whose data
    // reads as 0. This stops the test before it scans with another resolution.
    ASSERT_EQ(resolution->currentData().toUInt(), 75u);
    QTest::mouseClick(scan, Qt::LeftButton);
    // The finished page shows up in the browser's list. If it does not, the panel's status text
    // explains why.
    ASSERT_TRUE(uitest::pumpUntil([&] { return browser().arrayImageProperties().size() == 1; }))
        << qobject_cast<QLabel*>(findIn(panel, "status"))->text().toStdString();
    // The scan request is still waiting for the window.
    EXPECT_FALSE(request_->done);
    // Closing the window lets the blocked request return. finished() then joins the worker, and
    // only after that may the plain members requested and error be read.
    QTest::mouseClick(findIn(panel, "close"), Qt::LeftButton);
    ASSERT_TRUE(request_->finished());
    EXPECT_TRUE(request_->requested) << std::hex << request_->error.code;

    Error e;
    auto page = Kelvo_ICAScanner::YsqICA_GetImageProperty(device_.get(), r_.get(), &e);
    ASSERT_TRUE(page);
    const auto& p = page->imageProperty;
    // The record asked for colour at 300 dpi, whereas the panel was set to grey at 75. One sample
    // of 8 bits and 75 dpi show that the panel's choice decides the page.
    EXPECT_EQ(p.samplesPerPixel, 1u);
    EXPECT_EQ(p.bitsPerSample, 8u);
    EXPECT_DOUBLE_EQ(p.xResolution, 75);
    EXPECT_GT(p.width, 0u);
    EXPECT_EQ(page->imageURL.extension(), ".tiff");
    // An independent reader agrees with what was handed out.
    const auto info = imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(page->imageURL));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(
        info.output.find("Image Width: " + std::to_string(p.width) + " Image Length: " + std::to_string(p.height)),
        std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Resolution: 75, 75 pixels/inch"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Samples/Pixel: 1"), std::string::npos) << info.output;
    // The panel's run hands out what came, then nothing, at once.
    Error none;
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_GetImageProperty(device_.get(), r_.get(), &none));
    // A null page without an error means the end of the pages, as opposed to a failed hand-out.
    EXPECT_FALSE(none.isSet());
    // The panel let the device go: a later session can open it.
    EXPECT_TRUE(uitest::pumpUntil([&] {
        auto d = sim::Simulator::shared().device("Vessa ZA210");
        return !d->hasOpenSession() && !d->delegate();
    }));
}

TEST_F(DriverWindowScan, RemovingTheScannerClosesTheWindowWithTheLostDeviceError) {
    request();
    auto host = windowtest::WindowRequest::shown();
    ASSERT_TRUE(host);
    // A driver's error does not close it.
    host->closeWindow(Error{YSQICA_ERROR_DOMAIN_ICADRIVER, -9923, "driver"});
    // Gives a wrong close time to happen before the window is found still open.
    uitest::pumpUntil([] { return false; }, 100);
    EXPECT_TRUE(host->window()->isVisible());
    EXPECT_FALSE(request_->done);
    // The same error domain that was refused above now closes the window, because the device is
    // gone.
    ASSERT_TRUE(sim::Simulator::shared().removeDevice("Vessa ZA210"));
    ASSERT_TRUE(request_->finished());
    EXPECT_FALSE(host->window()->isVisible());
    EXPECT_FALSE(request_->requested);
    // This is the code of the lost device and not the earlier -9923, so the refused close request
    // left no trace in the scan's result.
    EXPECT_EQ(request_->error.code, 0xF9200);
    EXPECT_EQ(request_->error.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
}

}  // namespace
