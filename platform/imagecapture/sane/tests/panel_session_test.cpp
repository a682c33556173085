// The driver panel's own session on a SANE device, over the scripted
// stand-in: the options as the panel shows them, its writes, and one page
// read into memory with its failures, cancel and warm-up.
#include "imagecapture/sane/panel_session.h"

#include <gtest/gtest.h>
#include <sane/saneopts.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "sanetest/standin.h"

namespace sanetest {
namespace {

using imagecapture::sane::PanelOption;
using imagecapture::sane::PanelSession;
using imagecapture::sane::SanePage;
namespace sane = imagecapture::sane;

// Gives a pointer into the list passed in, which holds no longer than that list does: on a
// temporary it must be read within the same expression. A group is skipped even if its name
// matches, and null means no such option.
const PanelOption* find(const std::vector<PanelOption>& options, const std::string& name) {
    for (const auto& o : options) {
        if (o.descriptor.name == name && o.descriptor.type != SANE_TYPE_GROUP) return &o;
    }
    return nullptr;
}

// A stand-in with one device, and the panel's session on it.
struct Fixture {
    StandIn standIn;
    std::unique_ptr<PanelSession> session;

    explicit Fixture(std::vector<StandInOption> options = StandIn::defaultOptions()) {
        standIn.addDevice("stand:0");
        standIn.setOptions(std::move(options));
        session = std::make_unique<PanelSession>(standIn.api().get(), "stand:0");
    }
};

TEST(PanelSession, OptionsComeInOrderWithTheirGroupsAndValues) {
    auto options = StandIn::defaultOptions();
    auto inactive = boolean("inactive", true);
    inactive.d.cap |= SANE_CAP_INACTIVE;
    options.push_back(inactive);
    options.push_back(button("calibrate"));
    auto gamma = intRange("gamma-table", 0, 255, 0, 0);
    // The size counts bytes, so three words make this an array option, matching the three values
    // given next.
    gamma.d.size = 3 * sizeof(SANE_Word);
    gamma.words = {10, 20, 30};
    options.push_back(gamma);
    Fixture f(options);
    ASSERT_EQ(f.session->open(), SANE_STATUS_GOOD);
    const auto shown = f.session->options();

    // Groups and inactive options count too: the panel gets one entry for each option of the
    // device.
    ASSERT_EQ(shown.size(), options.size());
    EXPECT_EQ(shown[0].descriptor.type, SANE_TYPE_GROUP);
    EXPECT_EQ(shown[0].group, "Scan Mode");
    struct Case {
        const char* name;
        const char* group;
        bool hasValue;
        std::vector<SANE_Word> words;
        const char* text;
    };
    // Words are compared raw: a fixed-point value holds 65536 to the unit, so SANE_FIX(300) is
    // 19660800. The three options appended above come after the last group of the defaults and are
    // therefore expected under Geometry.
    const Case cases[] = {
        {SANE_NAME_SCAN_MODE, "Scan Mode", true, {}, "Color"},
        {SANE_NAME_SCAN_RESOLUTION, "Scan Mode", true, {SANE_FIX(300)}, ""},
        {SANE_NAME_SCAN_BR_X, "Geometry", true, {SANE_FIX(216)}, ""},
        {"inactive", "Geometry", false, {}, ""},  // an inactive option has no value to show
        {"calibrate", "Geometry", false, {}, ""},
        {"gamma-table", "Geometry", true, {10, 20, 30}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelOption* o = find(shown, c.name);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->group, c.group);
        EXPECT_EQ(o->hasValue, c.hasValue);
        EXPECT_EQ(o->words, c.words);
        EXPECT_EQ(o->text, c.text);
    }
}

TEST(PanelSession, WritesReportWhatTheDeviceDidAndFillArrays) {
    auto options = StandIn::defaultOptions();
    auto gamma = intRange("gamma-table", 0, 255, 0, 0);
    gamma.d.size = 4 * sizeof(SANE_Word);
    gamma.words = {0, 0, 0, 0};
    options.push_back(gamma);
    auto inexact = intRange("inexact", 0, 100, 0, 0);
    // Runs with the new value already in self.words: 57 / 10 * 10 is 50 in whole numbers, which
    // stays as the option's value, and the returned flag tells the caller that it differs from
    // what was asked.
    inexact.onSet = [](StandInOption& self, std::vector<StandInOption>&) {
        self.words[0] = self.words[0] / 10 * 10;
        return SANE_Int(SANE_INFO_INEXACT);
    };
    options.push_back(inexact);
    auto lamp = boolean("lamp-off", false);
    lamp.d.cap |= SANE_CAP_INACTIVE;
    options.push_back(lamp);
    options.push_back(button("calibrate"));
    Fixture f(options);
    ASSERT_EQ(f.session->open(), SANE_STATUS_GOOD);

    // A short list is filled up with its last value, each brought in range.
    SANE_Int info = -1;
    EXPECT_EQ(f.session->setWords("gamma-table", {5, 300}, &info), SANE_STATUS_GOOD);
    // info was -1 before the call, so 0 shows that it was filled in, and that bringing 300 down to
    // 255 is not reported as inexact.
    EXPECT_EQ(info, 0);
    EXPECT_EQ(find(f.session->options(), "gamma-table")->words, (std::vector<SANE_Word>{5, 255, 255, 255}));

    EXPECT_EQ(f.session->setWords("inexact", {57}, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info & SANE_INFO_INEXACT, SANE_INFO_INEXACT);
    EXPECT_EQ(find(f.session->options(), "inexact")->words, std::vector<SANE_Word>{50});

    EXPECT_EQ(f.session->setText(SANE_NAME_SCAN_MODE, "Gray"), SANE_STATUS_GOOD);
    EXPECT_EQ(find(f.session->options(), SANE_NAME_SCAN_MODE)->text, "Gray");
    // Infrared is not among the modes, which gives INVAL; UNSUPPORTED, below, stands for options
    // that cannot be written in the way asked.
    EXPECT_EQ(f.session->setText(SANE_NAME_SCAN_MODE, "Infrared"), SANE_STATUS_INVAL);
    EXPECT_EQ(f.session->press("calibrate"), SANE_STATUS_GOOD);

    // What may not be written is refused without a call to the device.
    EXPECT_EQ(f.session->setWords("lamp-off", {SANE_TRUE}), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(f.session->setWords("no-such-option", {1}), SANE_STATUS_UNSUPPORTED);
    // An empty list has no last value to fill the array with.
    EXPECT_EQ(f.session->setWords("gamma-table", {}), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(f.session->press(SANE_NAME_SCAN_MODE), SANE_STATUS_UNSUPPORTED);
}

TEST(PanelSession, AFailedOpenLeavesNoHandle) {
    struct Case {
        const char* what;
        SANE_Status scripted;
        const char* device;
        SANE_Status expected;
    };
    const Case cases[] = {
        {"busy", SANE_STATUS_DEVICE_BUSY, "stand:0", SANE_STATUS_DEVICE_BUSY},
        {"protected", SANE_STATUS_ACCESS_DENIED, "stand:0", SANE_STATUS_ACCESS_DENIED},
        {"not listed", SANE_STATUS_GOOD, "stand:9", SANE_STATUS_INVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn standIn;
        standIn.addDevice("stand:0");
        standIn.scriptOpen({c.scripted});
        PanelSession session(standIn.api().get(), c.device);
        EXPECT_EQ(session.open(), c.expected);
        EXPECT_FALSE(session.isOpen());
        EXPECT_TRUE(session.options().empty());
        SanePage page;
        double dpi = -1;
        // A scan on a closed session is answered with a code of its own, and the start count below
        // shows that the device was not touched.
        EXPECT_EQ(session.scanPage(&page, &dpi), sane::kSaneInvalid);
        EXPECT_EQ(standIn.starts(), 0);
    }
    // Without the SANE functions (sane_init failed) nothing is called.
    PanelSession none(nullptr, "stand:0");
    EXPECT_EQ(none.open(), SANE_STATUS_IO_ERROR);
}

// A three-pass colour page of 4 x 2 pixels: red, green and blue frames.
StandInPage threePassPage() {
    StandInPage page;
    const SANE_Frame formats[] = {SANE_FRAME_RED, SANE_FRAME_GREEN, SANE_FRAME_BLUE};
    for (int i = 0; i < 3; ++i) {
        StandInFrame f;
        // After the last-frame flag come bytes a line, pixels a line, lines and bit depth, so a
        // frame is 4 * 2 = 8 bytes. The flag is set on the third frame alone, which tells the
        // reader to start again after the first two.
        f.params = SANE_Parameters{formats[i], i == 2 ? SANE_TRUE : SANE_FALSE, 4, 4, 2, 8};
        // One value fills the whole frame, 10, 20 or 30, so a byte's value tells which colour it
        // came from.
        f.bytes.assign(8, static_cast<std::uint8_t>(10 * (i + 1)));
        page.push_back(f);
    }
    return page;
}

TEST(PanelSession, APageIsReadWithAllItsFramesAndTheScanEndsWithCancel) {
    Fixture f;
    ASSERT_EQ(f.session->open(), SANE_STATUS_GOOD);
    f.standIn.queuePage(threePassPage());
    // Three divides neither the 4-byte line nor the 8-byte frame, so reads end in the middle of
    // lines and a frame ends with a short read of 2 bytes.
    f.standIn.setReadChunk(3);
    SanePage page;
    double dpi = 0;
    std::vector<int> progress;
    ASSERT_EQ(f.session->scanPage(&page, &dpi, [&](int p) { progress.push_back(p); }), 0);
    EXPECT_EQ(page.width, 4u);
    EXPECT_EQ(page.height, 2u);
    EXPECT_EQ(page.channels, 3u);
    ASSERT_EQ(page.pixels.size(), 24u);
    // The frames are woven together by pixel: the first pixel takes the first byte of each frame.
    // Frames merely laid end to end would give 10, 10, 10 here.
    EXPECT_EQ((std::vector<std::uint8_t>(page.pixels.begin(), page.pixels.begin() + 3)),
              (std::vector<std::uint8_t>{10, 20, 30}));
    EXPECT_DOUBLE_EQ(dpi, 300);
    EXPECT_EQ(f.standIn.starts(), 3);   // one a frame
    EXPECT_EQ(f.standIn.cancels(), 1);  // also after success
    // Whole percents, rising, below 100 while reading.
    ASSERT_FALSE(progress.empty());
    // is_sorted allows equal neighbours and the adjacent_find below rules them out; together they
    // ask for strictly rising values.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
    EXPECT_LE(progress.back(), 99);
    // Progress runs over all three frames together: with 22 of the 24 bytes in, before the last
    // read, it stands at 91 percent.
    EXPECT_GT(progress.back(), 90);
}

TEST(PanelSession, FailuresAndCancelGiveTheirDriverCodesAndNoPage) {
    enum Cancel { kNone, kBeforeTheScan, kAtFirstProgress };
    struct Case {
        const char* what;
        std::function<void(StandIn&)> script;
        Cancel cancel;
        long code;
    };
    // The first row queues nothing, and a start without a page is answered as an empty feeder. The
    // other rows queue a page, so their codes come from the scripted failure, the missing lines or
    // the cancel.
    const Case cases[] = {
        {"empty feeder", [](StandIn&) {}, kNone, sane::kSaneNoDocuments},
        {"jam at start",
         [](StandIn& s) {
             s.scriptStart({SANE_STATUS_JAMMED});
             s.queuePage(greyPage(10, 10));
         },
         kNone, sane::kSaneJammed},
        {"cover opened mid-page",
         [](StandIn& s) {
             s.queuePage(greyPage(10, 10));
             // The grey page is 10 * 10 = 100 bytes; with reads of 10 bytes the first four succeed
             // and the next one fails, so part of a page is already in.
             s.failRead(1, 40, SANE_STATUS_COVER_OPEN);
         },
         kNone, sane::kSaneCoverOpen},
        {"cancelled by the device",
         [](StandIn& s) {
             s.queuePage(greyPage(10, 10));
             s.failRead(1, 40, SANE_STATUS_CANCELLED);
         },
         kNone, sane::kSaneCancelled},
        {"no image before the end", [](StandIn& s) { s.queuePage(greyPage(10, 0)); }, kNone, sane::kSaneNoImage},
        {"cancelled mid-page", [](StandIn& s) { s.queuePage(greyPage(10, 10)); }, kAtFirstProgress,
         sane::kSaneCancelled},
        // A cancel that comes before the scan is not lost.
        {"cancelled before", [](StandIn& s) { s.queuePage(greyPage(10, 10)); }, kBeforeTheScan, sane::kSaneCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_EQ(f.session->open(), SANE_STATUS_GOOD);
        f.standIn.setReadChunk(10);
        c.script(f.standIn);
        SanePage page;
        page.width = 7;  // untouched on failure
        double dpi = 0;
        PanelSession& session = *f.session;
        if (c.cancel == kBeforeTheScan) session.cancel();
        // The callback runs inside scanPage, so this cancel reaches a scan in progress; it may
        // come again at later progress, which cancel() has to bear.
        const long code = session.scanPage(&page, &dpi, [&](int) {
            if (c.cancel == kAtFirstProgress) session.cancel();
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(page.width, 7u);
        EXPECT_TRUE(page.pixels.empty());
        // At least one rather than exactly one, as cancel() and the end of the scan may both call
        // sane_cancel.
        EXPECT_GE(f.standIn.cancels(), 1);  // the scan is always ended
        if (c.cancel != kNone) {
            // Until it is cleared, a cancel holds; then the page comes.
            EXPECT_EQ(session.scanPage(&page, &dpi), sane::kSaneCancelled);
            session.clearCancel();
            // The cancelled scan may have used up the first page, so another is queued for the
            // scan that has to succeed.
            f.standIn.queuePage(greyPage(10, 10));
            EXPECT_EQ(session.scanPage(&page, &dpi), 0);
        }
    }
}

TEST(PanelSession, AWarmingDeviceIsRetriedEverySecondForAMinute) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // scanPage sleeps on this very thread, so nobody else could move the clock; with auto-advance
    // a sleep moves it and returns.
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    struct Case {
        int warmUps;
        long code;
    };
    // Three warm-ups end in a good start; a hundred are more than the minute has room for, so the
    // limit ends the scan first.
    for (const Case c : {Case{3, 0}, Case{100, sane::kSaneWarmUpTimedOut}}) {
        SCOPED_TRACE(c.warmUps);
        // The clock is shared by both rows, so the first row's sleeps would otherwise be counted
        // in the second.
        clock->clearSleeps();
        Fixture f;
        ASSERT_EQ(f.session->open(), SANE_STATUS_GOOD);
        f.standIn.scriptStart(std::deque<SANE_Status>(std::size_t(c.warmUps), sane::kStatusWarmingUp));
        f.standIn.queuePage(greyPage(10, 10));
        SanePage page;
        double dpi = 0;
        EXPECT_EQ(f.session->scanPage(&page, &dpi), c.code);
        const auto sleeps = clock->sleeps();
        for (auto d : sleeps) EXPECT_EQ(d, sane::kWarmUpRetry);
        if (c.code == 0) {
            EXPECT_EQ(sleeps.size(), std::size_t(c.warmUps));
            EXPECT_EQ(page.height, 10u);
        } else {
            // The sleeps add up to exactly the limit: sixty of one second make the minute.
            EXPECT_EQ(dispatch::Duration(sleeps.size() * sane::kWarmUpRetry), sane::kWarmUpLimit);
        }
    }
}

}  // namespace
}  // namespace sanetest
