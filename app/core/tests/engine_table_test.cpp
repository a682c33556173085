/*
 * Checks the binding of the scan engine's function table: loads and releases are counted, and a
 * fake table can replace single calls while the rest reach the real engine. Callers take a
 * snapshot from Bound and call through its pointers.
 */
#include "core/engine_table.h"

#include <gtest/gtest.h>

#include "coretest/fake_engine.h"

namespace {

class EngineTableTest : public ::testing::Test {
  protected:
    // The binding is global, so a test that leaves it loaded would make the next one's null check
    // on Bound fail.
    void TearDown() override { core::m_ScanEngine.ResetForTesting(); }
};

TEST_F(EngineTableTest, TheEnginesOwnTableIsCompleteAndCounted) {
    EXPECT_EQ(core::BoundEntryCount(core::PardewFunctions()), 28);
    EXPECT_EQ(core::m_ScanEngine.Bound(), nullptr);
    core::m_ScanEngine.LoadModule();
    // Two loads need two releases: the table is still bound after the first and gone after the
    // second.
    core::m_ScanEngine.LoadModule();
    const auto first = core::m_ScanEngine.Bound();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->SCM_InitializeScanModuleL, &SCM_InitializeScanModule);
    EXPECT_EQ(first->SCM_ReleaseImageInstanceOCRL, &SCM_ReleaseImageInstanceOCR);
    core::m_ScanEngine.ReleaseModule();
    EXPECT_TRUE(core::m_ScanEngine.IsBound());
    core::m_ScanEngine.ReleaseModule();
    EXPECT_FALSE(core::m_ScanEngine.IsBound());
    // A snapshot taken before the release stays usable.
    EXPECT_EQ(first->SCM_SetEventL, &SCM_SetEvent);
    // A release with nothing bound leaves the count at 0 instead of wrapping the unsigned value.
    core::m_ScanEngine.ReleaseModule();
    EXPECT_EQ(core::m_ScanEngine.BindingCount(), 0u);
}

TEST_F(EngineTableTest, AFakeTableOverridesSomeCallsAndForwardsTheRest) {
    coretest::FakeEngine engine;
    EXPECT_EQ(core::BoundEntryCount(engine.Table()), 28);
    engine.Override<&SCM_InitializeScanModule>([] { return static_cast<unsigned char>(0); });
    core::m_ScanEngine.LoadModule(engine.Table());
    const auto e = core::m_ScanEngine.Bound();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->SCM_InitializeScanModuleL(), 0);
    unsigned code = 99;
    EXPECT_EQ(e->SCM_GetErrorMessageL(&code), 1);  // the real engine: its slot is clear
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"SCM_InitializeScanModule", "SCM_GetErrorMessage"}));
}

}  // namespace
