/*
 * Holds the process-wide toolkit and the maker of scanner views, both guarded by one mutex, and
 * passes main-thread checks and posts on to the dispatch main loop. Until they are set, the
 * getters give null.
 */
#include <mutex>

#include "ui/scanner_device_view.h"
#include "ui/toolkit.h"
#include "ui/window.h"

namespace ui {

View::~View() = default;
WindowDelegate::~WindowDelegate() = default;
void WindowDelegate::windowWillClose(Window&) {}
Window::~Window() = default;
Toolkit::~Toolkit() = default;

namespace {

std::mutex& toolkitMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Toolkit>& toolkitSlot() {
    static std::shared_ptr<Toolkit> slot;
    return slot;
}

ScannerDeviceViewMaker& makerSlot() {
    static ScannerDeviceViewMaker slot;
    return slot;
}

}  // namespace

void setToolkit(std::shared_ptr<Toolkit> toolkit) {
    // Declared before the lock, so it is destroyed after the unlock: a toolkit whose destructor
    // calls toolkit() would otherwise deadlock.
    std::shared_ptr<Toolkit> previous;
    std::lock_guard<std::mutex> lock(toolkitMutex());
    previous = std::exchange(toolkitSlot(), std::move(toolkit));
}

void setScannerDeviceViewMaker(ScannerDeviceViewMaker maker) {
    std::lock_guard<std::mutex> lock(toolkitMutex());
    makerSlot() = std::move(maker);
}

std::shared_ptr<ScannerDeviceView> makeScannerDeviceViewOfMaker(const Rect& frame) {
    ScannerDeviceViewMaker maker;
    {
        // Only the copy is made under the lock; the maker runs outside it and may itself call
        // toolkit().
        std::lock_guard<std::mutex> lock(toolkitMutex());
        maker = makerSlot();
    }
    return maker ? maker(frame) : nullptr;
}

std::shared_ptr<Toolkit> toolkit() {
    std::lock_guard<std::mutex> lock(toolkitMutex());
    return toolkitSlot();
}

bool isMainThread() { return dispatch::mainLoop()->isCurrent(); }

bool postToMainThread(dispatch::Task f) { return dispatch::mainLoop()->post(std::move(f)); }

}  // namespace ui
