#include <mutex>

#include "ui/scanner_device_view.h"
#include "ui/toolkit.h"
#include "ui/window.h"

namespace ui {

View::~View() = default;
WindowDelegate::~WindowDelegate() = default;
void WindowDelegate::windowWillClose(Window&) {}
Window::~Window() = default;
ScannerDeviceView::~ScannerDeviceView() = default;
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

}  // namespace

void setToolkit(std::shared_ptr<Toolkit> toolkit) {
    std::shared_ptr<Toolkit> previous;
    std::lock_guard<std::mutex> lock(toolkitMutex());
    previous = std::exchange(toolkitSlot(), std::move(toolkit));
}

std::shared_ptr<Toolkit> toolkit() {
    std::lock_guard<std::mutex> lock(toolkitMutex());
    return toolkitSlot();
}

bool isMainThread() { return dispatch::mainLoop()->isCurrent(); }

bool postToMainThread(dispatch::Task f) { return dispatch::mainLoop()->post(std::move(f)); }

}  // namespace ui
