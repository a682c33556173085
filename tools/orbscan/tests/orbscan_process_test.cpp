// orbscan as a process on the simulated scanner.
#include <gtest/gtest.h>

namespace {

TEST(OrbscanProcessTest, Placeholder) { GTEST_SKIP() << "written next"; }

}  // namespace
