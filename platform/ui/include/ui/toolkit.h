// The toolkit a program with a user interface installs (Qt, ui_qt), and the
// main queue its windows live on. Without one the program is headless: no
// window can be made, and code that would show one says it did not.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "dispatch/runloop.h"
#include "ui/export.h"
#include "ui/scanner_device_view.h"
#include "ui/window.h"

namespace ui {

// Posted (in-process, the window as its object) when a window that asks
// for the program's attention is brought forward.
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActive";

// What a window is made with.
struct WindowSpec {
    Rect contentRect;  // origin and size of the content, in points
    unsigned styleMask = kWindowStyleTitled | kWindowStyleClosable;
    Size minSize;  // smallest content size; 0 x 0 for none
    std::string title;
};

class UI_EXPORT Toolkit {
  public:
    virtual ~Toolkit();
    // Called on the main queue. Null when the window cannot be made.
    virtual std::shared_ptr<Window> makeWindow(const WindowSpec& spec) = 0;
    // The scanner view for a window, showing the panel of the device's
    // backend; called on the main queue. Null when the toolkit has none.
    virtual std::shared_ptr<ScannerDeviceView> makeScannerDeviceView(const Rect& frame) = 0;
};

// How scanner views are made: by the library that holds the image-capture
// backends (the device layer), whose panels must run on its own image-capture
// layer. A toolkit's makeScannerDeviceView asks it.
using ScannerDeviceViewMaker = std::function<std::shared_ptr<ScannerDeviceView>(const Rect& frame)>;
UI_EXPORT void setScannerDeviceViewMaker(ScannerDeviceViewMaker maker);
// A view of the installed maker; null without one.
UI_EXPORT std::shared_ptr<ScannerDeviceView> makeScannerDeviceViewOfMaker(const Rect& frame);

// Installs the toolkit (null removes it); the installer has bound the main
// queue to the toolkit's event loop first.
UI_EXPORT void setToolkit(std::shared_ptr<Toolkit> toolkit);
UI_EXPORT std::shared_ptr<Toolkit> toolkit();

// True on the main queue's thread.
UI_EXPORT bool isMainThread();

// Runs f on the main queue and returns its result: directly on the main
// thread, else by waiting for it. Only with a toolkit installed (which keeps
// the main queue turning); never from the device thread, which waits for no
// other thread's loop.
template <class F>
auto onMainThread(F&& f) -> std::invoke_result_t<F&> {
    if (isMainThread()) return f();
    return dispatch::mainLoop()->sync(std::forward<F>(f));
}

// Queues f on the main queue; false when it no longer runs tasks.
UI_EXPORT bool postToMainThread(dispatch::Task f);

}  // namespace ui
