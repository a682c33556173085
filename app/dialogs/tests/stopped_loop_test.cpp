// The end of the application's main loop answers Cancel to a worker waiting
// for a modal window, and to one that asks for a window afterwards. It ends
// the loop for good, so it has a program of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <future>

#include "core/dialogs.h"
#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dispatch/runloop.h"
#include "settings_page/fakes.h"
#include "ui/modal.h"
#include "uitest/qt_app.h"

namespace {

using dialogs::Kelvo_DlgMain;

std::shared_ptr<Kelvo_DlgMain> Make() {
    auto d = Kelvo_DlgMain::dlgMain();
    d->SetUICID(123456);
    d->setCtrlID(8106);
    d->setWindowTitle(9153);
    return d;
}

TEST(StoppedLoopTest, WaitingAndLaterWorkersAnswerCancel) {
    uitest::app();
    settingspage::Fixture fx({}, 3330);
    fx.texts->loadEnglish();
    auto w = Make();
    Kelvo_DlgMain* raw = w.get();
    auto waiting = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
    // The application quits once the window shows.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (w->isVisible()) QApplication::quit();
    });
    poll.start(1);
    QApplication::exec();
    poll.stop();
    EXPECT_EQ(waiting.get(), core::kAnswerCancel);
    EXPECT_TRUE(w->isClosed());

    dispatch::mainLoop()->stop();
    auto later = Make();
    Kelvo_DlgMain* raw2 = later.get();
    auto after = std::async(std::launch::async, [raw2] { return raw2->DoModal(nullptr, core::kShowModal); });
    EXPECT_EQ(after.get(), core::kAnswerCancel);
    EXPECT_FALSE(later->isVisible());
}

// A box the GUI thread waits on in a local loop (the driver's error box at the
// end of a scan) does not hold the program once it is to end: the loop ends
// unanswered and the main loop returns.
TEST(StoppedLoopTest, ABoxOfTheGuiThreadEndsWithTheMainLoop) {
    uitest::app();
    int answer = 0;
    dispatch::mainLoop()->post([&answer] {
        QTimer::singleShot(20, [] { dispatch::stopMain(); });
        ui::AlertSpec box;
        box.text = "A scanner error.";
        box.buttons = {"OK"};
        answer = ui::runAlert(box);
    });
    QApplication::exec();
    EXPECT_EQ(answer, ui::kModalClosed);
}

}  // namespace
