/*
 * Binds a scan module's ports to the start-up's operations on the start fixture, calls them one by
 * one and reads each effect where it lands: the fake model, the shared page id, the quit count or
 * the recorded windows.
 */
#include "core/scan_road_binding.h"

#include <gtest/gtest.h>

#include "core/interface.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "coretest/start_fixture.h"

namespace {

using core::kFirstStartToken;

TEST(ScanRoadBinding, DriverPortsReachTheStartUpsOperations) {
    coretest::StartFixture f;
    ASSERT_TRUE(core::m_UIControll.Initialize(kFirstStartToken));
    core::ScanModuleInterface module;
    core::BindStartupPorts(module);
    const core::ScanRoadPorts& ports = module.Ports();

    // Asserted, not expected, because the next line calls it.
    ASSERT_TRUE(ports.setDevice);
    EXPECT_TRUE(ports.setDevice(kFirstStartToken, "Vessa A", 1));
    // Device names start at 0x2000001, so index 1 lands at 0x2000001 + 1 = 0x2000002.
    EXPECT_EQ(f.model.storedString(0x2000002), "Vessa A");

    // Set to nonzero first, so the zero read below must come from the port.
    core::m_pageID = 3319;
    ports.clearPageId();
    EXPECT_EQ(core::m_pageID.load(), 0u);

    ports.requestQuit();
    EXPECT_EQ(f.quits, 1);

    // Nothing scanned: the hand-off through the start-up's driver refuses.
    EXPECT_FALSE(ports.launchApplication(nullptr, kFirstStartToken, "@Filer"));

    EXPECT_EQ(ports.preferences(nullptr, kFirstStartToken), core::kAnswerShown);
    // The count must hold before element 0 is read.
    ASSERT_EQ(f.ports.preferences().size(), 1u);
    EXPECT_EQ(f.ports.preferences()[0].dialogId, core::kDlgPreferences);
    EXPECT_EQ(ports.stitchWindow(nullptr, kFirstStartToken), core::kAnswerShown);
    ASSERT_EQ(f.ports.stitches().size(), 1u);
    EXPECT_EQ(f.ports.stitches()[0].dialogId, core::kDlgStitch);
    EXPECT_EQ(f.ports.stitches()[0].titleId, core::kStitchTitle);

    // The driver seen by the start-up is the module itself.
    const std::shared_ptr<core::ScanDriver> driver = core::MakeScanModuleDriver(module);
    EXPECT_FALSE(driver->IsScanning());
    EXPECT_EQ(driver->GetScanedImage(), module.GetScanedImage());
}

}  // namespace
