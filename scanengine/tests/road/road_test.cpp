// Scans through the whole road: engine, device layer, simulated scanner, save module.
#include "support/road_fixture.h"

namespace roadtest {
namespace {

TEST_F(RoadTest, ThreeFeederPagesBecomeThreeJpegFiles) {
    ROAD_REQUIRE_WORKER(4321);
    const RoadResult r = Run(RoadScan{});
    EXPECT_EQ(r.started, 1);
    EXPECT_EQ(r.ended, 1) << std::hex << r.slot << " " << r.driverError.code;
    EXPECT_EQ(r.nextIndex, 4u);
    EXPECT_EQ(r.outputs, (std::vector<std::string>{"IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg",
                                                   "IMG_20240101_0003.jpg"}));
}

}  // namespace
}  // namespace roadtest
