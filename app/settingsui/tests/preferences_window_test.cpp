// The preferences window on Qt's offscreen platform, over the scripted
// settings page and the recording fakes.
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolBar>
#include <QToolTip>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/dialogs.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "preferences_support.h"
#include "settingsui/preferences_port_qt.h"
#include "settingsui_test/geometry_checks.h"

namespace settingsui_tests {
namespace {

using settingsui::Kelvo_DlgPreference;

TEST_F(PreferencesTest, FramesFollowTheScreenTheDirectionAndAResize) {
    model({3301, 3323});
    auto* w = open();
    const QSize available = w->screen()->availableGeometry().size();
    const QSize content = w->content()->size();
    // The window wants 900 pixels of width but takes no more than the screen offers, so the
    // expected values are worked out from the screen the test runs on.
    EXPECT_EQ(content.width(), std::min(900, available.width()));
    EXPECT_LE(content.height(), std::min(600, available.height() - w->toolBar()->height()));
    // The opening size is also the smallest one, which is why the sizes tried below start at it
    // and then grow by 120 by 80.
    EXPECT_EQ(w->minimumSize(), w->size());
    for (QSize size : {content, content + QSize(120, 80)}) {
        SCOPED_TRACE(size.width());
        // The content sits below the tool bar, so the bar's height is added to get the wanted
        // content size.
        w->resize(size.width(), size.height() + w->toolBar()->height());
        uitest::pump();
        const int W = w->content()->width(), H = w->content()->height();
        // Places follow the right and bottom edges. For a content of 900 by 540 the close button
        // is at x 740 and y 495, and the defaults button, at x 590 and 150 wide, ends exactly
        // where it begins.
        EXPECT_EQ(w->button(1)->geometry(), QRect(W - 160, H - 45, 150, 30));
        EXPECT_EQ(w->button(3635)->geometry(), QRect(W - 310, H - 45, 150, 30));
        EXPECT_EQ(w->button(3633)->geometry(), QRect(10, H - 45, 150, 30));
        // The page takes what the 200 pixel list and the 60 pixel button strip leave. The list is
        // one pixel taller than the page (H - 59 against H - 60).
        EXPECT_EQ(w->pageArea()->geometry(), QRect(200, 0, W - 200, H - 60));
        EXPECT_EQ(w->functionList()->geometry(), QRect(0, 0, 200, H - 59));
    }
    struct Case {
        bool rtl;
        int help, defaults, close, page, list;
    };
    const QSize s(900, 540);
    // Right to left mirrors each frame as 900 - x - width: help goes from 10 to 900 - 10 - 150 =
    // 740, defaults from 590 to 160, the page from 200 to 0 and the list from 0 to 700.
    for (const Case& c : {Case{false, 10, 590, 740, 200, 0}, Case{true, 740, 160, 10, 0, 700}}) {
        SCOPED_TRACE(c.rtl);
        const auto f = Kelvo_DlgPreference::framesFor(s, c.rtl);
        EXPECT_EQ(f.help, QRect(c.help, 495, 150, 30));
        EXPECT_EQ(f.defaults, QRect(c.defaults, 495, 150, 30));
        EXPECT_EQ(f.close, QRect(c.close, 495, 150, 30));
        EXPECT_EQ(f.page, QRect(c.page, 0, 700, 480));
        EXPECT_EQ(f.list, QRect(c.list, 0, 200, 481));
        // Spans the full width, so mirroring leaves it alone. It covers y 478 to 482 and so
        // straddles the page's lower edge at 480.
        EXPECT_EQ(f.separator, QRect(0, 478, 900, 5));
    }
}

TEST_F(PreferencesTest, TabsShowOnlyForFunctionsTheWindowKnows) {
    struct Case {
        std::vector<int> functions;
        bool stitch;  // the device has the sizes stitching needs
        std::vector<int> tabs;
        std::vector<std::string> firstRows;
    };
    // firstRows are the rows of the tab shown on opening. The first two cases have the same
    // functions and differ in the device's flatbed alone: the Stitch row comes and goes while the
    // tabs stay.
    const Case cases[] = {
        {{3301, 3306, 3302, 3323}, false, {860, 862}, {"Auto Scan", "Photo"}},
        {{3301, 3306, 3302, 3323}, true, {860, 862}, {"Auto Scan", "Stitch", "Photo"}},
        {{3323}, false, {862}, {"General Settings"}},
        {{3309, 3323, 9999}, false, {861, 862}, {"Scan to Folder"}},  // an unknown id has no tab
        {{9999}, false, {}, {}},
    };
    // A device list with a small and a large flatbed (width, height at 600 dpi).
    foundation::Value::Array devices;
    // At 600 dpi the small flatbed is 1200 / 600 = 2 by 3 inches and the large one 5100 / 600 =
    // 8.5 by about 11.7 inches.
    for (auto [name, w, h] : {std::tuple{"Vessa Small", 1200, 1800}, std::tuple{"Vessa Large", 5100, 7016}}) {
        foundation::Value caps, entry;
        caps.set("flatbed_width_pixel", w);
        caps.set("flatbed_height_pixel", h);
        caps.set("flatbed_native_resolution", 600);
        entry.set("modelName", std::string(name));
        entry.set("capabilities", caps);
        devices.push_back(entry);
    }
    // The list has to be on disk before the loop, since the answer about stitching depends on the
    // sizes given there for the device's model name.
    const auto list = foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    std::filesystem::create_directories(list.parent_path());
    foundation::plist::writeFile(list, foundation::Value(devices));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tabs.size());
        model(c.functions);
        // The device's flatbed decides whether stitching is offered.
        fx->page->setValue(0x2000000, 0x2000001);
        // 0x2000001 is both the chosen device's value and the key of its name, and the name picks
        // the entry in the device list.
        fx->page->setString(0x2000001, c.stitch ? "Vessa Large" : "Vessa Small");
        // Checked before the window opens, so a device list that is not read as intended shows up
        // here and not as a wrong row.
        ASSERT_EQ(settingsui::isSupportImageMerge(), c.stitch);
        open();
        EXPECT_EQ(tabs(), c.tabs);
        EXPECT_EQ(rows(), c.firstRows);
        // front() on an empty vector is undefined, and the case with just an unknown id has no
        // tabs.
        if (!c.tabs.empty()) {
            EXPECT_EQ(dlg->currentTab(), c.tabs.front());
        }
        // Deleted at once without the close button, so the next case opens a window on its own
        // function list.
        delete dlg.data();
    }
}

TEST_F(PreferencesTest, TheButtonTabListsItsPagesBySortOrderAfterTheUnorderedOnes) {
    model({3313, 3316, 3309, 3315, 3340, 3317, 3310, 3311, 3314, 3312, 3323});
    open();
    clickTab(861);
    std::vector<int> ids;
    for (const auto& e : dlg->rowEntries()) ids.push_back(e.nFunctionId);
    // 3323 belongs to another tab and is missing. 3316 and 3317 lead in the order the model gave
    // them. The others follow neither the model's order nor their ids: 3311 stands before 3310.
    EXPECT_EQ(ids, (std::vector<int>{3316, 3317, 3309, 3311, 3310, 3312, 3340, 3314, 3313, 3315}));
}

TEST_F(PreferencesTest, ARowNamesItsOwnFunctionWhateverIsHidden) {
    model({3301, 9999, 3302, 3303});
    fx->texts->set(3879, "");  // Photo has no name: not shown
    open();
    ASSERT_EQ(rows(), (std::vector<std::string>{"Auto Scan", "Document"}));
    fx->page->clearLog();
    dlg->functionList()->setSelected(1);
    // The model is told the position in its own list, not the row. Row 1 is Document, function
    // 3303, which is at index 3 of {3301, 9999, 3302, 3303} because the two ids before it are
    // hidden.
    EXPECT_EQ(fx->page->value(0x1020000), 3);
    EXPECT_EQ(fx->page->value(0x10002), 3303);
    EXPECT_EQ(dlg->CtrlID(), 3303);
    EXPECT_EQ(dlg->windowTitle(), "Preferences: Document");
    // Up goes back through the list.
    dlg->functionList()->setFocus();
    QTest::keyClick(dlg->functionList(), Qt::Key_Up);
    EXPECT_EQ(fx->page->value(0x1020000), 0);
    EXPECT_EQ(dlg->windowTitle(), "Preferences: Auto Scan");
}

TEST_F(PreferencesTest, CloseTwiceEndsOnceAndRestoresThePage) {
    model({3301, 3323});
    open();
    // Opening has already moved the model to the first row's function, so the 3330 expected at the
    // end shows a real restore.
    EXPECT_EQ(fx->page->value(0x10002), 3301);
    fx->page->clearLog();
    dlg->button(1)->click();
    // The second click comes before any event is pumped, while the first close is still under way.
    // The window must therefore outlive the first click, and the second must add no further action
    // or completion.
    dlg->button(1)->click();
    ASSERT_TRUE(closedAndGone());
    EXPECT_EQ(completions, (std::vector<Completion>{{true, true}}));
    EXPECT_EQ(fx->page->value(0x10002), 3330);
    EXPECT_EQ(fx->page->logOf("SetUIAction"), (std::vector<std::string>{"SetUIAction 0 3636 0"}));
}

TEST_F(PreferencesTest, PushScanEventsReachEveryOpenWindowThroughTheRegistry) {
    // What the scan road calls when a scan starts.
    auto pushAll = [] {
        // Runs the push and then counts the registered preferences windows that carry a hook, so
        // one call gives both the effect and the number of windows it could reach.
        settingsui::PushScanEventToPreferences();
        int open = 0;
        for (const auto& w : core::WindowRegistry::shared().windows())
            open += w.kind == core::WindowKind::Preferences && w.pushScanEvent ? 1 : 0;
        return open;
    };
    model({3301}, {{8020, 3427, 0, 96000, {0, 0, 19200, 192000}}});
    fx->page->setValue(0x50000, 4662);
    open();
    QPointer<Kelvo_DlgPreference> first = dlg;
    // The first parent is moved aside so that it lives on through the second open(), and first
    // remembers the window dlg will stop pointing at.
    auto keep = std::move(parent);
    open();
    fx->page->clearLog();
    EXPECT_EQ(pushAll(), 2);
    EXPECT_EQ(fx->page->logOf("SaveSettings").size(), 2u);

    // A field being edited is ended first, so its value is among the saved.
    dlg->activateWindow();
    auto* edit = qobject_cast<QLineEdit*>(dlg->Items().GetInstance(8020));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->selectAll();
    // The typed text is left uncommitted: no Return and no change of focus, so the push itself has
    // to end the editing.
    QTest::keyClicks(edit, "30");
    fx->page->clearLog();
    // From a worker, as the scan road does: the hook runs on the GUI thread.
    std::thread worker([&] { pushAll(); });
    // The GUI thread has to pump while the worker runs. Joining first would keep the hooks from
    // running, and a worker waiting for them would not end.
    ASSERT_TRUE(uitest::pumpUntil([&] { return fx->page->logOf("SaveSettings").size() == 2; }));
    worker.join();
    const auto log = fx->page->log();
    const auto field = std::find_if(log.begin(), log.end(),
                                    [](const std::string& l) { return l.rfind("SetUIAction 2 8020", 0) == 0; });
    // The edited window's save (the later one) follows its field's value.
    const auto save =
        std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l.rfind("SaveSettings", 0) == 0; });
    ASSERT_NE(field, log.end()) << ::testing::PrintToString(log);
    // The reverse search finds the last SaveSettings line, and base() points one past it. The
    // field's action is therefore below base() just when it comes before that save. With no save
    // at all base() is begin() and the check fails.
    EXPECT_LT(field, save.base()) << ::testing::PrintToString(log);
    // Ending the edit must not move the focus, so a person can go on typing in the same field.
    EXPECT_EQ(QApplication::focusWidget(), edit);

    // Closed and deleted windows leave the registry.
    delete first.data();
    dlg->button(1)->click();
    ASSERT_TRUE(closedAndGone());
    fx->page->clearLog();
    EXPECT_EQ(pushAll(), 0);
    EXPECT_TRUE(fx->page->logOf("SaveSettings").empty());
}

TEST_F(PreferencesTest, ModesShowTheWindowModalForTheirScopeAndEndOnce) {
    struct Case {
        int mode;
        Qt::WindowModality modality;
        int answer;
        bool shown;
    };
    // answer is what DoModal returns: 3 for a window that was shown, 1 for a mode it does not
    // know.
    const Case cases[] = {
        {2, Qt::NonModal, 3, true},
        {0, Qt::WindowModal, 3, true},
        {1, Qt::ApplicationModal, 3, true},
        {5, Qt::NonModal, 1, false},  // no such mode: nothing is shown
    };
    model({3301, 3323});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        completions.clear();
        // Each case gets a fresh parent. The completion compares with parent.get() when it runs,
        // so it has to match the parent of its own round.
        parent = std::make_unique<QWidget>();
        parent->resize(640, 480);
        parent->show();
        QPointer<Kelvo_DlgPreference> w = Kelvo_DlgPreference::dlgPreference();
        w->SetUICID(123456);
        w->setCtrlID(3324);
        // The object given here comes back as the first argument of the completion, next to the
        // parent given to DoModal. {true, true} means that both came back unchanged.
        w->setThis(this);
        w->setFunction([this](void* object, QWidget* p) {
            completions.push_back({object == this, p == parent.get()});
        });
        EXPECT_EQ(w->DoModal(parent.get(), c.mode), c.answer);
        dlg = w;
        // With an unknown mode the window still goes away by itself, but no completion is called
        // because nothing was shown.
        if (!c.shown) {
            EXPECT_TRUE(closedAndGone());
            EXPECT_TRUE(completions.empty());
            continue;
        }
        ASSERT_TRUE(w->isVisible());
        EXPECT_EQ(w->windowModality(), c.modality);
        // A modal window blocks its parent; a modeless one leaves it alone.
        EXPECT_EQ(QApplication::activeModalWidget() == w.data(), c.modality != Qt::NonModal);
        EXPECT_EQ(fx->page->value(0x10002), 3301);
        w->button(1)->click();
        ASSERT_TRUE(closedAndGone());
        EXPECT_EQ(completions, (std::vector<Completion>{{true, true}}));
        // The modal state must be gone with the window, or the parent would stay blocked.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(fx->page->value(0x10002), 3330);
    }
}

TEST_F(PreferencesTest, DefaultsOnTheGeneralPageResetTheTemporaryFolder) {
    model({3323});
    // A different folder is set first, so the path found at the end can only come from the reset.
    fx->page->setString(0xA0009, "/somewhere/else");
    fx->texts->setModelStrings(nullptr);
    open();
    ASSERT_EQ(dlg->CtrlID(), 3323);
    fx->page->clearLog();
    dlg->button(3635)->click();
    // The work of the click goes on after click() returns. clickWork() coming back to 0 marks its
    // end, and the log and the folder are read after that.
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg->clickWork() == 0; }));
    EXPECT_EQ(fx->page->logOf("SetUIAction 0 3635"), (std::vector<std::string>{"SetUIAction 0 3635 4056"}));
    EXPECT_EQ(fx->page->string(0xA0009), foundation::Paths::privateTempFolder().string());
    // The folder must exist on disk as well, not just be named in the setting.
    EXPECT_TRUE(std::filesystem::is_directory(fx->page->string(0xA0009)));
}

// Work of a button that throws (not the application's end) still ends the
// click: the failure is reported, the next click is worked, and the window
// can close and go.
TEST_F(PreferencesTest, AButtonWhoseWorkThrowsEndsItsClickAndSaysSo) {
    model({3323});
    int presses = 0;
    // The first press throws and the second does not, so one handler covers both the failure and
    // the recovery.
    fx->page->onAction(3635, [&presses](settingspage::ScriptedPage&, int, int) {
        if (++presses == 1) throw std::runtime_error("scripted failure of the defaults");
    });
    open();
    dlg->button(3635)->click();
    // The count has to come back to 0 although the work threw. If the exception skipped that step,
    // this wait would run out.
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg->clickWork() == 0; }));
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x9ca00"}));
    dlg->button(3635)->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return dlg->clickWork() == 0; }));
    // Two presses show that the second click was worked and not swallowed as if the first were
    // still running.
    EXPECT_EQ(presses, 2);
    dlg->close();
    EXPECT_TRUE(closedAndGone());
}

TEST_F(PreferencesTest, AChangeOfTheFunctionListRebuildsTheTabs) {
    // 3767 (a check box) and the choice of 3592 (a pop-up) add the button tab.
    model({3301, 3323}, {{3767, 3419, 0, 4081}, {3592, 3424, 0, 4280, {4280, 4281}}});
    // The function list changes from inside the control's own action, so the window has to notice
    // and rebuild its tabs after the action. 3309 is the function that brings tab 861.
    fx->page->onAction(3767, [this](settingspage::ScriptedPage&, int, int) { setFunctions({3301, 3309, 3323}); });
    fx->page->onAction(3592, [this](settingspage::ScriptedPage&, int, int) { setFunctions({3301, 3323}); });
    open();
    EXPECT_EQ(tabs(), (std::vector<int>{860, 862}));
    auto* box = qobject_cast<QAbstractButton*>(dlg->Items().GetInstance(3767));
    ASSERT_NE(box, nullptr);
    box->click();
    // The rebuild follows the click, so the test waits for the number of tabs before it compares
    // their ids.
    ASSERT_TRUE(uitest::pumpUntil([&] { return tabs().size() == 3; }));
    EXPECT_EQ(tabs(), (std::vector<int>{860, 861, 862}));
    auto* popup = qobject_cast<QComboBox*>(dlg->Items().GetInstance(3592));
    ASSERT_NE(popup, nullptr);
    // activated() is emitted by hand because Qt sends it for a person's choice. Setting the index
    // from code would not raise it.
    emit popup->activated(1);
    ASSERT_TRUE(uitest::pumpUntil([&] { return tabs().size() == 2; }));
    // The tab that was showing stays current through both rebuilds, as it is in the old and the
    // new set.
    EXPECT_EQ(dlg->currentTab(), 860);
}

TEST_F(PreferencesTest, HelpShowsForTheSkinOrTheDevicesManual) {
    struct Case {
        int skin, device, deviceEntry;
        bool shown;
    };
    // Skin 5050 is enough by itself. Otherwise a device must be chosen and its entry must be 4730,
    // and a device value of 0 or 0x2000000 counts as none.
    const Case cases[] = {
        {5050, 0, 0, true},          {0, 0x2000001, 4730, true},
        {0, 0x2000001, 4731, false}, {0, 0, 4730, false},  // no device chosen: nothing to ask
        {0, 0x2000000, 4730, false},
    };
    model({3301});
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        fx->page->setValue(0x10018, c.skin);
        fx->page->setValue(0x2000000, c.device);
        // The device's entry, and the one a device value of 0x2000000 would name.
        fx->page->setValue(0x2000001 - 0xFC0000, c.deviceEntry);
        // The entry's key is the device value less 0xFC0000: 0x1040001 for the device and
        // 0x1040000 for the value that names none. Filling both shows that the last case is
        // refused for its device value and not for a missing entry.
        fx->page->setValue(0x2000000 - 0xFC0000, c.deviceEntry);
        dlg->UpdateUI();
        EXPECT_EQ(dlg->helpShown(), c.shown);
        // The button itself is looked at too, so the answer and what a person sees cannot drift
        // apart.
        EXPECT_EQ(dlg->button(3633)->isVisible(), c.shown);
    }
}

TEST_F(PreferencesTest, TooltipsFollowTheWindowsExceptions) {
    model({3301}, {{3588, 3419, 0, 4081}, {3777, 3419, 0, 4081}});
    open();
    struct Case {
        int ctrlId, skin;
        const char* tip;
    };
    // 3588 has a special tip while 3777 is on the page, and 3633 changes its wording with the
    // skin. The last rows are plain tips.
    const Case cases[] = {
        {3630, 0, "Scan with the scanner's button"},
        {3588, 0, "Choose the settings of the option shown below"},
        {3633, 0, "Open the manual for these settings"},
        {3633, 5050, "Open the online manual for these settings"},
        {3631, 5050, "Show what this setting does, online"},
        {3637, 0, "Show the scanner's details"},
        {3635, 0, "Restore the default settings of this page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctrlId);
        fx->page->setValue(0x10018, c.skin);
        // No update is asked for between setting the skin and this call, so the tip has to be
        // worked out from the model's present values each time.
        EXPECT_EQ(dlg->toolTipFor(c.ctrlId).toStdString(), c.tip);
    }
    EXPECT_EQ(dlg->button(3635)->toolTip(), "Restore the default settings of this page");
    // Without 3777 shown, 3588 keeps its own.
    fx->page->row(3777)->visible = 4001;
    // The layout has to be worked again before the window takes 3777 as gone. The tip of 3588 then
    // falls back to the text set for its own id.
    dlg->UpdateUILayout();
    fx->texts->set(3588, "Own tip");
    EXPECT_EQ(dlg->toolTipFor(3588).toStdString(), "Own tip");
}

// Runs the window on a manual clock, so time passes just when a test advances it and the second
// after an input error does not depend on the speed of the machine.
class PreferencesFieldTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        clock = std::make_shared<dispatch::ManualClock>();
        scoped = std::make_unique<dispatch::ScopedClock>(clock);
    }
    void TearDown() override {
        // The base is torn down first, so whatever it still closes runs on the manual clock.
        PreferencesTest::TearDown();
        scoped.reset();
    }
    // Replaces the field's text and leaves the editing open, with the focus in the field. Callers
    // use this to see what ends the edit or refuses to. A missing field is reported and gives
    // null.
    QLineEdit* typeInto(int ctrlId, const QString& text) {
        auto* edit = qobject_cast<QLineEdit*>(dlg->Items().GetInstance(ctrlId));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. The null check below does the leaving.
        EXPECT_NE(edit, nullptr);
        if (!edit) return nullptr;
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        return edit;
    }
    std::shared_ptr<dispatch::ManualClock> clock;
    std::unique_ptr<dispatch::ScopedClock> scoped;
};

TEST_F(PreferencesFieldTest, ABadLengthKeepsTabRowAndWindowUntilItIsMended) {
    model({3301, 3302, 3323}, {{8020, 3427, 0, 96000, {0, 0, 19200, 192000}}});
    fx->page->setValue(0x50000, 4662);
    open();
    dlg->activateWindow();
    typeInto(8020, "abc");
    clickTab(862);
    EXPECT_EQ(dlg->currentTab(), 860);
    // The click could have moved the check mark to the other tab's button, so it has to be back on
    // the tab that is still showing.
    EXPECT_TRUE(dlg->tabAction(860)->isChecked());
    dlg->functionList()->setSelected(1);
    EXPECT_EQ(dlg->currentRow(), 0);
    dlg->button(1)->click();
    // Lets the refused click come to its end. The window still being open means something just
    // after that.
    uitest::pumpUntil([&] { return dlg->clickWork() == 0; });
    EXPECT_FALSE(dlg->isClosed());
    // A tab change, a row change and a close were all refused, yet the log has one message: the
    // clock has not moved between the attempts.
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox"), (std::vector<std::string>{"ErrorMessageBox 0x98000"}));
    // Mended, and once the error's second has passed, the change goes through.
    typeInto(8020, "30");
    // Stands for the wait a person would have. Without it the error would still count and the tab
    // change below would be refused.
    clock->advance(std::chrono::seconds(1));
    clickTab(862);
    EXPECT_EQ(dlg->currentTab(), 862);
    EXPECT_EQ(fx->log->linesOf("ErrorMessageBox").size(), 1u);
}

TEST_F(PreferencesFieldTest, KeysMoveThroughTheWindowAndCloseIt) {
    model({3301, 3309, 3323}, {{8020, 3427, 0, 96000, {0, 0, 19200, 192000}}, {3611, 3419, 0, 4081}});
    fx->page->setValue(0x50000, 4662);
    open();
    // Tab order: the list, the page's controls in list order, the buttons.
    std::vector<QWidget*> order{dlg->functionList()};
    QWidget* w = dlg->functionList();
    // Takes six steps from the list, so seven widgets are gathered. That leaves room for some that
    // take no Tab focus among the five compared.
    for (int i = 0; i < 6; ++i) order.push_back(w = w->nextInFocusChain());
    auto* field = dlg->Items().GetInstance(8020);
    auto* box = dlg->Items().GetInstance(3611);
    // Widgets that take no focus by Tab are skipped by the chain's walk.
    std::vector<QWidget*> focusable;
    for (QWidget* x : order)
        if (x->focusPolicy() & Qt::TabFocus) focusable.push_back(x);
    // An ASSERT, because the next statement takes begin() + 5 and would run past the end of a
    // shorter vector.
    ASSERT_GE(focusable.size(), 5u);
    EXPECT_EQ(std::vector<QWidget*>(focusable.begin(), focusable.begin() + 5),
              (std::vector<QWidget*>{dlg->functionList(), field, box, dlg->button(3633), dlg->button(3635)}));

    // Ctrl+PageDown moves to the next tab.
    dlg->activateWindow();
    // The key is sent to the window itself, so it has to be active first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.data()));
    QTest::keyClick(dlg.data(), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(dlg->currentTab(), 861);
    // Back to the tab that holds the field. typeInto() then fetches the field anew and does not
    // rely on the pointers taken before the change.
    clickTab(860);

    // Return in a field ends its editing only.
    auto* edit = typeInto(8020, "30");
    fx->page->clearLog();
    QTest::keyClick(edit, Qt::Key_Return);
    uitest::pump();
    EXPECT_FALSE(dlg->isClosed());
    // Exactly one action: Return commits the value once, and the focus staying in the field adds
    // no second commit.
    EXPECT_EQ(fx->page->logOf("SetUIAction 2 8020").size(), 1u);

    // Escape closes, except while a field holds an error.
    typeInto(8020, "abc");
    QTest::keyClick(dlg.data(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isClosed());
    // Past the error's second and with the focus moved to the list, nothing holds the window back
    // and the same key closes it.
    clock->advance(std::chrono::seconds(1));
    dlg->functionList()->setFocus();
    QTest::keyClick(dlg.data(), Qt::Key_Escape);
    EXPECT_TRUE(closedAndGone());
    // Escape was pressed twice, but the refused one must not have called the completion.
    EXPECT_EQ(completions.size(), 1u);
}

}  // namespace
}  // namespace settingsui_tests

namespace settingsui_tests {
namespace {

TEST_F(PreferencesTest, LongerTextsAreNeitherClippedNorCutWithoutTheirName) {
    model({3301, 3302, 3303, 3305, 3307, 3336, 3337, 3345, 3309, 3310, 3311, 3312, 3313,
           3314, 3315, 3316, 3317, 3318, 3319, 3320, 3321, 3322, 3339, 3340, 3344, 3323},
          {{3611, 3419, 10017, 4081}, {3612, 3419, 10043, 4081}});
    // Loaded before the window opens, so the rows and captions are laid out with these texts from
    // the start.
    fx->texts->loadEnglish(true);
    settingsui::installMetrics(nullptr);
    open();
    for (int tab : tabs()) {
        clickTab(tab);
        auto* list = dlg->functionList();
        for (int r = 0; r < list->ItemsCount(); ++r) {
            const QString name = QString::fromStdString(list->itemText(r));
            SCOPED_TRACE(name.toStdString());
            const QModelIndex index = list->model()->index(r, 0);
            const QRect row = list->visualRect(index);
            // Asks the cell for its own text box instead of repeating the sums here, so the test
            // follows a change of the layout.
            const auto g = settingsui::Kelvo_CustomCell::layout(row, QSize(48, 48), false);
            bool cut = true;
            // Starts as true and is overwritten by fitted(), which tells whether the name had to
            // be shortened.
            const QString shown = settingsui::Kelvo_CustomCell::fitted(name, list->font(), g.text.size(), &cut);
            // At most one line break, that is two lines of text in a row.
            EXPECT_LE(shown.count('\n'), 1);
            // Each line fits its box; a name that does not fit whole shows in its tooltip.
            for (const QString& line : shown.split('\n'))
                EXPECT_LE(QFontMetrics(list->font()).horizontalAdvance(line), g.text.width());
            QHelpEvent help(QEvent::ToolTip, row.center(), list->viewport()->mapToGlobal(row.center()));
            QStyleOptionViewItem option;
            option.initFrom(list);
            option.rect = row;
            // The delegate is called directly with a made-up help event at the row's centre, so no
            // real pointer has to rest there.
            list->itemDelegate()->helpEvent(&help, list, option, index);
            // The tooltip is checked for shortened names alone. For a name shown whole the test
            // asks nothing, as the text could still be that of an earlier row.
            if (cut) {
                EXPECT_EQ(QToolTip::text(), name);
            }
        }
        // No row is selected in the loop above, so this checks the one page that each tab shows
        // when it is clicked.
        EXPECT_EQ(settingsui_test::ClippedCaptions(dlg->pageView()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace settingsui_tests
