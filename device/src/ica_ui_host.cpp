/*
 * Shows a scanner's own view in a window and reports when that window closes. Kelvo_ICAUIOn keeps
 * window, view and observers in a shared State, which also serves as the window's delegate. The
 * constructor builds window and view on the main thread, displayUIofICA ties them to a device and
 * shows them, and a close runs through windowWillClose, which detaches the view and tells the
 * delegate on the device thread. Set the delegate before displayUIofICA, where the view receives
 * it. Without a toolkit both pointers stay null and displaying fails.
 */
#include "lorrow/ica_ui_host.h"

#include <filesystem>
#include <mutex>

#include "dispatch/runloop.h"
#include "foundation/notification.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/types.h"
#include "lorrow/browse_delegates.h"
#include "lorrow/ica_errors.h"
#include "ui/toolkit.h"

using foundation::Error;

Kelvo_ICAUIOnDelegate::~Kelvo_ICAUIOnDelegate() = default;
bool Kelvo_ICAUIOnDelegate::getRemoedInfo_EffectiveAfter1015() { return false; }

std::shared_ptr<ui::Window> Kelvo_ICAScanWindow::init() {
    auto toolkit = ui::toolkit();
    if (!toolkit) return nullptr;
    ui::WindowSpec spec;
    spec.contentRect = {0, 0, kWidth, kHeight};
    spec.styleMask = kStyleMask;
    // The opening size is also the smallest, so the view, made with the same size, does not get
    // less room than it starts with.
    spec.minSize = {kWidth, kHeight};
    return toolkit->makeWindow(spec);
}

std::shared_ptr<ui::ScannerDeviceView> Kelvo_ICAScanView::initWithFilename(const std::string& fileName) {
    auto toolkit = ui::toolkit();
    if (!toolkit) return nullptr;
    auto view = toolkit->makeScannerDeviceView({0, 0, Kelvo_ICAScanWindow::kWidth, Kelvo_ICAScanWindow::kHeight});
    if (!view) return nullptr;
    view->setTransferMode(imagecapture::TransferMode::MemoryBased);
    view->setHasDisplayModeSimple(false);
    view->setHasDisplayModeAdvanced(true);
    view->setMode(ui::ScannerViewMode::Advanced);
    view->setDisplaysDownloadsDirectoryControl(false);
    view->setDocumentName(fileName);  // memory transfer names the document
    view->setDisplaysPostProcessApplicationControl(false);
    return view;
}

// The host's state, shared with the window (as its delegate) and the
// notification observers. Window and view are touched on the main queue only.
struct Kelvo_ICAUIOn::State : ui::WindowDelegate, std::enable_shared_from_this<State> {
    std::string savePath;
    mutable std::mutex m;  // guards delegate
    std::weak_ptr<Kelvo_ICAUIOnDelegate> delegate;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ScannerDeviceView> view;
    foundation::ObserverGuard becomeActive;
    foundation::ObserverGuard resignActive;

    std::shared_ptr<Kelvo_ICAUIOnDelegate> currentDelegate() const {
        std::lock_guard<std::mutex> lock(m);
        // Gives null once the delegate is gone; otherwise the returned pointer keeps it alive
        // during the call.
        return delegate.lock();
    }

    void becameActive() {
        if (!window) return;
        window->setLevel(ui::kRaisedWindowLevel);
        // A hidden window is raised in level but not brought up, so switching to the application
        // does not open it.
        if (window->isVisible()) window->makeKeyAndOrderFront();
    }
    void resignedActive() {
        if (!window) return;
        window->setLevel(ui::kNormalWindowLevel);
        // Back at the normal level the window is ordered front without asking for the keyboard,
        // which now belongs to another application.
        window->orderFront();
    }

    void windowWillClose(ui::Window&) override {
        if (view) {
            // A scanner on the network is let go; a USB one stays connected.
            if (auto device = view->scannerDevice();
                device && device->transportType() == imagecapture::kTransportTypeTCPIP) {
                // The block owns a reference to the device, which stays valid until the device
                // thread gets to it.
                imagecapture::postToDeviceThread([device] { device->requestEjectOrDisconnect(); });
            }
            view->showDevice(nullptr);
            if (window) window->removeSubview(view);
            // A page the view handed to the device thread just before the
            // close is still taken in: the view lets its delegate and device
            // go on that thread, after the pages queued there.
            imagecapture::postToDeviceThread([view = view] {
                view->setDelegate({});
                view->setScannerDevice(nullptr);
            });
            // The block posted above holds its own reference, so the view lives on until it has
            // let go of its delegate and device.
            view.reset();
        }
        becomeActive.reset();
        resignActive.reset();
        // Posted after the block that detaches the view, so the delegate hears of the close behind
        // the pages already queued. It is told even when there was no view.
        if (auto d = currentDelegate()) {
            imagecapture::postToDeviceThread([d] { d->uion_windowClosed(); });
        }
    }
};

Kelvo_ICAUIOn::Kelvo_ICAUIOn(std::string savePath) : s_(std::make_shared<State>()) {
    s_->savePath = std::move(savePath);
    if (!ui::toolkit()) return;
    // The view gets the last part of the path: "/t/scans/page" names the document "page".
    const std::string name = std::filesystem::path(s_->savePath).filename().string();
    auto s = s_;
    ui::onMainThread([s, name] {
        s->window = Kelvo_ICAScanWindow::init();
        s->view = Kelvo_ICAScanView::initWithFilename(name);
    });
}

Kelvo_ICAUIOn::~Kelvo_ICAUIOn() {
    // The observers go first, so no activation notice reaches a window that is being taken down.
    s_->becomeActive.reset();
    s_->resignActive.reset();
    // Moved out of State, because blocks still queued may hold State longer than this object
    // lives; they then find null and do nothing.
    auto window = std::move(s_->window);
    auto view = std::move(s_->view);
    if (!window && !view) return;
    auto drop = [window, view]() mutable {
        if (view) {
            // The delegate is removed first, so that it gets no callbacks from the steps that
            // follow.
            view->setDelegate({});
            view->showDevice(nullptr);
            view->setScannerDevice(nullptr);
        }
        view.reset();
        window.reset();
    };
    if (ui::isMainThread()) {
        drop();
    } else {
        // Posted and not waited for, so a destructor on another thread does not block on the main
        // thread.
        ui::postToMainThread(std::move(drop));
    }
}

void Kelvo_ICAUIOn::setDelegate(std::weak_ptr<Kelvo_ICAUIOnDelegate> d) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->delegate = std::move(d);
}

std::shared_ptr<Kelvo_ICAUIOnDelegate> Kelvo_ICAUIOn::delegate() const { return s_->currentDelegate(); }

bool Kelvo_ICAUIOn::displayUIofICA(const std::shared_ptr<imagecapture::ICScannerDevice>& device) {
    // The call below waits for the main thread's answer, and the device thread must not stand
    // still for that.
    if (!s_->window || !s_->view || !device || imagecapture::isDeviceThread()) return false;
    auto s = s_;
    return ui::onMainThread([s, device] {
        // Tested again, as the window may have gone between the first test and this block.
        if (!s->window || !s->view) return false;
        s->window->setDelegate(s->weak_from_this());
        s->window->setTitle(device->name());
        s->view->setAutoresizingMask(ui::kViewWidthSizable | ui::kViewHeightSizable);
        // A delegate that is not an ICScannerViewDelegate gives null here: the view then has none,
        // while the close is still reported to it through State.
        s->view->setDelegate(std::dynamic_pointer_cast<imagecapture::ICScannerViewDelegate>(s->currentDelegate()));
        s->view->setScannerDevice(device);
        s->view->showDevice(device);
        s->window->addSubview(s->view);
        s->window->resizeSubviews();
        auto& centre = foundation::NotificationCenter::defaultCenter();
        // State owns the observers, so a strong reference in their blocks would form a cycle and
        // keep it alive for good.
        std::weak_ptr<State> weak = s;
        s->becomeActive = foundation::ObserverGuard(centre, centre.addObserver(
                                                                YSQICA_NOTIFICATION_APP_BECOME_ACTIVE, nullptr,
                                                                [weak](const foundation::Notification&) {
                                                                    if (auto st = weak.lock()) st->becameActive();
                                                                },
                                                                dispatch::mainLoop()));
        s->resignActive = foundation::ObserverGuard(centre, centre.addObserver(
                                                                YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE, nullptr,
                                                                [weak](const foundation::Notification&) {
                                                                    if (auto st = weak.lock()) st->resignedActive();
                                                                },
                                                                dispatch::mainLoop()));
        centre.post(ui::kApplicationDidBecomeActiveNotification, s->window.get());
        s->window->center();
        s->window->orderFrontRegardless();
        s->window->makeKeyAndOrderFront();
        return true;
    });
}

void Kelvo_ICAUIOn::closeWindow(const Error& error) {
    if (!s_->window) return;
    // An error of the layer's own domain closes the window by itself. For other domains the
    // delegate decides, and its base class answers no.
    bool close = error.domain == YSQICA_ERROR_DOMAIN_YSQICA;
    if (!close) {
        auto d = s_->currentDelegate();
        close = d && d->getRemoedInfo_EffectiveAfter1015();
    }
    if (!close) return;
    auto s = s_;
    // Returns before the window is closed; the clean-up then happens in windowWillClose on the
    // main thread.
    ui::postToMainThread([s] {
        if (s->window) s->window->close();
    });
}

// Both calls touch the window directly, so they belong on the main thread.
void Kelvo_ICAUIOn::appBecomeActiveFromMain() { s_->becameActive(); }
void Kelvo_ICAUIOn::appResignActiveFromMain() { s_->resignedActive(); }

const std::string& Kelvo_ICAUIOn::savePath() const { return s_->savePath; }
std::shared_ptr<ui::Window> Kelvo_ICAUIOn::window() const { return s_->window; }
std::shared_ptr<ui::ScannerDeviceView> Kelvo_ICAUIOn::view() const { return s_->view; }
