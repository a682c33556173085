// Alerts on Qt's offscreen platform: one from a worker, answered by a scripted
// click while the main thread keeps running its queue, and one on the main
// thread with a help button that leaves the box open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "core/messages.h"
#include "core/strings.h"
#include "coretest/recording_hosts.h"
#include "orbtest/paths.h"
#include "ui/modal.h"
#include "ui/toolkit.h"
#include "uitest/qt_app.h"

namespace {

QDialog* openAlert() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "OrbellinaAlert" && w->isVisible()) return static_cast<QDialog*>(w);
    }
    return nullptr;
}

void click(QDialog* box, const char* name) {
    auto* b = box->findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
}

TEST(AlertSmoke, FromAWorkerAnsweredByAClick) {
    uitest::app();
    coretest::CoreFixture fx;
    core::SetMessageBoxHost(nullptr);  // the platform's alert
    core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings");
    std::atomic<int> mainTasks{0};
    auto answer = std::async(std::launch::async, [] { return core::ErrorMessageBox(nullptr, 0x9E901, 0); });
    // The main queue keeps running while the worker waits for its answer.
    ASSERT_TRUE(uitest::pumpUntil([&] {
        ui::postToMainThread([&] { ++mainTasks; });
        return openAlert() != nullptr;
    }));
    QDialog* box = openAlert();
    EXPECT_EQ(box->findChild<QLabel*>("text")->text().toStdString(),
              "There is less than 1 GB of free disk space. Scan anyway?");
    click(box, "button2");
    ASSERT_TRUE(
        uitest::pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), 2);
    EXPECT_GT(mainTasks.load(), 0);
    core::SetStringsFolder({});
}

// What a person reads: the sentence, the code only as a smaller line below
// it; a notice that reports no failure is a warning, not an error.
TEST(AlertSmoke, AnErrorReadsAsASentenceWithItsCodeBelowAndAWarningIsNoError) {
    uitest::app();
    coretest::CoreFixture fx;
    core::SetMessageBoxHost(nullptr);
    core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings");
    struct Seen {
        std::string text, detail;
        int style = -1;
    };
    auto look = [](const std::function<void()>& show) {
        Seen seen;
        QTimer::singleShot(20, [&] {
            QDialog* box = openAlert();
            ASSERT_NE(box, nullptr);
            seen.text = box->findChild<QLabel*>("text")->text().toStdString();
            if (auto* d = box->findChild<QLabel*>("detail")) seen.detail = d->text().toStdString();
            seen.style = box->property("orbAlertStyle").toInt();
            click(box, "button1");
        });
        show();
        return seen;
    };
    const Seen error = look([] { core::ErrorMessageBox(nullptr, 0x9CA03, 0); });
    EXPECT_EQ(error.text.find("Code"), std::string::npos) << error.text;
    EXPECT_EQ(error.text, core::ChooseMessage(0x9CA03, 0).message);
    EXPECT_EQ(error.detail, "Error code: 9,202,3");
    EXPECT_EQ(error.style, int(ui::AlertStyle::Critical));
    const Seen warning = look([] { core::ShowWarningText(nullptr, "The settings changed.", 0); });
    EXPECT_EQ(warning.text, "The settings changed.");
    EXPECT_EQ(warning.detail, "");
    EXPECT_EQ(warning.style, int(ui::AlertStyle::Warning));
    core::SetStringsFolder({});
}

TEST(AlertSmoke, OnTheMainThreadWithHelpThatLeavesItOpen) {
    uitest::app();
    int helped = 0;
    bool stillOpenAfterHelp = false;
    QTimer::singleShot(20, [&] {
        QDialog* box = openAlert();
        ASSERT_NE(box, nullptr);
        click(box, "help");
        QTimer::singleShot(20, [&] {
            QDialog* again = openAlert();
            stillOpenAfterHelp = again != nullptr;
            if (again != nullptr) click(again, "button1");
        });
    });
    ui::AlertSpec spec;
    spec.text = "Something failed.";
    spec.buttons = {"OK"};
    spec.helpButton = "Help";
    spec.onHelp = [&] { ++helped; };
    EXPECT_EQ(ui::runAlert(spec), 1);
    EXPECT_EQ(helped, 1);
    EXPECT_TRUE(stillOpenAfterHelp);
}

// A box asked for without a window (as the core asks) stands in front of the
// modal dialog that holds the input, as its child, not behind it.
TEST(AlertSmoke, AQuestionWithoutAWindowStandsInFrontOfTheModalDialog) {
    uitest::app();
    coretest::CoreFixture fx;
    core::SetMessageBoxHost(nullptr);  // the platform's alert
    QDialog modal;
    modal.setWindowModality(Qt::ApplicationModal);
    modal.show();
    ASSERT_TRUE(uitest::pumpUntil([&] { return QApplication::activeModalWidget() == &modal; }));
    auto answer = std::async(std::launch::async, [] {
        return core::AskQuestion(nullptr, "Cancel saving?", {"Delete Pages", "Keep Pages"}, 0);
    });
    ASSERT_TRUE(uitest::pumpUntil([&] { return openAlert() != nullptr; }));
    QDialog* box = openAlert();
    EXPECT_EQ(box->parentWidget(), &modal);
    EXPECT_EQ(box->findChild<QLabel*>("text")->text().toStdString(), "Cancel saving?");
    EXPECT_EQ(box->findChild<QPushButton*>("button2")->text().toStdString(), "Keep Pages");
    click(box, "button2");
    ASSERT_TRUE(
        uitest::pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), 2);
}

TEST(AlertSmoke, EscapeAnswersTheEscapeAnswer) {
    uitest::app();
    QTimer::singleShot(20, [] {
        if (QDialog* box = openAlert()) box->reject();
    });
    ui::AlertSpec spec;
    spec.text = "Question?";
    spec.buttons = {"OK", "Cancel"};
    EXPECT_EQ(ui::runAlert(spec), 2);
}

}  // namespace
