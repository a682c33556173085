// Windows of the Qt toolkit: style and level as window flags, sizes, views
// that follow the window, and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <memory>

#include "ui/qt/qt_toolkit.h"
#include "ui/toolkit.h"
#include "uitest/qt_app.h"

namespace {

using ui::Rect;

// The application has to exist first, since creating it is what installs the toolkit used on the
// next line.
std::shared_ptr<ui::Window> makeWindow(unsigned style, ui::Size min = {}) {
    uitest::app();
    return ui::toolkit()->makeWindow({Rect{0, 0, 800, 600}, style, min, "Scanner"});
}

TEST(Window, StyleAndLevelBecomeTheWindowFlags) {
    struct Case {
        unsigned style;
        int level;
        bool title, close, minimise, maximise, onTop, fixedSize;
    };
    // The rows differ in one aspect at a time. The first two share a style and differ in level,
    // which may change nothing but the stay-on-top flag. The last two lack the resizable bit, so
    // they expect no maximise button and a fixed size; the last adds the minimise button.
    const Case cases[] = {
        {ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleResizable, 0, true, true, false, true,
         false, false},
        {ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleResizable, 1, true, true, false, true,
         true, false},
        {ui::kWindowStyleTitled, 0, true, false, false, false, false, true},
        {ui::kWindowStyleTitled | ui::kWindowStyleMiniaturizable, 0, true, false, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "style " << c.style << " level " << c.level);
        auto w = makeWindow(c.style);
        w->setLevel(c.level);
        QWidget* q = ui::qt::widgetOf(*w);
        ASSERT_NE(q, nullptr);
        const Qt::WindowFlags f = q->windowFlags();
        EXPECT_TRUE(f.testFlag(Qt::Window));
        EXPECT_EQ(f.testFlag(Qt::WindowTitleHint), c.title);
        EXPECT_EQ(f.testFlag(Qt::WindowCloseButtonHint), c.close);
        EXPECT_EQ(f.testFlag(Qt::WindowMinimizeButtonHint), c.minimise);
        EXPECT_EQ(f.testFlag(Qt::WindowMaximizeButtonHint), c.maximise);
        EXPECT_EQ(f.testFlag(Qt::WindowStaysOnTopHint), c.onTop);
        // A widget cannot be resized when its minimum and maximum sizes are equal, so equality
        // stands for a fixed size.
        EXPECT_EQ(q->minimumSize() == q->maximumSize(), c.fixedSize);
        EXPECT_EQ(w->styleMask(), c.style);
        EXPECT_EQ(w->level(), c.level);
        EXPECT_EQ(w->title(), "Scanner");
    }
}

TEST(Window, ContentSizeAndMinimumHold) {
    auto w = makeWindow(ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleResizable, {800, 600});
    w->center();
    w->makeKeyAndOrderFront();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    EXPECT_EQ(w->contentRect().size(), (ui::Size{800, 600}));
    EXPECT_EQ(w->minSize(), (ui::Size{800, 600}));
    QWidget* q = ui::qt::widgetOf(*w);
    // 500 by 400 lies below the minimum of 800 by 600 and is raised to it; 1000 by 700 lies above
    // and is taken as it is.
    q->resize(500, 400);
    EXPECT_EQ(q->size(), QSize(800, 600));
    q->resize(1000, 700);
    EXPECT_EQ(w->contentRect().size(), (ui::Size{1000, 700}));
}

// Counts the hides of a widget.
class Hides : public QObject {
  public:
    int count = 0;
    // Returning false lets the event go on to the widget, so counting does not alter what is being
    // tested.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Hide) ++count;
        return false;
    }
};

// The level follows the application's activation: a shown window changes it
// in place, never hidden and shown again (a window manager would frame it
// anew, and a click meanwhile would be lost).
TEST(Window, ALevelChangeKeepsAShownWindowShownInPlace) {
    auto w = makeWindow(ui::kWindowStyleTitled | ui::kWindowStyleClosable | ui::kWindowStyleResizable);
    w->orderFront();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    const Rect before = w->contentRect();
    QWidget* q = ui::qt::widgetOf(*w);
    // A window that is torn down and created anew would normally get another native handle, so an
    // unchanged one shows that the change was made in place.
    const WId native = q->winId();
    Hides hides;
    q->installEventFilter(&hides);
    // Goes up, down and up again, so that both directions are covered and the second raise starts
    // from a window that has already been changed.
    for (int level : {1, 0, 1}) {
        w->setLevel(level);
        uitest::pump();
        EXPECT_TRUE(w->isVisible()) << level;
        EXPECT_EQ(hides.count, 0) << level;
        EXPECT_EQ(q->winId(), native) << level;
        // The native window and the widget each keep their own flags; both are checked, because a
        // change made to one alone would leave them disagreeing.
        EXPECT_EQ(q->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), level == 1);
        EXPECT_EQ(ui::qt::widgetOf(*w)->windowFlags().testFlag(Qt::WindowStaysOnTopHint), level == 1);
        EXPECT_EQ(w->contentRect(), before);
    }
}

// The smallest view the Qt windows accept: a bare widget with a frame and a mask. frame() keeps
// returning the initial rectangle, so the tests read the widget's geometry to see where it has
// moved.
class Box : public ui::View, public ui::qt::WidgetView {
  public:
    Box(Rect frame, unsigned mask) : frame_(frame), mask_(mask), widget_(new QWidget) {}
    // The widget may already have been destroyed along with a parent window. The QPointer is null
    // then, and deleting null does nothing.
    ~Box() override { delete widget_.data(); }
    Rect frame() const override { return frame_; }
    unsigned autoresizingMask() const override { return mask_; }
    void setAutoresizingMask(unsigned mask) override { mask_ = mask; }
    QWidget* widget() const override { return widget_.data(); }

  private:
    Rect frame_;
    unsigned mask_;
    QPointer<QWidget> widget_;
};

// Growing from 800x600 to 1000x700 adds 200 across and 100 down. The filling view takes it all as
// size. The corner view takes it as leading margin: 700 + 200 = 900 and 500 + 100 = 600. The
// centred view splits it between both sides: 300 + 100 = 400 and 200 + 50 = 250.
TEST(Window, ViewsFollowTheWindowByTheirMasks) {
    auto w = makeWindow(ui::kWindowStyleTitled | ui::kWindowStyleResizable, {800, 600});
    auto filling = std::make_shared<Box>(Rect{0, 0, 800, 600}, ui::kViewWidthSizable | ui::kViewHeightSizable);
    auto corner = std::make_shared<Box>(Rect{700, 500, 100, 100}, ui::kViewMinXMargin | ui::kViewMinYMargin);
    auto centred = std::make_shared<Box>(Rect{300, 200, 200, 200}, ui::kViewMinXMargin | ui::kViewMaxXMargin |
                                                                       ui::kViewMinYMargin | ui::kViewMaxYMargin);
    for (const auto& v : {filling, corner, centred}) w->addSubview(v);
    w->orderFront();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    ui::qt::widgetOf(*w)->resize(1000, 700);
    uitest::pump();
    EXPECT_EQ(filling->widget()->geometry(), QRect(0, 0, 1000, 700));
    EXPECT_EQ(corner->widget()->geometry(), QRect(900, 600, 100, 100));
    EXPECT_EQ(centred->widget()->geometry(), QRect(400, 250, 200, 200));
    // A removed view no longer moves.
    w->removeSubview(corner);
    // Without a parent the widget belongs to its box alone again, which deletes it at the end.
    EXPECT_EQ(corner->widget()->parentWidget(), nullptr);
    // Shrinking back moves the filling view, while the removed one keeps the 900, 600 it had
    // reached.
    ui::qt::widgetOf(*w)->resize(800, 600);
    uitest::pump();
    EXPECT_EQ(filling->widget()->geometry(), QRect(0, 0, 800, 600));
    EXPECT_EQ(corner->widget()->geometry(), QRect(900, 600, 100, 100));
}

struct CloseCounter : ui::WindowDelegate {
    int closes = 0;
    void windowWillClose(ui::Window&) override { ++closes; }
};

TEST(Window, ClosingTellsTheDelegateOncePerShowingAndKeepsTheWindow) {
    auto w = makeWindow(ui::kWindowStyleTitled | ui::kWindowStyleClosable);
    auto counter = std::make_shared<CloseCounter>();
    w->setDelegate(counter);
    w->orderFront();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    w->close();
    // The window is already hidden, so this second call must not reach the delegate; the count
    // stays at 1.
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(counter->closes, 1);
    // Still usable: shown again, closed by the user this time.
    w->makeKeyAndOrderFront();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    // Closes through the widget, the way Qt handles the title bar's button. The delegate is told
    // within the call, so the count is 2 without turning the loop.
    ui::qt::widgetOf(*w)->close();
    EXPECT_EQ(counter->closes, 2);
}

}  // namespace
