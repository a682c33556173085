// Showing the generic dialog window from the GUI thread and from workers, and
// every way a modal run ends, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <future>
#include <optional>

#include "core/dialogs.h"
#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dialogs/dlg_main_port.h"
#include "dispatch/clock.h"
#include "settings_page/fakes.h"
#include "uitest/qt_app.h"

namespace {

using dialogs::Kelvo_DlgMain;
using settingspage::Row;

// The port test looks the expected window title up under this same value, so the windows and that
// lookup have to share it.
constexpr int kContext = 123456;

// A small dialog: a text field; its built-in layout adds Cancel (2) and OK (1).
std::vector<Row> Rows() { return {Row(8022, 3427, 0, 0)}; }

// Each test gets a fresh page fixture with page 3330 current and default dialog services. The test
// body runs on the GUI thread, so windows make progress only while it pumps events or sits in a
// local modal loop.
class ModalTest : public ::testing::Test {
  protected:
    // The application object has to exist before any widget is built. Installing empty services
    // keeps a scripted answer from another test from ending a run here.
    void SetUp() override {
        uitest::app();
        fx = std::make_unique<settingspage::Fixture>(Rows(), 3330);
        fx->texts->loadEnglish();
        dialogs::installDialogServices({});
    }
    // The window goes first and the events it leaves behind are pumped while the fixture still
    // exists.
    void TearDown() override {
        w.reset();
        uitest::pump();
        dialogs::installDialogServices({});
        fx.reset();
    }
    // Returns a configured window that is not yet shown. The caller has to store it in w, because
    // button() and TearDown work on that member.
    std::shared_ptr<Kelvo_DlgMain> make(int dialogId = 8106) {
        auto d = Kelvo_DlgMain::dlgMain();
        d->SetUICID(kContext);
        d->setCtrlID(dialogId);
        d->setWindowTitle(9153);
        return d;
    }
    // Null when the window has no control of that id or the control is not a push button.
    QPushButton* button(int id) { return qobject_cast<QPushButton*>(w->Items().GetInstance(id)); }
    // A wait of zero only polls. Blocking on the future here would stop the GUI thread, which the
    // worker's modal run needs for showing the window and handling the click.
    static bool ready(const std::future<int>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    std::unique_ptr<settingspage::Fixture> fx;
    std::shared_ptr<Kelvo_DlgMain> w;
};

TEST_F(ModalTest, FromAWorkerTheAnswerComesOnlyWithTheClick) {
    for (int pressed : {1, 2}) {
        SCOPED_TRACE(pressed);
        w = make();
        // The worker borrows the window without sharing ownership, so w has to keep it alive until
        // the answer is in.
        Kelvo_DlgMain* raw = w.get();
        auto answer = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
        EXPECT_FALSE(w->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
        EXPECT_TRUE(core::WindowRegistry::shared().hasDialog(8106));
        // Being shown and having its pending events handled must not be enough to end the run;
        // only the click may.
        uitest::pump();
        EXPECT_FALSE(ready(answer));
        ASSERT_NE(button(pressed), nullptr);
        button(pressed)->click();
        ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
        EXPECT_EQ(answer.get(), pressed);
        EXPECT_FALSE(w->isVisible());
        EXPECT_FALSE(core::WindowRegistry::shared().hasDialog(8106));
        w.reset();
        uitest::pump();
    }
}

TEST_F(ModalTest, AnExitBeforeTheShowLeavesTheWindowUnshownAndAnswersTheWaiter) {
    w = make();
    int shows = 0;
    // Counts show events without consuming them: returning false passes each event on to the
    // window.
    struct ShowCounter : QObject {
        int* n;
        explicit ShowCounter(int* count) : n(count) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) ++*n;
            return false;
        }
    } counter(&shows);
    w->installEventFilter(&counter);
    Kelvo_DlgMain* raw = w.get();
    // The GUI thread does not turn until the exit has been given.
    auto answer = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
    // The worker may or may not have entered DoModal by now. In either order the code given here
    // has to reach it, and a later show request must not bring the window up.
    EXPECT_TRUE(w->Exit(1));
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
    EXPECT_EQ(answer.get(), 1);
    EXPECT_EQ(shows, 0);
    w->removeEventFilter(&counter);
}

TEST_F(ModalTest, ACloseRequestAnswersCancelAndAFieldErrorKeepsTheWindow) {
    // Time moves only when the test advances it, so however long the pumping takes, the first
    // close falls within the field error's hold. After 1001 ms the hold is over and the second
    // close answers 2.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    w = make();
    Kelvo_DlgMain* raw = w.get();
    auto answer = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->isVisible(); }));
    w->Items().FieldError(8022, 0);
    w->close();  // as the window manager asks (Alt+F4)
    uitest::pump();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(ready(answer));
    // The field error holds for a second after its message.
    clock->advance(std::chrono::milliseconds(1001));
    w->close();
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
    EXPECT_EQ(answer.get(), 2);
}

TEST_F(ModalTest, WindowsThatDoNotWaitAnswerAtOnce) {
    struct Case {
        int mode, answer;
        bool shown;
        Qt::WindowModality modality;
    };
    // Sheet and modeless runs return 3 at once and leave the window open; the button's code
    // arrives later through the completion function. Mode 5 returns 1 without showing anything, so
    // there is no click to make.
    for (const Case& c : {Case{core::kShowSheet, 3, true, Qt::WindowModal},
                          Case{core::kShowModeless, 3, true, Qt::NonModal}, Case{5, 1, false, Qt::NonModal}}) {
        SCOPED_TRACE(c.mode);
        QWidget parent;
        parent.resize(500, 400);
        parent.show();
        w = make();
        int completed = 0, completedWith = 0;
        w->setFunction([&](int code, int, void*) {
            ++completed;
            completedWith = code;
        });
        EXPECT_EQ(w->DoModal(&parent, c.mode), c.answer);
        EXPECT_EQ(w->isVisible(), c.shown);
        EXPECT_EQ(w->windowModality(), c.modality);
        if (c.shown) {
            EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
            button(1)->click();
            ASSERT_TRUE(uitest::pumpUntil([&] { return completed == 1; }));
            EXPECT_EQ(completedWith, 1);
            EXPECT_FALSE(w->isVisible());
        }
        // Released before the parent and the counters captured by reference go out of scope at the
        // end of the pass.
        w.reset();
        uitest::pump();
    }
}

TEST_F(ModalTest, OnTheGuiThreadTheLocalLoopAnswersTheExitCode) {
    struct Case {
        const char* what;
        std::function<void(Kelvo_DlgMain&)> end;
        int answer;
    };
    const Case cases[] = {
        {"the job ended", [](Kelvo_DlgMain& d) { d.Exit(4); }, 4},
        {"OK pressed", [](Kelvo_DlgMain& d) { qobject_cast<QPushButton*>(d.Items().GetInstance(1))->click(); }, 1},
        {"closed", [](Kelvo_DlgMain& d) { d.close(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w = make();
        std::weak_ptr<Kelvo_DlgMain> weak = w;
        // DoModal blocks this thread in its own event loop, so the ending has to be queued
        // beforehand; the zero timer fires once that loop turns. The weak pointer makes a late
        // timer harmless if the window is already gone.
        QTimer::singleShot(0, [weak, &c] {
            if (auto d = weak.lock()) c.end(*d);
        });
        EXPECT_EQ(w->DoModal(nullptr, core::kShowModal), c.answer);
        EXPECT_FALSE(w->isVisible());
        w.reset();
        uitest::pump();
    }
}

TEST_F(ModalTest, AnUnattendedRunAnswersForAPerson) {
    dialogs::DialogServices services;
    // Only 8106 has a scripted answer. For 8107 the empty result makes the run end as Cancel, so
    // the cases expect 1 and 2, on the GUI thread and on a worker alike, with no button pressed.
    services.scripted = [](int id, const std::string&) -> std::optional<int> {
        if (id == 8106) return 1;
        return std::nullopt;
    };
    dialogs::installDialogServices(services);
    struct Case {
        int dialogId, answer;
        bool onWorker;
    };
    for (const Case& c : {Case{8106, 1, false}, Case{8106, 1, true}, Case{8107, 2, false}, Case{8107, 2, true}}) {
        SCOPED_TRACE(testing::Message() << c.dialogId << (c.onWorker ? " worker" : " gui"));
        w = make(c.dialogId);
        int completedWith = 0;
        w->setFunction([&](int code, int, void*) { completedWith = code; });
        Kelvo_DlgMain* raw = w.get();
        int answer = 0;
        if (c.onWorker) {
            auto f = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
            ASSERT_TRUE(uitest::pumpUntil([&] { return ready(f); }));
            answer = f.get();
        } else {
            answer = w->DoModal(nullptr, core::kShowModal);
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(completedWith, c.answer);
        EXPECT_TRUE(w->isClosed());
        // The page that was current before the dialog is current again.
        EXPECT_EQ(fx->page->value(0x10002), 3330);
        w.reset();
        uitest::pump();
    }
}

TEST_F(ModalTest, ThePortRunsTheWindowForTheCore) {
    // The windows have to be installed before the core can make a port that is backed by one.
    dialogs::InstallDialogWindows();
    std::unique_ptr<core::DlgMain> port = core::MakeDlgMain();
    ASSERT_NE(port, nullptr);
    // The worker makes every call on the port up to the modal run, as core code off the GUI thread
    // would.
    auto answer = std::async(std::launch::async, [&port] {
        port->SetUICID(kContext);
        port->setCtrlID(8106);
        port->setWindowTitle(9153);
        return port->DoModal(nullptr, core::kShowModal);
    });
    // The port does not hand out its window, so the test finds it among the visible top-level
    // widgets.
    Kelvo_DlgMain* shown = nullptr;
    ASSERT_TRUE(uitest::pumpUntil([&] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<Kelvo_DlgMain*>(t); d && d->isVisible()) shown = d;
        return shown != nullptr;
    }));
    EXPECT_EQ(shown->windowTitle().toStdString(), fx->texts->ReadStringData(kContext, 9153));
    // Cancel is pressed through the registry entry instead of the button, and still answers 2.
    core::WindowRegistry::shared().windows().front().pressCancel();
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
    EXPECT_EQ(answer.get(), 2);
    EXPECT_EQ(port->getCtrlID(), 8106);
    // The port is destroyed while the dialog windows are still installed.
    port.reset();
    dialogs::UninstallDialogWindows();
}

}  // namespace
