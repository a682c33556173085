// The device facade's contract against the device layer Lorrow, as the engine
// binds it, on the simulated feeder scanner.
#include "contract/device_facade_contract.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow_facade.h"
#include "support/road_fixture.h"

namespace pardewtest {
namespace {

FacadeUnderTest Lorrow(int pages, int waitAt) {
    auto scanners = std::make_shared<roadtest::SimulatedScanners>();
    EXPECT_TRUE(scanners->Start());
    imagecapture::sim::SimScript script;
    script.pauseAtPage = waitAt;
    imagecapture::sim::Simulator::shared().setScript(roadtest::kScanner, script);
    imagecapture::sim::Simulator::shared().setFeederLoad(roadtest::kScanner, pages, false);
    return FacadeUnderTest{scanners, pardew::MakeLorrowFacade(), roadtest::kScannerModel};
}

INSTANTIATE_TEST_SUITE_P(Facades, DeviceFacadeContract, ::testing::Values(Facade{"lorrow", Lorrow}), FacadeName);

}  // namespace
}  // namespace pardewtest
