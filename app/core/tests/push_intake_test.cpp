/*
 * Follows a scanner button event from its bytes to its effect in the running application.
 * GetPushScanPageID turns one byte into a page, and the fixture tests pass whole button events to
 * the application. During a scan an event can answer the open next-page question of its own
 * device, without a scan it starts a push scan, and a record that arrives through
 * RecieveButtonInfo during a scan waits and is retried. The page now running is kept in the global
 * core::m_pageID, which the tests set and read directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/interface.h"
#include "core/model_bridge.h"
#include "coretest/start_fixture.h"
#include "dispatch/clock.h"

namespace {

using core::kSecondStartToken;

// Values 0 to 6 have a page, 4 and 5 share 3319, and from 7 on the result is 0, which stands for
// no page. The two short vectors are filled with 2, which would give 3316 if some other byte were
// read; the one of 19 bytes ends at index 18, just before the byte that counts.
TEST(PushPage, ByteNineteen) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t page;
    };
    auto at19 = [](uint8_t b) { return coretest::PushEventBytes(b); };
    const Case cases[] = {
        {at19(0), 3344},
        {at19(1), 3317},
        {at19(2), 3316},
        {at19(3), 3339},
        {at19(4), 3319},
        {at19(5), 3319},
        {at19(6), 3334},
        {at19(7), 0},
        {at19(0x80), 0},
        {at19(0xFF), 0},
        {std::vector<uint8_t>(10, 2), 0},  // no byte 19
        {std::vector<uint8_t>(19, 2), 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(core::GetPushScanPageID(c.data), c.page);
    }
}

// Gives each test a started application with a driver double and counts the button presses on a
// pretended question.
class PushIntakeTest : public ::testing::Test {
  protected:
    // The next-page question of a running scan, with its buttons recorded.
    void openQuestion() {
        // Just an entry in the shared registry, with no real dialog behind it. Pressing a button
        // does not remove it, so one call serves several answers. The callbacks hold this, so they
        // must not run once the fixture is gone.
        core::OpenWindow w;
        w.kind = core::WindowKind::MainDialog;
        w.dialogId = core::kDlgNextPage;
        w.pressOK = [this] { ++ok_; };
        w.pressCancel = [this] { ++cancel_; };
        core::WindowRegistry::shared().add(std::move(w));
    }
    static appleevents::AppleEvent buttonEvent(const std::string& bonjour, uint8_t page) {
        return buttonLaunchEvent(coretest::ButtonRecord(bonjour, coretest::PushEventBytes(page)));
    }
    coretest::StartFixture f_;
    int ok_ = 0;
    int cancel_ = 0;
};

// An event acts only if its device is the one scanning. Byte 4 means page 3319, which presses OK
// when the running page is 0 or 3339 and does nothing while 3316 runs. Byte 6 presses Cancel and
// sets the page back to 0.
TEST_F(PushIntakeTest, EventsDuringAScanAnswerTheNextPageQuestionOfTheirDevice) {
    f_.driver->setScanning(true);
    f_.driver->setBonjourName("scanner-a");
    openQuestion();

    struct Step {
        const char* device;
        uint8_t byte19;
        uint32_t pageBefore;
        int ok, cancel;  // buttons pressed so far
        uint32_t pageAfter;
        int consumed;
    };
    const Step steps[] = {
        {"scanner-b", 4, 0, 0, 0, 0, 0},        // another device: not consumed
        {"scanner-a", 4, 3316, 0, 0, 3316, 1},  // next page while a different page runs: no action
        {"scanner-a", 4, 0, 1, 0, 3319, 1},     // next page: OK
        {"scanner-a", 4, 3339, 2, 0, 3319, 1},
        {"scanner-a", 2, 3319, 2, 0, 3319, 1},  // another page: consumed, no action
        {"scanner-a", 6, 3319, 2, 1, 0, 1},     // cancel
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.device << " " << int(s.byte19) << " " << s.pageBefore);
        // Set anew for every step, while the press counts run on through the whole table.
        core::m_pageID = s.pageBefore;
        // A reopen during a scan only keeps its event.
        EXPECT_FALSE(f_.app->ShouldHandleReopen(buttonEvent(s.device, s.byte19)));
        // The reopen above kept the event; this call tries to use it and returns 1 when it was
        // consumed.
        EXPECT_EQ(f_.app->ExecutePushEvent(), s.consumed);
        EXPECT_EQ(ok_, s.ok);
        EXPECT_EQ(cancel_, s.cancel);
        EXPECT_EQ(core::m_pageID.load(), s.pageAfter);
    }
    // The open-application event reaches the question the same way.
    core::m_pageID = 0;
    f_.app->HandleAppleEvent(buttonEvent("scanner-a", 4));
    EXPECT_EQ(ok_, 3);
    EXPECT_EQ(core::m_pageID.load(), 3319u);
    // An event that answered a question must not start a scan as well.
    EXPECT_FALSE(f_.app->StartPending());
    EXPECT_TRUE(f_.driver->executed().empty());
}

TEST_F(PushIntakeTest, WithoutAScanTheQuestionIsNotThereToAnswer) {
    ASSERT_TRUE(core::m_UIControll.Initialize(core::kFirstStartToken));
    f_.driver->setScanning(true);
    // With no name from the driver, the device has to come from the model: 0x2000000 holds the id
    // 0x2000001, and the name is stored under that id.
    f_.driver->setBonjourName("");
    f_.model.setValue(0x2000000, 0x2000001);
    f_.model.setString(0x2000001, "scanner-a");
    EXPECT_FALSE(f_.app->ShouldHandleReopen(buttonEvent("scanner-a", 4)));
    // The current device of the first start stands for the scan's device, and
    // no question is open.
    EXPECT_EQ(f_.app->ExecutePushEvent(), 0);
    openQuestion();
    // No new event was sent. The call before did not consume the kept one, so it is still there to
    // press OK now.
    EXPECT_EQ(f_.app->ExecutePushEvent(), 1);
    EXPECT_EQ(ok_, 1);
    // An event that is no button record is not consumed.
    EXPECT_FALSE(f_.app->ShouldHandleReopen(coretest::ArgumentsEvent({"-o=photo"})));
    EXPECT_EQ(f_.app->ExecutePushEvent(), 0);
}

// Sends three events to an application with no scan running. Byte 6 is a cancel and has nothing to
// cancel; byte 1 is held off while the stitch window is open and starts a scan once it is closed.
TEST_F(PushIntakeTest, RunningApplicationStartsAPushScanUnlessTheEventIsACancelOrAStitchRuns) {
    f_.driver->setDevices({"scanner-a"});
    f_.app->HandleAppleEvent(buttonEvent("scanner-a", 6));
    EXPECT_FALSE(f_.app->StartPending());

    auto stitch = core::MakeDlgImageMerge();
    stitch->DoModal(nullptr, core::kShowModeless);
    f_.app->HandleAppleEvent(buttonEvent("scanner-a", 1));
    EXPECT_FALSE(f_.app->StartPending());
    // The refused event must not leave its page behind either.
    EXPECT_EQ(core::m_pageID.load(), 0u);
    f_.ports.closeAll();

    f_.app->HandleAppleEvent(buttonEvent("scanner-a", 1));
    // The start runs on its own, so the results are read only after it has ended, with ten seconds
    // as the limit.
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(core::m_pageID.load(), 3317u);
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3308});
    const auto starts = f_.driver->calls();
    // A push scan in the running application belongs to the second start, not to the first.
    EXPECT_EQ(starts.back().uicid, kSecondStartToken);
}

// Two records arrive during the scan and only the newer is kept. It is retried once per second of
// the manual clock until the scan has ended.
TEST_F(PushIntakeTest, ButtonDuringAScanWaitsAsOneRecordRetriedEachSecond) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Has to be in place before the records arrive, so that their retry is timed by this clock. It
    // does not advance by itself; time passes only in second().
    dispatch::ScopedClock scoped(clock);
    f_.driver->setDevices({"scanner-a", "scanner-b"});
    f_.driver->setScanning(true);
    f_.app->RecieveButtonInfo(coretest::ButtonRecord("scanner-a", coretest::PushEventBytes(0)));
    f_.app->RecieveButtonInfo(coretest::ButtonRecord("scanner-b", coretest::PushEventBytes(0)));
    // Moves the clock and waits (real time, bounded) until the retry asked
    // whether a scan runs; false when no retry came.
    auto second = [&](dispatch::Duration d, int polls = 400) {
        // Read before the clock moves, since the retry may ask as soon as it does.
        const int before = f_.driver->scanQueries();
        clock->advance(d);
        // 400 polls of 5 ms allow about two seconds for a retry that must come; the checks that
        // expect none pass 40, about 200 ms.
        for (int i = 0; i < polls; ++i) {
            if (f_.driver->scanQueries() > before) {
                f_.main->sync([] {});
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(second(std::chrono::seconds(1)));
        EXPECT_FALSE(f_.app->StartPending());
    }
    f_.driver->setScanning(false);
    // The scan is over, but the retry is not due yet: 999 ms must bring nothing, and the one
    // millisecond after it completes the second.
    EXPECT_FALSE(second(std::chrono::milliseconds(999), 40));
    EXPECT_FALSE(f_.app->StartPending());
    ASSERT_TRUE(second(std::chrono::milliseconds(1)));
    ASSERT_TRUE(f_.app->WaitIdle(std::chrono::seconds(10)));
    // One start, for the newer record.
    EXPECT_EQ(f_.driver->executed(), std::vector<int>{3308});
    EXPECT_EQ(f_.model.storedString(0x2040001), "scanner-b");
    // Nothing waits any more.
    EXPECT_FALSE(second(std::chrono::seconds(5), 40));
    EXPECT_EQ(f_.driver->executed().size(), 1u);
}

}  // namespace
