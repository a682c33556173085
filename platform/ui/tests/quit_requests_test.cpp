// The desktop's quit requests (the session manager's at the end of the
// session) reach the program instead of ending Qt's loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "ui/qt/qt_application.h"
#include "uitest/qt_app.h"

namespace {

TEST(QuitRequests, AQuitEventSentToTheApplicationAsksTheProgramAndLeavesTheLoopRunning) {
    uitest::app();
    int asked = 0;
    const auto taking = ui::qt::takeQuitRequests([&] { ++asked; });
    QEvent quit(QEvent::Quit);
    EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
    EXPECT_EQ(asked, 1);
    // The loop still turns: a queued call runs.
    bool ran = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(uitest::pumpUntil([&] { return ran; }));
}

}  // namespace
