// The stitch window offscreen, on the control engine's scripted settings page
// and a scripted scan driver: its frames left to right and right to left, the
// toolbar, the sheet guide, and the scan, delete, cancel and save roads.
#include "stitch/merge_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/stitch_port.h"
#include "core/strings.h"
#include "dispatch/queue.h"
#include "orbtest/paths.h"
#include "settings_page/fakes.h"
#include "settingsui/images.h"
#include "stitch/stitch_port_qt.h"
#include "stitch_fakes.h"
#include "ui/toolkit.h"
#include "uitest/qt_app.h"

using stitch::Kelvo_DlgImageMerge;

namespace {

// The scan driver as the window sees it: scans scripted per click, joins
// answered from a script, everything logged.
class FakePort : public stitch::StitchScanPort {
  public:
    // The count is read on the main thread before the mutex is taken. Other port methods lock the
    // same mutex, so waiting for the main thread with it held could leave both threads stuck. A
    // null window is recorded as -1. Code 1 is answered with the scripted joinResult, and other
    // codes with 2.
    int EndStitchScan(int code, Kelvo_DlgImageMerge* window, int) override {
        const int count = window ? ui::onMainThread([&] { return window->GetImageCount(); }) : -1;
        std::unique_lock lock(mutex);
        log.push_back("EndStitchScan " + std::to_string(code));
        joinedCount = count;
        joinEntered = true;
        // The wait gives up the mutex while it sleeps, so the log and the other locked methods
        // stay usable during a held join.
        joinGate.wait(lock, [this] { return !holdJoin; });
        return code == 1 ? joinResult : 2;
    }
    // The flag changes under the mutex the waiting join checks it with, so the wake-up cannot fall
    // between that check and its sleep.
    void releaseJoin() {
        std::lock_guard lock(mutex);
        holdJoin = false;
        joinGate.notify_all();
    }
    // Only the function id and the last argument reach the log, which gives lines such as
    // "RequireNextScan 3306 -1". With nextScan at 0 the window closes after a join; with 1 it
    // stays open for a new stitch.
    int RequireNextScan(int functionId, int, int extra) override {
        std::lock_guard lock(mutex);
        log.push_back("RequireNextScan " + std::to_string(functionId) + " " + std::to_string(extra));
        return nextScan;
    }
    std::vector<core::ImageObject> GetScanedImage() override {
        std::lock_guard lock(mutex);
        return scanned;
    }
    void ClearScanedImage() override {
        std::lock_guard lock(mutex);
        scanned.clear();
    }
    uint32_t GetScanModuleLastError() override { return lastError; }
    std::unique_ptr<std::uint8_t[]> LoadRawImageData(int, const std::string& path, core::ImageInfo& info, int mode,
                                                     int size) override {
        std::lock_guard lock(mutex);
        // Mode 0 is the thumbnail load, so failThumbnails leaves the loads in other modes working
        // and a piece still counts as loaded.
        if (mode == 0 && failThumbnails) return nullptr;
        // The size is entered for the path on each call, because the same file is loaded both as a
        // square thumbnail of the asked size and as a 620 x 877 image.
        loader.sizes[path] = mode == 0 ? std::pair{size, size} : std::pair{620, 877};
        return loader.load(path, info, mode, size);
    }
    int GetValue(int, int itemId) override {
        std::lock_guard lock(mutex);
        // An item that was never set reads as 0, and the count check keeps the lookup from adding
        // an entry to the map.
        return values.count(itemId) ? values[itemId] : 0;
    }
    void SetValue(int, int itemId, int value) override {
        std::lock_guard lock(mutex);
        values[itemId] = value;
        log.push_back("SetValue " + std::to_string(itemId) + " " + std::to_string(value));
    }
    void LaunchManual(int id, int) override { log.push_back("LaunchManual " + std::to_string(id)); }
    void SetUIAction(int, int, int ctrlId, int) override { log.push_back("SetUIAction " + std::to_string(ctrlId)); }

    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<core::ImageObject> scanned;
    std::map<int, int> values;
    stitchtest::FakeLoader loader;
    // Atomic because it is read without the mutex, while tests set it from their own thread.
    std::atomic<uint32_t> lastError{0};
    int joinResult = 1;
    int nextScan = 0;
    // Stays -1 until a join has been asked for, so a test can tell no join from a join of no
    // pieces.
    int joinedCount = -1;
    bool failThumbnails = false;
    // A join waits here while holdJoin is set.
    bool holdJoin = false;
    std::atomic<bool> joinEntered{false};
    std::condition_variable joinGate;
};

class WindowTest : public ::testing::Test {
  protected:
    // The application object has to exist before any widget is made. Page 3300 is stored as the
    // current one so that tests can check that the window puts it back on closing.
    void SetUp() override {
        uitest::app();
        settingsui::SetImageFolder(QString::fromUtf8(ORB_SOURCE_DIR) + QStringLiteral("/resources/images"));
        fx.texts->loadEnglish();
        port->values[0x10002] = 3300;  // the main window's page
    }
    // The window goes first, while the image folder and the layout direction it was built with
    // still hold. Both are application-wide and would otherwise carry over into the next test.
    void TearDown() override {
        window.reset();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        settingsui::SetImageFolder({});
    }
    // Shows the window without blocking: DoModal in mode 2 answers 3 at once, and the test then
    // drives the window itself. The layout direction is set before the window is built, and the
    // pump lets the 800 x 600 layout settle before geometry is read.
    void open(bool rtl = false) {
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        window = std::make_unique<Kelvo_DlgImageMerge>(port);
        window->SetUICID(123456);
        window->setCtrlID(8108);
        window->setWindowTitle(9134);
        window->setFunction([this](QWidget*, int) { completions++; });
        EXPECT_EQ(window->DoModal(nullptr, 2), 3);
        window->resize(800, 600);
        uitest::pump();
    }
    // The next scan of button id yields these files (none: a failed scan).
    void scriptScan(int id, std::vector<std::string> names) {
        // The names are copied into the handler because it runs later, when the button is clicked.
        // Scripting the same id again gives its next scan new files, as the delete test does with
        // third.tif.
        fx.page->onAction(id, [this, names](settingspage::ScriptedPage&, int, int) {
            std::lock_guard lock(port->mutex);
            port->scanned.clear();
            for (const auto& n : names) port->scanned.push_back({stitchtest::PieceFile(n), {}});
            // The port's mutex stays locked through this wait. A test that holds the gate must
            // therefore open it before it reads the port's log, or it would block itself.
            if (gate) {
                std::unique_lock wait(gateMutex);
                gateOpen.wait(wait, [this] { return !gate; });
            }
        });
    }
    // Presses the button as a user would and returns only when the work it started is over, so
    // callers can check results straight away. A failed assertion here leaves this helper but not
    // the calling test. Tests that need to look at the window during the work click the button
    // directly instead.
    void click(int id) {
        auto* b = qobject_cast<QAbstractButton*>(window->control(id));
        ASSERT_NE(b, nullptr) << id;
        ASSERT_TRUE(b->isEnabled()) << id;
        b->click();
        EXPECT_TRUE(uitest::pumpUntil([&] { return !window->isClickBusy(); })) << id;
        // One more round of events delivers what the finished work has posted to the window.
        uitest::pump();
    }
    // A missing control counts as disabled, and so does one whose parent is disabled.
    bool enabled(int id) const {
        QWidget* w = window->control(id);
        return w && w->isEnabled();
    }
    bool loaded(int slot) const { return window->controller() && window->controller()->IsValidItem(slot); }
    // Returns a copy made under the lock, so callers can walk it while a worker goes on logging.
    std::vector<std::string> portLog() {
        std::lock_guard lock(port->mutex);
        return port->log;
    }
    bool logged(const std::string& line) {
        const auto l = portLog();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    std::vector<std::string> messages() const { return fx.log->linesOf("ErrorMessageBox"); }
    // Scrolls w into view the way keyboard focus does: by the scroll area it
    // lies in, if any.
    static void bringIntoView(QWidget* w) {
        // Climbs from the widget to the nearest enclosing scroll area and stops there. A widget
        // outside any scroll area is left where it is.
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                area->ensureWidgetVisible(w, 0, 0);
                break;
            }
        }
        uitest::pump();
    }

    settingspage::Fixture fx;
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    std::unique_ptr<Kelvo_DlgImageMerge> window;
    int completions = 0;
    // While set, a scripted scan waits after filling its list. It is cleared under gateMutex,
    // followed by a notify on gateOpen.
    bool gate = false;
    std::mutex gateMutex;
    std::condition_variable gateOpen;
};

TEST_F(WindowTest, FramesAndToolbarLeftToRightAndRightToLeft) {
    // The rectangles are for an 800 x 600 window whose panel is exactly 300 wide; the loop shifts
    // them for a wider one. The order lists only toolbar items that have an object name, while
    // items counts the unnamed ones too: 7 items with 5 buttons, or 9 with 6 when help is shown.
    struct Case {
        bool rtl;
        bool webHelp;
        int items;
        std::vector<int> order;  // buttons in placing order
        QRect panel, strip, canvas, cancel;
    } cases[] = {
        {false,
         false,
         7,
         {8036, 8037, 8040, 8039, 8041},
         {500, 0, 300, 560},
         {10, 50, 490, 106},
         {10, 158, 490, 432},
         {690, 560, 100, 30}},
        {true,
         false,
         7,
         {8036, 8037, 8041, 8039, 8040},
         {0, 0, 300, 560},
         {300, 50, 490, 106},
         {300, 158, 490, 432},
         {10, 560, 100, 30}},
        {false,
         true,
         9,
         {8036, 8037, 8040, 8039, 8041, 3637},
         {500, 0, 300, 560},
         {10, 50, 490, 106},
         {10, 158, 490, 432},
         {690, 560, 100, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtl ? "right to left" : "left to right");
        port->values[0x10018] = c.webHelp ? 5050 : 0;
        open(c.rtl);
        // The extra width is taken from the strip and the canvas. With a panel of 340, d is 40:
        // left to right the panel starts at 460 instead of 500 and the strip shrinks from 490 to
        // 450; right to left the panel stays at 0 and the strip starts at 340. Cancel does not
        // move.
        const int d = window->panel()->width() - 300;  // widened to its controls
        EXPECT_EQ(window->panel()->geometry(), c.panel.adjusted(c.rtl ? 0 : -d, 0, c.rtl ? d : 0, 0));
        EXPECT_EQ(window->strip()->geometry(), c.strip.adjusted(c.rtl ? d : 0, 0, c.rtl ? 0 : -d, 0));
        EXPECT_EQ(window->canvas()->geometry(), c.canvas.adjusted(c.rtl ? d : 0, 0, c.rtl ? 0 : -d, 0));
        EXPECT_EQ(window->control(2)->geometry(), c.cancel);
        // The panel stays inside the window.
        EXPECT_GE(window->panel()->x(), 0);
        // QRect's right() is the last column inside the rectangle, so 799 is the limit for a
        // window 800 wide.
        EXPECT_LE(window->panel()->geometry().right(), 799);
        ASSERT_EQ(int(window->toolbar().size()), c.items);
        std::vector<int> ids;
        // The running edge starts at the window's leading side, 0 or 800, and moves past each item
        // in turn, so a gap or an overlap between neighbours fails the test. Unnamed items take
        // part in this chain too.
        int edge = c.rtl ? 800 : 0;
        for (QWidget* t : window->toolbar()) {
            if (!t->objectName().isEmpty()) ids.push_back(t->objectName().toInt());
            // Each item follows the previous one from the leading edge.
            if (c.rtl) {
                EXPECT_EQ(t->geometry().right() + 1, edge);
                edge = t->x();
            } else {
                EXPECT_EQ(t->x(), edge);
                edge = t->geometry().right() + 1;
            }
        }
        EXPECT_EQ(ids, c.order);
        EXPECT_EQ(window->windowTitle(), "Stitch");
        // The window goes before the next case changes the application's layout direction.
        window.reset();
    }
}

// Follows the buttons through a whole stitch. Only 8014 is open at first; the first piece closes
// it and opens 8015 and the delete button 8036; the second piece opens the save button 8013.
TEST_F(WindowTest, ScanningBothPiecesEnablesSaveAndSavingJoinsAndCloses) {
    scriptScan(8014, {"first.tif"});
    scriptScan(8015, {"second.tif"});
    open();
    EXPECT_TRUE(enabled(8014));
    EXPECT_FALSE(enabled(8015));
    EXPECT_FALSE(enabled(8013));
    EXPECT_FALSE(enabled(8036));
    click(8014);
    EXPECT_TRUE(loaded(0));
    EXPECT_FALSE(enabled(8014));
    EXPECT_TRUE(enabled(8015));
    EXPECT_FALSE(enabled(8013));
    EXPECT_TRUE(enabled(8036));
    click(8015);
    EXPECT_TRUE(loaded(1));
    EXPECT_TRUE(enabled(8013));
    EXPECT_EQ(window->strip()->ItemsCount(), 2);
    EXPECT_EQ(window->GetFileName(), stitchtest::PieceFile("first.tif"));
    // The picture is written only when the variable names a folder; otherwise the test runs the
    // same without it.
    if (const char* dir = std::getenv("ORB_TEST_ARTIFACTS"); dir && *dir)
        window->grab().save(QString(dir) + "/stitch-window-two-pieces.png");
    // The window is registered under the control id given in open(), and must leave the registry
    // once the join has closed it.
    EXPECT_TRUE(core::WindowRegistry::shared().hasDialog(8108));
    click(8013);
    EXPECT_TRUE(logged("EndStitchScan 1"));
    EXPECT_EQ(port->joinedCount, 2);
    EXPECT_FALSE(core::WindowRegistry::shared().hasDialog(8108));
    EXPECT_TRUE(logged("RequireNextScan 3306 -1"));
    EXPECT_FALSE(window->isVisible());
    // The page from before the window is current again, and the completion runs.
    EXPECT_EQ(port->values[0x10002], 3300);
    // The completion is not expected to have run by the time the click is over, so events are
    // pumped until it has.
    EXPECT_TRUE(uitest::pumpUntil([&] { return completions == 1; }));
}

// One scan can yield several files: two names from 8014 fill slots 0 and 1 together, which is
// enough to enable save.
TEST_F(WindowTest, AFailedJoinKeepsEveryPieceAndTheWindow) {
    scriptScan(8014, {"first.tif", "second.tif"});
    open();
    click(8014);
    ASSERT_TRUE(loaded(0) && loaded(1));
    port->joinResult = 0;
    click(8013);
    EXPECT_TRUE(logged("EndStitchScan 1"));
    EXPECT_FALSE(logged("RequireNextScan 3306 -1"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(loaded(0) && loaded(1));
    // Another join runs a new stitch in the same window when the model asks.
    port->joinResult = 1;
    // With 1 as the answer to RequireNextScan, a successful join empties the window and leaves it
    // open with 8014 ready again. As the window has not closed, the completion must not run.
    port->nextScan = 1;
    click(8013);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->controller()->GetImageCount(), 0);
    EXPECT_TRUE(enabled(8014));
    EXPECT_EQ(completions, 0);
}

TEST_F(WindowTest, TheJoinRunsOffTheGuiThreadAndNothingClosesTheWindowMeanwhile) {
    scriptScan(8014, {"first.tif", "second.tif"});
    open();
    click(8014);
    ASSERT_TRUE(enabled(8013));
    port->holdJoin = true;
    // Clicked directly because the click() helper waits for the work to end, and this join is held
    // until releaseJoin().
    qobject_cast<QAbstractButton*>(window->control(8013))->click();
    // The click returned while the join waits: the GUI thread runs on.
    ASSERT_TRUE(uitest::pumpUntil([&] { return port->joinEntered.load(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isEnabled());
    // The window can still be painted, which shows that the GUI thread is not the one waiting in
    // the join.
    EXPECT_FALSE(window->grab().isNull());
    // Neither the close box nor the core's close request discards the pieces
    // the join is reading, and a second save is dropped.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->ShouldCloseWindow());
    // Called directly because the window is disabled and a click on its button would never reach
    // the handler.
    window->OnClicked(8013);
    EXPECT_TRUE(messages().empty());
    port->releaseJoin();
    ASSERT_TRUE(uitest::pumpUntil([&] { return !window->isClickBusy(); }));
    std::vector<std::string> ends;
    // Other port calls are logged too, so only the lines about ending and continuing are compared.
    // A second save that got through would add another "EndStitchScan 1".
    for (const std::string& line : portLog())
        if (line.rfind("EndStitchScan", 0) == 0 || line.rfind("RequireNextScan", 0) == 0) ends.push_back(line);
    EXPECT_EQ(ends, (std::vector<std::string>{"EndStitchScan 1", "RequireNextScan 3306 -1"}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(uitest::pumpUntil([&] { return completions == 1; }));
}

TEST_F(WindowTest, APanelLowerThanItsStepsScrollsSoThatSaveCanBeReached) {
    open();
    // The window's own minimum size would stop it from shrinking to a height of 300, so it is
    // lifted first.
    window->setMinimumSize(0, 0);
    window->resize(800, 300);
    uitest::pump();
    QWidget* save = window->control(8013);
    ASSERT_NE(save, nullptr);
    bringIntoView(save);
    // Save can be nested several widgets deep, so its position is converted to panel coordinates
    // before it is compared with the panel's rectangle.
    const QRect inPanel(save->mapTo(window->panel(), QPoint(0, 0)), save->size());
    EXPECT_TRUE(window->panel()->rect().contains(inPanel)) << inPanel.y() << " " << window->panel()->height();
    EXPECT_FALSE(save->visibleRegion().isEmpty());
}

// The expected frames take four fifths of the area's width and eleven twelfths of its height,
// fractions dropped, but no less than the minimum, and centre the result. For 1440 x 900 that is
// 1152 x 825, offset by (1440 - 1152) / 2 = 144 and 75 / 2 = 37. For 800 x 600 it would be 640 x
// 550, so the minimum of 800 x 600 wins. An area that does not start at 0 adds its origin.
TEST(WindowFrameTest, SizedFromTheScreensAreaAndCentredInIt) {
    struct Case {
        QRect area;
        QSize minimum;
        QRect frame;
    } cases[] = {
        {{0, 0, 1440, 900}, {800, 600}, {144, 37, 1152, 825}},
        {{0, 0, 800, 600}, {800, 600}, {0, 0, 800, 600}},
        // A panel along the top: the window stays inside the area.
        {{0, 28, 1024, 740}, {800, 600}, {102, 28 + 31, 819, 678}},
        // A screen smaller than 800 x 600: the whole area.
        {{0, 0, 640, 480}, {640, 480}, {0, 0, 640, 480}},
        {{1920, 0, 1280, 1024}, {800, 600}, {1920 + 128, 43, 1024, 938}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area.width());
        EXPECT_EQ(Kelvo_DlgImageMerge::MinimumSizeFor(c.area), c.minimum);
        EXPECT_EQ(Kelvo_DlgImageMerge::InitialFrame(c.area), c.frame);
    }
}

// A small screen with a large font (400 x 400 points, a font half as large
// again): the panel widened to its controls leaves the strip and the canvas
// half the window, the toolbar covers no part of the panel, and Save can be
// scrolled to across and down.
TEST_F(WindowTest, OnASmallScreenWithALargeFontTheCanvasKeepsHalfTheWindow) {
    // The font is application-wide, so the old one is kept and put back after the loop for the
    // tests that follow.
    const QFont saved = QApplication::font();
    QFont large = saved;
    large.setPointSizeF(saved.pointSizeF() * 1.5);
    QApplication::setFont(large);
    port->values[0x10018] = 5050;  // the longest toolbar, with help
    for (const bool rtl : {false, true}) {
        SCOPED_TRACE(rtl ? "right to left" : "left to right");
        open(rtl);
        window->setMinimumSize(0, 0);
        window->resize(400, 400);
        uitest::pump();
        const QRect panel = window->panel()->geometry();
        EXPECT_TRUE(window->rect().contains(panel)) << panel.x() << "," << panel.y() << " " << panel.width();
        for (QWidget* side : std::initializer_list<QWidget*>{window->strip(), window->canvas()}) {
            // Half of the 400 wide window is 200, less the 10 points the strip and the canvas keep
            // free at the window's edge.
            EXPECT_GE(side->width(), 190) << side->objectName().toStdString();
            EXPECT_FALSE(side->geometry().intersects(panel)) << side->objectName().toStdString();
        }
        EXPECT_GE(window->canvas()->height(), 200);
        for (QWidget* t : window->toolbar())
            EXPECT_FALSE(t->geometry().intersects(panel)) << t->objectName().toStdString();
        QWidget* save = window->control(8013);
        ASSERT_NE(save, nullptr);
        bringIntoView(save);
        // Save may be wider than the narrowed panel: its middle is in view,
        // where a click reaches it.
        const QRect inPanel(save->mapTo(window->panel(), QPoint(0, 0)), save->size());
        EXPECT_TRUE(window->panel()->rect().contains(inPanel.center())) << inPanel.x() << "," << inPanel.y();
        EXPECT_TRUE(save->visibleRegion().contains(save->rect().center()));
        window.reset();
    }
    QApplication::setFont(saved);
}

TEST_F(WindowTest, CancelWithPiecesAsksFirst) {
    struct Case {
        int answer;
        // The refusing case has to come first. The port's log is not cleared between the cases, so
        // an "EndStitchScan 2" from the closing case would still be found in the other one.
        bool closes;
    } cases[] = {{2, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        scriptScan(8014, {"first.tif"});
        // The message log is shared by the cases, so it is emptied for each one to expect exactly
        // one question.
        fx.log->clear();
        open();
        click(8014);
        fx.messages->answer = c.answer;
        click(2);
        EXPECT_EQ(messages(), std::vector<std::string>{"ErrorMessageBox 0x97e01"});
        EXPECT_EQ(window->isVisible(), !c.closes);
        EXPECT_EQ(logged("EndStitchScan 2"), c.closes);
        if (!c.closes) {
            EXPECT_TRUE(loaded(0));
        }
        window.reset();
    }
    // Without pieces nothing is asked.
    fx.log->clear();
    open();
    click(2);
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, DeleteAsksAndTheEmptiedSlotIsScannedAgain) {
    scriptScan(8014, {"first.tif"});
    scriptScan(8015, {"second.tif"});
    open();
    click(8014);
    click(8015);
    // Delete works on the active slot, so the first piece is made active before the button is
    // pressed.
    window->SetActive(0);
    fx.messages->answer = 2;
    click(8036);
    EXPECT_TRUE(loaded(0));
    fx.messages->answer = 1;
    click(8036);
    // One question for each of the two clicks, the refused one and the accepted one.
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_FALSE(loaded(0));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "first.tif"));
    EXPECT_TRUE(enabled(8014));
    EXPECT_FALSE(enabled(8013));
    // The strip counts only the pieces that are there: slot 0 is empty and slot 1 loaded, which
    // makes one item.
    EXPECT_EQ(window->strip()->ItemsCount(), 1);
    scriptScan(8014, {"third.tif"});
    click(8014);
    EXPECT_TRUE(loaded(0));
    // The new scan fills the emptied slot 0 and is not added after slot 1, so the order of the
    // pieces holds.
    EXPECT_EQ(window->GetItem()[0].strPath, stitchtest::PieceFile("third.tif"));
    EXPECT_TRUE(enabled(8013));
}

TEST_F(WindowTest, ThreePiecesWithTheFirstDeletedKeepTheStripInStep) {
    scriptScan(8014, {"a.tif", "b.tif", "c.tif"});
    port->failThumbnails = true;  // placeholders keep their places
    open();
    click(8014);
    ASSERT_TRUE(loaded(0) && loaded(1) && loaded(2));
    EXPECT_EQ(window->strip()->ItemsCount(), 3);
    window->SetActive(0);
    click(8036);
    EXPECT_EQ(window->strip()->ItemsCount(), 2);
    // Strip position 1 is the third slot's piece, clicked in the strip.
    auto* strip = window->strip();
    EXPECT_EQ(strip->imageLength(), 100);
    // Mouse events of a scrolling widget arrive at its viewport, so the click is sent there.
    QTest::mouseClick(strip->viewport(), Qt::LeftButton, {}, strip->squareRect(0).center());
    // With slot 0 empty, strip position 0 stands for slot 1 and position 1 for slot 2.
    // ActiveIndex() speaks of slots, selectedItem() of strip positions.
    EXPECT_EQ(window->controller()->ActiveIndex(), 1);
    QTest::mouseClick(strip->viewport(), Qt::LeftButton, {}, strip->squareRect(1).center());
    EXPECT_EQ(window->controller()->ActiveIndex(), 2);
    EXPECT_EQ(strip->selectedItem(), 1);
    click(8013);
    EXPECT_EQ(port->joinedCount, 3);  // the emptied slot stays counted; the join skips it
}

TEST_F(WindowTest, AFailedSecondScanKeepsTheFirstPieceAndTheWindow) {
    scriptScan(8014, {"first.tif"});
    // An empty list makes the scan a failed one: the action runs but leaves no image behind.
    scriptScan(8015, {});
    open();
    click(8014);
    click(8015);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(loaded(0));
    EXPECT_TRUE(enabled(8015));
    // A cancelled scan leaves everything as it was too.
    port->lastError = 0x0B0B00;
    // This scan does leave a file in the list, so slot 1 can stay empty only if the last error is
    // heeded.
    scriptScan(8015, {"ignored.tif"});
    click(8015);
    EXPECT_FALSE(loaded(1));
}

TEST_F(WindowTest, ASecondClickDuringAScanIsIgnored) {
    scriptScan(8014, {"first.tif"});
    open();
    gate = true;
    auto* b = qobject_cast<QAbstractButton*>(window->control(8014));
    b->click();
    // The busy state is set before click() returns, which leaves no gap for a second click to slip
    // through.
    EXPECT_TRUE(window->isClickBusy());
    b->click();
    // Delete is disabled while there are no pieces, and a disabled button drops clicks by itself.
    // Enabling it by hand makes sure that it is the busy state that turns the click away.
    window->control(8036)->setEnabled(true);
    qobject_cast<QAbstractButton*>(window->control(8036))->click();
    {
        std::lock_guard lock(gateMutex);
        gate = false;
    }
    gateOpen.notify_all();
    EXPECT_TRUE(uitest::pumpUntil([&] { return !window->isClickBusy(); }));
    uitest::pump();
    // Two scans would have logged two actions on the page, and a delete that got through would
    // have asked its question.
    EXPECT_EQ(fx.page->logOf("SetUIAction").size(), 1u);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(loaded(0));
}

TEST_F(WindowTest, SheetGuideDrawsStepLinesAndLeadersMirroredInRightToLeft) {
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl);
        open(rtl);
        window->sheet()->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        const auto guides = window->sheet()->Guides();
        int steps = 0, leaders = 0;
        for (const auto& g : guides) {
            if (g.image == "step_line") {
                ++steps;
                EXPECT_GT(g.rect.height(), 0);
            } else {
                ++leaders;
            }
        }
        EXPECT_EQ(steps, 5);
        EXPECT_EQ(leaders, 6);
        // A leader overlaps its control's trailing edge by 4 or 12 points.
        for (int tag : {8007, 8005}) {
            const QWidget* c = window->sheet()->findChild<QWidget*>(QString::number(tag));
            ASSERT_NE(c, nullptr);
            // The guides are in sheet coordinates, so a control nested deeper is mapped to the
            // sheet before the two are compared.
            const QRect f(c->mapTo(window->sheet(), QPoint(0, 0)), c->size());
            const int d = tag == 8005 ? 12 : 4;
            bool found = false;
            for (const auto& g : guides) {
                if (g.image == "step_line") continue;
                // For a control at x 100 and 80 wide with an overlap of 4, the leader starts at
                // 176 left to right. Right to left it starts at 72 and, being 32 wide, ends at
                // 104, which is 4 inside the control's left edge.
                const double want = rtl ? f.x() - 32 + d : f.x() + f.width() - d;
                // The tolerances allow for fractional guide positions and for the rounding of
                // centres to whole points.
                if (std::abs(g.rect.x() - want) < 0.5 && std::abs(g.rect.center().y() - f.center().y()) <= 1)
                    found = true;
            }
            EXPECT_TRUE(found) << tag;
        }
        // A missing control leaves its line out.
        delete window->sheet()->findChild<QWidget*>("8009");
        int after = 0;
        for (const auto& g : window->sheet()->Guides()) after += g.image == "step_line";
        // The removed control is an end of two step lines, so 3 of the 5 remain. Guides() has to
        // work from the controls present at the time of the call.
        EXPECT_EQ(after, 3);
        window.reset();
    }
}

// The core's stitch driver as the bound window reaches it.
class RecordingStitchDriver final : public core::StitchDriver {
  public:
    // Takes copies of everything during the call, so the test can still check them after the
    // window is gone. A join is answered with joinAnswer; any other result is handed back as it
    // came.
    int EndStitchScan(int result, core::StitchObject* stitch, ui::Window* parent, int uicid) override {
        std::lock_guard lock(mutex);
        log.push_back("EndStitchScan " + std::to_string(result) + " " + std::to_string(uicid));
        parentSeen = parent;
        if (stitch) {
            count = stitch->GetImageCount();
            items = stitch->GetItem();
            crop = stitch->GetCrop();
            name = stitch->GetFileName();
        }
        return result == core::kStitchJoin ? joinAnswer : result;
    }
    int RequireNextScan(ui::Window*, int functionID, int uicid, int extra) override {
        std::lock_guard lock(mutex);
        log.push_back("RequireNextScan " + std::to_string(functionID) + " " + std::to_string(uicid) + " " +
                      std::to_string(extra));
        return 0;
    }
    std::vector<core::ImageObject> GetScanedImage() override {
        std::lock_guard lock(mutex);
        return scanned;
    }
    void ClearScanedImage() override {
        std::lock_guard lock(mutex);
        scanned.clear();
    }
    uint32_t GetScanModuleLastError() override { return 0; }
    std::unique_ptr<std::uint8_t[]> LoadRawImageData(int, const std::string& path, core::ImageInfo& info, int mode,
                                                     int size) override {
        {
            // The load waits on a mutex of its own, so that the test can go on reading the log and
            // the scanned list under the main one. The two are never held together here.
            std::unique_lock lock(gateMutex);
            loading = true;
            gate.wait(lock, [this] { return !holdLoad; });
        }
        std::lock_guard lock(mutex);
        loader.sizes[path] = mode == 0 ? std::pair{size, size} : std::pair{620, 877};
        return loader.load(path, info, mode, size);
    }
    void releaseLoad() {
        std::lock_guard lock(gateMutex);
        holdLoad = false;
        gate.notify_all();
    }
    bool isLoading() {
        std::lock_guard lock(gateMutex);
        return loading;
    }

    std::mutex mutex;
    // A piece's load waits while holdLoad is set.
    std::mutex gateMutex;
    std::condition_variable gate;
    bool holdLoad = false;
    // Set when the first load begins and not cleared afterwards.
    bool loading = false;
    std::vector<std::string> log;
    std::vector<core::ImageObject> scanned;
    stitchtest::FakeLoader loader;
    int joinAnswer = core::kStitchJoin;
    // Starts as a non-null marker that is never dereferenced, so a null found later shows that
    // EndStitchScan really passed a null parent.
    ui::Window* parentSeen = reinterpret_cast<ui::Window*>(1);
    int count = -1;
    std::vector<core::SMergeItem> items;
    core::StitchRect crop;
    std::string name;
};

TEST_F(WindowTest, TheCoreOpensTheWindowWhoseRunEndsInTheCoresStitchDriver) {
    auto driver = std::make_shared<RecordingStitchDriver>();
    core::SetStitchDriver(driver);
    // The core builds its dialog through an installed factory. Driver and factory are both global,
    // so the end of the test takes them out again.
    stitch::InstallStitchWindows();
    fx.page->setValue(0x10002, 3300);
    for (auto [id, file] : {std::pair{8014, "core-a.tif"}, std::pair{8015, "core-b.tif"}}) {
        // Each handler keeps its own copy of the file name, since it runs long after the loop has
        // moved on.
        fx.page->onAction(id, [driver, file = std::string(file)](settingspage::ScriptedPage&, int, int) {
            std::lock_guard lock(driver->mutex);
            driver->scanned = {{stitchtest::PieceFile(file), {}}};
        });
    }
    std::shared_ptr<core::DlgImageMerge> dlg = core::MakeDlgImageMerge();
    ASSERT_NE(dlg, nullptr);
    dlg->SetUICID(123456);
    dlg->setCtrlID(8108);
    dlg->setWindowTitle(9134);
    std::atomic<int> ended{0};
    dlg->setFunction([&](ui::Window*, int token) { ended = token; });
    ASSERT_EQ(dlg->DoModal(nullptr, core::kShowModeless), core::kAnswerShown);
    // Opening makes the dialog's control id the current page; closing has to bring back 3300.
    EXPECT_EQ(fx.page->value(0x10002), 8108);
    QPointer<Kelvo_DlgImageMerge> w;
    // The core hands out only its own dialog object, so the real window is looked up among the
    // visible top-level widgets. The QPointer turns null by itself when that window is deleted.
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* m = dynamic_cast<Kelvo_DlgImageMerge*>(t); m && m->isVisible()) w = m;
    ASSERT_TRUE(w);
    auto press = [&](int id) {
        auto* b = qobject_cast<QAbstractButton*>(w->control(id));
        ASSERT_TRUE(b && b->isEnabled()) << id;
        b->click();
        // Saving closes the window and may delete it during the wait, so the pointer is checked
        // before the window is asked whether it is busy.
        ASSERT_TRUE(uitest::pumpUntil([&] { return !w || !w->isClickBusy(); })) << id;
        uitest::pump();
    };
    press(8014);
    press(8015);
    // The scans' images came from the driver, loaded through its raw load.
    EXPECT_EQ(dlg->GetImageCount(), 2);
    EXPECT_EQ(dlg->GetFileName(), stitchtest::PieceFile("core-a.tif"));
    EXPECT_EQ(w->strip()->ItemsCount(), 2);
    press(8013);
    {
        std::lock_guard lock(driver->mutex);
        EXPECT_EQ(driver->log, (std::vector<std::string>{"EndStitchScan 1 123456", "RequireNextScan 3306 123456 -1"}));
        EXPECT_EQ(driver->parentSeen, nullptr);
        EXPECT_EQ(driver->count, 2);
        ASSERT_EQ(driver->items.size(), 2u);
        EXPECT_EQ(driver->items[1].strPath, stitchtest::PieceFile("core-b.tif"));
        // Orders count from 0, so the second piece has order 1.
        EXPECT_EQ(driver->items[1].stitch.nOrder, 1);
        // The join gets no pointer into the window's bitmaps.
        EXPECT_EQ(driver->items[0].stitch.pImage, nullptr);
        EXPECT_EQ(driver->crop.w, 9921);
        EXPECT_EQ(driver->name, stitchtest::PieceFile("core-a.tif"));
    }
    // Closed: the page is restored, the completion ran with the token, and
    // the window went.
    EXPECT_TRUE(uitest::pumpUntil([&] { return ended.load() == 123456 && w.isNull(); }));
    EXPECT_EQ(fx.page->value(0x10002), 3300);
    dlg.reset();
    core::SetDlgImageMergeFactory(nullptr);
    core::SetStitchDriver(nullptr);
}

// Closed while a scanned piece still loads on the click's worker: the core
// ends the run at once, but the window, which that worker reads, goes only
// when the load is over.
TEST_F(WindowTest, ClosedWhileAPieceLoadsTheWindowGoesAfterTheLoad) {
    auto driver = std::make_shared<RecordingStitchDriver>();
    driver->holdLoad = true;
    core::SetStitchDriver(driver);
    stitch::InstallStitchWindows();
    fx.page->setValue(0x10002, 3300);
    fx.page->onAction(8014, [driver](settingspage::ScriptedPage&, int, int) {
        std::lock_guard lock(driver->mutex);
        driver->scanned = {{stitchtest::PieceFile("closing-a.tif"), {}}};
    });
    std::shared_ptr<core::DlgImageMerge> dlg = core::MakeDlgImageMerge();
    ASSERT_NE(dlg, nullptr);
    dlg->SetUICID(123456);
    dlg->setCtrlID(8108);
    std::atomic<int> ended{0};
    dlg->setFunction([&](ui::Window*, int token) { ended = token; });
    ASSERT_EQ(dlg->DoModal(nullptr, core::kShowModeless), core::kAnswerShown);
    QPointer<Kelvo_DlgImageMerge> w;
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* m = dynamic_cast<Kelvo_DlgImageMerge*>(t); m && m->isVisible()) w = m;
    ASSERT_TRUE(w);
    // Clicked directly, as the press would otherwise have to wait for a load that is being held.
    qobject_cast<QAbstractButton*>(w->control(8014))->click();
    ASSERT_TRUE(uitest::pumpUntil([&] { return driver->isLoading(); }));

    // Unlike a running join, a running load does not keep the window from closing.
    EXPECT_TRUE(w->close());
    // The run's end and the request to delete the window: the completion has
    // run and no worker but the loading one is busy.
    ASSERT_TRUE(uitest::pumpUntil([&] {
        const dispatch::ExecutorStats s = dispatch::executorStats();
        // Nothing is queued and all workers but one are idle: with 4 workers, idle must be 3. The
        // busy one is the worker held in the load.
        return ended.load() == 123456 && s.pending == 0 && s.idle == s.workers - 1;
    }));
    uitest::pump();
    // Qt can hold back deferred deletes during ordinary event processing, so they are delivered
    // explicitly. A window already marked for deletion would be gone after this line, which gives
    // the next check its force.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w.isNull()) << "deleted while its click's work still reads it";

    driver->releaseLoad();
    // The work reads the window up to its clearing of the scanned list; then
    // the window goes.
    EXPECT_TRUE(uitest::pumpUntil([&] {
        std::lock_guard lock(driver->mutex);
        return driver->scanned.empty();
    }));
    EXPECT_TRUE(uitest::pumpUntil([&] { return w.isNull(); }));
    {
        std::lock_guard lock(driver->mutex);
        // The run ended once, as a cancel. The load that finished later must neither end it again
        // nor ask for a next scan.
        EXPECT_EQ(driver->log, std::vector<std::string>{"EndStitchScan 2 123456"});
    }
    dlg.reset();
    core::SetDlgImageMergeFactory(nullptr);
    core::SetStitchDriver(nullptr);
}

TEST_F(WindowTest, AJoinTheCoreKeptLeavesTheBoundWindowOpen) {
    auto driver = std::make_shared<RecordingStitchDriver>();
    // The driver answers the join with "kept", which must make Exit(1) return false, leave the
    // window open and hold back the completion.
    driver->joinAnswer = core::kStitchJoinKept;
    core::SetStitchDriver(driver);
    auto bound = std::make_shared<stitch::CoreStitchPort>();
    window = std::make_unique<Kelvo_DlgImageMerge>(bound);
    window->SetUICID(123456);
    window->setCtrlID(8108);
    window->setFunction([this](QWidget*, int) { completions++; });
    ASSERT_EQ(window->DoModal(nullptr, 2), 3);
    EXPECT_FALSE(window->Exit(1));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(completions, 0);
    {
        std::lock_guard lock(driver->mutex);
        EXPECT_EQ(driver->log, std::vector<std::string>{"EndStitchScan 1 123456"});
    }
    // Without a driver nothing is joined or discarded.
    core::SetStitchDriver(nullptr);
    // With no driver set, a join is reported as kept so that the pieces stay, while a cancel still
    // gets its own code 2 back.
    EXPECT_EQ(bound->EndStitchScan(1, window.get(), 123456), core::kStitchJoinKept);
    EXPECT_EQ(bound->EndStitchScan(2, window.get(), 123456), 2);
}

}  // namespace
