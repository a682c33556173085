// The preferences window on the settings model's production tables, for each
// device fixture: every tab and every row is visited, each page lays out
// without overlaps or clipped captions inside the page area, and closing
// gives the model back its earlier page. With ORB_RENDER_DIR set, each page
// is also written there as a PNG.
#include <QtTest/qtestspontaneevent.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <cstdlib>

#include "engine_test.h"
#include "model_fixture.h"
#include "settingsui/icon_table.h"
#include "settingsui/preferences_window.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

// The parameter is an index into kDevices. INSTANTIATE_TEST_SUITE_P at the end of the file
// supplies it, so each TEST_P body runs once for each index.
class PreferencesSweepTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// Text fields and read-only path boxes with no caption, check box or radio
// button before them on their row: a person cannot tell what they hold.
std::vector<std::string> UnlabelledFields(QWidget* page) {
    std::vector<std::string> out;
    const auto all = page->findChildren<QWidget*>();
    for (QWidget* f : all) {
        // Limited to visible direct children of the page: geometry() is relative to the parent, so
        // rectangles can be compared between siblings alone. The line edit inside an editable
        // combo box, for example, has another parent and is skipped.
        if (!f->isVisible() || f->parentWidget() != page) continue;
        if (!(qobject_cast<QLineEdit*>(f) || f->inherits("settingsui::ElidedBox"))) continue;
        bool named = false;
        for (QWidget* l : all) {
            if (l == f || !l->isVisible() || l->parentWidget() != page) continue;
            // A blank label names nothing, and an ElidedBox that is also a QLabel is a field here,
            // so its text cannot serve as another field's caption.
            const bool caption = (qobject_cast<QLabel*>(l) && !static_cast<QLabel*>(l)->text().trimmed().isEmpty() &&
                                  !l->inherits("settingsui::ElidedBox")) ||
                                 qobject_cast<QCheckBox*>(l) || qobject_cast<QRadioButton*>(l);
            const QRect a = l->geometry(), b = f->geometry();
            // QRect::bottom() is top + height - 1, so both ends are inclusive. A caption with top
            // 10 and height 20 ends at 29 and still shares a row with a field whose top is 29, but
            // not with one at 30.
            const bool sameRow = a.top() <= b.bottom() && a.bottom() >= b.top();
            // A caption above may end at most 8 pixels higher and start at most 4 pixels further
            // right. One with top 0 and height 20 ends at 19: a field at 27 passes (27 - 19 = 8),
            // a field at 28 does not.
            const bool above = a.bottom() < b.top() && b.top() - a.bottom() <= 8 && a.left() <= b.left() + 4;
            // On the same row the caption must end before the field begins, so a unit label to the
            // right of a field does not count as its name.
            if (caption && ((sameRow && a.right() <= b.left()) || above)) named = true;
        }
        if (!named) out.push_back("control " + f->objectName().toStdString() + " has no caption");
    }
    return out;
}

TEST_P(PreferencesSweepTest, EveryTabAndRowShowsACleanPage) {
    const Device& device = kDevices[GetParam()];
    YSQUC_Context_struct* h = StartModel(device);
    ASSERT_NE(h, nullptr);
    auto bridge = std::make_shared<FennickBridge>(h);
    fixture();
    // The installed services are read back and just the bridge is replaced, so the other services
    // stay as they were after fixture().
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    // The lambda holds its own shared_ptr to the bridge, so the texts can ask it for strings as
    // long as they keep the lambda.
    fx->texts->setModelStrings([bridge](int id) { return bridge->String(id); });
    settingsui::installMetrics(nullptr);
    // A known earlier page id. While the window is open this value has to follow the selected row,
    // and after closing it has to be 3330 again.
    UIController_SetValue(h, 0x10002, 3330);

    // The QPointer turns null when the window is destroyed. The wait after the close button relies
    // on that, where a plain pointer would dangle.
    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(123456);
    dlg->setCtrlID(3324);
    int completions = 0;
    dlg->setFunction([&](void*, QWidget*) { ++completions; });
    // Mode 2 shows the window modeless and answers 3 at once, so the test can go on driving it
    // from here.
    ASSERT_EQ(dlg->DoModal(window.get(), 2), 3);
    const QList<QAction*> tabs = dlg->toolBar()->actions();
    ASSERT_FALSE(tabs.empty());
    int pages = 0;
    for (QAction* tab : tabs) {
        tab->trigger();
        // Counted after the trigger, because the list holds the rows of the tab just chosen.
        const int rows = dlg->functionList()->ItemsCount();
        EXPECT_GT(rows, 0) << tab->data().toInt();
        for (int r = 0; r < rows; ++r) {
            const std::string name = dlg->functionList()->itemText(r);
            SCOPED_TRACE(name);
            dlg->functionList()->setSelected(r);
            // Pending events are worked before anything is measured, so the geometry read below is
            // that of the page now selected.
            uitest::pump();
            EXPECT_EQ(dlg->currentRow(), r);
            // The title names the function, never the window twice.
            EXPECT_EQ(dlg->windowTitle().toStdString(), "Preferences: " + name);
            EXPECT_NE(name, "Preferences");
            // Row r of the list and entry r of rowEntries() must stand for the same function, and
            // the model must have been moved to that function's id.
            EXPECT_EQ(int(UIController_GetValue(h, 0x10002)), dlg->rowEntries()[size_t(r)].nFunctionId);
            QWidget* page = dlg->pageView();
            EXPECT_EQ(settingsui_test::Overlaps(page), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::ClippedCaptions(page), std::vector<std::string>{});
            EXPECT_EQ(settingsui_test::OutsideParent(page), std::vector<std::string>{});
            EXPECT_EQ(UnlabelledFields(page), std::vector<std::string>{});
            // The page keeps to the page area's width, and the window's own
            // controls (the buttons below) stay inside it.
            EXPECT_LE(page->width(), dlg->pageArea()->viewport()->width());
            EXPECT_EQ(settingsui_test::OutsideParent(dlg->content()), std::vector<std::string>{});
            EXPECT_LE(dlg->toolBar()->height() + dlg->content()->height(), dlg->height());
            ++pages;
            // The variable is optional: getenv gives null when it is unset and no picture is made.
            // The function id in the file name keeps pages of one device apart, as in a name
            // ending in -3302.png for function 3302.
            if (const char* dir = std::getenv("ORB_RENDER_DIR"))
                settingsui_test::RenderToPng(dlg.data(), QString("%1/preferences-%2-%3.png")
                                                             .arg(dir, device.name)
                                                             .arg(dlg->rowEntries()[size_t(r)].nFunctionId));
        }
    }
    // Guards against a sweep that passes because its loops had next to nothing to visit.
    EXPECT_GT(pages, 1);
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    // The window goes away through the event loop after the click, so the test pumps until the
    // QPointer is null before it counts completions.
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg.isNull(); }, 20000));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(int(UIController_GetValue(h, 0x10002)), 3330);
    // fx, whose texts read strings through the bridge on h, is let go before the model behind h is
    // terminated.
    fx.reset();
    UIController_Terminate(&h);
}

// A turn of the mouse wheel at `local` of `w`, delivered as the window
// system's is (spontaneous): to the widget under the pointer, then to its
// parents while none accepts it.
void Wheel(QWidget* w, QPoint local, int notches) {
    // One notch is 120 units of angle delta, so 2 notches give 240 and -4 give -480. A positive
    // value turns the wheel up.
    QWheelEvent e(QPointF(local), QPointF(w->mapToGlobal(local)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    // The spontaneous flag has no public setter, hence the helper from QtTest. The event then goes
    // through notify() directly, because sendEvent() would clear the flag again.
    QSpontaneKeyEvent::setSpontaneous(&e);
    qApp->notify(w, &e);
}

// Turning the wheel over any control of any page changes no setting (the
// model is told nothing), while over a long page it scrolls the page.
TEST_P(PreferencesSweepTest, TheWheelScrollsPagesAndChangesNoSetting) {
    const Device& device = kDevices[GetParam()];
    YSQUC_Context_struct* h = StartModel(device);
    ASSERT_NE(h, nullptr);
    auto bridge = std::make_shared<FennickBridge>(h);
    fixture();
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    fx->texts->setModelStrings([bridge](int id) { return bridge->String(id); });
    settingsui::installMetrics(nullptr);

    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(123456);
    dlg->setCtrlID(3324);
    ASSERT_EQ(dlg->DoModal(window.get(), 2), 3);
    int wheeled = 0, scrolled = 0;
    for (QAction* tab : dlg->toolBar()->actions()) {
        tab->trigger();
        for (int r = 0; r < dlg->functionList()->ItemsCount(); ++r) {
            SCOPED_TRACE(dlg->functionList()->itemText(r));
            dlg->functionList()->setSelected(r);
            uitest::pump();
            QWidget* page = dlg->pageView();
            QScrollBar* bar = dlg->pageArea()->verticalScrollBar();
            // Drops the calls caused by selecting the row, so that whatever is recorded afterwards
            // comes from the wheel.
            bridge->clear();
            for (QWidget* control : page->findChildren<QWidget*>()) {
                if (!control->isVisible() || !(qobject_cast<QComboBox*>(control) || qobject_cast<QSlider*>(control)))
                    continue;
                const int before = bar->value();
                // Both directions are tried, since a control at one end of its range could ignore
                // one of them. With the bar at 0 the two notches up leave it there and the five
                // down can move it, which counts as scrolled.
                for (int notches : {2, -1, -4}) {
                    const QPoint centre = control->rect().center();
                    // The pointer is over the deepest child, such as the line edit of an editable
                    // combo box. childAt() gives null when there is none, and the control itself
                    // then takes the event.
                    QWidget* under = control->childAt(centre);
                    Wheel(under ? under : control, under ? under->mapFrom(control, centre) : centre, notches);
                }
                uitest::pump();
                ++wheeled;
                // A page that fits its area has a maximum of 0 and is not counted, so the final
                // check asks for scrolling on at least one longer page.
                if (bar->maximum() > 0 && bar->value() != before) ++scrolled;
            }
            // A change could reach the model later than the event that caused it, so the items
            // must be idle before the empty call list proves anything.
            ASSERT_TRUE(uitest::pumpUntil([&] { return !dlg->Items().IsBusy(); }, 10000));
            EXPECT_EQ(bridge->calls(), std::vector<std::string>{});
        }
    }
    EXPECT_GT(wheeled, 10);
    EXPECT_GT(scrolled, 0);
    // A pop-up that has the focus takes the wheel.
    QComboBox* focused = nullptr;
    // Searches the page left showing by the loops above and keeps the last match. More than one
    // entry is required so that the wheel has somewhere to move.
    for (auto* c : dlg->pageView()->findChildren<QComboBox*>())
        if (c->isVisible() && c->isEnabled() && c->count() > 1) focused = c;
    ASSERT_NE(focused, nullptr);
    {
        dlg->activateWindow();
        focused->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(uitest::pumpUntil([&] { return QApplication::focusWidget() == focused; }, 5000));
        bridge->clear();
        const int index = focused->currentIndex();
        // Picks a direction that has a neighbour: from index 1 one notch up leads to 0, from index
        // 0 one notch down leads to 1.
        Wheel(focused, focused->rect().center(), index > 0 ? 1 : -1);
        EXPECT_NE(focused->currentIndex(), index);
        ASSERT_TRUE(uitest::pumpUntil([&] { return !dlg->Items().IsBusy(); }, 10000));
        EXPECT_FALSE(bridge->calls().empty());
    }
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg.isNull(); }, 20000));
    fx.reset();
    UIController_Terminate(&h);
}

// The image corrections of a page follow their fold button: hidden while it
// points closed, shown once it is opened, hidden again when it is closed.
TEST_P(PreferencesSweepTest, TheFoldShowsTheImageCorrectionsOnlyWhileOpen) {
    const Device& device = kDevices[GetParam()];
    YSQUC_Context_struct* h = StartModel(device);
    ASSERT_NE(h, nullptr);
    auto bridge = std::make_shared<FennickBridge>(h);
    fixture();
    auto s = settingsui::services();
    s.bridge = bridge;
    settingsui::installServices(s);
    fx->texts->setModelStrings([bridge](int id) { return bridge->String(id); });
    settingsui::installMetrics(nullptr);
    QPointer<settingsui::Kelvo_DlgPreference> dlg = settingsui::Kelvo_DlgPreference::dlgPreference();
    dlg->SetUICID(123456);
    dlg->setCtrlID(3324);
    ASSERT_EQ(dlg->DoModal(window.get(), 2), 3);
    int folds = 0;
    // No tab is triggered here, so the rows walked are those of the tab the window opens on.
    for (int r = 0; r < dlg->functionList()->ItemsCount(); ++r) {
        SCOPED_TRACE(dlg->functionList()->itemText(r));
        dlg->functionList()->setSelected(r);
        uitest::pump();
        auto* fold = dlg->pageView()->findChild<QToolButton*>("3597");
        // Many pages may lack the fold button and are passed over. The count checked after the
        // loop makes sure at least one page had it.
        if (!fold || !fold->isVisible()) continue;
        ++folds;
        // Looks the controls up by object name on the current page view at each call, so it stays
        // valid if the page is rebuilt. The result lies between 0 and 6.
        auto corrections = [&] {
            int shown = 0;
            for (int id : {3599, 3603, 3604, 3607, 3608, 3782})
                if (auto* w = dlg->pageView()->findChild<QWidget*>(QString::number(id)); w && w->isVisible()) ++shown;
            return shown;
        };
        const Qt::ArrowType closed = Qt::RightArrow;
        EXPECT_FALSE(fold->isChecked());
        EXPECT_EQ(fold->arrowType(), closed);
        EXPECT_EQ(corrections(), 0);
        // The first click opens and the second closes, so the page is left as it was found.
        for (bool open : {true, false}) {
            fold->click();
            ASSERT_TRUE(uitest::pumpUntil([&] { return !dlg->Items().IsBusy(); }, 10000));
            uitest::pump();
            // Looked up again after the click, so that a button replaced during the update is not
            // read through the old pointer.
            fold = dlg->pageView()->findChild<QToolButton*>("3597");
            ASSERT_NE(fold, nullptr);
            EXPECT_EQ(fold->isChecked(), open);
            EXPECT_EQ(fold->arrowType(), open ? Qt::DownArrow : closed);
            if (open)
                EXPECT_GT(corrections(), 0);
            else
                EXPECT_EQ(corrections(), 0);
        }
    }
    EXPECT_GT(folds, 0);
    dlg->button(settingsui::Kelvo_DlgPreference::kClose)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg.isNull(); }, 20000));
    fx.reset();
    UIController_Terminate(&h);
}

// Range leaves out its end, so the indices are 0, 1, 2 and 3, and kDevices needs at least four
// entries.
INSTANTIATE_TEST_SUITE_P(Fixtures, PreferencesSweepTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace settingsui_tests
