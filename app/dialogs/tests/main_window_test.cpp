// The main window (3300): whatever page a function's run leaves current in
// the settings model, the window keeps its own page, its buttons and its size.
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>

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
        fx->page->onAction(3302, [&](settingspage::ScriptedPage& p, int, int) { pagesOfClicks.push_back(p.value(0x10002)); });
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
// under its page; a page without scanners yet shows an empty scanner list
// instead, which says that none was found once the look has ended.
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
        {"scanners registered, looking for more", {Row(3301, 3416, 3301), Row(3302, 3416, 3302)}, true, nullptr,
         true},
        {"scanners registered, the look ended", {Row(3301, 3416, 3301), Row(3302, 3416, 3302)}, false, nullptr,
         false},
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
            // The look ends: the next layout takes the bar away.
            looking = false;
            w->UpdateUILayout();
            uitest::pump();
            EXPECT_EQ(w->findChild<QProgressBar*>("DlgMainLookingBar"), nullptr);
        }
        w->Exit(core::kAnswerCancel);
        w.reset();
        uitest::pump();
    }
}

}  // namespace
