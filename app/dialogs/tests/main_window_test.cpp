// The main window (3300): whatever page a function's run leaves current in
// the settings model, the window keeps its own page, its buttons and its size;
// it is a normal window with the application's menus.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <map>

#include "core/dialogs.h"
#include "dialog_fakes.h"

namespace {

using settingspage::Row;

class MainWindowTest : public dialogtest::DialogTest {
  protected:
    bool idle() {
        return uitest::pumpUntil([&] { return !w->modalState()->clicked.load(); });
    }
};

// A function's settings page: taller than the main page and without its buttons.
std::vector<Row> FunctionPage() {
    std::vector<Row> rows;
    for (int id = 3700; id < 3716; ++id) rows.emplace_back(id, 3419, 0, 4081);
    return rows;
}

TEST_F(MainWindowTest, AFunctionsRunLeavesTheMainPageItsButtonsAndItsSize) {
    struct Case {
        const char* name;
        int leftPage;  // the page the run leaves current
        int result;    // ExecFunction's answer
        uint32_t lastError;
    };
    const Case cases[] = {
        {"a scan reads its records from its page", 3302, 1, 0},
        {"a failed scan", 3302, 2, 0x9CA06},
        {"a dialog of the run restores a page of its own", 8124, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install({Row(3301, 3416, 3301), Row(3302, 3416, 3302), Row(3632, 3416, 3632)}, 3300);
        fx->page->setPageRows(3302, FunctionPage());
        fx->page->setPageRows(8124, {Row(1, 3416, 3899), Row(2, 3416, 3900)});
        std::vector<int> pagesOfClicks;
        fx->page->onAction(3302,
                           [&](settingspage::ScriptedPage& p, int, int) { pagesOfClicks.push_back(p.value(0x10002)); });
        fx->driver->result = c.result;
        fx->driver->lastError = c.lastError;
        fx->driver->during = [&](int, int) { fx->page->setValue(0x10002, c.leftPage); };
        w = make(3300);
        w->DoModal(nullptr, core::kShowModeless);
        uitest::pump();
        const QSize size = w->size();
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            auto* button = qobject_cast<QPushButton*>(w->Items().GetInstance(3302));
            ASSERT_NE(button, nullptr);
            button->click();
            ASSERT_TRUE(idle());
            uitest::pump();
            EXPECT_EQ(fx->page->value(0x10002), 3300);
            for (int id : {3301, 3302, 3632}) EXPECT_NE(w->Items().Find(id), nullptr) << id;
            EXPECT_EQ(w->Items().Find(3700), nullptr);
            EXPECT_EQ(w->size(), size);
        }
        EXPECT_EQ(fx->log->linesOf("ExecFunction 3302").size(), 2u);
        // The model hears of each click on the page it came from.
        EXPECT_EQ(pagesOfClicks, (std::vector<int>{3300, 3300}));
        w->Exit(core::kAnswerCancel);
        w.reset();
        uitest::pump();
    }
}

// While the scanners are looked for, the main window says so with a busy bar
// under its scanner list (under the page without one), and keeps its size; a
// page without scanners yet shows an empty scanner list instead, which says
// that none was found once the look has ended.
TEST_F(MainWindowTest, TheScannerListIsBusyWhileTheScannersAreLookedFor) {
    struct Case {
        const char* name;
        std::vector<Row> page;
        bool looking;
        const char* listText;  // the stand-in scanner list's text; null: none
        bool bar;
    };
    const Case cases[] = {
        {"no scanner yet, looking", {}, true, "Looking for scanners\u2026", true},
        {"no scanner found", {}, false, "No scanner found", false},
        {"scanners registered, looking for more", {Row(3301, 3416, 3301), Row(3302, 3416, 3302)}, true, nullptr, true},
        {"a scanner list, looking for more",
         {Row(3592, 3424, 0, 61000, {61000}), Row(3301, 3416, 3301), Row(3302, 3416, 3302)},
         true,
         nullptr,
         true},
        {"scanners registered, the look ended", {Row(3301, 3416, 3301), Row(3302, 3416, 3302)}, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> looking{c.looking};
        services.lookingForDevices = [&looking] { return looking.load(); };
        install(c.page, 3300);
        w = make(3300);
        w->DoModal(nullptr, core::kShowModeless);
        uitest::pump();
        auto* list = w->findChild<QComboBox*>("DlgMainLookingList");
        auto* bar = w->findChild<QProgressBar*>("DlgMainLookingBar");
        ASSERT_EQ(list != nullptr, c.listText != nullptr);
        if (list != nullptr) {
            EXPECT_EQ(list->currentText(), QString::fromUtf8(c.listText));
            EXPECT_FALSE(list->isEnabled());
            // Placed inside the window, whose size takes it in.
            EXPECT_TRUE(w->rect().contains(list->mapTo(w.get(), list->rect().bottomRight())));
        }
        ASSERT_EQ(bar != nullptr, c.bar);
        if (bar != nullptr) {
            EXPECT_TRUE(bar->isVisible());
            EXPECT_EQ(bar->minimum(), bar->maximum());  // busy, no end known
            EXPECT_TRUE(w->rect().contains(bar->mapTo(w.get(), bar->rect().bottomRight())));
            for (const Row& r : c.page) EXPECT_NE(w->Items().Find(r.id), nullptr);
            ASSERT_EQ(w->Items().GetInstance(3592) != nullptr, c.page.size() == 3);
            if (QWidget* list = w->Items().GetInstance(3592)) {
                const QRect under = list->geometry().translated(list->parentWidget()->mapTo(w.get(), QPoint()));
                const QRect placed = bar->geometry();
                EXPECT_EQ(placed.left(), under.left());
                EXPECT_EQ(placed.width(), under.width());
                EXPECT_GT(placed.top(), under.bottom());
            }
            const QSize size = w->size();
            // The look ends: the next layout takes the bar away.
            looking = false;
            w->UpdateUILayout();
            uitest::pump();
            EXPECT_EQ(w->findChild<QProgressBar*>("DlgMainLookingBar"), nullptr);
            if (c.listText == nullptr) {
                EXPECT_EQ(w->size(), size) << "a page with scanners keeps its size";
            }
        }
        w->Exit(core::kAnswerCancel);
        w.reset();
        uitest::pump();
    }
}

// A layout asked for from outside (the scanners registered again while the
// window shows) waits while the person has the scanner list open: the list
// stays open under the hand, what is chosen in it reaches the model and stays
// shown, and the layout follows once the list has closed.
TEST_F(MainWindowTest, ALayoutFromOutsideWaitsWhileTheScannerListIsOpen) {
    constexpr int kZA120 = 0x2000001, kZA540 = 0x2000003;
    struct Case {
        const char* name;
        bool choose;  // Return on the third scanner; otherwise the list is closed unchosen
        std::vector<std::string> actions;
        const char* shown;
    };
    const Case cases[] = {
        {"a scanner chosen in the open list", true, {"SetUIAction 1 3592 33554435"}, "Vessa ZA540"},
        {"the open list closed without a choice", false, {}, "Vessa ZA120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Row scanners(3592, 3424, 0, kZA120, {kZA120, 0x2000002, kZA540});
        install({scanners, Row(3301, 3416, 3301)}, 3300);
        fx->page->setString(kZA120, "Vessa ZA120");
        fx->page->setString(0x2000002, "Vessa ZA130");
        fx->page->setString(kZA540, "Vessa ZA540");
        w = make(3300);
        w->DoModal(nullptr, core::kShowModeless);
        uitest::pump();
        QPointer<QComboBox> list = qobject_cast<QComboBox*>(w->Items().GetInstance(3592));
        ASSERT_TRUE(list);
        list->showPopup();
        uitest::pump();
        ASSERT_TRUE(list->view()->isVisible());

        // The model gains the scanner buttons' function; the window is told
        // to lay itself out again, as the core tells it.
        fx->page->setRows({scanners, Row(3301, 3416, 3301), Row(3632, 3416, 3632)});
        int laidOut = 0;
        for (const core::OpenWindow& o : core::WindowRegistry::shared().windows()) {
            if (o.dialogId == 3300 && o.relayout) {
                o.relayout();
                ++laidOut;
            }
        }
        ASSERT_EQ(laidOut, 1);
        uitest::pump();
        ASSERT_TRUE(list) << "the open scanner list was taken away";
        ASSERT_TRUE(list->view()->isVisible()) << "the open scanner list was closed";
        EXPECT_EQ(w->Items().Find(3632), nullptr) << "laid out under the open list";

        if (c.choose) {
            list->view()->setCurrentIndex(list->model()->index(2, 0));
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(list->view(), &enter);
        } else {
            list->hidePopup();
        }
        uitest::pump();
        EXPECT_EQ(fx->page->logOf("SetUIAction 1 3592"), c.actions);
        auto* shown = qobject_cast<QComboBox*>(w->Items().GetInstance(3592));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->currentText().toStdString(), c.shown);
        EXPECT_NE(w->Items().Find(3632), nullptr) << "the layout asked for meanwhile was lost";
        w->Exit(core::kAnswerCancel);
        w.reset();
        uitest::pump();
    }
}

}  // namespace

namespace {

using settingspage::Row;

// The main window's menu bar: the item of a tag, and its window's type.
QAction* MenuItem(dialogs::Kelvo_DlgMain& w, int tag) {
    if (!w.MenuBar()) return nullptr;
    for (QAction* menu : w.MenuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            if (item->data().toInt() == tag) return item;
    return nullptr;
}

class MainWindowMenuTest : public dialogtest::DialogTest {
  protected:
    void open(std::vector<Row> rows) {
        install(std::move(rows), 3300);
        w = make(3300);
        w->DoModal(nullptr, core::kShowModeless);
        uitest::pump();
    }
};

TEST_F(MainWindowMenuTest, TheMainWindowIsANormalWindowWithTheApplicationsMenusAndKeys) {
    open({Row(3301, 3416, 3301), Row(3632, 3416, 3632)});
    EXPECT_EQ(w->windowType(), Qt::Window);
    ASSERT_NE(w->MenuBar(), nullptr);
    EXPECT_EQ(w->MenuBar()->actions().size(), 3);
    // The menu bar sits above the controls, and the window grew by it.
    EXPECT_GT(w->MenuBar()->height(), 0);
    EXPECT_LT(w->MenuBar()->geometry().bottom(), w->content()->geometry().top());
    EXPECT_GE(w->height(), w->content()->geometry().bottom() + 1);
    const std::map<int, QKeySequence> keys = {{1001, QKeySequence("Ctrl+,")},
                                              {1005, QKeySequence("Ctrl+Q")},
                                              {3000, QKeySequence("Ctrl+M")},
                                              {2001, QKeySequence("Ctrl+C")}};
    for (const auto& [tag, key] : keys) {
        QAction* item = MenuItem(*w, tag);
        ASSERT_NE(item, nullptr) << tag;
        EXPECT_EQ(item->shortcut(), key) << tag;
    }
    for (int tag : {1002, 1003, 1004}) EXPECT_EQ(MenuItem(*w, tag), nullptr) << tag;
    EXPECT_EQ(MenuItem(*w, 1005)->shortcutContext(), Qt::ApplicationShortcut);
    // Other windows get no menu bar.
    auto other = make(8106);
    other->DoModal(nullptr, core::kShowModeless);
    EXPECT_EQ(other->MenuBar(), nullptr);
    EXPECT_EQ(other->windowType(), Qt::Dialog);
    other->Exit(core::kAnswerCancel);
}

TEST_F(MainWindowMenuTest, AboutOpensItsBoxOnceAndPreferencesPressesTheSettingsButton) {
    open({Row(3301, 3416, 3301), Row(3632, 3416, 3632)});
    MenuItem(*w, 1000)->trigger();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->AboutBox() && w->AboutBox()->isVisible(); }));
    auto about = w->AboutBox();
    EXPECT_EQ(about->CtrlID(), 8100);
    ASSERT_NE(about->Items().Find(8023), nullptr) << "the version line";
    MenuItem(*w, 1000)->trigger();  // the open box comes to the front, no second one
    uitest::pump();
    EXPECT_EQ(w->AboutBox(), about);
    about->Exit(core::kAnswerOK);
    uitest::pump();
    EXPECT_EQ(fx->page->value(0x10002), 3300) << "the box gave the main page back";

    MenuItem(*w, 1001)->trigger();
    ASSERT_TRUE(uitest::pumpUntil([&] { return !fx->log->linesOf("ExecFunction 3632").empty(); }));
    ASSERT_TRUE(uitest::pumpUntil([&] { return !w->modalState()->clicked.load(); }));
}

TEST_F(MainWindowMenuTest, TheEditMenuActsOnTheFocusedTextFieldAndZoomOnlyOnWindowsThatCanGrow) {
    open({Row(3594, 3427, 0, 0), Row(3301, 3416, 3301)});
    auto* field = qobject_cast<QLineEdit*>(w->Items().GetInstance(3594));
    ASSERT_NE(field, nullptr);
    w->activateWindow();
    field->setFocus();
    ASSERT_TRUE(uitest::pumpUntil([&] { return QApplication::focusWidget() == field; }));
    field->setText("scan-2024");
    struct Step {
        int tag;
        int selectFrom, selectLength;  // -1: no selection
        const char* text;
        const char* clipboard;
    };
    QApplication::clipboard()->clear();
    const Step steps[] = {
        {2001, 0, 4, "scan-2024", "scan"},   // copy
        {2000, 4, 5, "scan", "-2024"},       // cut
        {2002, 4, 0, "scan-2024", "-2024"},  // paste at the cursor
        {2003, 0, 5, "2024", "-2024"},       // delete the selection
        {2003, -1, 0, "2024", "-2024"},      // delete without a selection: nothing
        {2004, -1, 0, "2024", "-2024"},      // select all
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.tag);
        if (s.selectFrom >= 0)
            field->setSelection(s.selectFrom, s.selectLength);
        else
            field->deselect();
        w->MenuCommand(s.tag);
        EXPECT_EQ(field->text().toStdString(), s.text);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), s.clipboard);
    }
    EXPECT_EQ(field->selectedText().toStdString(), "2024");
    // The main window has a fixed size: zoom leaves it as it is.
    const QSize size = w->size();
    w->MenuCommand(3001);
    uitest::pump();
    EXPECT_EQ(w->size(), size);
    EXPECT_FALSE(w->isMaximized());
}

}  // namespace
