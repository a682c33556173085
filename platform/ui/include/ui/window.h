// Windows and the views inside them, as the device layer and the application
// use them, without a toolkit: the toolkit library the program links (Qt)
// implements them and installs itself (toolkit.h). Every method runs on the
// main queue.
#pragma once

#include <memory>
#include <string>

#include "ui/export.h"

namespace ui {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    Size size() const { return {width, height}; }
    bool operator==(const Rect&) const = default;
};

// Style bits of a window.
enum WindowStyle : unsigned {
    kWindowStyleTitled = 1,
    kWindowStyleClosable = 2,
    kWindowStyleMiniaturizable = 4,
    kWindowStyleResizable = 8,
};

// Levels: normal windows, and windows kept above the normal ones.
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kRaisedWindowLevel = 1;

// How a view follows its window's size: bits of the autoresizing mask.
enum AutoresizingMask : unsigned {
    kViewMinXMargin = 1,
    kViewWidthSizable = 2,
    kViewMaxXMargin = 4,
    kViewMinYMargin = 8,
    kViewHeightSizable = 16,
    kViewMaxYMargin = 32,
};

// A view placed in a window's content.
class UI_EXPORT View {
  public:
    virtual ~View();
    virtual Rect frame() const = 0;
    virtual unsigned autoresizingMask() const = 0;
    virtual void setAutoresizingMask(unsigned mask) = 0;
};

class Window;

class UI_EXPORT WindowDelegate {
  public:
    virtual ~WindowDelegate();
    // The window is about to close (by the user, by a control or by close()).
    virtual void windowWillClose(Window& window);
};

class UI_EXPORT Window {
  public:
    virtual ~Window();

    virtual void setDelegate(std::weak_ptr<WindowDelegate> delegate) = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // The content area, in points; its origin is the window's place on screen.
    virtual Rect contentRect() const = 0;
    virtual Size minSize() const = 0;
    virtual unsigned styleMask() const = 0;
    virtual int level() const = 0;
    virtual void setLevel(int level) = 0;

    // Adds a view to the content, at its frame.
    virtual void addSubview(const std::shared_ptr<View>& view) = 0;
    // Removes it again (nothing when it is not there).
    virtual void removeSubview(const std::shared_ptr<View>& view) = 0;
    // Lays the content's views out again by their autoresizing masks.
    virtual void resizeSubviews() = 0;

    // Moves the window to the centre of its screen.
    virtual void center() = 0;
    // Shows the window above the others, whether the program is active or not.
    virtual void orderFrontRegardless() = 0;
    virtual void orderFront() = 0;
    // Shows it and makes it the window that takes the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKeyWindow() const = 0;
    // Closes it: the delegate hears windowWillClose first. The window object
    // stays usable (it is never released by closing); its owner drops it.
    virtual void close() = 0;
};

}  // namespace ui
