/*
 * Drives the process-wide bridge against a fake model that records its calls, then checks the
 * answers, the recorded calls and the message boxes shown. Initialize ties a caller's token to a
 * model handle, and later calls with that token must reach the same handle. Bridge and fake are
 * shared by all tests, so the first test resets both by hand, while the others set up a
 * CoreFixture before they touch the bridge.
 */
#include <gtest/gtest.h>

#include "core/model_bridge.h"
#include "coretest/recording_hosts.h"
#include "modelfake/model_fake.h"

using core::m_UIControll;
using modelfake::FakeModel;

namespace {

TEST(Bridge, AnswersMissingResultsBeforeLoadModuleWithoutCallingTheModel) {
    FakeModel::instance().reset();
    m_UIControll.ResetForTesting();
    EXPECT_EQ(m_UIControll.GetValue(0, 0x10017), 0);
    EXPECT_EQ(m_UIControll.GetString(0, 0x20004), "");
    EXPECT_FALSE(m_UIControll.Initialize(0));
    EXPECT_EQ(m_UIControll.Terminate(0), 0u);
    // Starts at 7 so that the check for 0 proves the bridge wrote the field rather than left it
    // alone.
    UTLP_RequireNextParam next{sizeof(UTLP_RequireNextParam), 7};
    m_UIControll.GetRequireNextParam(0, &next, 0);
    EXPECT_EQ(next.request, 0u);
    std::vector<uint32_t> warnings;
    EXPECT_EQ(m_UIControll.GetWarningInfo(0, warnings), 0u);
    // Every answer above came from the bridge itself.
    EXPECT_TRUE(FakeModel::instance().calls().empty());
}

TEST(Bridge, TokenPicksTheContext) {
    coretest::CoreFixture fx;
    FakeModel& fake = FakeModel::instance();
    ASSERT_TRUE(m_UIControll.Initialize(123456));  // handle 1: context [0]
    ASSERT_TRUE(m_UIControll.Initialize(654321));  // handle 2: context [1]
    fake.setValue(0x10017, 15);
    m_UIControll.GetValue(654321, 0x10017);
    // Token 0 was never initialised here; the call must go to the first context, handle 1.
    m_UIControll.GetValue(0, 0x10017);
    m_UIControll.GetValue(123456, 0x10017);
    // The emoji takes a surrogate pair, so the expected 3 differs from both the six UTF-8 bytes
    // and the two characters.
    m_UIControll.SetString(654321, 0x20004, "Ä😀");
    const auto gets = fake.callsOf("GetValue");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].handle, 2);
    EXPECT_EQ(gets[1].handle, 1);
    EXPECT_EQ(gets[2].handle, 1);
    const auto sets = fake.callsOf("SetString");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].handle, 2);
    EXPECT_EQ(sets[0].value, 3);  // UTF-16 units: 1 + 2
    // Choosing a context must not cost extra model calls, so any other function in the record is a
    // failure.
    for (const auto& c : fake.calls()) {
        if (c.function != "Initialize" && c.function != "GetValue" && c.function != "SetString")
            ADD_FAILURE() << c.function;
    }
    EXPECT_EQ(m_UIControll.Terminate(654321), 1u);
    EXPECT_EQ(fake.callsOf("Terminate").back().handle, 2);
    // Only the context of 654321 ended; handle 1 is still open.
    EXPECT_EQ(fake.liveHandles(), 1);
}

TEST(Bridge, FailedInitializeShowsTheCodeOnceAndEndsTheHandle) {
    coretest::CoreFixture fx;
    FakeModel& fake = FakeModel::instance();
    fake.failInitialize(0xECA03);
    EXPECT_FALSE(m_UIControll.Initialize(0));
    const auto shown = fx.boxes->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].code, 0xECA03u);
    // The code's hex digits split as E, CA and 03, shown in decimal: 14, 202, 3.
    EXPECT_EQ(shown[0].codeLine, "Code:14,202,3");
    EXPECT_EQ(fake.liveHandles(), 0);
    // The bridge ends the handle itself, since a caller told false has nothing to terminate.
    EXPECT_EQ(fake.callsOf("Terminate").size(), 1u);
}

// A save that fails at the end is told once, under the model's code, and the
// handle the model kept for that code is ended.
TEST(Bridge, FailedSaveAtTerminateShowsTheCodeOnceAndEndsTheHandle) {
    coretest::CoreFixture fx;
    FakeModel& fake = FakeModel::instance();
    ASSERT_TRUE(m_UIControll.Initialize(0));
    fake.failTerminate(0xDE900);
    EXPECT_EQ(m_UIControll.Terminate(0), 0u);
    const auto shown = fx.boxes->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].code, 0xDE900u);
    // D, E9 and 00 in decimal.
    EXPECT_EQ(shown[0].codeLine, "Code:13,233,0");
    EXPECT_NE(shown[0].text.find("settings could not be saved"), std::string::npos) << shown[0].text;
    EXPECT_EQ(fake.liveHandles(), 0);
    // The first call fails on the save, the second ends the handle that the model kept.
    EXPECT_EQ(fake.callsOf("Terminate").size(), 2u);
    // Nothing is left to end.
    EXPECT_EQ(m_UIControll.Terminate(0), 0u);
    // Still one box: terminating again neither repeats the message nor reports a new error.
    EXPECT_EQ(fx.boxes->shown().size(), 1u);
}

TEST(Bridge, WrappersPassTheModelsAnswers) {
    coretest::CoreFixture fx;
    FakeModel& fake = FakeModel::instance();
    ASSERT_TRUE(m_UIControll.Initialize(0));
    fake.setString(0x20004, "YSQ_Scan");
    EXPECT_EQ(m_UIControll.GetString(0, 0x20004), "YSQ_Scan");
    // An id the fake has no text for reads as empty.
    EXPECT_EQ(m_UIControll.GetString(0, 0x20005), "");
    fake.setRequireNext(3);
    UTLP_RequireNextParam next{sizeof(UTLP_RequireNextParam), 0};
    m_UIControll.GetRequireNextParam(0, &next, 1);
    EXPECT_EQ(next.request, 3u);
    fake.setWarnings({3871, 3872});
    std::vector<uint32_t> w;
    EXPECT_EQ(m_UIControll.GetWarningInfo(0, w), 1u);
    EXPECT_EQ(w, (std::vector<uint32_t>{3871, 3872}));
    m_UIControll.DeletePreference(0, std::nullopt, 0);
    m_UIControll.DeletePreference(0, std::string("Sub"), 1);
    const auto dels = fake.callsOf("DeletePreference");
    ASSERT_EQ(dels.size(), 2u);
    // The fake records a missing name as "<null>", which shows that nullopt reaches the model as
    // null and not as an empty string.
    EXPECT_EQ(dels[0].text, "<null>");
    EXPECT_EQ(dels[1].text, "Sub");
    EXPECT_EQ(m_UIControll.SetPushScan(0, {1, 2, 3}), 1u);
    EXPECT_EQ(fake.callsOf("SetPushScan").back().value, 3);
}

}  // namespace
