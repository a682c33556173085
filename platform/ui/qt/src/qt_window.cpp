// Windows of the Qt toolkit. A window is a top-level QWidget whose client
// area is the content; views are child widgets placed at their frames (y
// grows downwards) and moved and sized with the window by their autoresizing
// masks. Level 1 keeps the window above normal windows.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

namespace {

// Passes Qt's virtual event handlers on to callbacks that QtWindow sets and clears. The close
// event is accepted whatever the callback does, so a close cannot be refused from there.
class WindowWidget final : public QWidget {
  public:
    std::function<void()> onClose;
    std::function<void()> onResize;

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (onClose) onClose();
        event->accept();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) onResize();
    }
};

// CustomizeWindowHint turns off Qt's default decorations, so a window gets just the title and
// buttons its style asks for. The resizable bit gives only the maximize button here; the
// constructor fixes the size of a window without it.
Qt::WindowFlags flagsFor(unsigned style, int level) {
    Qt::WindowFlags f = Qt::Window | Qt::CustomizeWindowHint;
    if (style & kWindowStyleTitled) f |= Qt::WindowTitleHint;
    if (style & kWindowStyleClosable) f |= Qt::WindowCloseButtonHint;
    if (style & kWindowStyleMiniaturizable) f |= Qt::WindowMinimizeButtonHint;
    if (style & kWindowStyleResizable) f |= Qt::WindowMaximizeButtonHint;
    if (level > kNormalWindowLevel) f |= Qt::WindowStaysOnTopHint;
    return f;
}

// Fractions are cut off, not rounded: a width of 100.7 becomes 100.
QRect toQRect(const Rect& r) {
    return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
}

// Owns its top-level widget and shares ownership of the views placed in it. The widget reaches
// back through weak pointers only, so it does not keep the window alive.
class QtWindow final : public Window, public std::enable_shared_from_this<QtWindow> {
  public:
    explicit QtWindow(const WindowSpec& spec) : style_(spec.styleMask), minSize_(spec.minSize) {
        widget_ = new WindowWidget;
        // A closed window is only hidden, so orderFront() can show it again.
        widget_->setAttribute(Qt::WA_DeleteOnClose, false);
        widget_->setWindowFlags(flagsFor(style_, level_));
        widget_->setWindowTitle(QString::fromStdString(spec.title));
        widget_->setGeometry(toQRect(spec.contentRect));
        // The starting point from which resizeSubviews() measures the first change of size.
        laidOut_ = widget_->size();
        if (minSize_.width > 0 || minSize_.height > 0) {
            widget_->setMinimumSize(static_cast<int>(minSize_.width), static_cast<int>(minSize_.height));
        }
        if ((style_ & kWindowStyleResizable) == 0) widget_->setFixedSize(widget_->size());
    }

    // Kept out of the constructor because weak_from_this() yields nothing until a shared pointer
    // owns the object; makeWindow() calls it right after.
    void connect() {
        std::weak_ptr<QtWindow> weak = weak_from_this();
        widget_->onClose = [weak] {
            if (auto self = weak.lock()) self->willClose();
        };
        widget_->onResize = [weak] {
            if (auto self = weak.lock()) self->resizeSubviews();
        };
    }

    // The last reference may be dropped on another thread, so the widget work is packed into a
    // closure that runs here on the main thread and is posted there otherwise. The closure holds
    // the views and a guarded pointer, and uses nothing of this object, which is gone by the time
    // a posted one runs.
    ~QtWindow() override {
        QPointer<WindowWidget> w = widget_;
        if (!w) return;
        w->onClose = nullptr;
        w->onResize = nullptr;
        // Widgets are destroyed on the GUI thread only. The views keep their
        // widgets: they are taken out before the window goes, and the views
        // themselves are let go there too.
        auto drop = [w, views = std::move(subviews_)] {
            for (const auto& s : views) {
                if (auto* holder = dynamic_cast<WidgetView*>(s.view.get()); holder != nullptr && holder->widget()) {
                    holder->widget()->hide();
                    holder->widget()->setParent(nullptr);
                }
            }
            delete w.data();
        };
        if (isMainThread()) {
            drop();
        } else {
            postToMainThread(std::move(drop));
        }
    }

    QWidget* widget() const { return widget_.data(); }

    void setDelegate(std::weak_ptr<WindowDelegate> delegate) override { delegate_ = std::move(delegate); }
    std::string title() const override { return widget_ ? widget_->windowTitle().toStdString() : std::string(); }
    void setTitle(const std::string& title) override {
        if (widget_) widget_->setWindowTitle(QString::fromStdString(title));
    }
    Rect contentRect() const override {
        if (!widget_) return {};
        // geometry() leaves out the window's frame, so this is the client area in screen
        // coordinates.
        const QRect g = widget_->geometry();
        return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    }
    Size minSize() const override { return minSize_; }
    unsigned styleMask() const override { return style_; }
    int level() const override { return level_; }
    void setLevel(int level) override {
        // Without a widget the level is just remembered.
        if (level == level_ || !widget_) {
            level_ = level;
            return;
        }
        level_ = level;
        const Qt::WindowFlags flags = flagsFor(style_, level_);
        if (QWindow* native = widget_->windowHandle(); native != nullptr && widget_->isVisible()) {
            // A shown window changes in place: QWidget::setWindowFlags would
            // hide it and show it again, which a window manager frames anew
            // (and a click meanwhile is lost). The level follows each change
            // of the application's activation.
            widget_->overrideWindowFlags(flags);
            native->setFlags(flags);
            return;
        }
        // A window that is not shown has nothing to lose from the hiding that setWindowFlags does.
        widget_->setWindowFlags(flags);
    }

    // A view that is not a WidgetView, or has no widget, is ignored.
    void addSubview(const std::shared_ptr<View>& view) override {
        auto* holder = dynamic_cast<WidgetView*>(view.get());
        if (holder == nullptr || holder->widget() == nullptr || !widget_) return;
        // Adding a view again moves it to the end of the list with its current frame instead of
        // listing it twice.
        removeSubview(view);
        QWidget* child = holder->widget();
        child->setParent(widget_);
        const Rect f = view->frame();
        child->setGeometry(toQRect(f));
        // setParent() hides a widget, so it has to be shown explicitly.
        child->show();
        subviews_.push_back({view, f});
    }

    // Does nothing for a view that is not in this window. Clearing the parent keeps the widget
    // from being deleted along with the window.
    void removeSubview(const std::shared_ptr<View>& view) override {
        auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const Sub& s) { return s.view == view; });
        if (it == subviews_.end()) return;
        if (auto* holder = dynamic_cast<WidgetView*>(view.get()); holder != nullptr && holder->widget() != nullptr) {
            holder->widget()->hide();
            holder->widget()->setParent(nullptr);
        }
        subviews_.erase(it);
    }

    // Works from the difference to the last laid-out size, then makes the present size the new
    // base, so a second call without a resize moves nothing.
    void resizeSubviews() override {
        if (!widget_) return;
        const QSize now = widget_->size();
        const double dw = now.width() - laidOut_.width();
        const double dh = now.height() - laidOut_.height();
        laidOut_ = now;
        for (auto& s : subviews_) {
            // Example: the window goes from 400 to 500 wide and the mask frees the width and the
            // right margin. Each gets 50, so the view grows by 50 and its x stays.
            const unsigned mask = s.view->autoresizingMask();
            grow(mask & kViewMinXMargin, mask & kViewWidthSizable, mask & kViewMaxXMargin, dw, &s.frame.x,
                 &s.frame.width);
            grow(mask & kViewMinYMargin, mask & kViewHeightSizable, mask & kViewMaxYMargin, dh, &s.frame.y,
                 &s.frame.height);
            if (auto* holder = dynamic_cast<WidgetView*>(s.view.get()); holder != nullptr && holder->widget()) {
                // Only the widget gets whole pixels; s.frame keeps the fractions, so small shares
                // add up over many resizes.
                holder->widget()->setGeometry(toQRect(s.frame));
            }
        }
    }

    void center() override {
        if (!widget_) return;
        QScreen* screen = widget_->screen() != nullptr ? widget_->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr) return;
        // The frame with its title bar is centred, in the area that panels leave free, and move()
        // takes the frame's corner as well. A 400 by 300 frame on a free 1920 by 1080 area at the
        // origin lands at 760, 390.
        QRect frame = widget_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        widget_->move(frame.topLeft());
    }
    void orderFrontRegardless() override { orderFront(); }
    void orderFront() override {
        if (!widget_) return;
        // Showing the window arms willClose() again for the next close.
        closed_ = false;
        widget_->show();
        widget_->raise();
    }
    void makeKeyAndOrderFront() override {
        if (!widget_) return;
        orderFront();
        widget_->activateWindow();
    }
    bool isVisible() const override { return widget_ && widget_->isVisible(); }
    bool isKeyWindow() const override { return widget_ && widget_->isActiveWindow(); }
    void close() override {
        // Goes through closeEvent(), so the delegate hears of it just as when the user closes the
        // window.
        if (widget_) widget_->close();
    }

  private:
    struct Sub {
        std::shared_ptr<View> view;
        // The frame as last laid out, in fractions of pixels. It starts as the view's own frame
        // and is then changed only by resizeSubviews().
        Rect frame;
    };

    // Shares a change of the window's size out among the flexible parts of
    // one axis: the margin before, the size and the margin after.
    static void grow(bool before, bool size, bool after, double delta, double* origin, double* length) {
        const int parts = int(before) + int(size) + int(after);
        if (parts == 0 || delta == 0) return;
        const double share = delta / parts;
        if (before) *origin += share;
        if (size) *length = std::max(0.0, *length + share);
    }

    // Qt sends close events to hidden widgets too, so the flag keeps a repeated close() from
    // telling the delegate twice. It is set before the call, so a delegate that calls close()
    // itself does not come back here.
    void willClose() {
        if (closed_) return;  // one close per showing
        closed_ = true;
        if (auto d = delegate_.lock()) d->windowWillClose(*this);
    }

    // Becomes null if Qt deletes the widget first, which is why the methods test it before use.
    QPointer<WindowWidget> widget_;
    std::weak_ptr<WindowDelegate> delegate_;
    unsigned style_;
    Size minSize_;
    int level_ = kNormalWindowLevel;
    bool closed_ = false;
    QSize laidOut_;
    std::vector<Sub> subviews_;
};

class QtToolkit final : public Toolkit {
  public:
    std::shared_ptr<Window> makeWindow(const WindowSpec& spec) override {
        auto window = std::make_shared<QtWindow>(spec);
        window->connect();
        return window;
    }
    std::shared_ptr<ScannerDeviceView> makeScannerDeviceView(const Rect& frame) override {
        return makeScannerDeviceViewOfMaker(frame);
    }
};

// One toolkit serves the whole process, so installing again sets the same object.
std::shared_ptr<QtToolkit> qtToolkit() {
    static const auto toolkit = std::make_shared<QtToolkit>();
    return toolkit;
}

}  // namespace

// May be called again on the GUI thread: the binding then just reports true, and a new modal
// runner replaces the old one.
bool install() {
    if (!bindMainQueue()) return false;
    setToolkit(qtToolkit());
    installModalRunner();
    return true;
}

void setScannerDeviceViewMaker(ScannerDeviceViewMaker maker) { ui::setScannerDeviceViewMaker(std::move(maker)); }

// The pointer form of the cast gives null for another toolkit's window. The window keeps ownership
// of the widget returned.
QWidget* widgetOf(const Window& window) {
    const auto* w = dynamic_cast<const QtWindow*>(&window);
    return w != nullptr ? w->widget() : nullptr;
}

}  // namespace ui::qt
