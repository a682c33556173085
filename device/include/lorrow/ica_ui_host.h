// The host of the driver's own scanning panel: a window of its own with the
// scanner view of one scanner, kept in step with the application's
// activation, whose closing ends the browser's wait. The window and the view
// come from the toolkit the program installed (ui/toolkit.h); a headless
// program has none, and nothing is shown. Its widgets live on the main queue:
// every entry point hops there (the constructor and showing wait for it,
// close requests and teardown are queued), and its calls to the device and
// to the browser go through the device thread. (The network selection's
// hand-over to the agent, once declared here too: lorrow/ica_apple_event.h.)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appleevents/descriptor.h"
#include "foundation/error.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/ica_apple_event.h"
#include "lorrow/ica_device_records.h"
#include "ui/scanner_device_view.h"
#include "ui/window.h"

class LORROW_EXPORT Kelvo_ICAUIOnDelegate {
  public:
    virtual ~Kelvo_ICAUIOnDelegate();
    // The window closed; called on the device thread.
    virtual void uion_windowClosed() = 0;
    // Whether the scan's device went away; a close request with a driver
    // error closes the window only then. Called on the requesting thread.
    virtual bool getRemoedInfo_EffectiveAfter1015();
};

// The window: content at (0, 0), 800 x 600 points, titled, closable and
// resizable (style 11), at least 800 x 600, never released by closing.
class LORROW_EXPORT Kelvo_ICAScanWindow {
  public:
    static constexpr double kWidth = 800;
    static constexpr double kHeight = 600;
    static constexpr unsigned kStyleMask =
        ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleResizable;
    // On the main queue; null without a toolkit.
    static std::shared_ptr<ui::Window> init();
};

// The view: frame (0, 0, 800, 600), memory transfer, the advanced display
// mode only, no downloads-folder or post-process application control, the
// document named after the file.
class LORROW_EXPORT Kelvo_ICAScanView {
  public:
    // On the main queue; null without a toolkit or when it has no scanner view.
    static std::shared_ptr<ui::ScannerDeviceView> initWithFilename(const std::string& fileName);
};

class LORROW_EXPORT Kelvo_ICAUIOn {
  public:
    // Copies the path and makes the window and a view named after the path's
    // last component (waiting for the main queue); without a toolkit neither.
    explicit Kelvo_ICAUIOn(std::string savePath);
    // Lets the window and the view go on the main queue.
    ~Kelvo_ICAUIOn();
    Kelvo_ICAUIOn(const Kelvo_ICAUIOn&) = delete;
    Kelvo_ICAUIOn& operator=(const Kelvo_ICAUIOn&) = delete;

    // The browser core. It is also made the view's delegate (it takes the
    // pages) when it is a scanner-view delegate.
    void setDelegate(std::weak_ptr<Kelvo_ICAUIOnDelegate> d);
    std::shared_ptr<Kelvo_ICAUIOnDelegate> delegate() const;
    // Shows the view for the device and brings the window to the front,
    // waiting for the main queue; false when nothing was shown (no window or
    // no view). Not on the device thread.
    bool displayUIofICA(const std::shared_ptr<imagecapture::ICScannerDevice>& device);
    // A close request, from any thread: the window closes when the error is
    // the device layer's own, or when the delegate reports the device gone;
    // otherwise it stays open.
    void closeWindow(const foundation::Error& error);
    // The application became active or resigned (its in-process
    // notifications, observed while the window shows); on the main queue.
    void appBecomeActiveFromMain();
    void appResignActiveFromMain();

    const std::string& savePath() const;
    std::shared_ptr<ui::Window> window() const;
    std::shared_ptr<ui::ScannerDeviceView> view() const;

    struct State;

  private:
    std::shared_ptr<State> s_;
};
