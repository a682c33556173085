// The progress window: its job on the window's queue, the records on their
// way to the GUI thread, the bar, the layout by status message and the run
// events of its buttons.
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "core/driver_port.h"
#include "dialog_fakes.h"

namespace {

using dialogs::Kelvo_DlgMain;
using dialogs::ProgressCoalescer;

// Follows progress records from a job to the window that shows them. The coalescer is checked
// alone first: offer() tells whether an update must be posted and take() hands over the newest
// record. The window tests then script a fake driver job which sends one record and waits, so the
// test can look at the window before it calls next() for the following one. finish() lets the job
// end, which in turn answers the worker that opened the window. The counter and the stop flag
// shared by test and job are guarded by one mutex.
SM_ProgressInfo_struct Record(uint32_t message, uint32_t info = 1, uint32_t progress = 0, uint32_t cancel = 0) {
    SM_ProgressInfo_struct r{};
    r.scanStatusMsg = message;
    r.scanStatusProgressInfo = info;
    r.progress = progress;
    r.scanStatusCancelButton = cancel;
    return r;
}

TEST(ProgressCoalescerTest, EqualRecordsAreNotPostedAndTheNewestIsAlwaysApplied) {
    ProgressCoalescer c;
    SM_ProgressInfo_struct undefined;
    core::SetUndefineProgressData(undefined);
    // A new coalescer already holds the undefined record as its last one, so offering it counts as
    // no change.
    EXPECT_FALSE(c.offer(undefined));  // the start value itself
    const auto a = Record(1, 1, 100), b = Record(1, 1, 200), d = Record(1, 1, 300);
    EXPECT_TRUE(c.offer(a));
    EXPECT_FALSE(c.offer(a));  // equal
    EXPECT_FALSE(c.offer(b));  // an update is pending: it will take b
    // b was refused a post of its own but was kept: one posted update delivers 200, and 100 is
    // never applied.
    EXPECT_EQ(c.take().progress, 200u);
    // A record that arrives while the window applies one posts again.
    EXPECT_TRUE(c.offer(d));
    EXPECT_EQ(c.take().progress, 300u);
    // take() does not forget the record, so an equal one is still dropped after it was applied.
    EXPECT_FALSE(c.offer(d));
}

// The layout the tests give the progress window: status message 14 shows
// the colour panel (control 9700), any other one the progress rows.
class ProgressTest : public dialogtest::DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        // Must be registered before the window is made. The function runs for each layout and
        // builds the controls from the record the window holds at that time.
        services.layouts[core::kDlgProgress] = [this](Kelvo_DlgMain& d) {
            // Notes the state before any control is added, so a test can see whether the busy
            // animation had already stopped.
            layouts.push_back({d.LastProgress().scanStatusMsg, d.ProgressAnimation()});
            const int u = d.Items().GetUICID();
            auto& items = d.Items();
            if (d.LastProgress().scanStatusMsg == 14) {
                items.AddCtrlItem(settingsui::CUIItemCore(u, 9700, 9153, 3416));
                return;
            }
            items.AddCtrlItem(settingsui::CUIItemCore(u, 9701, 9153, 3498));
            items.AddCtrlItem(settingsui::CUIItemCore(u, 9619, 3899, 3416));
            items.AddCtrlItem(settingsui::CUIItemCore(u, 9620, 3899, 3416));
            items.AddCtrlItem(settingsui::CUIItemCore(u, 9621, 3900, 3416));
        };
        install({});
    }
    // A job that sends the records one by one, each once the window has
    // applied the one before, and then waits for `release`.
    void script(std::vector<SM_ProgressInfo_struct> records, uint32_t code = 0) {
        // The records are captured by value because the job runs later on another thread, when the
        // caller's vector may be gone.
        driver->job = [this, records, code](const core::ProgressCallback& cb) {
            for (const auto& r : records) {
                cb(r);
                std::unique_lock<std::mutex> l(m);
                // step counts permissions, so a next() that comes before this wait is not lost.
                // Once stop is set, the remaining records go out without waiting.
                cv.wait(l, [&] { return step > 0 || stop; });
                if (step > 0) --step;
            }
            std::unique_lock<std::mutex> l(m);
            // Even after the last record the job stays alive until finish(), so the window can be
            // examined while its job still runs.
            cv.wait(l, [&] { return stop; });
            // Comes back to the test as the window's RetCode().
            return code;
        };
    }
    void next() {
        {
            std::lock_guard<std::mutex> l(m);
            ++step;
        }
        cv.notify_all();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        cv.notify_all();
    }
    // The modal call waits on a worker and gives its answer through the future, while the test
    // thread stays free to pump the GUI loop.
    std::future<int> open() {
        w = make(core::kDlgProgress);
        w->setScanID(3301);
        return runOnWorker();
    }
    // A test that stops early at a failed assertion leaves the job waiting on cv, so it is
    // released before the base class takes things down.
    void TearDown() override {
        finish();
        DialogTest::TearDown();
    }

    struct Layout {
        uint32_t message;
        bool animated;
    };
    std::vector<Layout> layouts;
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    bool stop = false;
};

TEST_F(ProgressTest, StatusZeroOnlyNeverShowsTheWindowAndTheAnswerIsTheJobsEnd) {
    script({Record(0, 0), Record(0, 1, 5000)}, 0x1234);
    auto answer = open();
    // The counter rises for records applied to a hidden window too, which makes it the sign to
    // wait for here.
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1; }));
    next();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 2; }));
    EXPECT_FALSE(w->isVisible());
    finish();
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
    EXPECT_EQ(answer.get(), core::kAnswerJobEnded);
    // The job's own code is kept apart from the answer: the answer only says that the job ended.
    EXPECT_EQ(w->RetCode(), 0x1234u);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ProgressTest, TheBarShowsHundredthsOfAPercent) {
    struct Case {
        uint32_t progress;
        int value;
    };
    std::vector<SM_ProgressInfo_struct> records;
    // 5000 stands for 50.00 percent. 20000 is above the range and is held at 10000, and the last 0
    // shows that the bar can go back.
    const Case cases[] = {{5000, 5000}, {10000, 10000}, {20000, 10000}, {0, 0}};
    for (const Case& c : cases) records.push_back(Record(11, 1, c.progress));
    script(records);
    auto answer = open();
    // Starts at 1 because the job sends its first record without a next().
    int applied = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == applied; }));
        ASSERT_NE(w->ProgressBar(), nullptr);
        EXPECT_EQ(w->ProgressBar()->maximum(), 10000);
        EXPECT_EQ(w->ProgressBar()->value(), c.value);
        EXPECT_TRUE(w->isVisible());
        ++applied;
        next();
    }
    finish();
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
}

TEST_F(ProgressTest, TheBusyBarStopsBeforeTheNewLayoutAndPanelsFollowTheMessage) {
    script({Record(11, 2), Record(12, 1, 3000), Record(14, 1), Record(0, 1)});
    auto answer = open();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1; }));
    EXPECT_TRUE(w->ProgressAnimation());
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar instead of a
    // value.
    EXPECT_EQ(w->ProgressBar()->maximum(), 0);  // busy
    next();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 2; }));
    ASSERT_GE(layouts.size(), 2u);
    EXPECT_FALSE(layouts.back().animated);  // stopped before the relayout
    EXPECT_EQ(w->ProgressBar()->value(), 3000);
    next();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 3; }));
    // Message 14 swaps the controls: the colour panel is there and the cancel button 9621 is gone.
    EXPECT_NE(w->Items().Find(9700), nullptr);
    EXPECT_EQ(w->Items().Find(9621), nullptr);
    EXPECT_TRUE(w->isVisible());
    next();
    ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 4; }));
    // Message 0 hides the window but still lays it out, so the progress rows are back before it
    // shows again.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->Items().Find(9700), nullptr);
    EXPECT_NE(w->Items().Find(9621), nullptr);
    finish();
    ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
}

TEST_F(ProgressTest, ButtonsAndEscapeSendTheirEventsAtOnce) {
    struct Case {
        const char* what;
        std::function<void(Kelvo_DlgMain&)> press;
        std::vector<int> disabled;
        std::string event;
    };
    // Escape and a close request act like button 9621: they ask the job to cancel and do not close
    // the window. 9619 and 9620 disable each other as well, so only one of the two answers can be
    // given.
    const Case cases[] = {
        {"9621",
         [](Kelvo_DlgMain& d) { qobject_cast<QPushButton*>(d.Items().GetInstance(9621))->click(); },
         {9621},
         "CancelScan"},
        {"Escape", [](Kelvo_DlgMain& d) { QTest::keyClick(&d, Qt::Key_Escape); }, {9621}, "CancelScan"},
        {"close request", [](Kelvo_DlgMain& d) { d.close(); }, {9621}, "CancelScan"},
        {"9619",
         [](Kelvo_DlgMain& d) { qobject_cast<QPushButton*>(d.Items().GetInstance(9619))->click(); },
         {9619, 9620},
         "SFSMultiPageExit"},
        {"9620",
         [](Kelvo_DlgMain& d) { qobject_cast<QPushButton*>(d.Items().GetInstance(9620))->click(); },
         {9619, 9620},
         "SFSMultiPageScan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // finish() of the previous case left stop set; without the reset the new job would end at
        // once. The previous job has already returned here.
        step = 0;
        stop = false;
        script({Record(11, 1, 100)});
        auto answer = open();
        ASSERT_TRUE(uitest::pumpUntil([&] { return w->ProgressUpdates() == 1 && w->isVisible(); }));
        c.press(*w);
        // Disabled in the same turn, before the loop runs again.
        for (int id : c.disabled) EXPECT_FALSE(w->Items().GetInstance(id)->isEnabled()) << id;
        EXPECT_TRUE(w->isVisible());  // never closed under a running job
        // The event may be logged after the click has returned, so it is waited for.
        ASSERT_TRUE(uitest::pumpUntil([&] {
            auto l = driver->logLines();
            return std::find(l.begin(), l.end(), c.event) != l.end();
        }));
        finish();
        ASSERT_TRUE(uitest::pumpUntil([&] { return ready(answer); }));
        // The answer is 4 for all the buttons, since it comes from the end of the job and not from
        // the press.
        EXPECT_EQ(answer.get(), 4);
        w.reset();
        // Lets events left over from the old window run before the next case opens its own.
        uitest::pump();
    }
}

}  // namespace
