#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/driver_port.h"
#include "coretest/fake_engine.h"
#include "dispatch/clock.h"

namespace {

using namespace std::chrono_literals;

// An engine whose run moves on as a script says, on a clock that advances by
// itself with every sleep.
class PollTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_->setAutoAdvance(true);
        start_ = clock_->now();
        engine_.Override<&SCM_SetCancelFlag>([this] {
            cancelledAt_ = clock_->now() - start_;
            return static_cast<unsigned char>(1);
        });
    }
    dispatch::Duration Elapsed() const { return clock_->now() - start_; }
    // The engine alone, without a save module to ask.
    core::ScanEngineFunctions EngineOnly() const {
        core::ScanEngineFunctions t = engine_.Table();
        t.SM_GetProgressInfoL = nullptr;
        t.SM_GetErrorMessageL = nullptr;
        return t;
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped_{clock_};
    dispatch::SteadyTime start_;
    coretest::FakeEngine engine_;
    std::optional<dispatch::Duration> cancelledAt_;
};

TEST_F(PollTest, ANeverFinishingRunIsCancelledAndGivenUpWithinTheBounds) {
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        p->totalImgCount = 1;
        return static_cast<unsigned char>(1);
    });
    EXPECT_EQ(core::PollUntilDone(EngineOnly()), core::PollResult::TimedOut);
    ASSERT_TRUE(cancelledAt_.has_value());
    EXPECT_GE(*cancelledAt_, 300s);
    EXPECT_LT(*cancelledAt_, 301s);
    EXPECT_GE(Elapsed(), 360s);
    EXPECT_LT(Elapsed(), 361s);
    // Every poll after the first waited 10 ms: never a busy loop.
    for (const dispatch::Duration d : clock_->sleeps()) EXPECT_EQ(d, 10ms);
}

TEST_F(PollTest, ASlowRunThatKeepsMovingIsNotCancelled) {
    // One more finished page every 200 s, done after 1000 s.
    engine_.Override<&SCM_GetProgressInfo>([this](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Elapsed()).count();
        p->finishedImgCount = static_cast<uint32_t>(seconds / 200);
        p->done = seconds >= 1000 ? 1 : 0;
        return static_cast<unsigned char>(1);
    });
    EXPECT_EQ(core::PollUntilDone(EngineOnly()), core::PollResult::Done);
    EXPECT_FALSE(cancelledAt_.has_value());
}

TEST_F(PollTest, ARunThatEndsOnTheStallsCancelIsGivenUpAtOnceAndAFailedPollFails) {
    engine_.Override<&SCM_GetProgressInfo>([this](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        p->done = cancelledAt_.has_value() ? 1 : 0;
        return static_cast<unsigned char>(1);
    });
    // Ended by the wait's own cancel: not a finished run, and no drain to wait out.
    EXPECT_EQ(core::PollUntilDone(EngineOnly()), core::PollResult::TimedOut);
    EXPECT_TRUE(cancelledAt_.has_value());
    EXPECT_LT(Elapsed(), 301s);

    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct*, bool) { return static_cast<unsigned char>(0); });
    EXPECT_EQ(core::PollUntilDone(EngineOnly()), core::PollResult::Failed);
}

// Outside a scan the engine never says done: the save module's progress tells
// the run's end, its counts keep the wait going, and its failure ends it.
struct SaveModuleScript {
    static inline int polls = 0;
    static inline bool fail = false;
    static unsigned Progress(SM_ProgressInfo_struct* p) {
        ++polls;
        p->totalImgCount = 3;
        p->finishedImgCount = static_cast<uint32_t>(polls / 20000);  // one page every 200 s
        p->done = polls >= 60000 ? 1 : 0;
        if (fail && polls >= 100) {
            p->done = 1;
            return 0;
        }
        return 1;
    }
    static unsigned Error(uint32_t* code) {
        *code = 0xAF200;
        return 1;
    }
};

TEST_F(PollTest, TheSaveModuleTellsTheEndOfARunOutsideAScan) {
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};  // never done, no counts
        return static_cast<unsigned char>(1);
    });
    core::ScanEngineFunctions t = engine_.Table();
    t.SM_GetProgressInfoL = &SaveModuleScript::Progress;
    t.SM_GetErrorMessageL = &SaveModuleScript::Error;
    SaveModuleScript::polls = 0;
    EXPECT_EQ(core::PollUntilDone(t), core::PollResult::Done);
    EXPECT_FALSE(cancelledAt_.has_value());
    EXPECT_GE(Elapsed(), 599s);

    SaveModuleScript::polls = 0;
    SaveModuleScript::fail = true;
    uint32_t code = 0;
    EXPECT_EQ(core::PollUntilDone(t, {}, &code), core::PollResult::Failed);
    EXPECT_EQ(code, 0xAF200u);
}

TEST(ProgressPresetTest, PresetsFillEveryField) {
    SM_ProgressInfo_struct r;
    std::memset(&r, 0x5a, sizeof r);
    core::SetProgressData(r, 2500);
    EXPECT_EQ(r.progress, 2500u);
    EXPECT_EQ(r.scanStatusMsg, 11u);
    EXPECT_EQ(r.scanStatusProgressInfo, 2u);
    EXPECT_EQ(r.totalImgCount + r.finishedImgCount + r.done + r.scanStatus + r.scanStatusCancelButton + r.scanPage, 0u);
    core::SetUndefineProgressData(r);
    EXPECT_EQ(r.totalImgCount, 0xFFFFFFFFu);
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.scanStatusMsg, 10u);
    EXPECT_EQ(r.scanPage, 0xFFFFFFFFu);
}

}  // namespace
